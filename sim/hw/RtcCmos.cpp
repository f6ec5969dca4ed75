/*
 * Computes the time on demand from a base second count and the virtual time elapsed since it was
 * set, so nothing has to tick. The index ports latch an address that the data ports then pass to
 * ReadRegister or WriteRegister. Writing a clock field changes that field of the current time and
 * rebases the clock through SetTime. The encoding is tracked apart from the time: StoreTimeInMode
 * notes a mode and an instant, and ModeOfTimeBytes checks whether an update has ended since.
 */
#include "RtcCmos.h"

namespace sim {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr uint64_t kNsPerSecond = 1'000'000'000;
constexpr uint8_t kModeBits = RtcCmos::kBinaryMode | RtcCmos::k24HourMode;

// In BCD each decimal digit takes four bits: 59 becomes 0x59, against 0x3B in binary mode.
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

// Years are counted from March so that the leap day comes last, and grouped in eras of 400 years,
// or 146097 days. For 2000-01-01 the year becomes 1999, era 4, year of era 399 and day of year
// 306; 584388 + 146037 - 730425 gives 0.
int64_t DaysFromCivil(int year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const int era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = unsigned(year - era * 400);
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 730425: days from 0000-03-01 to 2000-01-01.
  return int64_t(era) * 146097 + int64_t(dayOfEra) - 730425;
}

RtcTime CivilFromSeconds(int64_t seconds) {
  int64_t days = seconds / kSecondsPerDay;
  int64_t rest = seconds % kSecondsPerDay;
  // Division truncates toward zero, so times before 2000 need a borrow: -1 second becomes day -1
  // at 23:59:59.
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  const int64_t z = days + 730425;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned dayOfEra = unsigned(z - era * 146097);
  // Taking out the leap days first keeps the last day of a leap year in its own year: day 146096
  // gives 145999 / 365 = 399, not 400.
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months count from March as 0, so 10 and 11 are January and February of the next calendar year;
  // day of year 306 gives 10.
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
  // Must be set before SetTime, which takes the storage mode from status B.
  state_.bytes[kStatusB] = k24HourMode;
  state_.bytes[kStatusD] = 0x80;  // the battery is good
  SetTime(RtcTime{});
}

int64_t RtcCmos::SecondsNow() const { return state_.baseSeconds + int64_t(ElapsedNs(NowNs()) / kNsPerSecond); }

RtcTime RtcCmos::Now() const { return CivilFromSeconds(SecondsNow()); }

void RtcCmos::SetTime(const RtcTime& t) {
  // Rebasing restarts the current second and the count of updates, so the next update begins a
  // full second from now.
  state_.baseNs = NowNs();
  state_.baseSeconds =
      DaysFromCivil(t.year, t.month, t.day) * kSecondsPerDay + t.hour * 3600 + t.minute * 60 + t.second;
  StoreTimeInMode(ModeOfStatusB());
}

// The first update begins a second after the clock was set.
bool RtcCmos::Updating() const {
  const uint64_t elapsed = ElapsedNs(NowNs());
  return elapsed >= kNsPerSecond && elapsed % kNsPerSecond < kUpdateCycleNs;
}

bool RtcCmos::UpdateInProgress() const {
  // The first flag is therefore high from 0.999756 s to 1.001984 s after the clock was set.
  return Updating() || ElapsedNs(NowNs()) % kNsPerSecond >= kNsPerSecond - kUpdateWindowNs;
}

uint64_t RtcCmos::UpdatesEnded(uint64_t at) const {
  const uint64_t elapsed = ElapsedNs(at);
  // The early zero also keeps the unsigned subtraction from wrapping. The count becomes 1 at
  // 1.001984 s and 2 at 2.001984 s.
  return elapsed < kNsPerSecond + kUpdateCycleNs ? 0 : (elapsed - kUpdateCycleNs) / kNsPerSecond;
}

uint8_t RtcCmos::ModeOfStatusB() const { return uint8_t(state_.bytes[kStatusB] & kModeBits); }

uint8_t RtcCmos::ModeOfTimeBytes() const {
  // One update ended since the bytes were stored is enough to rewrite them in the current mode.
  return UpdatesEnded(NowNs()) > UpdatesEnded(state_.storedAtNs) ? ModeOfStatusB() : state_.storedMode;
}

void RtcCmos::StoreTimeInMode(uint8_t mode) {
  state_.storedMode = mode;
  state_.storedAtNs = NowNs();
}

uint8_t RtcCmos::ReadRegister(uint8_t address) const {
  if (IsTimeByte(address) && Updating()) return kInvalidTimeByte;
  const RtcTime t = Now();
  const uint8_t mode = ModeOfTimeBytes();
  switch (address) {
    case kSeconds: return Encode(t.second, mode);
    case kMinutes: return Encode(t.minute, mode);
    case kHours: {
      if (mode & k24HourMode) return Encode(t.hour, mode);
      // The 12-hour clock has no hour 0: midnight reads as 12, and 13:00 as 1 with the PM bit,
      // 0x81.
      const unsigned twelve = t.hour % 12 == 0 ? 12 : t.hour % 12;
      return uint8_t(Encode(twelve, mode) | (t.hour >= 12 ? kPmBit : 0));
    }
    case kDayOfWeek: {
      // 2000-01-01 was a Saturday; Sunday is 1.
      const int64_t days = SecondsNow() / kSecondsPerDay;
      // Day 0 gives 13 % 7 + 1 = 7, and day 1 gives 1. Adding 7 first keeps the remainder from
      // being negative.
      return Encode(unsigned((days % 7 + 7 + 6) % 7 + 1), mode);
    }
    case kDay: return Encode(t.day, mode);
    case kMonth: return Encode(t.month, mode);
    case kYear: return Encode(t.year % 100, mode);
    case kCentury: return Encode(t.year / 100, mode);
    case kStatusA:
      return uint8_t((state_.bytes[kStatusA] & ~kUpdateInProgress) | (UpdateInProgress() ? kUpdateInProgress : 0));
    case kStatusC: return 0;
    default: return state_.bytes[address];
  }
}

void RtcCmos::WriteRegister(uint8_t address, uint8_t value) {
  // Cases that break fall through to SetTime with this copy changed; those that return leave the
  // running clock alone.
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
        // The PM bit is removed before decoding, and % 12 turns 12 into 0: 0x92 is noon and 0x12
        // midnight in BCD.
        t.hour = uint8_t(Decode(value & ~kPmBit, mode) % 12 + ((value & kPmBit) ? 12 : 0));
      }
      break;
    case kDay: t.day = uint8_t(Decode(value, mode)); break;
    case kMonth: t.month = uint8_t(Decode(value, mode)); break;
    // The century is kept: in 2026, writing 27 gives 2027.
    case kYear: t.year = uint16_t(t.year / 100 * 100 + Decode(value, mode) % 100); break;
    case kCentury: t.year = uint16_t(Decode(value, mode) * 100 + t.year % 100); break;
    case kStatusA: state_.bytes[kStatusA] = uint8_t(value & ~kUpdateInProgress); return;
    case kStatusB:
      // The bytes keep the mode they were stored in until the next update.
      StoreTimeInMode(ModeOfTimeBytes());
      state_.bytes[kStatusB] = value;
      return;
    case kStatusC:
    case kStatusD: return;  // read-only
    default: state_.bytes[address] = value; return;
  }
  SetTime(t);
}

uint8_t RtcCmos::Byte(uint8_t address) const { return ReadRegister(address); }

void RtcCmos::SetByte(uint8_t address, uint8_t value) {
  WriteRegister(address, value);
  // Overrides the old mode that WriteRegister has just preserved.
  if (address == kStatusB) StoreTimeInMode(ModeOfStatusB());
}

uint32_t RtcCmos::PortRead(uint16_t port, unsigned /*width*/) {
  switch (port) {
    case kIndexPort: return uint32_t(state_.lowerIndex | (state_.nmiMasked ? 0x80 : 0));
    case kDataPort: return ReadRegister(state_.lowerIndex);
    case kUpperIndexPort: return uint32_t(state_.upperIndex | 0x80);
    // Bit 7 moves the 7-bit index into the upper bank, so index 0x10 reaches byte 0x90.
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
    case kUpperIndexPort: state_.upperIndex = uint8_t(value & 0x7F); break;
    default: WriteRegister(uint8_t(state_.upperIndex | 0x80), uint8_t(value)); break;
  }
}

}  // namespace sim
