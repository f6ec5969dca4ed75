// Southbridge platform driver: brings the FCH and the legacy devices around it
// into the state the rest of the firmware expects. The entry point reads like
// the start-up: each step is one call, in the order the later ones rely on.
#include "SbPlatformDxe.h"

#include <DriverSupportLib/FirmwareServices.h>
#include <DriverSupportLib/HwAccess.h>
#include <Guid/CapsuleFlagVariable.h>

#include <Protocol/PciIo.h>

SbSetupConfig* gSbSetupConfig;
EFI_S3_SAVE_STATE_PROTOCOL* gS3SaveState;
EFI_EVENT gPciArrivalEvent;
void* gPciArrivalRegistration;

namespace {

// Computing-unit class, chipset subclass, code 0x8008: southbridge start.
constexpr UINT32 kSbStartProgressCode = 0x00068008;

// ACPI PM1 control: SCI_EN (bit 0) and the sleep type SLP_TYP (bits 10-12).
constexpr UINT16 kPm1ControlPort = 0x804;
constexpr UINT16 kPm1SciEnAndSleepType = 0x1C01;

void ClearCapsuleFlag() {
  // A longer variable fails the read and is left as it is.
  UINT8 flag = 0;
  UINTN size = sizeof flag;
  const EFI_STATUS status =
      LibRuntimeServices->GetVariable(kCapsuleFlagVariableName, &kCapsuleFlagVariableGuid, nullptr, &size, &flag);
  if (!EFI_ERROR(status) && flag != 0) {
    flag = 0;
    LibRuntimeServices->SetVariable(kCapsuleFlagVariableName, &kCapsuleFlagVariableGuid, kVariablePersistent,
                                    sizeof flag, &flag);
  }
}

// The save-state interface for the I/O APIC records, then the PCI-arrival event.
EFI_STATUS PrepareLaterWork() {
  void* saveState = nullptr;
  if (!EFI_ERROR(LibBootServices->LocateProtocol(&EFI_S3_SAVE_STATE_PROTOCOL_GUID, nullptr, &saveState))) {
    gS3SaveState = static_cast<EFI_S3_SAVE_STATE_PROTOCOL*>(saveState);
  }
  gPciArrivalEvent = nullptr;
  const EFI_STATUS status = WatchProtocolArrival(&EFI_PCI_IO_PROTOCOL_GUID, PciArrivalWork, nullptr, &gPciArrivalEvent,
                                                 &gPciArrivalRegistration);
  // The entry fails and the image goes away: no event may be left pointing into it.
  if (EFI_ERROR(status) && gPciArrivalEvent != nullptr) {
    LibBootServices->CloseEvent(gPciArrivalEvent);
    gPciArrivalEvent = nullptr;
  }
  return status;
}

// The timer needs the processor's interrupt handlers: set it up now if they are
// there, else as soon as they arrive.
void StartTimerWhenCpuReady() {
  void* cpu = nullptr;
  if (!EFI_ERROR(LibBootServices->LocateProtocol(&EFI_CPU_ARCH_PROTOCOL_GUID, nullptr, &cpu))) {
    SetupTimer(nullptr, nullptr);
    return;
  }
  EFI_EVENT event = nullptr;
  void* registration = nullptr;
  WatchProtocolArrival(&EFI_CPU_ARCH_PROTOCOL_GUID, SetupTimer, nullptr, &event, &registration);
}

}  // namespace

DXE_DRIVER_ENTRY SbPlatformDxeEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  DriverLibInit(imageHandle, systemTable);
  EmitStatusCode(EFI_PROGRESS_CODE, kSbStartProgressCode, 0, nullptr, nullptr);
  ClearCapsuleFlag();

  gSbSetupConfig = static_cast<SbSetupConfig*>(PoolAlloc(sizeof(SbSetupConfig)));
  if (gSbSetupConfig == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  ReadSbSetupConfig(LibRuntimeServices, gSbSetupConfig);

  // No SCI and no stale sleep type until the OS enables ACPI.
  PortModify16(kPm1ControlPort, 0, kPm1SciEnAndSleepType);

  const EFI_STATUS status = PrepareLaterWork();
  if (EFI_ERROR(status)) {
    // The image is unloaded after a failed entry; nothing else holds the record.
    LibBootServices->FreePool(gSbSetupConfig);
    gSbSetupConfig = nullptr;
    return status;
  }

  ReserveChipsetResources(imageHandle, gSbSetupConfig);
  SetIoApicId(systemTable, gS3SaveState);
  InstallLegacy8259(imageHandle);  // before the timer, which drives IRQ 0 through it
  InstallWatchdog(systemTable);
  StartTimerWhenCpuReady();
  ProgramSbRegisters(gSbSetupConfig);
  RecordUsbProtocolAddress();
  EnsureIsaIrqMask();
  InstallPortNumberService();
  return EFI_SUCCESS;
}
