// The I/O port bus: devices registered at port ranges, an ordered trace of every
// access. Ports that no device claims read as all ones, as on a real board.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual uint32_t PortRead(uint16_t port, unsigned width) = 0;
  virtual void PortWrite(uint16_t port, unsigned width, uint32_t value) = 0;
  // Power-on state.
  virtual void Reset() {}
};

struct PortAccess {
  enum class Kind : uint8_t { In, Out };
  Kind kind;
  uint16_t port;
  uint8_t width;  // bytes
  uint32_t value;

  bool operator==(const PortAccess&) const = default;
};

// Shorthands for tests that spell out an expected trace.
inline PortAccess In8(uint16_t port, uint8_t value) { return {PortAccess::Kind::In, port, 1, value}; }
inline PortAccess Out8(uint16_t port, uint8_t value) { return {PortAccess::Kind::Out, port, 1, value}; }
inline PortAccess In32(uint16_t port, uint32_t value) { return {PortAccess::Kind::In, port, 4, value}; }
inline PortAccess Out32(uint16_t port, uint32_t value) { return {PortAccess::Kind::Out, port, 4, value}; }

std::string Describe(const PortAccess& access);

class PortBus {
 public:
  // Claims ports first..last (inclusive) for the device; later claims win.
  void Map(uint16_t first, uint16_t last, PortDevice* device);

  uint32_t In(uint16_t port, unsigned width);
  void Out(uint16_t port, unsigned width, uint32_t value);

  const std::vector<PortAccess>& Trace() const { return trace_; }
  void ClearTrace() { trace_.clear(); }
  // Accesses to one port range only, in order.
  std::vector<PortAccess> TraceOf(uint16_t first, uint16_t last) const;

 private:
  struct Mapping {
    uint16_t first;
    uint16_t last;
    PortDevice* device;
  };
  PortDevice* Find(uint16_t port) const;

  std::vector<Mapping> mappings_;
  std::vector<PortAccess> trace_;
};

}  // namespace sim
