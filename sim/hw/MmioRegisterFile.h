// A block of memory-mapped byte registers: power-on values, the bits software may
// change, little-endian accesses of 1, 2, 4 or 8 bytes in the block. Blocks whose
// registers only hold what software writes (no side effects) are this, a table of
// power-on values and the widths the part decodes (AcceptedWidths, which each
// block declares).
#pragma once

#include <cstdint>
#include <vector>

#include "MmioBus.h"

namespace sim {

class MmioRegisterFile : public MmioDevice {
 public:
  explicit MmioRegisterFile(uint64_t size);

  uint64_t MmioRead(uint64_t offset, unsigned width) override;
  void MmioWrite(uint64_t offset, unsigned width, uint64_t value) override;
  void Reset() override { now_ = powerOn_; }

  // A register's power-on value, which it also takes now.
  void Define(uint64_t offset, unsigned width, uint64_t value);
  // Bits software cannot change (every bit is writable by default).
  void SetReadOnly(uint64_t offset, unsigned width, uint64_t mask = ~0ull);
  // The register as it is now, and a test's change to it past the write mask.
  uint64_t Peek(uint64_t offset, unsigned width) const;
  void Poke(uint64_t offset, unsigned width, uint64_t value);

 private:
  std::vector<uint8_t> now_;
  std::vector<uint8_t> powerOn_;
  std::vector<uint8_t> writable_;
};

}  // namespace sim
