#include <DriverSupportLib/ResourceReservation.h>

namespace {

// What a reserved memory range may later be made: runtime, write-protected,
// write-back, write-through or uncached.
constexpr UINT64 kReservedMemoryCapabilities =
    EFI_MEMORY_RUNTIME | EFI_MEMORY_WP | EFI_MEMORY_WB | EFI_MEMORY_WT | EFI_MEMORY_UC;
// The cache-type bits and write protection, dropped when a range refuses its
// attributes as asked.
constexpr UINT64 kCacheAndProtectionBits =
    EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB | EFI_MEMORY_WP;
constexpr UINT64 kPageOffsetMask = 0xFFF;

bool IsIoRange(const RESOURCE_RESERVATION& r) { return r.Attributes == kReservationIoRange; }

// Adds UC to every descriptor of [start, end) that lacks it, one descriptor at a
// time; a descriptor that refuses is left and the walk goes on.
// Returns the status of its last call.
EFI_STATUS MakeSpanUncached(DXE_SERVICES* dxe, UINT64 start, UINT64 end) {
  EFI_STATUS status;
  for (;;) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor{};
    status = dxe->GetMemorySpaceDescriptor(start, &descriptor);
    if (EFI_ERROR(status)) {
      return status;
    }
    UINT64 segmentEnd = descriptor.BaseAddress + descriptor.Length;
    if (segmentEnd > end) {
      segmentEnd = end;
    }
    if ((descriptor.Attributes & EFI_MEMORY_UC) == 0) {
      status = dxe->SetMemorySpaceAttributes(start, segmentEnd - start, descriptor.Attributes | EFI_MEMORY_UC);
    }
    if (segmentEnd >= end) {
      return status;
    }
    start = segmentEnd;
  }
}

}  // namespace

EFI_STATUS ReservePlatformResources(RESOURCE_RESERVATION* resources, UINTN count, EFI_HANDLE imageHandle,
                                    EFI_HANDLE deviceHandle) {
  DXE_SERVICES* dxe = nullptr;
  EFI_STATUS status = LocateDxeServices(&dxe);
  if (EFI_ERROR(status) || count == 0) {
    return status;
  }

  UINTN memoryRanges = 0;
  UINTN uncachedRanges = 0;
  UINT64 lowest = ~0ull;
  UINT64 highestEnd = 0;
  for (UINTN i = 0; i < count; ++i) {
    RESOURCE_RESERVATION& r = resources[i];
    const bool io = IsIoRange(r);
    // A range the map already holds fails to add and simply goes on to the claim.
    if (io) {
      dxe->AddIoSpace(EFI_GCD_IO_TYPE(r.GcdType), r.Base, r.Length);
    } else {
      ++memoryRanges;
      if ((r.Attributes & EFI_MEMORY_UC) != 0) {
        ++uncachedRanges;
      }
      if (r.Base < lowest) {
        lowest = r.Base;
      }
      if (r.Base + r.Length > highestEnd) {
        highestEnd = r.Base + r.Length;
      }
      dxe->AddMemorySpace(EFI_GCD_MEMORY_TYPE(r.GcdType), r.Base, r.Length, kReservedMemoryCapabilities);
    }

    // A range whose descriptor cannot be read, or that has an owner, is not claimed.
    UINT64 mapType;
    EFI_HANDLE owner;
    if (io) {
      EFI_GCD_IO_SPACE_DESCRIPTOR descriptor{};
      status = dxe->GetIoSpaceDescriptor(r.Base, &descriptor);
      mapType = descriptor.GcdIoType;
      owner = descriptor.ImageHandle;
    } else {
      EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor{};
      status = dxe->GetMemorySpaceDescriptor(r.Base, &descriptor);
      mapType = descriptor.GcdMemoryType;
      owner = descriptor.ImageHandle;
    }
    if (EFI_ERROR(status) || owner != nullptr) {
      continue;
    }
    if (mapType != r.GcdType) {
      r.GcdType = mapType;
    }

    // Claimed at its own address; the record may be unaligned, so the address
    // travels through a local.
    EFI_PHYSICAL_ADDRESS base = r.Base;
    status = io ? dxe->AllocateIoSpace(EfiGcdAllocateAddress, EFI_GCD_IO_TYPE(r.GcdType), 0, r.Length, &base,
                                       imageHandle, deviceHandle)
                : dxe->AllocateMemorySpace(EfiGcdAllocateAddress, EFI_GCD_MEMORY_TYPE(r.GcdType), 0, r.Length, &base,
                                           imageHandle, deviceHandle);
    if (EFI_ERROR(status)) {
      return status;
    }
    r.Base = base;
  }

  const bool allUncached = memoryRanges != 0 && uncachedRanges == memoryRanges;
  if (allUncached) {
    status = MakeSpanUncached(dxe, lowest & ~kPageOffsetMask, highestEnd);
  }

  for (UINTN i = 0; i < count; ++i) {
    const RESOURCE_RESERVATION& r = resources[i];
    if (IsIoRange(r)) {
      continue;
    }
    status = dxe->SetMemorySpaceAttributes(r.Base, r.Length, r.Attributes);
    if (EFI_ERROR(status)) {
      // Without the cache type and protection it may still take the rest.
      status = dxe->SetMemorySpaceAttributes(
          r.Base, r.Length, (r.Attributes & ~kCacheAndProtectionBits) | (allUncached ? EFI_MEMORY_UC : 0));
    }
  }
  return status;
}
