// Driver entry contract: the per-image library globals, the Setup record's
// identity, and status-code reporting.
#pragma once

#include <DriverSupportLib/Uefi.h>
#include <Guid/SetupVariable.h>
#include <Protocol/StatusCode.h>

// Marks a driver's entry point. The host build exports it from the image so the
// simulated loader can find it; the firmware linker names it with /entry.
#if defined(DSL_FIRMWARE_BUILD)
#define DXE_DRIVER_ENTRY extern "C" EFI_STATUS EFIAPI
#else
#define DXE_DRIVER_ENTRY extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
#endif

// One set per driver image, zero at load. A non-zero LibSystemTable marks the
// library as initialised.
extern EFI_HANDLE LibImageHandle;
extern EFI_SYSTEM_TABLE* LibSystemTable;
extern EFI_BOOT_SERVICES* LibBootServices;
extern EFI_RUNTIME_SERVICES* LibRuntimeServices;

// First call of every entry point. A second call changes nothing.
void DriverLibInit(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

// Locates the status code protocol once and keeps it for the life of the image.
EFI_STATUS LocateStatusCodeProtocol();

EFI_STATUS EmitStatusCode(UINT32 type, UINT32 value, UINT32 instance, const EFI_GUID* callerId,
                          const EFI_STATUS_CODE_DATA* data);
