// The processor model that selects a tuning profile: codes 1 to kModelCount for
// the models the board knows (named after the brand-string text that identifies
// them), None for every other processor.
#pragma once

#include <DriverSupportLib/Uefi.h>

enum class ProcessorModel : UINT8 {
  None = 0,
  A4_5300 = 1,
  A6_5400K = 2,
  A8_5500 = 3,
  A8_5600K = 4,
  A10_5700 = 5,
  A10_5800K = 6,
  X4_730 = 7,
  X4_740 = 8,
  X4_750K = 9,
  X4_760K = 10,
  A4_6300 = 11,
  A6_6400K = 12,
  A8_6500 = 13,
  A8_6600K = 14,
  A10_6700 = 15,
  A10_6800K = 16,
  A4_4000 = 17,
  A10_7700 = 18,
  A10_7850 = 19,
  X4_750 = 20,
  A4_4020 = 21,
  A4_6320 = 22,
  A6_6420K = 23,
};
constexpr UINT8 kModelCount = 23;

constexpr UINT8 ModelCode(ProcessorModel model) { return static_cast<UINT8>(model); }

// Reads the brand string through CPUID and matches it against the model list.
// No side effects; never fails.
ProcessorModel IdentifyProcessorModel();
