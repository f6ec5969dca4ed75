// The board configuration variable "Setup": written by the setup menu; read by most drivers, written back by a few
// (each changing only its own bytes). The field map is DriverSupportLib/SetupMap.h.
#pragma once

#include <DriverSupportLib/Uefi.h>

// EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9; also names "CaseOpenVsSetup" and "TORVELIX".
constexpr EFI_GUID kSetupVariableGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr const CHAR16* kSetupVariableName = u"Setup";
constexpr UINTN kSetupSize = 482;
