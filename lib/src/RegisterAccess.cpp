/*
 * Builds indexed-register, 16-bit port and PCI configuration accesses from single port operations.
 * The paired-port routines select first and then move data, so nothing else may reselect between
 * the two steps.
 */
#include <DriverSupportLib/HwAccess.h>

UINT8 IndexedRead8(UINT16 basePort, UINT8 index) {
  PortOut8(basePort, index);
  return PortIn8(basePort + 1);
}

UINT8 IndexedWrite8(UINT16 basePort, UINT8 index, UINT8 value) {
  PortOut8(basePort, index);
  return PortOut8(basePort + 1, value);
}

// Set bits win over cleared ones: old 0xF0, clearMask 0x30 and setBits 0x10 write 0xD0.
UINT8 IndexedModify8(UINT16 basePort, UINT8 index, UINT8 setBits, UINT8 clearMask) {
  PortOut8(basePort, index);
  const UINT8 old = PortIn8(basePort + 1);
  return IndexedWrite8(basePort, index, UINT8((old & ~clearMask) | setBits));
}

UINT16 PortModify16(UINT16 port, UINT16 setBits, UINT16 clearMask) {
  const UINT16 old = PortIn16(port);
  return PortOut16(port, UINT16((old & ~clearMask) | setBits));
}

namespace {
constexpr UINT16 kPciConfigAddressPort = 0xCF8;
constexpr UINT16 kPciConfigDataPort = 0xCFC;
}  // namespace

void PciCf8Select(UINT64 pciAddress) {
  const UINT32 reg = UINT32(pciAddress) & 0xFF;
  // Masked to their hardware widths so a stray bit cannot reach the bus number.
  const UINT32 function = (UINT32(pciAddress) >> 8) & 0x07;
  const UINT32 device = (UINT32(pciAddress) >> 16) & 0x1F;
  const UINT32 bus = (UINT32(pciAddress) >> 24) & 0xFF;
  // Bit 31 enables the configuration cycle. Address 0x1F0344 (device 0x1F, function 3, register
  // 0x44) gives 0x8000FB44.
  PortOut32(kPciConfigAddressPort, 0x80000000u | (bus << 16) | (device << 11) | (function << 8) | (reg & 0xFC));
}

UINT8 PciCf8Read8(UINT64 pciAddress) {
  PciCf8Select(pciAddress);
  // The byte lane follows the low two register bits.
  return PortIn8(UINT16(kPciConfigDataPort | (pciAddress & 3)));
}

// The low two address bits are dropped, so register 0x46 reads the dword at 0x44.
UINT32 PciCf8Read32(UINT64 pciAddress) {
  PciCf8Select(pciAddress);
  return PortIn32(kPciConfigDataPort);
}

// Masking keeps the shift defined: a count of 64 returns value unchanged, not zero.
UINT64 ShiftRight64(UINT64 value, UINT32 count) { return value >> (count & 63); }
