// The watchdog timer architectural protocol: a one-shot firmware timer event
// that resets the board cold when the boot does not cancel it in time.
#include "SbPlatformDxe.h"

namespace {

EFI_WATCHDOG_TIMER_NOTIFY WatchdogNotify;
UINT64 WatchdogPeriod;
EFI_EVENT WatchdogEvent;
// Taken from the system table at installation: the expiry runs long after the
// entry point, at TPL_NOTIFY.
EFI_BOOT_SERVICES* gWatchdogBootServices;
EFI_RUNTIME_SERVICES* gWatchdogRuntimeServices;

EFI_STATUS EFIAPI RegisterHandler(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL*, EFI_WATCHDOG_TIMER_NOTIFY notifyFunction) {
  if (notifyFunction != nullptr && WatchdogNotify != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  if (notifyFunction == nullptr && WatchdogNotify == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  WatchdogNotify = notifyFunction;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetTimerPeriod(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL*, UINT64 timerPeriod) {
  WatchdogPeriod = timerPeriod;
  return gWatchdogBootServices->SetTimer(WatchdogEvent, timerPeriod != 0 ? TimerRelative : TimerCancel, timerPeriod);
}

EFI_STATUS EFIAPI GetTimerPeriod(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL*, UINT64* timerPeriod) {
  if (timerPeriod == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *timerPeriod = WatchdogPeriod;
  return EFI_SUCCESS;
}

EFI_WATCHDOG_TIMER_ARCH_PROTOCOL gWatchdog = {RegisterHandler, SetTimerPeriod, GetTimerPeriod};

}  // namespace

void EFIAPI WatchdogExpired(EFI_EVENT, void*) {
  if (WatchdogNotify != nullptr) {
    WatchdogNotify(WatchdogPeriod);
  }
  gWatchdogRuntimeServices->ResetSystem(EfiResetCold, EFI_TIMEOUT, 0, nullptr);
}

EFI_STATUS InstallWatchdog(EFI_SYSTEM_TABLE* systemTable) {
  gWatchdogBootServices = systemTable->BootServices;
  gWatchdogRuntimeServices = systemTable->RuntimeServices;
  gWatchdogBootServices->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, WatchdogExpired, nullptr,
                                     &WatchdogEvent);
  EFI_HANDLE handle = nullptr;
  return gWatchdogBootServices->InstallProtocolInterface(&handle, &EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID,
                                                         EFI_NATIVE_INTERFACE, &gWatchdog);
}
