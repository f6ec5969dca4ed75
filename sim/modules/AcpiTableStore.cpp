/*
 * Keeps the tables that drivers install through the protocol, whose two entry points find the
 * store through Owner and call InstallTable or UninstallTable. InstallTable checks the size,
 * copies the table, notes whether its checksum was right, corrects it and logs the outcome before
 * storing the copy. Install has to run at each boot to empty the list and publish the protocol
 * again; WriteFiles saves whatever the list holds when it is called.
 */
#include "AcpiTableStore.h"

#include <Protocol/AcpiTable.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "core/DxeCore.h"

namespace sim {

namespace {

constexpr size_t kHeaderSize = 36;
constexpr size_t kLengthOffset = 4;
constexpr size_t kChecksumOffset = 9;

}  // namespace

struct AcpiTableStore::Instance {
  EFI_ACPI_TABLE_PROTOCOL protocol;  // first: the protocol pointer is the instance
  AcpiTableStore* owner;
};

namespace {

AcpiTableStore& Owner(EFI_ACPI_TABLE_PROTOCOL* self) {
  return *reinterpret_cast<AcpiTableStore::Instance*>(self)->owner;
}

EFI_STATUS EFIAPI InstallAcpiTable(EFI_ACPI_TABLE_PROTOCOL* self, const void* table, UINTN size, UINTN* key) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  return Owner(self).InstallTable(table, size, key);
}

EFI_STATUS EFIAPI UninstallAcpiTable(EFI_ACPI_TABLE_PROTOCOL* self, UINTN key) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  return Owner(self).UninstallTable(key);
}

}  // namespace

uint8_t AcpiByteSum(const std::vector<uint8_t>& table) {
  uint8_t sum = 0;
  for (uint8_t b : table) sum = uint8_t(sum + b);
  return sum;
}

AcpiTableStore::AcpiTableStore() : instance_(std::make_unique<Instance>()) {
  instance_->protocol = {InstallAcpiTable, UninstallAcpiTable};
  instance_->owner = this;
}

// Defined here because unique_ptr needs the complete Instance to delete it, and the header only
// declares that type.
AcpiTableStore::~AcpiTableStore() = default;

void AcpiTableStore::Install(DxeCore& core) {
  tables_.clear();
  nextKey_ = 1;
  EFI_HANDLE handle = nullptr;
  core.Handles().Install(&handle, EFI_ACPI_TABLE_PROTOCOL_GUID, &instance_->protocol);
}

EFI_STATUS AcpiTableStore::InstallTable(const void* table, UINTN size, UINTN* key) {
  if (table == nullptr || key == nullptr || size < kHeaderSize) return EFI_INVALID_PARAMETER;
  const auto* bytes = static_cast<const uint8_t*>(table);
  uint32_t length;
  std::memcpy(&length, bytes + kLengthOffset, sizeof length);
  // Both lengths must agree before a key is taken, so a refused table uses up no key.
  if (length != size) return EFI_INVALID_PARAMETER;
  InstalledAcpiTable installed{nextKey_++, std::string(reinterpret_cast<const char*>(bytes), 4),
                               std::vector<uint8_t>(bytes, bytes + size), false};
  const uint8_t given = installed.bytes[kChecksumOffset];
  installed.checksumValid = AcpiByteSum(installed.bytes) == 0;
  // Has to follow the validity test, since the sum is zero from here on. With a given byte of 0x10
  // and a total of 0x05 the new byte is 0x0B; a right checksum gives a total of 0 and stays as it
  // was.
  installed.bytes[kChecksumOffset] = uint8_t(given - AcpiByteSum(installed.bytes));
  *key = installed.key;
  if (log_) {
    char line[160];
    if (installed.checksumValid) {
      std::snprintf(line, sizeof line, "  ACPI table %s installed: %zu bytes, checksum valid (key %zu)",
                    installed.signature.c_str(), size_t(size), size_t(installed.key));
    } else {
      std::snprintf(
          line, sizeof line, "  ACPI table %s installed: %zu bytes, checksum 0x%02X WRONG, set to 0x%02X (key %zu)",
          installed.signature.c_str(), size_t(size), given, installed.bytes[kChecksumOffset], size_t(installed.key));
    }
    log_(line);
  }
  tables_.push_back(std::move(installed));
  return EFI_SUCCESS;
}

EFI_STATUS AcpiTableStore::UninstallTable(UINTN key) {
  for (auto it = tables_.begin(); it != tables_.end(); ++it) {
    if (it->key == key) {
      // Later tables move up one place, so their file numbers in WriteFiles change too; their keys
      // stay the same.
      tables_.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

bool AcpiTableStore::WriteFiles(const std::string& directory, std::vector<std::string>* paths,
                                std::string* error) const {
  paths->clear();
  for (size_t i = 0; i < tables_.size(); ++i) {
    std::string signature;
    for (char c : tables_[i].signature) signature += (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_';
    const std::string path = directory + "/" + std::to_string(i + 1) + "-" + signature + ".dat";
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(tables_[i].bytes.data()), std::streamsize(tables_[i].bytes.size()));
    // A failed open leaves the stream in a failed state and the write then does nothing, so this
    // one test covers both. Paths already added stay in the list.
    if (!file) {
      *error = "cannot write " + path;
      return false;
    }
    paths->push_back(path);
  }
  return true;
}

}  // namespace sim
