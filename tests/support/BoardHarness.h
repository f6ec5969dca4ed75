// The board every board test starts from: a fresh simulated board with the
// helpers the tests share (booting, variable lookup, log and trace filters).
// A test keeps its own scenario helpers in its own fixture, built on this one.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "board/Board.h"

namespace boardtest {

// The default profile with the given values set (each must be accepted).
sim::BoardProfile ProfileWith(std::initializer_list<std::pair<std::string, std::string>> values);

class BoardHarness {
 public:
  explicit BoardHarness(const sim::BoardProfile& profile = sim::BoardProfile::Default()) : board(profile) {}

  // A whole boot of the images.
  sim::BootResult Boot(const std::vector<std::string>& images) { return board.Boot(images); }
  // Begins a boot and runs one image; the boot stays open for the test.
  sim::ImageResult Start(const std::string& image) {
    board.BeginBoot();
    return board.RunImage(image);
  }

  // A variable as stored now, or none.
  std::optional<std::vector<uint8_t>> Variable(const char16_t* name, const EFI_GUID& guid);

  // Whether a protocol is installed, and its first interface (null: none).
  bool Installed(const EFI_GUID& guid) { return board.Core().Handles().FindFirst(guid) != nullptr; }
  template <typename T>
  T* Interface(const EFI_GUID& guid) {
    const sim::ProtocolEntry* entry = board.Core().Handles().FindFirst(guid);
    return entry != nullptr ? static_cast<T*>(entry->interface) : nullptr;
  }

  // Log lines of the last boot only, and the index of the first that holds the
  // fragment (-1: none).
  std::vector<std::string> LastBootLines() const;
  int LastBootLineOf(const std::string& fragment) const;
  // Index of the first line of the whole log that holds the fragment (npos: none).
  size_t LogLine(const std::string& fragment) const;

  // Port accesses to one range, in order; MMIO writes to the given addresses.
  std::vector<sim::PortAccess> PortTrace(uint16_t first, uint16_t last) const {
    return board.Ports().TraceOf(first, last);
  }
  std::vector<sim::MmioAccess> MmioWrites(std::initializer_list<uint64_t> addresses);

  sim::Board board;
};

}  // namespace boardtest
