// The ACPI HPET description table for the southbridge's event timer, handed to the
// ACPI support protocol once it is there.
#include <DriverSupportLib/FirmwareServices.h>
#include <DriverSupportLib/HwAccess.h>
#include <Protocol/AcpiSupport.h>

#include "SbPlatformDxe.h"

namespace {

constexpr UINTN kHpetBase = 0xFED00000;

// The table as the operating system reads it: the common ACPI header, then the
// timer block's description. Packed: the minimum tick sits unaligned at 53.
struct __attribute__((packed)) HpetDescriptionTable {
  UINT8 Signature[4];
  UINT32 Length;
  UINT8 Revision;
  UINT8 Checksum;
  UINT8 OemId[6];
  UINT8 OemTableId[8];
  UINT32 OemRevision;
  UINT8 CreatorId[4];
  UINT32 CreatorRevision;
  UINT32 EventTimerBlockId;
  // The base address as a generic address structure.
  UINT8 AddressSpaceId;
  UINT8 RegisterBitWidth;
  UINT8 RegisterBitOffset;
  UINT8 AccessSize;
  UINT64 BaseAddress;
  UINT8 HpetNumber;
  UINT16 MinimumClockTick;
  UINT8 PageProtection;
};
static_assert(offsetof(HpetDescriptionTable, Length) == 4);
static_assert(offsetof(HpetDescriptionTable, Checksum) == 9);
static_assert(offsetof(HpetDescriptionTable, OemId) == 10);
static_assert(offsetof(HpetDescriptionTable, OemTableId) == 16);
static_assert(offsetof(HpetDescriptionTable, OemRevision) == 24);
static_assert(offsetof(HpetDescriptionTable, CreatorId) == 28);
static_assert(offsetof(HpetDescriptionTable, CreatorRevision) == 32);
static_assert(offsetof(HpetDescriptionTable, EventTimerBlockId) == 36);
static_assert(offsetof(HpetDescriptionTable, AddressSpaceId) == 40);
static_assert(offsetof(HpetDescriptionTable, BaseAddress) == 44);
static_assert(offsetof(HpetDescriptionTable, HpetNumber) == 52);
static_assert(offsetof(HpetDescriptionTable, MinimumClockTick) == 53);
static_assert(offsetof(HpetDescriptionTable, PageProtection) == 55);
static_assert(sizeof(HpetDescriptionTable) == 56);

constexpr UINT8 kSignature[4] = {'H', 'P', 'E', 'T'};
constexpr UINT8 kOemId[6] = {'V', 'E', 'L', 'K', 'O', 'R'};
constexpr UINT8 kOemTableId[8] = {'Z', ' ', 'E', ' ', 'B', 0, 0, 0};
constexpr UINT8 kCreatorId[4] = {'Z', 'E', 'B', ' '};
constexpr UINT32 kOemRevision = 0x01072009;
constexpr UINT32 kCreatorRevision = 5;
constexpr UINT8 kRevision = 1;
constexpr UINT8 kSystemMemorySpace = 0;
constexpr UINT8 kRegisterBitWidth = 64;
// In counter ticks: the shortest period the timer is run at.
constexpr UINT16 kMinimumClockTick = 14318;

// ACPI 1.0b, 2.0, 3.0 and 4.0.
constexpr EFI_ACPI_TABLE_VERSION kTableVersions =
    EFI_ACPI_TABLE_VERSION_1_0B | EFI_ACPI_TABLE_VERSION_2_0 | EFI_ACPI_TABLE_VERSION_3_0 | EFI_ACPI_TABLE_VERSION_4_0;

}  // namespace

void ArmHpetPublication() {
  // Tried at once, and again whenever an ACPI support protocol appears.
  EFI_EVENT event = nullptr;
  void* registration = nullptr;
  WatchProtocolArrival(&EFI_ACPI_SUPPORT_PROTOCOL_GUID, PublishHpetTable, nullptr, &event, &registration);
  if (event != nullptr) {
    LibBootServices->SignalEvent(event);
  }
}

void EFIAPI PublishHpetTable(EFI_EVENT event, void*) {
  void* interface = nullptr;
  if (EFI_ERROR(LibBootServices->LocateProtocol(&EFI_ACPI_SUPPORT_PROTOCOL_GUID, nullptr, &interface))) {
    return;
  }
  auto* acpiSupport = static_cast<EFI_ACPI_SUPPORT_PROTOCOL*>(interface);

  auto* table = static_cast<HpetDescriptionTable*>(PoolAllocZeroed(sizeof(HpetDescriptionTable)));
  if (table != nullptr) {
    CopyBytes(table->Signature, kSignature, sizeof kSignature);
    table->Length = sizeof(HpetDescriptionTable);
    table->Revision = kRevision;
    CopyBytes(table->OemId, kOemId, sizeof kOemId);
    CopyBytes(table->OemTableId, kOemTableId, sizeof kOemTableId);
    table->OemRevision = kOemRevision;
    CopyBytes(table->CreatorId, kCreatorId, sizeof kCreatorId);
    table->CreatorRevision = kCreatorRevision;
    // The low half of the capabilities and ID register, as the hardware has it now.
    table->EventTimerBlockId = MmioRead32(kHpetBase);
    table->AddressSpaceId = kSystemMemorySpace;
    table->RegisterBitWidth = kRegisterBitWidth;
    table->BaseAddress = kHpetBase;
    table->MinimumClockTick = kMinimumClockTick;

    // The protocol keeps its own copy and computes the checksum in it.
    UINTN handle = 0;
    acpiSupport->SetAcpiTable(acpiSupport, table, 1, kTableVersions, &handle);
    LibBootServices->FreePool(table);
  }
  // Published at most once.
  LibBootServices->CloseEvent(event);
}
