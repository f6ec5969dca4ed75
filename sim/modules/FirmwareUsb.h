// Stand-in for the firmware's USB module, as far as this board's drivers see it:
// it publishes the USB protocol, a record that identifies itself and nothing else.
// No USB stack stands behind it.
#pragma once

#include <DriverSupportLib/Uefi.h>
#include <Protocol/FirmwareUsb.h>

namespace sim {

class DxeCore;

class FirmwareUsb {
 public:
  static constexpr UINT32 kSignature = 0x50425355;  // "USBP"
  static constexpr UINT32 kRevision = 1;

  FirmwareUsb() : protocol_{kSignature, kRevision} {}
  // Publishes the protocol on a new handle of this boot's handle database.
  void Install(DxeCore& core);
  FIRMWARE_USB_PROTOCOL* Protocol() { return &protocol_; }

 private:
  FIRMWARE_USB_PROTOCOL protocol_;
};

}  // namespace sim
