// Stand-in for the firmware module that carries images for PCI devices and
// finds them through the embedded-image protocol. Each image is kept in a buffer
// that begins with an 8-byte identity (vendor ID, device ID, selector); the
// address handed out is just past it, so the image's device ID field lies 6
// bytes before that address. What the images contain is not modelled.
#pragma once

#include <DriverSupportLib/Uefi.h>
#include <Protocol/EmbeddedImage.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace sim {

class DxeCore;

class EmbeddedImage {
 public:
  static constexpr size_t kIdentitySize = 8;

  EmbeddedImage() = default;
  ~EmbeddedImage();
  EmbeddedImage(const EmbeddedImage&) = delete;
  EmbeddedImage& operator=(const EmbeddedImage&) = delete;

  // An image found by (selector, vendor, device); its device ID field starts as
  // that device.
  void Add(uint32_t selector, uint16_t vendorId, uint16_t deviceId, std::vector<uint8_t> content);
  // Publishes the protocol on a new handle of this boot's handle database; the
  // protocol's function (which gets no instance) answers from the module
  // installed last.
  void Install(DxeCore& core);
  EMBEDDED_IMAGE_PROTOCOL* Protocol() { return &protocol_; }

  // The device ID field of the image found by that key as it is now; 0 when no
  // image has the key.
  uint16_t DeviceIdField(uint32_t selector, uint16_t vendorId, uint16_t deviceId) const;
  // Lookups made, in order.
  struct Lookup {
    uint32_t selector;
    uint16_t vendorId;
    uint16_t deviceId;
    EFI_STATUS status;
  };
  const std::vector<Lookup>& Lookups() const { return lookups_; }
  // After each lookup.
  std::function<void(const Lookup&)> onLookup;

  EFI_STATUS Find(uint32_t selector, uint16_t vendorId, uint16_t deviceId, void** image, UINTN* size);

 private:
  struct Image {
    uint32_t selector;
    uint16_t vendorId;
    uint16_t deviceId;  // the key; the field in the buffer may change
    std::vector<uint8_t> buffer;
  };
  const Image* Locate(uint32_t selector, uint16_t vendorId, uint16_t deviceId) const;

  EMBEDDED_IMAGE_PROTOCOL protocol_{};
  // Buffers stay put while images are added: pointers handed out remain valid.
  std::vector<std::unique_ptr<Image>> images_;
  std::vector<Lookup> lookups_;
};

}  // namespace sim
