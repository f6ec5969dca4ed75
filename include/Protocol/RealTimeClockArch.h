// Real time clock architectural protocol: installed, with no interface, by the
// firmware module behind the GetTime and SetTime runtime services once they work.
// Consumers: the dependency expression of MemRestoreDxe, which reads the time at
// entry.
#pragma once

#include <DriverSupportLib/Uefi.h>

// 27CFAC87-46CC-11D4-9A38-0090273FC14D
constexpr EFI_GUID EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID = {
    0x27CFAC87, 0x46CC, 0x11D4, {0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
