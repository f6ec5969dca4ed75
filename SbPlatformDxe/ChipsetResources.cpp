// The southbridge's fixed memory and I/O ranges, claimed in the GCD maps so that
// PCI resource allocation and the operating system keep clear of them.
#include <DriverSupportLib/BootScript.h>
#include <DriverSupportLib/HwAccess.h>
#include <DriverSupportLib/ResourceReservation.h>

#include "SbPlatformDxe.h"

// Not constexpr, and never defined: a base or length beyond 32 bits calls it while
// the table is evaluated, and does not compile.
void ChipsetRangeBeyond32Bits();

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

// A range as the table holds it: every base and length fits in 32 bits, and the
// attributes follow from the map (an I/O range, or uncached runtime memory).
struct __attribute__((packed)) ChipsetRange {
  UINT32 base;
  UINT32 length;
  UINT8 gcdType;
  bool io;
};

constexpr UINT32 Narrow(UINT64 value) {
  if (value > 0xFFFFFFFFu) ChipsetRangeBeyond32Bits();
  return UINT32(value);
}

constexpr ChipsetRange IoRange(UINT64 base, UINT64 length) { return {Narrow(base), Narrow(length), UINT8(kIo), true}; }
constexpr ChipsetRange MemoryRange(UINT64 base, UINT64 length, UINT64 gcdType) {
  return {Narrow(base), Narrow(length), UINT8(gcdType), false};
}

constexpr UINTN kChipsetRangeCount = 14;
constexpr ChipsetRange kChipsetRanges[kChipsetRangeCount] = {
    MemoryRange(kFlashWindowBase, kFlashWindowLength, kMmio),
    IoRange(0x800, 0xA0),  // ACPI I/O block, PM1 control at 0x804
    IoRange(0xC00, 2),
    IoRange(0xC50, 2),
    IoRange(0xCD0, 2),
    IoRange(0xCD4, 2),
    IoRange(0xCD6, 2),  // power-management index/data
    IoRange(0xCD8, 8),
    IoRange(0xB00, 0x10),
    MemoryRange(0xFED80000, 0x10000, kMmio),           // southbridge register window
    MemoryRange(0xFEC00000, 0x1000, kReservedMemory),  // I/O APIC
    MemoryRange(0xFEC10000, 0x1000, kMmio),
    MemoryRange(0xFED00000, 0x1000, kMmio),  // HPET
    MemoryRange(0xFED40000, 0x5000, kMmio),  // TPM
};

// Only when Setup asks for it.
constexpr RESOURCE_RESERVATION kIo550Range = {0x550, 2, kIo, kReservationIoRange};

}  // namespace

void ReserveChipsetResources(EFI_HANDLE imageHandle, const SbSetupConfig* config) {
  // The library writes back the types it finds, so it works on a copy.
  RESOURCE_RESERVATION ranges[kChipsetRangeCount];
  for (UINTN i = 0; i < kChipsetRangeCount; ++i) {
    const ChipsetRange& range = kChipsetRanges[i];
    ranges[i] = {range.base, range.length, range.gcdType, range.io ? kReservationIoRange : kUncachedRuntime};
  }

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
