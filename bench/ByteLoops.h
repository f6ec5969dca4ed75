// Plain byte-at-a-time fill, move and compare: the baseline the library routines
// should beat. Same signatures as FillBytes, CopyBytes and CompareBytes.
#pragma once

#include <DriverSupportLib/Uefi.h>

void ByteLoopFill(void* buffer, UINTN length, UINT8 value);
// Correct for overlapping ranges, like CopyBytes.
void ByteLoopCopy(void* destination, const void* source, UINTN length);
INTN ByteLoopCompare(const void* first, const void* second, UINTN length);
