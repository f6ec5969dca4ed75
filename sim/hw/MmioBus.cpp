/*
 * Routes each access to the device mapped at its address and records it. Find picks the mapping,
 * Accepts checks the width with the device, and the device then sees an offset from its own base.
 * Unclaimed and refused accesses also enter the trace.
 */
#include "MmioBus.h"

#include <cstdio>

namespace sim {

namespace {
// Shifting a 64-bit value by 64 is undefined, so width 8 is a case of its own; width 2 gives
// 0xFFFF.
uint64_t AllOnes(unsigned width) { return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1; }
}  // namespace

void MmioBus::Map(uint64_t base, uint64_t size, MmioDevice* device, const char* name) {
  // The device and name pointers are kept, not copied, so both must outlive their use by the bus.
  mappings_.push_back({base, size, device, name});
}

bool MmioBus::Accepts(const Mapping& m, uint64_t address, unsigned width, bool write) {
  if ((m.device->AcceptedWidths(address - m.base) & width) != 0) return true;
  char text[160];
  std::snprintf(text, sizeof text, "%s refuses a %u-bit %s at 0x%llX", m.name, 8 * width, write ? "write" : "read",
                static_cast<unsigned long long>(address));
  if (refused_) refused_(text);
  return false;
}

const MmioBus::Mapping* MmioBus::Find(uint64_t address) const {
  // Searched from the newest mapping back, so where ranges overlap the one mapped last wins.
  for (auto it = mappings_.rbegin(); it != mappings_.rend(); ++it) {
    // Subtracting after the lower-bound check avoids base + size, which could wrap at the top of
    // the address space.
    if (address >= it->base && address - it->base < it->size) {
      return &*it;
    }
  }
  return nullptr;
}

void MmioBus::Report(const Mapping* m, uint64_t address, unsigned width, uint64_t value, bool write) const {
  TracedAccess access{TracedAccess::Space::Mmio, write, uint8_t(width), address, value, "", {}};
  if (m != nullptr) {
    access.device = m->name;
    access.meaning = m->device->DescribeAccess(address - m->base, width, value, write);
    if (access.meaning.empty()) {
      char offset[24];
      std::snprintf(offset, sizeof offset, "+0x%llX", static_cast<unsigned long long>(address - m->base));
      access.meaning = offset;
    }
  }
  report_->Access(std::move(access));
}

uint64_t MmioBus::Read(uint64_t address, unsigned width) {
  const Mapping* m = Find(address);
  uint64_t value = AllOnes(width);
  const bool accepted = m != nullptr && Accepts(*m, address, width, false);
  if (accepted) value = m->device->MmioRead(address - m->base, width) & AllOnes(width);
  trace_.push_back({MmioAccess::Kind::Read, address, uint8_t(width), value});
  if (report_ != nullptr && report_->Tracing()) Report(accepted ? m : nullptr, address, width, value, false);
  return value;
}

void MmioBus::Write(uint64_t address, unsigned width, uint64_t value) {
  value &= AllOnes(width);
  trace_.push_back({MmioAccess::Kind::Write, address, uint8_t(width), value});
  const Mapping* m = Find(address);
  const bool accepted = m != nullptr && Accepts(*m, address, width, true);
  // Reported before the device acts, so that its description can still use the state the write is
  // about to change.
  if (report_ != nullptr && report_->Tracing()) Report(accepted ? m : nullptr, address, width, value, true);
  if (accepted) m->device->MmioWrite(address - m->base, width, value);
}

}  // namespace sim
