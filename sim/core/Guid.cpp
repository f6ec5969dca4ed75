#include "Guid.h"

#include <cctype>
#include <cstdio>

namespace sim {

std::string GuidText(const EFI_GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::optional<EFI_GUID> ParseGuid(const std::string& text) {
  static constexpr int kGroupEnds[] = {8, 13, 18, 23};
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  for (int i = 0; i < 36; ++i) {
    const char c = text[size_t(i)];
    const bool dash = i == kGroupEnds[0] || i == kGroupEnds[1] || i == kGroupEnds[2] || i == kGroupEnds[3];
    if (dash) {
      if (c != '-') return std::nullopt;
    } else if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  auto hex = [&](size_t at, size_t n) { return std::stoull(digits.substr(at, n), nullptr, 16); };
  EFI_GUID g{};
  g.Data1 = uint32_t(hex(0, 8));
  g.Data2 = uint16_t(hex(8, 4));
  g.Data3 = uint16_t(hex(12, 4));
  for (size_t i = 0; i < 8; ++i) g.Data4[i] = uint8_t(hex(16 + 2 * i, 2));
  return g;
}

std::u16string ToUtf16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string FromUtf16(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? char(c) : '?');
  return out;
}

}  // namespace sim
