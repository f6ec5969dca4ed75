// The memory-mapped register bus: devices registered at address ranges, an
// ordered trace. Unclaimed addresses read as all ones.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "PortBus.h"

namespace sim {

class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  // The widths (AccessWidths) the device decodes at an offset; the bus refuses
  // any other. No default: each device states what the part decodes.
  virtual unsigned AcceptedWidths(uint64_t offset) const = 0;
  // offset is from the start of the device's range.
  virtual uint64_t MmioRead(uint64_t offset, unsigned width) = 0;
  virtual void MmioWrite(uint64_t offset, unsigned width, uint64_t value) = 0;
  virtual void Reset() {}
  // What an access at offset means to the device, for the trace; asked before
  // a write takes effect and after a read. Empty: the trace shows the offset.
  virtual std::string DescribeAccess(uint64_t /*offset*/, unsigned /*width*/, uint64_t /*value*/,
                                     bool /*write*/) const {
    return {};
  }
};

struct MmioAccess {
  enum class Kind : uint8_t { Read, Write };
  Kind kind;
  uint64_t address;
  uint8_t width;
  uint64_t value;

  bool operator==(const MmioAccess&) const = default;
};

class MmioBus {
 public:
  void Map(uint64_t base, uint64_t size, MmioDevice* device, const char* name = "device");
  // An access of a width the device does not take reaches no device (reads give
  // all ones) and is reported here, naming device, address and width.
  void OnRefused(std::function<void(const std::string&)> refused) { refused_ = std::move(refused); }
  // Where every access goes when it is traced.
  void ReportTo(AccessTrace* trace) { report_ = trace; }

  uint64_t Read(uint64_t address, unsigned width);
  void Write(uint64_t address, unsigned width, uint64_t value);

  const std::vector<MmioAccess>& Trace() const { return trace_; }
  void ClearTrace() { trace_.clear(); }

 private:
  struct Mapping {
    uint64_t base;
    uint64_t size;
    MmioDevice* device;
    const char* name;
  };
  const Mapping* Find(uint64_t address) const;
  bool Accepts(const Mapping& m, uint64_t address, unsigned width, bool write);
  void Report(const Mapping* m, uint64_t address, unsigned width, uint64_t value, bool write) const;

  std::vector<Mapping> mappings_;
  std::function<void(const std::string&)> refused_;
  std::vector<MmioAccess> trace_;
  AccessTrace* report_ = nullptr;
};

}  // namespace sim
