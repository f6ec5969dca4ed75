// The PCI configuration mechanism at ports 0xCF8-0xCFF: a 32-bit address
// register at 0xCF8 (enable bit 31, bus, device, function, dword register) and the
// selected dword's four byte lanes at 0xCFC-0xCFF, reachable as bytes, words or
// the whole dword. With the enable bit clear the data ports read all ones.
// The chipset takes only a dword at 0xCF8 as a configuration address (a byte or
// word there is an ordinary I/O cycle), nothing else at 0xCF9-0xCFB (the byte at
// 0xCF9 is the reset register, another device), and on the data ports any width
// that stays inside the selected dword.
#pragma once

#include <cstdint>

#include "PciConfigSpace.h"
#include "PortBus.h"

namespace sim {

class PciConfigPorts : public PortDevice {
 public:
  static constexpr uint16_t kAddressPort = 0xCF8;
  static constexpr uint16_t kDataPort = 0xCFC;
  static constexpr uint16_t kLastPort = 0xCFF;
  static constexpr uint32_t kEnable = 0x80000000u;

  explicit PciConfigPorts(PciConfigSpace& space) : space_(space) {}

  unsigned AcceptedWidths(uint16_t port) const override;
  uint32_t PortRead(uint16_t port, unsigned width) override;
  void PortWrite(uint16_t port, unsigned width, uint32_t value) override;
  void Reset() override { address_ = 0; }
  std::string DescribeAccess(uint16_t port, unsigned width, uint32_t value, bool write) const override;

  uint32_t Address() const { return address_; }

 private:
  // Decodes the address register for a data-port access at lane offset.
  bool Select(uint16_t port, uint8_t* bus, uint8_t* device, uint8_t* function, uint16_t* reg) const;

  PciConfigSpace& space_;
  uint32_t address_ = 0;
};

}  // namespace sim
