// The southbridge's high precision event timer block at 0xFED00000, as far as
// firmware reads it: the 64-bit capabilities and ID register (read-only: the
// block ID in the low half, the counter period in femtoseconds in the high half)
// and the configuration and counter registers. While the configuration's enable
// bit (bit 0) is set the main counter counts up at the capabilities' period on
// the board's clock; halted, it holds what is written. The comparators raise no
// interrupts. The registers are
// 64 bits wide and decode a whole qword or either dword half: no byte or word
// accesses, none that are not naturally aligned.
#pragma once

#include <cstdint>
#include <functional>

#include "MmioRegisterFile.h"

namespace sim {

class Hpet : public MmioRegisterFile {
 public:
  static constexpr uint64_t kBase = 0xFED00000;
  static constexpr uint64_t kSize = 0x400;
  static constexpr uint64_t kCapabilities = 0x000;
  static constexpr uint64_t kConfiguration = 0x010;
  static constexpr uint64_t kMainCounter = 0x0F0;
  // Vendor 0x1022, legacy routing capable, 64-bit counter, three comparators,
  // revision 1; a 14.318 MHz counter.
  static constexpr uint32_t kDefaultBlockId = 0x1022A201;
  static constexpr uint32_t kDefaultPeriodFs = 69841279;

  explicit Hpet(uint32_t blockId = kDefaultBlockId);
  unsigned AcceptedWidths(uint64_t offset) const override {
    if (offset % 8 == 0) return kWidth32 | kWidth64;
    return offset % 4 == 0 ? kWidth32 : kNoWidth;
  }
  // The board's virtual time in nanoseconds.
  void SetClock(std::function<uint64_t()> now) { now_ = std::move(now); }
  uint64_t MmioRead(uint64_t offset, unsigned width) override;
  void MmioWrite(uint64_t offset, unsigned width, uint64_t value) override;
  void Reset() override;
  // The main counter now.
  uint64_t Counter() const;

  // The low half of the capabilities register, as power-on sets it.
  void SetBlockId(uint32_t blockId);
  uint32_t BlockId() const { return uint32_t(Peek(kCapabilities, 4)); }

 private:
  uint64_t Now() const { return now_ ? now_() : 0; }
  bool Running() const { return (Peek(kConfiguration, 1) & 1) != 0; }

  std::function<uint64_t()> now_;
  // While running: the counter register holds its value at this instant.
  uint64_t startNs_ = 0;
};

}  // namespace sim
