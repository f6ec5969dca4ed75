// An FCH USB 1.1/2.0 controller as a PCI function (bus 0: devices 0x12, 0x13 and
// 0x16 function 0, device 0x14 function 5), as far as firmware programs it: the
// port-disable byte at 0x42, where a set bit turns that port off. Port power and
// the controllers' own registers are not modelled.
#pragma once

#include <cstdint>

#include "PciConfigSpace.h"

namespace sim {

struct UsbController {
  static constexpr uint16_t kVendorId = 0x1022;
  static constexpr uint16_t kPortDisable = 0x42;

  static PciFunction& Install(PciConfigSpace& pci, uint8_t device, uint8_t function, uint16_t deviceId);
};

}  // namespace sim
