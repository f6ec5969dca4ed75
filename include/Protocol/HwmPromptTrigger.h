// The protocol whose installation starts the hardware-monitor warning prompt.
// Installed by another firmware module at its point of the boot (a stand-in on
// the simulated board); HwmGuardDxe watches for it and never uses its interface.
#pragma once

#include <DriverSupportLib/Uefi.h>

// DBC9FD21-FAD8-45B0-9E78-27158867CC93
constexpr EFI_GUID HWM_PROMPT_TRIGGER_PROTOCOL_GUID = {
    0xDBC9FD21, 0xFAD8, 0x45B0, {0x9E, 0x78, 0x27, 0x15, 0x88, 0x67, 0xCC, 0x93}};
