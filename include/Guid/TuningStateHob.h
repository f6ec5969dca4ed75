// The tuning-state HOB: a GUID-extension HOB from the pre-memory phase whose first data byte is a flag.
// Producer: the pre-memory phase (simulator: the board profile); consumer: ApuTuneDxe.
#pragma once

#include <DriverSupportLib/Uefi.h>

// 8FD3CAF5-7B14-4DC2-8326-74035B124AC0
constexpr EFI_GUID kTuningStateHobGuid = {0x8FD3CAF5, 0x7B14, 0x4DC2, {0x83, 0x26, 0x74, 0x03, 0x5B, 0x12, 0x4A, 0xC0}};
