/*
 * Turns each memory access into byte accesses on the FchPm registers.
 */
#include "FchPmMmio.h"

namespace sim {

uint64_t FchPmMmio::MmioRead(uint64_t offset, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= uint64_t(pm_.Register(uint8_t(offset + i))) << (8 * i);
  return value;
}

void FchPmMmio::MmioWrite(uint64_t offset, unsigned width, uint64_t value) {
  // Ascending order matters: a word write of 0x551E at 0xD8 first selects indirect register 0x1E,
  // then stores 0x55 in it.
  for (unsigned i = 0; i < width; ++i) pm_.SetRegister(uint8_t(offset + i), uint8_t(value >> (8 * i)));
}

}  // namespace sim
