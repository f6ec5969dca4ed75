// SbPlatformDxe's start-up on the simulated board: the order of its steps and
// where it stops when a service fails, the capsule flag and PM1 control, the I/O
// APIC ID with its S3 script entries and the routing-data patch, "IsaIrqMask".
#include <DriverSupportLib/FirmwareServices.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <Protocol/CpuArch.h>
#include <Protocol/Timer.h>
#include <Protocol/WatchdogTimer.h>
#include <Protocol/Legacy8259.h>
#include "board/Board.h"
#include "support/BoardFacts.h"
#include "support/BoardHarness.h"
#include "core/Events.h"

namespace {

using facts::kCapsuleFlagGuid;
using facts::kIoApicData;
using facts::kIoApicSelect;
using facts::kIsaIrqMaskGuid;
constexpr EFI_STATUS kRegistrationFailure = EFI_OUT_OF_RESOURCES;

sim::BoardProfile Profile(const std::vector<std::string>& values = {}) {
  sim::BoardProfile profile = sim::BoardProfile::Default();
  for (const std::string& kv : values) {
    std::string error;
    const size_t eq = kv.find('=');
    EXPECT_TRUE(profile.Set(kv.substr(0, eq), kv.substr(eq + 1), &error)) << error;
  }
  return profile;
}

struct SbBoard : boardtest::BoardHarness {
  explicit SbBoard(const std::vector<std::string>& profile = {"ioapic-hob=3"}) : BoardHarness(Profile(profile)) {}

  // Starts a boot and runs the driver; the boot stays open for the test.
  sim::ImageResult Start() { return BoardHarness::Start("SbPlatformDxe"); }

  std::vector<sim::MmioAccess> IoApicWrites() { return MmioWrites({kIoApicSelect, kIoApicData}); }

  std::vector<sim::BootScriptEntry> IoApicScript() {
    std::vector<sim::BootScriptEntry> out;
    for (const sim::BootScriptEntry& e : board.BootScript().Entries()) {
      if (e.address == kIoApicSelect || e.address == kIoApicData) out.push_back(e);
    }
    return out;
  }
};

sim::MmioAccess MmioWrite(uint64_t address, uint8_t width, uint64_t value) {
  return {sim::MmioAccess::Kind::Write, address, width, value};
}

// --- Start-up order and failure paths ----------------------------------------------

TEST(SbPlatformStart, StepsRunInTheirOrderAndLeaveTheServicesBehind) {
  SbBoard t;
  t.board.Pm1().Set(0x1C01);
  t.board.Variables().Put(u"CAPSULE_2_FLAG", kCapsuleFlagGuid, kVariablePersistent, {1});
  const sim::ImageResult result = t.Start();
  ASSERT_EQ(result.status, EFI_SUCCESS);

  // Progress code first, then the capsule flag, then the services in their order.
  const auto& reports = t.board.StatusCodes().Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].type, EFI_PROGRESS_CODE);
  EXPECT_EQ(reports[0].value, 0x00068008u);
  EXPECT_EQ(reports[0].instance, 0u);
  EXPECT_FALSE(reports[0].callerId.has_value());
  EXPECT_FALSE(reports[0].hasData);
  const size_t status = t.LogLine("status code: type 0x00000001 value 0x00068008");
  const size_t capsule = t.LogLine("SetVariable \"CAPSULE_2_FLAG\"");
  const size_t legacy = t.LogLine("install Legacy8259Protocol");
  const size_t watchdog = t.LogLine("install WatchdogTimerArchProtocol");
  const size_t timer = t.LogLine("install TimerArchProtocol");
  const size_t mask = t.LogLine("SetVariable \"IsaIrqMask\"");
  ASSERT_NE(mask, std::string::npos);
  EXPECT_LT(status, capsule);
  EXPECT_LT(capsule, legacy);
  EXPECT_LT(legacy, watchdog);
  EXPECT_LT(watchdog, timer);
  EXPECT_LT(timer, mask);

  // On the ports: PM1 control, then the 8259 pair, then the PIT.
  const auto& trace = t.board.Ports().Trace();
  auto first = [&](uint16_t port) {
    for (size_t i = 0; i < trace.size(); ++i) {
      if (trace[i].port == port) return i;
    }
    return trace.size();
  };
  EXPECT_LT(first(0x804), first(0x20));
  EXPECT_LT(first(0x20), first(0x43));
  EXPECT_NE(first(0x43), trace.size());

  // The legacy 8259 protocol sits on the image handle, the others on handles of their own.
  EFI_HANDLE legacyHandle = nullptr;
  ASSERT_NE(t.board.Core().Handles().FindFirst(facts::kLegacy8259Guid, &legacyHandle), nullptr);
  const sim::ProtocolEntry* loaded = t.board.Core().Handles().Find(
      legacyHandle, EFI_GUID{0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}});
  EXPECT_NE(loaded, nullptr) << "not the image handle";
  EFI_HANDLE timerHandle = nullptr;
  EFI_HANDLE watchdogHandle = nullptr;
  t.board.Core().Handles().FindFirst(facts::kTimerArchGuid, &timerHandle);
  t.board.Core().Handles().FindFirst(facts::kWatchdogArchGuid, &watchdogHandle);
  EXPECT_NE(timerHandle, legacyHandle);
  EXPECT_NE(watchdogHandle, legacyHandle);
  EXPECT_NE(timerHandle, watchdogHandle);
  EXPECT_EQ(t.board.SbIoApic().Id(), 4);
  t.board.EndBoot();
}

TEST(SbPlatformStart, CapsuleFlagIsClearedOnlyWhenSet) {
  struct Case {
    const char* what;
    std::optional<std::vector<uint8_t>> stored;
    std::optional<std::vector<uint8_t>> after;
  };
  const Case cases[] = {
      {"set", std::vector<uint8_t>{1}, std::vector<uint8_t>{0}},
      {"set to 0x80", std::vector<uint8_t>{0x80}, std::vector<uint8_t>{0}},
      {"clear", std::vector<uint8_t>{0}, std::vector<uint8_t>{0}},
      {"absent", std::nullopt, std::nullopt},
      {"longer than a byte", std::vector<uint8_t>{1, 1}, std::vector<uint8_t>{1, 1}},
  };
  for (const Case& c : cases) {
    SbBoard t;
    if (c.stored) t.board.Variables().Put(u"CAPSULE_2_FLAG", kCapsuleFlagGuid, kVariablePersistent, *c.stored);
    EXPECT_EQ(t.board.Boot({"SbPlatformDxe"}).Image("SbPlatformDxe").status, EFI_SUCCESS) << c.what;
    const sim::Variable* v = t.board.Variables().Find(u"CAPSULE_2_FLAG", kCapsuleFlagGuid);
    ASSERT_EQ(v != nullptr, c.after.has_value()) << c.what;
    if (v != nullptr) {
      EXPECT_EQ(v->data, *c.after) << c.what;
      EXPECT_EQ(v->attributes, facts::kPersistent) << c.what;
    }
    const bool written = t.LogLine("SetVariable \"CAPSULE_2_FLAG\"") != std::string::npos;
    EXPECT_EQ(written, c.stored && *c.stored != *c.after) << c.what;
  }
}

TEST(SbPlatformStart, Pm1ControlLosesSciEnableAndSleepTypeOnly) {
  for (const auto& [before, after] :
       {std::pair<uint16_t, uint16_t>{0x1C01, 0x0000}, {0x0203, 0x0202}, {0xDFFF, 0xC3FE}}) {
    SbBoard t;
    t.board.Pm1().Set(before);
    t.board.Boot({"SbPlatformDxe"});
    EXPECT_EQ(t.board.Pm1().Value(), after) << std::hex << before;
    const auto pm1 = t.board.Ports().TraceOf(0x804, 0x805);
    ASSERT_EQ(pm1.size(), 2u);
    EXPECT_EQ(pm1[0], (sim::PortAccess{sim::PortAccess::Kind::In, 0x804, 2, before}));
    EXPECT_EQ(pm1[1], (sim::PortAccess{sim::PortAccess::Kind::Out, 0x804, 2, after}));
  }
}

// When the PCI-arrival registration fails the entry returns that status at once:
// what came before it happened, nothing after it did, and no event or pool is
// left behind.
TEST(SbPlatformStart, FailedPciArrivalRegistrationStopsTheStartUp) {
  for (const char* service : {"CreateEvent", "RegisterProtocolNotify"}) {
    SbBoard t;
    t.board.Pm1().Set(0x1C01);
    t.board.Variables().Put(u"CAPSULE_2_FLAG", kCapsuleFlagGuid, kVariablePersistent, {1});
    t.board.InjectedFaults().FailNth(service, 1, kRegistrationFailure);
    t.board.BeginBoot();
    const size_t eventsBefore = t.board.Core().Events().Count();
    const size_t poolBefore = t.board.Core().Pool().size();
    const sim::ImageResult result = t.board.RunImage("SbPlatformDxe");

    EXPECT_EQ(result.status, kRegistrationFailure) << service;
    EXPECT_EQ(t.board.Core().Events().Count(), eventsBefore) << service;
    EXPECT_EQ(t.board.Core().Pool().size(), poolBefore) << service << ": the configuration record is given back";
    EXPECT_EQ(t.board.StatusCodes().Reports().size(), 1u) << service;
    EXPECT_EQ(t.board.Variables().Find(u"CAPSULE_2_FLAG", kCapsuleFlagGuid)->data, std::vector<uint8_t>{0}) << service;
    EXPECT_EQ(t.board.Pm1().Value(), 0) << service;
    EXPECT_TRUE(t.IoApicWrites().empty()) << service;
    EXPECT_EQ(t.board.SbIoApic().Id(), 0) << service;
    EXPECT_TRUE(t.board.Ports().TraceOf(0x20, 0x21).empty()) << service;
    EXPECT_TRUE(t.board.Ports().TraceOf(0x40, 0x43).empty()) << service;
    EXPECT_FALSE(t.Installed(facts::kLegacy8259Guid)) << service;
    EXPECT_FALSE(t.Installed(facts::kWatchdogArchGuid)) << service;
    EXPECT_FALSE(t.Installed(facts::kTimerArchGuid)) << service;
    EXPECT_EQ(t.board.Variables().Find(u"IsaIrqMask", kIsaIrqMaskGuid), nullptr) << service;
    // Nor the reservation, the register programming, the USB variable or the
    // port-number service.
    EXPECT_EQ(t.board.Core().Dxe().Io().Find(0x800)->type, 0u) << service;
    EXPECT_TRUE(t.board.Pci().Trace().empty()) << service;
    EXPECT_TRUE(t.board.Acpi().Tables().empty()) << service;
    EXPECT_EQ(t.board.Variables().Find(u"SB_USB_POINT", facts::kBoardVariableGuid), nullptr) << service;
    EXPECT_FALSE(t.Installed(facts::kPortNumberGuid)) << service;
    t.board.EndBoot();
  }
}

// Every step of the start-up, in its order, as a person reading the boot log sees
// it: the progress code, the capsule flag, the reservation, the interrupt
// controller, watchdog and timer, the HPET table armed by the register step, the
// USB variable, "IsaIrqMask" and the port-number service.
TEST(SbPlatformStart, TheWholeStartUpRunsInItsOrder) {
  SbBoard t;
  t.board.Variables().Put(u"CAPSULE_2_FLAG", kCapsuleFlagGuid, kVariablePersistent, {1});
  t.board.SetSetupByte(facts::kTpmDecodeEnable, 1);
  ASSERT_EQ(t.Start().status, EFI_SUCCESS);
  const char* const steps[] = {
      "status code: type 0x00000001 value 0x00068008",
      "SetVariable \"CAPSULE_2_FLAG\"",
      "GCD AddMemorySpace MemoryMappedIo 0xFF800000+0x800000",
      "GCD AllocateIoSpace Io 0xB00+0x10",
      // The reservation's last call, then the I/O APIC ID with its resume entries.
      "GCD SetMemorySpaceAttributes 0x8000000000000001 0xFED40000+0x5000",
      "boot script: memory write 8-bit 0xFEC00000 <- 0x0 (save-state)",
      "boot script: memory write 32-bit 0xFEC00010 <- 0x4000000 (save-state)",
      "install Legacy8259Protocol",
      "install WatchdogTimerArchProtocol",
      "install TimerArchProtocol",
      "ACPI table HPET",
      "SetVariable \"SB_USB_POINT\"",
      "SetVariable \"IsaIrqMask\"",
      "install SbPortNumberProtocol",
      "exit SbPlatformDxe: EFI_SUCCESS",
  };
  size_t previous = 0;
  for (const char* step : steps) {
    const size_t at = t.LogLine(step);
    ASSERT_NE(at, std::string::npos) << step << "\n" << t.board.Log().Text();
    EXPECT_GT(at, previous) << step;
    previous = at;
  }
  // The ROM range start is read first; the TPM decode after the USB controllers.
  const auto& pci = t.board.Pci().Trace();
  ASSERT_FALSE(pci.empty());
  EXPECT_EQ(pci.front().address, facts::kLpcRomRangeStart);
  EXPECT_EQ(pci.back().address, facts::kLpcTpmDecode);
  EXPECT_EQ(pci.back().kind, sim::PciAccess::Kind::Write);
  // The I/O APIC ID went in between: after the reservation, before the timer.
  EXPECT_EQ(t.board.SbIoApic().Id(), 4);
  t.board.EndBoot();
}

// The chipset steps need the root bridge (the reservation reads the ROM range
// start through it) and the framework boot script (the register step records
// through it); without either the boot stops at the first step that needs it.
TEST(SbPlatformStart, MissingPciProtocolsHaltTheBootAtTheFirstStepThatNeedsThem) {
  struct Case {
    const char* profile;
    bool reserved;  // the reservation ran
  };
  for (const Case& c : {Case{"pci-root-bridge=0", false}, Case{"framework-boot-script=0", true}}) {
    SbBoard t({"ioapic-hob=3", c.profile});
    const sim::BootResult result = t.board.Boot({"SbPlatformDxe"});
    EXPECT_EQ(result.end, sim::BootEnd::Halted) << c.profile;
    EXPECT_NE(result.reason.find("post code 0xD2"), std::string::npos) << c.profile << ": " << result.reason;
    EXPECT_EQ(t.board.Core().Dxe().Io().Find(0x800)->image != nullptr, c.reserved) << c.profile;
    EXPECT_EQ(t.Installed(facts::kTimerArchGuid), c.reserved) << c.profile;
    EXPECT_FALSE(t.Installed(facts::kPortNumberGuid)) << c.profile;
  }
}

TEST(SbPlatformStart, ConfigurationPoolExhaustedEndsTheEntryBeforeTouchingHardware) {
  SbBoard t;
  t.board.Pm1().Set(0x1C01);
  t.board.InjectedFaults().FailNth("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  t.board.BeginBoot();
  const size_t eventsBefore = t.board.Core().Events().Count();
  EXPECT_EQ(t.board.RunImage("SbPlatformDxe").status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(t.board.Pm1().Value(), 0x1C01);
  EXPECT_EQ(t.board.Core().Events().Count(), eventsBefore);
  EXPECT_TRUE(t.board.Ports().TraceOf(0x20, 0xA1).empty());
  EXPECT_FALSE(t.Installed(facts::kLegacy8259Guid));
  t.board.EndBoot();
}

TEST(SbPlatformStart, TimerWaitsForTheCpuProtocol) {
  SbBoard t({"ioapic-hob=3", "cpu-arch-protocol=0"});
  ASSERT_EQ(t.Start().status, EFI_SUCCESS);
  EXPECT_TRUE(t.Installed(facts::kLegacy8259Guid));
  EXPECT_TRUE(t.Installed(facts::kWatchdogArchGuid));
  EXPECT_FALSE(t.Installed(facts::kTimerArchGuid));
  EXPECT_TRUE(t.board.Ports().TraceOf(0x40, 0x43).empty()) << "the PIT is left alone until then";
  EXPECT_EQ(t.board.Pic().Mask(), 0xFFFF);
  EXPECT_NE(t.board.Variables().Find(u"IsaIrqMask", kIsaIrqMaskGuid), nullptr) << "later steps still ran";

  t.board.RunInBoot([&] { t.board.CpuArchitecture().Install(t.board.Core()); });
  EXPECT_TRUE(t.Installed(facts::kTimerArchGuid));
  EXPECT_TRUE(t.board.CpuArchitecture().HasHandler(0x58));
  EXPECT_EQ(t.board.Pic().Mask(), 0xFFFE) << "IRQ 0 enabled";
  EXPECT_EQ(t.board.Pit().Counter(0).count, 0xFFFFu);
  EXPECT_EQ(t.board.EndBoot().end, sim::BootEnd::Completed);
}

// The processor protocol may be installed more than once (a second instance,
// a driver that reinstalls it): the timer is set up and published once.
TEST(SbPlatformStart, SecondCpuProtocolArrivalLeavesTheOneTimer) {
  SbBoard t({"ioapic-hob=3", "cpu-arch-protocol=0"});
  ASSERT_EQ(t.Start().status, EFI_SUCCESS);
  t.board.RunInBoot([&] { t.board.CpuArchitecture().Install(t.board.Core()); });
  ASSERT_EQ(t.board.Core().Handles().HandlesWith(facts::kTimerArchGuid).size(), 1u);
  ASSERT_FALSE(t.board.Ports().TraceOf(0x40, 0x43).empty());

  t.board.Ports().ClearTrace();
  t.board.RunInBoot([&] { t.board.CpuArchitecture().Install(t.board.Core()); });
  EXPECT_EQ(t.board.Core().Handles().HandlesWith(EFI_CPU_ARCH_PROTOCOL_GUID).size(), 2u);
  EXPECT_EQ(t.board.Core().Handles().HandlesWith(facts::kTimerArchGuid).size(), 1u);
  EXPECT_TRUE(t.board.Ports().TraceOf(0x40, 0x43).empty()) << "the PIT is not programmed again";
  EXPECT_EQ(t.board.Pic().Mask(), 0xFFFE) << "IRQ 0 stays enabled";
  EXPECT_EQ(t.board.EndBoot().end, sim::BootEnd::Completed);
}

// --- I/O APIC ID -----------------------------------------------------------------

TEST(SbPlatformIoApic, IdFromTheHobIsWrittenAndRecordedForResume) {
  SbBoard t;
  t.board.Boot({"SbPlatformDxe"});

  EXPECT_EQ(t.board.SbIoApic().Id(), 4);
  EXPECT_EQ(t.board.SbIoApic().Register(0), 0x04000000u);
  EXPECT_EQ(t.IoApicWrites(),
            (std::vector<sim::MmioAccess>{MmioWrite(kIoApicSelect, 1, 0), MmioWrite(kIoApicData, 4, 0x04000000)}));
  const auto script = t.IoApicScript();
  ASSERT_EQ(script.size(), 2u);
  for (const auto& e : script) {
    EXPECT_EQ(e.via, sim::BootScriptEntry::Via::SaveState);
    EXPECT_EQ(e.opcode, 2);
    EXPECT_EQ(e.count, 1u);
  }
  // The select as a byte, the data as a dword.
  EXPECT_EQ(script[0].width, 0u);
  EXPECT_EQ(script[0].address, kIoApicSelect);
  EXPECT_EQ(script[0].values, std::vector<uint64_t>{0});
  EXPECT_EQ(script[1].width, 2u);
  EXPECT_EQ(script[1].address, kIoApicData);
  EXPECT_EQ(script[1].values, std::vector<uint64_t>{0x04000000});

  // Power lost in S3: the register comes back at 0 and the script restores it.
  // The only entry the replay cannot carry is the PCI arrival work's write to
  // device 0xA4, which no bus has.
  const sim::ReplayReport report = t.board.S3Resume();
  ASSERT_EQ(report.skipped.size(), 1u);
  EXPECT_NE(report.skipped[0].find("0x00A40004"), std::string::npos) << report.skipped[0];
  EXPECT_EQ(t.board.SbIoApic().Id(), 4);
}

TEST(SbPlatformIoApic, HobByteWrapsToIdZeroAndLeavesTheRoutingAlone) {
  SbBoard t({"ioapic-hob=0xFF"});
  t.board.Boot({"SbPlatformDxe"});
  EXPECT_EQ(t.IoApicWrites(),
            (std::vector<sim::MmioAccess>{MmioWrite(kIoApicSelect, 1, 0), MmioWrite(kIoApicData, 4, 0)}));
  EXPECT_EQ(t.IoApicScript().size(), 2u);
  EXPECT_EQ(t.board.Routing().IoApicTable(), sim::InterruptRouting::DefaultIoApicTable());
  EXPECT_EQ(t.board.Routing().PciRoutingTable(), sim::InterruptRouting::DefaultPciRoutingTable());
}

// Without the number from the pre-memory phase there is nothing to program: the
// register, the script and the routing data stay as they are.
TEST(SbPlatformIoApic, MissingHobOrHobListProgramsNothing) {
  for (const bool withoutList : {false, true}) {
    SbBoard t({withoutList ? "ioapic-hob=3" : "ioapic-hob=absent"});
    t.board.BeginBoot();
    if (withoutList) t.board.Core().InstallConfigurationTable(&HOB_LIST_GUID, nullptr);
    EXPECT_EQ(t.board.RunImage("SbPlatformDxe").status, EFI_SUCCESS);
    EXPECT_TRUE(t.IoApicWrites().empty()) << withoutList;
    EXPECT_TRUE(t.IoApicScript().empty()) << withoutList;
    EXPECT_EQ(t.board.SbIoApic().Id(), 0) << withoutList;
    EXPECT_EQ(t.board.Routing().IoApicTable(), sim::InterruptRouting::DefaultIoApicTable()) << withoutList;
    EXPECT_EQ(t.board.Routing().PciRoutingTable(), sim::InterruptRouting::DefaultPciRoutingTable()) << withoutList;
    EXPECT_TRUE(t.Installed(facts::kTimerArchGuid)) << "the start-up goes on";
    t.board.EndBoot();
  }
}

TEST(SbPlatformIoApic, WithoutSaveStateTheIdIsSetButNotRecorded) {
  SbBoard t({"ioapic-hob=3", "s3-save-state=0"});
  t.board.Boot({"SbPlatformDxe"});
  EXPECT_EQ(t.board.SbIoApic().Id(), 4);
  EXPECT_EQ(t.IoApicWrites().size(), 2u);
  EXPECT_TRUE(t.IoApicScript().empty()) << "not even through the framework interface";
}

// --- Routing-data patch ---------------------------------------------------------------

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint8_t> PciEntry(uint8_t device, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t ids[4] = {a, b, c, d};
  return sim::InterruptRouting::PciRoutingEntry(device, ids);
}

TEST(SbPlatformIoApic, RoutingDataIsRenamedFromTheOldIdToTheNew) {
  using sim::InterruptRouting;
  struct Case {
    const char* what;
    std::vector<uint8_t> ioApic;
    std::vector<uint8_t> pci;
    std::optional<uint16_t> pciLength;
    std::vector<uint8_t> ioApicAfter;
    std::vector<uint8_t> pciAfter;
  };
  const uint32_t fch = 0xFEC00000;
  const uint32_t other = 0xFEC20000;
  std::vector<uint8_t> tail(10, 2);  // past the last whole entry of a 32-byte table
  const Case cases[] = {
      {"one entry for the FCH I/O APIC", InterruptRouting::IoApicEntry(fch, 2, 0), PciEntry(0x12, 2, 2, 3, 2),
       std::nullopt, InterruptRouting::IoApicEntry(fch, 4, 0), PciEntry(0x12, 4, 4, 3, 4)},
      {"no entry for it: the old ID counts as 1", InterruptRouting::IoApicEntry(other, 2, 24),
       PciEntry(0x12, 1, 2, 1, 5), std::nullopt, InterruptRouting::IoApicEntry(other, 2, 24),
       PciEntry(0x12, 4, 2, 4, 5)},
      {"two entries for it: the last one's ID counts",
       Concat({InterruptRouting::IoApicEntry(fch, 2, 0), InterruptRouting::IoApicEntry(other, 5, 24),
               InterruptRouting::IoApicEntry(fch, 3, 0)}),
       PciEntry(0x12, 2, 3, 3, 5), std::nullopt,
       Concat({InterruptRouting::IoApicEntry(fch, 4, 0), InterruptRouting::IoApicEntry(other, 5, 24),
               InterruptRouting::IoApicEntry(fch, 4, 0)}),
       PciEntry(0x12, 2, 4, 4, 5)},
      {"a 32-byte table covers two entries", InterruptRouting::IoApicEntry(fch, 2, 0),
       Concat({PciEntry(0x11, 2, 2, 2, 2), PciEntry(0x12, 2, 5, 2, 5), tail}), uint16_t(32),
       InterruptRouting::IoApicEntry(fch, 4, 0),
       Concat({PciEntry(0x11, 4, 4, 4, 4), PciEntry(0x12, 4, 5, 4, 5), tail})},
  };
  for (const Case& c : cases) {
    SbBoard t;
    t.board.Routing().Describe(c.ioApic, c.pci, std::nullopt, c.pciLength);
    t.board.Boot({"SbPlatformDxe"});
    EXPECT_EQ(t.board.Routing().IoApicTable(), c.ioApicAfter) << c.what;
    EXPECT_EQ(t.board.Routing().PciRoutingTable(), c.pciAfter) << c.what;
  }
}

TEST(SbPlatformIoApic, MissingRoutingDataStillProgramsTheId) {
  SbBoard t({"ioapic-hob=3", "interrupt-routing=0"});
  EXPECT_EQ(t.board.Boot({"SbPlatformDxe"}).Image("SbPlatformDxe").status, EFI_SUCCESS);
  EXPECT_EQ(t.board.SbIoApic().Id(), 4);
  EXPECT_EQ(t.IoApicScript().size(), 2u);
}

// --- IsaIrqMask ------------------------------------------------------------------------

TEST(SbPlatformIoApic, IsaIrqMaskExistsAndIncludesIrq7) {
  struct Case {
    const char* what;
    std::optional<std::vector<uint8_t>> stored;
    std::vector<uint8_t> after;
    bool written;
  };
  const Case cases[] = {
      {"absent", std::nullopt, {0x85, 0xE3}, true},
      {"without IRQ 7", std::vector<uint8_t>{0x00, 0x0C}, {0x80, 0x0C}, true},
      {"with IRQ 7", std::vector<uint8_t>{0x80, 0x00}, {0x80, 0x00}, false},
      {"longer than two bytes", std::vector<uint8_t>{0x00, 0x0C, 0x00}, {0x00, 0x0C, 0x00}, false},
      {"a single byte", std::vector<uint8_t>{0x00}, {0x00}, false},
  };
  for (const Case& c : cases) {
    SbBoard t;
    t.board.BeginBoot();
    // Boot-service-only variables do not outlive a boot: stored as another module would.
    if (c.stored) t.board.Variables().Put(u"IsaIrqMask", kIsaIrqMaskGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, *c.stored);
    t.board.RunImage("SbPlatformDxe");
    t.board.EndBoot();
    const sim::Variable* v = t.board.Variables().Find(u"IsaIrqMask", kIsaIrqMaskGuid);
    ASSERT_NE(v, nullptr) << c.what;
    EXPECT_EQ(v->data, c.after) << c.what;
    EXPECT_EQ(v->attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS) << c.what;
    EXPECT_EQ(t.LogLine("SetVariable \"IsaIrqMask\"") != std::string::npos, c.written) << c.what;
  }
}

// A copy that another module or the OS left with other attributes does not keep
// the driver from writing: the mask is stored with its own attributes, IRQ 7 in.
TEST(SbPlatformIoApic, IsaIrqMaskLeftWithOtherAttributesIsReplaced) {
  struct Case {
    const char* what;
    uint32_t attributes;
    std::vector<uint8_t> stored;
    std::vector<uint8_t> after;
    uint32_t attributesAfter;
  };
  const Case cases[] = {
      {"non-volatile", facts::kPersistent, {0x00, 0x0C}, {0x80, 0x0C}, EFI_VARIABLE_BOOTSERVICE_ACCESS},
      {"runtime", facts::kVolatile, {0x00, 0x0C}, {0x80, 0x0C}, EFI_VARIABLE_BOOTSERVICE_ACCESS},
      // Nothing to add: no write, so the copy stays as it was left.
      {"non-volatile, IRQ 7 in", facts::kPersistent, {0x80, 0x00}, {0x80, 0x00}, facts::kPersistent},
  };
  for (const Case& c : cases) {
    SbBoard t;
    t.board.BeginBoot();
    t.board.Variables().Put(u"IsaIrqMask", kIsaIrqMaskGuid, c.attributes, c.stored);
    EXPECT_EQ(t.board.RunImage("SbPlatformDxe").status, EFI_SUCCESS) << c.what;
    const sim::Variable* v = t.board.Variables().Find(u"IsaIrqMask", kIsaIrqMaskGuid);
    ASSERT_NE(v, nullptr) << c.what;
    EXPECT_EQ(v->data, c.after) << c.what;
    EXPECT_EQ(v->attributes, c.attributesAfter) << c.what;
    t.board.EndBoot();
  }
}

// --- The whole driver on the default board ------------------------------------------------

TEST(SbPlatformStart, BootLogShowsTheTimerTicking) {
  SbBoard t;
  const sim::BootResult result = t.board.Boot({"SbPlatformDxe"});
  EXPECT_EQ(result.end, sim::BootEnd::Completed);
  // 200 ms at the longest period (54.9 ms) is three ticks.
  EXPECT_NE(t.LogLine("board clock ran 200 ms; interrupts taken: 3 on vector 0x58"), std::string::npos)
      << t.board.Log().Text();
  EXPECT_EQ(t.board.Pic().InService(), 0) << "every tick ended its interrupt";
}

}  // namespace
