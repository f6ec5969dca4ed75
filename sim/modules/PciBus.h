// Stand-in for the firmware's PCI bus driver, as far as this board's drivers see
// it: once the drivers have run, it publishes every function of the board's PCI
// configuration space as a device handle with its device path and
// EFI_PCI_IO_PROTOCOL, one after the other in bus, device and function order, as
// a bus driver does when the boot manager connects the root bridge. Each protocol
// reaches its own function's configuration space and tells its location;
// BAR-relative memory and I/O, DMA mapping and attributes are not offered
// (EFI_UNSUPPORTED).
//
// A controller driver (the disk bus stand-ins) opens a function's PCI I/O
// BY_DRIVER on that handle. On a board without this stand-in, the disk bus
// stand-ins publish their controller's function themselves, with the same PCI
// I/O (Make, Publish), so that each function has one PCI I/O either way.
#pragma once

#include <DriverSupportLib/Uefi.h>
#include <Protocol/DevicePath.h>
#include <Protocol/PciIo.h>

#include <functional>
#include <memory>
#include <vector>

#include "hw/PciConfigSpace.h"

namespace sim {

class DxeCore;

#pragma pack(push, 1)
// The function's device path: its PCI node and the end node.
struct PciFunctionPath {
  PCI_DEVICE_PATH pci;
  EFI_DEVICE_PATH_PROTOCOL end;
};
#pragma pack(pop)
static_assert(sizeof(PciFunctionPath) == 10, "a PCI node and the end node, back to back");

struct PciDevice {
  EFI_PCI_IO_PROTOCOL protocol;  // first: the protocol's self pointer leads here
  PciConfigSpace* space;
  uint8_t bus;
  uint8_t device;
  uint8_t function;
  PciFunctionPath path;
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
  // The function at that place as this boot last published it, or null.
  const PciDevice* Find(PciLocation at) const;
  // Before each device's installation (whose notifications run inside it).
  std::function<void(const PciDevice&)> onPublishing;

  // One function's PCI I/O and device path, not yet on a handle.
  static std::unique_ptr<PciDevice> Make(PciConfigSpace& space, PciLocation at);
  // Puts them on a new handle (device.handle): the path first, so that whoever
  // watches for PCI I/O finds the whole device.
  static void Publish(DxeCore& core, PciDevice& device);

 private:
  std::vector<std::unique_ptr<PciDevice>> devices_;
};

}  // namespace sim
