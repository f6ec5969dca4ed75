/*
 * Collects boot messages as separate lines, which can be joined into one text or searched one by
 * one for a fragment.
 */
#include "BootLog.h"

#include <cstdarg>
#include <cstdio>

namespace sim {

void BootLog::Addf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // Formatting runs twice, first to measure and then to write, and each run uses up its own
  // argument list.
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line(size_t(length > 0 ? length : 0), '\0');
  std::vsnprintf(line.data(), line.size() + 1, format, args);
  va_end(args);
  lines_.push_back(std::move(line));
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

}  // namespace sim
