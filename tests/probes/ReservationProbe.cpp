// Installs the reservation probe protocol on its image handle and returns.
#include "ReservationProbe.h"

namespace {

EFI_STATUS EFIAPI Reserve(RESOURCE_RESERVATION* resources, UINTN count, EFI_HANDLE deviceHandle) {
  return ReservePlatformResources(resources, count, LibImageHandle, deviceHandle);
}

RESERVATION_PROBE_PROTOCOL probe = {Reserve, nullptr};

}  // namespace

DXE_DRIVER_ENTRY ReservationProbeEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  DriverLibInit(imageHandle, systemTable);
  // Set before the install, so whoever locates the protocol finds ImageHandle already filled in.
  probe.ImageHandle = imageHandle;
  // InstallProtocolInterface takes the handle by address. Because it is not null, the interface
  // joins the image's own handle instead of a new one.
  EFI_HANDLE handle = imageHandle;
  return LibBootServices->InstallProtocolInterface(&handle, &RESERVATION_PROBE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                   &probe);
}
