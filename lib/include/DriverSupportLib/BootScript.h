// S3 boot-script recording and PCI configuration access through the PCI root
// bridge. Two interfaces append to the S3 resume script on this platform, the
// framework boot-script-save protocol and the PI save-state protocol; one library
// operation writes an entry through whichever a driver holds. The root-bridge
// accesses can record themselves in the script as they go.
#pragma once

#include <DriverSupportLib/DriverEntry.h>

// --- Boot-script entries ---------------------------------------------------------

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

// A place in the PI script, as Insert and Label hand it back.
using EFI_S3_BOOT_SCRIPT_POSITION = void*;

// PI save-state protocol. Write takes the opcode first, then the width and the
// opcode's operands.
struct EFI_S3_SAVE_STATE_PROTOCOL {
  EFI_STATUS(EFIAPI* Write)(const EFI_S3_SAVE_STATE_PROTOCOL* self, UINT16 opcode, ...);
  EFI_STATUS(EFIAPI* Insert)
  (const EFI_S3_SAVE_STATE_PROTOCOL* self, BOOLEAN beforeOrAfter, EFI_S3_BOOT_SCRIPT_POSITION* position, UINT16 opcode,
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

// 470E1529-B79E-4E32-A0FE-6A156D29F9B2
constexpr EFI_GUID EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID = {
    0x470E1529, 0xB79E, 0x4E32, {0xA0, 0xFE, 0x6A, 0x15, 0x6D, 0x29, 0xF9, 0xB2}};
// E857CAF6-C046-45DC-BE3F-EE0765FBA887
constexpr EFI_GUID EFI_S3_SAVE_STATE_PROTOCOL_GUID = {
    0xE857CAF6, 0xC046, 0x45DC, {0xBE, 0x3F, 0xEE, 0x07, 0x65, 0xFB, 0xA8, 0x87}};

// --- PCI root bridge I/O protocol --------------------------------------------------

enum EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH : UINT32 {
  EfiPciWidthUint8,
  EfiPciWidthUint16,
  EfiPciWidthUint32,
  EfiPciWidthUint64,
  EfiPciWidthFifoUint8,
  EfiPciWidthFifoUint16,
  EfiPciWidthFifoUint32,
  EfiPciWidthFifoUint64,
  EfiPciWidthFillUint8,
  EfiPciWidthFillUint16,
  EfiPciWidthFillUint32,
  EfiPciWidthFillUint64,
  EfiPciWidthMaximum
};
static_assert(sizeof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH) == 4);

enum EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION : UINT32 {
  EfiPciOperationBusMasterRead,
  EfiPciOperationBusMasterWrite,
  EfiPciOperationBusMasterCommonBuffer,
  EfiPciOperationBusMasterRead64,
  EfiPciOperationBusMasterWrite64,
  EfiPciOperationBusMasterCommonBuffer64,
  EfiPciOperationMaximum
};

// The packed configuration address that Pci.Read and Pci.Write take.
struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_PCI_ADDRESS {
  UINT8 Register;
  UINT8 Function;
  UINT8 Device;
  UINT8 Bus;
  UINT32 ExtendedRegister;  // used instead of Register when non-zero
};
static_assert(sizeof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_PCI_ADDRESS) == 8);
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_PCI_ADDRESS, Bus) == 3);
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_PCI_ADDRESS, ExtendedRegister) == 4);

struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL;

using EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM = EFI_STATUS(EFIAPI*)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* self,
                                                                   EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width,
                                                                   UINT64 address, UINTN count, void* buffer);
using EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_POLL_IO_MEM = EFI_STATUS(EFIAPI*)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* self,
                                                                        EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width,
                                                                        UINT64 address, UINT64 mask, UINT64 value,
                                                                        UINT64 delay, UINT64* result);

struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM Write;
};
static_assert(sizeof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS) == 16);

struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL {
  EFI_HANDLE ParentHandle;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_POLL_IO_MEM PollMem;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_POLL_IO_MEM PollIo;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Pci;
  EFI_STATUS(EFIAPI* CopyMem)
  (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* self, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width, UINT64 destAddress,
   UINT64 srcAddress, UINTN count);
  EFI_STATUS(EFIAPI* Map)
  (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* self, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION operation, void* hostAddress,
   UINTN* numberOfBytes, EFI_PHYSICAL_ADDRESS* deviceAddress, void** mapping);
  EFI_STATUS(EFIAPI* Unmap)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* self, void* mapping);
  EFI_STATUS(EFIAPI* AllocateBuffer)
  (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* self, EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
   void** hostAddress, UINT64 attributes);
  EFI_STATUS(EFIAPI* FreeBuffer)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* self, UINTN pages, void* hostAddress);
  EFI_STATUS(EFIAPI* Flush)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* self);
  EFI_STATUS(EFIAPI* GetAttributes)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* self, UINT64* supports, UINT64* attributes);
  EFI_STATUS(EFIAPI* SetAttributes)
  (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* self, UINT64 attributes, UINT64* resourceBase, UINT64* resourceLength);
  EFI_STATUS(EFIAPI* Configuration)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* self, void** resources);
  UINT32 SegmentNumber;
};
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, ParentHandle) == 0);
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, PollMem) == 8);
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, PollIo) == 16);
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Mem) == 24);
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Io) == 40);
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Pci) == 56);
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, CopyMem) == 72);
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Map) == 80);
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Unmap) == 88);
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, AllocateBuffer) == 96);
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, FreeBuffer) == 104);
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Flush) == 112);
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, GetAttributes) == 120);
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, SetAttributes) == 128);
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Configuration) == 136);
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, SegmentNumber) == 144);
static_assert(sizeof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL) == 152);

// 2F707EBB-4A1A-11D4-9A38-0090273FC14D
constexpr EFI_GUID EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID = {
    0x2F707EBB, 0x4A1A, 0x11D4, {0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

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
