/*
 * Software writes a target to the address register, then uses a data port; Select joins the two
 * into the location passed to PciConfigSpace. The address stays latched, so several data accesses
 * can follow one address write.
 */
#include "PciConfigPorts.h"

namespace sim {

// Address 0x8000A36C and port 0xCFE give bus 0, device 0x14, function 3, register 0x6E. The
// outputs stay unset when this returns false.
bool PciConfigPorts::Select(uint16_t port, uint8_t* bus, uint8_t* device, uint8_t* function, uint16_t* reg) const {
  if ((address_ & kEnable) == 0) return false;
  *bus = uint8_t(address_ >> 16);
  *device = uint8_t((address_ >> 11) & 0x1F);
  *function = uint8_t((address_ >> 8) & 0x07);
  *reg = uint16_t((address_ & 0xFC) + (port - kDataPort));
  return true;
}

unsigned PciConfigPorts::AcceptedWidths(uint16_t port) const {
  if (port < kDataPort) return port == kAddressPort ? kWidth32 : kNoWidth;
  // Lane plus width may not exceed 4, so lane 3 takes bytes only.
  switch (port - kDataPort) {
    case 0: return kWidth8 | kWidth16 | kWidth32;
    case 1:
    case 2: return kWidth8 | kWidth16;
    default: return kWidth8;
  }
}

uint32_t PciConfigPorts::PortRead(uint16_t port, unsigned width) {
  // The bus lets only a dword at 0xCF8 through to the address register.
  if (port < kDataPort) return address_;
  uint8_t bus, device, function;
  uint16_t reg;
  if (!Select(port, &bus, &device, &function, &reg)) return 0xFFFFFFFFu;
  return uint32_t(space_.Read(bus, device, function, reg, width));
}

void PciConfigPorts::PortWrite(uint16_t port, unsigned width, uint32_t value) {
  if (port < kDataPort) {
    // Clears bits 24-30 and 0-1; the byte lane comes from the port instead.
    address_ = value & 0x80FFFFFCu;
    return;
  }
  uint8_t bus, device, function;
  uint16_t reg;
  if (Select(port, &bus, &device, &function, &reg)) space_.Write(bus, device, function, reg, width, value);
}

}  // namespace sim
