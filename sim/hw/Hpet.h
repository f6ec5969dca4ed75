// A high precision event timer block at 0xFED00000, in one of two variants: the
// board's southbridge's, or QEMU's (for the q35 board).
//
// - Capabilities and ID (0x000, read-only): the block ID in the low half (revision,
//   the number of timers less one, bit 13 the 64-bit counter, bit 15 legacy
//   routing, the vendor), the counter period in femtoseconds in the high half.
// - Configuration (0x010): bit 0 runs the main counter, bit 1 (legacy routing)
//   where the block ID offers it; the other bits read 0.
// - Interrupt status (0x020): a bit per timer, set when a level-triggered timer
//   with its interrupt enabled reaches its comparator; writing 1 clears it.
// - Main counter (0x0F0): counts up at the period while bit 0 is set, holds what
//   is written while halted. A 32-bit counter (bit 13 clear) wraps at 2^32; its
//   high half reads 0 and takes no write.
// - Per timer (0x100 + 0x20 n), configuration and capabilities: bits 63-32 the
//   interrupt routes it can take, bit 4 periodic-capable, bit 5 64-bit, bit 15
//   front-side-bus delivery, all read-only; the variant's writable bits take
//   what is written, less the periodic type (bit 3) on a timer that has no
//   periodic mode and the 32-bit mode (bit 8) on one that is 32-bit already;
//   every other bit reads 0. Comparator (0x108): all ones at power-on; a 32-bit
//   timer keeps the low half only.
//
// The southbridge's block (vendor 0x1022, three timers, 14.31818 MHz, a 32-bit
// counter, legacy routing; Linux reports "3 comparators, 32-bit 14.318180 MHz
// counter" on these parts): timer 0 alone has the periodic mode, the timers
// offer IRQ 22 and 23 (0x00C00000) beside legacy routing, no front-side-bus
// delivery; writable are the level trigger (1), the interrupt enable (2), the
// periodic type (3) and the route (9-13); bit 6 (set the periodic value) reads
// 0. QEMU's (vendor 0x8086, three timers, 100 MHz, 64-bit,
// legacy routing): every timer periodic and 64-bit with routes 0x00FF0104, and
// bits 6 and 14 read back as written, as QEMU shows them.
//
// Not modelled: the interrupts themselves (no line is raised), a periodic
// timer's comparator stepping on by its period (status is set at its first
// match only), a route the timer cannot take (it reads back as written), the
// front-side-bus route registers (0x110), which read 0 as every other offset
// does. The registers decode a whole qword or either dword half, naturally
// aligned: no byte or word accesses.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "MmioBus.h"

namespace sim {

class Hpet : public MmioDevice {
 public:
  static constexpr uint64_t kBase = 0xFED00000;
  static constexpr uint64_t kSize = 0x400;
  static constexpr uint64_t kCapabilities = 0x000;
  static constexpr uint64_t kConfiguration = 0x010;
  static constexpr uint64_t kStatus = 0x020;
  static constexpr uint64_t kMainCounter = 0x0F0;
  static constexpr uint64_t kTimers = 0x100;  // 0x20 apart: configuration, comparator
  static constexpr unsigned kTimerCount = 3;
  static constexpr uint32_t kCounter64 = 0x2000;      // block ID
  static constexpr uint32_t kLegacyCapable = 0x8000;  // block ID
  static constexpr uint64_t kEnable = 0x1;            // configuration
  static constexpr uint64_t kLegacyRouting = 0x2;     // configuration
  static constexpr uint64_t kLevelTriggered = 0x2;    // timer
  static constexpr uint64_t kInterruptEnable = 0x4;   // timer
  static constexpr uint64_t kPeriodicType = 0x8;      // timer
  static constexpr uint64_t kPeriodicCapable = 0x10;  // timer
  static constexpr uint64_t kTimer64 = 0x20;          // timer
  static constexpr uint64_t kTimer32Mode = 0x100;     // timer

  struct Variant {
    uint32_t blockId;
    uint32_t periodFs;
    std::array<uint64_t, kTimerCount> timerCapabilities;  // the read-only bits
    uint64_t timerWritable;
  };
  static constexpr Variant kSouthbridge = {
      0x10228201,
      69841279,
      {0x00C0000000000010, 0x00C0000000000000, 0x00C0000000000000},
      0x3E0E,
  };
  static constexpr Variant kQemu = {
      0x8086A201,
      10000000,
      {0x00FF010400000030, 0x00FF010400000030, 0x00FF010400000030},
      0x7F4E,
  };

  explicit Hpet(const Variant& variant = kSouthbridge);
  unsigned AcceptedWidths(uint64_t offset) const override {
    if (offset % 8 == 0) return kWidth32 | kWidth64;
    return offset % 4 == 0 ? kWidth32 : kNoWidth;
  }
  // The board's virtual time in nanoseconds.
  void SetClock(std::function<uint64_t()> now) { now_ = std::move(now); }
  uint64_t MmioRead(uint64_t offset, unsigned width) override;
  void MmioWrite(uint64_t offset, unsigned width, uint64_t value) override;
  // Power-on: halted at 0, timers off, comparators all ones.
  void Reset() override;

  // The block this is, from power-on on; SetBlockId changes its ID alone.
  void SetVariant(const Variant& variant);
  void SetBlockId(uint32_t blockId);
  uint32_t BlockId() const { return variant_.blockId; }
  // The main counter now.
  uint64_t Counter() const;

 private:
  struct State {
    uint64_t configuration = 0;
    uint64_t status = 0;
    // The counter as it was at startNs; it counts from there while enabled.
    uint64_t counter = 0;
    uint64_t startNs = 0;
    std::array<uint64_t, kTimerCount> timer{};  // the writable bits
    std::array<uint64_t, kTimerCount> comparator{};
    // The counter when the comparator or the configuration was last written:
    // the comparator is reached once the counter has come that far from here.
    std::array<uint64_t, kTimerCount> armedAt{};
    std::array<bool, kTimerCount> reached{};
  };

  uint64_t Now() const { return now_ ? now_() : 0; }
  uint64_t CounterMask() const { return (variant_.blockId & kCounter64) ? ~0ull : 0xFFFFFFFFull; }
  uint64_t TimerMask(unsigned n) const { return (variant_.timerCapabilities[n] & kTimer64) ? ~0ull : 0xFFFFFFFFull; }
  uint64_t Register(uint64_t reg) const;
  void WriteRegister(uint64_t reg, uint64_t value, uint64_t mask);
  // Sets the status bits of the timers that reached their comparators by now.
  void Match();

  Variant variant_;
  State state_;
  std::function<uint64_t()> now_;
};

}  // namespace sim
