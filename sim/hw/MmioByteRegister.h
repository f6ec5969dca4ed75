// One byte of memory-mapped register space: a power-on value and what software
// last wrote. A wider access that starts at the byte sees it in its lowest lane;
// the lanes above belong to nobody and read as ones.
#pragma once

#include <cstdint>

#include "MmioBus.h"

namespace sim {

class MmioByteRegister : public MmioDevice {
 public:
  explicit MmioByteRegister(uint8_t powerOn = 0) : powerOn_(powerOn), value_(powerOn) {}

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
