// A test image that handles service failures badly on purpose, one fault of each
// kind the fault sweep looks for, so that the sweep is seen to catch them:
// - "ProbeRecord" is written back even when its read failed (the pool buffer it
//   was read into then goes out unfilled);
// - when the ACPI table protocol is missing it gives up without uninstalling its
//   protocol or freeing its record;
// - it waits for a one-shot timer by polling, whether or not the timer was set.
#include <DriverSupportLib/DriverEntry.h>
#include <DriverSupportLib/FirmwareServices.h>
#include <Protocol/AcpiTable.h>

#include "SweepProbe.h"

namespace {

constexpr UINTN kRecordSize = 32;
constexpr UINT64 kOneMillisecond = 10'000;  // in 100 ns units

UINT8 probeInterface;

}  // namespace

DXE_DRIVER_ENTRY SweepProbeEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  DriverLibInit(imageHandle, systemTable);

  UINT8* record = nullptr;
  if (EFI_ERROR(LibBootServices->AllocatePool(EfiBootServicesData, kRecordSize, reinterpret_cast<void**>(&record)))) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN size = kRecordSize;
  LibRuntimeServices->GetVariable(kSweepProbeRecordName, &SWEEP_PROBE_GUID, nullptr, &size, record);
  LibRuntimeServices->SetVariable(kSweepProbeRecordName, &SWEEP_PROBE_GUID, kVariablePersistent, kRecordSize, record);

  EFI_HANDLE handle = imageHandle;
  LibBootServices->InstallProtocolInterface(&handle, &SWEEP_PROBE_GUID, EFI_NATIVE_INTERFACE, &probeInterface);
  void* acpiTable = nullptr;
  if (EFI_ERROR(LibBootServices->LocateProtocol(&EFI_ACPI_TABLE_PROTOCOL_GUID, nullptr, &acpiTable))) {
    return EFI_NOT_FOUND;
  }

  EFI_EVENT timer = nullptr;
  if (!EFI_ERROR(LibBootServices->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer))) {
    LibBootServices->SetTimer(timer, TimerRelative, kOneMillisecond);
    while (LibBootServices->CheckEvent(timer) == EFI_NOT_READY) LibBootServices->Stall(10);
    LibBootServices->CloseEvent(timer);
  }
  LibBootServices->FreePool(record);
  return EFI_SUCCESS;
}
