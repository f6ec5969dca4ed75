// The HPET model on virtual time, in both variants: the southbridge's (a 32-bit
// counter that wraps, timer 0 alone periodic) and QEMU's (64 bits): the main
// counter runs at the period while enabled and holds what is written while
// halted; the read-only bits of each register; status cleared by writing 1.
#include <gtest/gtest.h>

#include "hw/Hpet.h"

namespace {

uint64_t Ticks(uint64_t ns, uint64_t periodFs) {
  return uint64_t(static_cast<unsigned __int128>(ns) * 1'000'000 / periodFs);
}

struct Timer {
  explicit Timer(const sim::Hpet::Variant& variant) : hpet(variant) {
    hpet.SetClock([this] { return now; });
  }
  uint64_t now = 5'000'000;
  sim::Hpet hpet;
};

TEST(HpetModel, MainCounterRunsOnlyWhileEnabled) {
  struct Case {
    const char* what;
    const sim::Hpet::Variant& variant;
    uint64_t capabilities;
    uint64_t afterFullCount;  // 0xFFFFFFFF written, 2 ms counted
    uint64_t highHalfAfterWrite;
  };
  const Case cases[] = {
      {"southbridge", sim::Hpet::kSouthbridge, 0x0429B17F10228201, Ticks(2'000'000, 69841279) - 1, 0},
      {"QEMU", sim::Hpet::kQemu, 0x009896808086A201, 0xFFFFFFFFull + Ticks(2'000'000, 10000000), 0x12},
  };
  for (const Case& c : cases) {
    Timer t(c.variant);
    const uint64_t periodFs = c.capabilities >> 32;
    EXPECT_EQ(t.hpet.MmioRead(0x000, 8), c.capabilities) << c.what;
    EXPECT_EQ(t.hpet.MmioRead(0x004, 4), periodFs) << c.what;
    t.hpet.MmioWrite(0x000, 8, 0);
    EXPECT_EQ(t.hpet.MmioRead(0x000, 8), c.capabilities) << c.what << ": read-only";
    t.hpet.MmioWrite(0x0F0, 8, 0x1000);
    t.now += 1'000'000;
    EXPECT_EQ(t.hpet.MmioRead(0x0F0, 8), 0x1000u) << c.what << ": halted at power-on";

    t.hpet.MmioWrite(0x010, 8, 1);
    t.now += 1'000'000;
    EXPECT_EQ(t.hpet.MmioRead(0x0F0, 8), 0x1000u + Ticks(1'000'000, periodFs)) << c.what;
    EXPECT_EQ(t.hpet.MmioRead(0x0F0, 4), 0x1000u + Ticks(1'000'000, periodFs)) << c.what;
    EXPECT_EQ(t.hpet.MmioRead(0x0F4, 4), 0u) << c.what;

    // Written while running: counts on from the value written; the 32-bit
    // counter wraps to 0 where the 64-bit one carries into its high half.
    t.hpet.MmioWrite(0x0F0, 8, 0xFFFFFFFF);
    t.now += 2'000'000;
    EXPECT_EQ(t.hpet.MmioRead(0x0F0, 8), c.afterFullCount) << c.what;
    EXPECT_EQ(t.hpet.MmioRead(0x0F4, 4), c.afterFullCount >> 32) << c.what;

    t.hpet.MmioWrite(0x010, 8, 0);
    const uint64_t held = t.hpet.MmioRead(0x0F0, 8);
    t.now += 3'000'000;
    EXPECT_EQ(t.hpet.MmioRead(0x0F0, 8), held) << c.what << ": halted again, it holds";
    t.hpet.MmioWrite(0x0F0, 8, 0x123456789A);
    EXPECT_EQ(t.hpet.MmioRead(0x0F4, 4), c.highHalfAfterWrite) << c.what;
    EXPECT_EQ(t.hpet.MmioRead(0x0F0, 4), 0x3456789Au) << c.what;
    t.hpet.Reset();
    EXPECT_EQ(t.hpet.MmioRead(0x0F0, 8), 0u) << c.what;
    EXPECT_EQ(t.hpet.MmioRead(0x010, 8), 0u) << c.what;
  }
}

// Each register keeps its read-only bits whatever is written: the general
// configuration takes the enable and, where the block ID offers it, legacy
// routing; a timer its variant's writable bits, less the periodic type where it
// has no periodic mode and the 32-bit mode where it is 32-bit already.
TEST(HpetModel, WritesKeepTheReadOnlyBits) {
  struct Case {
    const char* what;
    const sim::Hpet::Variant& variant;
    uint32_t blockId;  // 0: the variant's
    uint64_t configuration;
    uint64_t timer[3];  // after all ones written
    uint64_t comparator;
  };
  const Case cases[] = {
      {"southbridge",
       sim::Hpet::kSouthbridge,
       0,
       0x3,
       {0x00C0000000003E1E, 0x00C0000000003E06, 0x00C0000000003E06},
       0xFFFFFFFF},
      {"southbridge without legacy routing",
       sim::Hpet::kSouthbridge,
       0x10220201,
       0x1,
       {0x00C0000000003E1E, 0x00C0000000003E06, 0x00C0000000003E06},
       0xFFFFFFFF},
      {"QEMU", sim::Hpet::kQemu, 0, 0x3, {0x00FF010400007F7E, 0x00FF010400007F7E, 0x00FF010400007F7E}, ~0ull},
  };
  for (const Case& c : cases) {
    Timer t(c.variant);
    if (c.blockId != 0) t.hpet.SetBlockId(c.blockId);
    for (unsigned n = 0; n < 3; ++n) {
      EXPECT_EQ(t.hpet.MmioRead(0x108 + 0x20 * n, 8), c.comparator) << c.what << ": power-on, timer " << n;
      EXPECT_EQ(t.hpet.MmioRead(0x100 + 0x20 * n, 8), c.variant.timerCapabilities[n]) << c.what << " " << n;
    }
    for (const uint64_t offset : {0x010, 0x020, 0x0F8, 0x110, 0x200, 0x3F8}) {
      t.hpet.MmioWrite(offset, 8, ~0ull);
    }
    EXPECT_EQ(t.hpet.MmioRead(0x010, 8), c.configuration) << c.what;
    t.hpet.MmioWrite(0x010, 8, 0);
    for (const uint64_t offset : {0x0F8, 0x110, 0x200, 0x3F8}) {
      EXPECT_EQ(t.hpet.MmioRead(offset, 8), 0u) << c.what << " at 0x" << std::hex << offset;
    }
    for (unsigned n = 0; n < 3; ++n) {
      t.hpet.MmioWrite(0x100 + 0x20 * n, 8, ~0ull);
      EXPECT_EQ(t.hpet.MmioRead(0x100 + 0x20 * n, 8), c.timer[n]) << c.what << ", timer " << n;
      t.hpet.MmioWrite(0x104 + 0x20 * n, 4, 0);
      EXPECT_EQ(t.hpet.MmioRead(0x104 + 0x20 * n, 4), c.timer[n] >> 32) << c.what << ": the routes stay";
      t.hpet.MmioWrite(0x100 + 0x20 * n, 4, 0);
      EXPECT_EQ(t.hpet.MmioRead(0x100 + 0x20 * n, 8), c.variant.timerCapabilities[n]) << c.what << ", timer " << n;
      t.hpet.MmioWrite(0x108 + 0x20 * n, 8, 0x123456789A);
      EXPECT_EQ(t.hpet.MmioRead(0x108 + 0x20 * n, 8), 0x123456789A & c.comparator) << c.what << ", timer " << n;
    }
  }
}

// Status: a level-triggered timer with its interrupt enabled sets its bit when
// the counter reaches its comparator (the 32-bit counter after it wrapped too);
// an edge-triggered or a disabled one does not. Writing 1 clears a bit, 0 keeps.
TEST(HpetModel, StatusSetsAtTheComparatorAndClearsWhenOneIsWritten) {
  struct Case {
    const char* what;
    uint64_t timerConfig;
    uint64_t start, comparator;
    bool set;
  };
  const Case cases[] = {
      {"level, enabled", 0x6, 0, 14318, true},
      {"level, enabled, after the wrap", 0x6, 0xFFFFF000, 0x100, true},
      {"level, enabled, not yet", 0x6, 0, 14319 * 2, false},
      {"edge, enabled", 0x4, 0, 14318, false},
      {"level, disabled", 0x2, 0, 14318, false},
  };
  for (const Case& c : cases) {
    Timer t(sim::Hpet::kSouthbridge);
    t.hpet.MmioWrite(0x0F0, 8, c.start);
    t.hpet.MmioWrite(0x120, 8, c.timerConfig);  // timer 1
    t.hpet.MmioWrite(0x128, 8, c.comparator);
    t.hpet.MmioWrite(0x010, 8, 1);
    t.now += 1'000'000;  // 14318 counts
    EXPECT_EQ(t.hpet.MmioRead(0x020, 8), c.set ? 0x2u : 0u) << c.what;
    t.hpet.MmioWrite(0x020, 8, 0x5);
    EXPECT_EQ(t.hpet.MmioRead(0x020, 8), c.set ? 0x2u : 0u) << c.what << ": 0 written keeps it";
    t.hpet.MmioWrite(0x020, 4, 0x2);
    EXPECT_EQ(t.hpet.MmioRead(0x020, 8), 0u) << c.what << ": 1 written clears it";
    t.now += 1'000'000;
    EXPECT_EQ(t.hpet.MmioRead(0x020, 8), 0u) << c.what << ": once per comparator written";
  }
}

}  // namespace
