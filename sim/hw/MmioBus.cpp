#include "MmioBus.h"

namespace sim {

namespace {
uint64_t AllOnes(unsigned width) { return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1; }
}  // namespace

void MmioBus::Map(uint64_t base, uint64_t size, MmioDevice* device) { mappings_.push_back({base, size, device}); }

const MmioBus::Mapping* MmioBus::Find(uint64_t address) const {
  for (auto it = mappings_.rbegin(); it != mappings_.rend(); ++it) {
    if (address >= it->base && address - it->base < it->size) {
      return &*it;
    }
  }
  return nullptr;
}

uint64_t MmioBus::Read(uint64_t address, unsigned width) {
  const Mapping* m = Find(address);
  const uint64_t value =
      (m != nullptr ? m->device->MmioRead(address - m->base, width) : AllOnes(width)) & AllOnes(width);
  trace_.push_back({MmioAccess::Kind::Read, address, uint8_t(width), value});
  return value;
}

void MmioBus::Write(uint64_t address, unsigned width, uint64_t value) {
  value &= AllOnes(width);
  trace_.push_back({MmioAccess::Kind::Write, address, uint8_t(width), value});
  if (const Mapping* m = Find(address)) {
    m->device->MmioWrite(address - m->base, width, value);
  }
}

}  // namespace sim
