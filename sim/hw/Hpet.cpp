/*
 * Works the timer block out on demand from the board clock; nothing ticks between accesses.
 * MmioRead and MmioWrite both call Match first, so that comparators passed since the last access
 * show in the status before a register is read or changed. They then turn the access into one on a
 * whole qword for Register or WriteRegister. The count is a stored value plus the time since
 * startNs.
 */
#include "Hpet.h"

namespace sim {

Hpet::Hpet(const Variant& variant) : variant_(variant) { Reset(); }

// The clock and the variant survive. startNs may stay 0 while the counter is halted: the
// configuration write that starts it sets startNs first.
void Hpet::Reset() {
  state_ = State{};
  for (unsigned n = 0; n < kTimerCount; ++n) state_.comparator[n] = TimerMask(n);
}

void Hpet::SetVariant(const Variant& variant) {
  variant_ = variant;
  Reset();
}

void Hpet::SetBlockId(uint32_t blockId) {
  variant_.blockId = blockId;
  Reset();
}

uint64_t Hpet::Counter() const {
  if ((state_.configuration & kEnable) == 0) return state_.counter;
  // Nanoseconds times 1,000,000 are femtoseconds, which outgrow 64 bits after about five hours,
  // hence the 128-bit product. 1,000 ns at a period of 10,000,000 fs gives 100 ticks.
  const unsigned __int128 ticks =
      static_cast<unsigned __int128>(Now() - state_.startNs) * 1'000'000 / variant_.periodFs;
  return (state_.counter + uint64_t(ticks)) & CounterMask();
}

void Hpet::Match() {
  const uint64_t counter = Counter();
  for (unsigned n = 0; n < kTimerCount; ++n) {
    if (state_.reached[n]) continue;
    // Counted from where the timer was armed, within the comparator's width, so
    // that a counter which wraps reaches it too.
    const uint64_t mask = CounterMask() & TimerMask(n);
    // For a 32-bit timer armed at 0xFFFFFFF0 with comparator 0x10, the distance is 0x20 ticks
    // across the wrap. A comparator equal to armedAt counts as reached at once.
    if (((counter - state_.armedAt[n]) & mask) < ((state_.comparator[n] - state_.armedAt[n]) & mask)) continue;
    state_.reached[n] = true;
    const uint64_t config = state_.timer[n];
    if ((config & kInterruptEnable) && (config & kLevelTriggered)) state_.status |= 1ull << n;
  }
}

uint64_t Hpet::Register(uint64_t reg) const {
  if (reg == kCapabilities) return uint64_t(variant_.periodFs) << 32 | variant_.blockId;
  if (reg == kConfiguration) return state_.configuration;
  if (reg == kStatus) return state_.status;
  if (reg == kMainCounter) return Counter();
  if (reg >= kTimers && reg < kTimers + 0x20 * kTimerCount) {
    const unsigned n = unsigned((reg - kTimers) / 0x20);
    if ((reg - kTimers) % 0x20 == 0x00) return variant_.timerCapabilities[n] | state_.timer[n];
    if ((reg - kTimers) % 0x20 == 0x08) return state_.comparator[n];
  }
  return 0;
}

void Hpet::WriteRegister(uint64_t reg, uint64_t value, uint64_t mask) {
  value = (Register(reg) & ~mask) | (value & mask);
  if (reg == kConfiguration) {
    // The count so far is taken in before the counter stops or starts.
    state_.counter = Counter();
    state_.startNs = Now();
    const uint64_t writable = kEnable | ((variant_.blockId & kLegacyCapable) ? kLegacyRouting : 0);
    state_.configuration = value & writable;
  } else if (reg == kStatus) {
    // Masked again because the merge above put the current status bits into the half not written;
    // without the mask they would be cleared too.
    state_.status &= ~(value & mask);
  } else if (reg == kMainCounter) {
    state_.counter = value & CounterMask();
    state_.startNs = Now();
    for (unsigned n = 0; n < kTimerCount; ++n) state_.armedAt[n] = state_.counter;
  } else if (reg >= kTimers && reg < kTimers + 0x20 * kTimerCount) {
    const unsigned n = unsigned((reg - kTimers) / 0x20);
    const uint64_t caps = variant_.timerCapabilities[n];
    if ((reg - kTimers) % 0x20 == 0x00) {
      uint64_t writable = variant_.timerWritable;
      if ((caps & kPeriodicCapable) == 0) writable &= ~kPeriodicType;
      if ((caps & kTimer64) == 0) writable &= ~kTimer32Mode;
      state_.timer[n] = value & writable;
    } else if ((reg - kTimers) % 0x20 == 0x08) {
      state_.comparator[n] = value & TimerMask(n);
    } else {
      return;
    }
    state_.armedAt[n] = Counter();
    state_.reached[n] = false;
  }
}

uint64_t Hpet::MmioRead(uint64_t offset, unsigned width) {
  Match();
  const uint64_t value = Register(offset & ~7ull) >> (8 * (offset & 4));
  return width == 8 ? value : value & 0xFFFFFFFF;
}

void Hpet::MmioWrite(uint64_t offset, unsigned width, uint64_t value) {
  Match();
  const unsigned shift = unsigned(8 * (offset & 4));
  const uint64_t mask = (width == 8 ? ~0ull : 0xFFFFFFFFull) << shift;
  WriteRegister(offset & ~7ull, value << shift, mask);
}

}  // namespace sim
