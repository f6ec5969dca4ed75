// The northbridge's address map as a PCI function (bus 0, device 0x18, function
// 1): the MMIO base/limit register pairs 0x80/0x84, 0x88/0x8C and 0x90/0x94. A
// base holds address bits 39-16 in bits 31-8 and the read and write enables in
// bits 0-1; a limit holds address bits 39-16 in bits 31-8 and the non-posted flag
// in bit 7. The routing itself is not modelled: the registers hold what is written.
#pragma once

#include <cstdint>

#include "PciConfigSpace.h"

namespace sim {

struct NorthbridgeAddressMap {
  static constexpr uint8_t kBus = 0;
  static constexpr uint8_t kDevice = 0x18;
  static constexpr uint8_t kFunction = 1;
  static constexpr uint16_t kVendorId = 0x1022;
  static constexpr uint16_t kDeviceId = 0x1401;
  static constexpr uint16_t kPairBase[3] = {0x80, 0x88, 0x90};
  static constexpr uint16_t kPairLimit[3] = {0x84, 0x8C, 0x94};

  // Pair 0 set to [base, limit] in 64 KB units, enabled; the other pairs off.
  static PciFunction& Install(PciConfigSpace& pci, uint16_t pair0Base, uint16_t pair0Limit);
};

}  // namespace sim
