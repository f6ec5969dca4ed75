// Ways in that a review of the drive password driver found around its freezes and its warm-reset handling, one test
// each, named as the attack it stops; the comment above each says how the attack went and what stops it now.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "DriveBoard.h"

namespace {

using namespace drivetest;

// A UEFI shell, or any application that starts the operating system's loader itself, ends the boot without a
// ready-to-boot signal. With a freeze at ready-to-boot only, the operating system got the owner's unlocked drive,
// and a drive without a password, open to SECURITY SET PASSWORD: it replaced the owner's user password (the owner
// locked out at the next power cycle) or put one on the other drive. The freeze before exit-boot-services stops it.
TEST(DriveThief, OperatingSystemCannotSetPasswordsWhenTheBootSkipsReadyToBoot) {
  DriveBoard t({"drive.ahci0.user=owner"});
  ASSERT_EQ(t.Unlock("ahci0", kUser, Pw("owner")), EFI_SUCCESS);
  t.HandOverWithoutReadyToBoot();
  EXPECT_FALSE(t.OsSetsPassword("ahci0", false, "os-pw"));
  EXPECT_FALSE(t.OsSetsPassword("ide1.0", false, "os-pw"));
  EXPECT_TRUE(t.Drive("ahci0").PasswordIs(sim::AtaDrive::Password::User, Pw("owner")));
  EXPECT_FALSE(t.Drive("ide1.0").Now().stored.enabled);
}

// The same through a password prompt that runs after ready-to-boot (a pre-boot authentication application started
// as a boot option: the boot manager signals ready-to-boot before it starts it), which unlocks the drive and then
// starts the loader: the ready-to-boot freeze has run already; the one before exit-boot-services freezes the drive
// the prompt opened.
TEST(DriveThief, OperatingSystemCannotSetPasswordsOnADriveUnlockedAfterReadyToBoot) {
  DriveBoard t({"drive.ahci0.user=owner"});
  t.ReadyToBoot();
  ASSERT_EQ(t.Unlock("ahci0", kUser, Pw("owner")), EFI_SUCCESS);
  t.HandOverWithoutReadyToBoot();
  EXPECT_FALSE(t.OsSetsPassword("ahci0", false, "os-pw"));
  EXPECT_TRUE(t.Drive("ahci0").PasswordIs(sim::AtaDrive::Password::User, Pw("owner")));
}

// A disk bus driver stopped before ready-to-boot (DisconnectController of the controller, as a boot manager or a
// shell's disconnect does) takes the drive's interface away through UninstallDriveSecurity; the freezes walk only
// installed interfaces, so a drive released open would reach the operating system unfrozen: the operating system
// replaces the owner's password, or puts one on the drive that had none. The driver freezes it before it lets go.
TEST(DriveThief, OperatingSystemCannotSetPasswordsOnADriveWhoseControllerWasStopped) {
  DriveBoard t({"drive.ahci0.user=owner"});
  ASSERT_EQ(t.Unlock("ahci0", kUser, Pw("owner")), EFI_SUCCESS);
  for (const char* drive : {"ahci0", "ide1.0"}) {
    size_t i = 0;
    sim::DiskBus& bus = t.Bus(drive, &i);
    t.Call([&] {
      bus.Stop(t.board.Core());
      return EFI_SUCCESS;
    });
    ASSERT_EQ(t.Security(drive), nullptr) << drive;
  }
  t.HandOver();
  EXPECT_FALSE(t.OsSetsPassword("ahci0", false, "os-pw"));
  EXPECT_FALSE(t.OsSetsPassword("ide1.0", false, "os-pw"));
  EXPECT_TRUE(t.Drive("ahci0").PasswordIs(sim::AtaDrive::Password::User, Pw("owner")));
  EXPECT_FALSE(t.Drive("ide1.0").Now().stored.enabled);
}

// The owner set the user password at maximum, then a master password (so the record's last save, and its Control,
// is the master slot). The operating system resets the board warm: the drive comes up open and frozen, and the
// freeze at ready-to-boot handed SMM the stored password of the slot the record's Control names - the master one
// only. At maximum the master password does not unlock: every S3 resume leaves the drive locked under the running
// operating system (its disk gone) until the board is power-cycled and the prompt asked again. The freeze now hands
// over the stored user password whenever there is one.
TEST(DriveThief, OperatingSystemCannotMakeTheResumeUnlockFailByAWarmReset) {
  // The user password's length is not on record: it ends at the slot's last non-zero byte, the whole slot at most.
  for (const std::string& user : {std::string("owner"), std::string("o"), std::string(32, 'u')}) {
    SCOPED_TRACE(user);
    DriveBoard t;
    ASSERT_EQ(t.Set("ahci0", kUser | kMaximum, Pw(user)), EFI_SUCCESS);
    ASSERT_EQ(t.Set("ahci0", kMaster, Pw("owner-m")), EFI_SUCCESS);
    t.RebootBy(EfiResetWarm);
    ASSERT_EQ(t.Drive("ahci0").SecurityStatus(), facts::kSecurityEnabledFrozen | facts::kSecurityMaximum);
    t.SuspendAndResume();
    const auto& kept = t.board.Disks().SmmHandler().KeptPasswords();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept.begin()->second.hasUser) << "SMM was handed the user password";
    EXPECT_TRUE(Reads(t.Drive("ahci0"))) << "the resume unlocked the drive";
  }
}

// After a warm reset by the operating system the drive comes up open and frozen. The prompt checks the owner's
// password with UnlockPassword, as README asks it to for every drive whose security is enabled; a frozen drive
// refuses DISABLE PASSWORD and SET PASSWORD whatever the password, so the check cannot ask the drive: the password is
// checked against the stored user slot, all of it, and against its length where the record holds it.
TEST(DriveThief, OperatingSystemCannotMakeTheOwnersPasswordFailTheCheckByAWarmReset) {
  struct Case {
    const char* name;
    std::function<void(DriveBoard&)> stored;  // after the owner's unlock, before the warm reset
    std::vector<std::pair<const char*, bool>> checks;
  };
  const Case cases[] = {
      {"the user slot saved last",
       [](DriveBoard&) {},
       {{"wrong", false}, {"owne", false}, {"owner1", false}, {"", false}, {"owner", true}}},
      {"the master slot saved last (the user length not on record)",
       [](DriveBoard& t) { ASSERT_EQ(t.Set("ahci0", kMaster, Pw("owner-m")), EFI_SUCCESS); },
       {{"wrong", false}, {"owne", false}, {"owner-m", false}, {"owner", true}}},
      {"nothing stored", [](DriveBoard& t) { t.DeleteVariable(facts::kAhci0Variable); }, {{"owner", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriveBoard t({"drive.ahci0.user=owner"});
    ASSERT_EQ(t.Unlock("ahci0", kUser, Pw("owner")), EFI_SUCCESS);
    c.stored(t);
    t.RebootBy(EfiResetWarm);
    ASSERT_EQ(t.Drive("ahci0").SecurityStatus(), facts::kSecurityEnabledFrozen);
    for (const auto& [password, passes] : c.checks) {
      EXPECT_EQ(t.Unlock("ahci0", kUser, Pw(password)), passes ? EFI_SUCCESS : EFI_DEVICE_ERROR) << password;
    }
    EXPECT_TRUE(t.Drive("ahci0").PasswordIs(sim::AtaDrive::Password::User, Pw("owner")));
  }
}

}  // namespace
