// The FCH SMBus controller as a PCI function (bus 0, device 0x14, function 0).
// Its revision ID tells the southbridge generations apart: from 0x15 on, the
// variant marker in the power-management registers is meaningful.
#pragma once

#include <cstdint>

#include "PciConfigSpace.h"

namespace sim {

struct SmbusController {
  static constexpr uint8_t kBus = 0;
  static constexpr uint8_t kDevice = 0x14;
  static constexpr uint8_t kFunction = 0;
  static constexpr uint8_t kRevisionRegister = 0x08;
  static constexpr uint16_t kVendorId = 0x1022;
  static constexpr uint16_t kDeviceId = 0x780B;

  // Places the function's identity registers on the bus.
  static PciFunction& Install(PciConfigSpace& pci, uint8_t revision);
};

}  // namespace sim
