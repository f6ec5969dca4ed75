#include "Pit8254.h"

#include <algorithm>

namespace sim {

namespace {

constexpr uint64_t kNsPerSecond = 1'000'000'000;

// The instant of a clock edge counted from start, rounded up to whole nanoseconds.
uint64_t ClockToNs(uint64_t startNs, uint64_t clocks) {
  const unsigned __int128 ns =
      (static_cast<unsigned __int128>(clocks) * kNsPerSecond + Pit8254::kInputHz - 1) / Pit8254::kInputHz;
  return startNs + uint64_t(ns);
}

uint64_t NsToClocks(uint64_t ns) {
  return uint64_t(static_cast<unsigned __int128>(ns) * Pit8254::kInputHz / kNsPerSecond);
}

}  // namespace

void Pit8254::Reset() {
  for (Channel& c : counters_) c = Channel{};
  nmiControl_ = 0;
  gate2LowNs_ = 0;
}

uint64_t Pit8254::Counted(const Channel& c, uint64_t startNs) const {
  const uint64_t now = Now();
  if (&c != &counters_[2] || Gate2()) return NsToClocks(now - startNs - c.pausedNs);
  // Held since the gate fell, or since the start where it was low already.
  const uint64_t heldFrom = std::max(gate2LowNs_, startNs);
  return NsToClocks(heldFrom - startNs - c.pausedNs);
}

void Pit8254::SetGate2(bool level) {
  if (level == Gate2()) return;
  Channel& c = counters_[2];
  if (!level) {
    Reload(c);
    gate2LowNs_ = Now();
    return;
  }
  const uint64_t heldFrom = std::max(gate2LowNs_, c.startNs);
  switch (c.state.mode) {
    case 0:
    case 4: c.pausedNs += Now() - heldFrom; break;
    default:
      // A trigger: the count starts again from its initial value (a count
      // written meanwhile with it), once a whole count has been written.
      if (c.state.count == 0 || c.writeHigh != (c.state.access == 2)) break;
      if (c.pendingCount != 0) {
        c.state.count = c.pendingCount;
        c.pendingCount = 0;
      }
      c.state.counting = true;
      c.startNs = Now();
      c.pausedNs = 0;
      c.nullCount = false;
      break;
  }
}

bool Pit8254::OutputNow(unsigned index) const {
  const Channel& c = counters_[index];
  if (index == 0 || !c.state.counting) return c.state.output;
  uint64_t n = 0, start = 0;
  Effective(c, &n, &start);
  const uint64_t elapsed = Counted(c, start);
  if (index == 2 && !Gate2() && (c.state.mode == 2 || c.state.mode == 3)) return true;
  switch (c.state.mode) {
    case 0:
    case 1: return elapsed >= n;
    case 2: return n == 1 || elapsed % n < n - 1;  // low for the last clock of each count
    case 3: return elapsed % n < (n + 1) / 2;      // high for the first half
    default: return elapsed != n;                  // 4, 5: low for one clock at the end
  }
}

std::optional<uint64_t> Pit8254::ChangeClock(const Channel& c, uint64_t k) const {
  const uint64_t n = c.state.count;
  switch (c.state.mode) {
    case 0:
      // Rises once, at terminal count.
      return k == 1 ? std::optional<uint64_t>(n) : std::nullopt;
    case 2:
    case 3: {
      // Falls after the high part, rises again at the end of each count.
      const uint64_t high = c.state.mode == 2 ? n - 1 : (n + 1) / 2;
      if (high == 0) return std::nullopt;  // a count of 1 never leaves the high state
      return k % 2 == 1 ? (k - 1) / 2 * n + high : k / 2 * n;
    }
    default: return std::nullopt;
  }
}

std::optional<uint64_t> Pit8254::NextOutput0Change() const {
  const Channel& c = counters_[0];
  if (!c.state.counting) return std::nullopt;
  const auto clocks = ChangeClock(c, c.changes + 1);
  if (!clocks) return std::nullopt;
  return ClockToNs(c.startNs, *clocks);
}

void Pit8254::RunUntil(uint64_t now) {
  // A handler run by a change may reprogram the counter: state is read afresh.
  for (auto due = NextOutput0Change(); due && *due <= now; due = NextOutput0Change()) {
    Channel& c = counters_[0];
    ++c.changes;
    const auto clock = ChangeClock(c, c.changes);
    // The end of a cycle with a new count waiting: the next cycle runs on it.
    if (c.pendingCount != 0 && clock && *clock >= c.reloadClock) {
      c.startNs = ClockToNs(c.startNs, c.reloadClock);
      c.state.count = c.pendingCount;
      c.pendingCount = 0;
      c.nullCount = false;
      c.changes = 0;
    }
    // Mode 0 rises; the periodic modes alternate, starting with a fall.
    SetOutput(0, c.state.mode == 0 ? true : c.changes % 2 == 0);
  }
}

void Pit8254::Effective(const Channel& c, uint64_t* count, uint64_t* startNs) const {
  *count = c.state.count;
  *startNs = c.startNs;
  if (c.pendingCount == 0 || !c.state.counting) return;
  const uint64_t reloadNs = ClockToNs(c.startNs, c.reloadClock);
  if (Now() < reloadNs) return;
  // A gate that fell before the cycle's end held the count: no reload.
  if (&c == &counters_[2] && !Gate2() && gate2LowNs_ < reloadNs) return;
  *count = c.pendingCount;
  *startNs = reloadNs;
}

void Pit8254::Reload(Channel& c) const {
  // Counter 0's reload happens in RunUntil, on its output's own schedule.
  if (&c == &counters_[0]) return;
  uint64_t count = 0, start = 0;
  Effective(c, &count, &start);
  if (start == c.startNs) return;
  c.state.count = uint32_t(count);
  c.startNs = start;
  c.pendingCount = 0;
  c.nullCount = false;
}

uint32_t Pit8254::Decode(const Channel& c, uint32_t written) const {
  if (!c.state.bcd) return written == 0 ? 0x10000 : written;
  // Four BCD digits; a digit above 9 counts as its binary value, as the chip's
  // decade counters would wrap it.
  uint32_t value = 0;
  for (int shift = 12; shift >= 0; shift -= 4) value = value * 10 + ((written >> shift) & 0xF);
  return value == 0 ? 10000 : value;
}

void Pit8254::ReadBack(uint8_t value) {
  const bool latchCount = (value & 0x20) == 0;
  const bool latchStatus = (value & 0x10) == 0;
  for (unsigned index = 0; index < 3; ++index) {
    if ((value & (0x02 << index)) == 0) continue;
    Channel& c = counters_[index];
    Reload(c);
    if (latchStatus && !c.statusLatched) {
      c.status = uint8_t((OutputNow(index) ? 0x80 : 0) | (c.nullCount ? 0x40 : 0) | (c.state.access << 4) |
                         (c.state.mode << 1) | (c.state.bcd ? 1 : 0));
      c.statusLatched = true;
    }
    if (latchCount && !c.latched) {
      c.latch = CurrentCount(index);
      c.latched = true;
      c.readHigh = c.state.access == 2;
    }
  }
}

void Pit8254::SetOutput(unsigned index, bool level) {
  CounterState& s = counters_[index].state;
  if (s.output == level) return;
  s.output = level;
  if (index == 0 && output0_) output0_(level);
}

void Pit8254::Control(uint8_t value) {
  const unsigned index = value >> 6;
  if (index == 3) {
    ReadBack(value);
    return;
  }
  Channel& c = counters_[index];
  const uint8_t access = (value >> 4) & 3;
  if (access == 0) {
    // Counter latch: the value now, held until read.
    if (!c.latched) {
      c.latch = CurrentCount(index);
      c.latched = true;
      c.readHigh = false;
    }
    return;
  }
  uint8_t mode = (value >> 1) & 7;
  if (mode >= 6) mode -= 4;  // 6 and 7 are aliases of 2 and 3
  c.state.mode = mode;
  c.state.access = access;
  c.state.bcd = (value & 1) != 0;
  c.state.counting = false;
  c.pendingCount = 0;
  c.nullCount = true;
  c.statusLatched = false;
  c.writeHigh = access == 2;
  c.readHigh = access == 2;
  c.latched = false;
  SetOutput(index, mode != 0);
}

void Pit8254::WriteCount(unsigned index, uint8_t value) {
  Channel& c = counters_[index];
  if (c.state.access == 0) return;  // never programmed
  uint32_t count;
  if (c.state.access == 3 && !c.writeHigh) {
    c.lowByte = value;
    c.writeHigh = true;
    return;
  }
  if (c.state.access == 3) {
    count = uint32_t(c.lowByte) | uint32_t(value) << 8;
    c.writeHigh = false;
  } else {
    count = c.state.access == 1 ? value : uint32_t(value) << 8;
  }
  const uint32_t decoded = Decode(c, count);
  // A periodic counter that runs already takes the new count at the end of its
  // cycle; mode 0 and a counter after its control word start on it now.
  if (c.state.counting && (c.state.mode == 2 || c.state.mode == 3)) {
    Reload(c);
    const uint64_t n = c.state.count;
    const uint64_t elapsed = Counted(c, c.startNs);
    c.pendingCount = decoded;
    c.reloadClock = (elapsed / n + 1) * n;
    c.nullCount = true;
    return;
  }
  c.state.count = decoded;
  // Modes 1 and 5 count from the gate's next rising edge only.
  c.state.counting = c.state.mode != 1 && c.state.mode != 5;
  c.startNs = Now();
  c.pausedNs = 0;
  c.changes = 0;
  c.nullCount = false;
  // A new count restarts the cycle from its high part.
  if (c.state.mode != 0) SetOutput(index, true);
}

uint16_t Pit8254::CurrentCount(unsigned index) const {
  const Channel& c = counters_[index];
  auto encode = [&](uint64_t value) {
    if (!c.state.bcd) return uint16_t(value);
    // The counter counts in decimal digits; 10000 reads as 0000.
    value %= 10000;
    return uint16_t((value / 1000) << 12 | (value / 100 % 10) << 8 | (value / 10 % 10) << 4 | value % 10);
  };
  if (!c.state.counting) return encode(c.state.count);
  uint64_t n = 0, start = 0;
  Effective(c, &n, &start);
  const uint64_t elapsed = Counted(c, start);
  switch (c.state.mode) {
    case 2: return encode(n - elapsed % n);
    case 3: {
      // Counts down by two through each half of the cycle.
      const uint64_t half = (n + 1) / 2;
      return encode(n - 2 * (elapsed % half));
    }
    default: return encode((n - elapsed % (c.state.bcd ? 10000 : 0x10000)) % (c.state.bcd ? 10000 : 0x10000));
  }
}

uint8_t Pit8254::ReadCount(unsigned index) {
  Channel& c = counters_[index];
  if (c.statusLatched) {
    c.statusLatched = false;
    return c.status;
  }
  const uint16_t value = c.latched ? c.latch : CurrentCount(index);
  uint8_t byte;
  switch (c.state.access) {
    case 2: byte = uint8_t(value >> 8); break;
    case 3:
      byte = c.readHigh ? uint8_t(value >> 8) : uint8_t(value);
      c.readHigh = !c.readHigh;
      if (!c.readHigh) c.latched = false;
      return byte;
    default: byte = uint8_t(value); break;
  }
  c.latched = false;
  return byte;
}

uint32_t Pit8254::PortRead(uint16_t port, unsigned) {
  if (port >= kCounter0 && port <= kCounter2) return ReadCount(port - kCounter0);
  if (port == kNmiStatusControl) {
    const bool refresh = (Now() / kRefreshNs) % 2 != 0;
    return nmiControl_ | (refresh ? 0x10u : 0u) | (OutputNow(2) ? 0x20u : 0u);
  }
  return 0xFF;  // the control register cannot be read
}

void Pit8254::PortWrite(uint16_t port, unsigned, uint32_t value) {
  if (port == kControl) {
    Control(uint8_t(value));
  } else if (port >= kCounter0 && port <= kCounter2) {
    WriteCount(port - kCounter0, uint8_t(value));
  } else if (port == kNmiStatusControl) {
    SetGate2((value & 1) != 0);
    nmiControl_ = uint8_t(value & 0x0F);
  }
}

}  // namespace sim
