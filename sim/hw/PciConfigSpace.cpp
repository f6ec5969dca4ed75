/*
 * Keeps PCI configuration registers as byte arrays in a map keyed by bus, device and function. An
 * access looks its function up, works byte by byte on that function's registers and is appended to
 * the trace. It also goes to the attached AccessTrace while that one is tracing and no Quiet
 * object is alive. Software writes pass through a per-bit mask, which Define and Poke bypass. A
 * function has to be added first, since an access never creates one.
 */
#include "PciConfigSpace.h"

#include <cstdio>

namespace sim {

namespace {

// The test for 8 bytes is needed because shifting a 64-bit value by 64 is undefined. Width 2 gives
// 0xFFFF.
uint64_t AllOnes(unsigned width) { return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1; }

// Vendor and device ID, revision and class code, header type.
constexpr uint16_t kReadOnlyIdentity[] = {0x00, 0x01, 0x02, 0x03, 0x08, 0x09, 0x0A, 0x0B, 0x0E};

}  // namespace

// The value is padded to two hex digits per byte: a 4-byte read at packed address 0x00140348
// prints as "pci read32 00:14.3 reg 0x48 -> 0x" and eight digits.
std::string Describe(const PciAccess& access) {
  char text[80];
  std::snprintf(text, sizeof text, "pci %s%u %02X:%02X.%X reg 0x%02X %s 0x%0*llX",
                access.kind == PciAccess::Kind::Read ? "read" : "write", 8u * access.width,
                (access.address >> 24) & 0xFF, (access.address >> 16) & 0xFF, (access.address >> 8) & 0xFF,
                access.address & 0xFF, access.kind == PciAccess::Kind::Read ? "->" : "<-", int(2 * access.width),
                static_cast<unsigned long long>(access.value));
  return text;
}

PciFunction::PciFunction() {
  // The fill must come first, or it would make the identity registers writable again.
  writeMask_.fill(0xFF);
  for (uint16_t reg : kReadOnlyIdentity) writeMask_[reg] = 0;
}

void PciFunction::Define(uint16_t reg, unsigned width, uint64_t value) {
  // The bound clips a value that runs past the last register instead of wrapping to register 0.
  for (unsigned i = 0; i < width && reg + i < kConfigSize; ++i) {
    reset_[reg + i] = now_[reg + i] = uint8_t(value >> (8 * i));
  }
}

// Replaces the mask of the bytes covered, identity registers included; a set bit is writable.
void PciFunction::SetWriteMask(uint16_t reg, unsigned width, uint64_t mask) {
  for (unsigned i = 0; i < width && reg + i < kConfigSize; ++i) writeMask_[reg + i] = uint8_t(mask >> (8 * i));
}

uint64_t PciFunction::Read(uint16_t reg, unsigned width) const {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    // A 4-byte read at 0xFE takes two stored bytes and has 0xFFFF in its upper half.
    const uint8_t byte = reg + i < kConfigSize ? now_[reg + i] : 0xFF;
    value |= uint64_t(byte) << (8 * i);
  }
  return value;
}

void PciFunction::Write(uint16_t reg, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width && reg + i < kConfigSize; ++i) {
    const uint8_t mask = writeMask_[reg + i];
    // Read-only bits keep their old value: 0xAB with mask 0x0F, written with 0x34, becomes 0xA4.
    now_[reg + i] = uint8_t((now_[reg + i] & ~mask) | (uint8_t(value >> (8 * i)) & mask));
  }
}

// The power-on values stay as they were, so Reset undoes a poke.
void PciFunction::Poke(uint16_t reg, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width && reg + i < kConfigSize; ++i) now_[reg + i] = uint8_t(value >> (8 * i));
}

PciFunction& PciConfigSpace::Add(uint8_t bus, uint8_t device, uint8_t function) {
  // An existing function comes back with its contents intact. The reference survives later
  // additions, as map nodes do not move.
  return functions_[Key(bus, device, function)];
}

PciFunction* PciConfigSpace::Find(uint8_t bus, uint8_t device, uint8_t function) {
  auto it = functions_.find(Key(bus, device, function));
  return it == functions_.end() ? nullptr : &it->second;
}

uint64_t PciConfigSpace::Read(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, unsigned width) {
  const PciFunction* f = Find(bus, device, function);
  const uint64_t value = f != nullptr ? f->Read(reg, width) : AllOnes(width);
  // The trace takes reads of absent functions and accesses made under Quiet as well; Quiet only
  // holds back the report below.
  trace_.push_back({PciAccess::Kind::Read, PciPacked(bus, device, function, uint8_t(reg)), uint8_t(width), value});
  if (report_ != nullptr && quiet_ == 0 && report_->Tracing()) Report(bus, device, function, reg, width, value, false);
  return value;
}

void PciConfigSpace::Write(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, unsigned width,
                           uint64_t value) {
  // Trimmed before tracing, so the trace holds just the bits this width carries.
  value &= AllOnes(width);
  // Records the value software sent, not what the write mask lets through.
  trace_.push_back({PciAccess::Kind::Write, PciPacked(bus, device, function, uint8_t(reg)), uint8_t(width), value});
  if (report_ != nullptr && quiet_ == 0 && report_->Tracing()) Report(bus, device, function, reg, width, value, true);
  if (PciFunction* f = Find(bus, device, function)) f->Write(reg, width, value);
}

std::string PciConfigSpace::DescribeRegister(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg) {
  const PciFunction* f = Find(bus, device, function);
  char text[96];
  std::snprintf(text, sizeof text, "%s %02X:%02X.%X register 0x%02X", f != nullptr ? f->Name() : "no function", bus,
                device, function, reg);
  return text;
}

void PciConfigSpace::Report(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, unsigned width, uint64_t value,
                            bool write) {
  // Callers check report_ for null before coming here.
  const PciFunction* f = Find(bus, device, function);
  char text[32];
  std::snprintf(text, sizeof text, "register 0x%02X", reg);
  report_->Access({TracedAccess::Space::Pci, write, uint8_t(width), PciPacked(bus, device, function, uint8_t(reg)),
                   value, f != nullptr ? f->Name() : "no function", text});
}

std::vector<PciConfigSpace::Place> PciConfigSpace::Functions() const {
  std::vector<Place> places;
  for (const auto& [key, function] : functions_) {
    // The map's key order gives the sorting. Key 0x001403 unpacks to bus 0, device 0x14, function
    // 3.
    places.push_back({uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)});
  }
  return places;
}

void PciConfigSpace::Reset() {
  // Values alone go back to power-on; write masks, names and the trace are kept.
  for (auto& [key, function] : functions_) function.Reset();
}

}  // namespace sim
