// The processor model code that selects a tuning profile: 1 to kModelCount for the
// models the board knows, kNoModel for every other processor.
#pragma once

#include <DriverSupportLib/Uefi.h>

constexpr UINT8 kNoModel = 0;
constexpr UINT8 kModelCount = 23;

// Reads the brand string through CPUID and matches it against the model list.
// No side effects; never fails.
UINT8 IdentifyProcessorModel();
