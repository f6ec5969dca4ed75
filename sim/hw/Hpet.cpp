#include "Hpet.h"

namespace sim {

Hpet::Hpet(uint32_t blockId) : MmioRegisterFile(kSize) {
  SetReadOnly(kCapabilities, 8);
  SetBlockId(blockId);
}

void Hpet::SetBlockId(uint32_t blockId) { Define(kCapabilities, 8, uint64_t(kDefaultPeriodFs) << 32 | blockId); }

}  // namespace sim
