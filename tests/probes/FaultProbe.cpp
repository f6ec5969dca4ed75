// A test image that faults on purpose (CrashProbes.h).
#include <DriverSupportLib/DriverEntry.h>
#include <DriverSupportLib/FirmwareServices.h>

#include "CrashProbes.h"

namespace {

// Held in a volatile so that the compiler neither proves the access wrong nor
// drops it.
volatile UINTN nowhere = 0x10;
volatile UINT32 sink;
volatile UINT32 zero;

using Callback = void (*)();
Callback volatile missing = nullptr;

void WriteNowhere() {
  *reinterpret_cast<volatile UINT32*>(nowhere) = 1;  // crash-probe: write
}

void EFIAPI OnReadyToBoot(EFI_EVENT, void*) {
  *reinterpret_cast<volatile UINT32*>(nowhere) = 2;  // crash-probe: ready-to-boot
}

}  // namespace

DXE_DRIVER_ENTRY FaultProbeEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  DriverLibInit(imageHandle, systemTable);
  UINT8 kind = 0;
  UINTN size = sizeof kind;
  LibRuntimeServices->GetVariable(const_cast<CHAR16*>(u"FaultProbeKind"), &CRASH_PROBE_GUID, nullptr, &size, &kind);
  UINT8 ran = 1;
  LibRuntimeServices->SetVariable(const_cast<CHAR16*>(u"ProbeRan"), &CRASH_PROBE_GUID, kVariableVolatile, 1, &ran);

  switch (FaultKind(kind)) {
    case FaultKind::Write: WriteNowhere(); break;
    case FaultKind::Read:
      sink = *reinterpret_cast<volatile UINT32*>(nowhere);  // crash-probe: read
      break;
    case FaultKind::CallNull:
      missing();  // crash-probe: call-null
      break;
    case FaultKind::Invalid:
      __asm__ volatile("ud2");  // crash-probe: invalid
      break;
    case FaultKind::Divide: {
      // In the instruction itself: a sanitizer's check of a C++ division would
      // report it before the processor does.
      UINT32 quotient = 100, remainder = 0;
      __asm__ volatile("divl %2" : "+a"(quotient), "+d"(remainder) : "r"(zero));  // crash-probe: divide
      sink = quotient;
      break;
    }
    case FaultKind::ReadyToBoot: {
      EFI_EVENT event = nullptr;
      return WatchReadyToBoot(TPL_CALLBACK, OnReadyToBoot, nullptr, &event);
    }
  }
  return EFI_SUCCESS;
}
