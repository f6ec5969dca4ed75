// The memory-restore variables that MemRestoreDxe writes each boot for the
// memory initialisation code's next boot, under the board's variable GUID.
#pragma once

#include <DriverSupportLib/Uefi.h>

constexpr const CHAR16* kSpdBypassDataName = u"SpdBypassData";
constexpr const CHAR16* kSpdBypassSerialName = u"SpdBypassSerial";
constexpr const CHAR16* kMemRestoreSerialName = u"MemRestoreSerialLength";
constexpr const CHAR16* kMemRestoreCpuIdName = u"MemRestoreCpuId";
constexpr const CHAR16* kMemRestoreConfigIdName = u"MemRestoreConfigId";
constexpr const CHAR16* kMemRestoreTimeName = u"MemRestoreTime";
constexpr const CHAR16* kModuleVersionName = u"ModuleVersion";
// The layout of the saved data; the reader outside this system checks it.
constexpr UINT32 kMemRestoreFormatVersion = 12;
