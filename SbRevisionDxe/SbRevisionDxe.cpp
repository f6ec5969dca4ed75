// Chipset revision marker: when the SATA controller runs in the mode that needs
// it, tells later firmware which southbridge variant is present by installing one
// of two marker protocols (a GUID, no interface) on this image's handle. The
// variant comes from the SMBus controller's revision and a marker register behind
// the power-management index/data pair.
#include <DriverSupportLib/DriverEntry.h>
#include <DriverSupportLib/HwAccess.h>
#include <DriverSupportLib/SetupMap.h>

namespace {

// SMBus controller (bus 0, device 0x14, function 0), revision ID register.
constexpr UINT64 kSmbusRevisionAddress = PciAddress(0, 0x14, 0, 0x08);
// Older southbridges have no variant marker.
constexpr UINT8 kFirstVariantRevision = 0x15;

// FCH power-management registers; 0xD8/0xD9 index a second register block whose
// entry 0x1E holds the marker.
constexpr UINT16 kPmIndexPort = 0xCD6;
constexpr UINT8 kPmMarkerEnable = 0xC8;
constexpr UINT8 kPmMarkerEnableBit = 0x20;
constexpr UINT8 kPmMarkerIndex = 0xD8;
constexpr UINT8 kPmMarkerData = 0xD9;
constexpr UINT8 kMarkerSelect = 0x1E;
constexpr UINT8 kSecondVariantMarker = 0x23;  // '#'

// The mode whose firmware needs to know the variant.
constexpr UINT8 kSataModeNeedingVariant = 1;
// With the gating protocol present, SbOpt077 must hold this.
constexpr UINT8 kGatedOpt077 = 2;

// 16287BA4-5B9D-4D98-919F-7B7B78CB2BE0: only its presence matters.
constexpr EFI_GUID kGatingProtocolGuid = {0x16287BA4, 0x5B9D, 0x4D98, {0x91, 0x9F, 0x7B, 0x7B, 0x78, 0xCB, 0x2B, 0xE0}};
// 56D648C6-3C60-49EE-8563-961EF8EE9C27
constexpr EFI_GUID kVariant1MarkerGuid = {0x56D648C6, 0x3C60, 0x49EE, {0x85, 0x63, 0x96, 0x1E, 0xF8, 0xEE, 0x9C, 0x27}};
// AFD69E65-1CB3-472C-BE63-0C98A2C0665C
constexpr EFI_GUID kVariant2MarkerGuid = {0xAFD69E65, 0x1CB3, 0x472C, {0xBE, 0x63, 0x0C, 0x98, 0xA2, 0xC0, 0x66, 0x5C}};

// 0: an older southbridge, no variant; else variant 1 or 2.
UINT8 ProbeSbVariant() {
  if (PciCf8Read8(kSmbusRevisionAddress) < kFirstVariantRevision) {
    return 0;
  }
  IndexedModify8(kPmIndexPort, kPmMarkerEnable, kPmMarkerEnableBit, 0);
  IndexedWrite8(kPmIndexPort, kPmMarkerIndex, kMarkerSelect);
  return IndexedRead8(kPmIndexPort, kPmMarkerData) == kSecondVariantMarker ? 2 : 1;
}

}  // namespace

DXE_DRIVER_ENTRY SbRevisionDxeEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  DriverLibInit(imageHandle, systemTable);

  // Zeroed first, so a short record leaves nothing undefined past its end.
  UINT8 setup[kSetupSize];
  FillBytes(setup, sizeof setup, 0);
  UINTN setupSize = sizeof setup;
  if (EFI_ERROR(LibRuntimeServices->GetVariable(kSetupVariableName, &kSetupVariableGuid, nullptr, &setupSize, setup))) {
    return EFI_UNSUPPORTED;
  }
  if (setup[SetupField::SataMode] != kSataModeNeedingVariant) {
    return EFI_UNSUPPORTED;
  }

  // Probed before the gating tests: its register writes happen either way.
  const UINT8 variant = ProbeSbVariant();

  void* gating = nullptr;
  if (!EFI_ERROR(LibBootServices->LocateProtocol(&kGatingProtocolGuid, nullptr, &gating)) &&
      setup[SetupField::SbOpt077] != kGatedOpt077) {
    return EFI_SUCCESS;
  }
  if (setup[SetupField::SbOpt292] != 1) {
    return EFI_SUCCESS;
  }

  const EFI_GUID* marker = nullptr;
  if (variant == 1) {
    marker = &kVariant1MarkerGuid;
  } else if (variant == 2) {
    marker = &kVariant2MarkerGuid;
  } else {
    return EFI_SUCCESS;
  }
  EFI_HANDLE handle = imageHandle;
  LibBootServices->InstallMultipleProtocolInterfaces(&handle, marker, static_cast<void*>(nullptr),
                                                     static_cast<const EFI_GUID*>(nullptr));
  return EFI_SUCCESS;
}
