// Reads a firmware volume, as a DXE core's dispatcher finds one: the header
// (signature, file system, length, block map, checksum, erase polarity), then
// each file (alignment, header and data checksums, state) and the sections of
// its driver files, also those inside GUID-defined sections: LZMA-compressed
// ones are extracted (LzmaDecoder.h). The board starts the driver files of a
// volume when their dependency expressions hold (DependencyExpression.h).
#pragma once

#include <DriverSupportLib/Uefi.h>
#include <Protocol/FirmwareVolume2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct VolumeImageFile {
  EFI_GUID name{};
  uint8_t type = 0;
  // The user-interface section's text; empty when the file has none.
  std::string uiName;
  bool hasPe32 = false;
  bool hasDependencies = false;
  std::vector<uint8_t> dependencies;  // the DXE dependency section's body
  // Why the file's sections cannot be read (the first reason found, such as an
  // LZMA section that does not extract); empty when they can.
  std::string problem;
};

struct VolumeImage {
  uint64_t length = 0;
  uint32_t attributes = 0;
  std::vector<VolumeImageFile> files;

  // The volume in the bytes, or nullopt with the reason in *error. A damaged
  // header or file header makes the whole volume unreadable, as it would for a
  // dispatcher; a damaged section only marks its file.
  static std::optional<VolumeImage> Read(const std::vector<uint8_t>& bytes, std::string* error);
  static std::optional<VolumeImage> ReadFile(const std::string& path, std::string* error);
};

}  // namespace sim
