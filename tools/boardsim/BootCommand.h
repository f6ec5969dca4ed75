// boardsim boot: driver images on a fresh board, then the boot log.
#pragma once

#include <string>
#include <vector>

struct BootOptions {
  std::vector<std::string> images;  // empty: every driver of the build
  std::vector<std::string> profileValues;
  std::vector<std::string> setupBytes;
  std::vector<std::string> variables;
  std::string nvram;
  std::string imageDirectory;
  bool trace = false;
};

// The exit status: 0, 1 when an image did not load, 2 for a bad option.
int RunBoot(const BootOptions& options);
