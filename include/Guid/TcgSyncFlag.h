// "TcgInternalSyncFlag": one byte that the TPM support code keeps through the TPM
// setup policy. Read by TcgSetupPolicyDxe at entry, written by its UpdatePolicy.
#pragma once

#include <DriverSupportLib/Uefi.h>

// F3ED95DF-828E-41C7-BCA0-16C41965A634
constexpr EFI_GUID kTcgSyncFlagGuid = {0xF3ED95DF, 0x828E, 0x41C7, {0xBC, 0xA0, 0x16, 0xC4, 0x19, 0x65, 0xA6, 0x34}};
constexpr const CHAR16* kTcgSyncFlagName = u"TcgInternalSyncFlag";
