// The vendor GUID of the board's own variables: "MemCeil." (read by ApuTuneDxe), "SB_USB_POINT" and the
// memory-restore variables.
#pragma once

#include <DriverSupportLib/Uefi.h>

// 01368881-C4AD-4B1D-B631-D57A8EC8DB6B
constexpr EFI_GUID kBoardVariableGuid = {0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};
