// "InternalDisallowTpmFlag": one byte set by a module outside this system; 1
// disallows the TPM. Read by TcgSetupPolicyDxe.
#pragma once

#include <DriverSupportLib/Uefi.h>

// 70FFF0FF-A543-45B9-8BE3-1BDB90412080
constexpr EFI_GUID kTpmDisallowFlagGuid = {
    0x70FFF0FF, 0xA543, 0x45B9, {0x8B, 0xE3, 0x1B, 0xDB, 0x90, 0x41, 0x20, 0x80}};
constexpr const CHAR16* kTpmDisallowFlagName = u"InternalDisallowTpmFlag";
constexpr UINT8 kTpmDisallowed = 1;
