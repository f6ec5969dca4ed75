// The southbridge's fixed memory and I/O ranges, claimed in the GCD maps so that
// PCI resource allocation and the operating system keep clear of them.
#include <DriverSupportLib/BootScript.h>
#include <DriverSupportLib/HwAccess.h>
#include <DriverSupportLib/ResourceReservation.h>

#include "SbPlatformDxe.h"

namespace {

constexpr UINT64 kIo = EfiGcdIoTypeIo;
constexpr UINT64 kMmio = EfiGcdMemoryTypeMemoryMappedIo;
constexpr UINT64 kReservedMemory = EfiGcdMemoryTypeReserved;
constexpr UINT64 kUncachedRuntime = EFI_MEMORY_RUNTIME | EFI_MEMORY_UC;

// The flash ROM window below 4 GB as the table has it; the LPC bridge's ROM range
// start register says where it really begins.
constexpr UINT64 kFlashWindowBase = 0xFF800000;
constexpr UINT64 kFlashWindowLength = 0x800000;
constexpr UINT64 kFourGigabytes = 0x100000000ull;
constexpr UINT64 kRomRangeStartRegister = PciAddress(0, 0x14, 3, 0x6C);

constexpr UINTN kChipsetRangeCount = 14;
constexpr RESOURCE_RESERVATION kChipsetRanges[kChipsetRangeCount] = {
    {kFlashWindowBase, kFlashWindowLength, kMmio, kUncachedRuntime},
    {0x800, 0xA0, kIo, kReservationIoRange},  // ACPI I/O block, PM1 control at 0x804
    {0xC00, 2, kIo, kReservationIoRange},
    {0xC50, 2, kIo, kReservationIoRange},
    {0xCD0, 2, kIo, kReservationIoRange},
    {0xCD4, 2, kIo, kReservationIoRange},
    {0xCD6, 2, kIo, kReservationIoRange},  // power-management index/data
    {0xCD8, 8, kIo, kReservationIoRange},
    {0xB00, 0x10, kIo, kReservationIoRange},
    {0xFED80000, 0x10000, kMmio, kUncachedRuntime},           // southbridge register window
    {0xFEC00000, 0x1000, kReservedMemory, kUncachedRuntime},  // I/O APIC
    {0xFEC10000, 0x1000, kMmio, kUncachedRuntime},
    {0xFED00000, 0x1000, kMmio, kUncachedRuntime},  // HPET
    {0xFED40000, 0x5000, kMmio, kUncachedRuntime},  // TPM
};

// Only when Setup asks for it.
constexpr RESOURCE_RESERVATION kIo550Range = {0x550, 2, kIo, kReservationIoRange};

}  // namespace

void ReserveChipsetResources(EFI_HANDLE imageHandle, const SbSetupConfig* config) {
  // The library writes back the types it finds, so it works on a copy.
  RESOURCE_RESERVATION ranges[kChipsetRangeCount];
  CopyBytes(ranges, kChipsetRanges, sizeof ranges);

  // The window runs from the ROM range start to the 4 GB boundary.
  const UINT32 romStart = UINT32(PciRbRead(EfiPciWidthUint16, kRomRangeStartRegister)) << 16;
  UINTN count = kChipsetRangeCount;
  for (UINTN i = 0; i < count; ++i) {
    RESOURCE_RESERVATION& r = ranges[i];
    if (r.Base == kFlashWindowBase && r.Length == kFlashWindowLength) {
      if (r.Base != romStart) {
        r.Base = romStart;
        r.Length = (kFourGigabytes - romStart) & 0xFFFFFFFFull;
      }
      // A start of 0 leaves no window. Its claim would fail, and the first failed
      // claim ends the reservation: the other ranges must not go with it.
      if (r.Length == 0) {
        CopyBytes(&ranges[i], &ranges[i + 1], (count - i - 1) * sizeof(RESOURCE_RESERVATION));
        --count;
      }
      break;
    }
  }

  ReservePlatformResources(ranges, count, imageHandle, nullptr);
  if (config->Io550Reserve != 0) {
    RESOURCE_RESERVATION io550 = kIo550Range;
    ReservePlatformResources(&io550, 1, imageHandle, nullptr);
  }
}
