// The I/O port bus: devices registered at port ranges, an ordered trace of every
// access. Ports that no device claims read as all ones, as on a real board.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "AccessTrace.h"

namespace sim {

// Access widths a device accepts, one bit per width in bytes (1, 2, 4, 8); none
// where a port or offset decodes nothing.
enum AccessWidths : unsigned { kNoWidth = 0, kWidth8 = 1, kWidth16 = 2, kWidth32 = 4, kWidth64 = 8, kAnyWidth = 15 };

class PortDevice {
 public:
  virtual ~PortDevice() = default;
  // The widths (AccessWidths) the device decodes at one of its ports; the bus
  // refuses any other. No default: each device states what the part decodes.
  virtual unsigned AcceptedWidths(uint16_t port) const = 0;
  virtual uint32_t PortRead(uint16_t port, unsigned width) = 0;
  virtual void PortWrite(uint16_t port, unsigned width, uint32_t value) = 0;
  // Power-on state.
  virtual void Reset() {}
  // What an access means to the device, for the trace ("master: ICW1 0x11");
  // asked before a write takes effect and after a read. Empty where the model
  // has nothing to add to its name.
  virtual std::string DescribeAccess(uint16_t /*port*/, unsigned /*width*/, uint32_t /*value*/, bool /*write*/) const {
    return {};
  }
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
  void Map(uint16_t first, uint16_t last, PortDevice* device, const char* name = "device");
  // An access of a width the device does not take reaches no device (reads give
  // all ones) and is reported here, naming device, port and width.
  void OnRefused(std::function<void(const std::string&)> refused) { refused_ = std::move(refused); }
  // Where every access goes when it is traced.
  void ReportTo(AccessTrace* trace) { report_ = trace; }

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
    const char* name;
  };
  const Mapping* Find(uint16_t port) const;
  // False (and reported) when the device does not take the width.
  bool Accepts(const Mapping& m, uint16_t port, unsigned width, bool write);
  void Report(const Mapping* m, uint16_t port, unsigned width, uint32_t value, bool write) const;

  std::vector<Mapping> mappings_;
  std::function<void(const std::string&)> refused_;
  std::vector<PortAccess> trace_;
  AccessTrace* report_ = nullptr;
};

}  // namespace sim
