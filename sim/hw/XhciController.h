// An FCH XHCI USB controller as a PCI function (bus 0, device 0x10, function 0 or
// 1), as far as firmware programs it: the vendor and device ID (read-only), the
// subsystem vendor and subsystem ID at 0x2C, and the index/data pair 0x48/0x4C
// through which indirect register 4 is reached. The pair is kept as two plain
// registers (the index is not decoded); 0x4C powers on with bit 8 set, the state
// firmware leaves it in after writing the subsystem IDs.
#pragma once

#include <cstdint>

#include "PciConfigSpace.h"

namespace sim {

struct XhciController {
  static constexpr uint8_t kBus = 0;
  static constexpr uint8_t kDevice = 0x10;
  static constexpr uint32_t kDefaultId = 0x78141022;  // device 0x7814, vendor 0x1022
  static constexpr uint16_t kSubsystem = 0x2C;
  static constexpr uint16_t kIndex = 0x48;
  static constexpr uint16_t kData = 0x4C;
  static constexpr uint32_t kDataPowerOn = 0x00000100;

  static PciFunction& Install(PciConfigSpace& pci, uint8_t function, uint32_t id = kDefaultId);
};

}  // namespace sim
