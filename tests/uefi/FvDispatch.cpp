// FvDispatch: a UEFI shell application that hands a firmware volume file to the
// firmware's own DXE dispatcher.
//
//   FS0:\> FvDispatch.efi BoardDrivers.fv
//
// It reads the file from the drive it was started from into memory aligned as
// the volume's header asks (the core refuses a misaligned volume), gives it to
// ProcessFirmwareVolume, runs Dispatch, and prints one line per step and one per
// image from that volume that the dispatcher left loaded. Everything it prints
// starts with "fv-dispatch:" so that a test can pick it out of a console log.
#include <DriverSupportLib/DriverEntry.h>
#include <DriverSupportLib/DxeServicesTable.h>
#include <DriverSupportLib/FirmwareServices.h>
#include <DriverSupportLib/Format.h>
#include <DriverSupportLib/Uefi.h>
#include <Protocol/LoadedImage.h>

#include "ShellConsole.h"
#include "ShellFile.h"

const CHAR16 kSayPrefix[] = u"fv-dispatch: ";

namespace {

// --- The few UEFI records an application needs beyond the drivers' ---------------

// A device path node naming a file of a firmware volume: media type, subtype 6.
constexpr UINT8 kMediaDevicePath = 4;
constexpr UINT8 kFirmwareFileSubtype = 6;
struct FIRMWARE_FILE_NODE {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FileName;
};
static_assert(sizeof(FIRMWARE_FILE_NODE) == 20);

// The volume header fields this application reads.
constexpr UINTN kVolumeLengthOffset = 32;
constexpr UINTN kVolumeSignatureOffset = 40;
constexpr UINTN kVolumeAttributesOffset = 44;
constexpr UINTN kVolumeHeaderPrefix = 48;
constexpr UINT32 kVolumeSignature = 0x4856465F;  // "_FVH"
constexpr UINT32 kVolumeAlignmentMask = 0x001F0000;
constexpr UINT32 kVolumeWeakAlignment = 0x80000000;
constexpr UINTN kPageSize = 4096;

UINT32 ReadU32(const UINT8* p) { return p[0] | p[1] << 8 | p[2] << 16 | UINT32(p[3]) << 24; }
UINT64 ReadU64(const UINT8* p) { return ReadU32(p) | UINT64(ReadU32(p + 4)) << 32; }

// Reads the whole file into pages, aligned as the volume header asks.
EFI_STATUS ReadVolume(FILE_PROTOCOL* file, UINT8** volume, UINTN* size) {
  EFI_BOOT_SERVICES* bs = LibBootServices;
  UINT64 end = 0;
  EFI_STATUS status = FileSize(file, &end);
  if (EFI_ERROR(status)) return status;
  UINT8 prefix[kVolumeHeaderPrefix];
  UINTN got = sizeof prefix;
  status = file->SetPosition(file, 0);
  if (!EFI_ERROR(status)) status = file->Read(file, &got, prefix);
  if (EFI_ERROR(status)) return status;
  if (got != sizeof prefix || ReadU32(prefix + kVolumeSignatureOffset) != kVolumeSignature) {
    Say(u"the file is not a firmware volume");
    return EFI_INVALID_PARAMETER;
  }
  if (ReadU64(prefix + kVolumeLengthOffset) != end) {
    Say(u"the header says %ld bytes, the file holds %ld", ReadU64(prefix + kVolumeLengthOffset), end);
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 attributes = ReadU32(prefix + kVolumeAttributesOffset);
  UINTN alignment = 8;
  if ((attributes & kVolumeWeakAlignment) == 0) {
    const UINTN wanted = UINTN(1) << ((attributes & kVolumeAlignmentMask) >> 16);
    if (wanted > alignment) alignment = wanted;
  }
  // Pages are 4 KiB aligned; a larger alignment takes room to move up to it.
  const UINTN slack = alignment > kPageSize ? alignment : 0;
  EFI_PHYSICAL_ADDRESS pages = 0;
  status = bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, (end + slack + kPageSize - 1) / kPageSize, &pages);
  if (EFI_ERROR(status)) return status;
  const EFI_PHYSICAL_ADDRESS start = (pages + alignment - 1) & ~EFI_PHYSICAL_ADDRESS(alignment - 1);
  *volume = reinterpret_cast<UINT8*>(start);
  *size = UINTN(end);
  got = UINTN(end);
  status = file->SetPosition(file, 0);
  if (!EFI_ERROR(status)) status = file->Read(file, &got, *volume);
  if (!EFI_ERROR(status) && got != end) status = EFI_DEVICE_ERROR;
  if (!EFI_ERROR(status)) Say(u"read %d bytes at 0x%lx (alignment %d)", UINTN(end), start, alignment);
  // The pages stay: the volume is the core's from now on.
  return status;
}

// One line per image that the dispatcher loaded from the volume and kept.
void ListImagesFrom(EFI_HANDLE volumeHandle) {
  EFI_BOOT_SERVICES* bs = LibBootServices;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr, &count, &handles))) return;
  UINTN found = 0;
  for (UINTN i = 0; i < count; ++i) {
    void* interface = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface))) continue;
    auto* image = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface);
    const auto* node = reinterpret_cast<const FIRMWARE_FILE_NODE*>(image->FilePath);
    if (image->DeviceHandle != volumeHandle || node == nullptr || node->Header.Type != kMediaDevicePath ||
        node->Header.SubType != kFirmwareFileSubtype) {
      continue;
    }
    Say(u"loaded %g", &node->FileName);
    ++found;
  }
  bs->FreePool(handles);
  Say(u"%d image(s) of the volume loaded", found);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI FvDispatchEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  DriverLibInit(imageHandle, systemTable);
  EFI_BOOT_SERVICES* bs = LibBootServices;

  EFI_LOADED_IMAGE_PROTOCOL* self = nullptr;
  EFI_STATUS status = ThisImage(imageHandle, &self);
  if (EFI_ERROR(status)) return status;
  CHAR16 name[128];
  if (FirstArgument(self, name, sizeof name / sizeof name[0]) == nullptr) {
    Say(u"usage: FvDispatch.efi VOLUME.fv");
    return EFI_INVALID_PARAMETER;
  }

  FILE_PROTOCOL* root = nullptr;
  FILE_PROTOCOL* file = nullptr;
  status = OpenBesideImage(self, name, &root, &file);
  if (EFI_ERROR(status)) {
    Say(u"cannot open %s: %r", name, status);
    return status;
  }
  UINT8* volume = nullptr;
  UINTN size = 0;
  status = ReadVolume(file, &volume, &size);
  file->Close(file);
  root->Close(root);
  if (EFI_ERROR(status)) {
    Say(u"cannot read %s: %r", name, status);
    return status;
  }

  DXE_SERVICES* dxe = nullptr;
  status = LocateDxeServices(&dxe);
  if (EFI_ERROR(status)) {
    Say(u"no DXE services table: %r", status);
    return status;
  }
  EFI_HANDLE volumeHandle = nullptr;
  status = dxe->ProcessFirmwareVolume(volume, size, &volumeHandle);
  Say(u"ProcessFirmwareVolume: %r", status);
  if (EFI_ERROR(status)) return status;
  // Success when the dispatcher started at least one driver, EFI_NOT_FOUND when
  // it had none it could start.
  status = dxe->Dispatch();
  Say(u"Dispatch: %r", status);
  ListImagesFrom(volumeHandle);
  return EFI_SUCCESS;
}
