// DrivePasswordDxe's entry and hook on the simulated board: the hook it publishes (or not, without SMM), the
// interfaces the bus drivers' calls put on the drives, the shared SMM record, the two ready-to-boot actions, and
// taking an interface away again.
#include <gtest/gtest.h>

#include "DriveBoard.h"
#include "core/Events.h"

namespace {

using drivetest::DriveBoard;
using drivetest::Pw;
using drivetest::ReadAt;

size_t PoolBlocksOfSize(sim::Board& board, size_t size) {
  size_t n = 0;
  for (const auto& [address, block] : board.Core().Pool()) n += block.size == size;
  return n;
}

std::vector<sim::BootScriptEntry> ResumeEntries(sim::Board& board) {
  std::vector<sim::BootScriptEntry> out;
  for (const sim::BootScriptEntry& e : board.BootScript().Entries()) {
    if (e.address == facts::kSmiCommandPort) out.push_back(e);
  }
  return out;
}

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

TEST(DrivePasswordHook, WithoutSmmControlTheEntryIsUnsupportedAndLeavesNothing) {
  DriveBoard t({"smm-control=0"});
  EXPECT_EQ(t.image.status, EFI_UNSUPPORTED);
  EXPECT_EQ(t.board.Core().Handles().FindFirst(facts::kDriveSecurityHookGuid), nullptr);
  EXPECT_EQ(PoolBlocksOfSize(t.board, facts::kHookSize), 0u) << "the hook record went back to the pool";
  EXPECT_EQ(t.Security("ahci0"), nullptr);
  size_t i = 0;
  EXPECT_EQ(t.Bus("ahci0", &i).HookStatus(i), EFI_NOT_STARTED) << "the bus driver found no hook to call";
}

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
    for (size_t slot = 0; slot < 56; slot += 8) EXPECT_NE(ReadAt<void*>(s, slot), nullptr) << "operation " << slot / 8;
    const size_t slotOffset = std::string(drive) == "ahci0" ? facts::kAhciSlot : facts::kIdeSlot;
    EXPECT_EQ(ReadAt<void*>(t.Record(drive), slotOffset), s) << "the device record's slot";
  }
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
  std::memcpy(before.data(), t.Record("ahci0"), before.size());
  auto* hook = static_cast<DRIVE_SECURITY_HOOK_PROTOCOL*>(
      t.board.Core().Handles().FindFirst(facts::kDriveSecurityHookGuid)->interface);
  EXPECT_EQ(t.Call([&] { return hook->InstallDriveSecurity(t.Record("ahci0"), 1); }), EFI_UNSUPPORTED);
  EXPECT_EQ(std::memcmp(before.data(), t.Record("ahci0"), before.size()), 0);
}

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

TEST(DrivePasswordHook, IdeDrivesAloneArmNoReadyToBootSmi) {
  DriveBoard t({"drives=ide0.0,ide1.1"});
  EXPECT_EQ(t.board.Core().Events().Count(), 1u) << "the boot-script event only";
  t.ReadyToBoot();
  EXPECT_EQ(ResumeEntries(t.board).size(), 1u);
  EXPECT_TRUE(t.Smis().empty());
  EXPECT_EQ(t.board.Core().Events().Count(), 0u) << "closed once its entry was recorded";
}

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
  EXPECT_EQ(t.SmmRecord("ide1.0"), smm);
}

TEST(DrivePasswordHook, FailedSmmRecordAllocationReturnsItsStatusAndKeepsNoInterface) {
  sim::Board board(drivetest::Profile({"drives=ahci0"}));
  board.BeginBoot();
  ASSERT_EQ(board.RunImage("DrivePasswordDxe").status, EFI_SUCCESS);
  // After the entry: the interface is the bus driver's first allocation through the hook, the record the second.
  const unsigned before = board.InjectedFaults().Calls("AllocatePool");
  board.InjectedFaults().FailNth("AllocatePool", before + 2, EFI_OUT_OF_RESOURCES);
  const size_t blocks = board.Core().Pool().size();
  board.ConnectDisks();
  size_t i = 0;
  sim::DiskBus& bus = *board.Disks().BusOf("ahci0", &i);
  EXPECT_EQ(bus.HookStatus(i), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(board.Core().Handles().Find(bus.DriveHandle(i), facts::kDriveSecurityGuid), nullptr);
  EXPECT_EQ(ReadAt<void*>(bus.DeviceRecord(i), facts::kAhciSlot), nullptr);
  EXPECT_EQ(PoolBlocksOfSize(board, facts::kSecuritySize), 0u) << "the interface went back";
  EXPECT_EQ(board.Core().Pool().size(), blocks);
  board.EndBoot();
}

}  // namespace
