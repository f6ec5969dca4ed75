// PCI I/O protocol, one per enumerated PCI function. Producer: the PCI bus driver (simulator: the disk controllers of
// IdeBus and AhciBus); consumers: SbPlatformDxe (a configuration byte, arrival of the first device), DrivePasswordDxe
// (where a drive's controller sits).
#pragma once

#include <DriverSupportLib/Uefi.h>

// Lets a driver reach one PCI function without knowing its bus address or where its BARs were
// placed. Memory and I/O accesses name a BAR and an offset inside it, while configuration accesses
// name only an offset in the function's own header; the self pointer selects the function. The
// width sets the element size and how the addresses step, and the count is in elements, not bytes.
// The low two bits of a width give the size as a power of two: EfiPciIoWidthFifoUint32 is 6, 6 & 3
// is 2, so 4 bytes.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  EfiPciIoWidthUint8,
  EfiPciIoWidthUint16,
  EfiPciIoWidthUint32,
  EfiPciIoWidthUint64,
  EfiPciIoWidthFifoUint8,
  EfiPciIoWidthFifoUint16,
  EfiPciIoWidthFifoUint32,
  EfiPciIoWidthFifoUint64,
  EfiPciIoWidthFillUint8,
  EfiPciIoWidthFillUint16,
  EfiPciIoWidthFillUint32,
  EfiPciIoWidthFillUint64,
  EfiPciIoWidthMaximum
};

// Declared ahead because the function types below take a pointer to the record, which in turn
// holds those function types.
struct EFI_PCI_IO_PROTOCOL;

using EFI_PCI_IO_PROTOCOL_IO_MEM = EFI_STATUS(EFIAPI*)(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                                       UINT8 barIndex, UINT64 offset, UINTN count, void* buffer);
using EFI_PCI_IO_PROTOCOL_CONFIG = EFI_STATUS(EFIAPI*)(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                                       UINT32 offset, UINTN count, void* buffer);
using EFI_PCI_IO_PROTOCOL_POLL_IO_MEM = EFI_STATUS(EFIAPI*)(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                                            UINT8 barIndex, UINT64 offset, UINT64 mask, UINT64 value,
                                                            UINT64 delay, UINT64* result);
using EFI_PCI_IO_PROTOCOL_GET_LOCATION = EFI_STATUS(EFIAPI*)(EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus,
                                                             UINTN* device, UINTN* function);

struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_PCI_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_ACCESS) == 16);

// Kept apart from the BAR access pair because these functions take no BAR index and a 32-bit
// offset; the two pairs are not interchangeable.
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS) == 16);

// The slots left untyped are never called here; they keep the record's layout.
struct EFI_PCI_IO_PROTOCOL {
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  void* CopyMem;
  void* Map;
  void* Unmap;
  void* AllocateBuffer;
  void* FreeBuffer;
  void* Flush;
  // Reports segment, bus, device and function through four separate pointers, so a caller can tell
  // which controller a handle stands for.
  EFI_PCI_IO_PROTOCOL_GET_LOCATION GetLocation;
  void* Attributes;
  void* GetBarAttributes;
  void* SetBarAttributes;
  UINT64 RomSize;
  void* RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, PollMem) == 0);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, PollIo) == 8);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Mem) == 16);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Io) == 32);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 48);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, CopyMem) == 64);
// The three access pairs end at 64 and six pointer slots follow, 64 + 6 * 8 = 112; dropping an
// untyped slot would make GetLocation call the wrong function.
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 112);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 144);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 152);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 160);

// 4CF5B200-68B8-4CA5-9EEC-B23E3F50029A
constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
    0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}};

// The Interrupt Line register of every PCI function's configuration header.
constexpr UINT32 kPciInterruptLineOffset = 0x3C;
