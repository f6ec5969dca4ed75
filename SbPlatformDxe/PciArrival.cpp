// Work that waits for enumerated PCI devices, run once on the first PCI I/O
// protocol installation after the driver started: the XHCI subsystem IDs, the
// MMIO routing, and in the SATA mode that needs them the SATA firmware blob and
// the embedded image's device ID.
#include <DriverSupportLib/BootScript.h>
#include <DriverSupportLib/FirmwareServices.h>
#include <DriverSupportLib/HwAccess.h>
#include <Protocol/EmbeddedImage.h>
#include <Protocol/FirmwareVolume2.h>

#include "SbPlatformDxe.h"

namespace {

// The SataMode that asks for the blob and the image fix-up.
constexpr UINT32 kSataModeWithBlob = 1;

// 9BD5C81D-096C-4625-A08B-405F78FE0CFD, chosen when SataBlobSelect is non-zero.
constexpr EFI_GUID kSataBlobSelectedFile = {
    0x9BD5C81D, 0x096C, 0x4625, {0xA0, 0x8B, 0x40, 0x5F, 0x78, 0xFE, 0x0C, 0xFD}};
// 9BD5C81D-096C-4625-A08B-405F78FE0CFC, chosen when it is zero.
constexpr EFI_GUID kSataBlobDefaultFile = {
    0x9BD5C81D, 0x096C, 0x4625, {0xA0, 0x8B, 0x40, 0x5F, 0x78, 0xFE, 0x0C, 0xFC}};

// The blob's fixed place in low memory, in pages that stay reserved.
constexpr EFI_PHYSICAL_ADDRESS kSataBlobAddress = 0x30000;
constexpr UINTN kPageSize = 4096;

// Progress code reported before the boot stops for a blob that cannot be placed.
constexpr UINT32 kSataBlobHaltCode = 0x0006800E;

// One byte of device 0x14 function 4's command register (bit 0, I/O decode), as
// the packed address names it.
constexpr UINT64 kDevice14Function4Command = 0x00A40004;
constexpr UINT8 kIoDecodeEnable = 0x01;

// The southbridge revision probe.
constexpr UINT64 kSmbusRevisionRegister = PciAddress(0, 0x14, 0, 0x08);
constexpr UINT8 kFirstNewerRevision = 0x15;
constexpr UINT16 kPmIndexPort = 0xCD6;
constexpr UINT8 kPmMarkerEnable = 0xC8;
constexpr UINT8 kPmMarkerEnableBit = 0x20;
constexpr UINT8 kPmMarkerSelect = 0xD8;
constexpr UINT8 kPmMarkerSelectValue = 0x1E;
constexpr UINT8 kPmMarkerData = 0xD9;
constexpr UINT8 kSecondVariantMarker = 0x23;  // '#'

// The image lookup for the SATA controller.
constexpr UINT32 kSataImageSelector = 0x20;
constexpr UINT16 kSataImageVendor = 0x1022;
constexpr UINT16 kSataImageDeviceClass2 = 0x8804;
constexpr UINT16 kSataImageDeviceOther = 0x8803;
constexpr UINT64 kSataDeviceIdRegister = PciAddress(0, 0x11, 0, 0x02);

[[noreturn]] void HaltForSataBlob() {
  EmitStatusCode(EFI_PROGRESS_CODE, kSataBlobHaltCode, 0, nullptr, nullptr);
  CpuDeadLoop();
}

}  // namespace

void EFIAPI PciArrivalWork(EFI_EVENT event, void*) {
  ProgramXhciSubsystemIds();
  SplitMmioAroundSbWindow();

  const bool sataBlobMode = gSbSetupConfig->SataMode == kSataModeWithBlob;
  if (sataBlobMode) {
    const EFI_GUID* file = gSbSetupConfig->SataBlobSelect != 0 ? &kSataBlobSelectedFile : &kSataBlobDefaultFile;
    // The SATA controller cannot run in this mode without its blob.
    if (EFI_ERROR(LoadSataBlob(file))) {
      HaltForSataBlob();
    }
  }

  PciRbModify(EfiPciWidthUint8 | PCI_WIDTH_SAVE, kDevice14Function4Command, kIoDecodeEnable, 0);

  // In every SATA mode: on a newer southbridge the probe leaves the variant
  // marker enabled and selected, whether or not the image is fixed up.
  const UINT8 revisionClass = SbRevisionClass();
  if (sataBlobMode && revisionClass != 0) {
    EFI_EVENT imageEvent = nullptr;
    void* registration = nullptr;
    WatchProtocolArrival(&EMBEDDED_IMAGE_PROTOCOL_GUID, PatchSataImage, nullptr, &imageEvent, &registration);
    PatchSataImage(imageEvent, nullptr);
  }

  // Once per boot: later devices do not bring the work back.
  LibBootServices->CloseEvent(event);
}

EFI_STATUS LoadSataBlob(const EFI_GUID* file) {
  UINTN handleCount = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status = LibBootServices->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, nullptr,
                                                          &handleCount, &handles);
  if (EFI_ERROR(status)) {
    return status;
  }

  // The first volume that holds the file.
  EFI_FIRMWARE_VOLUME2_PROTOCOL* volume = nullptr;
  status = EFI_NOT_FOUND;
  for (UINTN i = 0; i < handleCount; ++i) {
    void* interface = nullptr;
    status = LibBootServices->HandleProtocol(handles[i], &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &interface);
    if (EFI_ERROR(status)) {
      break;
    }
    auto* candidate = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(interface);
    UINTN fileSize = 0;
    EFI_FV_FILETYPE fileType = 0;
    EFI_FV_FILE_ATTRIBUTES attributes = 0;
    UINT32 authentication = 0;
    status = candidate->ReadFile(candidate, file, nullptr, &fileSize, &fileType, &attributes, &authentication);
    if (!EFI_ERROR(status)) {
      volume = candidate;
      break;
    }
  }
  LibBootServices->FreePool(handles);
  if (volume == nullptr) {
    return status;
  }

  void* section = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  status = volume->ReadSection(volume, file, EFI_SECTION_RAW, 0, &section, &size, &authentication);
  if (EFI_ERROR(status)) {
    return status;
  }

  // Always one page more than the whole pages of the blob.
  EFI_PHYSICAL_ADDRESS address = kSataBlobAddress;
  if (EFI_ERROR(
          LibBootServices->AllocatePages(AllocateAddress, EfiReservedMemoryType, size / kPageSize + 1, &address))) {
    HaltForSataBlob();
  }
  CopyBytes(reinterpret_cast<void*>(UINTN(kSataBlobAddress)), section, size);
  return EFI_SUCCESS;
}

UINT8 SbRevisionClass() {
  if (UINT8(PciRbRead(EfiPciWidthUint8, kSmbusRevisionRegister)) < kFirstNewerRevision) {
    return 0;
  }
  IndexedModify8(kPmIndexPort, kPmMarkerEnable, kPmMarkerEnableBit, 0);
  IndexedWrite8(kPmIndexPort, kPmMarkerSelect, kPmMarkerSelectValue);
  return IndexedRead8(kPmIndexPort, kPmMarkerData) == kSecondVariantMarker ? 2 : 1;
}

void EFIAPI PatchSataImage(EFI_EVENT, void*) {
  void* interface = nullptr;
  if (EFI_ERROR(LibBootServices->LocateProtocol(&EMBEDDED_IMAGE_PROTOCOL_GUID, nullptr, &interface))) {
    return;
  }
  auto* images = static_cast<EMBEDDED_IMAGE_PROTOCOL*>(interface);
  const UINT16 device = SbRevisionClass() == 2 ? kSataImageDeviceClass2 : kSataImageDeviceOther;
  void* image = nullptr;
  UINTN imageSize = 0;
  const EFI_STATUS status = images->FindImage(kSataImageSelector, kSataImageVendor, device, &image, &imageSize);
  const UINT16 sataDeviceId = UINT16(PciRbRead(EfiPciWidthUint16, kSataDeviceIdRegister));
  if (!EFI_ERROR(status)) {
    CopyBytes(static_cast<UINT8*>(image) - kEmbeddedImageDeviceIdOffset, &sataDeviceId, sizeof sataDeviceId);
  }
}
