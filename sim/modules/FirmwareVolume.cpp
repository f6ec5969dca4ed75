/*
 * Serves a list of files, held in memory, through the firmware volume protocol. Callers enter at
 * the free functions in the protocol record, which find the owning FirmwareVolume from the
 * protocol pointer and forward to its method of the same name. Whole files are laid out anew by
 * FileBody on each read, while a section is delivered straight from its stored data; both go out
 * through Deliver, which follows the protocol's buffer rules. ParseFirmwareFile turns a text
 * description into a file. Install must come before a read that wants its buffer allocated, since
 * the pool belongs to the core.
 */
#include "FirmwareVolume.h"

#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>

#include "core/DxeCore.h"
#include "core/Guid.h"

namespace sim {

namespace {

constexpr size_t kSectionAlignment = 4;
// A 24-bit size of all ones says the size follows in an extended 32-bit field.
constexpr uint32_t kExtendedSizeMark = 0xFFFFFF;
// The common 4-byte header plus the 4-byte extended size.
constexpr size_t kExtendedHeaderSize = 8;

bool SameName(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The cast holds only while the protocol record is at the very start of FirmwareVolumeInstance.
FirmwareVolume& Owner(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self) {
  return *reinterpret_cast<const FirmwareVolumeInstance*>(self)->owner;
}

EFI_STATUS EFIAPI GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, EFI_FV_ATTRIBUTES* attributes) {
  if (attributes == nullptr) return EFI_INVALID_PARAMETER;
  *attributes = EFI_FV2_READ_ENABLE_CAP | EFI_FV2_READ_STATUS;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, EFI_FV_ATTRIBUTES*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, const EFI_GUID* name, void** buffer,
                           UINTN* bufferSize, EFI_FV_FILETYPE* foundType, EFI_FV_FILE_ATTRIBUTES* fileAttributes,
                           UINT32* authenticationStatus) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  return Owner(self).ReadFile(name, buffer, bufferSize, foundType, fileAttributes, authenticationStatus);
}

EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, const EFI_GUID* name,
                              EFI_SECTION_TYPE sectionType, UINTN sectionInstance, void** buffer, UINTN* bufferSize,
                              UINT32* authenticationStatus) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  return Owner(self).ReadSection(name, sectionType, sectionInstance, buffer, bufferSize, authenticationStatus);
}

// The volume is read-only.
EFI_STATUS EFIAPI WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, UINT32, UINT32, void*) { return EFI_WRITE_PROTECTED; }

EFI_STATUS EFIAPI GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, void* key, EFI_FV_FILETYPE* fileType,
                              EFI_GUID* name, EFI_FV_FILE_ATTRIBUTES* attributes, UINTN* size) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  return Owner(self).GetNextFile(key, fileType, name, attributes, size);
}

EFI_STATUS EFIAPI GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, UINTN*, void*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, UINTN, const void*) {
  return EFI_UNSUPPORTED;
}

}  // namespace

std::vector<uint8_t> FileBody(const FirmwareFile& file) {
  std::vector<uint8_t> body;
  for (const FirmwareSection& section : file.sections) {
    // Padding goes in front of a section, so the body does not end in padding: 9 bytes so far
    // become (9 + 3) / 4 * 4 = 12, while 12 stay 12.
    body.resize((body.size() + kSectionAlignment - 1) / kSectionAlignment * kSectionAlignment, 0);
    const size_t small = sizeof(EFI_COMMON_SECTION_HEADER) + section.data.size();
    // The mark itself cannot serve as a size, hence >=. With 0xFFFFFB data bytes the small form
    // would come to exactly 0xFFFFFF, so the extended form is used and the total is 0x1000003.
    const bool extended = small >= kExtendedSizeMark;
    const size_t total = extended ? kExtendedHeaderSize + section.data.size() : small;
    const uint32_t size24 = extended ? kExtendedSizeMark : uint32_t(total);
    body.push_back(uint8_t(size24));
    body.push_back(uint8_t(size24 >> 8));
    body.push_back(uint8_t(size24 >> 16));
    body.push_back(section.type);
    if (extended) {
      for (int i = 0; i < 4; ++i) body.push_back(uint8_t(uint32_t(total) >> (8 * i)));
    }
    body.insert(body.end(), section.data.begin(), section.data.end());
  }
  return body;
}

// The values wrap after 255, so byte 256 is 0 again.
std::vector<uint8_t> CountingBytes(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i);
  return bytes;
}

bool ParseFirmwareFile(const std::string& text, FirmwareFile* file, bool* absent, std::string* error) {
  const size_t colon = text.find(':');
  // Without a colon the whole text is tried as a GUID; the test below refuses it in either case,
  // before colon + 1 is used.
  const auto name = ParseGuid(text.substr(0, colon));
  if (colon == std::string::npos || !name) {
    *error = "a firmware file is GUID:@PATH, GUID:bytes=N or GUID:absent, not '" + text + "'";
    return false;
  }
  const std::string source = text.substr(colon + 1);
  *file = FirmwareFile{*name, EFI_FV_FILETYPE_FREEFORM, {}};
  *absent = source == "absent";
  // Success with no sections: the caller has to look at *absent to tell this from a file that is
  // there but empty.
  if (*absent) return true;
  if (source.rfind('@', 0) == 0) {
    std::ifstream in(source.substr(1), std::ios::binary);
    if (!in) {
      *error = "cannot read " + source.substr(1);
      return false;
    }
    file->sections.push_back({EFI_SECTION_RAW, {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}});
    return true;
  }
  const std::string prefix = "bytes=";
  if (source.rfind(prefix, 0) == 0) {
    try {
      size_t used = 0;
      const std::string count = source.substr(prefix.size());
      // Base 0 takes hex and octal as well, so 0x10 gives 16 bytes. The used count refuses
      // trailing text such as 16k, and a leading minus is refused because stoull would wrap it to
      // a huge value. The largest count plus the 8-byte header is 0xFFFFFFF8, which still fits the
      // size field. Missing digits or an overflow throw and end in the error below.
      const unsigned long long n = std::stoull(count, &used, 0);
      // A section's size field has 32 bits.
      if (used == count.size() && count[0] != '-' && n <= 0xFFFFFFF0ull) {
        file->sections.push_back({EFI_SECTION_RAW, CountingBytes(size_t(n))});
        return true;
      }
    } catch (const std::exception&) {
    }
  }
  *error = "a firmware file is GUID:@PATH, GUID:bytes=N or GUID:absent, not '" + text + "'";
  return false;
}

FirmwareVolume::FirmwareVolume() {
  EFI_FIRMWARE_VOLUME2_PROTOCOL& p = instance_.protocol;
  p.GetVolumeAttributes = sim::GetVolumeAttributes;
  p.SetVolumeAttributes = sim::SetVolumeAttributes;
  // The sim:: prefix is needed: inside the constructor, plain ReadFile would name the member
  // function.
  p.ReadFile = sim::ReadFile;
  p.ReadSection = sim::ReadSection;
  p.WriteFile = sim::WriteFile;
  p.GetNextFile = sim::GetNextFile;
  // Must match the UINTN that GetNextFile reads from and writes to the caller's key.
  p.KeySize = sizeof(UINTN);
  p.ParentHandle = nullptr;
  p.GetInfo = sim::GetInfo;
  p.SetInfo = sim::SetInfo;
  // Calls through the protocol reach the object at this address, so it has to stay where it was
  // constructed.
  instance_.owner = this;
}

void FirmwareVolume::AddFile(FirmwareFile file) {
  for (FirmwareFile& existing : files_) {
    if (SameName(existing.name, file.name)) {
      // Replacing in place keeps the file's position in the GetNextFile order.
      existing = std::move(file);
      return;
    }
  }
  files_.push_back(std::move(file));
}

bool FirmwareVolume::RemoveFile(const EFI_GUID& name) {
  return std::erase_if(files_, [&](const FirmwareFile& f) { return SameName(f.name, name); }) != 0;
}

// The pointer is good only until a file is added or removed.
const FirmwareFile* FirmwareVolume::FindFile(const EFI_GUID& name) const {
  for (const FirmwareFile& f : files_) {
    if (SameName(f.name, name)) return &f;
  }
  return nullptr;
}

void FirmwareVolume::Install(DxeCore& core) {
  NameGuid(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, "FirmwareVolume2Protocol");
  core_ = &core;
  // A null handle asks for a new one, so the handle of an earlier boot is not reused.
  handle_ = nullptr;
  core.Handles().Install(&handle_, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &instance_.protocol);
}

// A null *buffer asks for a pool allocation that the caller then owns; otherwise *bufferSize is
// the room in the caller's buffer. Either way a delivery sets *bufferSize to the full size. A
// failed allocation leaves both untouched.
EFI_STATUS FirmwareVolume::Deliver(const uint8_t* data, size_t size, void** buffer, UINTN* bufferSize) {
  if (*buffer == nullptr) {
    if (core_ == nullptr) return EFI_OUT_OF_RESOURCES;
    void* pool = core_->AllocatePool(EfiBootServicesData, size);
    if (pool == nullptr) return EFI_OUT_OF_RESOURCES;
    if (size != 0) std::memcpy(pool, data, size);
    *buffer = pool;
    *bufferSize = size;
    return EFI_SUCCESS;
  }
  // The room has to be read before the full size overwrites it. For 100 bytes into a buffer of 64,
  // the first 64 are copied, *bufferSize becomes 100 and the warning is returned.
  const size_t room = *bufferSize;
  *bufferSize = size;
  if (room < size) {
    std::memcpy(*buffer, data, room);
    return EFI_WARN_BUFFER_TOO_SMALL;
  }
  if (size != 0) std::memcpy(*buffer, data, size);
  return EFI_SUCCESS;
}

EFI_STATUS FirmwareVolume::ReadFile(const EFI_GUID* name, void** buffer, UINTN* bufferSize, EFI_FV_FILETYPE* foundType,
                                    EFI_FV_FILE_ATTRIBUTES* fileAttributes, UINT32* authenticationStatus) {
  if (name == nullptr || bufferSize == nullptr || foundType == nullptr || fileAttributes == nullptr ||
      authenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A null buffer asks for type and size only: nothing is copied, and *authenticationStatus is not
  // written.
  const auto kind = buffer == nullptr ? FirmwareVolumeRead::Kind::FileInfo : FirmwareVolumeRead::Kind::File;
  const FirmwareFile* file = FindFile(*name);
  if (file == nullptr) {
    Report({kind, *name, 0, 0, EFI_NOT_FOUND, 0});
    return EFI_NOT_FOUND;
  }
  const std::vector<uint8_t> body = FileBody(*file);
  *foundType = file->type;
  *fileAttributes = 0;
  EFI_STATUS status = EFI_SUCCESS;
  if (buffer == nullptr) {
    *bufferSize = body.size();
  } else {
    *authenticationStatus = 0;
    status = Deliver(body.data(), body.size(), buffer, bufferSize);
  }
  Report({kind, *name, 0, 0, status, *bufferSize});
  return status;
}

EFI_STATUS FirmwareVolume::ReadSection(const EFI_GUID* name, EFI_SECTION_TYPE sectionType, UINTN sectionInstance,
                                       void** buffer, UINTN* bufferSize, UINT32* authenticationStatus) {
  if (name == nullptr || buffer == nullptr || bufferSize == nullptr || authenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const FirmwareSection* found = nullptr;
  if (const FirmwareFile* file = FindFile(*name)) {
    UINTN seen = 0;
    for (const FirmwareSection& s : file->sections) {
      // The counter moves only on sections of the wanted type, because && stops before it on the
      // others. Among raw, other, raw, instance 1 of raw is the third section.
      if (s.type == sectionType && seen++ == sectionInstance) {
        found = &s;
        break;
      }
    }
  }
  EFI_STATUS status = EFI_NOT_FOUND;
  if (found != nullptr) {
    *authenticationStatus = 0;
    status = Deliver(found->data.data(), found->data.size(), buffer, bufferSize);
  }
  // A missing file and a missing section give the same status, and both are reported with size 0.
  Report({FirmwareVolumeRead::Kind::Section, *name, sectionType, sectionInstance, status,
          found != nullptr ? *bufferSize : 0});
  return status;
}

EFI_STATUS FirmwareVolume::GetNextFile(void* key, EFI_FV_FILETYPE* fileType, EFI_GUID* name,
                                       EFI_FV_FILE_ATTRIBUTES* attributes, UINTN* size) {
  if (key == nullptr || fileType == nullptr || name == nullptr || attributes == nullptr || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The key is the index of the next file to look at; a zeroed key starts over.
  UINTN next;
  // Copied bytewise because the caller's key buffer need not be aligned for a UINTN.
  std::memcpy(&next, key, sizeof next);
  for (; next < files_.size(); ++next) {
    const FirmwareFile& f = files_[next];
    // *fileType is the filter on entry and the found type on return, so a caller walking all files
    // must set it back to EFI_FV_FILETYPE_ALL before each call.
    if (*fileType != EFI_FV_FILETYPE_ALL && f.type != *fileType) continue;
    *fileType = f.type;
    *name = f.name;
    *attributes = 0;
    *size = FileBody(f).size();
    // Stores the position after the match: a file found at index 2 leaves 3, so the next call does
    // not return it again.
    ++next;
    std::memcpy(key, &next, sizeof next);
    return EFI_SUCCESS;
  }
  // Storing the end position makes a repeated call answer EFI_NOT_FOUND again as long as no file
  // is added.
  std::memcpy(key, &next, sizeof next);
  return EFI_NOT_FOUND;
}

}  // namespace sim
