/*
 * Serves the framework protocol by passing each call from a C entry point through OwnerOf to the
 * AcpiSupport object that holds the tables. SetTable adds, replaces or removes a table according
 * to the table pointer and handle it gets, and reports what it stored through onTable. GetTable
 * hands out pointers into that store, while Find and WriteFiles only read it. Install drops the
 * state of the previous boot before it publishes the protocol.
 */
#include "AcpiSupport.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>

#include "core/DxeCore.h"
#include "core/Guid.h"

namespace sim {

// The cast holds because protocol is the first member of Instance, so both share one address; a
// member put before it would break every call.
AcpiSupport& OwnerOf(EFI_ACPI_SUPPORT_PROTOCOL* self) { return *reinterpret_cast<AcpiSupport::Instance*>(self)->owner; }

namespace {

EFI_STATUS EFIAPI GetAcpiTable(EFI_ACPI_SUPPORT_PROTOCOL* self, INTN index, void** table,
                               EFI_ACPI_TABLE_VERSION* version, UINTN* handle) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  return OwnerOf(self).GetTable(index, table, version, handle);
}

EFI_STATUS EFIAPI SetAcpiTable(EFI_ACPI_SUPPORT_PROTOCOL* self, const void* table, BOOLEAN checksum,
                               EFI_ACPI_TABLE_VERSION version, UINTN* handle) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  return OwnerOf(self).SetTable(table, checksum, version, handle);
}

EFI_STATUS EFIAPI PublishTables(EFI_ACPI_SUPPORT_PROTOCOL* self, EFI_ACPI_TABLE_VERSION version) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  return OwnerOf(self).Publish(version);
}

// memcpy lets the caller's table sit at any alignment. At least eight bytes must be readable,
// since this runs before the length is checked.
uint32_t Length(const void* table) {
  uint32_t length;
  std::memcpy(&length, static_cast<const uint8_t*>(table) + AcpiSupport::kLengthOffset, sizeof length);
  return length;
}

}  // namespace

std::string AcpiTable::Signature() const {
  return bytes.size() >= 4 ? std::string(bytes.begin(), bytes.begin() + 4) : std::string();
}

uint8_t AcpiChecksum(const std::vector<uint8_t>& table) {
  uint8_t sum = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    // The old checksum byte is left out, so whatever it held has no effect. If the other bytes add
    // up to 0x130, sum is 0x30 and the result 0xD0, which brings the total to 0x200, zero in its
    // low byte.
    if (i != AcpiSupport::kChecksumOffset) sum = uint8_t(sum + table[i]);
  }
  return uint8_t(-sum);
}

AcpiSupport::AcpiSupport() {
  instance_.protocol.GetAcpiTable = GetAcpiTable;
  instance_.protocol.SetAcpiTable = SetAcpiTable;
  instance_.protocol.PublishTables = PublishTables;
  instance_.owner = this;
}

void AcpiSupport::Install(DxeCore& core) {
  NameGuid(EFI_ACPI_SUPPORT_PROTOCOL_GUID, "AcpiSupportProtocol");
  Clear();
  EFI_HANDLE handle = nullptr;
  core.Handles().Install(&handle, EFI_ACPI_SUPPORT_PROTOCOL_GUID, &instance_.protocol);
}

void AcpiSupport::Clear() {
  tables_.clear();
  // Handles start at 1 because SetTable takes 0 to mean a new table.
  nextHandle_ = 1;
  published_ = 0;
}

const AcpiTable* AcpiSupport::Find(const std::string& signature) const {
  for (const AcpiTable& t : tables_) {
    if (t.Signature() == signature) return &t;
  }
  return nullptr;
}

EFI_STATUS AcpiSupport::GetTable(INTN index, void** table, EFI_ACPI_TABLE_VERSION* version, UINTN* handle) {
  if (table == nullptr || version == nullptr || handle == nullptr || index < 0) return EFI_INVALID_PARAMETER;
  if (size_t(index) >= tables_.size()) return EFI_NOT_FOUND;
  // The caller gets the stored bytes themselves, not a copy; the pointer lasts until this table is
  // replaced or removed.
  AcpiTable& t = tables_[size_t(index)];
  *table = t.bytes.data();
  *version = t.versions;
  *handle = t.handle;
  return EFI_SUCCESS;
}

EFI_STATUS AcpiSupport::SetTable(const void* table, BOOLEAN checksum, EFI_ACPI_TABLE_VERSION version, UINTN* handle) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  auto existing = tables_.end();
  if (*handle != 0) {
    for (auto it = tables_.begin(); it != tables_.end(); ++it) {
      if (it->handle == *handle) existing = it;
    }
    if (existing == tables_.end()) return EFI_INVALID_PARAMETER;
  }
  if (table == nullptr) {
    // No table and a handle: the table goes.
    if (existing == tables_.end()) return EFI_INVALID_PARAMETER;
    tables_.erase(existing);
    *handle = 0;
    return EFI_SUCCESS;
  }
  // The header says how much to copy; a table shorter than its header is refused.
  const uint32_t length = Length(table);
  if (length < kHeaderSize) return EFI_INVALID_PARAMETER;
  const auto* bytes = static_cast<const uint8_t*>(table);
  AcpiTable copy{0, version, std::vector<uint8_t>(bytes, bytes + length)};
  if (checksum) copy.bytes[kChecksumOffset] = AcpiChecksum(copy.bytes);
  if (existing != tables_.end()) {
    // The replacement keeps its handle and its place in the list, so the caller's handle and
    // GetTable's index still lead to it.
    copy.handle = existing->handle;
    *existing = std::move(copy);
    if (onTable) onTable(*existing);
  } else {
    copy.handle = nextHandle_++;
    *handle = copy.handle;
    tables_.push_back(std::move(copy));
    if (onTable) onTable(tables_.back());
  }
  return EFI_SUCCESS;
}

EFI_STATUS AcpiSupport::Publish(EFI_ACPI_TABLE_VERSION version) {
  // Requests add up: publishing for one version keeps the bits of earlier ones until Clear.
  published_ |= version;
  return EFI_SUCCESS;
}

std::vector<std::string> AcpiSupport::WriteFiles(const std::string& directory, std::string* error) const {
  std::vector<std::string> paths;
  std::map<std::string, int> seen;
  for (const AcpiTable& t : tables_) {
    std::string name;
    // Only letters and digits of the signature make the file name.
    for (char c : t.Signature()) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    // Counted after the characters are replaced, so signatures that end up as the same name still
    // get separate files: a second SSDT goes to SSDT2.dat.
    const int n = ++seen[name];
    std::string path = directory;
    path += "/";
    path += name;
    if (n > 1) path += std::to_string(n);
    path += ".dat";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(t.bytes.data(), 1, t.bytes.size(), f) != t.bytes.size()) {
      if (f != nullptr) std::fclose(f);
      *error = "cannot write " + path;
      return {};
    }
    std::fclose(f);
    paths.push_back(path);
  }
  return paths;
}

}  // namespace sim
