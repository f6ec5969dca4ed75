// The FCH LPC bridge as a PCI function (bus 0, device 0x14, function 3), as far
// as firmware programs it: the ROM range start (16-bit register 0x6C, address
// bits 31-16 where the flash window begins), the TPM decode bits (byte register
// 0x7C, bits 0 and 2) and a 32-bit base-address register at 0xA0 whose upper half
// is one input of the southbridge's fixed MMIO window. The bridge's decoding is
// not modelled: the registers hold what is written.
#pragma once

#include <cstdint>

#include "PciConfigSpace.h"

namespace sim {

struct LpcBridge {
  static constexpr uint8_t kBus = 0;
  static constexpr uint8_t kDevice = 0x14;
  static constexpr uint8_t kFunction = 3;
  static constexpr uint16_t kVendorId = 0x1022;
  static constexpr uint16_t kDeviceId = 0x780E;
  static constexpr uint16_t kRomRangeStart = 0x6C;
  static constexpr uint16_t kTpmDecode = 0x7C;
  static constexpr uint16_t kWindowBase = 0xA0;

  // Places the function with its power-on values on the bus.
  static PciFunction& Install(PciConfigSpace& pci, uint16_t romRangeStart, uint32_t windowBase);
};

}  // namespace sim
