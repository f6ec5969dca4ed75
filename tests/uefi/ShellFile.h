// What the project's shell applications share for reading a file: the file
// protocols they use, the first word of their command line, and opening a file
// on the drive the application was started from.
#pragma once

#include <DriverSupportLib/FirmwareServices.h>
#include <DriverSupportLib/Uefi.h>
#include <Protocol/LoadedImage.h>

struct FILE_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI* Open)
  (FILE_PROTOCOL* self, FILE_PROTOCOL** newHandle, const CHAR16* fileName, UINT64 openMode, UINT64 attributes);
  EFI_STATUS(EFIAPI* Close)(FILE_PROTOCOL* self);
  EFI_STATUS(EFIAPI* Delete)(FILE_PROTOCOL* self);
  EFI_STATUS(EFIAPI* Read)(FILE_PROTOCOL* self, UINTN* bufferSize, void* buffer);
  EFI_STATUS(EFIAPI* Write)(FILE_PROTOCOL* self, UINTN* bufferSize, const void* buffer);
  EFI_STATUS(EFIAPI* GetPosition)(FILE_PROTOCOL* self, UINT64* position);
  EFI_STATUS(EFIAPI* SetPosition)(FILE_PROTOCOL* self, UINT64 position);
};
static_assert(offsetof(FILE_PROTOCOL, Open) == 8);
static_assert(offsetof(FILE_PROTOCOL, Read) == 32);
static_assert(offsetof(FILE_PROTOCOL, GetPosition) == 48);
static_assert(offsetof(FILE_PROTOCOL, SetPosition) == 56);

constexpr UINT64 kFileModeRead = 1;
// SetPosition to this value moves to the end of the file.
constexpr UINT64 kEndOfFile = ~UINT64(0);

struct SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI* OpenVolume)(SIMPLE_FILE_SYSTEM_PROTOCOL* self, FILE_PROTOCOL** root);
};
static_assert(offsetof(SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);

// 964E5B22-6459-11D2-8E39-00A0C969723B
constexpr EFI_GUID kSimpleFileSystemProtocolGuid = {
    0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// The first argument after the program's own name in the shell's command line,
// copied (cut to the room) into copy; null when there is none.
inline const CHAR16* FirstArgument(const EFI_LOADED_IMAGE_PROTOCOL* self, CHAR16* copy, UINTN room) {
  const auto* text = static_cast<const CHAR16*>(self->LoadOptions);
  const UINTN count = self->LoadOptionsSize / sizeof(CHAR16);
  UINTN i = 0;
  while (i < count && text[i] != 0 && text[i] != u' ') ++i;  // the program
  while (i < count && text[i] == u' ') ++i;
  UINTN n = 0;
  while (i < count && text[i] != 0 && text[i] != u' ' && n + 1 < room) copy[n++] = text[i++];
  copy[n] = 0;
  return n != 0 ? copy : nullptr;
}

// A file of the drive the application was started from, for reading. On success
// the caller closes both the file and the drive's root; on failure neither is
// left open.
inline EFI_STATUS OpenBesideImage(const EFI_LOADED_IMAGE_PROTOCOL* self, const CHAR16* name, FILE_PROTOCOL** root,
                                  FILE_PROTOCOL** file) {
  *root = nullptr;
  *file = nullptr;
  void* interface = nullptr;
  EFI_STATUS status = LibBootServices->HandleProtocol(self->DeviceHandle, &kSimpleFileSystemProtocolGuid, &interface);
  if (!EFI_ERROR(status)) {
    auto* fileSystem = static_cast<SIMPLE_FILE_SYSTEM_PROTOCOL*>(interface);
    status = fileSystem->OpenVolume(fileSystem, root);
  }
  if (!EFI_ERROR(status)) status = (*root)->Open(*root, file, name, kFileModeRead, 0);
  if (EFI_ERROR(status) && *root != nullptr) {
    (*root)->Close(*root);
    *root = nullptr;
  }
  return status;
}

// The file's size in bytes; the position is left at the end.
inline EFI_STATUS FileSize(FILE_PROTOCOL* file, UINT64* size) {
  const EFI_STATUS status = file->SetPosition(file, kEndOfFile);
  return EFI_ERROR(status) ? status : file->GetPosition(file, size);
}
