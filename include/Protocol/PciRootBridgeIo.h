// PCI root bridge I/O protocol. Producer: the PCI host bridge driver (simulator: PciRootBridgeIo); consumer:
// DriverSupportLib's PciRb* operations.
#pragma once

#include <DriverSupportLib/Uefi.h>

// Reaches memory, I/O and configuration space below a root bridge by full address, where the
// per-function protocol works relative to a BAR. One access signature serves all three spaces, so
// configuration calls pack bus, device, function and register into the same 64-bit address
// argument. For DMA, a buffer is mapped for a bus-master operation, used by the device, then
// unmapped with the token that the mapping returned. Plain widths advance both address and buffer,
// Fifo widths hold the address still, and Fill widths repeat one buffer element over advancing
// addresses.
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

// Directions are seen from the device: BusMasterRead means the device reads system memory,
// BusMasterWrite that it writes there. A common buffer is used by processor and device at the same
// time. The 64 forms are for devices that can address memory above 4 GB.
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
  // The lowest byte of the packed value on a little-endian machine: bus 0, device 0x1F, function
  // 2, register 0x10 gives 0x001F0210.
  UINT8 Register;
  UINT8 Function;
  UINT8 Device;
  UINT8 Bus;
  // Fills the upper 32 bits, for offsets that the 8-bit Register cannot hold: register 0x100 of
  // bus 0, device 0x1F, function 2 gives 0x00000100001F0200.
  UINT32 ExtendedRegister;  // used instead of Register when non-zero
};
// The size must equal that of the UINT64 address argument, since the record is passed as that
// number.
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
  // Shares the type of Mem and Io, so the compiler cannot catch a plain memory address passed
  // where the packed configuration address belongs.
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Pci;
  // The count is in elements of the given width: 16 elements of EfiPciWidthUint32 move 64 bytes.
  EFI_STATUS(EFIAPI* CopyMem)
  (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* self, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width, UINT64 destAddress,
   UINT64 srcAddress, UINTN count);
  // numberOfBytes is both input and output: the mapping may cover less than was asked, so the
  // caller must check it before starting the transfer. The device has to be given deviceAddress,
  // which can differ from hostAddress.
  EFI_STATUS(EFIAPI* Map)
  (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* self, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION operation, void* hostAddress,
   UINTN* numberOfBytes, EFI_PHYSICAL_ADDRESS* deviceAddress, void** mapping);
  // Needed after the transfer even when it failed; data from a device write may reach the host
  // buffer only here if the mapping went through a bounce buffer.
  EFI_STATUS(EFIAPI* Unmap)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* self, void* mapping);
  EFI_STATUS(EFIAPI* AllocateBuffer)
  (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* self, EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
   void** hostAddress, UINT64 attributes);
  // Takes the same page count as the allocation, since the address alone does not carry the size.
  EFI_STATUS(EFIAPI* FreeBuffer)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* self, UINTN pages, void* hostAddress);
  // Pushes posted writes from PCI bus masters out to system memory.
  EFI_STATUS(EFIAPI* Flush)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* self);
  EFI_STATUS(EFIAPI* GetAttributes)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* self, UINT64* supports, UINT64* attributes);
  EFI_STATUS(EFIAPI* SetAttributes)
  (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* self, UINT64 attributes, UINT64* resourceBase, UINT64* resourceLength);
  EFI_STATUS(EFIAPI* Configuration)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* self, void** resources);
  // A 4-byte field at 144 ends at 148; alignment to 8 pads the record to the 152 bytes checked
  // below.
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
