// The tuning values of every processor model, by profile level. Constant data of
// the driver: nothing computes them, and the compiler checks what it can (each
// per-level list against its model's level range, the rows in model order, the
// two table families).
#pragma once

#include <DriverSupportLib/Uefi.h>

#include "ProcessorModel.h"

constexpr UINT8 kMaxTuningLevel = 6;

struct NotWritten {};
// The field keeps the value it had in Setup.
constexpr NotWritten kNotWritten{};

// Not constexpr, and never defined: a value the table cannot hold in its steps
// calls it while kTuningProfiles is evaluated, and does not compile.
void TuningValueOffItsStep();

// One field's values over a model's levels: none (the field is not written), one
// value for every level, or one value per level. Each value is held as a count of
// Unit steps in Stored (a byte for most fields), which keeps the table small; the
// table is written in the fields' own units, and a value off its step or beyond
// Stored does not compile.
template <typename T, typename Stored = T, UINT32 Unit = 1>
struct LevelValues {
  UINT8 count = 0;
  Stored steps[kMaxTuningLevel] = {};

  constexpr LevelValues(NotWritten) {}
  constexpr LevelValues(T everyLevel) : count(1) { steps[0] = Steps(everyLevel); }
  template <size_t N>
  constexpr LevelValues(const T (&perLevel)[N]) : count(N) {
    static_assert(N >= 2 && N <= kMaxTuningLevel, "a per-level list holds 2 to 6 values");
    for (size_t i = 0; i < N; ++i) steps[i] = Steps(perLevel[i]);
  }

  static constexpr Stored Steps(T value) {
    if (value % Unit != 0 || value / Unit > T(Stored(~Stored(0)))) TuningValueOffItsStep();
    return Stored(value / Unit);
  }

  constexpr bool Written() const { return count != 0; }
  constexpr bool PerLevel() const { return count > 1; }
  // i: 0-based, below count.
  constexpr T Value(UINT8 i) const { return T(T(steps[i]) * Unit); }
  // level: 1-based, within the model's range.
  constexpr T At(UINT8 level) const { return Value(count == 1 ? 0 : level - 1); }
};

// Voltages in steps of 6.25 mV (625 units of 10 uV), processor and northbridge
// clocks in steps of 100 MHz, the reference clock in MHz; the memory clocks
// (1066, 1333) fit no step.
using VoltageValues = LevelValues<UINT32, UINT8, 625>;
using ClockValues = LevelValues<UINT16, UINT8, 100>;
using RefClockValues = LevelValues<UINT16, UINT8>;
using MemClockValues = LevelValues<UINT16>;

struct TuningProfile {
  ProcessorModel model;
  UINT8 levels;  // the profile covers levels 1 to levels
  VoltageValues cpuVoltage;
  VoltageValues nbVoltage;
  RefClockValues refClock;
  ClockValues cpuClock;
  ClockValues nbClock;
  MemClockValues memClock;
};

// clang-format off
constexpr TuningProfile kTuningProfiles[] = {
  // model, levels, TuneCpuVoltage, TuneNbVoltage, TuneRefClock, TuneCpuClock, TuneNbClock, TuneMemClock
  {ProcessorModel::A4_5300, 5, 140000, 110000, {{109, 112, 115, 118, 121}}, 3400, 1600, 1066},
  {ProcessorModel::A6_5400K, 5, {{135000, 135000, 135000, 141250, 147500}}, 110000, 100, {{4000, 4100, 4200, 4300, 4400}}, 1600, 1333},
  {ProcessorModel::A8_5500, 5, {{130000, 130000, 136250, 140625, 145000}}, 110000, {{116, 119, 122, 125, 128}}, 3200, 1600, 1066},
  {ProcessorModel::A8_5600K, 3, {{140000, 140000, 146250}}, 110000, 100, {{3900, 4000, 4100}}, 1800, 1333},
  {ProcessorModel::A10_5700, 2, {{144375, 145000}}, 110000, {{118, 121}}, 3400, 1600, 1066},
  {ProcessorModel::A10_5800K, 3, {{145000, 145000, 150000}}, 110000, 100, {{4200, 4300, 4400}}, 1800, 1333},
  {ProcessorModel::X4_730, 3, 126250, 110000, {{118, 122, 125}}, 2800, 1600, 1066},
  {ProcessorModel::X4_740, 3, 133750, 110000, {{119, 122, 125}}, 3200, 1600, 1066},
  {ProcessorModel::X4_750K, 3, {{145000, 150000, 155000}}, 110000, 100, {{4100, 4200, 4300}}, 1600, 1333},
  {ProcessorModel::X4_760K, 5, {{135000, 140000, 142500, 145000, 147500}}, 127500, 100, {{4200, 4300, 4400, 4500, 4600}}, 1800, 1333},
  {ProcessorModel::A4_6300, 6, {{136250, 136250, 136250, 136250, 140000, 145000}}, {{127500, 127500, 127500, 127500, 130000, 130000}},
      {{106, 109, 111, 114, 117, 119}}, 3700, 1600, {{1333, 1333, 1066, 1066, 1066, 1066}}},
  {ProcessorModel::A6_6400K, 6, {{135000, 135000, 140000, 142500, 145000, 150000}}, {{127500, 127500, 130000, 130000, 130000, 130000}},
      100, {{4100, 4200, 4300, 4400, 4500, 4600}}, 1800, kNotWritten},
  {ProcessorModel::A8_6500, 2, {{135000, 140000}}, {{127500, 130000}}, {{117, 120}}, 3500, 1600, 1066},
  {ProcessorModel::A8_6600K, 5, {{135000, 140000, 145000, 147500, 152500}}, {{127500, 130000, 130000, 132500, 132500}}, 100,
      {{4200, 4300, 4400, 4500, 4600}}, 1800, kNotWritten},
  {ProcessorModel::A10_6700, 2, {{140000, 142500}}, {{127500, 130000}}, {{116, 119}}, 3700, 1600, 1066},
  {ProcessorModel::A10_6800K, 4, {{140000, 140000, 145000, 150000}}, {{130000, 130000, 130000, 132500}}, 100, {{4400, 4500, 4600, 4700}},
      1800, kNotWritten},
  {ProcessorModel::A4_4000, 4, 130000, 127500, {{107, 110, 113, 117}}, 3000, 1600, 1333},
  {ProcessorModel::A10_7700, 5, {{130000, 130000, 130000, 135000, 137500}}, 127500, 100, {{3800, 3900, 4000, 4100, 4200}}, 1800, kNotWritten},
  {ProcessorModel::A10_7850, 5, {{135000, 135000, 145000, 145000, 145000}}, 127500, 100, {{4000, 4100, 4200, 4300, 4400}}, 1800, kNotWritten},
  {ProcessorModel::X4_750, 3, {{140000, 140000, 142500}}, 127500, {{118, 121, 124}}, 3400, 1600, 1066},
  {ProcessorModel::A4_4020, 4, 135000, 127500, {{107, 110, 113, 116}}, 3200, 1600, 1333},
  {ProcessorModel::A4_6320, 5, {{135000, 135000, 137500, 137500, 137500}}, 127500, {{106, 109, 112, 114, 116}}, 3800, 1600, 1333},
  {ProcessorModel::A6_6420K, 5, {{130000, 130000, 130000, 132500, 135000}}, 127500, 100, {{4200, 4300, 4400, 4500, 4600}}, 1600, kNotWritten},
};
// clang-format on

namespace TuningTableCheck {

template <typename Field>
constexpr bool CoversLevels(const Field& field, UINT8 levels) {
  return field.count <= 1 || field.count == levels;
}

template <typename Field>
constexpr bool Rises(const Field& field) {
  for (UINT8 i = 1; i < field.count; ++i) {
    if (field.Value(i) <= field.Value(UINT8(i - 1))) return false;
  }
  return field.PerLevel();
}

constexpr bool Consistent(const TuningProfile& p) {
  const bool levelsInRange = p.levels >= 2 && p.levels <= kMaxTuningLevel;
  const bool listsCoverLevels = CoversLevels(p.cpuVoltage, p.levels) && CoversLevels(p.nbVoltage, p.levels) &&
                                CoversLevels(p.refClock, p.levels) && CoversLevels(p.cpuClock, p.levels) &&
                                CoversLevels(p.nbClock, p.levels) && CoversLevels(p.memClock, p.levels);
  // Only TuneMemClock is ever left alone.
  const bool written = p.cpuVoltage.Written() && p.nbVoltage.Written() && p.refClock.Written() &&
                       p.cpuClock.Written() && p.nbClock.Written();
  // The two families: the reference clock rises with the processor clock fixed,
  // or the processor clock rises with the reference clock at 100.
  const bool refClockFamily = Rises(p.refClock) && !p.cpuClock.PerLevel();
  const bool cpuClockFamily = Rises(p.cpuClock) && !p.refClock.PerLevel() && p.refClock.At(1) == 100;
  return levelsInRange && listsCoverLevels && written && (refClockFamily != cpuClockFamily);
}

// 0 when every row is consistent and in model order; else the first row's position
// (1-based) that is not.
constexpr UINT8 FirstBadRow() {
  for (UINT8 i = 0; i < kModelCount; ++i) {
    if (ModelCode(kTuningProfiles[i].model) != i + 1 || !Consistent(kTuningProfiles[i])) return UINT8(i + 1);
  }
  return 0;
}

}  // namespace TuningTableCheck

static_assert(sizeof kTuningProfiles / sizeof kTuningProfiles[0] == kModelCount, "one row per model code");
static_assert(TuningTableCheck::FirstBadRow() == 0, "a tuning table row does not fit its model's level range");
