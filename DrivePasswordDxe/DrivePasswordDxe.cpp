// Drive password driver: offers the disk bus drivers a hook that puts the ATA Security operations on every drive that
// supports them, keeps each drive's password scrambled in NVRAM, and hands passwords to SMM so that the drives are
// unlocked again when the system resumes from S3.
#include <DriverSupportLib/BootScript.h>
#include <DriverSupportLib/FirmwareServices.h>
#include <DriverSupportLib/HwAccess.h>

#include "DrivePassword.h"
#include "DrivePasswordSettings.h"

EFI_SMM_CONTROL2_PROTOCOL* gSmmControl;
DRIVE_SMM_RECORD* gSmmRecord;

namespace {

// Created once each, with the first interface (the SMI one with the first AHCI drive).
EFI_EVENT resumeUnlockEvent;
EFI_EVENT readyToBootSmiEvent;
EFI_EVENT freezeEvent;
EFI_EVENT lastFreezeEvent;

EFI_STATUS AllocateFromPool(UINTN size, void** buffer) {
  return LibBootServices->AllocatePool(EfiBootServicesData, size, buffer);
}

EFI_STATUS LocateSmmControl() {
  void* interface = nullptr;
  if (EFI_ERROR(LibBootServices->LocateProtocol(&EFI_SMM_CONTROL2_PROTOCOL_GUID, nullptr, &interface))) {
    return EFI_UNSUPPORTED;
  }
  gSmmControl = static_cast<EFI_SMM_CONTROL2_PROTOCOL*>(interface);
  return EFI_SUCCESS;
}

// Records, once, the write of the resume unlock SMI to the SMI command port. Without a boot-script interface the
// event stays armed for the next ready-to-boot.
void EFIAPI RecordResumeUnlock(EFI_EVENT event, void*) {
  EFI_BOOT_SCRIPT_SAVE_PROTOCOL* bootScript = LocateFrameworkBootScript();
  if (bootScript == nullptr) return;
  const UINT8 smi = DRIVE_SMI_RESUME_UNLOCK;
  WriteBootScriptEntry(bootScript, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, EfiBootScriptWidthUint8, kSmiCommandPort, 1, &smi);
  LibBootServices->CloseEvent(event);
}

// Raised at every ready-to-boot signal.
void EFIAPI RaiseAhciReadyToBootSmi(EFI_EVENT, void*) { RaiseSmi(DRIVE_SMI_AHCI_READY_TO_BOOT); }

// No drive reaches the operating system open to new passwords: every one of this driver's drives that is neither
// frozen nor locked is frozen now, at every ready-to-boot signal (a frozen one is left alone), and once more before
// exit-boot-services, which a boot that skips ready-to-boot (a shell, an application starting the loader) still
// signals, and after which nothing can open a drive.
void EFIAPI FreezeOpenDrives(EFI_EVENT, void*) {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(
          LibBootServices->LocateHandleBuffer(ByProtocol, &DRIVE_SECURITY_PROTOCOL_GUID, nullptr, &count, &handles))) {
    return;
  }
  for (UINTN i = 0; i < count; ++i) {
    void* interface = nullptr;
    if (EFI_ERROR(LibBootServices->HandleProtocol(handles[i], &DRIVE_SECURITY_PROTOCOL_GUID, &interface))) continue;
    auto* security = static_cast<DRIVE_SECURITY_PROTOCOL*>(interface);
    // Another module's interface of the same kind is not this driver's to use.
    if (security->FreezeLock == FreezeLock) FreezeIfOpen(security);
  }
  LibBootServices->FreePool(handles);
}

void FillInterface(DRIVE_SECURITY_PROTOCOL* security, void* deviceRecord, UINT8 busMode) {
  security->GetSecurityStatus = GetSecurityStatus;
  security->SetPassword = SetPassword;
  security->UnlockPassword = UnlockPassword;
  security->DisablePassword = DisablePassword;
  security->FreezeLock = FreezeLock;
  security->EraseUnit = EraseUnit;
  security->GetPasswordFlags = GetPasswordFlags;
  security->SmmRecord = gSmmRecord;
  security->DeviceRecord = deviceRecord;
  security->BusMode = busMode;
}

void ArmReadyToBootWork(UINT8 busMode) {
  if (resumeUnlockEvent == nullptr) {
    WatchReadyToBoot(TPL_CALLBACK, RecordResumeUnlock, nullptr, &resumeUnlockEvent);
  }
  if (freezeEvent == nullptr) WatchReadyToBoot(TPL_CALLBACK, FreezeOpenDrives, nullptr, &freezeEvent);
  if (lastFreezeEvent == nullptr) {
    LibBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, FreezeOpenDrives, nullptr,
                                   &EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES, &lastFreezeEvent);
  }
  if (!IsIdeLayout(busMode) && readyToBootSmiEvent == nullptr) {
    WatchReadyToBoot(TPL_CALLBACK, RaiseAhciReadyToBootSmi, nullptr, &readyToBootSmiEvent);
  }
}

EFI_STATUS EFIAPI InstallDriveSecurity(void* deviceRecord, UINT8 busMode) {
  UINT8 identify[512];
  CopyBytes(identify, IdentifyDataOf(deviceRecord, busMode), sizeof identify);
  EFI_HANDLE deviceHandle = DeviceHandleOf(deviceRecord, busMode);
  constexpr UINTN kCommandSetWord = 82;
  constexpr UINT16 kSecurityFeatureSet = 0x0002;
  if ((IdentifyWord(identify, kCommandSetWord) & kSecurityFeatureSet) == 0) return EFI_UNSUPPORTED;

  DRIVE_SECURITY_PROTOCOL* security = nullptr;
  EFI_STATUS status = AllocateFromPool(sizeof *security, reinterpret_cast<void**>(&security));
  if (EFI_ERROR(status)) return status;
  if (gSmmRecord == nullptr) {
    status = AllocateFromPool(sizeof *gSmmRecord, reinterpret_cast<void**>(&gSmmRecord));
    if (EFI_ERROR(status)) {
      gSmmRecord = nullptr;
      LibBootServices->FreePool(security);
      return status;
    }
  }

  SetInterfaceSlot(deviceRecord, busMode, security);
  FillInterface(security, deviceRecord, busMode);
  // A drive whose handle refuses the interface is not the bus driver's concern.
  LibBootServices->InstallMultipleProtocolInterfaces(&deviceHandle, &DRIVE_SECURITY_PROTOCOL_GUID, security, nullptr);
  ArmReadyToBootWork(busMode);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UninstallDriveSecurity(void* deviceRecord, UINT8 busMode) {
  DRIVE_SECURITY_PROTOCOL* security = InterfaceSlotOf(deviceRecord, busMode);
  if (security == nullptr) return EFI_SUCCESS;
  // Without its interface the drive is out of reach of the freezes still to come: it is frozen now.
  FreezeIfOpen(security);
  const EFI_STATUS status = LibBootServices->UninstallMultipleProtocolInterfaces(
      DeviceHandleOf(deviceRecord, busMode), &DRIVE_SECURITY_PROTOCOL_GUID, security, nullptr);
  if (!EFI_ERROR(status)) {
    LibBootServices->FreePool(security);
    // The slot must not keep pointing at released pool.
    SetInterfaceSlot(deviceRecord, busMode, nullptr);
  }
  return status;
}

EFI_STATUS PublishHook(DRIVE_SECURITY_HOOK_PROTOCOL* hook) {
  hook->InstallDriveSecurity = InstallDriveSecurity;
  hook->UninstallDriveSecurity = UninstallDriveSecurity;
  EFI_HANDLE handle = nullptr;
  return LibBootServices->InstallProtocolInterface(&handle, &DRIVE_SECURITY_HOOK_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                   hook);
}

}  // namespace

DXE_DRIVER_ENTRY DrivePasswordDxeEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  DriverLibInit(imageHandle, systemTable);

  DRIVE_SECURITY_HOOK_PROTOCOL* hook = nullptr;
  EFI_STATUS status = AllocateFromPool(sizeof *hook, reinterpret_cast<void**>(&hook));
  if (EFI_ERROR(status)) return status;

  // Without SMM no password could follow the drives through S3: no hook at all.
  status = LocateSmmControl();
  if (!EFI_ERROR(status)) status = PublishHook(hook);
  if (EFI_ERROR(status)) LibBootServices->FreePool(hook);
  return status;
}
