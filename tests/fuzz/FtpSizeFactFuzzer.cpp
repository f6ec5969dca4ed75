// The size-fact reader over arbitrary listing replies: it reads no byte past
// the length it is given and finds the first "size=" fact (any case) among the
// facts of a line, as a plain reading of the rule does: lines split at LF, one
// leading blank dropped, the facts up to the first blank or CR, split at ";".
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
  size_t lineStart = 0;
  while (lineStart < size && !found) {
    size_t lineEnd = lineStart;
    while (lineEnd < size && reply[lineEnd] != '\n') ++lineEnd;
    size_t factsStart = lineStart;
    if (factsStart < lineEnd && reply[factsStart] == ' ') ++factsStart;
    size_t factsEnd = factsStart;
    while (factsEnd < lineEnd && reply[factsEnd] != ' ' && reply[factsEnd] != '\r') ++factsEnd;
    for (size_t fact = factsStart; fact < factsEnd && !found;) {
      size_t next = fact;
      while (next < factsEnd && reply[next] != ';') ++next;
      bool match = fact + 5 <= size;
      for (size_t k = 0; match && k < 5; ++k) match = Fold(uint8_t(reply[fact + k])) == uint8_t(kName[k]);
      if (match) {
        found = true;
        for (size_t j = fact + 5; j < size && reply[j] >= '0' && reply[j] <= '9'; ++j) {
          expected = expected * 10 + uint32_t(reply[j] - '0');
        }
      }
      fact = next + 1;
    }
    lineStart = lineEnd + 1;
  }

  UINT32 parsed = 0xA5A5A5A5;
  const EFI_STATUS status = ParseSizeFact(reply.data(), size, &parsed);
  if (found != (status == EFI_SUCCESS)) abort();
  if (status != EFI_SUCCESS && status != EFI_NOT_FOUND) abort();
  if (found && parsed != expected) abort();
  return 0;
}
