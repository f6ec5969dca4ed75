/*
 * Adds the address-map function to a configuration space.
 */
#include "NorthbridgeAddressMap.h"

namespace sim {

PciFunction& NorthbridgeAddressMap::Install(PciConfigSpace& pci, uint16_t pair0Base, uint16_t pair0Limit) {
  PciFunction& f = pci.Add(kBus, kDevice, kFunction);
  f.SetName("northbridge address map");
  f.Define(0x00, 2, kVendorId);
  f.Define(0x02, 2, kDeviceId);
  f.Define(0x09, 3, 0x060000);  // host bridge
  f.Define(0x0E, 1, 0x80);
  // Address bits 31-16 move to bits 23-8, and 0x3 sets both enables: base 0xFEC0, address
  // 0xFEC00000, is stored as 0x00FEC003.
  f.Define(kPairBase[0], 4, uint32_t(pair0Base) << 8 | 0x3);
  f.Define(kPairLimit[0], 4, uint32_t(pair0Limit) << 8);
  for (int pair = 1; pair < 3; ++pair) {
    f.Define(kPairBase[pair], 4, 0);
    f.Define(kPairLimit[pair], 4, 0);
  }
  return f;
}

}  // namespace sim
