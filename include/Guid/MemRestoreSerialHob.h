// The memory initialisation code's record of the module serial block for fast
// resume: a GUID-extension HOB. MemRestoreDxe saves it in NVRAM.
#pragma once

#include <DriverSupportLib/Uefi.h>

// D6994300-7F5D-11E1-B0C4-0800200C9A66
constexpr EFI_GUID kMemRestoreSerialHobGuid = {
    0xD6994300, 0x7F5D, 0x11E1, {0xB0, 0xC4, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66}};

// Offsets in the HOB's data (after the 24-byte GUID-extension header).
constexpr UINTN kMemRestoreSerialOffset = 0;
constexpr UINTN kMemRestoreSerialSize = 24;
constexpr UINTN kMemRestoreSerialValidOffset = 24;  // 1: the block is valid
