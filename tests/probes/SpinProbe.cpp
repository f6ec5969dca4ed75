// A test image that never returns (CrashProbes.h).
#include <DriverSupportLib/DriverEntry.h>
#include <DriverSupportLib/FirmwareServices.h>

#include "CrashProbes.h"

namespace {

volatile UINT64 turns;

}  // namespace

DXE_DRIVER_ENTRY SpinProbeEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  DriverLibInit(imageHandle, systemTable);
  UINT8 kind = 0;
  UINTN size = sizeof kind;
  LibRuntimeServices->GetVariable(const_cast<CHAR16*>(u"SpinProbeKind"), &CRASH_PROBE_GUID, nullptr, &size, &kind);
  UINT8 ran = 1;
  LibRuntimeServices->SetVariable(const_cast<CHAR16*>(u"ProbeRan"), &CRASH_PROBE_GUID, kVariableVolatile, 1, &ran);

  if (SpinKind(kind) == SpinKind::Stall) {
    for (;;) LibBootServices->Stall(1000);  // crash-probe: stall
  }
  for (;;) turns = turns + 1;  // crash-probe: loop
}
