/*
 * Holds a block as three byte arrays of equal size: current values, power-on values and a mask of
 * writable bits. MmioWrite is the one write path that honours the mask; Define and Poke go past
 * it. Values are split lowest byte first, and bytes past the end are dropped on writes.
 */
#include "MmioRegisterFile.h"

namespace sim {

MmioRegisterFile::MmioRegisterFile(uint64_t size) : now_(size, 0), powerOn_(size, 0), writable_(size, 0xFF) {}

uint64_t MmioRegisterFile::Peek(uint64_t offset, unsigned width) const {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    // Past the end of the block nothing answers.
    const uint8_t byte = offset + i < now_.size() ? now_[offset + i] : 0xFF;
    value |= uint64_t(byte) << (8 * i);
  }
  return value;
}

void MmioRegisterFile::Poke(uint64_t offset, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width && offset + i < now_.size(); ++i) now_[offset + i] = uint8_t(value >> (8 * i));
}

uint64_t MmioRegisterFile::MmioRead(uint64_t offset, unsigned width) { return Peek(offset, width); }

void MmioRegisterFile::MmioWrite(uint64_t offset, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width && offset + i < now_.size(); ++i) {
    const uint8_t mask = writable_[offset + i];
    // Mask 0x0F, old byte 0xA5 and new byte 0x3C give 0xAC.
    now_[offset + i] = uint8_t((now_[offset + i] & ~mask) | (uint8_t(value >> (8 * i)) & mask));
  }
}

void MmioRegisterFile::Define(uint64_t offset, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width && offset + i < now_.size(); ++i) {
    powerOn_[offset + i] = now_[offset + i] = uint8_t(value >> (8 * i));
  }
}

void MmioRegisterFile::SetReadOnly(uint64_t offset, unsigned width, uint64_t mask) {
  for (unsigned i = 0; i < width && offset + i < writable_.size(); ++i) {
    // Bits are only ever cleared here, so repeated calls add up and none makes a bit writable
    // again.
    writable_[offset + i] &= uint8_t(~(mask >> (8 * i)));
  }
}

}  // namespace sim
