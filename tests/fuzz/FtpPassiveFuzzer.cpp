// The passive-mode reply parser over arbitrary replies: it never reads past the
// reply's first CR (or its NUL), changes only "," and ")" before it, and when it
// accepts a reply the address and port are the six numbers of its last
// parenthesised list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FtpParse.h"

namespace {

// The six fields as a plain reading of the rule sees them, or false.
bool Expect(const std::vector<char>& reply, uint32_t* address, uint16_t* port) {
  if (reply[0] == '\r') return false;
  size_t end = 0;
  while (reply[end] != '\r' && reply[end] != 0) ++end;
  int count = 0;
  bool open = false;
  size_t start = 0;
  for (size_t i = 0; i < end; ++i) {
    const char c = reply[i];
    if (c == '(') {
      open = true;
      start = i + 1;
    }
    if (c == '(' || c == ',' || c == ')') ++count;
  }
  if (count != 7 || !open) return false;
  uint32_t fields[6] = {};
  size_t at = start;
  for (uint32_t& field : fields) {
    uint32_t value = 0;
    while (at < end && reply[at] >= '0' && reply[at] <= '9') value = value * 10 + uint32_t(reply[at++] - '0');
    field = value;
    // On to the byte after the separator that ended the field; a field that
    // runs into the reply's end leaves the list short.
    while (at < end && reply[at] != ',' && reply[at] != ')') ++at;
    if (at >= end) return false;
    ++at;
  }
  *address = (fields[0] & 0xFF) | (fields[1] & 0xFF) << 8 | (fields[2] & 0xFF) << 16 | (fields[3] & 0xFF) << 24;
  *port = uint16_t((fields[4] & 0xFF) << 8 | (fields[5] & 0xFF));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reply as received: the bytes and the NUL every received reply gets.
  std::vector<char> reply(data, data + size);
  reply.push_back(0);
  const std::vector<char> before = reply;

  uint32_t expectedAddress = 0;
  uint16_t expectedPort = 0;
  const bool valid = Expect(reply, &expectedAddress, &expectedPort);

  UINT32 address = 0xA5A5A5A5;
  UINT16 port = 0xA5A5;
  const EFI_STATUS status = ParsePassiveReply(reply.data(), &address, &port);
  if (valid != (status == EFI_SUCCESS)) abort();
  if (status != EFI_SUCCESS && status != EFI_NOT_FOUND) abort();
  if (valid && (address != expectedAddress || port != expectedPort)) abort();

  size_t end = 0;
  while (before[end] != '\r' && before[end] != 0) ++end;
  for (size_t i = 0; i < before.size(); ++i) {
    const bool mayChange = i < end && (before[i] == ',' || before[i] == ')');
    if (mayChange ? reply[i] != 0 && reply[i] != before[i] : reply[i] != before[i]) abort();
  }
  return 0;
}
