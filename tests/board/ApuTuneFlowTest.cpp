// ApuTuneDxe on the simulated board: the register byte it adjusts every boot, the
// P-state capture and when it runs, the request's way from "TORVELIX" through
// Setup to the platform reset and the boot after it, and requests or records the
// driver must leave alone.
#include <gtest/gtest.h>

#include <DriverSupportLib/FirmwareServices.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board/Board.h"
#include "support/BoardFacts.h"
#include "support/BoardHarness.h"

namespace {

using sim::In8;
using sim::Out8;

using facts::kApuMmioByte;
using facts::kBoardVariableGuid;
using facts::kSetupGuid;
using facts::kTuningStateHobGuid;

sim::BoardProfile Profile(std::initializer_list<std::pair<const char*, const char*>> values) {
  sim::BoardProfile profile = sim::BoardProfile::Default();
  std::string error;
  for (const auto& [key, value] : values) EXPECT_TRUE(profile.Set(key, value, &error)) << error;
  // Distinct bytes everywhere, so a stray write shows.
  for (size_t i = 0; i < profile.setup.size(); ++i) profile.setup[i] = uint8_t(i * 13 + 5);
  return profile;
}

// No capture: the request is the only reason Setup changes.
sim::BoardProfile NoCapture() { return Profile({{"mem-ceil", "1"}, {"tuning-state", "1"}}); }

struct TuneBoard : boardtest::BoardHarness {
  explicit TuneBoard(const sim::BoardProfile& profile) : BoardHarness(profile) {}

  void Request(std::vector<uint8_t> bytes) {
    board.Variables().Put(u"TORVELIX", kSetupGuid, kVariablePersistent, std::move(bytes));
  }
  std::optional<std::vector<uint8_t>> RequestNow() {
    const sim::Variable* v = board.Variables().Find(u"TORVELIX", kSetupGuid);
    return v == nullptr ? std::nullopt : std::optional(v->data);
  }
  sim::BootResult Boot() { return BoardHarness::Boot({"ApuTuneDxe"}); }

  std::vector<std::string> BootLines() const { return LastBootLines(); }
  int LineOf(const std::string& fragment) const { return LastBootLineOf(fragment); }
  bool SetupWritten() const { return LineOf("SetVariable \"Setup\"") >= 0; }
  std::vector<sim::PortAccess> ResetTrace() const {
    return PortTrace(facts::kResetControlPort, facts::kResetControlPort);
  }
};

// The Setup a request for model 19 at level 3 leaves, from the one given.
// Offsets from the board facts; wide fields little-endian.
std::vector<uint8_t> AppliedModel19Level3(std::vector<uint8_t> setup) {
  const auto put = [&](size_t offset, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) setup.at(offset + i) = uint8_t(value >> (8 * i));
  };
  put(facts::kTuneOpt460, 1, 1);
  put(facts::kTuneLevel, 3, 1);
  put(facts::kTuneOpt443, 1, 1);
  put(facts::kTuneOpt470, 1, 1);
  put(facts::kTuneOpt438, 1, 1);
  put(facts::kTuneOpt442, 0, 1);
  put(facts::kTuneCpuVoltage, 145000, 4);
  put(facts::kTuneNbVoltage, 127500, 4);
  put(facts::kTuneRefClock, 100, 2);
  put(facts::kTuneCpuClock, 4200, 2);
  put(facts::kTuneNbClock, 1800, 2);
  return setup;
}

// The tool's request is applied, withdrawn and followed by a full reset; the next
// boot of the same board finds it withdrawn, keeps Setup and does not reset.
TEST(ApuTuneFlow, RequestAppliedWithdrawnAndResetThenTheNextBootRunsThrough) {
  sim::BoardProfile profile = Profile({{"cpu-model", "A10-7850K"}});
  TuneBoard t(profile);
  t.Request({0x01, 0x03, 0xAA, 0xBB, 0xCC});

  const sim::BootResult first = t.Boot();
  EXPECT_EQ(first.end, sim::BootEnd::Reset);
  EXPECT_EQ(first.resetType, EfiResetCold);
  EXPECT_TRUE(first.Image("ApuTuneDxe").started);
  EXPECT_EQ(t.ResetTrace(), (std::vector<sim::PortAccess>{In8(0xCF9, 0x00), Out8(0xCF9, 0x0E)}));
  const std::vector<uint8_t> tuned = *t.board.Setup();
  // The capture ran too (no "MemCeil."), so compare the tuning result with the
  // P-state bytes as captured.
  std::vector<uint8_t> expected = AppliedModel19Level3(profile.setup);
  std::copy(tuned.begin() + 462, tuned.begin() + 470, expected.begin() + 462);
  EXPECT_EQ(tuned, expected);
  EXPECT_EQ(t.board.Variables().Find(u"Setup", kSetupGuid)->attributes, facts::kPersistent);
  EXPECT_EQ(t.RequestNow(), (std::vector<uint8_t>{0x00, 0x00, 0xAA, 0xBB, 0xCC})) << "the tool's bytes stay";
  EXPECT_EQ(t.board.Variables().Find(u"TORVELIX", kSetupGuid)->attributes, facts::kPersistent);
  ASSERT_GE(t.LineOf("SetVariable \"TORVELIX\""), 0);
  EXPECT_LT(t.LineOf("SetVariable \"TORVELIX\""), t.LineOf("reset control 0x0E: full reset"))
      << "withdrawn before the reset";

  const sim::BootResult second = t.Boot();
  EXPECT_EQ(second.end, sim::BootEnd::Completed);
  EXPECT_EQ(second.Image("ApuTuneDxe").status, EFI_SUCCESS);
  EXPECT_TRUE(t.ResetTrace().empty());
  EXPECT_EQ(*t.board.Setup(), tuned);
  EXPECT_EQ(t.RequestNow(), (std::vector<uint8_t>{0x00, 0x00, 0xAA, 0xBB, 0xCC}));
  EXPECT_LT(t.LineOf("SetVariable \"TORVELIX\""), 0);
}

// The same flow across two runs of the command line: NVRAM kept in a file.
TEST(ApuTuneFlow, NvramFileCarriesTheWithdrawnRequestToTheNextPowerOn) {
  const std::string nvram = ::testing::TempDir() + "apu_tune_flow.nvram";
  std::remove(nvram.c_str());
  std::string error;
  std::vector<uint8_t> tuned;
  {
    TuneBoard t(Profile({{"cpu-model", "A10-7850K"}}));
    ASSERT_TRUE(t.board.UseNvramFile(nvram, &error)) << error;
    t.Request({0x01, 0x03});
    EXPECT_EQ(t.Boot().end, sim::BootEnd::Reset);
    tuned = *t.board.Setup();
  }
  TuneBoard t(Profile({{"cpu-model", "A10-7850K"}}));
  ASSERT_TRUE(t.board.UseNvramFile(nvram, &error)) << error;
  EXPECT_EQ(t.Boot().end, sim::BootEnd::Completed);
  EXPECT_EQ(*t.board.Setup(), tuned);
  EXPECT_EQ(t.RequestNow(), (std::vector<uint8_t>{0x00, 0x00}));
  std::remove(nvram.c_str());
}

// Requests that are not applied stay as they are, Setup is not rewritten, and the
// boot runs through.
TEST(ApuTuneFlow, RequestsThatAreNotAppliedStayInPlace) {
  struct Case {
    const char* what;
    std::optional<std::vector<uint8_t>> request;
  };
  const std::vector<Case> cases = {
      {"no request", std::nullopt},
      {"byte 0 is 2", std::vector<uint8_t>{0x02, 0x03}},
      {"byte 0 is 0", std::vector<uint8_t>{0x00, 0x03}},
      {"one byte only", std::vector<uint8_t>{0x01}},
      {"empty", std::vector<uint8_t>{}},
  };
  for (const Case& c : cases) {
    TuneBoard t(NoCapture());
    if (c.request) t.Request(*c.request);
    const sim::BootResult result = t.Boot();
    EXPECT_EQ(result.end, sim::BootEnd::Completed) << c.what;
    EXPECT_EQ(result.Image("ApuTuneDxe").status, EFI_SUCCESS) << c.what;
    EXPECT_EQ(t.RequestNow(), c.request) << c.what;
    EXPECT_FALSE(t.SetupWritten()) << c.what;
    EXPECT_LT(t.LineOf("SetVariable"), 0) << c.what;
    EXPECT_TRUE(t.ResetTrace().empty()) << c.what;
  }
}

// When the request cannot be carried out whole, nothing that was not read is
// written, the request stays for a later boot and the platform is not reset.
TEST(ApuTuneFlow, RequestStaysWhenItCannotBeCarriedOut) {
  struct Case {
    const char* what;
    std::function<void(TuneBoard&)> arrange;
    bool setupWritten;
  };
  const std::vector<Case> cases = {
      {"no Setup", [](TuneBoard& t) { t.board.Variables().Set(u"Setup", &kSetupGuid, 0, 0, nullptr); }, false},
      {"Setup larger than 482 bytes",
       [](TuneBoard& t) { t.board.Variables().Put(u"Setup", kSetupGuid, 7, std::vector<uint8_t>(500, 0x5A)); }, false},
      {"Setup shorter than 482 bytes",
       [](TuneBoard& t) { t.board.Variables().Put(u"Setup", kSetupGuid, 7, std::vector<uint8_t>(300, 0x5A)); }, false},
      // GetVariable calls: "MemCeil.", the request's size, the request, Setup.
      {"Setup read fails", [](TuneBoard& t) { t.board.InjectedFaults().FailNth("GetVariable", 4, EFI_DEVICE_ERROR); },
       false},
      {"request read fails", [](TuneBoard& t) { t.board.InjectedFaults().FailNth("GetVariable", 3, EFI_DEVICE_ERROR); },
       false},
      {"no pool for the request",
       [](TuneBoard& t) { t.board.InjectedFaults().FailAlways("AllocatePool", EFI_OUT_OF_RESOURCES); }, false},
      {"Setup write fails", [](TuneBoard& t) { t.board.InjectedFaults().FailNth("SetVariable", 1, EFI_DEVICE_ERROR); },
       false},
      // Setup took the values; resetting now would find the request again and
      // reset again, boot after boot.
      {"withdrawal fails", [](TuneBoard& t) { t.board.InjectedFaults().FailNth("SetVariable", 2, EFI_DEVICE_ERROR); },
       true},
  };
  for (const Case& c : cases) {
    TuneBoard t(NoCapture());
    t.Request({0x01, 0x03});
    c.arrange(t);
    const std::optional<std::vector<uint8_t>> setupBefore = t.board.Setup();
    const sim::BootResult result = t.Boot();

    EXPECT_EQ(result.end, sim::BootEnd::Completed) << c.what;
    EXPECT_EQ(result.Image("ApuTuneDxe").status, EFI_SUCCESS) << c.what;
    EXPECT_TRUE(t.ResetTrace().empty()) << c.what;
    EXPECT_EQ(t.RequestNow(), (std::vector<uint8_t>{0x01, 0x03})) << c.what;
    if (c.setupWritten) {
      EXPECT_NE(t.board.Setup(), setupBefore) << c.what;
    } else {
      EXPECT_EQ(t.board.Setup(), setupBefore) << c.what;
    }
  }
}

// A withdrawal that failed once is done by the next boot, which then resets.
TEST(ApuTuneFlow, FailedWithdrawalIsRepeatedByTheNextBoot) {
  TuneBoard t(Profile({{"cpu-model", "A10-7850K"}, {"mem-ceil", "1"}, {"tuning-state", "1"}}));
  const std::vector<uint8_t> original = *t.board.Setup();
  t.Request({0x01, 0x03});
  t.board.InjectedFaults().FailNth("SetVariable", 2, EFI_DEVICE_ERROR);
  EXPECT_EQ(t.Boot().end, sim::BootEnd::Completed);
  EXPECT_EQ(*t.board.Setup(), AppliedModel19Level3(original));

  t.board.InjectedFaults().Clear();
  const sim::BootResult result = t.Boot();
  EXPECT_EQ(result.end, sim::BootEnd::Reset);
  EXPECT_EQ(*t.board.Setup(), AppliedModel19Level3(original));
  EXPECT_EQ(t.RequestNow(), (std::vector<uint8_t>{0x00, 0x00}));
}

TEST(ApuTuneCapture, PstateIdentifiersComeFromTheMsrs) {
  // FID: bits 0-5; VID: bits 9-16, so bit 17 does not reach it.
  TuneBoard t(Profile({{"pstates", "0x12345,0x800000000003FFFF,0x2002A,0"}}));
  const std::vector<uint8_t> before = *t.board.Setup();
  const sim::BootResult result = t.Boot();

  EXPECT_EQ(result.Image("ApuTuneDxe").status, EFI_SUCCESS);
  std::vector<uint8_t> expected = before;
  const uint8_t ids[8] = {0x05, 0x3F, 0x2A, 0x00, 0x91, 0xFF, 0x00, 0x00};
  std::copy(ids, ids + 8, expected.begin() + facts::kPstateFid);
  EXPECT_EQ(*t.board.Setup(), expected);
  EXPECT_EQ(t.board.Variables().Find(u"Setup", kSetupGuid)->attributes, facts::kPersistent);
}

// Capture runs unless "MemCeil." reads into 8 bytes and the tuning-state flag is
// set. A missing HOB, a HOB without a flag byte and a missing HOB list count as
// flag 0.
TEST(ApuTuneCapture, RunsUnlessTheMemoryCeilingIsReadAndTheFlagIsSet) {
  enum class Hob { Flag0, Flag1, Flag7, Missing, NoData, NoHobList };
  enum class MemCeil { Readable, Missing, TooLarge };
  struct Case {
    MemCeil memCeil;
    Hob hob;
    bool captured;
  };
  const std::vector<Case> cases = {
      {MemCeil::Readable, Hob::Flag0, true},  {MemCeil::Readable, Hob::Flag1, false},
      {MemCeil::Readable, Hob::Flag7, false}, {MemCeil::Readable, Hob::Missing, true},
      {MemCeil::Readable, Hob::NoData, true}, {MemCeil::Readable, Hob::NoHobList, true},
      {MemCeil::Missing, Hob::Flag0, true},   {MemCeil::Missing, Hob::Flag1, true},
      {MemCeil::Missing, Hob::Missing, true}, {MemCeil::Missing, Hob::NoHobList, true},
      {MemCeil::TooLarge, Hob::Flag1, true},
  };
  for (const Case& c : cases) {
    const std::string what = "MemCeil. " + std::to_string(int(c.memCeil)) + ", HOB " + std::to_string(int(c.hob));
    sim::BoardProfile profile = Profile({{"pstates", "0x12345,0x12345,0x12345,0x12345"}});
    std::string error;
    if (c.hob == Hob::Flag0) {
      EXPECT_TRUE(profile.Set("tuning-state", "0", &error));
    }
    if (c.hob == Hob::Flag1) {
      EXPECT_TRUE(profile.Set("tuning-state", "1", &error));
    }
    if (c.hob == Hob::Flag7) {
      EXPECT_TRUE(profile.Set("tuning-state", "7", &error));
    }
    if (c.hob == Hob::NoData || c.hob == Hob::NoHobList) {
      // A flag-1 HOB that a missing list hides; a HOB that ends before its flag.
      profile.hobs.push_back(
          {kTuningStateHobGuid, c.hob == Hob::NoHobList ? std::vector<uint8_t>{1} : std::vector<uint8_t>{}});
    }
    if (c.memCeil == MemCeil::Readable) {
      EXPECT_TRUE(profile.Set("mem-ceil", "1", &error));
    }
    TuneBoard t(profile);
    if (c.memCeil == MemCeil::TooLarge) {
      t.board.Variables().Put(u"MemCeil.", kBoardVariableGuid, kVariablePersistent, std::vector<uint8_t>(16, 0));
    }
    const std::vector<uint8_t> before = *t.board.Setup();

    t.board.BeginBoot();
    if (c.hob == Hob::NoHobList) {
      ASSERT_EQ(t.board.Core().InstallConfigurationTable(&HOB_LIST_GUID, nullptr), EFI_SUCCESS);
    }
    t.board.RunImage("ApuTuneDxe");
    const sim::BootResult result = t.board.EndBoot();

    EXPECT_EQ(result.Image("ApuTuneDxe").status, EFI_SUCCESS) << what;
    std::vector<uint8_t> expected = before;
    if (c.captured) {
      std::fill(expected.begin() + facts::kPstateFid, expected.begin() + facts::kPstateFid + 4, 0x05);
      std::fill(expected.begin() + facts::kPstateVid, expected.begin() + facts::kPstateVid + 4, 0x91);
    }
    EXPECT_EQ(*t.board.Setup(), expected) << what;
    EXPECT_EQ(t.SetupWritten(), c.captured) << what;
  }
}

// A capture with a request: the profile goes into the record as captured.
TEST(ApuTuneCapture, RequestIsAppliedOnTopOfTheCapture) {
  sim::BoardProfile profile = Profile({{"cpu-model", "A10-7850K"}, {"pstates", "0x12345,0x12345,0x12345,0x12345"}});
  TuneBoard t(profile);
  t.Request({0x01, 0x03});
  EXPECT_EQ(t.Boot().end, sim::BootEnd::Reset);
  std::vector<uint8_t> expected = AppliedModel19Level3(profile.setup);
  std::fill(expected.begin() + facts::kPstateFid, expected.begin() + facts::kPstateFid + 4, 0x05);
  std::fill(expected.begin() + facts::kPstateVid, expected.begin() + facts::kPstateVid + 4, 0x91);
  EXPECT_EQ(*t.board.Setup(), expected);
}

// Bit 3 cleared, bits 2 and 4 set, with a byte read and a byte write, first
// thing every boot, request or not.
TEST(ApuTuneRegister, ByteAt0xE00C5188IsAdjustedFirstEveryBoot) {
  struct Case {
    const char* powerOn;
    uint8_t before;
    uint8_t after;
  };
  for (const Case& c :
       {Case{"0x00", 0x00, 0x14}, Case{"0xFF", 0xFF, 0xF7}, Case{"0x08", 0x08, 0x14}, Case{"0x2B", 0x2B, 0x37}}) {
    for (bool request : {false, true}) {
      TuneBoard t(Profile({{"apu-mmio-byte", c.powerOn}}));
      if (request) t.Request({0x01, 0x01});
      t.Boot();
      const auto& trace = t.board.Mmio().Trace();
      ASSERT_GE(trace.size(), 2u) << c.powerOn;
      EXPECT_EQ(trace[0], (sim::MmioAccess{sim::MmioAccess::Kind::Read, kApuMmioByte, 1, c.before})) << c.powerOn;
      EXPECT_EQ(trace[1], (sim::MmioAccess{sim::MmioAccess::Kind::Write, kApuMmioByte, 1, c.after})) << c.powerOn;
      EXPECT_EQ(trace.size(), 2u) << c.powerOn;
      // A reset brings the byte back to its power-on value.
      EXPECT_EQ(t.board.ApuMmioByte().Value(), request ? c.before : c.after) << c.powerOn;
    }
  }
}

// The reset control register: bit 2 starts a reset, bit 3 makes it a full (cold)
// one; otherwise it is warm. Without bit 2 the choice is only kept.
TEST(ApuTuneRegister, ResetControlWriteEndsTheBootWithTheResetItNames) {
  struct Case {
    uint8_t written;
    sim::BootEnd end;
    EFI_RESET_TYPE type;
    const char* kind;
  };
  for (const Case& c :
       {Case{0x0E, sim::BootEnd::Reset, EfiResetCold, "full"}, Case{0x0C, sim::BootEnd::Reset, EfiResetCold, "full"},
        Case{0x06, sim::BootEnd::Reset, EfiResetWarm, "hard"}, Case{0x04, sim::BootEnd::Reset, EfiResetWarm, "soft"},
        Case{0x0A, sim::BootEnd::Completed, EfiResetCold, nullptr}}) {
    sim::Board board;
    board.BeginBoot();
    board.RunInBoot([&] { board.Ports().Out(0xCF9, 1, c.written); });
    const sim::BootResult result = board.EndBoot();
    EXPECT_EQ(result.end, c.end) << int(c.written);
    if (c.kind != nullptr) {
      EXPECT_EQ(result.resetType, c.type) << int(c.written);
      EXPECT_TRUE(board.Log().Contains(std::string(c.kind) + " reset")) << int(c.written);
      EXPECT_EQ(board.Ports().In(0xCF9, 1), 0u) << "power-on value after the reset";
    } else {
      EXPECT_EQ(board.Ports().In(0xCF9, 1), 0x0Au) << "the choice is kept, the start bit is not";
    }
  }
}

}  // namespace
