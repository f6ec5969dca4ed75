// boardsim boot: driver images on a fresh board, then the boot log.
#pragma once

#include <string>
#include <vector>

struct BootOptions {
  std::vector<std::string> images;  // empty: the drivers of the volume below
  std::string volume;               // the firmware volume to dispatch (empty: the build's)
  bool allImages = false;           // every driver of the build, in the build's order, without a volume
  std::string board = "default";    // a named profile the values below change
  std::vector<std::string> profileValues;
  std::vector<std::string> setupBytes;
  std::vector<std::string> variables;
  std::string nvram;
  std::string imageDirectory;
  // The hardware trace between the log's lines (each line then with its board
  // time); the log with board times only; the log and trace as JSON lines.
  bool trace = false;
  // Seconds of processor time the boot may take (0: no limit); past it the boot
  // is stopped with a report of where it was.
  double timeLimitSeconds = 60;
  bool times = true;
  std::string traceJson;
  // The boot's timeline: Chrome trace events JSON, or a picture for FILE.svg.
  std::string timeline;
  // Where to write the ACPI tables installed this boot, and the picture the
  // boot-logo code got from a badging protocol (empty: not written).
  std::string acpiDirectory;
  std::string picturePath;
  // Where to write the state the boot left, as JSON (empty: not written).
  std::string stateJson;
  // Protocols whose interface bytes the state names, as GUID:BYTES.
  std::vector<std::string> interfaces;
};

// The exit status: 0, 1 when an image did not load, the volume cannot be read or
// an output could not be written, 2 for a bad option, 3 when an image faulted, 4
// when the boot ran past the time limit (FaultReport.h).
int RunBoot(const BootOptions& options);
