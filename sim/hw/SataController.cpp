#include "SataController.h"

namespace sim {

PciFunction& SataController::Install(PciConfigSpace& pci, uint16_t deviceId) {
  PciFunction& f = pci.Add(kBus, kDevice, kFunction);
  f.SetName("SATA controller");
  f.Define(0x00, 2, kVendorId);
  f.Define(0x02, 2, deviceId);
  f.Define(0x09, 3, 0x010400);  // mass storage, RAID
  return f;
}

}  // namespace sim
