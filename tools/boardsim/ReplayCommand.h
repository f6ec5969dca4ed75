// boardsim replay: a script of port and memory accesses to the legacy chips
// (tests/hwdiff/ReplayScript.h) replayed through a board's buses, every read
// printed as PortReplay.efi prints it in a real firmware.
// boardsim record: the accesses driver images make to those chips during a
// boot, written as such a script.
#pragma once

#include <string>
#include <vector>

struct ReplayOptions {
  std::vector<std::string> scripts;
  std::string board = "ovmf-q35";
  std::vector<std::string> profileValues;
};

struct RecordOptions {
  std::vector<std::string> images;
  std::string board = "default";
  std::vector<std::string> profileValues;
  std::string imageDirectory;
  std::string output;
};

// 0 when every script ran, 1 when one could not be read, was refused or ended
// the board's boot, 2 for a bad option.
int RunReplay(const ReplayOptions& options);
// 0 when the script was written, 1 when the boot or the file failed, 2 for a bad option.
int RunRecord(const RecordOptions& options);
