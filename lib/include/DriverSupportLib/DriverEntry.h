// Driver entry contract: the per-image library globals, the Setup record's
// identity, and status-code reporting.
#pragma once

#include <DriverSupportLib/Uefi.h>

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

// The board configuration record written by the setup menu.
// EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9
constexpr EFI_GUID kSetupVariableGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr const CHAR16* kSetupVariableName = u"Setup";
constexpr UINTN kSetupSize = 482;
