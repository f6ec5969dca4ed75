// Framework boot-script-save protocol. Producer: the firmware's S3 support (simulator: BootScriptRecorder); consumers:
// DriverSupportLib's WriteBootScriptEntry, SbPlatformDxe and SbPolicyDxe through it.
#pragma once

#include <Protocol/S3SaveState.h>

// The framework's only script table: the one replayed at S3 resume.
constexpr UINT16 EFI_ACPI_S3_RESUME_SCRIPT_TABLE = 0x00;

// Framework boot-script-save protocol. Write takes the table name before the
// opcode, then the width and the opcode's operands.
struct EFI_BOOT_SCRIPT_SAVE_PROTOCOL {
  EFI_STATUS(EFIAPI* Write)(EFI_BOOT_SCRIPT_SAVE_PROTOCOL* self, UINT16 tableName, UINT16 opcode, ...);
  EFI_STATUS(EFIAPI* CloseTable)(EFI_BOOT_SCRIPT_SAVE_PROTOCOL* self, UINT16 tableName, EFI_PHYSICAL_ADDRESS* address);
};
static_assert(offsetof(EFI_BOOT_SCRIPT_SAVE_PROTOCOL, Write) == 0);
static_assert(offsetof(EFI_BOOT_SCRIPT_SAVE_PROTOCOL, CloseTable) == 8);
static_assert(sizeof(EFI_BOOT_SCRIPT_SAVE_PROTOCOL) == 16);

// 470E1529-B79E-4E32-A0FE-6A156D29F9B2
constexpr EFI_GUID EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID = {
    0x470E1529, 0xB79E, 0x4E32, {0xA0, 0xFE, 0x6A, 0x15, 0x6D, 0x29, 0xF9, 0xB2}};
