/*
 * Maps one fixed address range, once per process, and clears it at power-on.
 */
#include "LowMemory.h"

#include <sys/mman.h>

#include <cstring>

namespace sim {

bool LowMemory::Available() {
  static const bool mapped = [] {
    void* want = reinterpret_cast<void*>(kBase);
    // MAP_FIXED_NOREPLACE makes the call fail where something is already mapped, instead of
    // replacing it.
    void* got =
        ::mmap(want, kEnd - kBase, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == MAP_FAILED) return false;
    if (got != want) {
      // An old kernel takes the address as a hint only.
      ::munmap(got, kEnd - kBase);
      return false;
    }
    return true;
  }();
  return mapped;
}

bool LowMemory::Contains(uint64_t base, uint64_t length) {
  // Checking base first keeps kEnd - base from wrapping; base 0x9FFFF with length 2 fails because
  // one byte is left.
  return base >= kBase && base <= kEnd && length <= kEnd - base;
}

void LowMemory::PowerOn() {
  if (Available()) std::memset(At(kBase), 0, kEnd - kBase);
}

}  // namespace sim
