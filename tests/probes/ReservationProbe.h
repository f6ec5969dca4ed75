// A test image that runs the library's GCD reservation inside an image of its own
// (own library globals, own DXE services cache), on request of a board test.
//
// Producer: ReservationProbe (tests/probes). Consumer: the reservation tests.
#pragma once

#include <DriverSupportLib/ResourceReservation.h>

struct RESERVATION_PROBE_PROTOCOL {
  // ReservePlatformResources with the probe's image handle as owner.
  EFI_STATUS(EFIAPI* Reserve)(RESOURCE_RESERVATION* resources, UINTN count, EFI_HANDLE deviceHandle);
  EFI_HANDLE ImageHandle;
};
static_assert(offsetof(RESERVATION_PROBE_PROTOCOL, Reserve) == 0);
static_assert(offsetof(RESERVATION_PROBE_PROTOCOL, ImageHandle) == 8);
static_assert(sizeof(RESERVATION_PROBE_PROTOCOL) == 16);

// 6F1D0C52-3B7E-4A8C-9D21-5E4B7A90C3F1 (test only)
constexpr EFI_GUID RESERVATION_PROBE_PROTOCOL_GUID = {
    0x6F1D0C52, 0x3B7E, 0x4A8C, {0x9D, 0x21, 0x5E, 0x4B, 0x7A, 0x90, 0xC3, 0xF1}};
