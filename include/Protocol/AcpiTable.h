// EFI_ACPI_TABLE_PROTOCOL: installs ACPI tables into the platform's RSDT/XSDT.
// Produced by the firmware's ACPI support (a stand-in on the simulated board);
// consumed by MemRestoreDxe.
#pragma once

#include <DriverSupportLib/Uefi.h>

// FFE06BDD-6107-46A6-7BB2-5A9C7EC5275C
constexpr EFI_GUID EFI_ACPI_TABLE_PROTOCOL_GUID = {
    0xFFE06BDD, 0x6107, 0x46A6, {0x7B, 0xB2, 0x5A, 0x9C, 0x7E, 0xC5, 0x27, 0x5C}};

struct EFI_ACPI_TABLE_PROTOCOL {
  // The table is copied, and the copy's checksum set right by the firmware;
  // a header length other than tableSize is refused. The key names the
  // installed copy for UninstallAcpiTable.
  EFI_STATUS(EFIAPI* InstallAcpiTable)
  (EFI_ACPI_TABLE_PROTOCOL* self, const void* table, UINTN tableSize, UINTN* tableKey);
  EFI_STATUS(EFIAPI* UninstallAcpiTable)(EFI_ACPI_TABLE_PROTOCOL* self, UINTN tableKey);
};
static_assert(offsetof(EFI_ACPI_TABLE_PROTOCOL, InstallAcpiTable) == 0);
static_assert(offsetof(EFI_ACPI_TABLE_PROTOCOL, UninstallAcpiTable) == 8);
static_assert(sizeof(EFI_ACPI_TABLE_PROTOCOL) == 16);
