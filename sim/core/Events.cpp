#include "Events.h"

#include "Board.h"

namespace sim {

void EventState::ProtocolInstalled(EFI_HANDLE, const EFI_GUID&, void*) { (void)core_; }

void EventState::TimeAdvanced(uint64_t) {}

EFI_STATUS EventState::LocateByRegistration(const EFI_GUID&, void*, void**) { return EFI_NOT_FOUND; }

namespace {

// Not simulated yet: each reports itself in the boot log and fails.
EFI_STATUS NotSimulated(const char* service) {
  Board::Active().Log().Addf("  %s: not simulated", service);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI CreateEvent(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, void*, EFI_EVENT*) { return NotSimulated("CreateEvent"); }
EFI_STATUS EFIAPI CreateEventEx(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const void*, const EFI_GUID*, EFI_EVENT*) {
  return NotSimulated("CreateEventEx");
}
EFI_STATUS EFIAPI SetTimer(EFI_EVENT, EFI_TIMER_DELAY, UINT64) { return NotSimulated("SetTimer"); }
EFI_STATUS EFIAPI WaitForEvent(UINTN, EFI_EVENT*, UINTN*) { return NotSimulated("WaitForEvent"); }
EFI_STATUS EFIAPI SignalEvent(EFI_EVENT) { return NotSimulated("SignalEvent"); }
EFI_STATUS EFIAPI CloseEvent(EFI_EVENT) { return NotSimulated("CloseEvent"); }
EFI_STATUS EFIAPI CheckEvent(EFI_EVENT) { return NotSimulated("CheckEvent"); }
EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID*, EFI_EVENT, void**) {
  return NotSimulated("RegisterProtocolNotify");
}

}  // namespace

void InstallEventServices(EFI_BOOT_SERVICES& bs) {
  bs.CreateEvent = CreateEvent;
  bs.CreateEventEx = CreateEventEx;
  bs.SetTimer = SetTimer;
  bs.WaitForEvent = WaitForEvent;
  bs.SignalEvent = SignalEvent;
  bs.CloseEvent = CloseEvent;
  bs.CheckEvent = CheckEvent;
  bs.RegisterProtocolNotify = RegisterProtocolNotify;
}

}  // namespace sim
