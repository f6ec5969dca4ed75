// The PI DXE services table: the global coherency domain (GCD) memory and I/O
// space maps and the dispatcher controls, in the table layout every PI DXE core
// publishes under DXE_SERVICES_TABLE_GUID. Written here from the PI model.
#pragma once

#include <DriverSupportLib/FirmwareServices.h>

// --- Memory attributes and capabilities (shared with the UEFI memory map) ----------

constexpr UINT64 EFI_MEMORY_UC = 0x0000000000000001ull;
// Each attribute is a single bit, so a Capabilities value can OR several together: UC, WC, WT and
// WB give 0xF, meaning the range supports all four cache modes.
constexpr UINT64 EFI_MEMORY_WC = 0x0000000000000002ull;
constexpr UINT64 EFI_MEMORY_WT = 0x0000000000000004ull;
constexpr UINT64 EFI_MEMORY_WB = 0x0000000000000008ull;
constexpr UINT64 EFI_MEMORY_UCE = 0x0000000000000010ull;
// The values jump from bit 4 to bit 12 here, so bits 5 to 11 have no name in this list.
constexpr UINT64 EFI_MEMORY_WP = 0x0000000000001000ull;
constexpr UINT64 EFI_MEMORY_RP = 0x0000000000002000ull;
constexpr UINT64 EFI_MEMORY_XP = 0x0000000000004000ull;
constexpr UINT64 EFI_MEMORY_NV = 0x0000000000008000ull;
constexpr UINT64 EFI_MEMORY_MORE_RELIABLE = 0x0000000000010000ull;
constexpr UINT64 EFI_MEMORY_RO = 0x0000000000020000ull;
constexpr UINT64 EFI_MEMORY_SP = 0x0000000000040000ull;
constexpr UINT64 EFI_MEMORY_CPU_CRYPTO = 0x0000000000080000ull;
// Bit 63, far from the other attributes. It marks a range the operating system must keep mapped
// for runtime services, and it has to be handled as unsigned because it is the sign bit of a
// 64-bit integer.
constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

// --- GCD types -------------------------------------------------------------------------

enum EFI_GCD_MEMORY_TYPE : UINT32 {
  // The values count up from 0 in the order listed and are shared with the DXE core, so reordering
  // or inserting an entry would silently change what the later ones mean.
  EfiGcdMemoryTypeNonExistent,
  EfiGcdMemoryTypeReserved,
  EfiGcdMemoryTypeSystemMemory,
  EfiGcdMemoryTypeMemoryMappedIo,
  EfiGcdMemoryTypePersistent,
  EfiGcdMemoryTypeMoreReliable,
  EfiGcdMemoryTypeUnaccepted,
  // The bound of the valid values, 7 here, and not a type a range can have.
  EfiGcdMemoryTypeMaximum
};

// Numbered independently of the memory types: 2 is I/O here but system memory there, so a raw
// value only makes sense together with the map it belongs to.
enum EFI_GCD_IO_TYPE : UINT32 { EfiGcdIoTypeNonExistent, EfiGcdIoTypeReserved, EfiGcdIoTypeIo, EfiGcdIoTypeMaximum };

enum EFI_GCD_ALLOCATE_TYPE : UINT32 {
  // The type decides how the allocate services read *baseAddress on entry: the "Any" searches
  // ignore it, the "MaxAddress" searches take it as the upper limit, and EfiGcdAllocateAddress
  // takes it as the exact base wanted.
  EfiGcdAllocateAnySearchBottomUp,
  EfiGcdAllocateMaxAddressSearchBottomUp,
  EfiGcdAllocateAddress,
  EfiGcdAllocateAnySearchTopDown,
  EfiGcdAllocateMaxAddressSearchTopDown,
  EfiGcdMaxAllocateType
};

// One range of the memory space map; ImageHandle is null while nobody owns it.
struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  // Capabilities lists what the range can support and Attributes what is in force now. Setting an
  // attribute that is missing from Capabilities is refused.
  UINT64 Capabilities;
  UINT64 Attributes;
  // A 4-byte enum at offset 32. Four bytes of padding follow, which put the 8-byte ImageHandle at
  // 40.
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};
// The DXE core fills these descriptors, so both sides must agree on every offset. The numbers hold
// for 8-byte pointers.
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, BaseAddress) == 0);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Length) == 8);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Capabilities) == 16);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Attributes) == 24);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == 32);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, ImageHandle) == 40);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, DeviceHandle) == 48);
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56);

// One range of the I/O space map.
struct EFI_GCD_IO_SPACE_DESCRIPTOR {
  // Port numbers are held in the same 64-bit address type as memory. With no Capabilities or
  // Attributes, the descriptor is 16 bytes shorter than the memory one, 40 instead of 56.
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_GCD_IO_TYPE GcdIoType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};
static_assert(offsetof(EFI_GCD_IO_SPACE_DESCRIPTOR, BaseAddress) == 0);
static_assert(offsetof(EFI_GCD_IO_SPACE_DESCRIPTOR, Length) == 8);
static_assert(offsetof(EFI_GCD_IO_SPACE_DESCRIPTOR, GcdIoType) == 16);
static_assert(offsetof(EFI_GCD_IO_SPACE_DESCRIPTOR, ImageHandle) == 24);
static_assert(offsetof(EFI_GCD_IO_SPACE_DESCRIPTOR, DeviceHandle) == 32);
static_assert(sizeof(EFI_GCD_IO_SPACE_DESCRIPTOR) == 40);

// --- The table --------------------------------------------------------------------------

constexpr UINT64 DXE_SERVICES_SIGNATURE = 0x565245535f455844ull;  // "DXE_SERV"

// Alignment arguments are the log2 of the boundary (12 for 4 KiB). The maps that
// GetMemorySpaceMap and GetIoSpaceMap return are boot-services pool; the caller
// frees them.
struct DXE_SERVICES {
  // The 24-byte header puts the first service pointer at offset 24.
  EFI_TABLE_HEADER Hdr;

  // A range is added, allocated, freed and removed, in that order. Adding one that overlaps a
  // range already in the map fails, and the capabilities given here limit the attributes that can
  // be set later.
  EFI_STATUS(EFIAPI* AddMemorySpace)
  (EFI_GCD_MEMORY_TYPE gcdMemoryType, EFI_PHYSICAL_ADDRESS baseAddress, UINT64 length, UINT64 capabilities);
  // On success *baseAddress receives the base of the claimed range, and imageHandle becomes its
  // owner in the map.
  EFI_STATUS(EFIAPI* AllocateMemorySpace)
  (EFI_GCD_ALLOCATE_TYPE gcdAllocateType, EFI_GCD_MEMORY_TYPE gcdMemoryType, UINTN alignment, UINT64 length,
   EFI_PHYSICAL_ADDRESS* baseAddress, EFI_HANDLE imageHandle, EFI_HANDLE deviceHandle);
  EFI_STATUS(EFIAPI* FreeMemorySpace)(EFI_PHYSICAL_ADDRESS baseAddress, UINT64 length);
  EFI_STATUS(EFIAPI* RemoveMemorySpace)(EFI_PHYSICAL_ADDRESS baseAddress, UINT64 length);
  // Returns the whole map range that contains the address, so its BaseAddress may lie below the
  // one asked for and its Length may run past the caller's own range.
  EFI_STATUS(EFIAPI* GetMemorySpaceDescriptor)
  (EFI_PHYSICAL_ADDRESS baseAddress, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptor);
  // The given attributes replace the current ones. To add a bit, read the descriptor first and OR
  // the bit into its Attributes.
  EFI_STATUS(EFIAPI* SetMemorySpaceAttributes)(EFI_PHYSICAL_ADDRESS baseAddress, UINT64 length, UINT64 attributes);
  EFI_STATUS(EFIAPI* GetMemorySpaceMap)(UINTN* numberOfDescriptors, EFI_GCD_MEMORY_SPACE_DESCRIPTOR** memorySpaceMap);

  // The I/O services follow the memory ones, without capabilities or attributes.
  EFI_STATUS(EFIAPI* AddIoSpace)(EFI_GCD_IO_TYPE gcdIoType, EFI_PHYSICAL_ADDRESS baseAddress, UINT64 length);
  EFI_STATUS(EFIAPI* AllocateIoSpace)
  (EFI_GCD_ALLOCATE_TYPE gcdAllocateType, EFI_GCD_IO_TYPE gcdIoType, UINTN alignment, UINT64 length,
   EFI_PHYSICAL_ADDRESS* baseAddress, EFI_HANDLE imageHandle, EFI_HANDLE deviceHandle);
  EFI_STATUS(EFIAPI* FreeIoSpace)(EFI_PHYSICAL_ADDRESS baseAddress, UINT64 length);
  EFI_STATUS(EFIAPI* RemoveIoSpace)(EFI_PHYSICAL_ADDRESS baseAddress, UINT64 length);
  EFI_STATUS(EFIAPI* GetIoSpaceDescriptor)(EFI_PHYSICAL_ADDRESS baseAddress, EFI_GCD_IO_SPACE_DESCRIPTOR* descriptor);
  EFI_STATUS(EFIAPI* GetIoSpaceMap)(UINTN* numberOfDescriptors, EFI_GCD_IO_SPACE_DESCRIPTOR** ioSpaceMap);

  // Runs drivers that have been discovered but not yet started. A call made while the dispatcher
  // is already running, as from a driver's entry point, does not start a nested pass.
  EFI_STATUS(EFIAPI* Dispatch)();
  // Releases a driver whose dependency expression holds it back until it is requested by name. It
  // is started by a later dispatch, not by this call.
  EFI_STATUS(EFIAPI* Schedule)(EFI_HANDLE firmwareVolumeHandle, const EFI_GUID* fileName);
  EFI_STATUS(EFIAPI* Trust)(EFI_HANDLE firmwareVolumeHandle, const EFI_GUID* fileName);
  EFI_STATUS(EFIAPI* ProcessFirmwareVolume)
  (const void* firmwareVolumeHeader, UINTN size, EFI_HANDLE* firmwareVolumeHandle);

  // Belongs with the memory services but sits last. Moving it up beside them would shift every
  // pointer in between and make callers reach the wrong service.
  EFI_STATUS(EFIAPI* SetMemorySpaceCapabilities)(EFI_PHYSICAL_ADDRESS baseAddress, UINT64 length, UINT64 capabilities);
};
// Eighteen 8-byte pointers follow the 24-byte header: 24 + 18 * 8 = 168. A member added, dropped
// or moved breaks one of these checks at compile time instead of calling through the wrong slot at
// boot.
static_assert(offsetof(DXE_SERVICES, Hdr) == 0);
static_assert(offsetof(DXE_SERVICES, AddMemorySpace) == 24);
static_assert(offsetof(DXE_SERVICES, AllocateMemorySpace) == 32);
static_assert(offsetof(DXE_SERVICES, FreeMemorySpace) == 40);
static_assert(offsetof(DXE_SERVICES, RemoveMemorySpace) == 48);
static_assert(offsetof(DXE_SERVICES, GetMemorySpaceDescriptor) == 56);
static_assert(offsetof(DXE_SERVICES, SetMemorySpaceAttributes) == 64);
static_assert(offsetof(DXE_SERVICES, GetMemorySpaceMap) == 72);
static_assert(offsetof(DXE_SERVICES, AddIoSpace) == 80);
static_assert(offsetof(DXE_SERVICES, AllocateIoSpace) == 88);
static_assert(offsetof(DXE_SERVICES, FreeIoSpace) == 96);
static_assert(offsetof(DXE_SERVICES, RemoveIoSpace) == 104);
static_assert(offsetof(DXE_SERVICES, GetIoSpaceDescriptor) == 112);
static_assert(offsetof(DXE_SERVICES, GetIoSpaceMap) == 120);
static_assert(offsetof(DXE_SERVICES, Dispatch) == 128);
static_assert(offsetof(DXE_SERVICES, Schedule) == 136);
static_assert(offsetof(DXE_SERVICES, Trust) == 144);
static_assert(offsetof(DXE_SERVICES, ProcessFirmwareVolume) == 152);
static_assert(offsetof(DXE_SERVICES, SetMemorySpaceCapabilities) == 160);
static_assert(sizeof(DXE_SERVICES) == 168);
