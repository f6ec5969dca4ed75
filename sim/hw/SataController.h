// The FCH SATA controller as a PCI function (bus 0, device 0x11, function 0), as
// far as firmware reads it: its vendor and device ID. The device ID depends on the
// mode the controller was strapped to, which a board profile chooses.
#pragma once

#include <cstdint>

#include "PciConfigSpace.h"

namespace sim {

struct SataController {
  static constexpr uint8_t kBus = 0;
  static constexpr uint8_t kDevice = 0x11;
  static constexpr uint8_t kFunction = 0;
  static constexpr uint16_t kVendorId = 0x1022;

  static PciFunction& Install(PciConfigSpace& pci, uint16_t deviceId);
};

}  // namespace sim
