// The ways in, one test each: a thief with the machine, or code running in the operating system, tries what an
// earlier driver let through, and an owner tries what an earlier driver lost. Each test is named as the attack or the
// loss it stops, so that a regression reads as the way someone gets in.
#include <gtest/gtest.h>

#include "DriveBoard.h"

namespace {

using namespace drivetest;

constexpr uint32_t kRuntimeAccess = 0x4;
constexpr UINT16 kFrozen = 0x0008;

// Code in the operating system fills the variable store (it may write variables of its own) until it is full.
void FillVariableStore(DriveBoard& t) {
  const EFI_GUID os = {0x5E1F0A00, 0x1234, 0x4321, {1, 2, 3, 4, 5, 6, 7, 8}};
  for (int i = 0; i < 100000; ++i) {
    std::u16string name = u"OsJunk";
    for (char c : std::to_string(i)) name += char16_t(c);
    std::vector<uint8_t> data(i < 4096 ? 256 : 1, 0xAB);
    const EFI_STATUS status =
        t.board.Variables().Set(reinterpret_cast<const CHAR16*>(name.c_str()), &os, 7, data.size(), data.data());
    if (EFI_ERROR(status) && data.size() == 1) return;
  }
  ADD_FAILURE() << "the store never filled";
}

// --- A thief with the machine --------------------------------------------------------------------------------------

TEST(DriveThief, CannotOpenALockedDriveByFreezingItAndResumingFromS3) {
  DriveBoard t;
  ASSERT_EQ(t.Set("ahci0", kUser, Pw("owner")), EFI_SUCCESS);
  t.Reboot();  // the stored password is in NVRAM, the drive is locked, nobody types the password
  EXPECT_EQ(t.Freeze("ahci0"), EFI_DEVICE_ERROR);
  t.SuspendAndResume();
  EXPECT_EQ(t.Drive("ahci0").SecurityStatus(), facts::kSecurityLocked);
  EXPECT_FALSE(Reads(t.Drive("ahci0")));
}

TEST(DriveThief, CannotResetTheOwnersMasterPasswordWithAWrongOne) {
  DriveBoard t({"drive.ahci0.master=owner-m", "drive.ahci0.user=owner"});
  ASSERT_EQ(t.Unlock("ahci0", kUser, Pw("owner")), EFI_SUCCESS);
  t.Mark();
  EXPECT_EQ(t.Disable("ahci0", kMaster, Pw("guess")), EFI_DEVICE_ERROR);
  EXPECT_EQ(t.CommandCodes("ahci0"), Bytes{facts::kAtaDisablePassword}) << "no default master password set";
  EXPECT_TRUE(t.Drive("ahci0").PasswordIs(sim::AtaDrive::Password::Master, Pw("owner-m")));
}

TEST(DriveThief, CannotPassTheMasterCheckWithWhatSmmWasHandedLast) {
  DriveBoard t({"drive.ahci0.master=owner-m"});
  ASSERT_EQ(t.Set("ahci0", kUser, Pw("owner")), EFI_SUCCESS);
  auto* smm = const_cast<uint8_t*>(t.SmmRecord());
  std::memcpy(smm + facts::kSmmMaster, Pw("guess").data(), 32);
  EXPECT_EQ(t.Unlock("ahci0", kMaster, Pw("guess")), EFI_DEVICE_ERROR);
  EXPECT_EQ(t.Unlock("ahci0", kMaster, Password{}), EFI_DEVICE_ERROR) << "nothing stored for the master slot";
}

TEST(DriveThief, CannotProveAPasswordOnADriveWithoutAUserPassword) {
  DriveBoard t({"drive.ahci0.master=owner-m"});
  t.Mark();
  // The drive takes both without a compare: neither proves anything.
  EXPECT_EQ(t.Unlock("ahci0", kMaster, Pw("guess")), EFI_SUCCESS);
  EXPECT_EQ(t.Disable("ahci0", kMaster, Pw("guess")), EFI_SUCCESS);
  EXPECT_TRUE(t.Smis().empty());
  EXPECT_EQ(t.PasswordVariables(), 0u);
  EXPECT_TRUE(t.Drive("ahci0").PasswordIs(sim::AtaDrive::Password::Master, Pw("owner-m"))) << "no default one set";
}

TEST(DriveThief, CannotTakeAFailedPasswordCheckForProofOfTheMasterPassword) {
  DriveBoard t({"drive.ahci0.master=owner-m"});
  ASSERT_EQ(t.Set("ahci0", kUser, Pw("owner")), EFI_SUCCESS);
  size_t i = 0;
  t.Bus("ahci0", &i).RefuseCommand(facts::kAtaSetPassword, sim::DiskBus::Refusal::Once);
  EXPECT_EQ(t.Unlock("ahci0", kUser, Pw("owner")), EFI_DEVICE_ERROR) << "the check's SET refused after its DISABLE";
  t.Mark();
  EXPECT_EQ(t.Disable("ahci0", kMaster, Pw("guess")), EFI_SUCCESS) << "the drive has no user password now";
  EXPECT_TRUE(t.Smis().empty());
  EXPECT_EQ(t.CommandCodes("ahci0"), Bytes{facts::kAtaDisablePassword});
  EXPECT_TRUE(t.Drive("ahci0").PasswordIs(sim::AtaDrive::Password::Master, Pw("owner-m")));
}

TEST(DriveThief, CannotHaveAPlantedRecordHandedToSmmAtAFreeze) {
  DriveBoard t({"drive.ahci0.user=owner"});
  ASSERT_EQ(t.Unlock("ahci0", kUser, Pw("owner")), EFI_SUCCESS);
  // A record of another size, or with a length past its slot, as a flash writer could leave it.
  t.PlantVariable(facts::kAhci0Variable, Bytes(71, 0x41));
  t.Mark();
  ASSERT_EQ(t.Freeze("ahci0"), EFI_SUCCESS);
  EXPECT_TRUE(t.Smis().empty());
  t.SuspendAndResume();
  EXPECT_TRUE(Reads(t.Drive("ahci0"))) << "SMM kept what the unlock gave it";
}

TEST(DriveThief, CannotLeaveADriveUnfrozenBehindAFreezeThatWasRefused) {
  DriveBoard t;
  size_t i = 0;
  t.Bus("ahci0", &i).RefuseCommand(facts::kAtaFreezeLock, sim::DiskBus::Refusal::Once);
  EXPECT_EQ(t.Freeze("ahci0"), EFI_DEVICE_ERROR) << "the prompt hears that the drive is not frozen";
  EXPECT_FALSE(t.Drive("ahci0").Now().session.frozen);
}

TEST(DriveThief, CannotOpenADriveAtMaximumWithTheVendorsMasterAfterACheck) {
  DriveBoard t({"drive.ahci0.master=vendor-m"});
  ASSERT_EQ(t.Set("ahci0", kUser | kMaximum, Pw("owner")), EFI_SUCCESS);
  ASSERT_EQ(t.Unlock("ahci0", kUser, Pw("owner")), EFI_SUCCESS) << "the prompt checks the password";
  t.Reboot();
  EXPECT_EQ(t.Unlock("ahci0", kMaster, Pw("vendor-m")), EFI_DEVICE_ERROR);
  EXPECT_FALSE(Reads(t.Drive("ahci0")));
}

TEST(DriveThief, CannotShareAnotherPortsRecordFromAPortSixteenApart) {
  // The thief's own drive on port 17 of an add-in controller, the owner's on port 1.
  DriveBoard t({"ahci-ports=32", "drives=ahci1,ahci17", "drive.ahci17.user=thief"});
  ASSERT_EQ(t.Set("ahci1", kUser, Pw("owner")), EFI_SUCCESS);
  const auto stored = t.Variable(u"8916993");
  t.Mark();
  EXPECT_EQ(t.Set("ahci17", kUser, Pw("thief2")), EFI_UNSUPPORTED);
  EXPECT_EQ(t.Unlock("ahci17", kUser, Pw("thief")), EFI_SUCCESS + 3) << "open, but nothing kept";
  EXPECT_EQ(t.Unlock("ahci17", kMaster, Pw("owner")), EFI_DEVICE_ERROR) << "port 1's record is not port 17's";
  EXPECT_EQ(t.Freeze("ahci17"), EFI_SUCCESS);
  EXPECT_TRUE(t.Smis().empty()) << "the owner's password is not handed over for the thief's drive";
  EXPECT_EQ(t.Variable(u"8916993"), stored) << "nor overwritten with the thief's";
  EXPECT_EQ(t.PasswordVariables(), 1u);
  // The edge: port 15 has a location of its own, port 16 shares port 0's.
  DriveBoard edge({"ahci-ports=32", "drives=ahci15,ahci16"});
  EXPECT_EQ(edge.Set("ahci15", kUser, Pw("p15")), EFI_SUCCESS);
  EXPECT_EQ(edge.Set("ahci16", kUser, Pw("p16")), EFI_UNSUPPORTED);
  EXPECT_EQ(edge.PasswordVariables(), 1u);
}

TEST(DriveThief, CannotFindAnOpenDriveUnfrozenAfterAWarmReset) {
  DriveBoard t({"drive.ahci0.user=owner"});
  ASSERT_EQ(t.Unlock("ahci0", kUser, Pw("owner")), EFI_SUCCESS);
  t.ResetRegisterReboot(0x06);  // before ready-to-boot: nothing froze it
  ASSERT_EQ(t.Drive("ahci0").SecurityStatus(), facts::kSecurityUnlocked) << "kept open through the COMRESET";
  t.HandOver();
  EXPECT_FALSE(t.OsSetsPassword("ahci0", false, "os-pw"));
  EXPECT_FALSE(t.OsSetsPassword("ahci0", true, "os-master"));
}

// --- Code in the operating system ----------------------------------------------------------------------------------

TEST(DriveThief, OperatingSystemCannotReadTheStoredPasswords) {
  DriveBoard t;
  ASSERT_EQ(t.Set("ahci0", kUser, Pw("owner")), EFI_SUCCESS);
  const sim::Variable* v = t.board.Variables().Find(facts::kAhci0Variable, facts::kDrivePasswordVariableGuid);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->attributes & kRuntimeAccess, 0u);
}

TEST(DriveThief, OperatingSystemFindsNoPasswordInTheSharedSmmRecord) {
  DriveBoard t;
  ASSERT_EQ(t.Set("ahci0", kUser, Pw("owner")), EFI_SUCCESS);
  ASSERT_EQ(t.Set("ahci0", kMaster, Pw("owner-m")), EFI_SUCCESS);
  const uint8_t* smm = t.SmmRecord();
  t.HandOver();
  EXPECT_EQ(Bytes(smm + facts::kSmmUser, smm + facts::kSmmMaster + 32), Bytes(64, 0));
}

TEST(DriveThief, OperatingSystemCannotSetPasswordsOnDrivesTheBootLeftOpen) {
  DriveBoard t({"drive.ahci0.user=owner"});
  ASSERT_EQ(t.Unlock("ahci0", kUser, Pw("owner")), EFI_SUCCESS);  // the prompt does not freeze
  t.HandOver();
  for (const char* drive : {"ahci0", "ide1.0"}) {
    SCOPED_TRACE(drive);
    EXPECT_FALSE(t.OsSetsPassword(drive, false, "os-pw"));
    EXPECT_FALSE(t.OsSetsPassword(drive, true, "os-master"));
  }
  EXPECT_TRUE(t.Drive("ahci0").PasswordIs(sim::AtaDrive::Password::User, Pw("owner")));
  EXPECT_FALSE(t.Drive("ide1.0").Now().stored.enabled);
}

TEST(DriveThief, OperatingSystemCannotSetPasswordsAfterAnS3Resume) {
  DriveBoard t({"drive.ahci0.user=owner"});
  ASSERT_EQ(t.Unlock("ahci0", kUser, Pw("owner")), EFI_SUCCESS);
  t.SuspendAndResume();
  ASSERT_TRUE(Reads(t.Drive("ahci0"))) << "SMM unlocked it";
  for (const char* drive : {"ahci0", "ide1.0"}) {
    SCOPED_TRACE(drive);
    EXPECT_EQ(t.Drive(drive).SecurityStatus() & kFrozen, kFrozen);
    EXPECT_FALSE(t.OsSetsPassword(drive, false, "os-pw"));
    EXPECT_FALSE(t.OsSetsPassword(drive, true, "os-master"));
  }
}

TEST(DriveThief, OperatingSystemCannotMakeSmmKeepAWrongPasswordOrForgetTheRightOne) {
  for (const uint8_t smi : {facts::kSmiPasswordGiven, facts::kSmiPasswordDisabled}) {
    SCOPED_TRACE(int(smi));
    DriveBoard t({"drive.ahci0.user=owner"});
    ASSERT_EQ(t.Unlock("ahci0", kUser, Pw("owner")), EFI_SUCCESS);
    t.NoteSmmRecord();
    t.HandOver();
    t.OsHandsOver(smi, "ahci0", "wrong");
    t.board.S3Resume();
    EXPECT_TRUE(Reads(t.Drive("ahci0"))) << "SMM still unlocks with the owner's password";
    EXPECT_EQ(t.Drive("ahci0").Now().session.attemptsLeft, 5u) << "no wrong password tried";
  }
}

TEST(DriveThief, CannotFindAnErasedDrivesUserPasswordInNvramOrSmm) {
  DriveBoard t;
  ASSERT_EQ(t.Set("ahci0", kUser, Pw("owner")), EFI_SUCCESS);
  ASSERT_EQ(t.Erase("ahci0", kUser, Pw("owner")), EFI_SUCCESS);
  const auto record = t.Variable(facts::kAhci0Variable);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(Bytes(record->begin() + facts::kRecordUser, record->begin() + facts::kRecordUser + 32), Bytes(32, 0));
  for (const auto& [where, kept] : t.board.Disks().SmmHandler().KeptPasswords()) EXPECT_FALSE(kept.hasUser);
}

// --- What owners lost ------------------------------------------------------------------------------------------------

TEST(DriveOwner, KeepsTheMasterPasswordThroughAnErase) {
  DriveBoard t;
  ASSERT_EQ(t.Set("ahci0", kMaster, Pw("owner-m"), 0x1234), EFI_SUCCESS);
  ASSERT_EQ(t.Set("ahci0", kUser, Pw("owner")), EFI_SUCCESS);
  ASSERT_EQ(t.Erase("ahci0", kUser, Pw("owner")), EFI_SUCCESS);
  ASSERT_EQ(t.Set("ahci0", kUser, Pw("owner2")), EFI_SUCCESS);
  EXPECT_EQ(t.Unlock("ahci0", kMaster, Pw("owner-m")), EFI_SUCCESS) << "the drive kept it, and so did the record";
  t.Reboot();
  EXPECT_EQ(t.Unlock("ahci0", kMaster, Pw("owner-m")), EFI_SUCCESS);
}

TEST(DriveOwner, PassesTheMasterCheckWhateverTheMasterPasswordEndsIn) {
  const Password key = drivetest::KeyStream();
  // Its last character equals the key's at that place: it scrambles to zero, as the slot's padding does.
  const std::string master = std::string("ab") + char(key[2]);
  ASSERT_TRUE(std::isprint(static_cast<unsigned char>(master[2])));
  DriveBoard t;
  ASSERT_EQ(t.Set("ahci0", kMaster, Pw(master)), EFI_SUCCESS);
  ASSERT_EQ(t.Set("ahci0", kUser, Pw("owner")), EFI_SUCCESS);  // the record's length is now the user's
  EXPECT_EQ(t.Unlock("ahci0", kMaster, Pw(master)), EFI_SUCCESS);
  ASSERT_EQ(t.Set("ahci0", kMaster, Pw(master)), EFI_SUCCESS);  // saved last: its length is on record
  EXPECT_EQ(t.Unlock("ahci0", kMaster, Pw(master)), EFI_SUCCESS);
  EXPECT_EQ(t.Unlock("ahci0", kMaster, Pw("ab")), EFI_DEVICE_ERROR) << "shorter than the length on record";
}

TEST(DriveOwner, IsNeverLeftWithADriveAndARecordThatDisagreeWhenTheStoreIsFull) {
  DriveBoard t({"drive.ide1.0.user=owner"});
  ASSERT_EQ(t.Unlock("ide1.0", kUser, Pw("owner")), EFI_SUCCESS);
  const auto stored = t.Variable(facts::kIde10Variable);
  FillVariableStore(t);
  // A new password cannot be stored: none is set on the drive, and the status says why.
  EXPECT_EQ(t.Set("ahci0", kUser, Pw("new")), EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(t.Drive("ahci0").Now().stored.enabled);
  EXPECT_FALSE(t.Variable(facts::kAhci0Variable).has_value());
  // The stored record cannot be emptied either: the drive keeps its password rather than a record that lies.
  const EFI_STATUS disabled = t.Disable("ide1.0", kUser, Pw("owner"));
  EXPECT_TRUE(t.Drive("ide1.0").Now().stored.enabled == EFI_ERROR(disabled));
  EXPECT_EQ(t.Variable(facts::kIde10Variable).has_value(), true);
  if (EFI_ERROR(disabled)) {
    EXPECT_EQ(t.Variable(facts::kIde10Variable), stored);
  }
  t.Reboot();
  EXPECT_EQ(t.Drive("ahci0").SecurityStatus(), facts::kSecurityDisabled) << "no drive locked without a record";
}

}  // namespace
