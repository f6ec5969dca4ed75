// PCI configuration space: the functions present on the board, by bus, device
// and function, each with a 256-byte register file, its power-on values and the
// bits software may change. Functions nobody claims read as all ones and drop
// writes, as on a real bus. Every access is traced in order, whichever path it
// came by (the 0xCF8/0xCFC ports, the root bridge protocol, the S3 replay).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "AccessTrace.h"

namespace sim {

class PciFunction {
 public:
  static constexpr unsigned kConfigSize = 256;

  PciFunction();

  // A register's power-on value, which it also takes now. Registers never
  // defined power on as zero.
  void Define(uint16_t reg, unsigned width, uint64_t value);
  // Which bits of a register software can change (the rest are read-only). By
  // default the identity registers (IDs, revision, class, header type) are
  // read-only and everything else is writable.
  void SetWriteMask(uint16_t reg, unsigned width, uint64_t mask);

  // width in bytes (1, 2, 4 or 8), little-endian; bytes past the end read as ones
  // and take no writes.
  uint64_t Read(uint16_t reg, unsigned width) const;
  void Write(uint16_t reg, unsigned width, uint64_t value);
  // Sets the register now, past the write mask, for a test's set-up.
  void Poke(uint16_t reg, unsigned width, uint64_t value);

  void Reset() { now_ = reset_; }

  // What the function is, for the trace ("LPC bridge").
  void SetName(const char* name) { name_ = name; }
  const char* Name() const { return name_; }

 private:
  const char* name_ = "PCI function";
  std::array<uint8_t, kConfigSize> now_{};
  std::array<uint8_t, kConfigSize> reset_{};
  std::array<uint8_t, kConfigSize> writeMask_{};
};

// Where a function sits.
struct PciLocation {
  uint8_t bus = 0;
  uint8_t device = 0;
  uint8_t function = 0;
};

// Packed like the root bridge's configuration address.
constexpr uint32_t PciPacked(uint8_t bus, uint8_t device, uint8_t function, uint8_t reg) {
  return uint32_t(bus) << 24 | uint32_t(device) << 16 | uint32_t(function) << 8 | reg;
}

struct PciAccess {
  enum class Kind : uint8_t { Read, Write };
  Kind kind;
  uint32_t address;  // packed: bus << 24 | device << 16 | function << 8 | register
  uint8_t width;     // bytes
  uint64_t value;

  bool operator==(const PciAccess&) const = default;
};

std::string Describe(const PciAccess& access);

class PciConfigSpace {
 public:
  static constexpr uint8_t kMaxDevice = 31;
  static constexpr uint8_t kMaxFunction = 7;

  // The function at that place, created (all registers zero) when absent.
  PciFunction& Add(uint8_t bus, uint8_t device, uint8_t function);
  PciFunction* Find(uint8_t bus, uint8_t device, uint8_t function);

  uint64_t Read(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, unsigned width);
  void Write(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, unsigned width, uint64_t value);

  // Power-on state of every function.
  void Reset();

  struct Place {
    uint8_t bus;
    uint8_t device;
    uint8_t function;
  };
  // Every function present, by bus, device and function number.
  std::vector<Place> Functions() const;

  const std::vector<PciAccess>& Trace() const { return trace_; }
  void ClearTrace() { trace_.clear(); }

  // Where every access goes when it is traced. An access through the 0xCF8/0xCFC
  // ports is traced there, as the port access it is (Quiet while it runs).
  void ReportTo(AccessTrace* trace) { report_ = trace; }
  // "LPC bridge 00:14.3 register 0x48"
  std::string DescribeRegister(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg);
  class Quiet {
   public:
    explicit Quiet(PciConfigSpace& space) : space_(space) { ++space_.quiet_; }
    ~Quiet() { --space_.quiet_; }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

   private:
    PciConfigSpace& space_;
  };

 private:
  void Report(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, unsigned width, uint64_t value, bool write);

  static uint32_t Key(uint8_t bus, uint8_t device, uint8_t function) {
    return uint32_t(bus) << 16 | uint32_t(device) << 8 | function;
  }

  std::map<uint32_t, PciFunction> functions_;
  std::vector<PciAccess> trace_;
  AccessTrace* report_ = nullptr;
  unsigned quiet_ = 0;
};

}  // namespace sim
