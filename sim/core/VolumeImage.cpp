#include "VolumeImage.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "Guid.h"
#include "LzmaDecoder.h"

namespace sim {

namespace {

// Second firmware file system: 8C8CE578-8A3D-4F1C-9935-896185C32DD3.
constexpr EFI_GUID kFileSystem2 = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
constexpr uint32_t kVolumeSignature = 0x4856465F;  // "_FVH"
constexpr size_t kVolumeHeaderFixed = 56;          // up to the block map
constexpr uint32_t kErasePolarity = 0x00000800;
constexpr size_t kFileHeaderSize = 24;
constexpr size_t kFileAlignment = 8;
constexpr uint8_t kFileLargeFile = 0x01;
constexpr uint8_t kFileChecksummed = 0x40;
constexpr uint8_t kFixedChecksum = 0xAA;
// State bits as set (polarity applied): header construction, header valid,
// data valid; marked for update, deleted, header invalid.
constexpr uint8_t kStateHeaderValid = 0x02;
constexpr uint8_t kStateDataValid = 0x04;
constexpr uint8_t kStateDeleted = 0x10;
constexpr uint8_t kStateHeaderInvalid = 0x20;
constexpr size_t kSectionHeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
constexpr uint32_t kSectionExtendedSize = 0xFFFFFF;
// A GUID-defined section: the common header, the GUID that names its format,
// the offset of its data from the section's start and its attributes.
constexpr uint8_t kSectionGuidDefined = 0x02;
constexpr size_t kGuidDefinedHeaderSize = 24;
constexpr uint16_t kGuidedProcessingRequired = 0x0001;
// LZMA-compressed sections: EE4E5898-3914-4259-9D6E-DC7BD79403CF.
constexpr EFI_GUID kLzmaSection = {0xEE4E5898, 0x3914, 0x4259, {0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF}};
// Sections inside sections: deeper nesting than this is refused, not followed.
constexpr int kMaxEncapsulation = 4;
// What a compressed section may decompress to: more than any section's 24-bit
// size can hold is taken for a damaged header, not allocated.
constexpr size_t kMaxDecompressed = 0xFFFFFF;

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le24(const uint8_t* p) { return p[0] | p[1] << 8 | uint32_t(p[2]) << 16; }
uint32_t Le32(const uint8_t* p) { return Le24(p) | uint32_t(p[3]) << 24; }
uint64_t Le64(const uint8_t* p) { return Le32(p) | uint64_t(Le32(p + 4)) << 32; }
size_t AlignUp(size_t value, size_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

std::string At(size_t offset) {
  char text[24];
  std::snprintf(text, sizeof text, " at 0x%zX", offset);
  return text;
}

void ReadSections(const uint8_t* data, size_t size, VolumeImageFile* file, const std::string& where, int depth);

// The first problem found is the one reported.
void Refuse(VolumeImageFile* file, std::string problem) {
  if (file->problem.empty()) file->problem = std::move(problem);
}

// A GUID-defined section: an LZMA one is decompressed and its sections read; one
// of another format is read in place unless it says it needs processing, which
// this board cannot do.
void ReadGuidDefined(const uint8_t* section, size_t length, VolumeImageFile* file, const std::string& where,
                     int depth) {
  if (length < kGuidDefinedHeaderSize) {
    Refuse(file, "GUID-defined section" + where + " is shorter than its header");
    return;
  }
  EFI_GUID format;
  std::memcpy(&format, section + kSectionHeaderSize, sizeof format);
  const uint16_t dataOffset = Le16(section + 20);
  const uint16_t attributes = Le16(section + 22);
  if (dataOffset < kGuidDefinedHeaderSize || dataOffset > length) {
    Refuse(file,
           "GUID-defined section" + where + ": data offset " + std::to_string(dataOffset) + " is outside the section");
    return;
  }
  if (depth >= kMaxEncapsulation) {
    Refuse(file, "GUID-defined section" + where + " is nested too deeply");
    return;
  }
  const uint8_t* data = section + dataOffset;
  const size_t dataSize = length - dataOffset;
  if (SameGuid(format, kLzmaSection)) {
    std::string error;
    const auto sections = DecodeLzmaAlone(data, dataSize, kMaxDecompressed, &error);
    if (!sections) {
      Refuse(file, "LZMA section" + where + ": " + error);
      return;
    }
    ReadSections(sections->data(), sections->size(), file, " in the LZMA section" + where, depth + 1);
  } else if ((attributes & kGuidedProcessingRequired) != 0) {
    Refuse(file, "GUID-defined section" + where + " of format " + GuidText(format) +
                     " needs processing that this board cannot do");
  } else {
    ReadSections(data, dataSize, file, " in the GUID-defined section" + where, depth + 1);
  }
}

// The sections of one file, or of a section that holds sections: names,
// expressions and images. A section that does not fit stops the walk; one whose
// contents cannot be read does not, so the file's name is still found.
void ReadSections(const uint8_t* data, size_t size, VolumeImageFile* file, const std::string& where, int depth) {
  size_t at = 0;
  while (at + kSectionHeaderSize <= size) {
    const uint32_t length = Le24(data + at);
    const uint8_t type = data[at + 3];
    if (length == kSectionExtendedSize || length < kSectionHeaderSize || length > size - at) {
      Refuse(file, "section" + At(at) + where + " does not fit " + (depth == 0 ? "the file" : "its container"));
      return;
    }
    const uint8_t* body = data + at + kSectionHeaderSize;
    const size_t bodySize = length - kSectionHeaderSize;
    if (type == kSectionGuidDefined) {
      ReadGuidDefined(data + at, length, file, At(at) + where, depth);
    } else if (type == EFI_SECTION_PE32) {
      file->hasPe32 = true;
    } else if (type == EFI_SECTION_DXE_DEPEX) {
      file->hasDependencies = true;
      file->dependencies.assign(body, body + bodySize);
    } else if (type == EFI_SECTION_USER_INTERFACE) {
      std::string name;
      for (size_t i = 0; i + 1 < bodySize; i += 2) {
        const uint16_t c = Le16(body + i);
        if (c == 0) break;
        name.push_back(c < 0x80 ? char(c) : '?');
      }
      file->uiName = name;
    }
    at = AlignUp(at + length, 4);
  }
}

}  // namespace

std::optional<VolumeImage> VolumeImage::Read(const std::vector<uint8_t>& bytes, std::string* error) {
  const uint8_t* v = bytes.data();
  if (bytes.size() < kVolumeHeaderFixed + 16 || Le32(v + 40) != kVolumeSignature) {
    *error = "no firmware volume header";
    return std::nullopt;
  }
  EFI_GUID fileSystem;
  std::memcpy(&fileSystem, v + 16, sizeof fileSystem);
  VolumeImage volume;
  volume.length = Le64(v + 32);
  volume.attributes = Le32(v + 44);
  const size_t headerLength = Le16(v + 48);
  if (!SameGuid(fileSystem, kFileSystem2)) {
    *error = "file system " + GuidText(fileSystem) + " is not the second firmware file system";
    return std::nullopt;
  }
  if (volume.length != bytes.size()) {
    *error =
        "the header says " + std::to_string(volume.length) + " bytes, the file holds " + std::to_string(bytes.size());
    return std::nullopt;
  }
  if (headerLength < kVolumeHeaderFixed + 8 || headerLength % 2 != 0 || headerLength > bytes.size()) {
    *error = "header length " + std::to_string(headerLength);
    return std::nullopt;
  }
  uint16_t sum = 0;
  for (size_t i = 0; i < headerLength; i += 2) sum = uint16_t(sum + Le16(v + i));
  if (sum != 0) {
    *error = "volume header checksum";
    return std::nullopt;
  }
  uint64_t covered = 0;
  size_t map = kVolumeHeaderFixed;
  for (;; map += 8) {
    if (map + 8 > headerLength) {
      *error = "block map without its terminator";
      return std::nullopt;
    }
    const uint32_t count = Le32(v + map);
    const uint32_t length = Le32(v + map + 4);
    if (count == 0 && length == 0) break;
    covered += uint64_t(count) * length;
  }
  if (covered != volume.length) {
    *error = "the block map covers " + std::to_string(covered) + " bytes";
    return std::nullopt;
  }
  const bool polarity = (volume.attributes & kErasePolarity) != 0;
  const uint8_t erased = polarity ? 0xFF : 0x00;

  // Files start after the extended header when there is one.
  const uint16_t extOffset = Le16(v + 52);
  size_t offset = headerLength;
  if (extOffset != 0) {
    if (size_t(extOffset) + 20 > bytes.size() || Le32(v + extOffset + 16) > bytes.size() - extOffset) {
      *error = "extended header" + At(extOffset) + " does not fit the volume";
      return std::nullopt;
    }
    offset = size_t(extOffset) + Le32(v + extOffset + 16);
  }
  for (offset = AlignUp(offset, kFileAlignment); offset + kFileHeaderSize <= bytes.size();
       offset = AlignUp(offset, kFileAlignment)) {
    const uint8_t* h = v + offset;
    bool blank = true;
    for (size_t i = 0; i < kFileHeaderSize; ++i) blank = blank && h[i] == erased;
    if (blank) break;  // free space from here on
    VolumeImageFile file;
    std::memcpy(&file.name, h, sizeof file.name);
    file.type = h[18];
    const uint8_t attributes = h[19];
    const uint32_t size = Le24(h + 20);
    const uint8_t state = polarity ? uint8_t(~h[23]) : h[23];
    uint8_t headerSum = 0;
    for (size_t i = 0; i < kFileHeaderSize; ++i) {
      if (i != 17 && i != 23) headerSum = uint8_t(headerSum + h[i]);
    }
    const std::string where = "file " + GuidText(file.name) + At(offset);
    if (headerSum != 0) {
      *error = where + ": header checksum";
      return std::nullopt;
    }
    if ((attributes & kFileLargeFile) != 0 || size < kFileHeaderSize || size > bytes.size() - offset) {
      *error = where + ": size " + std::to_string(size) + " does not fit the volume";
      return std::nullopt;
    }
    // A file counts when its header and data are valid and it was neither
    // deleted nor marked invalid.
    const bool valid = (state & kStateHeaderInvalid) == 0 && (state & kStateDeleted) == 0 &&
                       (state & kStateHeaderValid) != 0 && (state & kStateDataValid) != 0;
    const uint8_t* data = h + kFileHeaderSize;
    const size_t dataSize = size - kFileHeaderSize;
    if (valid && file.type != EFI_FV_FILETYPE_FFS_PAD) {
      if ((attributes & kFileChecksummed) != 0) {
        uint8_t dataSum = h[17];
        for (size_t i = 0; i < dataSize; ++i) dataSum = uint8_t(dataSum + data[i]);
        if (dataSum != 0) {
          *error = where + ": data checksum";
          return std::nullopt;
        }
      } else if (h[17] != kFixedChecksum) {
        *error = where + ": data checksum is not the fixed 0xAA";
        return std::nullopt;
      }
      ReadSections(data, dataSize, &file, "", 0);
      volume.files.push_back(std::move(file));
    }
    offset += size;
  }
  return volume;
}

std::optional<VolumeImage> VolumeImage::ReadFile(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot open";
    return std::nullopt;
  }
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto volume = Read(bytes, error);
  if (!volume) *error = path + ": " + *error;
  return volume;
}

}  // namespace sim
