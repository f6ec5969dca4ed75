// Events, event groups, timers on virtual time and protocol-arrival notification.
#pragma once

#include <DriverSupportLib/Uefi.h>

#include <cstdint>

namespace sim {

class DxeCore;

class EventState {
 public:
  explicit EventState(DxeCore& core) : core_(core) {}

  // Called by the handle database after each protocol installation.
  void ProtocolInstalled(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
  // The board's virtual clock moved on to now (nanoseconds since power-on).
  void TimeAdvanced(uint64_t now);
  // LocateProtocol with a registration from RegisterProtocolNotify.
  EFI_STATUS LocateByRegistration(const EFI_GUID& guid, void* registration, void** interface);

 private:
  DxeCore& core_;
};

// Fills the event slots of the boot services table.
void InstallEventServices(EFI_BOOT_SERVICES& services);

}  // namespace sim
