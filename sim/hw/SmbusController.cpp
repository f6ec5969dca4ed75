#include "SmbusController.h"

namespace sim {

PciFunction& SmbusController::Install(PciConfigSpace& pci, uint8_t revision) {
  PciFunction& f = pci.Add(kBus, kDevice, kFunction);
  f.SetName("SMBus controller");
  f.Define(0x00, 2, kVendorId);
  f.Define(0x02, 2, kDeviceId);
  f.Define(kRevisionRegister, 1, revision);
  f.Define(0x09, 3, 0x0C0500);  // serial bus controller, SMBus
  f.Define(0x0E, 1, 0x80);      // device 0x14 has several functions
  return f;
}

}  // namespace sim
