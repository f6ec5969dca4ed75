// Stand-in for the firmware's PCI bus driver, as far as this board's drivers see
// it: once the drivers have run, it publishes every function of the board's PCI
// configuration space as a device handle with EFI_PCI_IO_PROTOCOL, one after the
// other in bus, device and function order, as a bus driver does when the boot
// manager connects the root bridge. Each protocol reaches its own function's
// configuration space; BAR-relative memory and I/O, DMA mapping and attributes
// are not offered (EFI_UNSUPPORTED).
#pragma once

#include <DriverSupportLib/Uefi.h>
#include <Protocol/PciIo.h>

#include <functional>
#include <memory>
#include <vector>

#include "hw/PciConfigSpace.h"

namespace sim {

class DxeCore;

struct PciDevice {
  EFI_PCI_IO_PROTOCOL protocol;  // first: the protocol's self pointer leads here
  PciConfigSpace* space;
  uint8_t bus;
  uint8_t device;
  uint8_t function;
  EFI_HANDLE handle;
};
static_assert(offsetof(PciDevice, protocol) == 0);

class PciBus {
 public:
  // Publishes one new handle per function; each installation is seen by protocol
  // notifications at once. A second call publishes the functions again.
  void Enumerate(DxeCore& core, PciConfigSpace& space);
  // A new boot: the handles of the last one are gone with its core.
  void Forget() { devices_.clear(); }
  const std::vector<std::unique_ptr<PciDevice>>& Devices() const { return devices_; }
  // Before each device's installation (whose notifications run inside it).
  std::function<void(const PciDevice&)> onPublishing;

 private:
  std::vector<std::unique_ptr<PciDevice>> devices_;
};

}  // namespace sim
