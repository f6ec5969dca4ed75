#include "XhciController.h"

namespace sim {

PciFunction& XhciController::Install(PciConfigSpace& pci, uint8_t function, uint32_t id) {
  PciFunction& f = pci.Add(kBus, kDevice, function);
  f.SetName("XHCI controller");
  f.Define(0x00, 4, id);
  f.Define(0x09, 3, 0x0C0330);  // serial bus controller, USB, XHCI
  f.Define(0x0E, 1, 0x80);      // two functions
  f.Define(kSubsystem, 4, 0);
  f.Define(kIndex, 4, 0);
  f.Define(kData, 4, kDataPowerOn);
  return f;
}

}  // namespace sim
