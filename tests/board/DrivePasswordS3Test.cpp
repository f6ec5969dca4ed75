// The drive password story on the simulated board, boot after boot: passwords set on an AHCI and an IDE drive, the
// drives locked after the reboot and unlocked at the prompt, then S3: the drives lose power and lock, the resume
// replays the boot script, whose write to the SMI command port has the SMM handler unlock them with what it was given,
// and the drives read again with no prompt.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "DriveBoard.h"

namespace {

using namespace drivetest;

constexpr const char* kDrives[] = {"ahci0", "ide1.0"};

// One sector as the operating system would read it after the resume: straight from the drive, no firmware.
Bytes ReadSector(sim::AtaDrive& drive, uint8_t lba) {
  sim::AtaCommand read;
  read.command = 0x24;  // READ SECTORS EXT
  read.sectorCount = 1;
  read.lbaLow = lba;
  Bytes data(512);
  if (!drive.DataIn(read, data.data(), data.size())) return {};
  return data;
}

EFI_STATUS WriteThroughBlockIo(DriveBoard& t, const char* drive, EFI_LBA lba, const Bytes& data) {
  size_t i = 0;
  EFI_BLOCK_IO_PROTOCOL* blockIo = t.Bus(drive, &i).BlockIo(i);
  if (blockIo == nullptr) return EFI_NOT_FOUND;
  return t.Call([&] { return blockIo->WriteBlocks(blockIo, blockIo->Media->MediaId, lba, data.size(), data.data()); });
}

std::string PasswordOf(const char* drive) { return std::string("pw-for-") + drive; }

TEST(DrivePasswordStory, PasswordsSurviveRebootAndS3WithTheSmmUnlock) {
  DriveBoard t;

  // Boot 1: the prompt sets a user password on both drives, which carry data.
  for (const char* drive : kDrives) {
    ASSERT_EQ(WriteThroughBlockIo(t, drive, 7, Bytes(512, uint8_t(drive[0]))), EFI_SUCCESS) << drive;
    ASSERT_EQ(t.Set(drive, kUser, Pw(PasswordOf(drive))), EFI_SUCCESS) << drive;
  }
  EXPECT_EQ(t.PasswordVariables(), 2u);

  // Boot 2: both drives come up locked; nothing reads them.
  t.Reboot();
  for (const char* drive : kDrives) {
    SCOPED_TRACE(drive);
    UINT16 status = 0;
    ASSERT_EQ(t.Status(drive, &status), EFI_SUCCESS);
    EXPECT_EQ(status, facts::kSecurityLocked);
    EXPECT_FALSE(t.HasBlockIo(drive));
    EXPECT_TRUE(ReadSector(t.Drive(drive), 7).empty());
  }
  // A wrong guess at the prompt costs one attempt; the right password unlocks, is stored and goes to SMM.
  EXPECT_EQ(t.Unlock("ahci0", kUser, Pw("pw-for-ahci1")), EFI_DEVICE_ERROR);
  EXPECT_EQ(t.Drive("ahci0").Now().session.attemptsLeft, 4u);
  t.Mark();
  for (const char* drive : kDrives) ASSERT_EQ(t.Unlock(drive, kUser, Pw(PasswordOf(drive))), EFI_SUCCESS) << drive;
  EXPECT_EQ(t.Smis(), (Bytes{facts::kSmiPasswordGiven, facts::kSmiPasswordGiven}));
  EXPECT_TRUE(t.HasBlockIo("ide1.0")) << "connected again after the unlock";
  for (const char* drive : kDrives) EXPECT_EQ(ReadSector(t.Drive(drive), 7), Bytes(512, uint8_t(drive[0])));
  // Before the boot goes on, the prompt freezes the drives.
  for (const char* drive : kDrives) ASSERT_EQ(t.Freeze(drive), EFI_SUCCESS) << drive;
  EXPECT_EQ(t.board.Disks().SmmHandler().KeptPasswords().size(), 2u);
  // SMM has what it keeps; the shared record, boot-services pool that later code and then the operating system can
  // read however the boot ends, holds no password.
  const uint8_t* record = t.SmmRecord();
  EXPECT_EQ(drivetest::ReadAt<uint32_t>(record, 0), facts::kSmmSignature) << "the record itself stays";
  EXPECT_EQ(Bytes(record + facts::kSmmUser, record + facts::kSmmUser + 32), Bytes(32, 0));
  EXPECT_EQ(Bytes(record + facts::kSmmMaster, record + facts::kSmmMaster + 32), Bytes(32, 0));

  // Suspend and resume: the drives lose power and lock; the boot script raises SMI 0xD1 and SMM unlocks them.
  t.SuspendAndResume();
  EXPECT_EQ(t.Smis(), Bytes{facts::kSmiResumeUnlock}) << "from the replayed boot script";
  EXPECT_EQ(t.board.Disks().SmmHandler().LastResumeUnlocks(), 2u);
  for (const char* drive : kDrives) {
    SCOPED_TRACE(drive);
    EXPECT_EQ(t.Drive(drive).SecurityStatus(), facts::kSecurityEnabledFrozen) << "unlocked, and frozen again by SMM";
    EXPECT_EQ(ReadSector(t.Drive(drive), 7), Bytes(512, uint8_t(drive[0])));
    EXPECT_TRUE(t.board.Log().Contains("SMI 0xD1: " + std::string(drive)));
  }
  EXPECT_EQ(t.Drive("ahci0").Now().session.attemptsLeft, 5u) << "a fresh counter, no guess at resume";

  // Nothing of the passwords went to the log.
  for (const char* drive : kDrives) EXPECT_FALSE(t.board.Log().Contains(PasswordOf(drive)));
}

// A thief with the machine: the drives are locked, nobody types their passwords, yet the stored ones are in NVRAM.
// Freezing them (as the prompt does when it is skipped) and a suspend and resume must leave them locked and unread,
// with no password sent to them: nothing was proven in this boot.
TEST(DrivePasswordStory, LockedDriveFrozenAndResumedStaysLocked) {
  DriveBoard t;
  for (const char* drive : kDrives) {
    ASSERT_EQ(WriteThroughBlockIo(t, drive, 3, Bytes(512, 0xC5)), EFI_SUCCESS) << drive;
    ASSERT_EQ(t.Set(drive, kUser, Pw(PasswordOf(drive))), EFI_SUCCESS) << drive;
  }
  t.Reboot();  // a power cycle: SMRAM is empty, the drives are locked
  t.Mark();
  for (const char* drive : kDrives) EXPECT_EQ(t.Freeze(drive), EFI_DEVICE_ERROR) << "a locked drive is not frozen";
  EXPECT_TRUE(t.Smis().empty()) << "no stored password goes to SMM";
  EXPECT_TRUE(t.board.Disks().SmmHandler().KeptPasswords().empty());

  t.SuspendAndResume();
  EXPECT_EQ(t.Smis(), Bytes{facts::kSmiResumeUnlock});
  EXPECT_EQ(t.board.Disks().SmmHandler().LastResumeUnlocks(), 0u);
  for (const char* drive : kDrives) {
    SCOPED_TRACE(drive);
    EXPECT_EQ(t.Drive(drive).SecurityStatus(), facts::kSecurityLocked);
    EXPECT_TRUE(ReadSector(t.Drive(drive), 3).empty());
    EXPECT_EQ(t.Drive(drive).Now().session.attemptsLeft, 5u) << "no password was tried on it";
  }
}

TEST(DrivePasswordStory, ResumeUnlocksOnlyWhatSmmWasGiven) {
  struct Case {
    const char* what;
    std::vector<std::string> profile;
    bool unlockAtPrompt;
    bool ahciUnlocked, ideUnlocked;
  };
  const Case cases[] = {
      {"the IDE controller keeps its passwords from SMM", {"ide-smm-handover=0"}, true, true, false},
      {"nothing unlocked at the prompt this boot: SMRAM is empty", {}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> profile = c.profile;
    for (const char* drive : kDrives) profile.push_back(std::string("drive.") + drive + ".user=" + PasswordOf(drive));
    DriveBoard t(profile);
    if (c.unlockAtPrompt) {
      for (const char* drive : kDrives) ASSERT_EQ(t.Unlock(drive, kUser, Pw(PasswordOf(drive))), EFI_SUCCESS);
    }
    t.SuspendAndResume();
    EXPECT_EQ(t.Smis(), Bytes{facts::kSmiResumeUnlock});
    // SMM freezes what it opened; a locked drive takes no freeze.
    const UINT16 open = facts::kSecurityEnabledFrozen;
    EXPECT_EQ(t.Drive("ahci0").SecurityStatus(), c.ahciUnlocked ? open : facts::kSecurityLocked);
    EXPECT_EQ(t.Drive("ide1.0").SecurityStatus(), c.ideUnlocked ? open : facts::kSecurityLocked);
    EXPECT_EQ(ReadSector(t.Drive("ide1.0"), 0).empty(), !c.ideUnlocked);
  }
}

// A warm reset keeps the drives powered: an AHCI drive with software settings preservation comes up as it was (open,
// and frozen when the boot before froze it), one without it and an IDE drive get a hardware reset and come up locked.
// A cold reset or a power off locks them all. SMRAM starts empty after any reset.
TEST(DrivePasswordStory, WhatEachResetLeavesOpen) {
  struct Case {
    const char* what;
    std::function<void(DriveBoard&)> reset;
    UINT16 ahci0;  // the others come up locked every time
  };
  const Case cases[] = {
      {"the OS resets warm", [](DriveBoard& t) { t.RebootBy(EfiResetWarm); }, facts::kSecurityEnabledFrozen},
      {"the OS resets cold", [](DriveBoard& t) { t.RebootBy(EfiResetCold); }, facts::kSecurityLocked},
      {"the OS powers off", [](DriveBoard& t) { t.RebootBy(EfiResetShutdown); }, facts::kSecurityLocked},
      {"firmware: reset register 0x06", [](DriveBoard& t) { t.ResetRegisterReboot(0x06); }, facts::kSecurityUnlocked},
      {"firmware: reset register 0x04", [](DriveBoard& t) { t.ResetRegisterReboot(0x04); }, facts::kSecurityUnlocked},
      {"firmware: reset register 0x0E", [](DriveBoard& t) { t.ResetRegisterReboot(0x0E); }, facts::kSecurityLocked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DriveBoard t({"drives=ahci0,ahci1,ide1.0", "drive.ahci1.ssp=0", "drive.ahci0.user=pw-0", "drive.ahci1.user=pw-1",
                  "drive.ide1.0.user=pw-i"});
    for (const auto& [drive, password] : {std::pair("ahci0", "pw-0"), {"ahci1", "pw-1"}, {"ide1.0", "pw-i"}}) {
      ASSERT_EQ(t.Unlock(drive, kUser, Pw(password)), EFI_SUCCESS) << drive;
    }
    c.reset(t);
    EXPECT_EQ(t.Drive("ahci0").SecurityStatus(), c.ahci0);
    EXPECT_EQ(t.Drive("ahci1").SecurityStatus(), facts::kSecurityLocked) << "COMRESET without preservation";
    EXPECT_EQ(t.Drive("ide1.0").SecurityStatus(), facts::kSecurityLocked) << "RESET- on the IDE channel";
    EXPECT_TRUE(t.board.Disks().SmmHandler().KeptPasswords().empty()) << "SMRAM is empty after any reset";
  }
}

// The warm-reboot story: the drive that came up open is handed over at ready-to-boot with its stored password, so an
// S3 resume opens it again; a locked one is opened at the resume only when the prompt unlocked it in this boot.
TEST(DrivePasswordStory, WarmRebootKeepsTheOpenDriveOpenThroughS3) {
  DriveBoard t({"drives=ahci0,ahci1,ide1.0", "drive.ahci1.ssp=0", "drive.ahci0.user=pw-0", "drive.ahci1.user=pw-1",
                "drive.ide1.0.user=pw-i"});
  for (const auto& [drive, password] : {std::pair("ahci0", "pw-0"), {"ahci1", "pw-1"}, {"ide1.0", "pw-i"}}) {
    ASSERT_EQ(t.Unlock(drive, kUser, Pw(password)), EFI_SUCCESS) << drive;
  }
  t.RebootBy(EfiResetWarm);
  ASSERT_EQ(t.Drive("ahci0").SecurityStatus(), facts::kSecurityEnabledFrozen);
  EXPECT_TRUE(ReadSector(t.Drive("ahci0"), 0).size() == 512) << "open with no prompt: the prompt must still check it";
  ASSERT_EQ(t.Unlock("ahci1", kUser, Pw("pw-1")), EFI_SUCCESS);
  t.Mark();
  t.ReadyToBoot();
  // The frozen, open drive is handed over with its stored password; ahci1 was by its unlock (without preservation a
  // freeze hands nothing over), ide1.0 not at all.
  const std::vector<uint8_t> smis = t.Smis();
  EXPECT_EQ(std::count(smis.begin(), smis.end(), facts::kSmiPasswordGiven), 1) << "ahci0 at the freeze";
  EXPECT_EQ(t.board.Disks().SmmHandler().KeptPasswords().size(), 2u);
  t.SuspendAndResume();
  EXPECT_EQ(t.Drive("ahci0").SecurityStatus(), facts::kSecurityEnabledFrozen) << "reopened by SMM, and frozen";
  EXPECT_EQ(t.Drive("ahci1").SecurityStatus(), facts::kSecurityEnabledFrozen);
  EXPECT_EQ(t.Drive("ide1.0").SecurityStatus(), facts::kSecurityLocked) << "nobody unlocked it in this boot";
}

// A record without the user password (another tool put the drive's on it) but with the owner's master password:
// after a warm reset the freeze hands SMM the master password, whose length is on record only when it was saved
// last, and the resume opens the drive (level high) with it.
TEST(DrivePasswordStory, WarmRebootHandsOverTheMasterPasswordWhenNoUserOneIsStored) {
  const std::pair<const char*, std::function<void(DriveBoard&)>> cases[] = {
      {"the master saved last", [](DriveBoard&) {}},
      {"an emptied user slot saved last",
       [](DriveBoard& t) {
         ASSERT_EQ(t.Set("ahci0", kUser, Pw("pw")), EFI_SUCCESS);
         ASSERT_EQ(t.Disable("ahci0", kUser, Pw("pw")), EFI_SUCCESS);
       }},
  };
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    DriveBoard t;
    ASSERT_EQ(t.Set("ahci0", 0x0001, Pw("owner-m")), EFI_SUCCESS);
    steps(t);
    ASSERT_TRUE(t.OsSetsPassword("ahci0", false, "other"));
    t.RebootBy(EfiResetWarm);
    ASSERT_EQ(t.Drive("ahci0").SecurityStatus(), facts::kSecurityEnabledFrozen);
    t.SuspendAndResume();
    const auto& kept = t.board.Disks().SmmHandler().KeptPasswords();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_FALSE(kept.begin()->second.hasUser);
    EXPECT_TRUE(kept.begin()->second.hasMaster);
    EXPECT_EQ(ReadSector(t.Drive("ahci0"), 0).size(), 512u) << "the resume unlocked the drive";
  }
}

}  // namespace
