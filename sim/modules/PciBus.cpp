/*
 * Gives PCI functions a PCI I/O protocol and a device path, and puts them on handles. Enumerate
 * walks the configuration space and, for each function, has Make build a PciDevice, keeps it in
 * devices_, calls the hook and lets Publish install it. Later calls through the protocol cast its
 * self pointer back to the PciDevice, which holds the location and the configuration space to use.
 */
#include "PciBus.h"

#include <cstring>

#include "core/DxeCore.h"
#include "core/Guid.h"

namespace sim {

namespace {

// Valid only for a protocol embedded in a PciDevice, where it is the first member; a copied
// protocol structure would lead to foreign memory.
PciDevice& DeviceOf(EFI_PCI_IO_PROTOCOL* self) { return *reinterpret_cast<PciDevice*>(self); }

// Configuration accesses of one function: count elements of the width, within
// its 256 bytes.
EFI_STATUS ConfigAccess(bool write, EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                        UINTN count, void* buffer) {
  // The width limit also turns away the FIFO and fill widths, whose values come after the plain
  // ones.
  if (self == nullptr || buffer == nullptr || width > EfiPciIoWidthUint64 || count == 0) {
    return EFI_INVALID_PARAMETER;
  }
  const unsigned size = 1u << width;
  // Bounding count first keeps the product small. A 4-byte access at 0xFC ends at 0x100 and
  // passes; at 0xFE it would end at 0x102 and is refused before any element is transferred.
  if (count > PciFunction::kConfigSize || offset + uint64_t(count) * size > PciFunction::kConfigSize) {
    return EFI_UNSUPPORTED;
  }
  PciDevice& d = DeviceOf(self);
  auto* bytes = static_cast<uint8_t*>(buffer);
  for (UINTN i = 0; i < count; ++i) {
    const uint16_t reg = uint16_t(offset + i * size);
    if (write) {
      // Cleared first because the copy fills only the low bytes when the element is narrower than
      // 8 bytes.
      uint64_t value = 0;
      std::memcpy(&value, bytes + i * size, size);
      d.space->Write(d.bus, d.device, d.function, reg, size, value);
    } else {
      const uint64_t value = d.space->Read(d.bus, d.device, d.function, reg, size);
      std::memcpy(bytes + i * size, &value, size);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciRead(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                          void* buffer) {
  return ConfigAccess(false, self, width, offset, count, buffer);
}

EFI_STATUS EFIAPI PciWrite(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                           void* buffer) {
  return ConfigAccess(true, self, width, offset, count, buffer);
}

EFI_STATUS EFIAPI NoBarAccess(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, void*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI NoPoll(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64, UINT64, UINT64,
                         UINT64*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus, UINTN* device, UINTN* function) {
  if (self == nullptr || segment == nullptr || bus == nullptr || device == nullptr || function == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const PciDevice& d = DeviceOf(self);
  *segment = 0;
  *bus = d.bus;
  *device = d.device;
  *function = d.function;
  return EFI_SUCCESS;
}

}  // namespace

std::unique_ptr<PciDevice> PciBus::Make(PciConfigSpace& space, PciLocation at) {
  auto device = std::make_unique<PciDevice>();
  std::memset(&device->protocol, 0, sizeof device->protocol);
  device->protocol.PollMem = NoPoll;
  device->protocol.PollIo = NoPoll;
  device->protocol.Mem = {NoBarAccess, NoBarAccess};
  device->protocol.Io = {NoBarAccess, NoBarAccess};
  device->protocol.Pci = {PciRead, PciWrite};
  device->protocol.GetLocation = GetLocation;
  // Only the address is kept, so the configuration space must outlive the device.
  device->space = &space;
  device->bus = at.bus;
  device->device = at.device;
  device->function = at.function;
  // The PCI node stores the function before the device, the reverse of the usual order of
  // speaking.
  device->path.pci = {{HARDWARE_DEVICE_PATH, HW_PCI_DP, {sizeof(PCI_DEVICE_PATH), 0}}, at.function, at.device};
  device->path.end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}};
  device->handle = nullptr;
  return device;
}

void PciBus::Publish(DxeCore& core, PciDevice& device) {
  NameGuid(EFI_PCI_IO_PROTOCOL_GUID, "PciIoProtocol");
  // A null handle asks for a new one; the first install fills it in and the second adds PCI I/O to
  // that same handle.
  device.handle = nullptr;
  core.Handles().Install(&device.handle, EFI_DEVICE_PATH_PROTOCOL_GUID, &device.path);
  core.Handles().Install(&device.handle, EFI_PCI_IO_PROTOCOL_GUID, &device.protocol);
}

const PciDevice* PciBus::Find(PciLocation at) const {
  // Searches from the newest entry, because a repeated Enumerate appends the same functions again
  // and the last published one counts.
  for (auto it = devices_.rbegin(); it != devices_.rend(); ++it) {
    const PciDevice& d = **it;
    if (d.bus == at.bus && d.device == at.device && d.function == at.function) return &d;
  }
  return nullptr;
}

void PciBus::Enumerate(DxeCore& core, PciConfigSpace& space) {
  for (const PciConfigSpace::Place& place : space.Functions()) {
    // Stored before publishing, so that a notification running inside Publish can already Find the
    // device.
    devices_.push_back(Make(space, {place.bus, place.device, place.function}));
    // Refers to the heap object, not to the vector's element, so it stays good even if devices_
    // grows meanwhile.
    PciDevice& published = *devices_.back();
    if (onPublishing) onPublishing(published);
    Publish(core, published);
  }
}

}  // namespace sim
