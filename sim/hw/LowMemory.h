// The board's RAM below the legacy video area, from 64 KiB up to 640 KiB, placed
// at its own physical addresses in the host process, so that a driver that copies
// to a fixed low address (a firmware blob at 0x30000, say) writes plain memory
// there, as on the board. The first 64 KiB stay unmapped: a null pointer still
// faults. One range for the process: it belongs to the board that runs now, and
// its content is lost at power-on.
#pragma once

#include <cstdint>

namespace sim {

class LowMemory {
 public:
  static constexpr uint64_t kBase = 0x10000;
  static constexpr uint64_t kEnd = 0xA0000;

  // Maps the range on first use; false when the host refuses those addresses.
  static bool Available();
  static bool Contains(uint64_t base, uint64_t length);
  // Zeroes the range, as power loss leaves RAM.
  static void PowerOn();
  static uint8_t* At(uint64_t address) { return reinterpret_cast<uint8_t*>(address); }
};

}  // namespace sim
