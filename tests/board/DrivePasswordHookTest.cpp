// DrivePasswordDxe's entry and hook on the simulated board: the hook it publishes (or not, without SMM), the
// interfaces the bus drivers' calls put on the drives, the shared SMM record, the two ready-to-boot actions, and
// taking an interface away again.
#include <gtest/gtest.h>

#include <Protocol/SmmControl2.h>

#include "DriveBoard.h"
#include "core/Events.h"

namespace {

using drivetest::DriveBoard;
using drivetest::Pw;
using drivetest::ReadAt;

// Pool() maps each live block's address to its record, and the comparison adds 1 for a match and 0
// otherwise. Tests use record sizes as fingerprints: 16 for the hook, 73 for an interface, 99 for
// the SMM record.
size_t PoolBlocksOfSize(sim::Board& board, size_t size) {
  size_t n = 0;
  for (const auto& [address, block] : board.Core().Pool()) n += block.size == size;
  return n;
}

// Picks entries by the SMI command port 0xB2 alone, whichever boot script interface recorded them,
// so a caller that cares about the route must look at `via` itself.
std::vector<sim::BootScriptEntry> ResumeEntries(sim::Board& board) {
  std::vector<sim::BootScriptEntry> out;
  for (const sim::BootScriptEntry& e : board.BootScript().Entries()) {
    if (e.address == facts::kSmiCommandPort) out.push_back(e);
  }
  return out;
}

// With no drives on the board, nothing but the entry point has run. The 16-byte hook holds two
// pointers, hence the reads at offsets 0 and 8.
TEST(DrivePasswordHook, EntryPublishesTheHookOnANewHandle) {
  DriveBoard t({"drives=none"});
  ASSERT_EQ(t.image.status, EFI_SUCCESS);
  EFI_HANDLE handle = nullptr;
  const sim::ProtocolEntry* hook = t.board.Core().Handles().FindFirst(facts::kDriveSecurityHookGuid, &handle);
  ASSERT_NE(hook, nullptr);
  EXPECT_EQ(t.board.Core().Handles().Find(handle, facts::kLoadedImageGuid), nullptr) << "not the image handle";
  const auto block = t.board.Core().Pool().find(hook->interface);
  ASSERT_NE(block, t.board.Core().Pool().end()) << "boot-services pool";
  EXPECT_EQ(block->second.size, facts::kHookSize);
  EXPECT_EQ(block->second.type, EfiBootServicesData);
  EXPECT_NE(ReadAt<void*>(hook->interface, 0), nullptr);
  EXPECT_NE(ReadAt<void*>(hook->interface, 8), nullptr);
  EXPECT_EQ(t.board.Core().Events().Count(), 0u) << "nothing is armed before a drive arrives";
}

// The entry has to undo its own allocation when it gives up. Counting blocks of 16 bytes shows
// that, since there is no published interface through which the record could be found.
TEST(DrivePasswordHook, WithoutSmmControlTheEntryIsUnsupportedAndLeavesNothing) {
  DriveBoard t({"smm-control=0"});
  EXPECT_EQ(t.image.status, EFI_UNSUPPORTED);
  EXPECT_EQ(t.board.Core().Handles().FindFirst(facts::kDriveSecurityHookGuid), nullptr);
  EXPECT_EQ(PoolBlocksOfSize(t.board, facts::kHookSize), 0u) << "the hook record went back to the pool";
  EXPECT_EQ(t.Security("ahci0"), nullptr);
  size_t i = 0;
  EXPECT_EQ(t.Bus("ahci0", &i).HookStatus(i), EFI_NOT_STARTED) << "the bus driver found no hook to call";
}

// Uses the bare board, because the fault must be armed before the image runs and DriveBoard has
// already run it by the time its constructor returns. The first AllocatePool call is the one for
// the hook record.
TEST(DrivePasswordHook, EntryReturnsTheStatusOfAFailedHookAllocation) {
  sim::Board board(drivetest::Profile({}));
  board.InjectedFaults().FailNth("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  board.BeginBoot();
  EXPECT_EQ(board.RunImage("DrivePasswordDxe").status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(board.Core().Handles().FindFirst(facts::kDriveSecurityHookGuid), nullptr);
  board.EndBoot();
}

TEST(DrivePasswordHook, EachDriveGetsAnInterfaceAndAllShareOneSmmRecord) {
  DriveBoard t;
  size_t i = 0;
  for (const char* drive : {"ahci0", "ide1.0"}) {
    SCOPED_TRACE(drive);
    EXPECT_EQ(t.Bus(drive, &i).HookStatus(i), EFI_SUCCESS);
    DRIVE_SECURITY_PROTOCOL* s = t.Security(drive);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(t.board.Core().Pool().at(s).size, facts::kSecuritySize);
    EXPECT_EQ(ReadAt<void*>(s, facts::kSecurityDeviceRecord), t.Record(drive));
    EXPECT_EQ(ReadAt<uint8_t>(s, facts::kSecurityBusMode), std::string(drive) == "ahci0" ? 1 : 0);
    // Seven operations of 8 bytes fill offsets 0 to 48. The SMM record pointer follows at 56, so
    // the loop stops there.
    for (size_t slot = 0; slot < 56; slot += 8) EXPECT_NE(ReadAt<void*>(s, slot), nullptr) << "operation " << slot / 8;
    const size_t slotOffset = std::string(drive) == "ahci0" ? facts::kAhciSlot : facts::kIdeSlot;
    EXPECT_EQ(ReadAt<void*>(t.Record(drive), slotOffset), s) << "the device record's slot";
  }
  // Both interfaces must carry the same pointer. The size count below then shows that no spare
  // record was allocated and dropped on the way.
  EXPECT_EQ(t.SmmRecord("ahci0"), t.SmmRecord("ide1.0"));
  EXPECT_EQ(t.board.Core().Pool().at(const_cast<uint8_t*>(t.SmmRecord())).size, facts::kSmmRecordSize);
  EXPECT_EQ(PoolBlocksOfSize(t.board, facts::kSmmRecordSize), 1u) << "the second drive allocates no second record";
}

TEST(DrivePasswordHook, DriveWithoutTheSecurityFeatureSetGetsNothing) {
  DriveBoard t({"drive.ahci0.security=0"});
  size_t i = 0;
  sim::DiskBus& bus = t.Bus("ahci0", &i);
  EXPECT_EQ(bus.HookStatus(i), EFI_UNSUPPORTED);
  EXPECT_EQ(t.Security("ahci0"), nullptr);
  EXPECT_NE(t.Security("ide1.0"), nullptr);

  // Called again by hand: the device record stays as it was, byte for byte.
  std::vector<uint8_t> before(864);
  // The 864 bytes reach to the end of the AHCI interface slot (856 + 8), so a pointer stored there
  // by a refused install would show up in the comparison.
  std::memcpy(before.data(), t.Record("ahci0"), before.size());
  auto* hook = static_cast<DRIVE_SECURITY_HOOK_PROTOCOL*>(
      t.board.Core().Handles().FindFirst(facts::kDriveSecurityHookGuid)->interface);
  EXPECT_EQ(t.Call([&] { return hook->InstallDriveSecurity(t.Record("ahci0"), 1); }), EFI_UNSUPPORTED);
  EXPECT_EQ(std::memcmp(before.data(), t.Record("ahci0"), before.size()), 0);
}

// The two actions have separate events. The boot script one closes itself after recording its
// entry, while the AHCI one stays armed, so two signals leave one script entry but two 0xD4 SMIs.
TEST(DrivePasswordHook, ReadyToBootRecordsTheResumeSmiOnceAndRaisesTheAhciSmiEveryTime) {
  DriveBoard t;
  t.ReadyToBoot();
  t.ReadyToBoot();
  const auto entries = ResumeEntries(t.board);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].via, sim::BootScriptEntry::Via::Framework);
  EXPECT_EQ(entries[0].opcode, facts::kBootScriptIoWrite);
  EXPECT_EQ(entries[0].width, facts::kBootScriptWidth8);
  EXPECT_EQ(entries[0].count, 1u);
  EXPECT_EQ(entries[0].values, std::vector<uint64_t>{facts::kSmiResumeUnlock});
  EXPECT_EQ(t.Smis(), (std::vector<uint8_t>{facts::kSmiAhciReadyToBoot, facts::kSmiAhciReadyToBoot}));
  EXPECT_EQ(t.board.Disks().SmmHandler().ReadyToBootSmis(), 2u);
}

// Ready-to-boot freezes each drive that is neither frozen nor locked, at every signal; a frozen or a locked drive gets
// no command, a drive without the Security feature set has no interface to freeze it through.
TEST(DrivePasswordHook, ReadyToBootFreezesOnlyTheDrivesOpenToNewPasswords) {
  DriveBoard t({"drives=ahci0,ahci1,ahci2,ahci3", "drive.ahci1.user=pw", "drive.ahci2.security=0"});
  ASSERT_EQ(t.Freeze("ahci3"), EFI_SUCCESS);
  t.Mark();
  t.ReadyToBoot();
  const std::vector<uint8_t> both = {facts::kAtaFreezeLock, facts::kAtaDeviceConfiguration};
  EXPECT_EQ(t.CommandCodes("ahci0"), both);
  EXPECT_TRUE(t.Drive("ahci0").Now().session.frozen && t.Drive("ahci0").Now().session.configurationFrozen);
  EXPECT_TRUE(t.CommandCodes("ahci1").empty()) << "locked";
  EXPECT_TRUE(t.CommandCodes("ahci2").empty()) << "no Security feature set";
  EXPECT_TRUE(t.CommandCodes("ahci3").empty()) << "frozen already";
  // Opened after the first signal: the next one freezes it.
  ASSERT_EQ(t.Unlock("ahci1", 0, drivetest::Pw("pw")), EFI_SUCCESS);
  t.Mark();
  t.ReadyToBoot();
  EXPECT_EQ(t.CommandCodes("ahci1"), both);
  EXPECT_TRUE(t.CommandCodes("ahci0").empty());
}

// Another module's interface of the same kind, on a handle of its own: the freeze leaves it alone (its device record
// is not one this driver can read, and its commands are not this driver's to send).
int foreignCommands = 0;
EFI_STATUS EFIAPI ForeignPioDataIn(IDE_DEVICE_RECORD*, void*, UINT32, UINT8, UINT8, UINT8, UINT8, UINT8, UINT8, UINT8,
                                   UINT64) {
  ++foreignCommands;
  return EFI_DEVICE_ERROR;
}
EFI_STATUS EFIAPI ForeignFreezeLock(DRIVE_SECURITY_PROTOCOL*) { return EFI_SUCCESS; }

TEST(DrivePasswordHook, FreezeLeavesAnotherModulesInterfaceAlone) {
  DriveBoard t({"drives=ahci0"});
  IDE_DEVICE_RECORD foreignDevice{};
  foreignDevice.PioDataIn = ForeignPioDataIn;
  DRIVE_SECURITY_PROTOCOL foreign{};
  foreign.FreezeLock = ForeignFreezeLock;
  foreign.DeviceRecord = &foreignDevice;
  foreign.BusMode = 0;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(t.board.Core().Handles().Install(&handle, facts::kDriveSecurityGuid, &foreign), EFI_SUCCESS);
  foreignCommands = 0;
  t.ReadyToBoot();
  EXPECT_EQ(foreignCommands, 0);
  EXPECT_TRUE(t.Drive("ahci0").Now().session.frozen) << "its own drive is frozen all the same";
}

TEST(DrivePasswordHook, IdeDrivesAloneArmNoReadyToBootSmi) {
  DriveBoard t({"drives=ide0.0,ide1.1"});
  EXPECT_EQ(t.board.Core().Events().Count(), 3u)
      << "the boot-script event and the two freeze events (ready-to-boot, before exit-boot-services) only";
  t.ReadyToBoot();
  EXPECT_EQ(ResumeEntries(t.board).size(), 1u);
  EXPECT_TRUE(t.Smis().empty());
  EXPECT_EQ(t.board.Core().Events().Count(), 2u)
      << "the boot-script event closed once its entry was recorded; the freezes stay";
}

// The event must stay open when the Framework boot script protocol is missing. If it closed itself
// regardless, the second signal would find nothing to run and the resume SMI would not be
// recorded.
TEST(DrivePasswordHook, WithoutABootScriptTheResumeEntryWaitsForALaterReadyToBoot) {
  DriveBoard t({"framework-boot-script=0"});
  t.ReadyToBoot();
  EXPECT_TRUE(ResumeEntries(t.board).empty());
  EXPECT_TRUE(t.board.BootScript().Entries().empty()) << "not through the PI interface either";
  t.board.BootScript().InstallFramework(t.board.Core());
  t.ReadyToBoot();
  EXPECT_EQ(ResumeEntries(t.board).size(), 1u);
}

TEST(DrivePasswordHook, UninstallTakesTheInterfaceAwayAndClearsTheSlot) {
  DriveBoard t;
  // Both pointers are fetched before the stop, because the lookup by drive yields null afterwards.
  // From then on `s` serves as a key into the pool map and is not dereferenced.
  DRIVE_SECURITY_PROTOCOL* s = t.Security("ide1.0");
  const uint8_t* smm = t.SmmRecord();
  size_t i = 0;
  sim::DiskBus& bus = t.Bus("ide1.0", &i);
  t.board.RunInBoot([&] { bus.Stop(t.board.Core()); });
  EXPECT_EQ(t.Security("ide1.0"), nullptr);
  EXPECT_EQ(t.board.Core().Pool().count(s), 0u) << "released";
  EXPECT_EQ(ReadAt<void*>(t.Record("ide1.0"), facts::kIdeSlot), nullptr) << "no pointer to released pool stays";
  EXPECT_EQ(t.board.Core().Pool().count(const_cast<uint8_t*>(smm)), 1u) << "the SMM record stays";

  // A second stop finds an empty slot: success, nothing touched.
  std::vector<uint8_t> before(982);
  std::memcpy(before.data(), t.Record("ide1.0"), before.size());
  auto* hook = static_cast<DRIVE_SECURITY_HOOK_PROTOCOL*>(
      t.board.Core().Handles().FindFirst(facts::kDriveSecurityHookGuid)->interface);
  EXPECT_EQ(t.Call([&] { return hook->UninstallDriveSecurity(t.Record("ide1.0"), 0); }), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(before.data(), t.Record("ide1.0"), before.size()), 0);

  // The bus driver starting again gets a new interface.
  EXPECT_EQ(t.Call([&] { return hook->InstallDriveSecurity(t.Record("ide1.0"), 0); }), EFI_SUCCESS);
  EXPECT_NE(t.Security("ide1.0"), nullptr);
  // The new interface picks up the surviving SMM record instead of allocating another, so one
  // record address holds across stop and start.
  EXPECT_EQ(t.SmmRecord("ide1.0"), smm);
}

TEST(DrivePasswordHook, FailedSmmRecordAllocationReturnsItsStatusAndKeepsNoInterface) {
  sim::Board board(drivetest::Profile({"drives=ahci0"}));
  board.BeginBoot();
  ASSERT_EQ(board.RunImage("DrivePasswordDxe").status, EFI_SUCCESS);
  // After the entry: the interface is the bus driver's first allocation through the hook, the record the second.
  const unsigned before = board.InjectedFaults().Calls("AllocatePool");
  // FailNth counts from the start of the board's life, so the calls already made must be added:
  // after 10 earlier calls the interface would be the 11th and the failing SMM record the 12th.
  board.InjectedFaults().FailNth("AllocatePool", before + 2, EFI_OUT_OF_RESOURCES);
  const size_t blocks = board.Core().Pool().size();
  board.ConnectDisks();
  size_t i = 0;
  sim::DiskBus& bus = *board.Disks().BusOf("ahci0", &i);
  EXPECT_EQ(bus.HookStatus(i), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(board.Core().Handles().Find(bus.DriveHandle(i), facts::kDriveSecurityGuid), nullptr);
  EXPECT_EQ(ReadAt<void*>(bus.DeviceRecord(i), facts::kAhciSlot), nullptr);
  EXPECT_EQ(PoolBlocksOfSize(board, facts::kSecuritySize), 0u) << "the interface went back";
  // Comparing the whole pool count as well catches a leftover block of any size, not just one of
  // interface size.
  EXPECT_EQ(board.Core().Pool().size(), blocks);
  board.EndBoot();
}

// Only bit 1 of IDENTIFY word 82 tells the Security feature set: a word with every other bit set is a drive without
// it.
TEST(DrivePasswordHook, OnlyBitOneOfWord82CountsForTheInstall) {
  DriveBoard t({"drive.ahci0.security=0"});
  auto* hook = static_cast<DRIVE_SECURITY_HOOK_PROTOCOL*>(
      t.board.Core().Handles().FindFirst(facts::kDriveSecurityHookGuid)->interface);
  // The AHCI IDENTIFY copy starts at the odd offset 31, so the word is written as two single
  // bytes, low byte first, rather than through a 16-bit pointer.
  auto* word82 = static_cast<uint8_t*>(t.Record("ahci0")) + facts::kAhciIdentify + 2 * facts::kIdentifyCommandSetWord;
  struct Case {
    uint16_t word;
    EFI_STATUS status;
  };
  const uint16_t bit = facts::kSecurityFeatureSetBit;
  // The refused word goes first. The successful install leaves an interface behind, which would
  // spoil the null check if the order were turned round.
  for (const Case& c : {Case{uint16_t(~bit), EFI_UNSUPPORTED}, Case{bit, EFI_SUCCESS}}) {
    word82[0] = uint8_t(c.word);
    word82[1] = uint8_t(c.word >> 8);
    EXPECT_EQ(t.Call([&] { return hook->InstallDriveSecurity(t.Record("ahci0"), 1); }), c.status) << std::hex << c.word;
    EXPECT_EQ(t.Security("ahci0") != nullptr, c.status == EFI_SUCCESS) << std::hex << c.word;
  }
}

// The two ready-to-boot actions run at the callback level, where ready-to-boot notifications belong: seen where each
// acts, the boot-script action closing its own event and the AHCI action raising its SMI.
std::vector<EFI_TPL>* gCloseTpls;
// CloseEvent takes no context argument, so its replacement finds the real service and the result
// list through globals. They are valid only while the test that set them is running.
decltype(EFI_BOOT_SERVICES::CloseEvent) gRealCloseEvent;
// Notes the task priority level at the moment of the call, then passes the call on so that the
// event really closes.
EFI_STATUS EFIAPI RecordCloseEvent(EFI_EVENT event) {
  gCloseTpls->push_back(sim::Board::Active().Core().Tpl());
  return gRealCloseEvent(event);
}
std::vector<EFI_TPL>* gTriggerTpls;
EFI_SMM_ACTIVATE2 gRealTrigger;
// Same scheme for the SMM control protocol: the level is noted before the SMI is raised, and the
// call still goes through so that the board sees the SMI.
EFI_STATUS EFIAPI RecordTrigger(EFI_SMM_CONTROL2_PROTOCOL* self, UINT8* command, UINT8* data, BOOLEAN periodic,
                                UINTN interval) {
  gTriggerTpls->push_back(sim::Board::Active().Core().Tpl());
  return gRealTrigger(self, command, data, periodic, interval);
}

TEST(DrivePasswordHook, ReadyToBootActionsRunAtTheCallbackLevel) {
  DriveBoard t;
  auto* smm = t.Interface<EFI_SMM_CONTROL2_PROTOCOL>(facts::kSmmControl2Guid);
  ASSERT_NE(smm, nullptr);
  std::vector<EFI_TPL> closes, triggers;
  gCloseTpls = &closes;
  gTriggerTpls = &triggers;
  EFI_BOOT_SERVICES* bs = t.board.Core().BootServices();
  gRealCloseEvent = bs->CloseEvent;
  bs->CloseEvent = RecordCloseEvent;
  gRealTrigger = smm->Trigger;
  smm->Trigger = RecordTrigger;
  t.ReadyToBoot();
  // The real functions go back in before anything is checked, and the globals are cleared while
  // the vectors they point to still exist. Board teardown may otherwise run through the recorders.
  bs->CloseEvent = gRealCloseEvent;
  smm->Trigger = gRealTrigger;
  gCloseTpls = nullptr;
  gTriggerTpls = nullptr;
  EXPECT_EQ(closes, std::vector<EFI_TPL>{facts::kTplCallback}) << "the boot-script action";
  EXPECT_EQ(triggers, std::vector<EFI_TPL>{facts::kTplCallback}) << "the AHCI ready-to-boot SMI";
  EXPECT_EQ(t.Smis(), std::vector<uint8_t>{facts::kSmiAhciReadyToBoot});
}

// Any non-zero mode is the AHCI layout, and the mode is kept as the bus driver gave it: in the interface, in the SMM
// record and in the low bits of the variable name.
TEST(DrivePasswordHook, ANonZeroBusModeIsKeptAsGiven) {
  // Locked, so that the stop leaves it unfrozen (an open drive is frozen before its interface goes) and the new
  // interface's unlock stores and hands over.
  DriveBoard t({"drives=ahci0", "drive.ahci0.user=pw"});
  size_t i = 0;
  sim::DiskBus& bus = t.Bus("ahci0", &i);
  t.board.RunInBoot([&] { bus.Stop(t.board.Core()); });
  ASSERT_EQ(t.Security("ahci0"), nullptr);
  auto* hook = static_cast<DRIVE_SECURITY_HOOK_PROTOCOL*>(
      t.board.Core().Handles().FindFirst(facts::kDriveSecurityHookGuid)->interface);
  ASSERT_EQ(t.Call([&] { return hook->InstallDriveSecurity(t.Record("ahci0"), 2); }), EFI_SUCCESS);
  ASSERT_NE(t.Security("ahci0"), nullptr);
  EXPECT_EQ(ReadAt<uint8_t>(t.Security("ahci0"), facts::kSecurityBusMode), 2);
  ASSERT_EQ(t.Unlock("ahci0", 0, Pw("pw")), EFI_SUCCESS);
  EXPECT_EQ(t.HandedOver()[facts::kSmmBusMode], 2);
  EXPECT_TRUE(t.Variable(u"8912898").has_value()) << "bus 0, device 17, function 0, port 0, mode 2";
  EXPECT_EQ(t.PasswordVariables(), 1u);
}

TEST(DrivePasswordHook, InterfacesAndTheSmmRecordAreBootServicesPool) {
  DriveBoard t;
  for (const char* drive : {"ahci0", "ide1.0"}) {
    ASSERT_NE(t.Security(drive), nullptr) << drive;
    // Looking the address up with at() also requires the interface to be the start of a pool
    // block, since the map is keyed by block address.
    EXPECT_EQ(t.board.Core().Pool().at(t.Security(drive)).type, facts::kPoolBootServicesData) << drive;
  }
  const auto smm = t.board.Core().Pool().find(const_cast<uint8_t*>(t.SmmRecord()));
  ASSERT_NE(smm, t.board.Core().Pool().end());
  EXPECT_EQ(smm->second.size, facts::kSmmRecordSize);
  EXPECT_EQ(smm->second.type, facts::kPoolBootServicesData);
}

}  // namespace
