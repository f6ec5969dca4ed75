// Each operation with each of its ATA commands refused in turn by the controller: what the operation reports, what
// the drive then is, what the driver's IDENTIFY copy says, whether the stored record changed and which SMIs went out.
// Every command an operation sends has its row: a clean run lists them, and the table must cover that list.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "DriveBoard.h"

namespace {

using namespace drivetest;

constexpr uint8_t kIdentify = facts::kAtaIdentify;
constexpr uint8_t kSet = facts::kAtaSetPassword;
constexpr uint8_t kUnlock = facts::kAtaUnlock;
constexpr uint8_t kPrepare = facts::kAtaErasePrepare;
constexpr uint8_t kErase = facts::kAtaEraseUnit;
constexpr uint8_t kFreeze = facts::kAtaFreezeLock;
constexpr uint8_t kDisable = facts::kAtaDisablePassword;
constexpr uint8_t kConfiguration = facts::kAtaDeviceConfiguration;
constexpr uint8_t kGiven = facts::kSmiPasswordGiven;
constexpr uint8_t kDisabled = facts::kSmiPasswordDisabled;
constexpr UINT16 kOff = facts::kSecurityDisabled;
constexpr UINT16 kOpen = facts::kSecurityUnlocked;
constexpr UINT16 kLocked = facts::kSecurityLocked;
constexpr UINT16 kOpenFrozen = facts::kSecurityEnabledFrozen;

struct Refusal {
  uint8_t command;
  EFI_STATUS status;
  UINT16 drive;  // word 128 of the drive afterwards
  UINT16 copy;   // what GetSecurityStatus reports from the driver's copy
  bool recordChanged;
  Bytes smis;
};

struct Operation {
  const char* name;
  std::vector<std::string> profile;
  std::function<void(DriveBoard&)> before;  // brings the drive to where the operation sends all its commands
  std::function<EFI_STATUS(DriveBoard&)> run;
  std::vector<Refusal> refusals;
};

void SetUserPassword(DriveBoard& t) { ASSERT_EQ(t.Set("ahci0", kUser, Pw("pw")), EFI_SUCCESS); }

TEST(DrivePasswordRefusal, EveryOperationReportsEachOfItsCommandsRefused) {
  const std::vector<Operation> operations = {
      {"SetPassword, user",
       {},
       [](DriveBoard&) {},
       [](DriveBoard& t) { return t.Set("ahci0", kUser, Pw("pw")); },
       {{kIdentify, EFI_SUCCESS, kOpen, kOff, true, {kGiven}},  // the copy stays as it was read at the start
        {kSet, EFI_DEVICE_ERROR, kOff, kOff, false, {}}}},
      {"SetPassword, master",
       {},
       [](DriveBoard&) {},
       [](DriveBoard& t) { return t.Set("ahci0", kMaster, Pw("m")); },
       {{kIdentify, EFI_SUCCESS, kOff, kOff, true, {}}, {kSet, EFI_DEVICE_ERROR, kOff, kOff, false, {}}}},
      {"UnlockPassword, locked drive",
       {"drive.ahci0.user=pw"},
       [](DriveBoard&) {},
       [](DriveBoard& t) { return t.Unlock("ahci0", kUser, Pw("pw")); },
       {{kIdentify, EFI_SUCCESS, kOpen, kLocked, true, {kGiven}},
        {kUnlock, EFI_DEVICE_ERROR, kLocked, kLocked, false, {}}}},
      {"UnlockPassword, open drive (the check)",
       {},
       SetUserPassword,
       [](DriveBoard& t) { return t.Unlock("ahci0", kUser, Pw("pw")); },
       {{kIdentify, EFI_SUCCESS, kOpen, kOpen, false, {}},
        {kDisable, EFI_DEVICE_ERROR, kOpen, kOpen, false, {}},
        // The DISABLE went through: the drive has no user password, and its record and SMM say so.
        {kSet, EFI_DEVICE_ERROR, kOff, kOff, true, {kDisabled}}}},
      {"DisablePassword, user",
       {},
       SetUserPassword,
       [](DriveBoard& t) { return t.Disable("ahci0", kUser, Pw("pw")); },
       {{kDisable, EFI_DEVICE_ERROR, kOpen, kOpen, false, {}},
        {kIdentify, EFI_SUCCESS, kOff, kOpen, true, {kDisabled}}}},
      {"DisablePassword, master",
       {"drive.ahci0.master=vendor-m"},
       SetUserPassword,
       [](DriveBoard& t) { return t.Disable("ahci0", kMaster, Pw("vendor-m")); },
       {{kDisable, EFI_DEVICE_ERROR, kOpen, kOpen, false, {}},
        // Refreshes fail: the copy still says enabled, so the default master password is set from a stale copy.
        {kIdentify, EFI_SUCCESS, kOff, kOpen, true, {kDisabled, kGiven}},
        // The default master password refused: the disable itself is what is reported.
        {kSet, EFI_SUCCESS, kOff, kOff, true, {kDisabled}}}},
      {"FreezeLock",
       {},
       SetUserPassword,
       [](DriveBoard& t) { return t.Freeze("ahci0"); },
       {{kFreeze, EFI_DEVICE_ERROR, kOpen, kOpen, false, {kGiven}},
        {kConfiguration, EFI_DEVICE_ERROR, kOpenFrozen, kOpenFrozen, false, {kGiven}},
        {kIdentify, EFI_SUCCESS, kOpenFrozen, kOpen, false, {kGiven}}}},
      {"EraseUnit",
       {},
       SetUserPassword,
       [](DriveBoard& t) { return t.Erase("ahci0", kUser, Pw("pw")); },
       {{kPrepare, EFI_DEVICE_ERROR, kOpen, kOpen, false, {}},  // the drive takes no ERASE UNIT unprepared
        {kErase, EFI_DEVICE_ERROR, kOpen, kOpen, false, {}},
        {kIdentify, EFI_SUCCESS, kOff, kOpen, true, {kDisabled}}}},
  };
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.name);
    // The commands a clean run sends: each needs its row.
    {
      DriveBoard t(op.profile);
      op.before(t);
      t.Mark();
      ASSERT_EQ(op.run(t), EFI_SUCCESS);
      std::set<uint8_t> sent, covered;
      for (const sim::DiskCommand& c : t.Commands("ahci0", true)) sent.insert(c.command);
      for (const Refusal& r : op.refusals) covered.insert(r.command);
      EXPECT_EQ(covered, sent);
    }
    for (const Refusal& r : op.refusals) {
      SCOPED_TRACE(testing::Message() << "refused 0x" << std::hex << int(r.command));
      DriveBoard t(op.profile);
      op.before(t);
      const auto stored = t.Variable(facts::kAhci0Variable);
      size_t i = 0;
      t.Bus("ahci0", &i).RefuseCommand(r.command);
      t.Mark();
      EXPECT_EQ(op.run(t), r.status);
      EXPECT_EQ(t.Drive("ahci0").SecurityStatus(), r.drive);
      UINT16 copy = 0;
      EXPECT_EQ(t.Status("ahci0", &copy), EFI_SUCCESS);
      EXPECT_EQ(copy, r.copy);
      EXPECT_EQ(t.Variable(facts::kAhci0Variable) != stored, r.recordChanged);
      EXPECT_EQ(t.Smis(), r.smis);
    }
  }
}

// Refused once, a command goes through when it is tried again: the check that failed half-way can be repeated, and
// the password set again.
TEST(DrivePasswordRefusal, CommandRefusedOnceGoesThroughTheNextTime) {
  DriveBoard t({"drive.ahci0.master=vendor-m"});
  SetUserPassword(t);
  size_t i = 0;
  t.Bus("ahci0", &i).RefuseCommand(kSet, sim::DiskBus::Refusal::Once);
  EXPECT_EQ(t.Unlock("ahci0", kUser, Pw("pw")), EFI_DEVICE_ERROR);
  ASSERT_EQ(t.Drive("ahci0").SecurityStatus(), kOff);
  EXPECT_EQ(t.Set("ahci0", kUser, Pw("pw")), EFI_SUCCESS);
  EXPECT_EQ(t.Unlock("ahci0", kUser, Pw("pw")), EFI_SUCCESS);
  EXPECT_EQ(t.Drive("ahci0").SecurityStatus(), kOpen);
}

}  // namespace
