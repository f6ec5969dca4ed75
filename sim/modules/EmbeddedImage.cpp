/*
 * Keeps images in buffers with an identity in front and answers lookups by selector, vendor and
 * device. A call through the protocol enters at FindImageThunk, which forwards to the module in
 * gInstalled, and Find then records the outcome. Install has to run before the protocol's function
 * can find anything.
 */
#include "EmbeddedImage.h"

#include <cstring>

#include "core/DxeCore.h"
#include "core/Guid.h"

namespace sim {

namespace {

// The protocol's function takes no instance: it reaches the module installed last.
EmbeddedImage* gInstalled = nullptr;

EFI_STATUS EFIAPI FindImageThunk(UINT32 selector, UINT16 vendorId, UINT16 deviceId, void** image, UINTN* size) {
  if (gInstalled == nullptr) return EFI_NOT_FOUND;
  return gInstalled->Find(selector, vendorId, deviceId, image, size);
}

}  // namespace

void EmbeddedImage::Add(uint32_t selector, uint16_t vendorId, uint16_t deviceId, std::vector<uint8_t> content) {
  auto image = std::make_unique<Image>(Image{selector, vendorId, deviceId, {}});
  image->buffer.resize(kIdentitySize);
  // On a little-endian machine, vendor 0x1234, device 0x5678 and selector 1 give the bytes 34 12
  // 78 56 01 00 00 00, followed by the content.
  std::memcpy(image->buffer.data(), &vendorId, 2);
  std::memcpy(image->buffer.data() + 2, &deviceId, 2);
  std::memcpy(image->buffer.data() + 4, &selector, 4);
  image->buffer.insert(image->buffer.end(), content.begin(), content.end());
  images_.push_back(std::move(image));
}

EmbeddedImage::~EmbeddedImage() {
  // A module installed later may have taken over, and its registration must survive this one's
  // end.
  if (gInstalled == this) gInstalled = nullptr;
}

void EmbeddedImage::Install(DxeCore& core) {
  NameGuid(EMBEDDED_IMAGE_PROTOCOL_GUID, "EmbeddedImageProtocol");
  protocol_.FindImage = FindImageThunk;
  gInstalled = this;
  lookups_.clear();
  EFI_HANDLE handle = nullptr;
  core.Handles().Install(&handle, EMBEDDED_IMAGE_PROTOCOL_GUID, &protocol_);
}

// Compares the key fields, not the buffer, so an image is still found after its device ID field
// was changed.
const EmbeddedImage::Image* EmbeddedImage::Locate(uint32_t selector, uint16_t vendorId, uint16_t deviceId) const {
  for (const auto& image : images_) {
    if (image->selector == selector && image->vendorId == vendorId && image->deviceId == deviceId) return image.get();
  }
  return nullptr;
}

EFI_STATUS EmbeddedImage::Find(uint32_t selector, uint16_t vendorId, uint16_t deviceId, void** image, UINTN* size) {
  EFI_STATUS status = EFI_NOT_FOUND;
  if (image == nullptr || size == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else if (const Image* found = Locate(selector, vendorId, deviceId)) {
    // The caller gets a writable pointer because it may change the device ID field in front of the
    // image.
    auto* buffer = const_cast<uint8_t*>(found->buffer.data());
    *image = buffer + kIdentitySize;
    *size = found->buffer.size() - kIdentitySize;
    status = EFI_SUCCESS;
  }
  // Failed and invalid lookups are recorded too, before the callback runs.
  lookups_.push_back({selector, vendorId, deviceId, status});
  if (onLookup) onLookup(lookups_.back());
  return status;
}

uint16_t EmbeddedImage::DeviceIdField(uint32_t selector, uint16_t vendorId, uint16_t deviceId) const {
  const Image* image = Locate(selector, vendorId, deviceId);
  if (image == nullptr) return 0;
  uint16_t field;
  // The field lies 6 bytes before the content: 8 - 6 = offset 2 in the buffer.
  std::memcpy(&field, image->buffer.data() + kIdentitySize - kEmbeddedImageDeviceIdOffset, sizeof field);
  return field;
}

}  // namespace sim
