// The configuration-table entry of the HOB list. Producer: the DXE core (simulator: DxeCore); consumers:
// DriverSupportLib's HOB lookup, ApuTuneDxe and SbPlatformDxe.
#pragma once

#include <DriverSupportLib/Uefi.h>

// 7739F24C-93D7-11D4-9A3A-0090273FC14D
constexpr EFI_GUID HOB_LIST_GUID = {0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
