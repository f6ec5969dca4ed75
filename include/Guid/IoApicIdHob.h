// The I/O APIC ID HOB: its first data byte plus one is the southbridge I/O APIC's ID.
// Producer: the pre-memory phase (simulator: the board profile); consumer: SbPlatformDxe.
#pragma once

#include <DriverSupportLib/Uefi.h>

// 2E547CB5-40F8-4F3E-8AF4-1952AAD55A0C
constexpr EFI_GUID kIoApicIdHobGuid = {0x2E547CB5, 0x40F8, 0x4F3E, {0x8A, 0xF4, 0x19, 0x52, 0xAA, 0xD5, 0x5A, 0x0C}};
