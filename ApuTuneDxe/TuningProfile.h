// Writing a tuning profile into a Setup image.
#pragma once

#include <DriverSupportLib/Uefi.h>

#include "ProcessorModel.h"

// setup: a whole Setup image (kSetupSize bytes). Always marks the profile as
// applied at the level; writes the model's values when the level is in its range.
void ApplyTuningProfile(UINT8* setup, ProcessorModel model, UINT8 level);
