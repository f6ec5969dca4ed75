// The firmware-volume file that holds the hardware-monitor warning picture (a
// JPEG in its first raw section). Shipped in the board's firmware volume;
// read by HwmGuardDxe's GetImage.
#pragma once

#include <DriverSupportLib/Uefi.h>

// 67A02F7E-6DEC-4A8D-9ECB-4507C787A4F6
constexpr EFI_GUID kHwmWarningPictureFileGuid = {
    0x67A02F7E, 0x6DEC, 0x4A8D, {0x9E, 0xCB, 0x45, 0x07, 0xC7, 0x87, 0xA4, 0xF6}};
