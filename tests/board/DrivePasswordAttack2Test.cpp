// Ways in that a second review of the drive password driver found, one test each, named as the attack it stops. The
// one still disabled needs the platform to close it; its comment says why.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "DriveBoard.h"

namespace {

using drivetest::DriveBoard;
using drivetest::Pw;
using Bytes = std::vector<uint8_t>;

constexpr UINT16 kUser = 0x0000;
constexpr UINT16 kMaster = 0x0001;

bool Reads(sim::AtaDrive& drive) {
  sim::AtaCommand read;
  read.command = 0x24;  // READ SECTORS EXT, as any code with the controller could send it
  read.sectorCount = 1;
  Bytes data(512);
  return drive.DataIn(read, data.data(), data.size());
}

// A thief takes a suspended (S3) machine. Resuming it, the SMM handler unlocks the owner's drive as it should; at the
// operating system's lock screen the thief picks "restart" (a warm reset, which any lock screen offers). The AHCI
// drive keeps software settings preservation on, so it comes through the COMRESET unlocked, and the next boot, with
// the thief's boot order, an application of the thief's or no prompt at all, reads it without any password: the
// driver starts on a drive that is open although nobody proved a password in this boot, and leaves it open (it only
// freezes it, which stops new passwords, not reads). Fails at the Reads check, and stays disabled: it is open, and the
// driver cannot close it. Only a reset locks an unlocked drive (no ATA command takes SEC5 or SEC6 back to SEC4), and
// the bus driver's records give the driver security data-out, PIO data-in and non-data commands, no COMRESET. SET
// FEATURES turning software settings preservation off does not lock the drive by itself: it only makes the next link
// reset lock it, and done before the hand-over it would also lock the drive under the running operating system at
// its first link reset. What closes it is the platform's: its bus driver turning SSP off and resetting the link of
// every drive that comes up enabled and unlocked before the boot options run, or a password prompt that asks for
// every enabled drive, locked or not, and lets the boot go on only when UnlockPassword accepts the password.
TEST(DriveThief, DISABLED_CannotReadASuspendedMachinesDriveByResumingAndRestartingWarm) {
  DriveBoard t({"drive.ahci0.user=owner"});
  ASSERT_EQ(t.Unlock("ahci0", kUser, Pw("owner")), EFI_SUCCESS);
  t.SuspendAndResume();
  ASSERT_TRUE(Reads(t.Drive("ahci0"))) << "the resume unlocked the owner's drive";
  // The thief restarts from the lock screen; the next boot reaches the point where a prompt would run.
  t.board.ResetByOperatingSystem(EfiResetWarm);
  t.Start();
  EXPECT_FALSE(Reads(t.Drive("ahci0"))) << "the drive reads with no password given in this boot";
  constexpr uint16_t kLockedBit = 0x0004;
  EXPECT_EQ(t.Drive("ahci0").SecurityStatus() & kLockedBit, kLockedBit) << "locked again";
}

// The owner's user password ends in the character the scramble key has at that place (one printable character in
// about 95 does, for each password length), so its last stored byte is zero, like the slot's padding. The owner then
// sets a master password, the record's last save, so the user length is not on record. After a warm reset by the
// operating system the drive comes up open and the freeze hands SMM the stored user password "ending at its last
// non-zero byte": one character short. At the next S3 resume SMM sends that wrong password: the drive stays locked
// under the running operating system, an attempt is used up at every resume, and after five the drive is locked out
// until a power cycle. Fails today at the Reads and attempts checks: RestorePasswordToSmm (PasswordStorage.cpp)
// guesses the length of the slot not saved last from its trailing zeros; the record has to keep the length of
// each slot (or the hand-over must not guess).
TEST(DriveOwner, IsUnlockedOnResumeAfterAWarmResetWhateverTheUserPasswordEndsIn) {
  const drivetest::Password key = drivetest::KeyStream();
  const std::string user = std::string("ab") + char(key[2]);
  ASSERT_TRUE(std::isprint(static_cast<unsigned char>(user[2])));
  DriveBoard t;
  ASSERT_EQ(t.Set("ahci0", kUser, Pw(user)), EFI_SUCCESS);
  ASSERT_EQ(t.Set("ahci0", kMaster, Pw("owner-m")), EFI_SUCCESS);
  t.RebootBy(EfiResetWarm);
  ASSERT_EQ(t.Drive("ahci0").SecurityStatus(), facts::kSecurityEnabledFrozen) << "open through the warm reset";
  t.SuspendAndResume();
  EXPECT_TRUE(Reads(t.Drive("ahci0"))) << "the resume unlocked the drive";
  EXPECT_EQ(t.Drive("ahci0").Now().session.attemptsLeft, 5u) << "no wrong password tried";
  EXPECT_EQ(drivetest::ReadAt<uint16_t>(t.HandedOver(), facts::kSmmControl), kUser) << "SMM sees bit 0 and 8 only";
}

// The check of a password given for a drive that came through a warm reset open (and frozen: the drive cannot be
// asked) compares it with the stored one. The user password's length is kept with the record when a master save
// follows, so a key-matched last character can be neither dropped nor added; a record an earlier build stored
// (without that length) still lets its owner in and still unlocks the drive on resume.
TEST(DriveOwner, FrozenDriveCheckTakesTheStoredPasswordAndNoneOneKeyCharacterLongerOrShorter) {
  const drivetest::Password key = drivetest::KeyStream();
  const std::string user = std::string("ab") + char(key[2]);
  const std::string longest = "abcdefghijklmnopqrstuvwxyz01234" + std::string(1, char(key[31]));
  struct Case {
    const char* what;
    std::string stored;
    bool earlierBuildsRecord;
    std::string given;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"the owner's", user, false, user, EFI_SUCCESS},
      {"its key-matched last character dropped", user, false, "ab", EFI_DEVICE_ERROR},
      {"a key-matched character added", user, false, user + char(key[3]), EFI_DEVICE_ERROR},
      {"the owner's, in an earlier build's record", user, true, user, EFI_SUCCESS},
      {"the owner's, 32 characters", longest, false, longest, EFI_SUCCESS},
      {"31 of its 32", longest, false, longest.substr(0, 31), EFI_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DriveBoard t;
    ASSERT_EQ(t.Set("ahci0", kUser, Pw(c.stored)), EFI_SUCCESS);
    ASSERT_EQ(t.Set("ahci0", kMaster, Pw("owner-m")), EFI_SUCCESS);
    if (c.earlierBuildsRecord) {
      Bytes record = *t.Variable(facts::kAhci0Variable);
      record[facts::kRecordControl + 1] = 0;  // the master bit only, as earlier builds stored it
      t.PlantVariable(facts::kAhci0Variable, record, facts::kBootServiceNonVolatile);
    }
    t.RebootBy(EfiResetWarm);
    ASSERT_EQ(t.Drive("ahci0").SecurityStatus(), facts::kSecurityEnabledFrozen);
    EXPECT_EQ(t.Unlock("ahci0", kUser, Pw(c.given)), c.expected);
  }
}

// An earlier build's record (no user length kept) still hands the user password over for the resume.
TEST(DriveOwner, IsUnlockedOnResumeAfterAWarmResetWithAnEarlierBuildsRecord) {
  const drivetest::Password key = drivetest::KeyStream();
  ASSERT_NE(key[4], uint8_t('r')) << "a password whose last character is not the key's there";
  DriveBoard t;
  ASSERT_EQ(t.Set("ahci0", kUser, Pw("owner")), EFI_SUCCESS);
  ASSERT_EQ(t.Set("ahci0", kMaster, Pw("owner-m")), EFI_SUCCESS);
  Bytes record = *t.Variable(facts::kAhci0Variable);
  ASSERT_EQ(drivetest::ReadAt<uint16_t>(record.data(), facts::kRecordControl), kMaster | 5 << 10);
  record[facts::kRecordControl + 1] = 0;
  t.PlantVariable(facts::kAhci0Variable, record, facts::kBootServiceNonVolatile);
  t.RebootBy(EfiResetWarm);
  t.SuspendAndResume();
  EXPECT_TRUE(Reads(t.Drive("ahci0")));
  EXPECT_EQ(t.Drive("ahci0").Now().session.attemptsLeft, 5u);
}

// A thief takes a suspended (S3) machine whose owner unlocked the drive on port 0, pulls that drive and puts in a
// device of his own (a drive with a password of his, a modified drive or a bus analyser) before resuming. The boot
// script raises the resume SMI and the SMM handler sends SECURITY UNLOCK with the owner's password, in the clear, to
// whatever answers on that port: the thief's device reads it. (The same hand-over with two of the owner's drives
// swapped between their places tries each drive's password on the other: an attempt used up at every resume.)
// Fails today at the attempts check, the thief's drive having been sent an UNLOCK: nothing ties a kept password to
// the drive it was proven on. SendPasswordToSmm (PasswordStorage.cpp) hands over the place only, not the drive's
// identity (IDENTIFY serial number and model), and the SMM stand-in's UnlockOnResume (sim/modules/DrivePasswordSmm.cpp)
// sends the password to the drive at that place without checking it is the same one.
TEST(DriveThief, CannotLearnTheOwnersPasswordBySwappingTheDriveDuringS3) {
  DriveBoard t({"drive.ahci0.user=owner"});
  ASSERT_EQ(t.Unlock("ahci0", kUser, Pw("owner")), EFI_SUCCESS);
  t.HandOver();
  sim::AtaDrive& port0 = t.Drive("ahci0");
  sim::AtaDrive::Identity thiefs;
  thiefs.model = "THIEF ATA DISK";
  thiefs.serial = "THIEF00000001";
  port0 = sim::AtaDrive(thiefs, sim::DriveMedium::InMemory(port0.Medium().Sectors()));
  port0.Preset(sim::AtaDrive::Password::User, Pw("thief"), false, sim::AtaDrive::kFactoryMasterIdentifier);
  port0.PowerCycle();
  ASSERT_EQ(port0.SecurityStatus(), facts::kSecurityLocked);
  t.board.S3Resume();
  EXPECT_EQ(t.Drive("ahci0").Now().session.attemptsLeft, 5u) << "the thief's drive was sent a password to compare";
  EXPECT_EQ(t.board.Disks().SmmHandler().LastResumeUnlocks(), 0u);
}

// The owner's two drives swap places while the machine sleeps: neither is sent the other's password (each would use
// up an attempt at every resume), and each drive's hand-over names it by the digest of its IDENTIFY serial number and
// model, computed here from the drive's words as a platform's SMM handler would.
TEST(DriveThief, SwappedDrivesAreNotSentEachOthersPasswordOnResume) {
  DriveBoard t({"drives=ahci0,ahci1", "drive.ahci0.user=owner0", "drive.ahci1.user=owner1"});
  for (const char* drive : {"ahci0", "ahci1"}) {
    SCOPED_TRACE(drive);
    ASSERT_EQ(t.Unlock(drive, kUser, Pw(std::string("owner") + drive[4])), EFI_SUCCESS);
    const auto words = t.Drive(drive).IdentifyWords();
    Bytes expected(16, 0);
    for (size_t j = 0; j < 60; ++j) {
      const size_t byte = j < 20 ? 20 + j : 54 + (j - 20);  // serial number, words 10-19; model, words 27-46
      const uint8_t b = uint8_t(words[byte / 2] >> (byte % 2 * 8));
      expected[j % 16] = uint8_t(expected[j % 16] * 31 + b);
    }
    const uint8_t* seen = t.HandedOver();
    EXPECT_EQ(Bytes(seen + 83, seen + 99), expected);
  }
  t.HandOver();
  std::swap(t.Drive("ahci0"), t.Drive("ahci1"));
  t.board.S3Resume();
  EXPECT_EQ(t.board.Disks().SmmHandler().LastResumeUnlocks(), 0u);
  for (const char* drive : {"ahci0", "ahci1"}) {
    EXPECT_EQ(t.Drive(drive).Now().session.attemptsLeft, 5u) << drive;
    EXPECT_FALSE(Reads(t.Drive(drive))) << drive;
  }
  // Put back in their places, each is unlocked again at the next resume.
  std::swap(t.Drive("ahci0"), t.Drive("ahci1"));
  t.board.S3Resume();
  EXPECT_EQ(t.board.Disks().SmmHandler().LastResumeUnlocks(), 2u);
}

// A drive put in the place of another while the boot runs and unlocked there with its own master password: SMM keeps
// that one only, not the user password it kept for the drive before, which it would send on resume first.
TEST(DriveOwner, AnotherDriveInThePlaceIsUnlockedOnResumeWithItsOwnPassword) {
  DriveBoard t({"drive.ahci0.user=owner"});
  ASSERT_EQ(t.Unlock("ahci0", kUser, Pw("owner")), EFI_SUCCESS);
  sim::AtaDrive& port0 = t.Drive("ahci0");
  sim::AtaDrive::Identity other;
  other.serial = "OTHER0000002";
  other.settingsPreservation = false;  // no freeze hand-over of the record, which is the place's, not the drive's
  port0 = sim::AtaDrive(other, sim::DriveMedium::InMemory(port0.Medium().Sectors()));
  port0.Preset(sim::AtaDrive::Password::User, Pw("other-u"), false, sim::AtaDrive::kFactoryMasterIdentifier);
  port0.Preset(sim::AtaDrive::Password::Master, Pw("other-m"), false, 0x1234);
  ASSERT_EQ(t.Unlock("ahci0", kMaster, Pw("other-m")), EFI_SUCCESS);
  t.SuspendAndResume();
  EXPECT_TRUE(Reads(t.Drive("ahci0")));
  EXPECT_EQ(t.Drive("ahci0").Now().session.attemptsLeft, 5u) << "the drive before's password not tried on it";
}

// A thief with the powered-off machine and a locked drive calls EraseUnit with master password guesses, as many as he
// likes: every one reaches the drive as SECURITY ERASE UNIT, and a failed ERASE UNIT compare uses up no attempt (the
// drive model's choice), so the five attempts per power cycle do not bound them. The master password is often the
// same on every drive of a fleet, and the owner's user password on both of his drives: a hit costs this drive's
// data but opens the others. Fails today at the guesses-sent check: EraseUnit (SecurityCommands.cpp) sends every
// guess, where it (or the drive, sim/hw/AtaDrive.cpp, as a drive that counts failed erase compares does) must stop
// after the drive's five attempts.
TEST(DriveThief, CannotGuessPasswordsWithoutLimitThroughEraseUnit) {
  DriveBoard t({"drive.ahci0.master=owner-m", "drive.ahci0.user=owner"});
  ASSERT_EQ(t.Drive("ahci0").SecurityStatus(), facts::kSecurityLocked);
  t.Mark();
  for (int i = 0; i < 20; ++i) {
    EXPECT_NE(t.Erase("ahci0", kMaster, Pw("guess" + std::to_string(i))), EFI_SUCCESS);
  }
  unsigned sent = 0;
  for (uint8_t code : t.CommandCodes("ahci0")) sent += code == facts::kAtaEraseUnit;
  EXPECT_LE(sent, 5u) << "erase guesses sent to the drive in one power cycle";
  EXPECT_NE(t.Erase("ahci0", kMaster, Pw("owner-m")), EFI_SUCCESS) << "the twenty-first guess still tells a hit";
}

// The driver's own limit: five refused erases of a drive in one boot, then EFI_ACCESS_DENIED with nothing sent, the
// stored record and SMM untouched. Each drive has its count; the owner's unlock does not start it again; the next
// boot does.
TEST(DriveThief, EraseUnitIsRefusedAfterFiveRefusedErasesOfTheDriveInThisBoot) {
  for (int refusals : {4, 5}) {
    SCOPED_TRACE(refusals);
    DriveBoard t({"drive.ahci0.master=owner-m", "drive.ahci0.user=owner", "drive.ide1.0.master=other-m"});
    for (int i = 0; i < refusals; ++i) EXPECT_EQ(t.Erase("ahci0", kMaster, Pw("guess")), EFI_DEVICE_ERROR);
    ASSERT_EQ(t.Unlock("ahci0", kUser, Pw("owner")), EFI_SUCCESS);
    const auto stored = t.Variable(facts::kAhci0Variable);
    t.Mark();
    if (refusals < 5) {
      EXPECT_EQ(t.Erase("ahci0", kMaster, Pw("owner-m")), EFI_SUCCESS) << "the fifth still reaches the drive";
      EXPECT_EQ(t.Erase("ahci0", kMaster, Pw("owner-m")), EFI_SUCCESS) << "a completed erase is not counted";
      continue;
    }
    EXPECT_EQ(t.Erase("ahci0", kMaster, Pw("owner-m")), EFI_ACCESS_DENIED) << "the unlock started nothing again";
    EXPECT_TRUE(t.Commands("ahci0").empty());
    EXPECT_TRUE(t.Smis().empty());
    EXPECT_EQ(t.Variable(facts::kAhci0Variable), stored);
    EXPECT_EQ(t.Drive("ahci0").SecurityStatus(), facts::kSecurityUnlocked);
    EXPECT_EQ(t.Erase("ide1.0", kMaster, Pw("other-m")), EFI_SUCCESS) << "another drive keeps its own count";
    t.Reboot();
    EXPECT_EQ(t.Erase("ahci0", kMaster, Pw("owner-m")), EFI_SUCCESS) << "a new boot counts anew";
  }
}

// The counts of eight drives are kept; a ninth drive's erase, with all eight holding refusals, is refused unsent
// rather than counted nowhere.
TEST(DriveThief, CannotOutrunTheEraseCountsWithMoreDrives) {
  std::vector<std::string> profile;
  std::string drives = "drives=";
  std::vector<std::string> names;
  for (int port = 0; port < 8; ++port) names.push_back("ahci" + std::to_string(port));
  names.push_back("ide0.0");
  for (const std::string& name : names) {
    drives += (drives.size() > 7 ? "," : "") + name;
    profile.push_back("drive." + name + ".user=owner");
  }
  profile.insert(profile.begin(), drives);
  DriveBoard t(profile);
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    t.Mark();
    EXPECT_EQ(t.Erase(names[i], kUser, Pw("guess")), i < 8 ? EFI_DEVICE_ERROR : EFI_ACCESS_DENIED);
    EXPECT_EQ(t.Commands(names[i]).empty(), i >= 8);
  }
}

// Boot-time code that stops the bus driver and starts it again gets a new interface for the drive, not five more
// guesses: the count belongs to the drive.
TEST(DriveThief, CannotStartTheEraseCountAgainByReconnectingTheController) {
  DriveBoard t({"drive.ahci0.master=owner-m", "drive.ahci0.user=owner"});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t.Erase("ahci0", kMaster, Pw("guess")), EFI_DEVICE_ERROR);
  size_t index = 0;
  sim::DiskBus& bus = t.Bus("ahci0", &index);
  t.board.RunInBoot([&] { bus.Stop(t.board.Core()); });
  ASSERT_EQ(t.Security("ahci0"), nullptr);
  auto* hook = static_cast<DRIVE_SECURITY_HOOK_PROTOCOL*>(
      t.board.Core().Handles().FindFirst(facts::kDriveSecurityHookGuid)->interface);
  ASSERT_EQ(t.Call([&] { return hook->InstallDriveSecurity(t.Record("ahci0"), 1); }), EFI_SUCCESS);
  ASSERT_NE(t.Security("ahci0"), nullptr);
  t.Mark();
  EXPECT_EQ(t.Erase("ahci0", kMaster, Pw("owner-m")), EFI_ACCESS_DENIED);
  EXPECT_TRUE(t.Commands("ahci0").empty());
}

}  // namespace
