/*
 * Adds the functions in kFunctions to bus 0 and defines their identity registers by offset and
 * byte size, sharing one subsystem value.
 */
#include "Q35Chipset.h"

namespace sim {

void Q35Chipset::Install(PciConfigSpace& pci) {
  for (const Function& f : kFunctions) {
    PciFunction& config = pci.Add(0, f.device, f.function);
    config.Define(0x00, 2, f.vendorId);
    config.Define(0x02, 2, f.deviceId);
    config.Define(0x08, 1, f.revision);
    config.Define(0x09, 3, f.classCode);
    config.Define(0x0E, 1, f.headerType);
    config.Define(0x2C, 4, kSubsystem);
  }
}

}  // namespace sim
