// Chipset revision marker: when the SATA controller runs in the mode that needs
// it, tells later firmware which southbridge variant is present by installing one
// of two marker protocols (a GUID, no interface) on this image's handle. The
// variant comes from the SMBus controller's revision and a marker register behind
// the power-management index/data pair.
#include <DriverSupportLib/DriverEntry.h>
#include <DriverSupportLib/HwAccess.h>
#include <DriverSupportLib/SetupMap.h>
#include <Protocol/SbRevisionMarkers.h>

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
constexpr UINT8 kSbOpt077WhenGated = 2;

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
  ZeroBytes(setup, sizeof setup);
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
  if (!EFI_ERROR(LibBootServices->LocateProtocol(&SB_VARIANT_GATING_PROTOCOL_GUID, nullptr, &gating)) &&
      setup[SetupField::SbOpt077] != kSbOpt077WhenGated) {
    return EFI_SUCCESS;
  }
  if (setup[SetupField::SbOpt292] != 1) {
    return EFI_SUCCESS;
  }

  const EFI_GUID* marker = nullptr;
  if (variant == 1) {
    marker = &SB_VARIANT1_MARKER_PROTOCOL_GUID;
  } else if (variant == 2) {
    marker = &SB_VARIANT2_MARKER_PROTOCOL_GUID;
  } else {
    return EFI_SUCCESS;
  }
  EFI_HANDLE handle = imageHandle;
  LibBootServices->InstallMultipleProtocolInterfaces(&handle, marker, static_cast<void*>(nullptr),
                                                     static_cast<const EFI_GUID*>(nullptr));
  return EFI_SUCCESS;
}
