// Stand-in for the firmware's PCI host bridge driver: one root bridge I/O
// protocol (segment 0) whose configuration, memory and I/O accesses reach the
// board's PCI configuration space, MMIO bus and port bus. The buffer-mapping,
// copy and attribute services are not offered (EFI_UNSUPPORTED): no driver of
// this board uses them.
#pragma once

#include <DriverSupportLib/BootScript.h>

namespace sim {

class DxeCore;

class PciRootBridgeIo {
 public:
  PciRootBridgeIo();
  // Publishes the protocol on a handle of its own in this boot's database.
  void Install(DxeCore& core);
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* Protocol() { return &protocol_; }

 private:
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL protocol_{};
};

}  // namespace sim
