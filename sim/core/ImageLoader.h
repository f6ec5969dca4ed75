// Loads a host-built driver image. Every load maps a private copy of the shared
// object, so each image, and each boot of it, starts with its own zeroed library
// globals, exactly as a freshly loaded firmware image does.
#pragma once

#include <DriverSupportLib/Uefi.h>

#include <cstdint>
#include <string>

struct SimHostInterface;

namespace sim {

class LoadedImage {
 public:
  // Loads path; on failure error says why and the image is not usable.
  LoadedImage(const std::string& path, const SimHostInterface* host, std::string* error);
  ~LoadedImage();
  LoadedImage(const LoadedImage&) = delete;
  LoadedImage& operator=(const LoadedImage&) = delete;

  bool Loaded() const { return entry_ != nullptr; }
  const std::string& Name() const { return name_; }
  EFI_IMAGE_ENTRY_POINT Entry() const { return entry_; }
  EFI_HANDLE Handle() const { return handle_; }
  void SetHandle(EFI_HANDLE handle) { handle_ = handle; }
  // Where the image's segments lie in this process: [CodeBegin, CodeEnd).
  uintptr_t CodeBegin() const { return codeBegin_; }
  uintptr_t CodeEnd() const { return codeEnd_; }

 private:
  std::string name_;
  void* library_ = nullptr;
  int fd_ = -1;
  EFI_IMAGE_ENTRY_POINT entry_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  uintptr_t codeBegin_ = 0;
  uintptr_t codeEnd_ = 0;
};

// The image's name: its file name without directory and extension.
std::string ImageName(const std::string& path);

}  // namespace sim
