#include "UsbController.h"

namespace sim {

PciFunction& UsbController::Install(PciConfigSpace& pci, uint8_t device, uint8_t function, uint16_t deviceId) {
  PciFunction& f = pci.Add(0, device, function);
  f.SetName("USB controller");
  f.Define(0x00, 2, kVendorId);
  f.Define(0x02, 2, deviceId);
  f.Define(0x09, 3, 0x0C0310);  // serial bus controller, USB, OHCI
  f.Define(kPortDisable, 1, 0x00);
  return f;
}

}  // namespace sim
