// The embedded-image protocol: finds an image that another firmware module carries
// for a PCI device, by a selector and the device's vendor and device IDs.
//
// Producer: another firmware module (on the board simulator,
// sim/modules/EmbeddedImage). Consumer: SbPlatformDxe, which makes the SATA
// controller's image name the controller's own device ID.
#pragma once

#include <DriverSupportLib/Uefi.h>

// Called without an instance argument. The image found has a 16-bit device ID
// field kEmbeddedImageDeviceIdOffset bytes before the returned address.
using EMBEDDED_IMAGE_FIND = EFI_STATUS(EFIAPI*)(UINT32 selector, UINT16 vendorId, UINT16 deviceId, void** image,
                                                UINTN* imageSize);

struct EMBEDDED_IMAGE_PROTOCOL {
  EMBEDDED_IMAGE_FIND FindImage;
};
static_assert(offsetof(EMBEDDED_IMAGE_PROTOCOL, FindImage) == 0);
static_assert(sizeof(EMBEDDED_IMAGE_PROTOCOL) == 8);

// Where the image's device ID field sits, counted back from the returned address.
constexpr UINTN kEmbeddedImageDeviceIdOffset = 6;

// 8E008510-9BB1-457D-9F70-897ABA865DB9
constexpr EFI_GUID EMBEDDED_IMAGE_PROTOCOL_GUID = {
    0x8E008510, 0x9BB1, 0x457D, {0x9F, 0x70, 0x89, 0x7A, 0xBA, 0x86, 0x5D, 0xB9}};
