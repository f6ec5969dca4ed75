// The warning picture: a JPEG in the first raw section of a firmware-volume file,
// handed to the boot-logo code through the badging protocol. There is one
// picture, so only instance 0 exists.
#include <DriverSupportLib/DriverEntry.h>
#include <Guid/HwmWarningPicture.h>
#include <Protocol/FirmwareVolume2.h>

#include "HwmGuard.h"

namespace {

// The first volume that holds the section wins. A buffer too small for it ends
// the search: the caller must try again with a larger one.
EFI_STATUS ReadWarningPicture(UINT8** imageData, UINTN* imageSize) {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(LibBootServices->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, nullptr, &count,
                                                    &handles))) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS result = EFI_NOT_FOUND;
  for (UINTN i = 0; i < count; ++i) {
    void* interface = nullptr;
    if (EFI_ERROR(LibBootServices->HandleProtocol(handles[i], &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &interface))) {
      continue;
    }
    auto* volume = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(interface);
    UINT32 authentication = 0;
    const EFI_STATUS status = volume->ReadSection(volume, &kHwmWarningPictureFileGuid, EFI_SECTION_RAW, 0,
                                                  reinterpret_cast<void**>(imageData), imageSize, &authentication);
    if (status == EFI_SUCCESS) {
      result = status;
      break;
    }
    // A volume that fills a short buffer as far as it goes says so with a
    // warning: that is no picture either, and the caller must ask again.
    if (status == EFI_BUFFER_TOO_SMALL || status == EFI_WARN_BUFFER_TOO_SMALL) {
      result = EFI_BUFFER_TOO_SMALL;
      break;
    }
  }
  if (handles != nullptr) LibBootServices->FreePool(handles);
  return result;
}

}  // namespace

EFI_STATUS EFIAPI GetWarningImage(EFI_OEM_BADGING_PROTOCOL* /*self*/, UINT32* instance, EFI_BADGING_FORMAT* format,
                                  UINT8** imageData, UINTN* imageSize, EFI_BADGING_DISPLAY_ATTRIBUTE* attribute,
                                  UINTN* coordinateX, UINTN* coordinateY) {
  if (*instance != 0) return EFI_NOT_FOUND;
  if (EFI_ERROR(ReadWarningPicture(imageData, imageSize))) return EFI_NOT_FOUND;
  *format = EfiBadgingFormatJPEG;
  *attribute = EfiBadgingDisplayAttributeCenter;
  *coordinateX = 0;
  *coordinateY = 0;
  *instance += 1;
  return EFI_SUCCESS;
}
