// The PI DXE services of one boot: the GCD memory and I/O space maps behind the
// DXE services table that the core installs in the configuration table.
//
// Each map covers its whole space with contiguous ranges, non-existent until
// added; adjacent ranges that agree in everything are merged, so a descriptor is
// always the largest uniform range around an address. A board profile may fill
// the maps before the drivers run through Memory() and Io().
#pragma once

#include <DriverSupportLib/DxeServicesTable.h>

#include <cstdint>
#include <vector>

namespace sim {

struct GcdEntry {
  uint64_t base;
  uint64_t length;
  uint32_t type;  // EFI_GCD_MEMORY_TYPE or EFI_GCD_IO_TYPE
  uint64_t capabilities;
  uint64_t attributes;
  EFI_HANDLE image;
  EFI_HANDLE device;
};

class GcdMap {
 public:
  enum class Space { Memory, Io };
  // A map of [0, size).
  GcdMap(Space space, uint64_t size);

  EFI_STATUS Add(uint32_t type, uint64_t base, uint64_t length, uint64_t capabilities);
  EFI_STATUS Allocate(EFI_GCD_ALLOCATE_TYPE how, uint32_t type, UINTN alignment, uint64_t length, uint64_t* base,
                      EFI_HANDLE image, EFI_HANDLE device);
  EFI_STATUS Free(uint64_t base, uint64_t length);
  EFI_STATUS Remove(uint64_t base, uint64_t length);
  // Memory only, page granular.
  EFI_STATUS SetAttributes(uint64_t base, uint64_t length, uint64_t attributes);
  EFI_STATUS SetCapabilities(uint64_t base, uint64_t length, uint64_t capabilities);

  // The range holding the address, or null beyond the space.
  const GcdEntry* Find(uint64_t address) const;
  const std::vector<GcdEntry>& Entries() const { return entries_; }
  uint64_t Size() const { return size_; }

 private:
  bool InSpace(uint64_t base, uint64_t length) const;
  // Makes a range start at the address; returns its index.
  size_t SplitAt(uint64_t address);
  void Merge();
  // Applies change to every range of [base, base + length) when check accepts each
  // of them, else returns the check's failure with the map as it was.
  template <typename Check, typename Change>
  EFI_STATUS Update(uint64_t base, uint64_t length, Check check, Change change);
  // The lowest (or highest) aligned start of a free run of the type at or below max.
  bool Search(uint32_t type, uint64_t length, uint64_t alignMask, uint64_t max, bool topDown, uint64_t* start) const;

  Space space_;
  uint64_t size_;
  std::vector<GcdEntry> entries_;
};

class DxeServices {
 public:
  // A 48-bit physical address space and the 64 KiB I/O port space.
  static constexpr uint64_t kMemorySpaceSize = 1ull << 48;
  static constexpr uint64_t kIoSpaceSize = 0x10000;

  DxeServices();
  DxeServices(const DxeServices&) = delete;
  DxeServices& operator=(const DxeServices&) = delete;

  DXE_SERVICES* Table() { return &table_; }
  GcdMap& Memory() { return memory_; }
  GcdMap& Io() { return io_; }

 private:
  DXE_SERVICES table_{};
  GcdMap memory_;
  GcdMap io_;
};

}  // namespace sim
