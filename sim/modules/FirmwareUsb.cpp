/*
 * Registers a name for the protocol's GUID and installs this object's own record on a new handle.
 */
#include "FirmwareUsb.h"

#include "core/DxeCore.h"
#include "core/Guid.h"

namespace sim {

void FirmwareUsb::Install(DxeCore& core) {
  NameGuid(FIRMWARE_USB_PROTOCOL_GUID, "FirmwareUsbProtocol");
  EFI_HANDLE handle = nullptr;
  core.Handles().Install(&handle, FIRMWARE_USB_PROTOCOL_GUID, &protocol_);
}

}  // namespace sim
