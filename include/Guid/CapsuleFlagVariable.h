// "CAPSULE_2_FLAG": set by other firmware components, cleared by SbPlatformDxe.
#pragma once

#include <DriverSupportLib/Uefi.h>

// 6DB029D0-8FDD-4B1E-919C-5404334506AD
constexpr EFI_GUID kCapsuleFlagVariableGuid = {
    0x6DB029D0, 0x8FDD, 0x4B1E, {0x91, 0x9C, 0x54, 0x04, 0x33, 0x45, 0x06, 0xAD}};
constexpr const CHAR16* kCapsuleFlagVariableName = u"CAPSULE_2_FLAG";
