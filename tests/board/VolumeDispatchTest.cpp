// The drivers' firmware volume (build/firmware/BoardDrivers.fv) dispatched on the
// simulated board: each driver starts once the protocols its dependency
// expression names are installed; the ones that never can are left alone and
// reported with the protocols they miss.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "board/Board.h"
#include "core/Guid.h"
#include "core/VolumeImage.h"
#include "support/BoardFacts.h"
#include "support/BoardHarness.h"

namespace {

// The drivers of the build so far, in the volume's order.
const std::vector<std::string> kDrivers = {"CaseOpenDxe",    "SbRevisionDxe",     "SbPolicyDxe",
                                           "FtpTransferDxe", "SbPlatformDxe",     "ApuTuneDxe",
                                           "MemRestoreDxe",  "TcgSetupPolicyDxe", "HwmGuardDxe"};

// Starts from the default board and applies the pairs in order. A refused key or value fails the
// test with Set's own message, but the loop goes on, so the remaining settings are still applied.
sim::BoardProfile Profile(const std::vector<std::pair<std::string, std::string>>& values) {
  sim::BoardProfile profile = sim::BoardProfile::Default();
  for (const auto& [key, value] : values) {
    std::string error;
    EXPECT_TRUE(profile.Set(key, value, &error)) << error;
  }
  return profile;
}

std::vector<uint8_t> VolumeBytes() {
  std::ifstream in(BOARD_DRIVERS_VOLUME, std::ios::binary);
  // The firmware build writes the volume; without it these tests fail.
  EXPECT_TRUE(in) << BOARD_DRIVERS_VOLUME << " is missing: build the firmware first (cmake --build --preset firmware)";
  // Stream buffer iterators copy raw bytes; formatted extraction would skip those that look like
  // whitespace. If the file could not be opened, the result is an empty vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads and parses the file anew on each call. When parsing fails, the expectation records the
// error and the caller gets an empty image, so the test runs on to its own checks instead of
// dereferencing an empty optional.
sim::VolumeImage Volume() {
  std::string error;
  auto volume = sim::VolumeImage::Read(VolumeBytes(), &error);
  EXPECT_TRUE(volume) << error;
  return volume.value_or(sim::VolumeImage{});
}

std::vector<std::string> Started(const sim::BootResult& result) {
  std::vector<std::string> names;
  for (const sim::ImageResult& image : result.images) {
    if (image.started) names.push_back(image.name);
  }
  return names;
}

// The known drivers among the started ones, in start order.
std::vector<std::string> KnownStarted(const sim::BootResult& result) {
  std::vector<std::string> names;
  for (const std::string& name : Started(result)) {
    // Names outside kDrivers are dropped, so another image in the volume does not upset the
    // comparisons. The order is kept, so comparing with kDrivers checks the sequence as well as
    // the presence.
    if (std::find(kDrivers.begin(), kDrivers.end(), name) != kDrivers.end()) names.push_back(name);
  }
  return names;
}

// The pointer refers into result.notStarted, so result must outlive it. Null means that no entry
// has this name.
const sim::NotStarted* NotStartedEntry(const sim::BootResult& result, const std::string& name) {
  for (const sim::NotStarted& entry : result.notStarted) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// Comparing texts lets a failed expectation print readable GUIDs. Order and duplicates are kept,
// so the comparison is sensitive to both.
std::vector<std::string> GuidTexts(const std::vector<EFI_GUID>& guids) {
  std::vector<std::string> out;
  out.reserve(guids.size());
  for (const EFI_GUID& g : guids) out.push_back(sim::GuidText(g));
  return out;
}

TEST(VolumeDispatchTest, DefaultBoardStartsEveryDriverInVolumeOrder) {
  boardtest::BoardHarness h;
  const sim::BootResult result = h.board.BootVolume(Volume());

  EXPECT_EQ(result.end, sim::BootEnd::Completed);
  EXPECT_EQ(KnownStarted(result), kDrivers);
  // Goes through the whole list, not just the names in kDrivers, so any image left alone fails the
  // test with its reason.
  for (const sim::NotStarted& entry : result.notStarted) ADD_FAILURE() << entry.name << ": " << entry.reason;
  // What the drivers did is there, as after a boot by list.
  EXPECT_TRUE(h.Variable(u"CaseOpenVsSetup", facts::kSetupGuid));
  EXPECT_TRUE(h.Installed(facts::kSbPolicyProtocolGuid));
  EXPECT_TRUE(h.Variable(u"IsaIrqMask", facts::kIsaIrqMaskGuid));
  EXPECT_GE(h.LastBootLineOf("dispatch a volume of "), 0);
}

struct MissingCase {
  std::vector<std::pair<std::string, std::string>> profile;
  // Each driver left alone, the protocols it lacks in its expression's order, and
  // a variable it writes every time it runs.
  struct Left {
    std::string driver;
    std::vector<EFI_GUID> absent;
    const char16_t* variable;
    EFI_GUID variableGuid;
  };
  std::vector<Left> left;
};

TEST(VolumeDispatchTest, DriversWhoseProtocolsNeverComeAreLeftAloneWithTheReason) {
  // The cases cover one missing protocol that holds back one driver, one that holds back two, and
  // three that hold back the same driver and must all be reported, in order.
  const std::vector<MissingCase> cases = {
      {{{"framework-boot-script", "0"}},
       {{"SbPlatformDxe", {facts::kFrameworkBootScriptSaveGuid}, u"IsaIrqMask", facts::kIsaIrqMaskGuid}}},
      {{{"status-code-protocol", "0"}},
       {{"CaseOpenDxe", {facts::kStatusCodeRuntimeGuid}, u"CaseOpenVsSetup", facts::kSetupGuid},
        {"SbPlatformDxe", {facts::kStatusCodeRuntimeGuid}, u"IsaIrqMask", facts::kIsaIrqMaskGuid}}},
      {{{"s3-save-state", "0"}, {"pci-root-bridge", "0"}, {"interrupt-routing", "0"}},
       {{"SbPlatformDxe",
         {facts::kS3SaveStateGuid, facts::kPciRootBridgeIoGuid, facts::kInterruptRoutingDataGuid},
         u"IsaIrqMask",
         facts::kIsaIrqMaskGuid}}},
  };
  for (const MissingCase& c : cases) {
    std::string shown;
    for (const auto& [key, value] : c.profile) shown.append(key).append("=").append(value).append(" ");
    SCOPED_TRACE(shown);
    boardtest::BoardHarness h(Profile(c.profile));
    const sim::BootResult result = h.board.BootVolume(Volume());

    EXPECT_EQ(result.end, sim::BootEnd::Completed);
    // Begins with the full list and removes the drivers left alone; the others must still start in
    // volume order. With status-code-protocol off, two of the nine go and seven remain, beginning
    // with SbRevisionDxe.
    std::vector<std::string> expectedStarted = kDrivers;
    for (const MissingCase::Left& left : c.left) {
      std::erase(expectedStarted, left.driver);
      const sim::NotStarted* entry = NotStartedEntry(result, left.driver);
      // Must be an ASSERT, because entry is dereferenced below. A failure here ends the whole
      // test, including the cases still to come.
      ASSERT_NE(entry, nullptr) << left.driver << " was started";
      EXPECT_EQ(GuidTexts(entry->absent), GuidTexts(left.absent)) << entry->reason;
      EXPECT_GE(h.LastBootLineOf("not started " + left.driver + ": "), 0);
      // Checks the driver's effect separately from the report: an entry in notStarted alone would
      // not prove that its code never ran.
      EXPECT_FALSE(h.Variable(left.variable, left.variableGuid)) << left.driver << " ran after all";
    }
    EXPECT_EQ(KnownStarted(result), expectedStarted);
  }
}

TEST(VolumeDispatchTest, DamagedVolumeIsRefusedWithTheReason) {
  const std::vector<uint8_t> good = VolumeBytes();
  // Guards the fixed offsets used below: the furthest, headerLength + 0x100, stays inside the
  // volume as long as the header is no longer than 0x100 bytes.
  ASSERT_GT(good.size(), 0x200u);
  // HeaderLength is a little-endian 16-bit field at offset 48 of the firmware volume header: bytes
  // 0x48 0x00 would give 72. The first file is taken to begin right after it.
  const uint16_t headerLength = uint16_t(good[48] | good[49] << 8);
  struct Damage {
    const char* what;
    size_t offset;
    const char* reason;
  };
  // Each offset aims at one checksum. Byte 44 lies in the volume header's attributes, past the
  // signature and length; byte 2 of the file falls in its name GUID; byte 0x100 is well beyond the
  // file header.
  const std::vector<Damage> damages = {
      {"volume header", 44, "volume header checksum"},
      {"first file's header", headerLength + 2u, "header checksum"},
      {"first file's data", headerLength + 0x100u, "data checksum"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    // A fresh copy for each case, so that only one bit differs from the good volume.
    std::vector<uint8_t> bytes = good;
    bytes[d.offset] ^= 0x01;
    std::string error;
    EXPECT_FALSE(sim::VolumeImage::Read(bytes, &error));
    EXPECT_NE(error.find(d.reason), std::string::npos) << error;
  }
  std::string error;
  // The control: the untouched bytes are accepted, so the refusals above come from the flipped bit
  // alone.
  EXPECT_TRUE(sim::VolumeImage::Read(good, &error)) << error;
}

}  // namespace
