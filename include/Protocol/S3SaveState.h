// PI S3 save-state protocol, with the boot-script opcodes and widths both script interfaces share.
// Producer: the firmware's S3 support (simulator: BootScriptRecorder); consumers: DriverSupportLib's
// WriteBootScriptEntry and root-bridge PCI writes.
#pragma once

#include <DriverSupportLib/Uefi.h>

// Opcodes of the S3 boot-script standard that the drivers record. Operands after
// the width: for the writes (0, 2, 4) address, count, pointer to the values; for
// the read-writes (1, 3, 5) address, pointer to the data to OR in, pointer to the
// mask to AND with.
constexpr UINT16 EFI_BOOT_SCRIPT_IO_WRITE_OPCODE = 0x00;
constexpr UINT16 EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE = 0x01;
constexpr UINT16 EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE = 0x02;
constexpr UINT16 EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE = 0x03;
constexpr UINT16 EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE = 0x04;
constexpr UINT16 EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE = 0x05;

enum EFI_BOOT_SCRIPT_WIDTH : UINT32 {
  EfiBootScriptWidthUint8,
  EfiBootScriptWidthUint16,
  EfiBootScriptWidthUint32,
  EfiBootScriptWidthUint64,
  EfiBootScriptWidthFifoUint8,
  EfiBootScriptWidthFifoUint16,
  EfiBootScriptWidthFifoUint32,
  EfiBootScriptWidthFifoUint64,
  EfiBootScriptWidthFillUint8,
  EfiBootScriptWidthFillUint16,
  EfiBootScriptWidthFillUint32,
  EfiBootScriptWidthFillUint64,
  EfiBootScriptWidthMaximum
};
static_assert(sizeof(EFI_BOOT_SCRIPT_WIDTH) == 4);

// A place in the PI script, as Insert and Label hand it back.
using EFI_S3_BOOT_SCRIPT_POSITION = void*;

// PI save-state protocol. Write takes the opcode first, then the width and the
// opcode's operands. Unlike the framework form, the opcode is a natural-width
// integer: the callee reads the whole register, so a narrower argument would
// leave its upper bits to chance.
struct EFI_S3_SAVE_STATE_PROTOCOL {
  EFI_STATUS(EFIAPI* Write)(const EFI_S3_SAVE_STATE_PROTOCOL* self, UINTN opcode, ...);
  EFI_STATUS(EFIAPI* Insert)
  (const EFI_S3_SAVE_STATE_PROTOCOL* self, BOOLEAN beforeOrAfter, EFI_S3_BOOT_SCRIPT_POSITION* position, UINTN opcode,
   ...);
  EFI_STATUS(EFIAPI* Label)
  (const EFI_S3_SAVE_STATE_PROTOCOL* self, BOOLEAN beforeOrAfter, BOOLEAN isCreatable,
   EFI_S3_BOOT_SCRIPT_POSITION* position, const CHAR8* label);
  EFI_STATUS(EFIAPI* Compare)
  (const EFI_S3_SAVE_STATE_PROTOCOL* self, EFI_S3_BOOT_SCRIPT_POSITION position1, EFI_S3_BOOT_SCRIPT_POSITION position2,
   UINTN* relativePosition);
};
static_assert(offsetof(EFI_S3_SAVE_STATE_PROTOCOL, Write) == 0);
static_assert(offsetof(EFI_S3_SAVE_STATE_PROTOCOL, Insert) == 8);
static_assert(offsetof(EFI_S3_SAVE_STATE_PROTOCOL, Label) == 16);
static_assert(offsetof(EFI_S3_SAVE_STATE_PROTOCOL, Compare) == 24);
static_assert(sizeof(EFI_S3_SAVE_STATE_PROTOCOL) == 32);

// E857CAF6-C046-45DC-BE3F-EE0765FBA887
constexpr EFI_GUID EFI_S3_SAVE_STATE_PROTOCOL_GUID = {
    0xE857CAF6, 0xC046, 0x45DC, {0xBE, 0x3F, 0xEE, 0x07, 0x65, 0xFB, 0xA8, 0x87}};
