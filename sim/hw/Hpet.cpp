#include "Hpet.h"

namespace sim {

Hpet::Hpet(uint32_t blockId) : MmioRegisterFile(kSize) {
  SetReadOnly(kCapabilities, 8);
  SetBlockId(blockId);
}

void Hpet::Reset() {
  MmioRegisterFile::Reset();
  startNs_ = 0;
}

uint64_t Hpet::Counter() const {
  const uint64_t held = Peek(kMainCounter, 8);
  if (!Running()) return held;
  const uint64_t periodFs = Peek(kCapabilities + 4, 4);
  const unsigned __int128 ticks = static_cast<unsigned __int128>(Now() - startNs_) * 1'000'000 / periodFs;
  return held + uint64_t(ticks);
}

uint64_t Hpet::MmioRead(uint64_t offset, unsigned width) {
  if (offset < kMainCounter || offset >= kMainCounter + 8) return MmioRegisterFile::MmioRead(offset, width);
  const uint64_t value = Counter() >> (8 * (offset - kMainCounter));
  return width == 8 ? value : value & ((1ull << (8 * width)) - 1);
}

void Hpet::MmioWrite(uint64_t offset, unsigned width, uint64_t value) {
  // The count so far is taken into the register before a write changes how it
  // runs (enable) or what it holds (the counter).
  Poke(kMainCounter, 8, Counter());
  startNs_ = Now();
  MmioRegisterFile::MmioWrite(offset, width, value);
}

void Hpet::SetBlockId(uint32_t blockId) { Define(kCapabilities, 8, uint64_t(kDefaultPeriodFs) << 32 | blockId); }

}  // namespace sim
