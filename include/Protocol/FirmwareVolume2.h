// The PI firmware volume protocol: files of a firmware volume, each a list of
// sections, read by file name GUID.
//
// Producer: the firmware's volume driver, one instance per volume (on the board
// simulator, sim/modules/FirmwareVolume). Consumers: SbPlatformDxe (the SATA blob
// files), the warning guard (its picture file).
//
// Read semantics that callers rely on, as PI defines them:
// - ReadFile with a null Buffer only reports the file: size of its body (the
//   sections with their headers), type and attributes.
// - ReadFile and ReadSection with *Buffer null allocate boot-services pool for the
//   caller; with *Buffer set, *BufferSize is the caller's room and a short buffer
//   is filled as far as it goes, returning EFI_WARN_BUFFER_TOO_SMALL (a warning,
//   not an error) with the size needed in *BufferSize.
// - ReadSection returns the section's data without its header; instance 0 is the
//   first section of the type in the file.
#pragma once

#include <DriverSupportLib/Uefi.h>

using EFI_FV_FILETYPE = UINT8;
using EFI_FV_FILE_ATTRIBUTES = UINT32;
using EFI_FV_ATTRIBUTES = UINT64;
using EFI_SECTION_TYPE = UINT8;

constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_ALL = 0x00;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_RAW = 0x01;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FREEFORM = 0x02;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DRIVER = 0x07;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FFS_PAD = 0xF0;

constexpr EFI_SECTION_TYPE EFI_SECTION_PE32 = 0x10;
constexpr EFI_SECTION_TYPE EFI_SECTION_DXE_DEPEX = 0x13;
constexpr EFI_SECTION_TYPE EFI_SECTION_USER_INTERFACE = 0x15;
constexpr EFI_SECTION_TYPE EFI_SECTION_FREEFORM_SUBTYPE_GUID = 0x18;
constexpr EFI_SECTION_TYPE EFI_SECTION_RAW = 0x19;

// Volume attributes: what GetVolumeAttributes reports of a readable volume.
constexpr EFI_FV_ATTRIBUTES EFI_FV2_READ_DISABLE_CAP = 0x0000000000000001ull;
constexpr EFI_FV_ATTRIBUTES EFI_FV2_READ_ENABLE_CAP = 0x0000000000000002ull;
constexpr EFI_FV_ATTRIBUTES EFI_FV2_READ_STATUS = 0x0000000000000004ull;
constexpr EFI_FV_ATTRIBUTES EFI_FV2_WRITE_STATUS = 0x0000000000000020ull;

// A short caller buffer: filled as far as it goes, the size needed returned.
constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;

// The header in front of each section of a file body: a 24-bit size that counts
// the header, then the type. Sections start on 4-byte boundaries.
struct __attribute__((packed)) EFI_COMMON_SECTION_HEADER {
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);
static_assert(offsetof(EFI_COMMON_SECTION_HEADER, Type) == 3);

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_STATUS(EFIAPI* GetVolumeAttributes)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, EFI_FV_ATTRIBUTES* attributes);
  EFI_STATUS(EFIAPI* SetVolumeAttributes)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, EFI_FV_ATTRIBUTES* attributes);
  EFI_STATUS(EFIAPI* ReadFile)
  (const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, const EFI_GUID* nameGuid, void** buffer, UINTN* bufferSize,
   EFI_FV_FILETYPE* foundType, EFI_FV_FILE_ATTRIBUTES* fileAttributes, UINT32* authenticationStatus);
  EFI_STATUS(EFIAPI* ReadSection)
  (const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, const EFI_GUID* nameGuid, EFI_SECTION_TYPE sectionType,
   UINTN sectionInstance, void** buffer, UINTN* bufferSize, UINT32* authenticationStatus);
  EFI_STATUS(EFIAPI* WriteFile)
  (const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, UINT32 numberOfFiles, UINT32 writePolicy, void* fileData);
  EFI_STATUS(EFIAPI* GetNextFile)
  (const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, void* key, EFI_FV_FILETYPE* fileType, EFI_GUID* nameGuid,
   EFI_FV_FILE_ATTRIBUTES* attributes, UINTN* size);
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  EFI_STATUS(EFIAPI* GetInfo)
  (const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, const EFI_GUID* informationType, UINTN* bufferSize, void* buffer);
  EFI_STATUS(EFIAPI* SetInfo)
  (const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, const EFI_GUID* informationType, UINTN bufferSize, const void* buffer);
};
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, GetVolumeAttributes) == 0);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, SetVolumeAttributes) == 8);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadFile) == 16);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 24);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, WriteFile) == 32);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, GetNextFile) == 40);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize) == 48);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == 56);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, GetInfo) == 64);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, SetInfo) == 72);
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 80);

// 220E73B6-6BDB-4413-8405-B974B108619A
constexpr EFI_GUID EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID = {
    0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};
