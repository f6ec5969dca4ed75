// The PCI functions of QEMU's q35 machine as OVMF shows them with -nodefaults:
// the host bridge at 0:0.0, the ICH9 LPC bridge at 0:1F.0, its SATA (AHCI)
// controller at 0:1F.2 and SMBus controller at 0:1F.3. Only the identity
// registers (IDs, revision, class, header type, and the subsystem IDs QEMU gives
// every function) are modelled, which is all that
// the board's drivers read of a machine they were not written for; the other
// registers hold what is written. The southbridge functions at device 0x14 are
// absent, so their reads come back as all ones. Its HPET is QEMU's (Hpet.h), not
// the southbridge's.
#pragma once

#include <cstdint>

#include "Hpet.h"
#include "PciConfigSpace.h"
#include "PortBus.h"

namespace sim {

struct Q35Chipset {
  struct Function {
    uint8_t device;
    uint8_t function;
    uint16_t vendorId;
    uint16_t deviceId;
    uint8_t revision;
    uint32_t classCode;  // base class, sub-class, programming interface
    uint8_t headerType;
  };
  // QEMU's subsystem vendor and device IDs, the same on every function.
  static constexpr uint32_t kSubsystem = 0x11001AF4;
  static constexpr Function kFunctions[] = {
      {0x00, 0, 0x8086, 0x29C0, 0x00, 0x060000, 0x00},  // host bridge
      {0x1F, 0, 0x8086, 0x2918, 0x02, 0x060100, 0x80},  // LPC (PCI/ISA) bridge, multi-function
      {0x1F, 2, 0x8086, 0x2922, 0x02, 0x010601, 0x00},  // SATA controller, AHCI
      {0x1F, 3, 0x8086, 0x2930, 0x02, 0x0C0500, 0x00},  // SMBus controller
  };

  // QEMU's HPET, in place of the southbridge's.
  static constexpr Hpet::Variant kHpet = Hpet::kQemu;

  // Places the functions' identity registers on bus 0.
  static void Install(PciConfigSpace& pci);
};

// Ports that answer with zeros and ignore writes (q35 at 0xCD6/0xCD7).
class ZeroPorts : public PortDevice {
 public:
  static constexpr uint16_t kFirst = 0xCD6;
  static constexpr uint16_t kLast = 0xCD7;
  // Nothing answers there on q35, so no access width is refused either.
  unsigned AcceptedWidths(uint16_t /*port*/) const override { return kAnyWidth; }
  uint32_t PortRead(uint16_t, unsigned) override { return 0; }
  void PortWrite(uint16_t, unsigned, uint32_t) override {}
};

}  // namespace sim
