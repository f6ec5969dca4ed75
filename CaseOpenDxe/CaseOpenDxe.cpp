// Chassis intrusion: reads the Super I/O hardware monitor's case-open latch once
// per boot, then either clears it (when Setup asks for that) or records that the
// case has been opened.
#include <DriverSupportLib/DriverEntry.h>
#include <DriverSupportLib/FirmwareServices.h>
#include <DriverSupportLib/HwAccess.h>
#include <DriverSupportLib/SetupMap.h>

namespace {

// Hardware-monitor register file behind an index/data pair.
constexpr UINT16 kHwmIndexPort = 0x295;
constexpr UINT8 kHwmBankSelect = 0x4E;  // bits 0-3: bank
constexpr UINT8 kHwmBankMask = 0x0F;
constexpr UINT8 kHwmCaseOpenStatus = 0x42;  // bank 0
constexpr UINT8 kHwmCaseOpenLatched = 0x10;
constexpr UINT8 kHwmCaseOpenControl = 0x46;  // bank 0
constexpr UINT8 kHwmCaseOpenClearBit = 0x80;

// EFI_ERROR_CODE | EFI_ERROR_MINOR: the case has been opened.
constexpr UINT32 kCaseOpenedCodeType = EFI_ERROR_CODE | EFI_ERROR_MINOR;
constexpr UINT32 kCaseOpenedCodeValue = 0x0002D249;

constexpr const CHAR16* kCaseOpenVariableName = u"CaseOpenVsSetup";

bool CaseOpenLatched() {
  IndexedModify8(kHwmIndexPort, kHwmBankSelect, 0, kHwmBankMask);
  return (IndexedRead8(kHwmIndexPort, kHwmCaseOpenStatus) & kHwmCaseOpenLatched) != 0;
}

// The latch clears on a 1-then-0 pulse of its clear bit.
void ClearCaseOpenLatch() {
  IndexedModify8(kHwmIndexPort, kHwmCaseOpenControl, kHwmCaseOpenClearBit, 0);
  IndexedModify8(kHwmIndexPort, kHwmCaseOpenControl, 0, kHwmCaseOpenClearBit);
}

}  // namespace

DXE_DRIVER_ENTRY CaseOpenDxeEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  DriverLibInit(imageHandle, systemTable);

  // Zeroed first: when Setup is missing or too large both options read as 0, and
  // a shorter record leaves nothing undefined behind its end.
  UINT8 setup[kSetupSize];
  LibBootServices->SetMem(setup, sizeof setup, 0);
  UINTN setupSize = sizeof setup;
  const bool haveSetup =
      !EFI_ERROR(LibRuntimeServices->GetVariable(kSetupVariableName, &kSetupVariableGuid, nullptr, &setupSize, setup));

  UINT8 caseOpened = 0;
  if (CaseOpenLatched()) {
    if (setup[SetupField::CaseOpenClear] != 0) {
      ClearCaseOpenLatch();
      setup[SetupField::CaseOpenClear] = 0;
      // Written back with the size that was read, so a short record is not
      // lengthened.
      if (haveSetup) {
        LibRuntimeServices->SetVariable(kSetupVariableName, &kSetupVariableGuid, kVariablePersistent, setupSize, setup);
      }
    } else {
      caseOpened = 1;
      if (setup[SetupField::CaseOpenReport] != 0) {
        EmitStatusCode(kCaseOpenedCodeType, kCaseOpenedCodeValue, 0, nullptr, nullptr);
      }
    }
  }

  // Replacing: a copy the OS left with other attributes (a non-volatile 0, say)
  // would refuse a plain write and tell every later boot that the case is shut.
  // The entry succeeds whatever the write returns: nothing of this driver stays
  // loaded for the dispatcher to undo.
  WriteVariableReplacing(kCaseOpenVariableName, &kSetupVariableGuid, kVariableVolatile, sizeof caseOpened, &caseOpened);
  return EFI_SUCCESS;
}
