#include "TuningProfile.h"

#include <DriverSupportLib/SetupMap.h>

#include "TuningTables.h"

namespace {

template <typename T, typename Stored, UINT32 Unit>
void WriteLevelValue(UINT8* setup, SetupWideField<T> field, const LevelValues<T, Stored, Unit>& values, UINT8 level) {
  if (values.Written()) SetupWrite(setup, field, values.At(level));
}

}  // namespace

void ApplyTuningProfile(UINT8* setup, ProcessorModel model, UINT8 level) {
  // Whatever the model and level: the profile counts as applied at this level.
  setup[SetupField::TuneOpt460] = 1;
  setup[SetupField::TuneLevel] = level;
  setup[SetupField::TuneOpt443] = 1;
  setup[SetupField::TuneOpt470] = 1;
  setup[SetupField::TuneOpt438] = 1;
  setup[SetupField::TuneOpt442] = 0;

  if (model == ProcessorModel::None || ModelCode(model) > kModelCount) return;
  // Codes start at 1, rows at 0: A8_5600K, code 4, is row 3.
  const TuningProfile& profile = kTuningProfiles[ModelCode(model) - 1];
  // Without the upper bound, level 3 on the two-level A10_5700 would write zero padding as
  // TuneCpuVoltage.
  if (level == 0 || level > profile.levels) return;

  WriteLevelValue(setup, SetupField::TuneCpuVoltage, profile.cpuVoltage, level);
  WriteLevelValue(setup, SetupField::TuneNbVoltage, profile.nbVoltage, level);
  WriteLevelValue(setup, SetupField::TuneRefClock, profile.refClock, level);
  WriteLevelValue(setup, SetupField::TuneCpuClock, profile.cpuClock, level);
  WriteLevelValue(setup, SetupField::TuneNbClock, profile.nbClock, level);
  WriteLevelValue(setup, SetupField::TuneMemClock, profile.memClock, level);
}
