// The formatter over fuzzed formats and arguments, in the flavour this target is
// built for (FORMAT_CHAR_BITS 8 or 16). Each argument slot gets what its
// directive takes: a number, a width, or a pointer to a text or a GUID.
// Checked: nothing is written outside the buffer; the result counts what was
// written and the NUL sits there; a bounded call gives exactly the start of
// what an unbounded one gives.
#include <fuzzer/FuzzedDataProvider.h>

#include <DriverSupportLib/Format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

#if FORMAT_CHAR_BITS == 16
using CharT = CHAR16;
using OtherT = CHAR8;
#else
using CharT = CHAR8;
using OtherT = CHAR16;
#endif

constexpr size_t kSlots = 16;
// Longest text one directive other than a text or a padded number can give: a
// GUID is 36, a status name at most 34, "Status Code(FFFFFFFF)" 21, a number 21.
constexpr size_t kLongestPiece = 40;
constexpr int64_t kLargestBoundedWidth = 4096;

enum class Kind { Number, Width, Text, Text8, OtherText, Guid };

// The directives of a format as the rules read them: the slots they consume in
// order, and the widest width they ask for.
struct Scan {
  std::vector<Kind> slots;
  int64_t widest = 0;
  size_t directives = 0;
};

// A decimal width: blanks and tabs skipped, a "-" and then a "+" allowed,
// digits saturating at the 32-bit limits. Only the low byte of a 16-bit
// character counts, as in the integer parser.
int64_t ReadWidth(const CharT*& f) {
  const auto low = [&] { return uint8_t(*f); };
  while (low() == ' ' || low() == '\t') ++f;
  bool negative = false;
  if (low() == '-') {
    negative = true;
    ++f;
  }
  if (low() == '+') ++f;
  int64_t value = 0;
  while (low() >= '0' && low() <= '9') {
    value = value * 10 + (low() - '0');
    if (value > int64_t(1) << 31) value = int64_t(1) << 31;
    ++f;
  }
  if (negative) return -value;
  return value > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : value;
}

Scan ScanFormat(const CharT* f, const std::vector<uint64_t>& values) {
  Scan scan;
  while (*f != 0) {
    if (*f++ != '%') continue;
    if (*f == '%') {
      ++f;
      continue;
    }
    ++scan.directives;
    if (*f == '0') ++f;
    if (*f == '*') {
      const size_t slot = scan.slots.size();
      scan.slots.push_back(Kind::Width);
      if (slot < values.size()) scan.widest = std::max<int64_t>(scan.widest, int32_t(uint32_t(values[slot])));
      ++f;
    } else {
      scan.widest = std::max(scan.widest, ReadWidth(f));
    }
    const bool isLong = *f == 'l';
    if (isLong) ++f;
    const CharT c = *f;
    if (c == 0) break;
    ++f;
    if (c == 'd' || c == 'i' || c == 'x' || c == 'X') {
      scan.slots.push_back(Kind::Number);
    } else if (isLong) {
      continue;
    } else if (c == 's') {
      scan.slots.push_back(Kind::Text);
    } else if (c == 'a') {
      scan.slots.push_back(Kind::Text8);
    } else if (c == 'S') {
      scan.slots.push_back(Kind::OtherText);
    } else if (c == 'g' || c == 'G') {
      scan.slots.push_back(Kind::Guid);
    } else if (c == 'c' || c == 'r') {
      scan.slots.push_back(Kind::Number);
    }
  }
  return scan;
}

// A text of at most longest characters from the front of the input, with no
// NUL inside and one at its end.
template <typename T>
std::vector<T> TextFrom(FuzzedDataProvider& in, size_t longest) {
  const size_t length = in.ConsumeIntegralInRange<size_t>(0, longest);
  const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(length * sizeof(T));
  std::vector<T> text(bytes.size() / sizeof(T));
  if (!text.empty()) std::memcpy(text.data(), bytes.data(), text.size() * sizeof(T));
  for (T& c : text) {
    if (c == 0) c = T('.');
  }
  text.push_back(0);
  return text;
}

UINTN Call(CharT* buffer, UINTN size, const CharT* format, const uint64_t (&a)[kSlots]) {
  if (size == 0) {
    return FormatTextUnbounded(buffer, format, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11],
                               a[12], a[13], a[14], a[15]);
  }
  return FormatText(buffer, size, format, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11],
                    a[12], a[13], a[14], a[15]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t bufferSize = in.ConsumeIntegralInRange<size_t>(1, 300);
  std::vector<uint64_t> numbers(kSlots);
  for (uint64_t& n : numbers) n = in.ConsumeIntegral<uint64_t>();
  // Widths from "*" kept to what a caller would ask for; negative ones included.
  for (uint64_t& n : numbers) {
    if (in.ConsumeBool()) n = uint64_t(uint32_t(int32_t(n % 600) - 300));
  }
  const std::vector<CharT> text = TextFrom<CharT>(in, 64);
  const std::vector<CHAR8> text8 = TextFrom<CHAR8>(in, 64);
  const std::vector<OtherT> otherText = TextFrom<OtherT>(in, 64);
  EFI_GUID guid;
  const std::vector<uint8_t> guidBytes = in.ConsumeBytes<uint8_t>(sizeof guid);
  std::memset(&guid, 0, sizeof guid);
  if (!guidBytes.empty()) std::memcpy(&guid, guidBytes.data(), guidBytes.size());
  // The rest is the format, up to its first NUL.
  const std::vector<uint8_t> rest = in.ConsumeRemainingBytes<uint8_t>();
  std::vector<CharT> format(rest.size() / sizeof(CharT));
  if (!format.empty()) std::memcpy(format.data(), rest.data(), format.size() * sizeof(CharT));
  format.push_back(0);

  const Scan scan = ScanFormat(format.data(), numbers);
  // FORMAT_FUZZ_SHOW=1 prints what an input asks for, to look into a finding.
  if (std::getenv("FORMAT_FUZZ_SHOW") != nullptr) {
    std::fprintf(stderr, "size %zu, widest %lld, slots", bufferSize, static_cast<long long>(scan.widest));
    for (size_t i = 0; i < scan.slots.size(); ++i) {
      std::fprintf(stderr, " %d:%llx", int(scan.slots[i]),
                   static_cast<unsigned long long>(numbers[i < kSlots ? i : 0]));
    }
    std::fprintf(stderr, "\nformat:");
    for (CharT c : format) std::fprintf(stderr, " %x", unsigned(c));
    std::fprintf(stderr, "\n");
  }
  // A caller passes an argument for every directive.
  if (scan.slots.size() > kSlots) return 0;
  uint64_t args[kSlots];
  for (size_t i = 0; i < kSlots; ++i) {
    // Slots beyond the directives get a text pointer, harmless for any use.
    const Kind kind = i < scan.slots.size() ? scan.slots[i] : Kind::Text;
    switch (kind) {
      case Kind::Number:
      case Kind::Width: args[i] = numbers[i]; break;
      case Kind::Text: args[i] = reinterpret_cast<uint64_t>(text.data()); break;
      case Kind::Text8: args[i] = reinterpret_cast<uint64_t>(text8.data()); break;
      case Kind::OtherText: args[i] = reinterpret_cast<uint64_t>(otherText.data()); break;
      case Kind::Guid: args[i] = reinterpret_cast<uint64_t>(&guid); break;
    }
  }

  // Bounded: an exact-size buffer, so a write past it is caught.
  std::vector<CharT> bounded(bufferSize, CharT(0x5A));
  const UINTN written = Call(bounded.data(), bufferSize, format.data(), args);
  if (written >= bufferSize || bounded[written] != 0) abort();

  // Unbounded, in a buffer as long as the format can make the text; only when
  // no width asks for more than a caller would give.
  if (scan.widest > kLargestBoundedWidth) return 0;
  const size_t longestText = std::max({text.size(), text8.size(), otherText.size()});
  const size_t room =
      format.size() + scan.directives * (size_t(std::max<int64_t>(scan.widest, 0)) + kLongestPiece + longestText) + 1;
  std::vector<CharT> whole(room, CharT(0x5A));
  const UINTN length = Call(whole.data(), 0, format.data(), args);
  if (length >= room || whole[length] != 0) abort();
  // The bounded text is the start of the whole one, cut at the room it had.
  if (written != std::min<UINTN>(length, bufferSize - 1)) abort();
  if (std::memcmp(bounded.data(), whole.data(), written * sizeof(CharT)) != 0) abort();
  return 0;
}
