#include "FirmwareUsb.h"

#include "core/DxeCore.h"

namespace sim {

void FirmwareUsb::Install(DxeCore& core) {
  EFI_HANDLE handle = nullptr;
  core.Handles().Install(&handle, FIRMWARE_USB_PROTOCOL_GUID, &protocol_);
}

}  // namespace sim
