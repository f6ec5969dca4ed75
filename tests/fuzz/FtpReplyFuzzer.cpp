// The case-blind comparison that every reply and listing check of the FTP
// session rests on, over arbitrary bytes: it reads exactly the count it is
// given and agrees with a plain reading of its rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FtpParse.h"

namespace {

uint8_t Fold(uint8_t c) { return c >= 0x61 && c <= 0x7A ? uint8_t(c - 0x20) : c; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte splits the rest into two sides of equal length.
  const size_t count = (size - 1) / 2;
  // Exact-size copies, so that a read past the count is caught.
  std::vector<uint8_t> left(data + 1, data + 1 + count);
  std::vector<uint8_t> right(data + 1 + count, data + 1 + 2 * count);
  const size_t compared = data[0] % (count + 1);

  size_t expected = 0;
  for (size_t i = 0; i < compared; ++i) {
    if (Fold(left[i]) != Fold(right[i])) {
      expected = compared - i;
      break;
    }
  }
  const UINTN left_over = CompareNoCase(left.data(), right.data(), compared);
  if (left_over != expected) abort();
  // Symmetric, and a side always equals itself.
  if (CompareNoCase(right.data(), left.data(), compared) != expected) abort();
  if (CompareNoCase(left.data(), left.data(), compared) != 0) abort();
  return 0;
}
