// Memory restore data saver: installs the processor code's ACPI tables, then
// keeps in NVRAM what the memory initialisation code needs to restore memory
// quickly next boot (its two hand-over blocks, this processor and configuration,
// the time of this boot and the format version). Nothing stays resident.
#include <DriverSupportLib/DriverEntry.h>
#include <DriverSupportLib/FirmwareServices.h>
#include <DriverSupportLib/HwAccess.h>
#include <Guid/BoardVariable.h>
#include <Guid/HobList.h>
#include <Guid/MemRestoreSerialHob.h>
#include <Guid/MemRestoreVariables.h>
#include <Guid/SpdBypassHob.h>
#include <Guid/ZebAgesaSetup.h>
#include <Protocol/AcpiTable.h>
#include <Protocol/ProcessorTableSource.h>

namespace {

// The processor's northbridge function 3, register 0xA0: identifies the
// configuration the memory was trained in.
constexpr UINT64 kConfigIdRegister = PciAddress(0, 0x18, 3, 0xA0);

// The upper CMOS bank; byte 0x84 bit 2 asks for the boot time to be kept.
constexpr UINT16 kCmosUpperIndexPort = 0x72;
constexpr UINT16 kCmosUpperDataPort = 0x73;
constexpr UINT8 kBootTimeControlByte = 0x84;
constexpr UINT8 kKeepBootTimeBit = 0x04;
// A read of the system control port gives the CMOS index time to settle.
constexpr UINT16 kIoDelayPort = 0x61;

bool PowerStateTableWanted() {
  UINT8 setup[kZebAgesaSetupReadSize];
  ZeroBytes(setup, sizeof setup);
  UINTN size = sizeof setup;
  const EFI_STATUS status =
      LibRuntimeServices->GetVariable(kZebAgesaSetupName, &kZebAgesaSetupGuid, nullptr, &size, setup);
  // A record too short to hold the option counts as one that cannot be read.
  if (EFI_ERROR(status) || size <= kZebAgesaPowerStateTableOption) return true;
  return setup[kZebAgesaPowerStateTableOption] != 0;
}

// Size first, then the table into a buffer of that size; a kind that cannot be
// had is skipped.
void PublishTable(PROCESSOR_TABLE_SOURCE_PROTOCOL* source, EFI_ACPI_TABLE_PROTOCOL* acpi, ProcessorTableKind kind) {
  UINTN size = 0;
  void* table = nullptr;
  source->GetTable(source, UINT32(kind), &size, &table);

  table = nullptr;
  if (EFI_ERROR(LibBootServices->AllocatePool(EfiRuntimeServicesData, size, &table)) || table == nullptr) return;
  ZeroBytes(table, size);
  if (source->GetTable(source, UINT32(kind), &size, &table) == EFI_SUCCESS) {
    UINTN key = 0;
    acpi->InstallAcpiTable(acpi, table, size, &key);
  }
  LibBootServices->FreePool(table);
}

void SaveVariable(const CHAR16* name, UINTN size, const void* data) {
  LibRuntimeServices->SetVariable(name, &kBoardVariableGuid, kVariablePersistent, size, data);
}

// The first GUID-extension HOB of that name whose data reaches past the valid
// flag, with the flag 1; null otherwise. Only the first HOB of the name counts.
const UINT8* ValidHobData(const EFI_GUID* name, UINTN validFlagOffset, EFI_STATUS* status) {
  void* cursor = FindConfigurationTable(LibSystemTable, &HOB_LIST_GUID);
  if (cursor == nullptr) {
    *status = EFI_INVALID_PARAMETER;
    return nullptr;
  }
  *status = EFI_SUCCESS;
  if (EFI_ERROR(SeekHobByGuid(name, &cursor))) return nullptr;
  auto* hob = static_cast<EFI_HOB_GUID_TYPE*>(cursor);
  if (hob->Header.HobLength < sizeof(EFI_HOB_GUID_TYPE) + validFlagOffset + 1) return nullptr;
  const auto* data = static_cast<const UINT8*>(HobData(hob));
  return data[validFlagOffset] == 1 ? data : nullptr;
}

EFI_STATUS SaveSpdBypassData() {
  EFI_STATUS status;
  const UINT8* data = ValidHobData(&kSpdBypassHobGuid, kSpdBypassValidOffset, &status);
  if (data != nullptr) {
    SaveVariable(kSpdBypassDataName, kSpdBypassDataSize, data + kSpdBypassDataOffset);
    SaveVariable(kSpdBypassSerialName, kSpdBypassSerialSize, data + kSpdBypassSerialOffset);
  }
  return status;
}

EFI_STATUS SaveMemRestoreSerial() {
  EFI_STATUS status;
  const UINT8* data = ValidHobData(&kMemRestoreSerialHobGuid, kMemRestoreSerialValidOffset, &status);
  if (data != nullptr) SaveVariable(kMemRestoreSerialName, kMemRestoreSerialSize, data + kMemRestoreSerialOffset);
  return status;
}

void SaveCpuId() {
  UINT32 eax = 0;
  UINT32 subLeaf = 0;
  ReadCpuid(1, &eax, nullptr, &subLeaf, nullptr);
  SaveVariable(kMemRestoreCpuIdName, sizeof eax, &eax);
}

void SaveConfigId() {
  const UINT32 configId = PciCf8Read32(kConfigIdRegister);
  SaveVariable(kMemRestoreConfigIdName, sizeof configId, &configId);
}

void SaveBootTime() {
  EFI_TIME now;
  ZeroBytes(&now, sizeof now);
  if (EFI_ERROR(LibRuntimeServices->GetTime(&now, nullptr))) return;
  PortOut8(kCmosUpperIndexPort, kBootTimeControlByte);
  PortIn8(kIoDelayPort);
  if ((PortIn8(kCmosUpperDataPort) & kKeepBootTimeBit) != 0) SaveVariable(kMemRestoreTimeName, sizeof now, &now);
}

// Written only when it does not already hold this format's number, so that the
// NVRAM is not worn by a write every boot.
EFI_STATUS EnsureModuleVersion() {
  UINT32 version = 0;
  UINTN size = sizeof version;
  const EFI_STATUS status =
      LibRuntimeServices->GetVariable(kModuleVersionName, &kBoardVariableGuid, nullptr, &size, &version);
  // A shorter record is not this format's version, whatever its first bytes say.
  if (!EFI_ERROR(status) && size == sizeof version && version == kMemRestoreFormatVersion) return status;
  version = kMemRestoreFormatVersion;
  return LibRuntimeServices->SetVariable(kModuleVersionName, &kBoardVariableGuid, kVariablePersistent, sizeof version,
                                         &version);
}

}  // namespace

DXE_DRIVER_ENTRY MemRestoreDxeEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  DriverLibInit(imageHandle, systemTable);
  const bool powerStateTable = PowerStateTableWanted();

  void* interface = nullptr;
  EFI_STATUS status = LibBootServices->LocateProtocol(&PROCESSOR_TABLE_SOURCE_PROTOCOL_GUID, nullptr, &interface);
  if (EFI_ERROR(status)) return status;
  auto* source = static_cast<PROCESSOR_TABLE_SOURCE_PROTOCOL*>(interface);
  status = LibBootServices->LocateProtocol(&EFI_ACPI_TABLE_PROTOCOL_GUID, nullptr, &interface);
  if (EFI_ERROR(status)) return status;
  auto* acpi = static_cast<EFI_ACPI_TABLE_PROTOCOL*>(interface);

  if (powerStateTable) PublishTable(source, acpi, ProcessorTableKind::PowerStates);
  PublishTable(source, acpi, ProcessorTableKind::ResourceAffinity);
  PublishTable(source, acpi, ProcessorTableKind::Locality);
  PublishTable(source, acpi, ProcessorTableKind::BootErrors);

  status = SaveSpdBypassData();
  if (EFI_ERROR(status)) return status;
  status = SaveMemRestoreSerial();
  if (EFI_ERROR(status)) return status;
  SaveCpuId();
  SaveConfigId();
  SaveBootTime();
  return EnsureModuleVersion();
}
