// Stand-in for the firmware's ACPI support: publishes EFI_ACPI_TABLE_PROTOCOL
// and keeps a copy of every table installed through it, in order. As a real
// firmware's table protocol does (OVMF's, tests/uefi), the copy gets its checksum
// set right whatever the caller put there; the log says when the given one was
// wrong. The board can write the tables out as files for the ACPI tools.
// A table is refused when it is shorter than its 36-byte header or its header's
// length differs from the size passed. The RSDT/XSDT are not modelled.
#pragma once

#include <DriverSupportLib/Uefi.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class DxeCore;

struct InstalledAcpiTable {
  UINTN key;
  std::string signature;
  std::vector<uint8_t> bytes;  // as kept: the checksum set right
  bool checksumValid;          // whether the caller's checksum was right
};

// Every byte of a table summed, modulo 256 (0 for a valid table).
uint8_t AcpiByteSum(const std::vector<uint8_t>& table);

class AcpiTableStore {
 public:
  AcpiTableStore();
  ~AcpiTableStore();
  AcpiTableStore(const AcpiTableStore&) = delete;
  AcpiTableStore& operator=(const AcpiTableStore&) = delete;

  void SetLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }
  // A new boot: no tables; the protocol published in this boot's handle database.
  void Install(DxeCore& core);

  const std::vector<InstalledAcpiTable>& Tables() const { return tables_; }
  // One file per table, "<n>-<SIGNATURE>.dat" in order of installation; the
  // paths written, or false with the reason.
  bool WriteFiles(const std::string& directory, std::vector<std::string>* paths, std::string* error) const;

  EFI_STATUS InstallTable(const void* table, UINTN size, UINTN* key);
  EFI_STATUS UninstallTable(UINTN key);

  struct Instance;

 private:
  std::unique_ptr<Instance> instance_;
  std::vector<InstalledAcpiTable> tables_;
  UINTN nextKey_ = 1;
  std::function<void(const std::string&)> log_;
};

}  // namespace sim
