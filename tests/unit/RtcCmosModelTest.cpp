// The real-time clock and CMOS model: both banks, BCD and binary time, 24- and
// 12-hour clocks, the update-in-progress window and the update cycle, and a clock
// that follows the board's virtual time.
#include <gtest/gtest.h>

#include "hw/RtcCmos.h"

namespace {

constexpr uint64_t kUpdateWindowNs = 244'000;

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
      {1'002'000'000, 0x59, 0x59, 0x23, 0x31, 0x12, 0x26, 0x20},  // once the update ended
      {2'002'000'000, 0x00, 0x00, 0x00, 0x01, 0x01, 0x27, 0x20},
      {2'002'000'000 + 3'600'000'000'000ull, 0x00, 0x00, 0x01, 0x01, 0x01, 0x27, 0x20},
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

// Update in progress rises 244 us before each second's update and stays high
// through the update cycle (1984 us), in which the time bytes are not valid; the
// new second shows once the cycle ends. The other bytes read as ever.
TEST(RtcCmosModel, UpdateInProgressFromBeforeTheUpdateToItsEnd) {
  Rtc t;
  t.rtc.PortWrite(0x70, 1, 0x01);  // an alarm byte: not a time byte
  t.rtc.PortWrite(0x71, 1, 0x33);
  t.rtc.SetByte(0x40, 0x5A);
  struct Case {
    uint64_t atNs;
    bool uip;
    int second;  // BCD as read; -1: not valid (0xFF)
  };
  const Case cases[] = {
      {0, false, 0x58},
      {999'755'999, false, 0x58},
      {999'756'000, true, 0x58},  // flag up, the old second still valid
      {999'999'999, true, 0x58},
      {1'000'000'000, true, -1},  // the update cycle
      {1'001'983'999, true, -1},
      {1'001'984'000, false, 0x59},
      {1'999'755'999, false, 0x59},
      {1'999'800'000, true, 0x59},
      {2'000'500'000, true, -1},
      {2'002'000'000, false, 0x00},
  };
  for (const Case& c : cases) {
    t.now = c.atNs;
    EXPECT_EQ((t.Read(0x8A) & 0x80) != 0, c.uip) << c.atNs;
    EXPECT_EQ(t.rtc.UpdateInProgress(), c.uip) << c.atNs;
    EXPECT_EQ(t.Read(0x0A) & 0x7F, 0x26) << "the divider bits stay";
    const bool valid = c.second >= 0;
    EXPECT_EQ(t.Read(0x80), valid ? c.second : 0xFF) << c.atNs;
    for (const uint8_t timeByte : {0x02, 0x04, 0x06, 0x07, 0x08, 0x09}) {
      if (valid) {
        EXPECT_NE(t.Read(timeByte), 0xFF) << c.atNs << " byte " << int(timeByte);
      } else {
        EXPECT_EQ(t.Read(timeByte), 0xFF) << c.atNs << " byte " << int(timeByte);
      }
    }
    EXPECT_EQ(t.Read(0x01), 0x33) << c.atNs;
    EXPECT_EQ(t.Read(0x40), 0x5A) << c.atNs;
    EXPECT_EQ(t.Read(0x0B), 0x02) << c.atNs;
  }
  t.now = 2'002'000'000;
  EXPECT_EQ(t.Read(0x04), 0x00) << "midnight once the update ended";
  EXPECT_EQ(t.Read(0x07), 0x01);
  EXPECT_EQ(t.Read(0x09), 0x27);
}

// Status B's mode bits change how later updates store the time, not the bytes
// already there; a write of a clock register stores the time in the mode set.
TEST(RtcCmosModel, ModeBitsApplyFromTheNextUpdate) {
  struct Case {
    const char* what;
    uint8_t statusB;
    uint8_t second, hour;  // 23:59:59 as stored in that mode
  };
  const Case cases[] = {
      {"BCD, 24-hour", 0x02, 0x59, 0x23},
      {"BCD, 12-hour", 0x00, 0x59, 0x80 | 0x11},
      {"binary, 24-hour", 0x06, 59, 23},
      {"binary, 12-hour", 0x04, 59, 0x80 | 11},
  };
  for (const Case& c : cases) {
    Rtc t;
    t.now = 500'000'000;
    t.rtc.PortWrite(0x70, 1, 0x8B);
    t.rtc.PortWrite(0x71, 1, c.statusB);
    EXPECT_EQ(t.Read(0x0B), c.statusB) << c.what;
    EXPECT_EQ(t.Read(0x00), 0x58) << c.what << ": stored before the change";
    EXPECT_EQ(t.Read(0x04), 0x23) << c.what << ": stored before the change";
    t.now = 1'001'983'999;
    EXPECT_EQ(t.Read(0x00), 0xFF) << c.what << ": in the update";
    t.now = 1'001'984'000;
    EXPECT_EQ(t.Read(0x00), c.second) << c.what << ": stored by the update";
    EXPECT_EQ(t.Read(0x04), c.hour) << c.what << ": stored by the update";
  }

  // The board's set-up applies a mode at once; the clock set through its
  // registers takes and stores the time in the mode set.
  Rtc t;
  t.rtc.SetByte(0x0B, 0x04);  // binary, 12-hour
  EXPECT_EQ(t.Read(0x00), 58);
  EXPECT_EQ(t.Read(0x04), 0x80 | 11) << "11 pm";
  t.rtc.PortWrite(0x70, 1, 0x04);
  t.rtc.PortWrite(0x71, 1, 0x07);  // 7 am
  EXPECT_EQ(t.rtc.Now().hour, 7);
  EXPECT_EQ(t.Read(0x04), 7);
  t.rtc.PortWrite(0x70, 1, 0x0B);
  t.rtc.PortWrite(0x71, 1, 0x02);  // BCD, 24-hour, from the next update on
  EXPECT_EQ(t.Read(0x00), 58) << "still binary";
  t.rtc.PortWrite(0x70, 1, 0x02);
  t.rtc.PortWrite(0x71, 1, 0x45);  // 45 in BCD: the whole time stored in BCD now
  EXPECT_EQ(t.rtc.Now(), (sim::RtcTime{2026, 12, 31, 7, 45, 58}));
  EXPECT_EQ(t.Read(0x00), 0x58);
  EXPECT_EQ(t.Read(0x04), 0x07);
  EXPECT_EQ(t.Read(0x0D), 0x80) << "battery good";
  EXPECT_EQ(t.Read(0x0C), 0x00);
}

// SET in status B and the divider held in reset (status A bits 6-4 = 11x) stop
// the clock: no update in progress, the time bytes hold and read what was last
// written, whatever it is. Cleared, the clock runs on from the bytes: after SET,
// its first update a second later; out of the divider's reset, half a second.
TEST(RtcCmosModel, SetAndTheDividerResetStopTheClock) {
  struct Case {
    const char* what;
    uint8_t index, stop, run;
    uint64_t firstUpdateNs;  // after the restart
  };
  const Case cases[] = {
      {"SET", 0x0B, 0x82, 0x02, 1'000'000'000},
      {"divider reset 110", 0x0A, 0x66, 0x26, 500'000'000},
      {"divider reset 111", 0x0A, 0x76, 0x26, 500'000'000},
  };
  for (const Case& c : cases) {
    Rtc t;
    t.now = 500'000'000;
    t.rtc.PortWrite(0x70, 1, c.index);
    t.rtc.PortWrite(0x71, 1, c.stop);
    for (const uint64_t at : {uint64_t(999'800'000), uint64_t(1'001'000'000), uint64_t(5'000'000'000)}) {
      t.now = at;
      EXPECT_FALSE(t.rtc.UpdateInProgress()) << c.what << " at " << at;
      EXPECT_EQ(t.Read(0x0A) & 0x80, 0) << c.what << " at " << at;
      EXPECT_EQ(t.Read(0x00), 0x58) << c.what << " at " << at;
    }
    EXPECT_EQ(t.rtc.Now(), (sim::RtcTime{2026, 12, 31, 23, 59, 58})) << c.what;
    t.rtc.PortWrite(0x70, 1, 0x00);
    t.rtc.PortWrite(0x71, 1, 0x7A);  // no BCD number: kept as written
    EXPECT_EQ(t.Read(0x00), 0x7A) << c.what;
    t.rtc.PortWrite(0x70, 1, 0x00);
    t.rtc.PortWrite(0x71, 1, 0x30);
    t.rtc.PortWrite(0x70, 1, c.index);
    t.rtc.PortWrite(0x71, 1, c.run);
    EXPECT_EQ(t.Read(0x00), 0x30) << c.what;
    t.now += c.firstUpdateNs - kUpdateWindowNs - 1;
    EXPECT_FALSE(t.rtc.UpdateInProgress()) << c.what << ": just before the first update";
    t.now += 1;
    EXPECT_TRUE(t.rtc.UpdateInProgress()) << c.what << ": the first update";
    t.now += kUpdateWindowNs + 1'984'000;
    EXPECT_EQ(t.Read(0x00), 0x31) << c.what;
    EXPECT_EQ(t.rtc.Now(), (sim::RtcTime{2026, 12, 31, 23, 59, 31})) << c.what;
  }
  // A divider setting that is no reset (010 and below) keeps the clock running.
  Rtc t;
  t.rtc.PortWrite(0x70, 1, 0x0A);
  t.rtc.PortWrite(0x71, 1, 0x20);
  t.now = 1'002'000'000;
  EXPECT_EQ(t.Read(0x00), 0x59);
}

// Status C: the update-ended flag at the end of each update, the alarm flag at
// an update that reaches the alarm time (0xC0 and above: any value), the
// periodic flag at status A's rate; bit 7 when a set flag is enabled in status B.
// A read clears them all.
TEST(RtcCmosModel, StatusCFlagsComeAtTheirRatesAndClearOnRead) {
  struct Alarm {
    const char* what;
    uint8_t seconds, minutes, hours;
    uint8_t first, second;  // status C after the update to 23:59:59, then to 00:00:00
  };
  const Alarm alarms[] = {
      {"no alarm time reached", 0x00, 0x30, 0x12, 0x10, 0x10},
      {"alarm at 23:59:59", 0x59, 0x59, 0x23, 0x30, 0x10},
      {"alarm at midnight", 0x00, 0x00, 0x00, 0x10, 0x30},
      {"any second of any hour at minute 59", 0xC0, 0x59, 0xFF, 0x30, 0x10},
      {"every second", 0xC0, 0xC0, 0xC0, 0x30, 0x30},
      {"0xBF matches itself only", 0xBF, 0xC0, 0xC0, 0x10, 0x10},
  };
  for (const Alarm& a : alarms) {
    Rtc t;
    const uint8_t setup[][2] = {{0x0A, 0x20}, {0x01, a.seconds}, {0x03, a.minutes}, {0x05, a.hours}};
    for (const auto& [index, value] : setup) {
      t.rtc.PortWrite(0x70, 1, index);
      t.rtc.PortWrite(0x71, 1, value);
    }
    t.now = 1'001'983'999;
    EXPECT_EQ(t.Read(0x0C), 0x00) << a.what << ": the update has not ended";
    t.now = 1'001'984'000;
    EXPECT_EQ(t.rtc.Byte(0x0C), a.first) << a.what << ": a look does not clear";
    EXPECT_EQ(t.Read(0x0C), a.first) << a.what;
    EXPECT_EQ(t.Read(0x0C), 0x00) << a.what << ": cleared by the read";
    t.now = 2'500'000'000;
    EXPECT_EQ(t.Read(0x0C), a.second) << a.what;
  }

  struct Rate {
    uint8_t rate;
    uint64_t periodNs;  // 32768 Hz divided
  };
  const Rate rates[] = {{1, 3'906'250}, {2, 7'812'500}, {3, 122'070}, {6, 976'562}, {15, 500'000'000}};
  for (const Rate& r : rates) {
    Rtc t;
    t.rtc.PortWrite(0x70, 1, 0x0A);
    t.rtc.PortWrite(0x71, 1, uint8_t(0x20 | r.rate));
    t.now = r.periodNs - 1;
    EXPECT_EQ(t.Read(0x0C), 0x00) << int(r.rate);
    t.now = r.periodNs;
    EXPECT_EQ(t.Read(0x0C), 0x40) << int(r.rate);
    EXPECT_EQ(t.Read(0x0C), 0x00) << int(r.rate);
  }

  // Enabled flags raise bit 7; SET stops the updates (no update-ended flag), not
  // the periodic one; the divider's reset stops both.
  struct Hold {
    const char* what;
    uint8_t statusA, statusB, flags;
  };
  const Hold holds[] = {
      {"update-ended enabled", 0x20, 0x12, 0x90},
      {"periodic enabled", 0x2F, 0x42, 0xD0},
      {"periodic set, alarm enabled", 0x2F, 0x22, 0x50},
      {"SET", 0x2F, 0x82, 0x40},
      {"divider reset", 0x6F, 0x02, 0x00},
  };
  for (const Hold& h : holds) {
    Rtc t;
    t.rtc.PortWrite(0x70, 1, 0x0B);
    t.rtc.PortWrite(0x71, 1, h.statusB);
    t.rtc.PortWrite(0x70, 1, 0x0A);
    t.rtc.PortWrite(0x71, 1, h.statusA);
    t.now = 1'500'000'000;
    EXPECT_EQ(t.Read(0x0C), h.flags) << h.what;
  }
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
