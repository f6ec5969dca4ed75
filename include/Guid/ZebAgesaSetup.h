// "ZebAgesaSetup": the memory and processor initialisation code's own settings
// record. Written by that code's setup pages; MemRestoreDxe reads one byte.
#pragma once

#include <DriverSupportLib/Uefi.h>

// 840F6AC6-6F42-11D4-BCE7-0080C73C8881
constexpr EFI_GUID kZebAgesaSetupGuid = {0x840F6AC6, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
constexpr const CHAR16* kZebAgesaSetupName = u"ZebAgesaSetup";
// The part of the record this system reads.
constexpr UINTN kZebAgesaSetupReadSize = 16;
// Not 0: the processor's power-state table is wanted.
constexpr UINTN kZebAgesaPowerStateTableOption = 10;
