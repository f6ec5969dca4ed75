// Stand-in for the firmware's framework ACPI support driver: keeps a copy of each
// table it is given, with the ACPI versions it was given for, computes the
// checksum byte when asked, and writes the tables out as files for the ACPI
// tools. What it does not: build the RSDT/XSDT/FADT chain (PublishTables only
// records the request) or check a table's content beyond its header length.
#pragma once

#include <DriverSupportLib/Uefi.h>
#include <Protocol/AcpiSupport.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

class DxeCore;

struct AcpiTable {
  UINTN handle;
  EFI_ACPI_TABLE_VERSION versions;
  std::vector<uint8_t> bytes;

  std::string Signature() const;
};

class AcpiSupport {
 public:
  // ACPI tables carry their length at offset 4 and their checksum at 9.
  static constexpr size_t kHeaderSize = 36;
  static constexpr size_t kLengthOffset = 4;
  static constexpr size_t kChecksumOffset = 9;

  AcpiSupport();
  AcpiSupport(const AcpiSupport&) = delete;
  AcpiSupport& operator=(const AcpiSupport&) = delete;

  // Publishes the protocol on a new handle of this boot's handle database; the
  // tables of an earlier boot are gone.
  void Install(DxeCore& core);
  // A new boot, whether the protocol is published in it or not.
  void Clear();
  EFI_ACPI_SUPPORT_PROTOCOL* Protocol() { return &instance_.protocol; }

  const std::vector<AcpiTable>& Tables() const { return tables_; }
  const AcpiTable* Find(const std::string& signature) const;
  // Each table as DIR/SIGNATURE.dat (SIGNATURE2.dat for a second one, ...);
  // the paths written, or empty with *error.
  std::vector<std::string> WriteFiles(const std::string& directory, std::string* error) const;
  EFI_ACPI_TABLE_VERSION PublishedVersions() const { return published_; }
  // After a table was added or replaced, as the protocol keeps it.
  std::function<void(const AcpiTable&)> onTable;

  // --- The protocol's functions ------------------------------------------------------
  EFI_STATUS GetTable(INTN index, void** table, EFI_ACPI_TABLE_VERSION* version, UINTN* handle);
  EFI_STATUS SetTable(const void* table, BOOLEAN checksum, EFI_ACPI_TABLE_VERSION version, UINTN* handle);
  EFI_STATUS Publish(EFI_ACPI_TABLE_VERSION version);

 private:
  struct Instance {
    EFI_ACPI_SUPPORT_PROTOCOL protocol;
    AcpiSupport* owner;
  };
  friend AcpiSupport& OwnerOf(EFI_ACPI_SUPPORT_PROTOCOL* self);

  Instance instance_{};
  std::vector<AcpiTable> tables_;
  UINTN nextHandle_ = 1;
  EFI_ACPI_TABLE_VERSION published_ = 0;
};

// The sum of every byte of an ACPI table is zero modulo 256 with this checksum.
uint8_t AcpiChecksum(const std::vector<uint8_t>& table);

}  // namespace sim
