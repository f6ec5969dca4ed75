/*
 * Models a real-time clock that never ticks: while it runs, the time is a base second plus the
 * whole seconds elapsed, worked out when a register is read. While it is stopped, the time lives
 * in the register bytes; Stop encodes it there and Start decodes it again. The Status C flags are
 * likewise found afterwards, by counting the events between two instants, so LatchFlags has to run
 * before anything they depend on changes. The ports select a register by index and go through
 * ReadRegister and WriteRegister, while Byte reads without side effects.
 */
#include "RtcCmos.h"

namespace sim {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr uint64_t kNsPerSecond = 1'000'000'000;
constexpr uint8_t kModeBits = RtcCmos::kBinaryMode | RtcCmos::k24HourMode;

// In BCD each decimal digit takes four bits, so 59 becomes 0x59; this holds for values up to 99.
uint8_t Encode(unsigned value, uint8_t mode) {
  if (mode & RtcCmos::kBinaryMode) return uint8_t(value);
  return uint8_t((value / 10) << 4 | (value % 10));
}

unsigned Decode(uint8_t value, uint8_t mode) {
  if (mode & RtcCmos::kBinaryMode) return value;
  return (value >> 4) * 10 + (value & 0x0F);
}

bool IsTimeByte(uint8_t address) {
  switch (address) {
    case RtcCmos::kSeconds:
    case RtcCmos::kMinutes:
    case RtcCmos::kHours:
    case RtcCmos::kDayOfWeek:
    case RtcCmos::kDay:
    case RtcCmos::kMonth:
    case RtcCmos::kYear: return true;
    default: return false;
  }
}

}  // namespace

// Counts days from 2000-01-01, negative before it. Years are taken to start in March, which puts
// the leap day last and lets one formula give the month offsets. For 2000-01-01 the year becomes
// 1999, era 4, year of era 399 and day of year 306, so 584388 + 146037 - 730425 = 0.
int64_t DaysFromCivil(int year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  // Subtracting 399 first makes the truncating division round down for negative years.
  const int era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = unsigned(year - era * 400);
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 730425: days from 0000-03-01 to 2000-01-01.
  return int64_t(era) * 146097 + int64_t(dayOfEra) - 730425;
}

// The inverse of DaysFromCivil, with the time of day split off first.
RtcTime CivilFromSeconds(int64_t seconds) {
  int64_t days = seconds / kSecondsPerDay;
  int64_t rest = seconds % kSecondsPerDay;
  // Division truncates toward zero, so a negative remainder borrows a day: -1 becomes day -1 with
  // 86399 seconds left, 1999-12-31 23:59:59.
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  const int64_t z = days + 730425;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned dayOfEra = unsigned(z - era * 146097);
  // Takes out the leap days before dividing by 365; the last term keeps the final day of the
  // 400-year era in year 399 instead of starting a year 400.
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months since March, 0 to 11; five months from March on span 153 days. January and February are
  // 10 and 11 and belong to the next civil year, hence the added year below.
  const unsigned mp = (5 * dayOfYear + 2) / 153;
  RtcTime t;
  t.day = uint8_t(dayOfYear - (153 * mp + 2) / 5 + 1);
  t.month = uint8_t(mp < 10 ? mp + 3 : mp - 9);
  t.year = uint16_t(int64_t(yearOfEra) + era * 400 + (t.month <= 2 ? 1 : 0));
  t.hour = uint8_t(rest / 3600);
  t.minute = uint8_t(rest / 60 % 60);
  t.second = uint8_t(rest % 60);
  return t;
}

RtcCmos::RtcCmos() {
  state_.bytes[kStatusA] = 0x26;  // 32.768 kHz time base, 1024 Hz periodic rate
  state_.bytes[kStatusB] = k24HourMode;
  state_.bytes[kStatusD] = 0x80;  // the battery is good
  // Comes after the status registers, because SetTime reads them for the byte mode and to see
  // whether the clock runs.
  SetTime(RtcTime{});
}

int64_t RtcCmos::SecondsNow() const { return state_.baseSeconds + int64_t(ElapsedNs(NowNs()) / kNsPerSecond); }

RtcTime RtcCmos::Now() const { return Running() ? CivilFromSeconds(SecondsNow()) : TimeFromBytes(); }

bool RtcCmos::Running() const {
  return (state_.bytes[kStatusB] & kSet) == 0 && (state_.bytes[kStatusA] & kDividerBits) <= kDividerRunning;
}

void RtcCmos::SetTime(const RtcTime& t) {
  // Must precede the new base: FlagsDue counts updates from the base, so those already due would
  // be miscounted after it moves.
  LatchFlags();
  state_.baseNs = NowNs();
  state_.phaseNs = 0;
  state_.baseSeconds =
      DaysFromCivil(t.year, t.month, t.day) * kSecondsPerDay + t.hour * 3600 + t.minute * 60 + t.second;
  StoreTimeInMode(ModeOfStatusB());
  // A stopped clock is read from its bytes, so the new time has to be written into them.
  if (!Running()) Stop();
}

// The first update begins a second after the clock was set.
bool RtcCmos::Updating() const {
  const uint64_t elapsed = ElapsedNs(NowNs());
  return Running() && elapsed >= kNsPerSecond && elapsed % kNsPerSecond < kUpdateCycleNs;
}

bool RtcCmos::UpdateInProgress() const {
  return Running() && (Updating() || ElapsedNs(NowNs()) % kNsPerSecond >= kNsPerSecond - kUpdateWindowNs);
}

// Update n begins n seconds after the base and ends kUpdateCycleNs later. At exactly 3 seconds the
// third is still in progress, so the result is 2. The test also keeps the subtraction from
// wrapping.
uint64_t RtcCmos::UpdatesEnded(uint64_t at) const {
  const uint64_t elapsed = ElapsedNs(at);
  return elapsed < kNsPerSecond + kUpdateCycleNs ? 0 : (elapsed - kUpdateCycleNs) / kNsPerSecond;
}

uint8_t RtcCmos::ModeOfStatusB() const { return uint8_t(state_.bytes[kStatusB] & kModeBits); }

// A mode change in Status B shows in the time bytes only once an update has ended since they were
// stored; until then the stored mode applies.
uint8_t RtcCmos::ModeOfTimeBytes() const {
  return UpdatesEnded(NowNs()) > UpdatesEnded(state_.storedAtNs) ? ModeOfStatusB() : state_.storedMode;
}

void RtcCmos::StoreTimeInMode(uint8_t mode) {
  state_.storedMode = mode;
  state_.storedAtNs = NowNs();
}

uint8_t RtcCmos::TimeByte(uint8_t address, int64_t seconds, uint8_t mode) {
  const RtcTime t = CivilFromSeconds(seconds);
  switch (address) {
    case kSeconds: return Encode(t.second, mode);
    case kMinutes: return Encode(t.minute, mode);
    case kHours: {
      if (mode & k24HourMode) return Encode(t.hour, mode);
      // Hours 0 and 12 both show as 12, told apart by the PM bit; hour 13 shows as 1 with that bit
      // set.
      const unsigned twelve = t.hour % 12 == 0 ? 12 : t.hour % 12;
      return uint8_t(Encode(twelve, mode) | (t.hour >= 12 ? kPmBit : 0));
    }
    case kDayOfWeek: {
      // 2000-01-01 was a Saturday; Sunday is 1.
      const int64_t days = seconds / kSecondsPerDay;
      // Day 0 gives 13 % 7 + 1 = 7, Saturday, and day 1 gives 14 % 7 + 1 = 1, Sunday.
      return Encode(unsigned((days % 7 + 7 + 6) % 7 + 1), mode);
    }
    case kDay: return Encode(t.day, mode);
    case kMonth: return Encode(t.month, mode);
    case kYear: return Encode(t.year % 100, mode);
    default: return Encode(t.year / 100, mode);  // the century
  }
}

// Software may leave any value in a stopped clock's bytes, so each field is forced into range: by
// remainder where zero is valid, by clamping for day and month. A day past the month's end, such
// as February 31, rolls into March when SetTime converts it. The day-of-week byte is ignored.
RtcTime RtcCmos::TimeFromBytes() const {
  const uint8_t mode = ModeOfStatusB();
  auto field = [&](uint8_t address, unsigned modulo) { return Decode(state_.bytes[address], mode) % modulo; };
  RtcTime t;
  t.second = uint8_t(field(kSeconds, 60));
  t.minute = uint8_t(field(kMinutes, 60));
  const uint8_t hours = state_.bytes[kHours];
  t.hour = (mode & k24HourMode) ? uint8_t(field(kHours, 24))
                                : uint8_t(Decode(hours & ~kPmBit, mode) % 12 + ((hours & kPmBit) ? 12 : 0));
  const unsigned day = Decode(state_.bytes[kDay], mode);
  const unsigned month = Decode(state_.bytes[kMonth], mode);
  t.day = uint8_t(day < 1 ? 1 : day > 31 ? 31 : day);
  t.month = uint8_t(month < 1 ? 1 : month > 12 ? 12 : month);
  t.year = uint16_t(field(kCentury, 100) * 100 + field(kYear, 100));
  return t;
}

void RtcCmos::StoreBytes(int64_t seconds, uint8_t mode) {
  for (uint8_t address : {kSeconds, kMinutes, kHours, kDayOfWeek, kDay, kMonth, kYear, kCentury}) {
    state_.bytes[address] = TimeByte(address, seconds, mode);
  }
}

void RtcCmos::Stop() {
  LatchFlags();
  // Encodes in the mode the bytes last showed, which can differ from Status B's if no update has
  // ended since that changed.
  StoreBytes(SecondsNow(), ModeOfTimeBytes());
}

void RtcCmos::Start(uint64_t phaseNs) {
  SetTime(TimeFromBytes());
  // Set after SetTime, which clears the phase.
  state_.phaseNs = phaseNs;
}

// The flags raised by events after from and up to to, judged by the current registers and base for
// the whole span.
uint8_t RtcCmos::FlagsDue(uint64_t from, uint64_t to) const {
  uint8_t flags = 0;
  const uint8_t rate = state_.bytes[kStatusA] & kRateBits;
  if (rate != 0 && (state_.bytes[kStatusA] & kDividerReset) != kDividerReset) {
    // 32768 Hz divided by 128 and 256 for rates 1 and 2, by 2^(rate-1) above.
    const uint64_t divisor = rate <= 2 ? uint64_t(1) << (rate + 6) : uint64_t(1) << (rate - 1);
    // Rate 6 divides by 32, giving 976562 ns, about 1024 Hz.
    const uint64_t periodNs = divisor * kNsPerSecond / 32768;
    // Ticks count from the moment the divider left reset; earlier instants give 0 instead of
    // wrapping.
    auto ticks = [&](uint64_t at) { return at < state_.dividerNs ? 0 : (at - state_.dividerNs) / periodNs; };
    if (ticks(to) > ticks(from)) flags |= kPeriodicFlag;
  }
  // A stopped clock can still raise the periodic flag, but has no updates and so no alarm.
  if (!Running()) return flags;
  const uint64_t first = UpdatesEnded(from);
  const uint64_t last = UpdatesEnded(to);
  if (last == first) return flags;
  flags |= kUpdateEndedFlag;
  // The alarm: the time after one of these updates matches every alarm byte
  // that is not a "don't care" (0xC0-0xFF). A day of updates covers them all.
  const uint8_t mode = ModeOfStatusB();
  const uint8_t alarm[3] = {state_.bytes[0x01], state_.bytes[0x03], state_.bytes[0x05]};
  for (uint64_t n = last; n > first && last - n < uint64_t(kSecondsPerDay); --n) {
    const RtcTime t = CivilFromSeconds(state_.baseSeconds + int64_t(n));
    unsigned hour = t.hour;
    uint8_t hourByte;
    if (mode & k24HourMode) {
      hourByte = Encode(hour, mode);
    } else {
      hourByte = uint8_t(Encode(hour % 12 == 0 ? 12 : hour % 12, mode) | (hour >= 12 ? kPmBit : 0));
    }
    const uint8_t now[3] = {Encode(t.second, mode), Encode(t.minute, mode), hourByte};
    bool match = true;
    // Compares encoded bytes, so the alarm has to be in Status B's mode. In BCD, seconds 0x00,
    // minutes 0x30 and hours 0xFF match at half past every hour.
    for (int i = 0; i < 3; ++i) match = match && (alarm[i] >= 0xC0 || alarm[i] == now[i]);
    if (match) {
      flags |= kAlarmFlag;
      break;
    }
  }
  return flags;
}

// Adds the flags due since the last call and moves the mark to now, so no event is counted twice.
// Call it before changing the rate, mode, alarm bytes or base, or the new setting would be applied
// to time already past.
void RtcCmos::LatchFlags() {
  const uint64_t now = NowNs();
  state_.flags |= FlagsDue(state_.flagsAtNs, now);
  state_.flagsAtNs = now;
}

// Computes what a read would return without changing state, so the flags survive it.
uint8_t RtcCmos::PeekRegister(uint8_t address) const {
  if (IsTimeByte(address) || address == kCentury) {
    if (!Running()) return state_.bytes[address];
    return Updating() && address != kCentury ? kInvalidTimeByte : TimeByte(address, SecondsNow(), ModeOfTimeBytes());
  }
  switch (address) {
    case kStatusA:
      return uint8_t((state_.bytes[kStatusA] & ~kUpdateInProgress) | (UpdateInProgress() ? kUpdateInProgress : 0));
    case kStatusC: {
      const uint8_t flags = uint8_t(state_.flags | FlagsDue(state_.flagsAtNs, NowNs()));
      // Each flag has the same bit position in Status C as its enable has in Status B, so a plain
      // AND finds an enabled one.
      const bool enabled = (flags & state_.bytes[kStatusB] & (kPeriodicFlag | kAlarmFlag | kUpdateEndedFlag)) != 0;
      return uint8_t(flags | (enabled ? kIrqFlag : 0));
    }
    default: return state_.bytes[address];
  }
}

uint8_t RtcCmos::ReadRegister(uint8_t address) {
  const uint8_t value = PeekRegister(address);
  if (address == kStatusC) {
    state_.flags = 0;
    // The value just returned included everything due by now; without moving the mark, the next
    // read would report those events again.
    state_.flagsAtNs = NowNs();
  }
  return value;
}

// Writing a time field of a running clock takes the current time, replaces that field and sets the
// clock anew, which also restarts the current second. Cases that do not set the time return before
// that.
void RtcCmos::WriteRegister(uint8_t address, uint8_t value) {
  if (!Running() && (IsTimeByte(address) || address == kCentury)) {
    state_.bytes[address] = value;  // a stopped clock's bytes are memory
    return;
  }
  RtcTime t = Now();
  // Software writes the time in the mode it set.
  const uint8_t mode = ModeOfStatusB();
  switch (address) {
    case kSeconds: t.second = uint8_t(Decode(value, mode) % 60); break;
    case kMinutes: t.minute = uint8_t(Decode(value, mode) % 60); break;
    case kHours:
      if (mode & k24HourMode) {
        t.hour = uint8_t(Decode(value, mode) % 24);
      } else {
        t.hour = uint8_t(Decode(value & ~kPmBit, mode) % 12 + ((value & kPmBit) ? 12 : 0));
      }
      break;
    case kDay: t.day = uint8_t(Decode(value, mode)); break;
    case kMonth: t.month = uint8_t(Decode(value, mode)); break;
    // Only the last two digits change: 0x45 in BCD turns 2023 into 2045. The century case does the
    // reverse.
    case kYear: t.year = uint16_t(t.year / 100 * 100 + Decode(value, mode) % 100); break;
    case kCentury: t.year = uint16_t(Decode(value, mode) * 100 + t.year % 100); break;
    case kStatusA: {
      const bool wasReset = (state_.bytes[kStatusA] & kDividerReset) == kDividerReset;
      const bool wasRunning = Running();
      // Flags due so far belong to the old rate and divider setting.
      LatchFlags();
      state_.bytes[kStatusA] = uint8_t(value & ~kUpdateInProgress);
      const bool reset = (value & kDividerReset) == kDividerReset;
      // Periodic ticks are counted afresh from the moment the divider leaves reset.
      if (wasReset && !reset) state_.dividerNs = NowNs();
      if (wasRunning && !Running()) Stop();
      // Out of reset the divider's first second is half gone.
      if (!wasRunning && Running()) Start(wasReset && !reset ? kNsPerSecond / 2 : 0);
      return;
    }
    case kStatusB: {
      const bool wasRunning = Running();
      LatchFlags();
      // The bytes keep the mode they were stored in until the next update.
      if (wasRunning) StoreTimeInMode(ModeOfTimeBytes());
      // Runs before Status B is replaced, so the bytes are stored in the mode they had, not the
      // one being written.
      if (wasRunning && (value & kSet) != 0) Stop();
      // SET going high clears the update-ended interrupt's enable.
      state_.bytes[kStatusB] = (value & kSet) != 0 ? uint8_t(value & ~kUpdateEndedFlag) : value;
      // Runs after the new value is stored, so Start decodes the bytes in the new mode. Software
      // that changes the mode while the clock is stopped has to rewrite the time bytes first.
      if (!wasRunning && Running()) Start(0);
      return;
    }
    case kStatusC:
    case kStatusD: return;  // read-only
    case 0x01:
    case 0x03:
    case 0x05:
      // The alarm counts from now on: what the updates so far matched stands.
      LatchFlags();
      state_.bytes[address] = value;
      return;
    // The day of week of a running clock also lands here, but reads still derive it from the date.
    default: state_.bytes[address] = value; return;
  }
  SetTime(t);
}

uint8_t RtcCmos::Byte(uint8_t address) const { return PeekRegister(address); }

// Sets a register from outside the ports. Unlike a port write, it can change the battery bit of
// Status D, and a new mode in Status B applies to the time bytes at once.
void RtcCmos::SetByte(uint8_t address, uint8_t value) {
  if (address == kStatusD) {
    state_.bytes[kStatusD] = uint8_t(value & 0x80);
    return;
  }
  // Taken before the write, because the bytes of a stopped clock could no longer be decoded
  // correctly once the mode has changed.
  const RtcTime before = Now();
  WriteRegister(address, value);
  if (address != kStatusB) return;
  if (Running()) {
    StoreTimeInMode(ModeOfStatusB());
  } else {
    StoreBytes(DaysFromCivil(before.year, before.month, before.day) * kSecondsPerDay + before.hour * 3600 +
                   before.minute * 60 + before.second,
               ModeOfStatusB());
  }
}

// Two index and data pairs cover the registers: the lower reaches 0x00-0x7F, the upper 0x80-0xFF.
// Bit 7 of the lower index is the NMI mask.
uint32_t RtcCmos::PortRead(uint16_t port, unsigned /*width*/) {
  switch (port) {
    case kIndexPort: return uint32_t(state_.lowerIndex | (state_.nmiMasked ? 0x80 : 0));
    case kDataPort: return ReadRegister(state_.lowerIndex);
    case kUpperIndexPort: return uint32_t(state_.upperIndex | 0x80);
    default: return ReadRegister(uint8_t(state_.upperIndex | 0x80));
  }
}

void RtcCmos::PortWrite(uint16_t port, unsigned /*width*/, uint32_t value) {
  switch (port) {
    case kIndexPort:
      state_.lowerIndex = uint8_t(value & 0x7F);
      state_.nmiMasked = (value & 0x80) != 0;
      break;
    case kDataPort: WriteRegister(state_.lowerIndex, uint8_t(value)); break;
    // Bit 7 is dropped here and added back on use, so writing 0x10 or 0x90 selects register 0x90.
    case kUpperIndexPort: state_.upperIndex = uint8_t(value & 0x7F); break;
    default: WriteRegister(uint8_t(state_.upperIndex | 0x80), uint8_t(value)); break;
  }
}

}  // namespace sim
