// GUID helpers for the simulator: registry-form text in and out, ordering.
#pragma once

#include <DriverSupportLib/Uefi.h>

#include <cstring>
#include <optional>
#include <string>

namespace sim {

inline bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct GuidLess {
  bool operator()(const EFI_GUID& a, const EFI_GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

// "8-4-4-4-12" upper-case hexadecimal.
std::string GuidText(const EFI_GUID& guid);
std::optional<EFI_GUID> ParseGuid(const std::string& text);

// A readable name for well-known GUIDs, else the registry form; modules add the
// names of what they install.
std::string GuidName(const EFI_GUID& guid);
void NameGuid(const EFI_GUID& guid, std::string name);

// UTF-16 variable names, shown and typed as plain ASCII.
std::u16string ToUtf16(const std::string& text);
std::string FromUtf16(const std::u16string& text);

}  // namespace sim
