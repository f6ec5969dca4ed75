// Built with the builtins, loop-idiom recognition and vectorisation switched off
// (see CMakeLists.txt), and kept out of line in its own file, so each loop runs
// as written: one byte per step, called like the routines it is measured against.
#include "ByteLoops.h"

void ByteLoopFill(void* buffer, UINTN length, UINT8 value) {
  auto* p = static_cast<UINT8*>(buffer);
  for (UINTN i = 0; i < length; ++i) {
    p[i] = value;
  }
}

void ByteLoopCopy(void* destination, const void* source, UINTN length) {
  auto* d = static_cast<UINT8*>(destination);
  auto* s = static_cast<const UINT8*>(source);
  if (s < d && d < s + length) {
    while (length-- != 0) {
      d[length] = s[length];
    }
  } else {
    for (UINTN i = 0; i < length; ++i) {
      d[i] = s[i];
    }
  }
}

INTN ByteLoopCompare(const void* first, const void* second, UINTN length) {
  auto* a = static_cast<const UINT8*>(first);
  auto* b = static_cast<const UINT8*>(second);
  for (UINTN i = 0; i < length; ++i) {
    if (a[i] != b[i]) {
      return INTN(INT8(a[i])) - INTN(INT8(b[i]));
    }
  }
  return 0;
}
