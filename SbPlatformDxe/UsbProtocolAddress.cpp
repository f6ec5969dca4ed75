// "SB_USB_POINT": where the firmware's USB protocol lives, for components that
// find things through variables.
#include <DriverSupportLib/FirmwareServices.h>
#include <Guid/BoardVariable.h>
#include <Protocol/FirmwareUsb.h>

#include "SbPlatformDxe.h"

namespace {

constexpr const CHAR16* kUsbPointName = u"SB_USB_POINT";

// A copy left with other attributes (by the OS, say) is replaced, or it would
// refuse the write and keep its own value. No caller takes a status: a write
// that still fails leaves the variable missing.
void WriteUsbPoint(void* interface) {
  const UINT64 address = reinterpret_cast<UINTN>(interface);
  WriteVariableReplacing(kUsbPointName, &kBoardVariableGuid, kVariableVolatile, sizeof address, &address);
}

}  // namespace

void RecordUsbProtocolAddress() {
  void* interface = nullptr;
  if (!EFI_ERROR(LibBootServices->LocateProtocol(&FIRMWARE_USB_PROTOCOL_GUID, nullptr, &interface))) {
    WriteUsbPoint(interface);
    return;
  }
  // Written when it arrives. The event stays: each later installation writes the
  // variable again.
  EFI_EVENT event = nullptr;
  void* registration = nullptr;
  WatchProtocolArrival(&FIRMWARE_USB_PROTOCOL_GUID, UsbProtocolArrived, nullptr, &event, &registration);
}

void EFIAPI UsbProtocolArrived(EFI_EVENT, void*) {
  // The first installed instance; 0 when it went away again.
  void* interface = nullptr;
  LibBootServices->LocateProtocol(&FIRMWARE_USB_PROTOCOL_GUID, nullptr, &interface);
  WriteUsbPoint(interface);
}
