// The compiler may emit calls to these for struct copies and zeroing even in a
// freestanding build; there is no C library in a driver image, so they forward to
// the library's own routines.
#include <DriverSupportLib/HwAccess.h>

extern "C" {

void* memset(void* buffer, int value, UINTN length) {
  FillBytes(buffer, length, UINT8(value));
  return buffer;
}

void* memcpy(void* destination, const void* source, UINTN length) {
  CopyBytes(destination, source, length);
  return destination;
}

void* memmove(void* destination, const void* source, UINTN length) {
  CopyBytes(destination, source, length);
  return destination;
}

int memcmp(const void* first, const void* second, UINTN length) {
  // Unsigned byte order, as the C library defines it.
  auto* a = static_cast<const UINT8*>(first);
  auto* b = static_cast<const UINT8*>(second);
  for (UINTN i = 0; i < length; ++i) {
    if (a[i] != b[i]) {
      return int(a[i]) - int(b[i]);
    }
  }
  return 0;
}

}  // extern "C"

// Firmware loaders relocate every driver image, and some of them refuse an image
// whose base relocation directory is empty. This one fixup keeps the directory
// present even in an image whose code is entirely RIP-relative; the linker is
// told to keep it with /include.
extern "C" const void* const DriverImageRelocationAnchor = &DriverImageRelocationAnchor;
