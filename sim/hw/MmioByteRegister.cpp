#include "MmioByteRegister.h"

namespace sim {

uint64_t MmioByteRegister::MmioRead(uint64_t /*offset*/, unsigned /*width*/) { return value_; }

void MmioByteRegister::MmioWrite(uint64_t /*offset*/, unsigned /*width*/, uint64_t value) { value_ = uint8_t(value); }

}  // namespace sim
