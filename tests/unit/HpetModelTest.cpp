// The HPET model on virtual time: the main counter runs at the capabilities'
// period while enabled and holds what is written while halted.
#include <gtest/gtest.h>

#include "hw/Hpet.h"

namespace {

// The block's counter period: 69841279 fs, a 14.31818 MHz counter.
constexpr uint64_t kPeriodFs = 69841279;

uint64_t Ticks(uint64_t ns) { return uint64_t(static_cast<unsigned __int128>(ns) * 1'000'000 / kPeriodFs); }

TEST(HpetModel, MainCounterRunsOnlyWhileEnabled) {
  uint64_t now = 5'000'000;
  sim::Hpet hpet;
  hpet.SetClock([&] { return now; });
  EXPECT_EQ(hpet.MmioRead(0x004, 4), kPeriodFs);
  hpet.MmioWrite(0x0F0, 8, 0x1000);
  now += 1'000'000;
  EXPECT_EQ(hpet.MmioRead(0x0F0, 8), 0x1000u) << "halted at power-on";

  hpet.MmioWrite(0x010, 8, 1);
  now += 1'000'000;  // one millisecond: 14318 counts
  EXPECT_EQ(hpet.MmioRead(0x0F0, 8), 0x1000u + Ticks(1'000'000));
  EXPECT_EQ(hpet.MmioRead(0x0F0, 4), 0x1000u + Ticks(1'000'000));
  EXPECT_EQ(hpet.MmioRead(0x0F4, 4), 0u);

  // Written while running: counts on from the value written.
  hpet.MmioWrite(0x0F0, 8, 0xFFFFFFFF);
  now += 2'000'000;
  EXPECT_EQ(hpet.MmioRead(0x0F0, 8), 0xFFFFFFFFull + Ticks(2'000'000));
  EXPECT_EQ(hpet.MmioRead(0x0F4, 4), 1u) << "the count carries into the high half";

  hpet.MmioWrite(0x010, 8, 0);
  const uint64_t held = hpet.MmioRead(0x0F0, 8);
  now += 3'000'000;
  EXPECT_EQ(hpet.MmioRead(0x0F0, 8), held) << "halted again, it holds";
  hpet.Reset();
  EXPECT_EQ(hpet.MmioRead(0x0F0, 8), 0u);
  EXPECT_EQ(hpet.MmioRead(0x010, 8), 0u);
}

}  // namespace
