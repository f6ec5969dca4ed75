// Every service failure tried: each driver boots once with every call it makes
// recorded, then once per recorded call with that call alone failing, for each
// error status the service can return. A failing boot must end (no crash, no
// hang), hold no more than the clean boot holds, write back nothing it could not
// read, leave nothing behind when its entry point fails, and say in the boot log
// what failed. Ends the driver chooses on purpose (a halt when a protocol it
// cannot work without is missing) are listed per driver with the reason, and
// counted in the table apart from the rest.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "board/Board.h"
#include "core/CallRecorder.h"
#include "core/StatusText.h"
#include "support/BoardFacts.h"
#include "ftp/FtpTestBoard.h"
#include "ftp/ScriptedFtpServer.h"
#include "modules/SocketTransport.h"
#include "probes/SweepProbe.h"
#include "support/ChipsetInit.h"
#include "support/BoardHarness.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

using sim::BootEnd;
using sim::CallRecorder;

// The boot being tried, for a crash report.
char gCase[256] = "the clean boots";

void SayCase() {
  const char prefix[] = "\nfault sweep: crashed in ";
  (void)!write(2, prefix, sizeof prefix - 1);
  (void)!write(2, gCase, std::strlen(gCase));
  (void)!write(2, "\n", 1);
}

extern "C" void OnFatalSignal(int signal) {
  SayCase();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// An end other than the clean boot's that the driver means: a halt or reset
// when the named service fails for the named protocol or variable.
struct ByDesign {
  std::string service;  // prefix of the failed service's name
  std::string detail;   // part of the protocol or variable name ("": any)
  BootEnd end;
  std::string why;
};

struct Scenario {
  std::string label;  // the table's name for the scenario
  std::string driver;
  std::function<sim::BoardProfile()> profile = [] { return sim::BoardProfile::Default(); };
  std::function<void(sim::Board&)> prepare = [](sim::Board&) {};
  // Runs after BeginBoot, before the images: what else the boot needs (stand-ins
  // a test installs); what it returns lives until the boot ends.
  std::function<std::shared_ptr<void>(sim::Board&)> surroundings;
  // Runs after the images, inside the boot (what another module would call).
  std::function<void(sim::Board&, void* surroundings)> exercise;
  // The driver's calls depend on real time (network); two clean boots may
  // differ, and a planned call may not come.
  bool timed = false;
  std::vector<ByDesign> byDesign;
  // Failures after which the driver keeps more than the clean boot, on purpose
  // (the end field is not used).
  std::vector<ByDesign> keepsMore;
};

struct BootRecord {
  sim::BootResult result;
  std::vector<CallRecorder::Call> calls;
  bool injected = false;
  bool stopped = false;
  std::vector<std::string> findings;
  CallRecorder::Held held;
  std::vector<std::string> lines;
};

sim::BoardProfile ProfileWith(const std::vector<std::string>& values) {
  sim::BoardProfile profile = sim::BoardProfile::Default();
  for (const std::string& kv : values) {
    std::string error;
    const size_t eq = kv.find('=');
    EXPECT_TRUE(profile.Set(kv.substr(0, eq), kv.substr(eq + 1), &error)) << error;
  }
  return profile;
}

BootRecord BootOnce(const Scenario& s, std::optional<CallRecorder::Failure> failure) {
  sim::Board board(s.profile());
  s.prepare(board);
  BootRecord record;
  {
    CallRecorder recorder(board);
    recorder.FailOnce(failure);
    const size_t linesBefore = board.Log().Lines().size();
    board.BeginBoot();
    std::shared_ptr<void> around = s.surroundings ? s.surroundings(board) : nullptr;
    board.RunImage(s.driver);
    if (s.exercise) board.RunInBoot([&] { s.exercise(board, around.get()); });
    record.result = board.FinishBoot();
    record.calls = recorder.Calls();
    record.injected = recorder.Injected();
    record.stopped = recorder.Stopped();
    record.findings = recorder.Findings();
    record.held = recorder.HeldNow();
    const auto& lines = board.Log().Lines();
    record.lines.assign(lines.begin() + long(linesBefore), lines.end());
  }
  return record;
}

// Which calls of a service are failed: all of a few, and of a long run (a
// polling loop) the first eight, the powers of two and the last.
std::vector<unsigned> CallsToFail(unsigned count) {
  std::vector<unsigned> picked;
  for (unsigned n = 1; n <= count; ++n) {
    const bool power = (n & (n - 1)) == 0;
    if (count <= 12 || n <= 8 || power || n == count) picked.push_back(n);
  }
  return picked;
}

std::string Text(const CallRecorder::Held& h) {
  char text[160];
  std::snprintf(text, sizeof text,
                "%zu pool blocks (%zu bytes), %zu page runs, %zu events, %zu protocol watches, %zu protocols",
                h.poolBlocks, h.poolBytes, h.pages, h.events, h.watches, h.protocols);
  return text;
}

// A driver that returns with no protocol installed and no event armed has no
// code left that could use its pool again: whatever it still holds is lost.
// (A boot cut short by a halt or reset keeps everything; that is no leak.)
std::string LeftBehind(const BootRecord& r) {
  const CallRecorder::Held& h = r.held;
  if (r.result.end != BootEnd::Completed || h.protocols != 0 || h.events != 0 || h.watches != 0) return {};
  if (h.poolBlocks == 0) return {};
  return "returns with nothing installed or armed but holds " + Text(h);
}

// Events that wait for a protocol are left out: a driver that misses a protocol
// may wait for it to arrive.
bool MoreThan(const CallRecorder::Held& a, const CallRecorder::Held& b) {
  return a.poolBlocks > b.poolBlocks || a.poolBytes > b.poolBytes || a.pages > b.pages || a.events > b.events ||
         a.protocols > b.protocols;
}

struct Row {
  std::string driver;
  size_t calls = 0;
  size_t tried = 0;
  size_t sampledOut = 0;
  size_t notFailable = 0;
  std::map<std::string, size_t> outcomes;
  size_t defects = 0;
};

std::vector<Row>& Table() {
  static std::vector<Row> rows;
  return rows;
}

void PrintTable() {
  std::printf("\n%-18s %6s %8s  %s\n", "driver", "calls", "failures", "outcome");
  for (const Row& r : Table()) {
    std::string outcome;
    for (const auto& [what, n] : r.outcomes) outcome += (outcome.empty() ? "" : "; ") + std::to_string(n) + " " + what;
    std::string notTried;
    if (r.notFailable != 0) notTried += std::to_string(r.notFailable) + " calls that cannot fail";
    if (r.sampledOut != 0) {
      notTried += (notTried.empty() ? "" : ", ") + std::to_string(r.sampledOut) + " repeats of a polling call";
    }
    std::printf("%-18s %6zu %8zu  %s%s\n", r.driver.c_str(), r.calls, r.tried, outcome.c_str(),
                notTried.empty() ? "" : ("; not failed: " + notTried).c_str());
  }
  std::fflush(stdout);
}

// One failing boot that went wrong, with everything wrong about it.
struct Defect {
  std::string what;  // the failed call and status
  std::vector<std::string> why;
};

// Sweeps one scenario: its row of the table and the boots that went wrong.
std::vector<Defect> Sweep(const Scenario& s, Row* out) {
  std::vector<Defect> found;
  std::snprintf(gCase, sizeof gCase, "%s, clean boot", s.driver.c_str());
  const BootRecord clean = BootOnce(s, std::nullopt);
  // A second clean boot makes the same calls: the sweep relies on it.
  const BootRecord again = BootOnce(s, std::nullopt);
  const std::string cleanLeak = LeftBehind(clean);
  if (clean.stopped || !clean.findings.empty() || clean.calls.empty() || !cleanLeak.empty() ||
      (!s.timed && again.calls.size() != clean.calls.size())) {
    found.push_back({"the clean boot", clean.findings});
    found.back().why.push_back(clean.stopped             ? "does not end"
                               : clean.calls.empty()     ? "makes no call"
                               : !clean.findings.empty() ? "has findings"
                               : !cleanLeak.empty()      ? cleanLeak
                                                         : "differs from a second clean boot");
    *out = Row{};
    out->driver = s.label;
    return found;
  }

  Row row;
  row.driver = s.label;
  row.calls = clean.calls.size();
  std::map<std::string, unsigned> perService;
  std::map<std::pair<std::string, unsigned>, std::string> details;
  for (const CallRecorder::Call& c : clean.calls) {
    perService[c.service] = std::max(perService[c.service], c.nth);
    details[{c.service, c.nth}] = c.detail;
  }

  for (const auto& [service, count] : perService) {
    const std::vector<EFI_STATUS> statuses = CallRecorder::FailureStatuses(service);
    if (statuses.empty()) {
      row.notFailable += count;
      continue;
    }
    const std::vector<unsigned> picked = CallsToFail(count);
    row.sampledOut += count - picked.size();
    for (unsigned nth : picked) {
      const std::string& detail = details[{service, nth}];
      for (EFI_STATUS status : statuses) {
        const std::string what = service + " #" + std::to_string(nth) + (detail.empty() ? "" : " (" + detail + ")") +
                                 " -> " + sim::StatusText(status);
        std::snprintf(gCase, sizeof gCase, "%s, %s", s.driver.c_str(), what.c_str());
        const BootRecord r = BootOnce(s, CallRecorder::Failure{service, nth, status});
        ++row.tried;
        std::vector<std::string> defects = r.findings;
        if (!r.injected && s.timed) {
          ++row.outcomes["not reached in this run (the calls depend on real time)"];
          continue;
        }
        if (!r.injected) defects.push_back("the call was not reached");
        const std::string logged = "injected: " + service + " call #" + std::to_string(nth);
        const std::string loggedStatus = "fails with " + sim::StatusText(status);
        bool inLog = false;
        for (const std::string& line : r.lines) {
          inLog = inLog || (line.find(logged) != std::string::npos && line.find(loggedStatus) != std::string::npos);
        }
        if (r.injected && !inLog) defects.push_back("the boot log does not say what failed");
        std::string outcome;
        const std::string leak = LeftBehind(r);
        if (!leak.empty()) defects.push_back(leak);
        if (MoreThan(r.held, clean.held) && leak.empty()) {
          for (const ByDesign& d : s.keepsMore) {
            if (service.rfind(d.service, 0) == 0 && detail.find(d.detail) != std::string::npos) {
              outcome = "by design: " + d.why;
            }
          }
          if (outcome.empty()) {
            defects.push_back("holds " + Text(r.held) + " at the end; the clean boot " + Text(clean.held));
          }
        }
        const sim::ImageResult* image = nullptr;
        for (const sim::ImageResult& i : r.result.images) {
          if (i.name == s.driver) image = &i;
        }
        const bool entryFailed =
            image != nullptr && image->started && EFI_ERROR(image->status) && r.result.end == BootEnd::Completed;
        // An image whose entry point fails is unloaded: nothing may point into it.
        if (entryFailed && (r.held.events + r.held.watches != 0 || r.held.protocols != 0)) {
          defects.push_back("entry point failed (" + sim::StatusText(image->status) + ") but left " +
                            std::to_string(r.held.events + r.held.watches) + " events and " +
                            std::to_string(r.held.protocols) + " protocols behind");
        }
        // Giving up (all images ran, no reset) is always allowed; any other end
        // the clean boot did not have must be one the driver means.
        if (r.result.end != clean.result.end && r.result.end != BootEnd::Completed && !r.stopped) {
          for (const ByDesign& d : s.byDesign) {
            if (service.rfind(d.service, 0) == 0 && detail.find(d.detail) != std::string::npos &&
                d.end == r.result.end) {
              outcome = "by design: " + d.why;
            }
          }
          if (outcome.empty()) {
            defects.push_back(std::string("the boot ends in ") + sim::BootEndName(r.result.end) + " (" +
                              r.result.reason + "); the clean boot in " + sim::BootEndName(clean.result.end));
          }
        }
        if (!defects.empty()) {
          ++row.defects;
          ++row.outcomes["DEFECT"];
          found.push_back({what, defects});
          continue;
        }
        if (outcome.empty()) {
          outcome = entryFailed                           ? "handled: entry point returned an error"
                    : r.result.end != clean.result.end    ? "handled: gave up, boot went on"
                    : r.held.watches > clean.held.watches ? "handled: waits for the protocol"
                                                          : "handled: boot went on";
        }
        ++row.outcomes[outcome];
      }
    }
  }
  *out = row;
  std::snprintf(gCase, sizeof gCase, "%s, done", s.driver.c_str());
  return found;
}

// --- The drivers, each on the board it normally runs on ------------------------------------

void Put(sim::Board& board, const char16_t* name, const EFI_GUID& guid, std::vector<uint8_t> bytes) {
  board.Variables().Put(name, guid, kVariablePersistent, std::move(bytes));
}

// Another module's download through the FTP driver: one small file from a
// scripted server on loopback, over the socket transport stand-in.
struct FtpPeer {
  ftptest::ScriptedFtpServer server{std::string(3000, 'f')};
  sim::SocketTransport transport;
};

std::shared_ptr<void> StartFtpPeer(sim::Board& board) {
  auto peer = std::make_shared<FtpPeer>();
  peer->transport.SetTimeoutUnit(std::chrono::milliseconds(20));
  peer->server.Start();
  peer->transport.Install(board.Core());
  return peer;
}

void DownloadThroughFtp(sim::Board& board, void* around) {
  const auto* peer = static_cast<FtpPeer*>(around);
  // The caller's own calls go to the core's tables, not through the recorder.
  EFI_BOOT_SERVICES* bs = board.Core().BootServices();
  void* interface = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&FTP_TRANSFER_PROTOCOL_GUID, nullptr, &interface))) return;
  auto* ftp = static_cast<FTP_TRANSFER_PROTOCOL*>(interface);
  FTP_TRANSFER_INSTANCE* instance = nullptr;
  // A failed CreateInstance leaves the instance to the caller, to release with
  // FreePool (it holds no transport the other operations could use).
  if (EFI_ERROR(ftp->CreateInstance(&instance))) {
    if (instance != nullptr) bs->FreePool(instance);
    return;
  }
  instance->ServerAddress = ftptest::Loopback();
  instance->ServerPort = peer->server.Port();
  instance->UserName = "tester";
  instance->Password = "Pa55-word.for.tests";
  if (!EFI_ERROR(ftp->OpenSockets(instance))) {
    void* buffer = nullptr;
    if (!EFI_ERROR(ftp->GetFile(instance, "pub/image.bin", &buffer, nullptr, nullptr)) && buffer != nullptr) {
      bs->FreePool(buffer);
    }
    ftp->CloseSockets(instance);
  }
  ftp->DestroyInstance(instance);
}

Scenario On(std::string driver, std::string label = {}) {
  Scenario s;
  s.label = label.empty() ? driver : std::move(label);
  s.driver = std::move(driver);
  return s;
}

std::vector<Scenario> Scenarios() {
  std::vector<Scenario> list;

  Scenario caseOpen = On("CaseOpenDxe");
  caseOpen.profile = [] { return ProfileWith({"case-open=1"}); };
  list.push_back(caseOpen);

  // A board whose SATA mode asks for the variant marker, on the newer southbridge.
  Scenario revision = On("SbRevisionDxe");
  revision.profile = [] { return ProfileWith({"smbus-revision=0x15", "pm-variant-marker=0x23"}); };
  revision.prepare = [](sim::Board& b) {
    b.SetSetupByte(facts::kSataMode, 1);
    b.SetSetupByte(facts::kSbOpt292, 1);
  };
  list.push_back(revision);

  // The chipset code locates the policy and calls its resume-script and
  // configuration-block hooks, which halt without the root bridge or the S3
  // save-state protocol.
  Scenario policy = On("SbPolicyDxe");
  policy.exercise = [](sim::Board& b, void*) { sim::ChipsetInit(b).Run(); };
  policy.byDesign = {
      {"LocateProtocol", "PciRootBridgeIo", BootEnd::Halted, "hook halts without the PCI root bridge"},
      {"LocateProtocol", "S3SaveState", BootEnd::Halted, "hook halts without the S3 save-state protocol"},
  };
  list.push_back(policy);
  list.push_back(On("TcgSetupPolicyDxe"));
  // Disallowed: the driver clears the TPM choices and publishes nothing.
  Scenario tpmDisallowed = On("TcgSetupPolicyDxe", "TcgSetupPolicyDxe (TPM disallowed)");
  tpmDisallowed.prepare = [](sim::Board& b) { Put(b, u"InternalDisallowTpmFlag", facts::kTpmDisallowFlagGuid, {1}); };
  tpmDisallowed.keepsMore = {{"GetVariable", "InternalDisallowTpmFlag", BootEnd::Completed,
                              "an unreadable disallow flag counts as 0: the policy is published"}};
  list.push_back(tpmDisallowed);

  Scenario tune = On("ApuTuneDxe");
  tune.prepare = [](sim::Board& b) { Put(b, u"TORVELIX", facts::kSetupGuid, {1, 3}); };
  list.push_back(tune);

  list.push_back(On("MemRestoreDxe"));
  // The disk controllers connect after the drivers: the bus drivers call the
  // password driver's hook for each drive.
  Scenario drive = On("DrivePasswordDxe");
  drive.keepsMore = {{"LocateProtocol", "BootScriptSave", BootEnd::Completed,
                      "without the boot-script protocol the resume-unlock event stays armed"}};
  list.push_back(drive);

  Scenario ftp = On("FtpTransferDxe");
  ftp.timed = true;
  ftp.surroundings = StartFtpPeer;
  ftp.exercise = DownloadThroughFtp;
  list.push_back(ftp);

  Scenario guard = On("HwmGuardDxe");
  guard.profile = [] { return ProfileWith({"warning-mark=1", "keys=1s:x,1s:o"}); };
  list.push_back(guard);

  // Without either protocol the root-bridge PCI operations cannot work, and the
  // library halts the boot after post code 0xD2; with SataMode 1 and no SATA
  // blob, the arrival work halts after status code 0x0006800E.
  const std::vector<ByDesign> pciHalts = {
      {"LocateProtocol", "PciRootBridgeIo", BootEnd::Halted, "halt without the PCI root bridge (post code 0xD2)"},
      {"LocateProtocol", "BootScriptSave", BootEnd::Halted, "halt without the boot-script protocol (post code 0xD2)"},
  };
  Scenario platform = On("SbPlatformDxe");
  platform.byDesign = pciHalts;
  list.push_back(platform);

  Scenario sata = On("SbPlatformDxe", "SbPlatformDxe+SATA");
  sata.prepare = [](sim::Board& b) { b.SetSetupByte(facts::kSataMode, 1); };
  sata.byDesign = pciHalts;
  for (const char* service : {"FirmwareVolume2.", "AllocatePages", "HandleProtocol", "LocateHandleBuffer",
                              "LocateProtocol", "EmbeddedImage."}) {
    sata.byDesign.push_back({service, "", BootEnd::Halted, "halt without the SATA blob (status code 0x0006800E)"});
  }
  list.push_back(sata);
  return list;
}

class FaultSweep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGSEGV, OnFatalSignal);
    std::signal(SIGABRT, OnFatalSignal);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_death_callback(SayCase);
#endif
  }
  static void TearDownTestSuite() { PrintTable(); }
};

TEST_F(FaultSweep, EveryDriverSurvivesEveryServiceFailure) {
  for (const Scenario& s : Scenarios()) {
    Row row;
    for (const Defect& d : Sweep(s, &row)) {
      std::string all;
      for (const std::string& why : d.why) all += "\n    " + why;
      ADD_FAILURE() << s.label << ", " << d.what << ":" << all;
    }
    EXPECT_GT(row.tried, 0u) << s.label << ": no failure tried";
    Table().push_back(row);
  }
}

// The sweep over an image that mishandles failures on purpose finds each fault,
// and only where the image has it.
TEST_F(FaultSweep, FindsTheFaultsOfAProbeImage) {
  Scenario probe = On("SweepProbe", "SweepProbe (faulty on purpose)");
  probe.prepare = [](sim::Board& b) {
    Put(b, kSweepProbeRecordName, SWEEP_PROBE_GUID, std::vector<uint8_t>(32, 0x11));
  };
  Row row;
  const std::vector<Defect> defects = Sweep(probe, &row);
  Table().push_back(row);

  auto find = [&](const std::string& call, const std::string& fragment) {
    for (const Defect& d : defects) {
      if (d.what.find(call) != 0) continue;
      for (const std::string& why : d.why) {
        if (why.find(fragment) != std::string::npos) return true;
      }
    }
    return false;
  };
  const std::string record = "GetVariable #1 (ProbeRecord) -> ";
  const std::string acpi = "LocateProtocol #1 (FFE06BDD-6107-46A6-7BB2-5A9C7EC5275C) -> EFI_NOT_FOUND";
  for (const std::string& status : {std::string("EFI_DEVICE_ERROR"), std::string("EFI_SECURITY_VIOLATION")}) {
    EXPECT_TRUE(find(record + status, "'ProbeRecord' written (32 bytes) after its read failed with " + status));
    EXPECT_TRUE(find(record + status, "'ProbeRecord' written with pool bytes nobody filled (at 0)"));
  }
  // Absence is no failed read, but the buffer still went out unfilled.
  EXPECT_FALSE(find(record + "EFI_NOT_FOUND", "after its read failed"));
  EXPECT_TRUE(find(record + "EFI_NOT_FOUND", "'ProbeRecord' written with pool bytes nobody filled (at 0)"));
  EXPECT_TRUE(find(acpi, "entry point failed (EFI_NOT_FOUND) but left 0 events and 1 protocols behind"));
  EXPECT_TRUE(find(acpi, "holds 1 pool blocks (32 bytes)"));
  EXPECT_TRUE(find("SetTimer #1 -> EFI_INVALID_PARAMETER", "no end: 200001 calls"));
  // An allocation that fails is handled: the probe returns at once.
  EXPECT_FALSE(find("AllocatePool #1", ""));
  EXPECT_EQ(defects.size(), 5u);
  for (const Defect& d : defects) {
    for (const std::string& why : d.why) std::printf("probe: %s: %s\n", d.what.c_str(), why.c_str());
  }
}

}  // namespace
