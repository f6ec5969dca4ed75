#include "MmioByteRegister.h"

namespace sim {

uint64_t MmioByteRegister::MmioRead(uint64_t offset, unsigned) { return offset == 0 ? (~0ull << 8) | value_ : ~0ull; }

void MmioByteRegister::MmioWrite(uint64_t offset, unsigned, uint64_t value) {
  if (offset == 0) value_ = uint8_t(value);
}

}  // namespace sim
