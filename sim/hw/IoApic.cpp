/*
 * Models an indirect register file: a write at the select offset stores an index, and later
 * accesses at the data offset go to the register it names, through Register and WriteRegister. The
 * index stays until it is selected anew, so software must select before it uses the data window.
 * Writes to registers that are read-only or do not exist are dropped, and unknown ones read 0.
 */
#include "IoApic.h"

#include <cstdio>

namespace sim {

namespace {
constexpr uint64_t kMasked = 1ull << 16;
// Delivery status (bit 12) and remote IRR (bit 14) are the I/O APIC's own.
constexpr uint64_t kReadOnlyLowBits = (1ull << 12) | (1ull << 14);
}  // namespace

void IoApic::Reset() {
  select_ = 0;
  id_ = 0;
  redirection_.fill(kMasked);
}

uint32_t IoApic::Register(uint8_t index) const {
  switch (index) {
    case kIdRegister: return id_;
    case kVersionRegister: return kVersion;
    case kArbitrationRegister: return id_;
    default: break;
  }
  if (index >= kRedirectionFirst && index < kRedirectionFirst + 2 * kRedirectionEntries) {
    // Two indexes share one 64-bit entry, the even one its low dword: 0x13 is 3 past the first, so
    // entry 1, high half.
    const uint64_t entry = redirection_[(index - kRedirectionFirst) / 2];
    return (index - kRedirectionFirst) % 2 == 0 ? uint32_t(entry) : uint32_t(entry >> 32);
  }
  return 0;
}

void IoApic::WriteRegister(uint8_t index, uint32_t value) {
  if (index == kIdRegister) {
    id_ = value & 0xFF000000u;
    return;
  }
  if (index >= kRedirectionFirst && index < kRedirectionFirst + 2 * kRedirectionEntries) {
    uint64_t& entry = redirection_[(index - kRedirectionFirst) / 2];
    if ((index - kRedirectionFirst) % 2 == 0) {
      // The high dword and the two read-only bits come from the old entry, the rest from the
      // value. Writing 0xFFFFFFFF over a low half of 0x00010000 leaves 0xFFFFAFFF.
      entry = (entry & (0xFFFFFFFF00000000ull | kReadOnlyLowBits)) | (value & ~kReadOnlyLowBits);
    } else {
      entry = (entry & 0xFFFFFFFFull) | uint64_t(value) << 32;
    }
  }
}

uint64_t IoApic::MmioRead(uint64_t offset, unsigned) {
  if (offset == kSelectOffset) return select_;
  if (offset == kDataOffset) return Register(select_);
  return 0;
}

void IoApic::MmioWrite(uint64_t offset, unsigned, uint64_t value) {
  if (offset == kSelectOffset) {
    select_ = uint8_t(value);
  } else if (offset == kDataOffset) {
    WriteRegister(select_, uint32_t(value));
  }
}

std::string IoApic::DescribeAccess(uint64_t offset, unsigned /*width*/, uint64_t value, bool write) const {
  // A select write is described before it takes effect, so the index must come from the value
  // being written; select_ still holds the previous one.
  const uint8_t index = offset == kSelectOffset && write ? uint8_t(value) : select_;
  char name[40];
  if (index == kIdRegister) {
    std::snprintf(name, sizeof name, "ID");
  } else if (index == kVersionRegister) {
    std::snprintf(name, sizeof name, "version");
  } else if (index == kArbitrationRegister) {
    std::snprintf(name, sizeof name, "arbitration");
  } else if (index >= kRedirectionFirst && index < kRedirectionFirst + 2 * kRedirectionEntries) {
    std::snprintf(name, sizeof name, "redirection %u %s", (index - kRedirectionFirst) / 2,
                  (index & 1) ? "high" : "low");
  } else {
    std::snprintf(name, sizeof name, "register 0x%02X", index);
  }
  char text[64];
  if (offset == kSelectOffset) {
    std::snprintf(text, sizeof text, "select 0x%02X (%s)", index, name);
  } else if (offset == kDataOffset) {
    std::snprintf(text, sizeof text, "data: %s", name);
  } else {
    std::snprintf(text, sizeof text, "+0x%llX", static_cast<unsigned long long>(offset));
  }
  return text;
}

}  // namespace sim
