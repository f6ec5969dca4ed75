// The FCH power-management registers as the chipset's memory-mapped ACPI window
// shows them: the same 256 registers as the index/data pair 0xCD6/0xCD7, at
// 0xFED80300 + register. Accesses of 1, 2 and 4 bytes, little-endian, within
// the block; the bus refuses wider ones and ones that run past it. The other
// blocks of the window are not modelled.
#pragma once

#include <string>

#include <cstdint>
#include <initializer_list>

#include "FchPm.h"
#include "MmioBus.h"

namespace sim {

class FchPmMmio : public MmioDevice {
 public:
  static constexpr uint64_t kBase = 0xFED80300;
  static constexpr uint64_t kSize = 0x100;

  explicit FchPmMmio(FchPm& pm) : pm_(pm) {}

  unsigned AcceptedWidths(uint64_t offset) const override {
    unsigned widths = 0;
    for (unsigned width : {kWidth8, kWidth16, kWidth32}) {
      if (offset + width <= kSize) widths |= width;  // each width bit is its size in bytes
    }
    return widths;
  }
  uint64_t MmioRead(uint64_t offset, unsigned width) override;
  void MmioWrite(uint64_t offset, unsigned width, uint64_t value) override;
  std::string DescribeAccess(uint64_t offset, unsigned /*width*/, uint64_t /*value*/, bool /*write*/) const override {
    return "PM register 0x" + std::string(1, "0123456789ABCDEF"[offset >> 4 & 15]) + "0123456789ABCDEF"[offset & 15];
  }

 private:
  FchPm& pm_;
};

}  // namespace sim
