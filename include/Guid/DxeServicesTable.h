// The configuration-table entry of the PI DXE services table. Producer: the DXE core (simulator: DxeServices);
// consumer: DriverSupportLib's LocateDxeServices (GCD reservation).
#pragma once

#include <DriverSupportLib/Uefi.h>

// 05AD34BA-6F02-4214-952E-4DA0398E2BB9
constexpr EFI_GUID DXE_SERVICES_TABLE_GUID = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};
