// "IsaIrqMask": the ISA IRQs in use, one bit per IRQ. Written by SbPlatformDxe; read by the routing module
// (simulator: InterruptRouting).
#pragma once

#include <DriverSupportLib/Uefi.h>

// FC8BE767-89F1-4D6E-8099-6F021EBC87CC
constexpr EFI_GUID kIsaIrqMaskVariableGuid = {
    0xFC8BE767, 0x89F1, 0x4D6E, {0x80, 0x99, 0x6F, 0x02, 0x1E, 0xBC, 0x87, 0xCC}};
constexpr const CHAR16* kIsaIrqMaskVariableName = u"IsaIrqMask";
