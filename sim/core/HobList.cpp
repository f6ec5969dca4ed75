/*
 * Builds a HOB list in one growing buffer of 8-byte words. The constructor writes the PHIT and end
 * HOBs, and both Add methods go through Append, which puts each new HOB where the end HOB was and
 * writes a new end HOB behind it. used_ counts the bytes up to and including the end HOB. The PHIT
 * holds absolute addresses, so Refresh must run after each change of size or place, before the
 * move callback sees the list.
 */
#include "HobList.h"

#include <cstring>

namespace sim {

namespace {

constexpr UINT32 kHandoffVersion = 0x0009;
constexpr size_t kEndHobBytes = sizeof(EFI_HOB_GENERIC_HEADER);
constexpr size_t kMaxHobBytes = 0xFFF8;  // the largest 8-byte multiple a 16-bit length holds

// 25 becomes 32, while 24 stays 24.
size_t RoundUp8(size_t n) { return (n + 7) & ~size_t(7); }

}  // namespace

HobList::HobList() {
  storage_.assign((sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + kEndHobBytes) / 8, 0);
  auto* phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(storage_.data());
  phit->Header = {EFI_HOB_TYPE_HANDOFF, uint16_t(sizeof *phit), 0};
  phit->Version = kHandoffVersion;
  used_ = sizeof *phit;
  auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<uint8_t*>(storage_.data()) + used_);
  *end = {EFI_HOB_TYPE_END_OF_HOB_LIST, uint16_t(kEndHobBytes), 0};
  used_ += kEndHobBytes;
  Refresh();
}

// Needs no Refresh, since neither the size nor the address of the buffer changes.
void HobList::SetBootMode(uint32_t bootMode) {
  reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(storage_.data())->BootMode = bootMode;
}

bool HobList::AddGuid(const EFI_GUID& name, const void* data, size_t size) {
  return Append(EFI_HOB_TYPE_GUID_EXTENSION, &name, sizeof name, data, size);
}

bool HobList::AddRaw(uint16_t type, const void* body, size_t size) {
  if (type == EFI_HOB_TYPE_HANDOFF || type == EFI_HOB_TYPE_END_OF_HOB_LIST) return false;
  return Append(type, nullptr, 0, body, size);
}

// With a GUID name and 5 data bytes, headed is 24 and length 32, so a fresh 64-byte list grows to
// 96: the new HOB starts at 56 and the end HOB at 88. The data must not lie in this list's own
// buffer, which the resize may free before the copy.
bool HobList::Append(uint16_t type, const void* prefix, size_t prefixSize, const void* data, size_t dataSize) {
  const size_t headed = sizeof(EFI_HOB_GENERIC_HEADER) + prefixSize;
  // Written as a subtraction so that a huge dataSize cannot wrap around and pass.
  if (dataSize > kMaxHobBytes - headed) return false;
  const size_t length = RoundUp8(headed + dataSize);
  const void* before = storage_.data();

  // The new HOB takes the end HOB's place; the end HOB follows it.
  const size_t at = used_ - kEndHobBytes;
  used_ += length;
  storage_.resize(used_ / 8, 0);
  auto* bytes = reinterpret_cast<uint8_t*>(storage_.data());
  // resize zeroes only the added words; this also clears the old end HOB, so the padding after the
  // data is zero.
  std::memset(bytes + at, 0, length);
  const EFI_HOB_GENERIC_HEADER header{type, uint16_t(length), 0};
  std::memcpy(bytes + at, &header, sizeof header);
  if (prefixSize != 0) std::memcpy(bytes + at + sizeof header, prefix, prefixSize);
  if (dataSize != 0) std::memcpy(bytes + at + headed, data, dataSize);
  const EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, uint16_t(kEndHobBytes), 0};
  std::memcpy(bytes + used_ - kEndHobBytes, &end, sizeof end);

  Refresh();
  if (storage_.data() != before && moved_) moved_(Head());
  return true;
}

void HobList::Refresh() {
  auto* phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(storage_.data());
  const auto base = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(storage_.data());
  // The list's memory as the PHIT describes it: the buffer, used up to the end HOB.
  phit->EfiMemoryBottom = base;
  // Uses capacity, not size, so the room the vector has reserved counts as free memory after the
  // end HOB.
  phit->EfiMemoryTop = base + storage_.capacity() * sizeof(uint64_t);
  phit->EfiEndOfHobList = base + used_ - kEndHobBytes;
  phit->EfiFreeMemoryBottom = base + used_;
  phit->EfiFreeMemoryTop = phit->EfiMemoryTop;
}

}  // namespace sim
