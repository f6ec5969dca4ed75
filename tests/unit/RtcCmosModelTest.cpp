// The real-time clock and CMOS model: both banks, BCD and binary time, the
// update-in-progress window, and a clock that follows the board's virtual time.
#include <gtest/gtest.h>

#include "hw/RtcCmos.h"

namespace {

struct Rtc {
  Rtc() {
    rtc.SetClock([this] { return now; });
    rtc.SetTime({2026, 12, 31, 23, 59, 58});
  }
  uint8_t Read(uint8_t index) {
    rtc.PortWrite(0x70, 1, index);
    return uint8_t(rtc.PortRead(0x71, 1));
  }
  uint8_t ReadUpper(uint8_t index) {
    rtc.PortWrite(0x72, 1, index);
    return uint8_t(rtc.PortRead(0x73, 1));
  }

  uint64_t now = 0;
  sim::RtcCmos rtc;
};

TEST(RtcCmosModel, ClockRegistersInBcdFollowVirtualTime) {
  Rtc t;
  struct Step {
    uint64_t atNs;
    uint8_t second, minute, hour, day, month, year, century;
  };
  const Step steps[] = {
      {0, 0x58, 0x59, 0x23, 0x31, 0x12, 0x26, 0x20},
      {999'999'999, 0x58, 0x59, 0x23, 0x31, 0x12, 0x26, 0x20},
      {1'000'000'000, 0x59, 0x59, 0x23, 0x31, 0x12, 0x26, 0x20},
      {2'000'000'000, 0x00, 0x00, 0x00, 0x01, 0x01, 0x27, 0x20},
      {2'000'000'000 + 3'600'000'000'000ull, 0x00, 0x00, 0x01, 0x01, 0x01, 0x27, 0x20},
  };
  for (const Step& s : steps) {
    t.now = s.atNs;
    EXPECT_EQ(t.Read(0x80), s.second) << s.atNs;  // NMI mask bit set, as drivers do
    EXPECT_EQ(t.Read(0x02), s.minute) << s.atNs;
    EXPECT_EQ(t.Read(0x04), s.hour) << s.atNs;
    EXPECT_EQ(t.Read(0x07), s.day) << s.atNs;
    EXPECT_EQ(t.Read(0x08), s.month) << s.atNs;
    EXPECT_EQ(t.Read(0x09), s.year) << s.atNs;
    EXPECT_EQ(t.Read(0x32), s.century) << s.atNs;
  }
  EXPECT_TRUE(t.rtc.NmiMasked() == false);
}

TEST(RtcCmosModel, UpdateInProgressInTheLast244MicrosecondsOfEachSecond) {
  Rtc t;
  struct Case {
    uint64_t atNs;
    bool uip;
  };
  for (const Case& c : {Case{0, false}, Case{999'755'999, false}, Case{999'756'000, true}, Case{999'999'999, true},
                        Case{1'000'000'000, false}, Case{1'999'800'000, true}}) {
    t.now = c.atNs;
    EXPECT_EQ((t.Read(0x8A) & 0x80) != 0, c.uip) << c.atNs;
    EXPECT_EQ(t.Read(0x0A) & 0x7F, 0x26) << "the divider bits stay";
  }
}

TEST(RtcCmosModel, BinaryAndTwelveHourModesAndSettingTheClock) {
  Rtc t;
  t.rtc.PortWrite(0x70, 1, 0x0B);
  t.rtc.PortWrite(0x71, 1, 0x04);  // binary, 12-hour
  EXPECT_EQ(t.Read(0x00), 58);
  EXPECT_EQ(t.Read(0x04), 0x80 | 11) << "11 pm";
  t.rtc.PortWrite(0x70, 1, 0x04);
  t.rtc.PortWrite(0x71, 1, 0x07);  // 7 am
  EXPECT_EQ(t.rtc.Now().hour, 7);
  t.rtc.PortWrite(0x70, 1, 0x0B);
  t.rtc.PortWrite(0x71, 1, 0x02);  // BCD, 24-hour
  t.rtc.PortWrite(0x70, 1, 0x02);
  t.rtc.PortWrite(0x71, 1, 0x45);
  EXPECT_EQ(t.rtc.Now(), (sim::RtcTime{2026, 12, 31, 7, 45, 58}));
  EXPECT_EQ(t.Read(0x0D), 0x80) << "battery good";
  EXPECT_EQ(t.Read(0x0C), 0x00);
}

TEST(RtcCmosModel, TwoBanksOfMemoryKeptApart) {
  Rtc t;
  t.rtc.PortWrite(0x70, 1, 0xE4);  // NMI mask bit and byte 0x64
  t.rtc.PortWrite(0x71, 1, 'D');
  t.rtc.PortWrite(0x72, 1, 0x84);
  t.rtc.PortWrite(0x73, 1, 0x04);
  t.rtc.PortWrite(0x72, 1, 0x64);  // bit 7 ignored: byte 0xE4 of the upper bank
  t.rtc.PortWrite(0x73, 1, 0x77);
  EXPECT_TRUE(t.rtc.NmiMasked());
  EXPECT_EQ(t.rtc.Byte(0x64), 'D');
  EXPECT_EQ(t.rtc.Byte(0x84), 0x04);
  EXPECT_EQ(t.rtc.Byte(0xE4), 0x77);
  EXPECT_EQ(t.Read(0x64), 'D');
  EXPECT_EQ(t.ReadUpper(0x04), 0x04) << "0x04 and 0x84 name the same upper byte";
  EXPECT_EQ(t.Read(0x04 | 0x80), 0x23) << "the lower bank's 0x04 is the hours";
  t.rtc.Reset();
  EXPECT_EQ(t.rtc.Byte(0x64), 'D') << "the battery keeps CMOS through a reset";
}

TEST(RtcCmosModel, CalendarConversionRoundTrips) {
  for (const sim::RtcTime& time : {sim::RtcTime{2000, 1, 1, 0, 0, 0}, sim::RtcTime{2024, 2, 29, 12, 30, 45},
                                   sim::RtcTime{2099, 12, 31, 23, 59, 59}, sim::RtcTime{2026, 3, 1, 0, 0, 1}}) {
    const int64_t seconds =
        sim::DaysFromCivil(time.year, time.month, time.day) * 86400 + time.hour * 3600 + time.minute * 60 + time.second;
    EXPECT_EQ(sim::CivilFromSeconds(seconds), time) << time.year << "-" << int(time.month) << "-" << int(time.day);
  }
  EXPECT_EQ(sim::DaysFromCivil(2000, 1, 1), 0);
  EXPECT_EQ(sim::DaysFromCivil(2000, 3, 1), 60);
}

}  // namespace
