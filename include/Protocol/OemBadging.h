// EFI_OEM_BADGING_PROTOCOL: pictures the boot-logo code shows beside its own.
// Produced by HwmGuardDxe on a marked boot; consumed by the boot-logo code (a
// stand-in on the simulated board).
#pragma once

#include <DriverSupportLib/Uefi.h>

// 170E13C0-BF1B-4218-871D-2ABDC6F887BC
constexpr EFI_GUID EFI_OEM_BADGING_PROTOCOL_GUID = {
    0x170E13C0, 0xBF1B, 0x4218, {0x87, 0x1D, 0x2A, 0xBD, 0xC6, 0xF8, 0x87, 0xBC}};

// Picture formats and placements; only the ones this system hands out.
using EFI_BADGING_FORMAT = UINT32;
constexpr EFI_BADGING_FORMAT EfiBadgingFormatJPEG = 1;
using EFI_BADGING_DISPLAY_ATTRIBUTE = UINT32;
constexpr EFI_BADGING_DISPLAY_ATTRIBUTE EfiBadgingDisplayAttributeCenter = 8;

struct EFI_OEM_BADGING_PROTOCOL {
  // *instance counts the pictures a caller has taken; each success adds one.
  // *imageData null: the picture is read into pool the callee allocates.
  EFI_STATUS(EFIAPI* GetImage)
  (EFI_OEM_BADGING_PROTOCOL* self, UINT32* instance, EFI_BADGING_FORMAT* format, UINT8** imageData, UINTN* imageSize,
   EFI_BADGING_DISPLAY_ATTRIBUTE* attribute, UINTN* coordinateX, UINTN* coordinateY);
};
static_assert(sizeof(EFI_OEM_BADGING_PROTOCOL) == 8);
