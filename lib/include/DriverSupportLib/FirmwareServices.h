// Firmware service operations shared by the drivers: pool, protocol-arrival and
// ready-to-boot notification, configuration-table and HOB lookup, and the DXE
// services table. All of them go through the globals DriverLibInit stored.
#pragma once

#include <DriverSupportLib/DriverEntry.h>
#include <Guid/DxeServicesTable.h>
#include <Guid/EventGroup.h>
#include <Guid/HobList.h>

// --- HOBs (hand-off blocks from the pre-memory phase) ---------------------------

constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
constexpr UINT16 EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
constexpr UINT16 EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;  // bytes, this header included
  UINT32 Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);

// The first HOB of every list.
struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  UINT32 BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
};
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);

// A GUID-extension HOB: its data follows at byte 24.
struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
};
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);
static_assert(offsetof(EFI_HOB_GUID_TYPE, Name) == 8);

inline void* HobData(EFI_HOB_GUID_TYPE* hob) { return reinterpret_cast<UINT8*>(hob) + sizeof(EFI_HOB_GUID_TYPE); }

// The PI DXE services table; its layout lives with the GCD operations.
struct DXE_SERVICES;

// --- Operations ------------------------------------------------------------------

// EfiBootServicesData pool; null when the allocation fails.
void* PoolAlloc(UINTN size);
void* PoolAllocZeroed(UINTN size);

// A TPL_CALLBACK signal event registered for arrivals of the protocol. The event
// is not signalled for an instance that is already installed.
EFI_STATUS WatchProtocolArrival(const EFI_GUID* protocol, EFI_EVENT_NOTIFY notify, void* context, EFI_EVENT* event,
                                void** registration);
// An event in the ready-to-boot group; a null function becomes NoOpNotify.
EFI_STATUS WatchReadyToBoot(EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, void* context, EFI_EVENT* event);
void EFIAPI NoOpNotify(EFI_EVENT event, void* context);

// The vendor table of the first configuration-table entry with the GUID, or null.
void* FindConfigurationTable(const EFI_SYSTEM_TABLE* systemTable, const EFI_GUID* guid);

// Moves the cursor to the next HOB of the type (never the one under it).
EFI_STATUS SeekHobByType(UINT16 type, void** cursor);
// Moves the cursor to the next GUID-extension HOB with that name.
EFI_STATUS SeekHobByGuid(const EFI_GUID* guid, void** cursor);

// The DXE services table from the configuration table, kept once found.
EFI_STATUS LocateDxeServices(DXE_SERVICES** table);

// SetVariable with these attributes, after deleting a copy of the variable stored with other ones (the operating
// system, or an earlier build, may have left one): a rewrite with other attributes is refused, and the copy would
// stay. The stored copy survives unless the new one is in: a write that fails after the deletion puts the copy back
// as it was, and a copy that cannot be read first (no pool, a failed read) is not deleted. The copy read is wiped
// before its pool is freed. Returns the status of the deletion when it fails, else of the write.
EFI_STATUS WriteVariableReplacing(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                                  const void* data);
