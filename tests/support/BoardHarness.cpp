/*
 * Builds board profiles for tests and answers questions about a board's stored variables, log and
 * MMIO trace. The lookups only read what the board has recorded, so they show its state at the
 * moment of the call.
 */
#include "BoardHarness.h"

#include <gtest/gtest.h>

namespace boardtest {

sim::BoardProfile ProfileWith(std::initializer_list<std::pair<std::string, std::string>> values) {
  sim::BoardProfile profile = sim::BoardProfile::Default();
  for (const auto& [key, value] : values) {
    std::string error;
    // EXPECT_TRUE does not stop the test: a rejected value is reported and the remaining ones are
    // still set.
    EXPECT_TRUE(profile.Set(key, value, &error)) << error;
  }
  return profile;
}

std::optional<std::vector<uint8_t>> BoardHarness::Variable(const char16_t* name, const EFI_GUID& guid) {
  const sim::Variable* v = board.Variables().Find(name, guid);
  if (v == nullptr) return std::nullopt;
  return v->data;
}

std::vector<std::string> BoardHarness::LastBootLines() const {
  const auto& lines = board.Log().Lines();
  size_t start = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The last match wins. A boot's closing line, which contains "ended", is skipped; with no
    // opening line, start stays 0 and the whole log is returned.
    if (lines[i].rfind("== boot ", 0) == 0 && lines[i].find("ended") == std::string::npos) start = i;
  }
  return {lines.begin() + long(start), lines.end()};
}

// The index counts from the last boot's opening line, so it can't be compared with one from
// LogLine.
int BoardHarness::LastBootLineOf(const std::string& fragment) const {
  const auto lines = LastBootLines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(fragment) != std::string::npos) return int(i);
  }
  return -1;
}

size_t BoardHarness::LogLine(const std::string& fragment) const {
  const auto& lines = board.Log().Lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(fragment) != std::string::npos) return i;
  }
  return std::string::npos;
}

std::vector<sim::MmioAccess> BoardHarness::MmioWrites(std::initializer_list<uint64_t> addresses) {
  std::vector<sim::MmioAccess> out;
  for (const sim::MmioAccess& a : board.Mmio().Trace()) {
    if (a.kind != sim::MmioAccess::Kind::Write) continue;
    for (uint64_t address : addresses) {
      if (a.address == address) out.push_back(a);
    }
  }
  return out;
}

}  // namespace boardtest
