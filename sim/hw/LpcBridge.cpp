/*
 * Adds the bridge to a configuration space with its identity and start values. The caller supplies
 * the two address registers, and gets the function back for further setup.
 */
#include "LpcBridge.h"

namespace sim {

PciFunction& LpcBridge::Install(PciConfigSpace& pci, uint16_t romRangeStart, uint32_t windowBase) {
  PciFunction& f = pci.Add(kBus, kDevice, kFunction);
  f.SetName("LPC bridge");
  f.Define(0x00, 2, kVendorId);
  f.Define(0x02, 2, kDeviceId);
  f.Define(0x09, 3, 0x060100);  // bridge, ISA/LPC
  f.Define(0x0E, 1, 0x80);      // device 0x14 has several functions
  f.Define(kRomRangeStart, 2, romRangeStart);
  f.Define(kTpmDecode, 1, 0x00);
  f.Define(kWindowBase, 4, windowBase);
  return f;
}

}  // namespace sim
