// The southbridge's memory-mapped register window at 0xFED80000 (64 KiB) as plain
// registers: power-on values that a board profile chooses and what software
// writes. Among them, the 32-bit base-address registers at 0x320, 0x324, 0x334
// and 0x350 whose upper halves the platform driver reads to find the
// southbridge's fixed MMIO window. No register has side effects here.
#pragma once

#include <cstdint>

#include "MmioRegisterFile.h"

namespace sim {

class FchMmio : public MmioRegisterFile {
 public:
  static constexpr uint64_t kBase = 0xFED80000;
  static constexpr uint64_t kSize = 0x10000;
  // Base-address registers, by offset in the window.
  static constexpr uint64_t kBaseRegisters[] = {0x350, 0x320, 0x334, 0x324};

  FchMmio() : MmioRegisterFile(kSize) {}
};

}  // namespace sim
