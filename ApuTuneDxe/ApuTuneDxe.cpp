// APU tuning: the firmware side of an external tuning tool. The tool leaves a
// request in "TORVELIX"; the next boot writes the requested profile into Setup,
// withdraws the request and resets the platform, so that the boot after that
// starts with the new Setup. On the way the driver records the processor's
// P-state identifiers in Setup. Everything happens in the entry point.
#include <DriverSupportLib/DriverEntry.h>
#include <DriverSupportLib/FirmwareServices.h>
#include <DriverSupportLib/HwAccess.h>
#include <DriverSupportLib/SetupMap.h>
#include <Guid/BoardVariable.h>
#include <Guid/TuningStateHob.h>

#include "ProcessorModel.h"
#include "TuningProfile.h"

namespace {

// A processor register byte reached as plain memory, adjusted on every boot:
// bit 3 cleared, bits 2 and 4 set.
constexpr UINTN kApuRegisterByte = 0xE00C5188;
constexpr UINT8 kApuRegisterClear = 0x08;
constexpr UINT8 kApuRegisterSet = 0x14;

constexpr const CHAR16* kMemCeilingName = u"MemCeil.";
constexpr UINTN kMemCeilingSize = 8;

// The tool's request, under the Setup GUID: byte 0 is 1 to apply a profile,
// byte 1 the level; bytes after that are the tool's and are kept.
constexpr const CHAR16* kRequestName = u"TORVELIX";
constexpr UINTN kRequestMinSize = 2;
constexpr UINT8 kRequestApply = 1;

// P-state i is MSR 0xC0010064 + i: frequency ID in bits 0-5, voltage ID from bit 9.
constexpr UINT32 kPstateMsrBase = 0xC0010064;
constexpr UINT64 kPstateFidMask = 0x3F;
constexpr UINT32 kPstateVidShift = 9;

// Reset control: bit 1 hard reset, bit 2 start, bit 3 full (power-cycle) reset.
constexpr UINT16 kResetControlPort = 0xCF9;
constexpr UINT8 kFullReset = 0x0E;

// Counts as read only when the whole record came back: a shorter one would leave
// bytes in the buffer that were never read, and only a read buffer is written back.
bool ReadSetup(UINT8* setup) {
  ZeroBytes(setup, kSetupSize);
  UINTN size = kSetupSize;
  const EFI_STATUS status =
      LibRuntimeServices->GetVariable(kSetupVariableName, &kSetupVariableGuid, nullptr, &size, setup);
  return !EFI_ERROR(status) && size == kSetupSize;
}

EFI_STATUS WriteSetup(const UINT8* setup) {
  return LibRuntimeServices->SetVariable(kSetupVariableName, &kSetupVariableGuid, kVariablePersistent, kSetupSize,
                                         setup);
}

// The tuning-state HOB, or null when there is no HOB list, no such HOB, or one
// too short to hold the flag.
const EFI_HOB_GUID_TYPE* FindTuningStateHob() {
  void* cursor = FindConfigurationTable(LibSystemTable, &HOB_LIST_GUID);
  if (cursor == nullptr || EFI_ERROR(SeekHobByGuid(&kTuningStateHobGuid, &cursor))) return nullptr;
  const auto* hob = static_cast<const EFI_HOB_GUID_TYPE*>(cursor);
  return hob->Header.HobLength > sizeof(EFI_HOB_GUID_TYPE) ? hob : nullptr;
}

// A missing HOB counts as flag 0, so the P-states are captured.
UINT8 TuningStateFlag(const EFI_HOB_GUID_TYPE* hob) {
  return hob == nullptr ? 0 : reinterpret_cast<const UINT8*>(hob)[sizeof(EFI_HOB_GUID_TYPE)];
}

// Frequency IDs of P-states 0-3 first, then their voltage IDs.
void CapturePstates(UINT8* setup) {
  for (UINT32 i = 0; i < SetupField::kPstateCount; ++i) {
    setup[SetupField::PstateFid + i] = UINT8(MsrRead(kPstateMsrBase + i) & kPstateFidMask);
  }
  for (UINT32 i = 0; i < SetupField::kPstateCount; ++i) {
    setup[SetupField::PstateVid + i] = UINT8(ShiftRight64(MsrRead(kPstateMsrBase + i), kPstateVidShift));
  }
}

void ResetPlatform() { PortOut8(kResetControlPort, UINT8(PortIn8(kResetControlPort) | kFullReset)); }

}  // namespace

DXE_DRIVER_ENTRY ApuTuneDxeEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  DriverLibInit(imageHandle, systemTable);

  // Every boot, before anything else.
  MmioWrite8(kApuRegisterByte, UINT8((MmioRead8(kApuRegisterByte) & ~kApuRegisterClear) | kApuRegisterSet));

  const EFI_HOB_GUID_TYPE* tuningState = FindTuningStateHob();

  UINT8 memCeiling[kMemCeilingSize];
  UINTN memCeilingSize = sizeof memCeiling;
  const bool memCeilingRead = !EFI_ERROR(
      LibRuntimeServices->GetVariable(kMemCeilingName, &kBoardVariableGuid, nullptr, &memCeilingSize, memCeiling));

  UINT8 setup[kSetupSize];
  if (!memCeilingRead || TuningStateFlag(tuningState) == 0) {
    if (ReadSetup(setup)) {
      CapturePstates(setup);
      WriteSetup(setup);
    }
  }

  // Probe for a request: only a variable that exists reports the size it needs.
  UINTN requestSize = 0;
  if (LibRuntimeServices->GetVariable(kRequestName, &kSetupVariableGuid, nullptr, &requestSize, nullptr) !=
      EFI_BUFFER_TOO_SMALL) {
    return EFI_SUCCESS;
  }
  // Too short to name a level: not a request.
  if (requestSize < kRequestMinSize) return EFI_SUCCESS;
  auto* request = static_cast<UINT8*>(PoolAllocZeroed(requestSize));
  if (request == nullptr) return EFI_SUCCESS;
  const bool requestRead =
      !EFI_ERROR(LibRuntimeServices->GetVariable(kRequestName, &kSetupVariableGuid, nullptr, &requestSize, request)) &&
      requestSize >= kRequestMinSize;
  // The record the profile is applied to, read afresh after any capture.
  const bool setupRead = ReadSetup(setup);

  // A request that is not "apply" stays for the tool; one that cannot be applied
  // now (Setup unreadable) stays for the next boot.
  bool applied = false;
  if (requestRead && request[0] == kRequestApply && setupRead) {
    ApplyTuningProfile(setup, IdentifyProcessorModel(), request[1]);
    if (!EFI_ERROR(WriteSetup(setup))) {
      // Withdrawn once applied; the tool's bytes after the level go back as read.
      request[0] = 0;
      request[1] = 0;
      applied = !EFI_ERROR(LibRuntimeServices->SetVariable(kRequestName, &kSetupVariableGuid, kVariablePersistent,
                                                           requestSize, request));
    }
  }
  LibBootServices->FreePool(request);

  // Only a withdrawn request resets: one left in place would reset every boot.
  if (applied) ResetPlatform();
  return EFI_SUCCESS;
}
