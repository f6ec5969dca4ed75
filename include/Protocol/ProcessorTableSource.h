// The processor initialisation code's ACPI table source: hands out the tables
// it built, by kind, in two calls (size, then fill). Produced by the processor
// initialisation code (a stand-in on the simulated board); consumed by
// MemRestoreDxe, which uses only GetTable.
#pragma once

#include <DriverSupportLib/Uefi.h>

// CDC636F9-55BE-4A20-992F-38E8CC8F6325
constexpr EFI_GUID PROCESSOR_TABLE_SOURCE_PROTOCOL_GUID = {
    0xCDC636F9, 0x55BE, 0x4A20, {0x99, 0x2F, 0x38, 0xE8, 0xCC, 0x8F, 0x63, 0x25}};

// Table kinds this system asks for, by what the processor code builds for them.
enum class ProcessorTableKind : UINT32 {
  PowerStates = 1,       // SSDT with the processor's power-state objects
  ResourceAffinity = 7,  // SRAT
  Locality = 9,          // SLIT
  BootErrors = 10,       // BERT
};

struct PROCESSOR_TABLE_SOURCE_PROTOCOL {
  // Belongs to the processor code; no module of this system calls it.
  EFI_STATUS(EFIAPI* FirstService)(PROCESSOR_TABLE_SOURCE_PROTOCOL* self);
  // *size 0: *size becomes the table's size. *size large enough and *table a
  // buffer: the table is copied there and *size set to its size.
  EFI_STATUS(EFIAPI* GetTable)(PROCESSOR_TABLE_SOURCE_PROTOCOL* self, UINT32 kind, UINTN* size, void** table);
};
static_assert(offsetof(PROCESSOR_TABLE_SOURCE_PROTOCOL, GetTable) == 8);
static_assert(sizeof(PROCESSOR_TABLE_SOURCE_PROTOCOL) == 16);
