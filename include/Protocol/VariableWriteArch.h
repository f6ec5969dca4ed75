// Variable write architectural protocol: installed, with no interface, by the
// firmware module that provides the variable services once SetVariable can store
// non-volatile variables. Consumers: the dependency expressions of the drivers
// that write variables at entry.
#pragma once

#include <DriverSupportLib/Uefi.h>

// 6441F818-6362-4E44-B570-7DBA31DD2453
constexpr EFI_GUID EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID = {
    0x6441F818, 0x6362, 0x4E44, {0xB5, 0x70, 0x7D, 0xBA, 0x31, 0xDD, 0x24, 0x53}};
