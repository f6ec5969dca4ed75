// The firmware's USB protocol: the interface of the firmware's own USB stack.
// Other components find it through the "SB_USB_POINT" variable, which holds the
// address of this record.
//
// Producer: the firmware's USB module (on the board simulator,
// sim/modules/FirmwareUsb). Consumer: SbPlatformDxe, which uses nothing of it but
// its address.
#pragma once

#include <DriverSupportLib/Uefi.h>

// Only the head of the record is written here: what identifies it. The rest
// belongs to the USB module.
struct FIRMWARE_USB_PROTOCOL {
  UINT32 Signature;
  UINT32 Revision;
};
static_assert(offsetof(FIRMWARE_USB_PROTOCOL, Signature) == 0);
static_assert(offsetof(FIRMWARE_USB_PROTOCOL, Revision) == 4);
static_assert(sizeof(FIRMWARE_USB_PROTOCOL) == 8);

// 2AD8E2D2-2E91-4CD1-95F5-E78FE5EBE316
constexpr EFI_GUID FIRMWARE_USB_PROTOCOL_GUID = {
    0x2AD8E2D2, 0x2E91, 0x4CD1, {0x95, 0xF5, 0xE7, 0x8F, 0xE5, 0xEB, 0xE3, 0x16}};
