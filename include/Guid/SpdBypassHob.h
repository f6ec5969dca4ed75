// The memory initialisation code's hand-over of the module data it may skip
// reading next boot: a GUID-extension HOB. MemRestoreDxe saves it in NVRAM.
#pragma once

#include <DriverSupportLib/Uefi.h>

// B74ABEAF-46A8-4426-9A75-9E26300CD953
constexpr EFI_GUID kSpdBypassHobGuid = {0xB74ABEAF, 0x46A8, 0x4426, {0x9A, 0x75, 0x9E, 0x26, 0x30, 0x0C, 0xD9, 0x53}};

// Offsets in the HOB's data (after the 24-byte GUID-extension header).
constexpr UINTN kSpdBypassSerialOffset = 0;
constexpr UINTN kSpdBypassSerialSize = 24;
constexpr UINTN kSpdBypassDataOffset = 24;
constexpr UINTN kSpdBypassDataSize = 1020;
constexpr UINTN kSpdBypassValidOffset = 1044;  // 1: the blocks above are valid
static_assert(kSpdBypassDataOffset + kSpdBypassDataSize == kSpdBypassValidOffset);
