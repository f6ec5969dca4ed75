// The framework ACPI support protocol: the firmware's keeper of the ACPI tables it
// hands to the operating system. Modules add, replace or remove tables through it.
//
// Producer: the firmware's ACPI support driver (on the board simulator,
// sim/modules/AcpiSupport). Consumer: SbPlatformDxe (the HPET table).
#pragma once

#include <DriverSupportLib/Uefi.h>

// Which ACPI versions' table sets a table belongs in, one bit each.
using EFI_ACPI_TABLE_VERSION = UINT32;
constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_NONE = 1u << 0;
constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_1_0B = 1u << 1;
constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_2_0 = 1u << 2;
constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_3_0 = 1u << 3;
constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_4_0 = 1u << 4;

struct EFI_ACPI_SUPPORT_PROTOCOL {
  // The table at the index (0 first), the version it was added for and its handle;
  // EFI_NOT_FOUND past the last table.
  EFI_STATUS(EFIAPI* GetAcpiTable)
  (EFI_ACPI_SUPPORT_PROTOCOL* self, INTN index, void** table, EFI_ACPI_TABLE_VERSION* version, UINTN* handle);
  // *handle 0: adds a copy of the table and returns its new handle; a table and a
  // handle: replaces that table; no table and a handle: removes it. With checksum
  // TRUE the protocol computes the copy's checksum byte.
  EFI_STATUS(EFIAPI* SetAcpiTable)
  (EFI_ACPI_SUPPORT_PROTOCOL* self, const void* table, BOOLEAN checksum, EFI_ACPI_TABLE_VERSION version, UINTN* handle);
  // Builds the tables of the given versions for the operating system.
  EFI_STATUS(EFIAPI* PublishTables)(EFI_ACPI_SUPPORT_PROTOCOL* self, EFI_ACPI_TABLE_VERSION version);
};
static_assert(offsetof(EFI_ACPI_SUPPORT_PROTOCOL, GetAcpiTable) == 0);
static_assert(offsetof(EFI_ACPI_SUPPORT_PROTOCOL, SetAcpiTable) == 8);
static_assert(offsetof(EFI_ACPI_SUPPORT_PROTOCOL, PublishTables) == 16);
static_assert(sizeof(EFI_ACPI_SUPPORT_PROTOCOL) == 24);

// DBFF9D55-89B7-46DA-BDDF-677D3DC0241D
constexpr EFI_GUID EFI_ACPI_SUPPORT_PROTOCOL_GUID = {
    0xDBFF9D55, 0x89B7, 0x46DA, {0xBD, 0xDF, 0x67, 0x7D, 0x3D, 0xC0, 0x24, 0x1D}};
