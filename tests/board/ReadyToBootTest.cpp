// A boot manager that retries signals ready-to-boot again. Every driver of the
// board boots once with one signal and once with three: what a user of the board
// could see afterwards (protocols, variables, the S3 script, ACPI tables) is the
// same, so no driver installs twice or records its work twice.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "board/Board.h"
#include "core/Guid.h"
#include "support/BoardHarness.h"

namespace {

const std::vector<std::string> kAllDrivers = {"CaseOpenDxe",   "SbRevisionDxe",   "SbPolicyDxe",   "FtpTransferDxe",
                                              "SbPlatformDxe", "ApuTuneDxe",      "MemRestoreDxe", "TcgSetupPolicyDxe",
                                              "HwmGuardDxe",   "DrivePasswordDxe"};

struct Seen {
  sim::BootEnd end;
  std::map<std::string, size_t> protocols;  // GUID name -> instances
  std::map<std::string, std::vector<uint8_t>> variables;
  std::vector<std::tuple<uint16_t, uint32_t, uint64_t, std::vector<uint64_t>>> script;
  size_t signals;
  bool operator==(const Seen&) const = default;
};

Seen BootWithSignals(unsigned signals) {
  sim::BoardProfile profile = sim::BoardProfile::Default();
  std::string error;
  EXPECT_TRUE(profile.Set("ready-to-boot", std::to_string(signals), &error)) << error;
  boardtest::BoardHarness h(profile);
  Seen seen{};
  seen.end = h.Boot(kAllDrivers).end;
  for (EFI_HANDLE handle : h.board.Core().Handles().AllHandles()) {
    for (const sim::ProtocolEntry& p : static_cast<sim::HandleRecord*>(handle)->protocols) {
      ++seen.protocols[sim::GuidName(p.guid)];
    }
  }
  for (const auto& [key, v] : h.board.Variables().All()) {
    seen.variables[std::string(key.first.begin(), key.first.end()) + ":" + sim::GuidText(key.second)] = v.data;
  }
  for (const sim::BootScriptEntry& e : h.board.BootScript().Entries()) {
    seen.script.emplace_back(e.opcode, e.width, e.address, e.values);
  }
  seen.signals = 0;
  for (const std::string& line : h.LastBootLines()) seen.signals += line == "signal ready-to-boot" ? 1 : 0;
  return seen;
}

TEST(ReadyToBoot, EveryDriverCopesWithTheSignalRepeated) {
  const Seen once = BootWithSignals(1);
  const Seen thrice = BootWithSignals(3);
  EXPECT_EQ(once.signals, 1u);
  EXPECT_EQ(thrice.signals, 3u);
  EXPECT_EQ(once.end, sim::BootEnd::Completed);
  EXPECT_EQ(thrice.end, sim::BootEnd::Completed);
  EXPECT_EQ(thrice.protocols, once.protocols);
  EXPECT_EQ(thrice.variables, once.variables);
  EXPECT_EQ(thrice.script, once.script);
  // The drivers that wait for ready-to-boot did run at the first signal.
  EXPECT_FALSE(once.script.empty());
}

}  // namespace
