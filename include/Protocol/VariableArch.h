// Variable architectural protocol: installed, with no interface, by the firmware
// module that provides the variable services once GetVariable and
// GetNextVariableName work. Consumers: the dependency expressions of the drivers
// that read variables at entry.
#pragma once

#include <DriverSupportLib/Uefi.h>

// 1E5668E2-8481-11D4-BCF1-0080C73C8881
constexpr EFI_GUID EFI_VARIABLE_ARCH_PROTOCOL_GUID = {
    0x1E5668E2, 0x8481, 0x11D4, {0xBC, 0xF1, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
