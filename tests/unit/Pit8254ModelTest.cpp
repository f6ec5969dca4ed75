// The 8254 model on virtual time: counter 0's output edges in the square-wave
// and rate-generator modes, the count 0 as 65536, latched reads.
#include <gtest/gtest.h>

#include <vector>

#include "hw/Pit8254.h"

namespace {

struct Pit {
  Pit() {
    pit.SetClock([this] { return now; });
    pit.OnOutput0([this](bool level) { edges.push_back({now, level}); });
    pit.Reset();
  }
  void Program0(uint8_t control, uint16_t count) {
    pit.PortWrite(0x43, 1, control);
    pit.PortWrite(0x40, 1, count & 0xFF);
    pit.PortWrite(0x40, 1, count >> 8);
  }
  // Moves the clock as the board does: from change to change.
  void RunTo(uint64_t end) {
    for (auto due = pit.NextOutput0Change(); due && *due <= end; due = pit.NextOutput0Change()) {
      now = *due;
      pit.RunUntil(now);
    }
    now = end;
  }
  size_t Rises() const {
    size_t n = 0;
    for (const auto& e : edges) n += e.second ? 1 : 0;
    return n;
  }

  sim::Pit8254 pit;
  uint64_t now = 0;
  std::vector<std::pair<uint64_t, bool>> edges;
};

TEST(Pit8254Model, SquareWaveRisesOncePerCount) {
  Pit p;
  p.now = 5'000;
  p.Program0(0x36, 11932);  // 10.000 ms
  ASSERT_EQ(p.edges.size(), 1u) << "the control word raises the output";
  EXPECT_TRUE(p.edges[0].second);
  EXPECT_EQ(p.pit.Counter(0).mode, 3);
  EXPECT_EQ(p.pit.Counter(0).count, 11932u);

  // Low after half the count, high again after all of it.
  EXPECT_EQ(p.pit.NextOutput0Change(), std::optional<uint64_t>(5'000 + 5'000'076));
  // 100 counts of 11932 at 1.193182 MHz take a little over one second.
  p.RunTo(5'000 + 1'000'000'000);
  EXPECT_EQ(p.Rises(), 1u + 99u);
  p.RunTo(5'000 + 1'001'000'000);
  EXPECT_EQ(p.Rises(), 1u + 100u);
  EXPECT_EQ(p.edges.size(), 1u + 200u);
  EXPECT_EQ(p.edges[2], (std::pair<uint64_t, bool>{5'000 + 10'000'151, true}));
  for (size_t i = 1; i < p.edges.size(); ++i) EXPECT_NE(p.edges[i].second, p.edges[i - 1].second) << i;
}

TEST(Pit8254Model, CountZeroIsTheLongestPeriodAndReprogrammingRestarts) {
  Pit p;
  p.Program0(0x36, 0);
  EXPECT_EQ(p.pit.Counter(0).count, 0x10000u);
  p.RunTo(1'000'000'000);
  EXPECT_EQ(p.Rises(), 1u + 18u) << "18.2 Hz";
  p.edges.clear();
  p.Program0(0x36, 1193);  // about 1 ms, from now
  const uint64_t start = p.now;
  p.RunTo(start + 10'000'000);
  EXPECT_EQ(p.Rises(), 10u);
}

TEST(Pit8254Model, RateGeneratorDropsForOneClock) {
  Pit p;
  p.Program0(0x34, 100);
  p.edges.clear();  // the control word's rise
  p.RunTo(1'000'000);
  ASSERT_GE(p.edges.size(), 2u);
  EXPECT_FALSE(p.edges[0].second);
  EXPECT_TRUE(p.edges[1].second);
  EXPECT_LT(p.edges[1].first - p.edges[0].first, 1'000u) << "one 838 ns clock low";
}

TEST(Pit8254Model, NotProgrammedOrOtherCountersNeverDriveIrq0) {
  Pit p;
  EXPECT_FALSE(p.pit.NextOutput0Change().has_value());
  p.pit.PortWrite(0x43, 1, 0x54);
  p.pit.PortWrite(0x41, 1, 18);
  EXPECT_EQ(p.pit.Counter(1).mode, 2);
  EXPECT_EQ(p.pit.Counter(1).count, 18u);
  EXPECT_FALSE(p.pit.NextOutput0Change().has_value());
  EXPECT_TRUE(p.edges.empty());
}

TEST(Pit8254Model, LatchedCountReadsLowThenHigh) {
  Pit p;
  p.pit.PortWrite(0x43, 1, 0x74);  // counter 1, low then high, mode 2
  p.pit.PortWrite(0x41, 1, 0x10);
  p.pit.PortWrite(0x41, 1, 0x27);  // 10000
  p.now = 1'000'000;               // 1193 clocks
  p.pit.PortWrite(0x43, 1, 0x40);  // latch counter 1
  p.now = 2'000'000;               // the latch holds
  const uint32_t low = p.pit.PortRead(0x41, 1);
  const uint32_t high = p.pit.PortRead(0x41, 1);
  EXPECT_EQ(low | high << 8, 10000u - 1193u);
  // Unlatched, the next read follows the count.
  const uint32_t nowLow = p.pit.PortRead(0x41, 1);
  const uint32_t nowHigh = p.pit.PortRead(0x41, 1);
  EXPECT_EQ(nowLow | nowHigh << 8, 10000u - 2386u);
}

// Clock edges from a count's start, as the chip's 1.193182 MHz input gives them
// (rounded up to whole nanoseconds).
uint64_t ClocksNs(uint64_t clocks) { return (clocks * 1'000'000'000 + 1193181) / 1193182; }

TEST(Pit8254Model, ANewCountTakesOverAtTheEndOfTheCycleInProgress) {
  Pit p;
  p.Program0(0x36, 1000);
  p.RunTo(ClocksNs(400));
  // Both bytes, no control word: the counter finishes its 1000 counts first.
  p.pit.PortWrite(0x40, 1, 2000 & 0xFF);
  p.pit.PortWrite(0x40, 1, 2000 >> 8);
  EXPECT_EQ(p.pit.Counter(0).count, 1000u);
  p.edges.clear();
  p.RunTo(ClocksNs(1000) + ClocksNs(2000) * 2);
  std::vector<uint64_t> rises;
  for (const auto& [at, high] : p.edges) {
    if (high) rises.push_back(at);
  }
  ASSERT_EQ(rises.size(), 3u);
  EXPECT_EQ(rises[0], ClocksNs(1000));
  EXPECT_EQ(rises[1], ClocksNs(1000) + ClocksNs(2000));
  EXPECT_EQ(rises[2], ClocksNs(1000) + ClocksNs(4000));
  EXPECT_EQ(p.pit.Counter(0).count, 2000u);
}

TEST(Pit8254Model, BcdCountsInDecimalDigitsAndReadBackLatchesStatusAndCount) {
  Pit p;
  p.pit.PortWrite(0x61, 1, 0x01);  // counter 2's gate high
  // Counter 2, low then high, mode 2, BCD: 1000 (0x1000) counts.
  p.pit.PortWrite(0x43, 1, 0xB5);
  p.pit.PortWrite(0x42, 1, 0x00);
  p.pit.PortWrite(0x42, 1, 0x10);
  EXPECT_EQ(p.pit.Counter(2).count, 1000u);
  EXPECT_TRUE(p.pit.Counter(2).bcd);
  p.now = ClocksNs(1234);  // 234 clocks into the second cycle: 766 left
  // Read-back of counter 2: status and count latched together, status first.
  p.pit.PortWrite(0x43, 1, 0xC8);
  p.now += ClocksNs(100);  // the latch holds what was there
  // Output high, count loaded, low then high (3), mode 2, BCD.
  EXPECT_EQ(p.pit.PortRead(0x42, 1), 0x80u | 0x30u | 0x04u | 0x01u);
  EXPECT_EQ(p.pit.PortRead(0x42, 1), 0x66u);
  EXPECT_EQ(p.pit.PortRead(0x42, 1), 0x07u);
  // Status only, before any count: a control word leaves the null-count bit set.
  p.pit.PortWrite(0x43, 1, 0x36);
  p.pit.PortWrite(0x43, 1, 0xE2);
  EXPECT_EQ(p.pit.PortRead(0x40, 1), 0x80u | 0x40u | 0x30u | 0x06u);
  // BCD 0000 is 10000 counts.
  p.pit.PortWrite(0x43, 1, 0x37);
  p.pit.PortWrite(0x40, 1, 0x00);
  p.pit.PortWrite(0x40, 1, 0x00);
  EXPECT_EQ(p.pit.Counter(0).count, 10000u);
}

TEST(Pit8254Model, ReadBackShowsCounter2OutputAsItsCountRuns) {
  Pit p;
  p.pit.PortWrite(0x61, 1, 0x01);  // counter 2's gate high
  // Counter 2, mode 0, binary: 1000 counts; the output rises at their end.
  p.pit.PortWrite(0x43, 1, 0xB0);
  p.pit.PortWrite(0x42, 1, 0xE8);
  p.pit.PortWrite(0x42, 1, 0x03);
  const struct {
    uint64_t clocks;
    uint8_t status;
  } cases[] = {{0, 0x30}, {999, 0x30}, {1000, 0xB0}, {5000, 0xB0}};
  for (const auto& c : cases) {
    p.now = ClocksNs(c.clocks);
    p.pit.PortWrite(0x43, 1, 0xE8);
    EXPECT_EQ(p.pit.PortRead(0x42, 1), c.status) << c.clocks << " clocks";
  }
  // Mode 3 with 100 counts: high for the first 50 clocks of each, then low.
  p.pit.PortWrite(0x43, 1, 0xB6);
  p.pit.PortWrite(0x42, 1, 100);
  p.pit.PortWrite(0x42, 1, 0);
  const uint64_t start = p.now;
  for (const auto& [clocks, high] : {std::pair{10, true}, std::pair{60, false}, std::pair{110, true}}) {
    p.now = start + ClocksNs(uint64_t(clocks));
    p.pit.PortWrite(0x43, 1, 0xE8);
    EXPECT_EQ(p.pit.PortRead(0x42, 1) & 0x80u, high ? 0x80u : 0u) << clocks << " clocks";
  }
}

TEST(Pit8254Model, Port61KeepsTheControlBitsAndShowsRefreshAndCounter2Output) {
  Pit p;
  EXPECT_EQ(p.pit.PortRead(0x61, 1) & 0x0Fu, 0x00u) << "power-on: gate, speaker and NMI disables clear";
  p.pit.PortWrite(0x61, 1, 0xFD);
  EXPECT_EQ(p.pit.PortRead(0x61, 1) & 0x0Fu, 0x0Du) << "bits 4-7 are status, not written";
  // The refresh bit toggles every 15.085 us.
  p.now = 1000;
  const uint32_t before = p.pit.PortRead(0x61, 1) & 0x10u;
  p.now += 15085;
  EXPECT_NE(p.pit.PortRead(0x61, 1) & 0x10u, before);
  // Bit 5 follows counter 2's output: low after a mode 0 control word, high at the end of the count.
  p.pit.PortWrite(0x43, 1, 0xB0);
  p.pit.PortWrite(0x42, 1, 10);
  p.pit.PortWrite(0x42, 1, 0);
  EXPECT_EQ(p.pit.PortRead(0x61, 1) & 0x20u, 0u);
  p.now += ClocksNs(10);
  EXPECT_EQ(p.pit.PortRead(0x61, 1) & 0x20u, 0x20u);
}

// Counter 2's gate (port 0x61 bit 0): low, it holds the count in modes 0 and 4
// and, with the output forced high, in modes 2 and 3; a rising edge counts on in
// modes 0 and 4 and starts the count afresh in the others, the only start modes
// 1 and 5 have. A count written with the gate low waits for it.
TEST(Pit8254Model, Counter2FollowsItsGate) {
  struct Case {
    const char* what;
    uint8_t control;  // counter 2, low byte only
    uint8_t count;
    // The gate low from clock 30 to 70 (for modes 1 and 5: a rise at 70 alone);
    // the count and the output at clocks 20, 50 and 90.
    uint8_t counts[3];
    bool outputs[3];
  };
  const Case cases[] = {
      {"mode 0 holds", 0x90, 100, {80, 70, 50}, {false, false, false}},
      {"mode 0 ends late", 0x90, 40, {20, 10, 246}, {false, false, true}},
      {"mode 2 restarts", 0x94, 100, {80, 70, 80}, {true, true, true}},
      {"mode 2 ends where the gate holds", 0x94, 25, {5, 20, 5}, {true, true, true}},
      {"mode 3 high while held", 0x96, 100, {60, 40, 60}, {true, true, true}},
      {"mode 3 forced high while held", 0x96, 40, {40, 20, 40}, {false, true, false}},
      {"mode 4 holds", 0x98, 100, {80, 70, 50}, {true, true, true}},
      {"mode 1 from the trigger", 0x92, 100, {100, 100, 80}, {true, true, false}},
      {"mode 1 ends", 0x92, 10, {10, 10, 246}, {true, true, true}},
      {"mode 5 from the trigger", 0x9A, 100, {100, 100, 80}, {true, true, true}},
  };
  for (const Case& c : cases) {
    const bool triggered = (c.control & 0x0E) == 0x02 || (c.control & 0x0E) == 0x0A;
    Pit p;
    p.pit.PortWrite(0x61, 1, triggered ? 0x00 : 0x01);
    p.pit.PortWrite(0x43, 1, c.control);
    p.pit.PortWrite(0x42, 1, c.count);
    const uint64_t start = p.now;
    unsigned sample = 0;
    for (const uint64_t clocks : {20, 30, 50, 70, 90}) {
      p.now = start + ClocksNs(clocks);
      if (clocks == 30 && !triggered) p.pit.PortWrite(0x61, 1, 0x00);
      if (clocks == 70) p.pit.PortWrite(0x61, 1, 0x01);
      if (clocks == 30 || clocks == 70) continue;
      p.pit.PortWrite(0x43, 1, 0xE8);  // read-back: status and count of counter 2
      EXPECT_EQ(p.pit.PortRead(0x42, 1) & 0x80u, c.outputs[sample] ? 0x80u : 0u) << c.what << " at " << clocks;
      EXPECT_EQ(p.pit.PortRead(0x42, 1), c.counts[sample]) << c.what << " at " << clocks;
      EXPECT_EQ((p.pit.PortRead(0x61, 1) & 0x20u) != 0, c.outputs[sample]) << c.what << " at " << clocks;
      ++sample;
    }
  }

  // Written while the gate is low, a mode 0 count waits for it to rise.
  Pit p;
  p.pit.PortWrite(0x43, 1, 0x90);
  p.pit.PortWrite(0x42, 1, 50);
  p.now = ClocksNs(500);
  p.pit.PortWrite(0x61, 1, 0x01);
  p.now += ClocksNs(20);
  p.pit.PortWrite(0x43, 1, 0x80);
  EXPECT_EQ(p.pit.PortRead(0x42, 1), 30u);
}

}  // namespace
