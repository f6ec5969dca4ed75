/*
 * Turns port accesses into PCI configuration accesses in two steps: a dword written to the address
 * port is latched, then each data-port access is decoded against it by Select and passed to the
 * configuration space. The latch persists, so one address serves any number of data accesses.
 */
#include "PciConfigPorts.h"

#include <cstdio>

namespace sim {

bool PciConfigPorts::Select(uint16_t port, uint8_t* bus, uint8_t* device, uint8_t* function, uint16_t* reg) const {
  // The outputs are left unset on this path, so callers must test the result before using them.
  // With 0x8000A36C latched, port 0xCFE selects bus 0, device 0x14, function 3, register 0x6E.
  if ((address_ & kEnable) == 0) return false;
  *bus = uint8_t(address_ >> 16);
  *device = uint8_t((address_ >> 11) & 0x1F);
  *function = uint8_t((address_ >> 8) & 0x07);
  *reg = uint16_t((address_ & 0xFC) + (port - kDataPort));
  return true;
}

unsigned PciConfigPorts::AcceptedWidths(uint16_t port) const {
  if (port < kDataPort) return port == kAddressPort ? kWidth32 : kNoWidth;
  switch (port - kDataPort) {
    case 0: return kWidth8 | kWidth16 | kWidth32;
    // A word fits at lane 1 or 2, but at lane 3 it would leave the dword.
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
  PciConfigSpace::Quiet quiet(space_);
  return uint32_t(space_.Read(bus, device, function, reg, width));
}

void PciConfigPorts::PortWrite(uint16_t port, unsigned width, uint32_t value) {
  if (port < kDataPort) {
    // Bits 30-24 and 1-0 are dropped and read back as 0; the byte lane comes from the data port
    // instead.
    address_ = value & 0x80FFFFFCu;
    return;
  }
  uint8_t bus, device, function;
  uint16_t reg;
  if (Select(port, &bus, &device, &function, &reg)) {
    PciConfigSpace::Quiet quiet(space_);
    space_.Write(bus, device, function, reg, width, value);
  }
}

std::string PciConfigPorts::DescribeAccess(uint16_t port, unsigned /*width*/, uint32_t value, bool write) const {
  char text[48];
  if (port < kDataPort) {
    const uint32_t address = write ? value : address_;
    std::snprintf(text, sizeof text, "address %02X:%02X.%X register 0x%02X%s", (address >> 16) & 0xFF,
                  (address >> 11) & 0x1F, (address >> 8) & 7, address & 0xFC, (address & kEnable) ? "" : " (disabled)");
    return text;
  }
  uint8_t bus, device, function;
  uint16_t reg;
  if (!Select(port, &bus, &device, &function, &reg)) return "data, no address enabled";
  return "data: " + space_.DescribeRegister(bus, device, function, reg);
}

}  // namespace sim
