/*
 * Keeps the image handle and firmware table pointers in globals that the library calls through,
 * and sends status codes through a protocol looked up on demand. DriverLibInit must run first,
 * because the lookup uses LibBootServices. A successful lookup is cached; a failed one goes back
 * to the caller and is retried next time.
 */
#include <DriverSupportLib/DriverEntry.h>

EFI_HANDLE LibImageHandle;
EFI_SYSTEM_TABLE* LibSystemTable;
EFI_BOOT_SERVICES* LibBootServices;
EFI_RUNTIME_SERVICES* LibRuntimeServices;

namespace {
// Filled on first success, never released.
EFI_STATUS_CODE_PROTOCOL* gStatusCode;
}  // namespace

void DriverLibInit(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  // The first call wins; later ones change nothing, even with another handle.
  if (LibSystemTable != nullptr) {
    return;
  }
  LibSystemTable = systemTable;
  LibBootServices = systemTable->BootServices;
  LibImageHandle = imageHandle;
  LibRuntimeServices = systemTable->RuntimeServices;
}

EFI_STATUS LocateStatusCodeProtocol() {
  if (gStatusCode != nullptr) {
    return EFI_SUCCESS;
  }
  void* interface = nullptr;
  const EFI_STATUS status =
      LibBootServices->LocateProtocol(&EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, nullptr, &interface);
  if (!EFI_ERROR(status)) {
    gStatusCode = static_cast<EFI_STATUS_CODE_PROTOCOL*>(interface);
  }
  return status;
}

EFI_STATUS EmitStatusCode(UINT32 type, UINT32 value, UINT32 instance, const EFI_GUID* callerId,
                          const EFI_STATUS_CODE_DATA* data) {
  const EFI_STATUS status = LocateStatusCodeProtocol();
  if (EFI_ERROR(status)) {
    return status;
  }
  return gStatusCode->ReportStatusCode(type, value, instance, callerId, data);
}
