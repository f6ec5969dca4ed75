// HOB walking over fuzzed HOB lists: HOBs of any type and of any length the
// format allows (a multiple of eight, zero included), GUID-extension HOBs with
// fuzzed names and lengths, ended by an end HOB at the very end of an exact-size
// buffer. SeekHobByType and SeekHobByGuid, started from the head and from every
// HOB, must visit what a plain walk of the list finds, and never read outside it.
#include <fuzzer/FuzzedDataProvider.h>

#include <DriverSupportLib/FirmwareServices.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint16_t kGuidHob = 4;
constexpr uint16_t kEndHob = 0xFFFF;
constexpr size_t kGuidHobHeader = 24;

uint16_t TypeAt(const std::vector<uint8_t>& list, size_t at) {
  uint16_t v;
  std::memcpy(&v, &list[at], 2);
  return v;
}
uint16_t LengthAt(const std::vector<uint8_t>& list, size_t at) {
  uint16_t v;
  std::memcpy(&v, &list[at + 2], 2);
  return v;
}

// The offsets of the HOBs after start, in order, up to the end HOB (or a HOB
// whose zero length ends the walk).
std::vector<size_t> Following(const std::vector<uint8_t>& list, size_t start) {
  std::vector<size_t> hobs;
  size_t at = start;
  while (TypeAt(list, at) != kEndHob && LengthAt(list, at) != 0) {
    at += LengthAt(list, at);
    hobs.push_back(at);
  }
  return hobs;
}

bool NameIs(const std::vector<uint8_t>& list, size_t at, const EFI_GUID& name) {
  return LengthAt(list, at) >= kGuidHobHeader && std::memcmp(&list[at + 8], &name, sizeof name) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<EFI_GUID> names;
  std::vector<uint8_t> list;
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, 24);
  for (size_t i = 0; i < count && in.remaining_bytes() > 0; ++i) {
    const uint16_t type = in.ConsumeBool() ? kGuidHob : in.ConsumeIntegralInRange<uint16_t>(1, 0x10);
    // Lengths as the format allows them; a zero length ends the walk there.
    const uint16_t length = uint16_t(8 * in.ConsumeIntegralInRange<int>(0, 8));
    const size_t at = list.size();
    list.resize(at + (length == 0 ? 8 : length));
    std::memcpy(&list[at], &type, 2);
    std::memcpy(&list[at + 2], &length, 2);
    const std::vector<uint8_t> body = in.ConsumeBytes<uint8_t>(list.size() - at - 8);
    if (!body.empty()) std::memcpy(list.data() + at + 8, body.data(), body.size());
    if (type == kGuidHob && length >= kGuidHobHeader) {
      EFI_GUID name;
      std::memcpy(&name, &list[at + 8], sizeof name);
      names.push_back(name);
    }
    if (length == 0) break;
  }
  const size_t end = list.size();
  list.resize(end + 8, 0);
  std::memcpy(&list[end], &kEndHob, 2);
  const uint16_t endLength = 8;
  std::memcpy(&list[end + 2], &endLength, 2);
  // A GUID no HOB carries, and one that only a fuzzed type or length could fake.
  EFI_GUID absent;
  std::memset(&absent, 0xEE, sizeof absent);
  names.push_back(absent);

  // Every HOB the head reaches, the head included, as a starting cursor.
  std::vector<size_t> starts = {0};
  for (size_t at : Following(list, 0)) starts.push_back(at);

  for (size_t start : starts) {
    const std::vector<size_t> following = Following(list, start);
    for (uint16_t type : {uint16_t(1), uint16_t(2), uint16_t(3), kGuidHob, uint16_t(0x10)}) {
      void* cursor = &list[start];
      for (size_t at : following) {
        if (TypeAt(list, at) != type) continue;
        if (SeekHobByType(type, &cursor) != EFI_SUCCESS || cursor != &list[at]) abort();
      }
      void* const last = cursor;
      if (SeekHobByType(type, &cursor) != EFI_NOT_FOUND || cursor != last) abort();
    }
    for (const EFI_GUID& name : names) {
      void* cursor = &list[start];
      for (size_t at : following) {
        if (TypeAt(list, at) != kGuidHob || !NameIs(list, at, name)) continue;
        if (SeekHobByGuid(&name, &cursor) != EFI_SUCCESS || cursor != &list[at]) abort();
      }
      void* const last = cursor;
      if (SeekHobByGuid(&name, &cursor) != EFI_NOT_FOUND || cursor != last) abort();
    }
  }
  if (SeekHobByType(kGuidHob, nullptr) != EFI_INVALID_PARAMETER) abort();
  void* head = list.data();
  if (SeekHobByGuid(nullptr, &head) != EFI_INVALID_PARAMETER || head != list.data()) abort();
  return 0;
}
