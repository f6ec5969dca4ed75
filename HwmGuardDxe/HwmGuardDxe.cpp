// Hardware-monitor warning guard. Another firmware module marks a boot whose
// hardware monitor found trouble; on such a boot this driver offers the boot-logo
// code a warning picture, sets two chipset bits and, once the trigger protocol
// arrives, holds the boot at a prompt: O goes on, P or the time limit powers off.
#include <DriverSupportLib/DriverEntry.h>
#include <DriverSupportLib/HwAccess.h>
#include <Protocol/HwmPromptTrigger.h>

#include "HwmGuard.h"

namespace {

// The CMOS byte another module sets to 'D' to mark the boot.
constexpr UINT16 kCmosIndexPort = 0x70;
constexpr UINT16 kCmosDataPort = 0x71;
constexpr UINT8 kWarningMarkIndex = 0xE4;
constexpr UINT8 kWarningMark = 'D';

// Two chipset bits in the FCH power-management block, reached through its
// memory-mapped window.
constexpr UINTN kPmRegisterBE = 0xFED803BE;
constexpr UINT8 kPmRegisterBEClearBit = 0x20;
constexpr UINTN kPmRegister08 = 0xFED80308;
constexpr UINT32 kPmRegister08ClearMask = 0xFCFFFFFF;  // bits 24 and 25
constexpr UINT32 kPmRegister08SetBit = 0x02000000;     // bit 25

// Between TPL_APPLICATION and TPL_CALLBACK: the prompt runs ahead of ordinary
// callbacks but lets them all queue behind it. A core that takes only the
// standard levels refuses it; the prompt then runs at TPL_CALLBACK.
constexpr EFI_TPL kPromptTpl = 7;

EFI_OEM_BADGING_PROTOCOL badging = {GetWarningImage};
EFI_EVENT promptEvent;
void* promptRegistration;

bool BootMarked() {
  PortOut8(kCmosIndexPort, kWarningMarkIndex);
  return PortIn8(kCmosDataPort) == kWarningMark;
}

void SetChipsetBits() {
  MmioWrite8(kPmRegisterBE, UINT8(MmioRead8(kPmRegisterBE) & ~kPmRegisterBEClearBit));
  MmioWrite32(kPmRegister08, MmioRead32(kPmRegister08) & kPmRegister08ClearMask);
  MmioWrite32(kPmRegister08, MmioRead32(kPmRegister08) | kPmRegister08SetBit);
}

}  // namespace

DXE_DRIVER_ENTRY HwmGuardDxeEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  DriverLibInit(imageHandle, systemTable);
  if (!BootMarked()) return EFI_SUCCESS;

  EFI_HANDLE handle = imageHandle;
  LibBootServices->InstallProtocolInterface(&handle, &EFI_OEM_BADGING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &badging);
  SetChipsetBits();

  EFI_STATUS status =
      LibBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, kPromptTpl, RunWarningPrompt, nullptr, &promptEvent);
  if (status == EFI_INVALID_PARAMETER) {
    status = LibBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RunWarningPrompt, nullptr, &promptEvent);
  }
  if (!EFI_ERROR(status)) {
    status =
        LibBootServices->RegisterProtocolNotify(&HWM_PROMPT_TRIGGER_PROTOCOL_GUID, promptEvent, &promptRegistration);
    if (EFI_ERROR(status)) LibBootServices->CloseEvent(promptEvent);
  }
  // A failed entry unloads the image: nothing may be left pointing into it.
  if (EFI_ERROR(status)) {
    LibBootServices->UninstallProtocolInterface(imageHandle, &EFI_OEM_BADGING_PROTOCOL_GUID, &badging);
  }
  return status;
}
