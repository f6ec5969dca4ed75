/*
 * Redraws one status line in place on standard error: the text starts with a carriage return and
 * no newline follows, so the cursor stays on that row after the last draw.
 */
#include "ProgressBar.h"

#include <cstdio>
#include <iostream>
#include <string>

namespace {

std::string Mebibytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / (1024.0 * 1024.0));
  return text;
}

}  // namespace

void ProgressBar::Draw(uint64_t received, uint64_t total, bool final) {
  const auto now = std::chrono::steady_clock::now();
  if (!enabled_ || (!final && drawn_ && now - lastDrawn_ < std::chrono::milliseconds(100))) return;
  lastDrawn_ = now;
  drawn_ = true;
  constexpr int kWidth = 32;
  // With a total of 0 the bar counts as full, which avoids dividing by zero. Otherwise 1 MiB of 4
  // MiB gives 0.25, so 8 of the 32 marks and 25%.
  const double fraction = total == 0 ? 1.0 : double(received) / double(total);
  const int filled = int(fraction * kWidth);
  const double seconds = std::chrono::duration<double>(now - start_).count();
  char line[160];
  std::snprintf(line, sizeof line, "\r[%-*s] %3d%%  %s / %s  %.1f MiB/s", kWidth,
                std::string(size_t(filled), '#').c_str(), int(fraction * 100), Mebibytes(received).c_str(),
                Mebibytes(total).c_str(), seconds > 0 ? double(received) / 1048576.0 / seconds : 0.0);
  std::cerr << line << std::flush;
}
