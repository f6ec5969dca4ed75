// The case-blind comparison that every reply and listing check of the FTP
// session rests on, and the reading of where a reply ends, over arbitrary
// bytes: each reads exactly the count it is given and agrees with a plain
// reading of its rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "FtpParse.h"

namespace {

uint8_t Fold(uint8_t c) { return c >= 0x61 && c <= 0x7A ? uint8_t(c - 0x20) : c; }

bool Digit(char c) { return c >= '0' && c <= '9'; }

// RFC 959 as it reads: the complete lines, each up to its LF; a first line
// "ddd-..." opens a reply that ends at the first later line "ddd ..." of the
// same code; any other first line is the whole reply.
size_t ExpectedReplyLength(std::string_view bytes, size_t* finalLine) {
  std::vector<std::string_view> lines;  // without their LF
  std::vector<size_t> starts;
  for (size_t start = 0, lf; (lf = bytes.find('\n', start)) != std::string_view::npos; start = lf + 1) {
    lines.push_back(bytes.substr(start, lf - start));
    starts.push_back(start);
  }
  if (lines.empty()) return 0;
  const std::string_view first = lines[0];
  if (!(first.size() >= 4 && Digit(first[0]) && Digit(first[1]) && Digit(first[2]) && first[3] == '-')) {
    *finalLine = 0;
    return first.size() + 1;
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].size() >= 4 && lines[i].substr(0, 3) == first.substr(0, 3) && lines[i][3] == ' ') {
      *finalLine = starts[i];
      return starts[i] + lines[i].size() + 1;
    }
  }
  return 0;
}

void CheckReplyLength(const uint8_t* data, size_t size) {
  const std::vector<char> reply(data, data + size);  // exact size: a read past it is caught
  size_t expectedFinal = 0;
  const size_t expected = ExpectedReplyLength(std::string_view(reply.data(), reply.size()), &expectedFinal);
  UINTN finalLine = 0xA5A5;
  const UINTN length = ReplyLength(reply.data(), reply.size(), &finalLine);
  if (length != expected) abort();
  if (length != 0 && finalLine != expectedFinal) abort();
  // More bytes after a complete reply change nothing about it.
  if (length != 0 && length < size) {
    UINTN again = 0;
    if (ReplyLength(reply.data(), length, &again) != length || again != finalLine) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckReplyLength(data, size);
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
