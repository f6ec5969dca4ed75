// S3 boot-script recording and PCI configuration access through the PCI root
// bridge. Two interfaces append to the S3 resume script on this platform, the
// framework boot-script-save protocol and the PI save-state protocol; one library
// operation writes an entry through whichever a driver holds. The root-bridge
// accesses can record themselves in the script as they go.
#pragma once

#include <DriverSupportLib/DriverEntry.h>
#include <Protocol/BootScriptSave.h>
#include <Protocol/PciRootBridgeIo.h>
#include <Protocol/S3SaveState.h>

// --- Operations ----------------------------------------------------------------------

// The framework boot-script-save instance, looked up until found and then kept.
EFI_BOOT_SCRIPT_SAVE_PROTOCOL* LocateFrameworkBootScript();

// Appends one entry through either interface: the framework form when the
// instance is the framework one (table name 0 before the opcode), the PI form
// otherwise. Returns the status of Write; a null instance writes nothing.
// Opcodes 0, 2, 4: address, count, pointer to count values.
EFI_STATUS WriteBootScriptEntry(void* saveInstance, UINT16 opcode, EFI_BOOT_SCRIPT_WIDTH width, UINT64 address,
                                UINTN count, const void* buffer);
// Opcodes 1, 3, 5: address, pointer to the data to OR in, pointer to the mask to
// AND with.
EFI_STATUS WriteBootScriptEntry(void* saveInstance, UINT16 opcode, EFI_BOOT_SCRIPT_WIDTH width, UINT64 address,
                                const void* data, const void* mask);

// Post code written before the boot stops for a missing root bridge or
// boot-script-save protocol.
constexpr UINT8 kPostCodeMissingPciProtocol = 0xD2;

// Each returns its cached instance or locates it; when it is missing the boot
// stops for good after post code 0xD2. Neither returns an error.
EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* LocatePciRootBridgeOrHalt();
EFI_BOOT_SCRIPT_SAVE_PROTOCOL* LocateBootScriptOrHalt();

// Bit 7 of a root-bridge width: record the access in the S3 boot script too.
constexpr UINT32 PCI_WIDTH_SAVE = 0x80;
constexpr UINT32 kPciWidthMask = 0x7F;

// Packed PCI address as in HwAccess.h (bus << 24 | device << 16 | function << 8 |
// register). The width is an EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH value, for the
// writes with PCI_WIDTH_SAVE allowed.
UINT64 PciRbRead(UINT32 width, UINT64 pciAddress);
void PciRbWrite(UINT32 width, UINT64 pciAddress, UINT64 value);
// new = (old AND NOT clearMask) OR setBits; saved as one read-write entry.
void PciRbModify(UINT32 width, UINT64 pciAddress, UINT64 setBits, UINT64 clearMask);
