// The download progress bar, drawn on standard error.
#pragma once

#include <chrono>
#include <cstdint>

class ProgressBar {
 public:
  explicit ProgressBar(bool enabled) : enabled_(enabled) {}

  // At most every 100 ms unless final.
  void Draw(uint64_t received, uint64_t total, bool final);
  bool Drawn() const { return drawn_; }

 private:
  bool enabled_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastDrawn_{};
  bool drawn_ = false;
};
