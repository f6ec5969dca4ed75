// TCP4 service binding: makes and destroys the children that each carry one
// EFI_TCP4_PROTOCOL connection. Producer: the firmware's TCP driver, one per
// network interface it is bound to; consumer: the test bench's socket transport
// (tests/uefi/Tcp4Transport).
#pragma once

#include <DriverSupportLib/Uefi.h>

// 00720665-67EB-4A99-BAF7-D3C33A1C7CC9
constexpr EFI_GUID EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID = {
    0x00720665, 0x67EB, 0x4A99, {0xBA, 0xF7, 0xD3, 0xC3, 0x3A, 0x1C, 0x7C, 0xC9}};

// The shape every network service binding shares. CreateChild makes a new
// handle (when *childHandle is null) carrying the service's protocol, or adds
// the protocol to the handle given; DestroyChild removes it again and ends
// whatever the child still had in flight.
struct EFI_SERVICE_BINDING_PROTOCOL {
  EFI_STATUS(EFIAPI* CreateChild)(EFI_SERVICE_BINDING_PROTOCOL* self, EFI_HANDLE* childHandle);
  EFI_STATUS(EFIAPI* DestroyChild)(EFI_SERVICE_BINDING_PROTOCOL* self, EFI_HANDLE childHandle);
};
static_assert(offsetof(EFI_SERVICE_BINDING_PROTOCOL, DestroyChild) == 8);
static_assert(sizeof(EFI_SERVICE_BINDING_PROTOCOL) == 16);

using EFI_TCP4_SERVICE_BINDING_PROTOCOL = EFI_SERVICE_BINDING_PROTOCOL;

// Configure's answer while the interface has no address yet (DHCP still
// running) and the configuration asks for the default one.
constexpr EFI_STATUS EFI_NO_MAPPING = kEfiErrorBit | 17;
