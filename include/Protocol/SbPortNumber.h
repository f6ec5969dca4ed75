// The drive port-number service: turns a drive address (controller device,
// channel, position on the channel) into the southbridge's port number, by the
// controller mode and channel swap of the southbridge policy.
//
// Producer: SbPlatformDxe. Consumers: firmware modules outside this project that
// address drives by southbridge port.
#pragma once

#include <DriverSupportLib/Uefi.h>

// Called without an instance argument; the second argument is not used. Channel
// and position outside the port tables: EFI_INVALID_PARAMETER. The policy not
// published yet: EFI_NOT_READY. The port is written only on success.
using SB_GET_PORT_NUMBER = EFI_STATUS(EFIAPI*)(UINT8 device, UINTN unused, UINT32 channel, UINT32 position,
                                               UINT32* port);

struct SB_PORT_NUMBER_PROTOCOL {
  SB_GET_PORT_NUMBER GetPortNumber;
};
static_assert(offsetof(SB_PORT_NUMBER_PROTOCOL, GetPortNumber) == 0);
static_assert(sizeof(SB_PORT_NUMBER_PROTOCOL) == 8);

// 75CA7C9D-502E-468A-9AAF-7F2A29E6DBCF
constexpr EFI_GUID SB_PORT_NUMBER_PROTOCOL_GUID = {
    0x75CA7C9D, 0x502E, 0x468A, {0x9A, 0xAF, 0x7F, 0x2A, 0x29, 0xE6, 0xDB, 0xCF}};
