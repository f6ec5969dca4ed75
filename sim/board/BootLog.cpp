#include "BootLog.h"

#include <cstdarg>
#include <cstdio>

#include <DriverSupportLib/Uefi.h>

namespace sim {

namespace {

// Attributes 0x7 give "NV+BS+RT": each name brings a plus and the last plus is dropped. Bits
// outside these three are not shown, so a value made only of them also reads "none".
std::string AttributeText(uint32_t attributes) {
  std::string out;
  if (attributes & EFI_VARIABLE_NON_VOLATILE) out += "NV+";
  if (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) out += "BS+";
  if (attributes & EFI_VARIABLE_RUNTIME_ACCESS) out += "RT+";
  if (out.empty()) return "none";
  out.pop_back();
  return out;
}

std::string HexBytes(const uint8_t* data, size_t size, size_t limit) {
  std::string out;
  char byte[4];
  for (size_t i = 0; i < size && i < limit; ++i) {
    std::snprintf(byte, sizeof byte, "%s%02X", i == 0 ? "" : " ", data[i]);
    out += byte;
  }
  if (size > limit) out += " ...";
  return out;
}

}  // namespace

void BootLog::Add(std::string line) {
  entries_.push_back({BootLogEntry::Kind::Line, Now(), image_, lines_.size()});
  lines_.push_back(std::move(line));
  if (sink_) sink_(*this, entries_.back());
}

void BootLog::AddAccess(TracedAccess access, const char* image) {
  entries_.push_back({BootLogEntry::Kind::Access, Now(), image, accesses_.size()});
  accesses_.push_back(std::move(access));
  if (sink_) sink_(*this, entries_.back());
}

void BootLog::Clear() {
  lines_.clear();
  accesses_.clear();
  entries_.clear();
}

void BootLog::Addf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  AddV(format, args);
  va_end(args);
}

void BootLog::AddV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line(size_t(length > 0 ? length : 0), '\0');
  std::vsnprintf(line.data(), line.size() + 1, format, args);
  Add(std::move(line));
}

std::string BootLog::Text() const {
  std::string out;
  for (const std::string& l : lines_) {
    out += l;
    out += '\n';
  }
  return out;
}

bool BootLog::Contains(const std::string& fragment) const {
  for (const std::string& l : lines_) {
    if (l.find(fragment) != std::string::npos) return true;
  }
  return false;
}

void BootLog::VariableWrite(const std::string& name, const std::string& vendor, uint32_t attributes,
                            const uint8_t* bytes, size_t size, const std::vector<uint8_t>* before,
                            const std::string& status) {
  std::string shown;
  // Bytes can be compared one by one only when the size is unchanged; otherwise, and up to 16
  // bytes, the data itself is shown.
  if (bytes != nullptr && before != nullptr && before->size() == size && size > 16) {
    // A rewrite of a large record: what changed is what a person wants to see.
    char change[48];
    for (size_t i = 0; i < size; ++i) {
      if ((*before)[i] != bytes[i]) {
        std::snprintf(change, sizeof change, "%s[%zu] %02X->%02X", shown.empty() ? ", changed " : " ", i, (*before)[i],
                      bytes[i]);
        shown += change;
      }
    }
    if (shown.empty()) shown = ", unchanged";
  } else if (bytes != nullptr && size != 0) {
    shown = ", data " + HexBytes(bytes, size, 16);
  }
  Addf("  SetVariable \"%s\" %s %s, %zu bytes: %s%s", name.c_str(), vendor.c_str(), AttributeText(attributes).c_str(),
       size, status.c_str(), shown.c_str());
}

}  // namespace sim
