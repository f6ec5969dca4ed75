// What the project's shell applications share: their own loaded image (its
// command line and drive), and one line on the console, behind the
// application's own prefix, so that a test can pick its lines out of a serial
// log.
#pragma once

#include <DriverSupportLib/FirmwareServices.h>
#include <DriverSupportLib/Format.h>
#include <DriverSupportLib/Uefi.h>
#include <Protocol/LoadedImage.h>

// The application's loaded image, once DriverLibInit has run.
inline EFI_STATUS ThisImage(EFI_HANDLE imageHandle, EFI_LOADED_IMAGE_PROTOCOL** self) {
  void* interface = nullptr;
  const EFI_STATUS status = LibBootServices->HandleProtocol(imageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface);
  *self = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface);
  return status;
}

struct TEXT_OUTPUT_PROTOCOL {
  void* Reset;
  EFI_STATUS(EFIAPI* OutputString)(TEXT_OUTPUT_PROTOCOL* self, const CHAR16* text);
};
static_assert(offsetof(TEXT_OUTPUT_PROTOCOL, OutputString) == 8);

// Formats one line (cut to the buffer) and writes it after the prefix.
inline void SayLineV(const CHAR16* prefix, const CHAR16* format, __builtin_ms_va_list args) {
  CHAR16 line[256];
  FormatTextV(line, sizeof line / sizeof line[0] - 2, format, args);
  UINTN length = 0;
  while (line[length] != 0) ++length;
  line[length] = u'\r';
  line[length + 1] = u'\n';
  line[length + 2] = 0;
  auto* out = reinterpret_cast<TEXT_OUTPUT_PROTOCOL*>(LibSystemTable->ConOut);
  out->OutputString(out, prefix);
  out->OutputString(out, line);
}

// The prefix of every line the application writes, defined once in its source:
//   const CHAR16 kSayPrefix[] = u"name: ";
extern const CHAR16 kSayPrefix[];

// One line behind the application's prefix.
inline void EFIAPI Say(const CHAR16* format, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, format);
  SayLineV(kSayPrefix, format, args);
  __builtin_ms_va_end(args);
}
