// GCD resource reservation: a chipset driver's fixed memory and I/O ranges entered
// in the DXE services' memory and I/O space maps and claimed for the driver, so
// that PCI resource allocation and the OS memory map keep clear of them.
#pragma once

#include <DriverSupportLib/DxeServicesTable.h>

// Attributes of all ones mark an I/O range.
constexpr UINT64 kReservationIoRange = 0xFFFFFFFFFFFFFFFFull;

// One range. GcdType is an EFI_GCD_MEMORY_TYPE or EFI_GCD_IO_TYPE value; before
// the claim it is overwritten with the type the map holds for the range.
struct __attribute__((packed)) RESOURCE_RESERVATION {
  UINT64 Base;
  UINT64 Length;
  UINT64 GcdType;
  UINT64 Attributes;
};
static_assert(offsetof(RESOURCE_RESERVATION, Base) == 0);
static_assert(offsetof(RESOURCE_RESERVATION, Length) == 8);
static_assert(offsetof(RESOURCE_RESERVATION, GcdType) == 16);
static_assert(offsetof(RESOURCE_RESERVATION, Attributes) == 24);
static_assert(sizeof(RESOURCE_RESERVATION) == 32);

// Adds each range to its map (an add that fails, say for a range already there,
// is not an error), claims the ranges nobody owns yet for the image and device
// handles, and sets the memory ranges' attributes; when every memory range asks
// for uncached, the whole span from the lowest to the highest memory range is
// made uncached first. Stops at the first failed claim and returns its status;
// otherwise the status of the last descriptor read, claim or attribute call.
// Without the DXE services table: EFI_NOT_AVAILABLE_YET before touching a range.
EFI_STATUS ReservePlatformResources(RESOURCE_RESERVATION* resources, UINTN count, EFI_HANDLE imageHandle,
                                    EFI_HANDLE deviceHandle);
