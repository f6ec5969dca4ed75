// One byte of memory-mapped register space: a power-on value and what software
// last wrote. Only a byte access reaches it: the bytes next to it are not on the
// board, so a wider access would read lanes nothing holds.
#pragma once

#include <cstdint>

#include "MmioBus.h"

namespace sim {

class MmioByteRegister : public MmioDevice {
 public:
  explicit MmioByteRegister(uint8_t powerOn = 0) : powerOn_(powerOn), value_(powerOn) {}

  unsigned AcceptedWidths(uint64_t offset) const override { return offset == 0 ? kWidth8 : kNoWidth; }
  uint64_t MmioRead(uint64_t offset, unsigned width) override;
  void MmioWrite(uint64_t offset, unsigned width, uint64_t value) override;
  void Reset() override { value_ = powerOn_; }

  void SetPowerOn(uint8_t value) { powerOn_ = value; }
  uint8_t Value() const { return value_; }
  void Poke(uint8_t value) { value_ = value; }

 private:
  uint8_t powerOn_;
  uint8_t value_;
};

}  // namespace sim
