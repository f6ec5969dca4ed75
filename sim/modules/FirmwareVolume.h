// Stand-in for a firmware volume as the firmware's volume driver publishes it:
// files named by GUID, each a list of leaf sections, behind one
// EFI_FIRMWARE_VOLUME2_PROTOCOL instance. Reads only: writing files, volume
// attributes and volume information are not offered.
//
// What it models: ReadFile (presence and size query with a null buffer, the file
// body with its section headers into a caller's or a newly allocated buffer),
// ReadSection (a section's data by type and instance, same two buffer forms),
// GetNextFile. What it does not: encapsulation sections, file alignment,
// authentication (every read reports status 0).
#pragma once

#include <DriverSupportLib/Uefi.h>
#include <Protocol/FirmwareVolume2.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

class DxeCore;
class FirmwareVolume;

// The protocol record first, so that a function's self pointer leads back to its
// volume.
struct FirmwareVolumeInstance {
  EFI_FIRMWARE_VOLUME2_PROTOCOL protocol;
  FirmwareVolume* owner;
};
static_assert(offsetof(FirmwareVolumeInstance, protocol) == 0);

struct FirmwareSection {
  EFI_SECTION_TYPE type = EFI_SECTION_RAW;
  std::vector<uint8_t> data;
};

struct FirmwareFile {
  EFI_GUID name{};
  EFI_FV_FILETYPE type = EFI_FV_FILETYPE_FREEFORM;
  std::vector<FirmwareSection> sections;
};

// The body ReadFile returns: each section behind its header, on 4-byte
// boundaries; a section too large for the 24-bit size uses the extended header.
std::vector<uint8_t> FileBody(const FirmwareFile& file);

// A file as a board profile names it, "GUID:SOURCE" with SOURCE one of
//   @PATH      one raw section holding the bytes of that host file
//   bytes=N    one raw section of N bytes counting up from 0 (wrapping at 256)
//   absent     no such file
// *file gets the file; *absent tells a removal. False with *error for bad text.
bool ParseFirmwareFile(const std::string& text, FirmwareFile* file, bool* absent, std::string* error);
// N bytes counting up from 0, wrapping at 256: a blob whose every byte is known.
std::vector<uint8_t> CountingBytes(size_t size);

// One read, as the board's log shows it.
struct FirmwareVolumeRead {
  enum class Kind : uint8_t { FileInfo, File, Section };
  Kind kind;
  EFI_GUID file;
  EFI_SECTION_TYPE sectionType;  // Section reads only
  UINTN instance;                // Section reads only
  EFI_STATUS status;
  UINTN size;  // what *BufferSize says afterwards
};

class FirmwareVolume {
 public:
  FirmwareVolume();
  FirmwareVolume(const FirmwareVolume&) = delete;
  FirmwareVolume& operator=(const FirmwareVolume&) = delete;

  // A file of the same name is replaced.
  void AddFile(FirmwareFile file);
  bool RemoveFile(const EFI_GUID& name);
  const FirmwareFile* FindFile(const EFI_GUID& name) const;
  const std::vector<FirmwareFile>& Files() const { return files_; }

  // Publishes the volume on a new handle of this boot's handle database; the
  // buffers it allocates for callers come from that core's pool.
  void Install(DxeCore& core);
  EFI_FIRMWARE_VOLUME2_PROTOCOL* Protocol() { return &instance_.protocol; }
  EFI_HANDLE Handle() const { return handle_; }

  // Called after each read.
  std::function<void(const FirmwareVolumeRead&)> onRead;

  // --- The protocol's functions, reached through the instance ----------------------
  EFI_STATUS ReadFile(const EFI_GUID* name, void** buffer, UINTN* bufferSize, EFI_FV_FILETYPE* foundType,
                      EFI_FV_FILE_ATTRIBUTES* fileAttributes, UINT32* authenticationStatus);
  EFI_STATUS ReadSection(const EFI_GUID* name, EFI_SECTION_TYPE sectionType, UINTN sectionInstance, void** buffer,
                         UINTN* bufferSize, UINT32* authenticationStatus);
  EFI_STATUS GetNextFile(void* key, EFI_FV_FILETYPE* fileType, EFI_GUID* name, EFI_FV_FILE_ATTRIBUTES* attributes,
                         UINTN* size);

 private:
  // Hands out data the PI way: a pool buffer when *buffer is null, else the
  // caller's buffer filled as far as *bufferSize allows.
  EFI_STATUS Deliver(const uint8_t* data, size_t size, void** buffer, UINTN* bufferSize);
  void Report(const FirmwareVolumeRead& read) const {
    if (onRead) onRead(read);
  }

  FirmwareVolumeInstance instance_{};
  DxeCore* core_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  std::vector<FirmwareFile> files_;
};

}  // namespace sim
