// The real-time clock and its battery-backed CMOS memory, in two banks of 128
// bytes: the lower bank through the index/data pair 0x70/0x71 (index bits 0-6;
// bit 7 of the index write masks NMIs and is kept apart), the upper bank through
// 0x72/0x73 (bytes 0x80-0xFF; bit 7 of the index is ignored). Byte accesses only.
//
// Lower bytes 0x00-0x09 are the clock (seconds, alarm, minutes, alarm, hours,
// alarm, day of week, day, month, year), 0x0A-0x0D the status registers A-D,
// 0x32 the century. The clock counts the board's virtual time from a set
// time of day and date, once a second, as an MC146818-style part does:
// - status A bit 7 (update in progress) rises 244 us before each second's
//   update and stays high through the update cycle (1984 us);
// - during the update cycle the time bytes (0x00, 0x02, 0x04, 0x06-0x09) are not
//   valid: they read 0xFF here; the new second shows once the cycle ends;
// - the time bytes are stored BCD or binary, 24- or 12-hour (PM in bit 7 of the
//   hours) as status B says (power-on: BCD, 24-hour). Writing status B's mode bits
//   changes how later updates store the time, not the bytes already there: until
//   the next update ends they read as they were stored.
// Writing a clock register sets that field of the running clock (taken in the mode
// status B names) and stores the whole time again in that mode. SetByte is the
// board's set-up, as if the part had held the byte for long: status B set through
// it applies to the bytes at once, and status D's valid-time bit (bit 7, the
// battery) can be cleared through it only.
//
// The clock stops, as the part does, while status B's SET bit (bit 7) is set and
// while status A's divider bits (6-4) hold the divider chain in reset (11x).
// Stopped, update in progress reads 0, no update comes, and the time bytes are
// plain memory: they read what was last written, or the time the clock stopped
// at, whatever their value. When SET is cleared the clock runs on from the bytes
// (taken in status B's mode), its first update a second later; when the divider
// leaves reset, the first update comes half a second later. Not modelled: the
// time bases of other crystals (000, 001) count as 010, the 32.768 kHz one the
// board has; the test settings that bypass divider stages (011-101) stop the
// clock, as QEMU has them.
//
// Status C holds the interrupt flags, cleared by its read: the periodic flag
// (bit 6) at the rate status A's bits 3-0 select (none for 0; 256 and 128 Hz for
// 1 and 2; 65536 >> rate Hz for 3-15) while the divider runs; the alarm flag
// (bit 5) at an update whose time matches the alarm bytes (0x01, 0x03, 0x05; 0xC0
// and above match any value); the update-ended flag (bit 4) at the end of each
// update; bit 7 when a flag is set whose enable (status B bits 6-4) is set. The
// flags come whatever the enables say; SET going high clears the update-ended
// enable. The interrupt line itself is not wired.
//
// Not modelled: daylight saving, status B's square-wave output. Everything
// survives a platform reset: the device runs on its battery.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "PortBus.h"

namespace sim {

// A calendar time as the clock holds it, in binary.
struct RtcTime {
  uint16_t year = 2026;
  uint8_t month = 1;
  uint8_t day = 1;
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;

  bool operator==(const RtcTime&) const = default;
};

class RtcCmos : public PortDevice {
 public:
  static constexpr uint16_t kIndexPort = 0x70;
  static constexpr uint16_t kDataPort = 0x71;
  static constexpr uint16_t kUpperIndexPort = 0x72;
  static constexpr uint16_t kUpperDataPort = 0x73;
  static constexpr uint8_t kSeconds = 0x00;
  static constexpr uint8_t kMinutes = 0x02;
  static constexpr uint8_t kHours = 0x04;
  static constexpr uint8_t kDayOfWeek = 0x06;
  static constexpr uint8_t kDay = 0x07;
  static constexpr uint8_t kMonth = 0x08;
  static constexpr uint8_t kYear = 0x09;
  static constexpr uint8_t kStatusA = 0x0A;
  static constexpr uint8_t kStatusB = 0x0B;
  static constexpr uint8_t kStatusC = 0x0C;
  static constexpr uint8_t kStatusD = 0x0D;
  static constexpr uint8_t kCentury = 0x32;
  static constexpr uint8_t kUpdateInProgress = 0x80;  // status A
  static constexpr uint8_t kDividerBits = 0x70;       // status A
  static constexpr uint8_t kDividerReset = 0x60;      // status A: both bits set
  static constexpr uint8_t kDividerRunning = 0x20;    // status A: 32.768 kHz, and below
  static constexpr uint8_t kRateBits = 0x0F;          // status A
  static constexpr uint8_t kSet = 0x80;               // status B
  static constexpr uint8_t kBinaryMode = 0x04;        // status B
  static constexpr uint8_t k24HourMode = 0x02;        // status B
  static constexpr uint8_t kPmBit = 0x80;             // hours, 12-hour clock
  // Update in progress reads 1 this long before each update and through it.
  static constexpr uint64_t kUpdateWindowNs = 244'000;
  static constexpr uint64_t kUpdateCycleNs = 1'984'000;
  // Status C's flags, and status B's enables in the same bit positions.
  static constexpr uint8_t kIrqFlag = 0x80;
  static constexpr uint8_t kPeriodicFlag = 0x40;
  static constexpr uint8_t kAlarmFlag = 0x20;
  static constexpr uint8_t kUpdateEndedFlag = 0x10;
  // What a time byte reads during the update cycle.
  static constexpr uint8_t kInvalidTimeByte = 0xFF;

  RtcCmos();

  // The board's virtual time in nanoseconds.
  void SetClock(std::function<uint64_t()> now) { now_ = std::move(now); }

  // Byte registers only.
  unsigned AcceptedWidths(uint16_t /*port*/) const override { return kWidth8; }
  uint32_t PortRead(uint16_t port, unsigned width) override;
  void PortWrite(uint16_t port, unsigned width, uint32_t value) override;
  // The battery keeps everything: a platform reset changes nothing.
  void Reset() override {}

  // The clock now, whole seconds as counted (an update cycle under way counts
  // its new second), and setting it (the fraction of the current second is kept
  // at 0; the time is stored in the mode status B names).
  RtcTime Now() const;
  void SetTime(const RtcTime& time);
  bool UpdateInProgress() const;
  // Within an update cycle: the time bytes are not valid.
  bool Updating() const;
  // Neither SET nor the divider's reset holds the clock.
  bool Running() const;
  bool NmiMasked() const { return state_.nmiMasked; }

  // CMOS bytes by address: 0x00-0x7F the lower bank, 0x80-0xFF the upper one.
  // The clock registers read as the clock shows them; SetByte of status B
  // applies its mode to the time bytes at once.
  uint8_t Byte(uint8_t address) const;
  void SetByte(uint8_t address, uint8_t value);

 private:
  struct State {
    uint8_t lowerIndex = 0;
    uint8_t upperIndex = 0;
    bool nmiMasked = false;
    std::array<uint8_t, 256> bytes{};
    // The clock: seconds since 2000-01-01 00:00:00 at virtual time baseNs.
    int64_t baseSeconds = 0;
    uint64_t baseNs = 0;
    // Status B's mode bits the time bytes were stored with at storedAtNs; an
    // update ending after that stores them with status B's mode of the moment.
    uint8_t storedMode = k24HourMode;
    uint64_t storedAtNs = 0;
    // Counted from baseNs: how far into its second the clock was set.
    uint64_t phaseNs = 0;
    // Status C's flags as latched at flagsAtNs; later ones are counted on read.
    uint8_t flags = 0;
    uint64_t flagsAtNs = 0;
    // The periodic rate's divider taps count from here (the divider's start).
    uint64_t dividerNs = 0;
  };

  uint64_t NowNs() const { return now_ ? now_() : 0; }
  uint64_t ElapsedNs(uint64_t at) const { return (at >= state_.baseNs ? at - state_.baseNs : 0) + state_.phaseNs; }
  int64_t SecondsNow() const;
  // Update cycles ended since the clock was set, up to the instant given.
  uint64_t UpdatesEnded(uint64_t at) const;
  // The mode bits the time bytes hold now.
  uint8_t ModeOfTimeBytes() const;
  uint8_t ModeOfStatusB() const;
  void StoreTimeInMode(uint8_t mode);
  // A register as a read shows it; the read itself also clears status C.
  uint8_t PeekRegister(uint8_t address) const;
  uint8_t ReadRegister(uint8_t address);
  // A time byte (or the century) for the time given, stored in the mode given.
  static uint8_t TimeByte(uint8_t address, int64_t seconds, uint8_t mode);
  void StoreBytes(int64_t seconds, uint8_t mode);
  // The time the bytes hold (a stopped clock's), each field brought into range.
  RtcTime TimeFromBytes() const;
  // Stops the clock with its time in the bytes, or runs it on from them.
  void Stop();
  void Start(uint64_t phaseNs);
  // Takes the flags due by now into the latched ones.
  void LatchFlags();
  uint8_t FlagsDue(uint64_t from, uint64_t to) const;
  void WriteRegister(uint8_t address, uint8_t value);

  State state_;
  std::function<uint64_t()> now_;
};

// Days since 2000-01-01 and back; the proleptic Gregorian calendar.
int64_t DaysFromCivil(int year, unsigned month, unsigned day);
RtcTime CivilFromSeconds(int64_t seconds);

}  // namespace sim
