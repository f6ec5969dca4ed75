// The real-time clock and its battery-backed CMOS memory, in two banks of 128
// bytes: the lower bank through the index/data pair 0x70/0x71 (index bits 0-6;
// bit 7 of the index write masks NMIs and is kept apart), the upper bank through
// 0x72/0x73 (bytes 0x80-0xFF; bit 7 of the index is ignored). Byte accesses only.
//
// Lower bytes 0x00-0x09 are the clock (seconds, alarm, minutes, alarm, hours,
// alarm, day of week, day, month, year), 0x0A-0x0D the status registers A-D,
// 0x32 the century. The clock counts the board's virtual time from a set
// time of day and date; it shows BCD or binary and a 24- or 12-hour clock as
// status B asks (power-on: BCD, 24-hour). Status A bit 7 (update in progress)
// reads 1 in the last 244 us before each second's update. Writing a clock
// register sets that field of the running clock.
//
// Not modelled: alarms and the periodic and update interrupts (status C reads
// 0), status B's SET bit (the clock never stops), daylight saving, the divider
// chain of status A (it is kept but the clock always runs). Everything survives a
// platform reset: the device runs on its battery.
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
  static constexpr uint8_t kBinaryMode = 0x04;        // status B
  static constexpr uint8_t k24HourMode = 0x02;        // status B
  static constexpr uint64_t kUpdateWindowNs = 244'000;

  RtcCmos();

  // The board's virtual time in nanoseconds.
  void SetClock(std::function<uint64_t()> now) { now_ = std::move(now); }

  // Byte registers only.
  unsigned AcceptedWidths(uint16_t /*port*/) const override { return kWidth8; }
  uint32_t PortRead(uint16_t port, unsigned width) override;
  void PortWrite(uint16_t port, unsigned width, uint32_t value) override;
  // The battery keeps everything: a platform reset changes nothing.
  void Reset() override {}

  // The clock now, and setting it (the fraction of the current second is kept at 0).
  RtcTime Now() const;
  void SetTime(const RtcTime& time);
  bool UpdateInProgress() const;
  bool NmiMasked() const { return state_.nmiMasked; }

  // CMOS bytes by address: 0x00-0x7F the lower bank, 0x80-0xFF the upper one.
  // The clock registers read as the clock shows them.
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
  };

  uint64_t NowNs() const { return now_ ? now_() : 0; }
  int64_t SecondsNow() const;
  uint8_t ReadRegister(uint8_t address) const;
  void WriteRegister(uint8_t address, uint8_t value);
  uint8_t Encode(unsigned value) const;
  unsigned Decode(uint8_t value) const;

  State state_;
  std::function<uint64_t()> now_;
};

// Days since 2000-01-01 and back; the proleptic Gregorian calendar.
int64_t DaysFromCivil(int year, unsigned month, unsigned day);
RtcTime CivilFromSeconds(int64_t seconds);

}  // namespace sim
