// The size-fact reader over arbitrary listing replies: it reads no byte past
// the length it is given and finds the first "size=" (any case), as a plain
// reading of the rule does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FtpParse.h"

namespace {

uint8_t Fold(uint8_t c) { return c >= 0x61 && c <= 0x7A ? uint8_t(c - 0x20) : c; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy: the reply is not NUL-terminated here, so a read past the
  // length is caught.
  const std::vector<char> reply(data, data + size);
  static const char kName[] = "SIZE=";

  bool found = false;
  uint32_t expected = 0;
  for (size_t i = 0; i + 5 <= size && !found; ++i) {
    bool match = true;
    for (size_t k = 0; k < 5; ++k) match = match && Fold(uint8_t(reply[i + k])) == uint8_t(kName[k]);
    if (!match) continue;
    found = true;
    for (size_t j = i + 5; j < size && reply[j] >= '0' && reply[j] <= '9'; ++j) {
      expected = expected * 10 + uint32_t(reply[j] - '0');
    }
  }

  UINT32 parsed = 0xA5A5A5A5;
  const EFI_STATUS status = ParseSizeFact(reply.data(), size, &parsed);
  if (found != (status == EFI_SUCCESS)) abort();
  if (status != EFI_SUCCESS && status != EFI_NOT_FOUND) abort();
  if (found && parsed != expected) abort();
  return 0;
}
