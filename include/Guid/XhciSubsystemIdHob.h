// The XHCI subsystem ID HOB: a GUID-extension HOB in which the pre-memory phase
// leaves the subsystem value of the first XHCI controller. Its payload (HOB offset
// 24) begins with the 32-bit value: subsystem ID in bits 16-31; 0xFFFFFFFF means
// none was given.
//
// Producer: the pre-memory phase (on the board simulator, the board profile).
// Consumer: SbPlatformDxe.
#pragma once

#include <DriverSupportLib/Uefi.h>

// A24B133E-8977-42A3-952F-971A88ED1309
constexpr EFI_GUID XHCI_SUBSYSTEM_ID_HOB_GUID = {
    0xA24B133E, 0x8977, 0x42A3, {0x95, 0x2F, 0x97, 0x1A, 0x88, 0xED, 0x13, 0x09}};
