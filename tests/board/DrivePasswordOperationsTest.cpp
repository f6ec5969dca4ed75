// DrivePasswordDxe's seven operations on the simulated board, called as the password prompt calls them: the ATA
// commands the drives get, what the drives then are, the scrambled password variables, the SMM record and the SMIs.
#include <gtest/gtest.h>

#include <cctype>

#include "DriveBoard.h"

namespace {

using namespace drivetest;

// Copies a whole 32-byte slot, so comparisons cover the zero padding too and leftovers behind a
// short password show up. The record must reach 32 bytes past the offset: the master slot at 38
// ends exactly at 70.
Password SlotOf(const uint8_t* record, size_t offset) {
  Password p;
  std::memcpy(p.data(), record + offset, p.size());
  return p;
}

// The length is a 32-bit value at offset 2, right behind the 16-bit control word, so it is not
// aligned to its own size.
uint32_t LengthIn(const Bytes& record) { return ReadAt<uint32_t>(record.data(), facts::kRecordLength); }
uint16_t ControlIn(const Bytes& record) { return ReadAt<uint16_t>(record.data(), facts::kRecordControl); }

// --- SetPassword -------------------------------------------------------------------------------------------------

TEST(DrivePasswordSet, UserPasswordReachesTheDriveSmmAndNvramScrambled) {
  // One row for each bus type, with the variable name and PCI location that the default board's
  // drive must produce.
  struct Case {
    const char* drive;
    const char16_t* variable;
    uint8_t busMode, pciDevice, pciFunction;
  };
  for (const Case& c :
       {Case{"ahci0", facts::kAhci0Variable, 1, 17, 0}, Case{"ide1.0", facts::kIde10Variable, 0, 20, 1}}) {
    SCOPED_TRACE(c.drive);
    DriveBoard t;
    ASSERT_EQ(t.Set(c.drive, kUser, Pw("user-pw-1")), EFI_SUCCESS);

    // Passing true includes the IDENTIFY commands, which the default list leaves out. They matter
    // here because the driver refreshes its copy both before and after setting the password.
    const auto all = t.Commands(c.drive, true);
    ASSERT_EQ(all.size(), 3u) << "IDENTIFY, SET PASSWORD, IDENTIFY";
    EXPECT_EQ(all[0].command, facts::kAtaIdentify);
    EXPECT_EQ(all[1].command, facts::kAtaSetPassword);
    EXPECT_EQ(all[1].control, 0x0000);
    EXPECT_EQ(all[1].bytes, 512u);
    EXPECT_EQ(all[2].command, facts::kAtaIdentify);
    EXPECT_TRUE(t.Drive(c.drive).PasswordIs(sim::AtaDrive::Password::User, Pw("user-pw-1")));
    UINT16 status = 0;
    EXPECT_EQ(t.Status(c.drive, &status), EFI_SUCCESS);
    EXPECT_EQ(status, facts::kSecurityUnlocked) << "the IDENTIFY copy was read again";

    EXPECT_EQ(t.Smis(), Bytes{facts::kSmiPasswordGiven});
    // HandedOver() shows the record as SMM received it, SmmRecord() the live one. The password
    // must be in the first and gone from the second, so it does not linger in boot services memory
    // after the SMI.
    const uint8_t* smm = t.HandedOver();
    EXPECT_EQ(ReadAt<uint32_t>(smm, 0), facts::kSmmSignature);
    EXPECT_EQ(SlotOf(smm, facts::kSmmUser), Pw("user-pw-1"));
    EXPECT_EQ(SlotOf(t.SmmRecord(c.drive), facts::kSmmUser), Password{}) << "emptied again once SMM has it";
    EXPECT_EQ(ReadAt<uint32_t>(t.SmmRecord(c.drive), 0), facts::kSmmSignature) << "the drive's description stays";
    EXPECT_EQ(ReadAt<uint16_t>(smm, facts::kSmmControl), 0);
    EXPECT_EQ(smm[facts::kSmmBusMode], c.busMode);
    EXPECT_EQ(smm[facts::kSmmPciBus], 0);
    EXPECT_EQ(smm[facts::kSmmPciDevice], c.pciDevice);
    EXPECT_EQ(smm[facts::kSmmPciFunction], c.pciFunction);
    // The bus mode decides which location fields count: port and multiplier port for AHCI,
    // register blocks and device number for IDE. The fields of the other kind are not compared.
    if (c.busMode != 0) {
      EXPECT_EQ(smm[facts::kSmmAhciPort], 0);
      EXPECT_EQ(smm[facts::kSmmAhciMultiplierPort], 0);
    } else {
      EXPECT_EQ(ReadAt<uint16_t>(smm, facts::kSmmIdeValue1), facts::kSecondaryCommandBlock);
      EXPECT_EQ(ReadAt<uint16_t>(smm, facts::kSmmIdeValue2), facts::kSecondaryControlBlock);
      EXPECT_EQ(smm[facts::kSmmIdeDevice], 0);
    }

    const auto record = t.Variable(c.variable);
    ASSERT_TRUE(record.has_value());
    ASSERT_EQ(record->size(), facts::kPasswordRecordSize);
    EXPECT_EQ(ControlIn(*record), 0);
    // "user-pw-1" has nine characters. The stored length says how many bytes of the slot are
    // scrambled; the padding behind them stays zero, which is why Unscrambled needs the length.
    EXPECT_EQ(LengthIn(*record), 9u);
    EXPECT_NE(SlotOf(record->data(), facts::kRecordUser), Pw("user-pw-1")) << "not in the clear";
    EXPECT_EQ(Unscrambled(*record, facts::kRecordUser, 9), Pw("user-pw-1"));
    EXPECT_EQ(SlotOf(record->data(), facts::kRecordMaster), Password{});
    EXPECT_EQ(t.PasswordVariables(), 1u);
  }
}

TEST(DrivePasswordSet, MasterPasswordGetsAnIdentifierAndStaysOutOfSmm) {
  struct Case {
    UINT16 given;
    UINT16 sent;
  };
  // A caller that passes identifier 0 gets 0xFFFE sent in its place, while a non-zero one such as
  // 0x4321 goes out unchanged. The drive starts with 0x1234, so either result is a visible change.
  for (const Case& c : {Case{0, 0xFFFE}, Case{0x4321, 0x4321}}) {
    DriveBoard t({"drive.ahci0.master-id=0x1234"});
    ASSERT_EQ(t.Set("ahci0", kMaster, Pw("master"), c.given), EFI_SUCCESS);
    const auto commands = t.Commands("ahci0");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].control, kMaster);
    EXPECT_EQ(commands[0].identifier, c.sent);
    // IDENTIFY word 92 is where an ATA drive reports its master password identifier, so this
    // confirms that the drive took the value and not just that it was sent.
    EXPECT_EQ(t.Drive("ahci0").IdentifyWords()[92], c.sent);
    EXPECT_TRUE(t.Smis().empty()) << "no hand-over of a master password";
    const auto record = t.Variable(facts::kAhci0Variable);
    ASSERT_TRUE(record.has_value()) << "but it is saved";
    EXPECT_EQ(ControlIn(*record), kMaster);
    EXPECT_EQ(LengthIn(*record), 6u);
    EXPECT_EQ(Unscrambled(*record, facts::kRecordMaster, 6), Pw("master"));
    EXPECT_EQ(SlotOf(record->data(), facts::kRecordUser), Password{});
  }
}

// The control word is masked with 0x0101 on its way out: 0xFFFE & 0x0101 = 0x0100, a user password
// at maximum level. The saved record gets the masked value too, not what the caller passed.
TEST(DrivePasswordSet, OnlyTheMasterAndLevelBitsOfTheControlWordGoOut) {
  DriveBoard t;
  ASSERT_EQ(t.Set("ahci0", 0xFFFE, Pw("pw")), EFI_SUCCESS);
  ASSERT_EQ(t.Commands("ahci0").size(), 1u);
  EXPECT_EQ(t.Commands("ahci0")[0].control, kMaximum);
  // 0x0023 for enabled and unlocked plus 0x0100 for the level makes 0x0123.
  EXPECT_EQ(t.Drive("ahci0").SecurityStatus(), facts::kSecurityUnlocked | facts::kSecurityMaximum);
  EXPECT_EQ(ControlIn(*t.Variable(facts::kAhci0Variable)), kMaximum);
}

TEST(DrivePasswordSet, SavingAMasterPasswordKeepsTheStoredUserPassword) {
  DriveBoard t;
  ASSERT_EQ(t.Set("ahci0", kUser, Pw("u1")), EFI_SUCCESS);
  ASSERT_EQ(t.Set("ahci0", kMaster, Pw("m-22")), EFI_SUCCESS);
  const auto record = *t.Variable(facts::kAhci0Variable);
  EXPECT_EQ(ControlIn(record), kMaster | 2 << 10) << "the user password's length in bits 10 to 15";
  EXPECT_EQ(LengthIn(record), 4u) << "the last save's length";
  EXPECT_EQ(Unscrambled(record, facts::kRecordUser, 2), Pw("u1"));
  EXPECT_EQ(Unscrambled(record, facts::kRecordMaster, 4), Pw("m-22"));
}

// The passwords are stored for the firmware alone. A record that an earlier build stored with runtime access (which
// any program of the operating system can read) is rewritten without it at the next save, in the same format.
TEST(DrivePasswordSet, StoredRecordIsHiddenFromTheOperatingSystem) {
  DriveBoard t;
  ASSERT_EQ(t.Set("ahci0", kUser, Pw("u1")), EFI_SUCCESS);
  const Bytes earlier = *t.Variable(facts::kAhci0Variable);
  // Puts the same bytes back with attributes 7 (non-volatile, boot services and runtime access),
  // as a record that the operating system could read.
  t.PlantVariable(facts::kAhci0Variable, earlier, facts::kPersistent);

  // Saving the other kind of password makes the result telling: the user slot can only survive if
  // the save read the planted record before replacing it.
  ASSERT_EQ(t.Set("ahci0", kMaster, Pw("m-22")), EFI_SUCCESS);
  const sim::Variable* v = t.board.Variables().Find(facts::kAhci0Variable, facts::kDrivePasswordVariableGuid);
  ASSERT_NE(v, nullptr);
  // UEFI's SetVariable refuses to write an existing variable with different attributes, so
  // changing them takes a delete first.
  EXPECT_EQ(v->attributes, facts::kBootServiceNonVolatile);
  ASSERT_EQ(v->data.size(), facts::kPasswordRecordSize);
  EXPECT_EQ(Unscrambled(v->data, facts::kRecordUser, 2), Pw("u1")) << "the earlier record was read and kept";
  EXPECT_EQ(Unscrambled(v->data, facts::kRecordMaster, 4), Pw("m-22"));
}

TEST(DrivePasswordSet, RefusedCommandLeavesNvramAndSmmAlone) {
  DriveBoard t;
  // The freeze goes straight to the drive, past the driver. Its IDENTIFY copy therefore knows
  // nothing of it, and the refusal comes from the drive itself.
  ASSERT_TRUE(t.Drive("ahci0").NonData([] {
    sim::AtaCommand freeze;
    freeze.command = facts::kAtaFreezeLock;
    return freeze;
  }()));
  EXPECT_EQ(t.Set("ahci0", kUser, Pw("pw")), EFI_DEVICE_ERROR);
  EXPECT_FALSE(t.Variable(facts::kAhci0Variable).has_value());
  EXPECT_TRUE(t.Smis().empty());
  UINT16 status = 0;
  t.Status("ahci0", &status);
  EXPECT_EQ(status, facts::kSecurityFrozen) << "read again after the refused command";
}

// The key runs over 29 characters and starts again: the 30th character of the key is never used.
TEST(DrivePasswordSet, ThirtyTwoCharacterPasswordIsStoredWholeAndTheKeyRepeatsAfter29) {
  DriveBoard t;
  const std::string text = "abcdefghijklmnopqrstuvwxyz+-*/=%";
  // Thirty-two characters fill the slot completely, leaving no zero byte at the end. This is the
  // longest password the record can hold, and the first three positions past the key's period are
  // covered with it.
  ASSERT_EQ(text.size(), 32u);
  ASSERT_EQ(t.Set("ahci0", kUser, Pw(text)), EFI_SUCCESS);
  const auto record = *t.Variable(facts::kAhci0Variable);
  EXPECT_EQ(LengthIn(record), 32u);
  Password k;
  // Scrambling is a byte-wise XOR, so XORing the stored bytes with the known password gives back
  // the key stream.
  for (size_t j = 0; j < 32; ++j) k[j] = uint8_t(record[facts::kRecordUser + j] ^ uint8_t(text[j]));
  // With a period of 29, index 29 falls on key character 0, index 30 on 1 and index 31 on 2.
  EXPECT_EQ(k[29], k[0]);
  EXPECT_EQ(k[30], k[1]);
  EXPECT_EQ(k[31], k[2]);
  std::string key;
  for (size_t j = 0; j < 29; ++j) {
    EXPECT_TRUE(std::isprint(k[j])) << "key character " << j << " is printable ASCII";
    key.push_back(char(k[j]));
  }
  EXPECT_EQ(k, drivetest::KeyStream()) << "one key for every record";

  // Neither the password nor the key reaches the boot log.
  const std::string log = t.board.Log().Text();
  EXPECT_EQ(log.find(text), std::string::npos);
  // Searching for the first eight key characters finds a partial print of the key as well. The log
  // line expected below also proves that the log covers this save, so the missing matches are not
  // due to an empty log.
  EXPECT_EQ(log.find(key.substr(0, 8)), std::string::npos);
  EXPECT_NE(log.find("SetVariable \"8912897\" DrivePasswordVariable NV+BS, 70 bytes: EFI_SUCCESS, data not shown"),
            std::string::npos);
}

TEST(DrivePasswordSet, VariableIsNamedByTheDrivesLocation) {
  struct Case {
    std::vector<std::string> profile;
    const char* drive;
    const char16_t* name;
  };
  // The name is a 32-bit value printed as signed decimal: bus from bit 24, device from bit 19,
  // function from bit 16, port or channel from bit 12, multiplier port or device number from bit
  // 4, mode at the bottom. For ahci3.2 on 0:17.0 that is 0x00883021, or 8925217. From bus 128 on
  // the top bit is set and the number turns negative: 0xFFFF1000 prints as -61440.
  const Case cases[] = {
      {{}, "ahci0", u"8912897"},
      {{}, "ide1.0", u"10555392"},
      {{"drives=ahci3.2"}, "ahci3.2", u"8925217"},
      {{"drives=ide0.1"}, "ide0.1", u"10551312"},
      {{"ahci-pci=128:0.0"}, "ahci0", u"-2147483647"},
      {{"ide-pci=255:31.7"}, "ide1.0", u"-61440"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::FromUtf16(c.name));
    DriveBoard t(c.profile);
    ASSERT_EQ(t.Set(c.drive, kUser, Pw("pw")), EFI_SUCCESS);
    EXPECT_TRUE(t.Variable(c.name).has_value());
    EXPECT_EQ(t.PasswordVariables(), 1u);
  }
}

TEST(DrivePasswordSet, IdeControllerWithoutTheSmmFlagHandsNothingOver) {
  DriveBoard t({"ide-smm-handover=0"});
  // The AHCI drive fills the shared record first. Without that, an untouched record and a wrongly
  // cleared one could look the same in the comparison below.
  ASSERT_EQ(t.Set("ahci0", kUser, Pw("first")), EFI_SUCCESS);
  const Bytes before(t.SmmRecord(), t.SmmRecord() + facts::kSmmRecordSize);
  // Mark() makes the SMI and command lists start afresh, so the hand-over for the AHCI drive does
  // not count against the IDE drive.
  t.Mark();
  ASSERT_EQ(t.Set("ide1.0", kUser, Pw("pw")), EFI_SUCCESS);
  EXPECT_TRUE(t.Smis().empty());
  EXPECT_EQ(Bytes(t.SmmRecord(), t.SmmRecord() + facts::kSmmRecordSize), before);
  EXPECT_TRUE(t.Variable(facts::kIde10Variable).has_value());
}

TEST(DrivePasswordSet, FailedIdentifyKeepsTheCopyRatherThanGarbage) {
  DriveBoard t;
  size_t i = 0;
  // Every IDENTIFY from here on fails, while SET PASSWORD still works. The password is set
  // although the refresh is not, and the set reports success.
  t.Bus("ahci0", &i).RefuseCommand(facts::kAtaIdentify);
  ASSERT_EQ(t.Set("ahci0", kUser, Pw("pw")), EFI_SUCCESS);
  UINT16 status = 0;
  ASSERT_EQ(t.Status("ahci0", &status), EFI_SUCCESS);
  EXPECT_EQ(status, facts::kSecurityDisabled) << "the copy from before the command";
  // Command code 0 lifts the refusal again.
  t.Bus("ahci0", &i).RefuseCommand(0);
  // The status goes from the stale 0x0021 straight to 0x002B, enabled and frozen: this refresh
  // brings in both the earlier set and the freeze.
  ASSERT_EQ(t.Freeze("ahci0"), EFI_SUCCESS) << "ends with a refresh that works again";
  ASSERT_EQ(t.Status("ahci0", &status), EFI_SUCCESS);
  EXPECT_EQ(status, facts::kSecurityEnabledFrozen);
}

// The SMM record names an AHCI drive by its port and multiplier port, and so does the variable name: the board's
// controller has the southbridge's eight ports, all named apart.
TEST(DrivePasswordSet, AhciPortAndMultiplierPortReachSmmAndTheVariableName) {
  struct Case {
    const char* drive;
    const char16_t* name;
    uint8_t port, multiplier;
  };
  const Case cases[] = {
      {"ahci3.2", u"8925217", 3, 2},
      {"ahci7.15", u"8941809", 7, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drive);
    DriveBoard t({std::string("drives=") + c.drive});
    ASSERT_EQ(t.Set(c.drive, kUser, Pw("pw")), EFI_SUCCESS);
    EXPECT_TRUE(t.Variable(c.name).has_value());
    EXPECT_EQ(t.PasswordVariables(), 1u);
    const uint8_t* smm = t.HandedOver();
    EXPECT_EQ(smm[facts::kSmmAhciPort], c.port);
    EXPECT_EQ(smm[facts::kSmmAhciMultiplierPort], c.multiplier);
    EXPECT_EQ(smm[facts::kSmmBusMode], 1);
  }
  // Past the southbridge's ports the board has none.
  sim::BoardProfile profile = sim::BoardProfile::Default();
  std::string error;
  EXPECT_FALSE(profile.Set("drives", "ahci8", &error));
  EXPECT_TRUE(profile.Set("drives", "ahci7", &error)) << error;
}

// The SMM record names the drive's controller by its PCI bus, device and function, wherever the controller sits.
TEST(DrivePasswordSet, SmmRecordNamesTheControllersPciLocation) {
  struct Case {
    const char* profile;
    const char* drive;
    uint8_t bus, device, function;
  };
  // The rows include the highest bus, device and function (255, 31, 7) and one with three
  // different non-trivial values (5, 17, 3), so a truncated or swapped field cannot pass.
  const Case cases[] = {
      {"ahci-pci=128:0.0", "ahci0", 128, 0, 0},
      {"ahci-pci=5:17.3", "ahci0", 5, 17, 3},
      {"ide-pci=255:31.7", "ide1.0", 255, 31, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    DriveBoard t({c.profile});
    ASSERT_EQ(t.Set(c.drive, kUser, Pw("pw")), EFI_SUCCESS);
    const uint8_t* smm = t.SmmRecord(c.drive);
    EXPECT_EQ(smm[facts::kSmmPciBus], c.bus);
    EXPECT_EQ(smm[facts::kSmmPciDevice], c.device);
    EXPECT_EQ(smm[facts::kSmmPciFunction], c.function);
  }
}

// Bit 1 of the IDE controller's flags byte alone decides: every other bit set does not let a password through, bit 1
// alone does.
TEST(DrivePasswordSet, OnlyBitOneOfTheIdeControllerFlagsLetsPasswordsGoToSmm) {
  struct Case {
    uint8_t flags;
    bool handedOver;
  };
  const uint8_t bit = facts::kIdeSmmHandoverFlag;
  // With bit 1 as the flag, the first row is 0xFD, the second 0x02. The third has all bits set,
  // showing that the others do not block the hand-over either.
  for (const Case& c : {Case{uint8_t(~bit), false}, Case{bit, true}, Case{0xFF, true}}) {
    SCOPED_TRACE(int(c.flags));
    DriveBoard t({"drives=ide1.0"});
    // The device record holds a pointer to its controller's record. Changing the flags byte in
    // place there affects what the driver reads at the next set.
    auto* controller = ReadAt<uint8_t*>(t.Record("ide1.0"), facts::kIdeController);
    controller[facts::kIdeControllerFlags] = c.flags;
    ASSERT_EQ(t.Set("ide1.0", kUser, Pw("pw")), EFI_SUCCESS);
    EXPECT_EQ(t.Smis(), c.handedOver ? Bytes{facts::kSmiPasswordGiven} : Bytes{});
    // The IDE drive is alone on this board, so nobody else fills the SMM record. A missing
    // signature thus means that it was not even prepared for a hand-over.
    EXPECT_EQ(ReadAt<uint32_t>(t.SmmRecord("ide1.0"), 0) == facts::kSmmSignature, c.handedOver);
  }
}

// An IDE drive is addressed by its device number in bit 4 of the device byte, in every command that carries one: a
// slave's IDENTIFY refresh and freeze commands reach the slave, not the master beside it.
TEST(DrivePasswordSet, IdeCommandsCarryTheDrivesDeviceByte) {
  struct Case {
    const char* drive;
    uint8_t deviceByte;
  };
  for (const Case& c : {Case{"ide1.0", facts::kIdeMasterDeviceByte}, Case{"ide1.1", facts::kIdeSlaveDeviceByte}}) {
    SCOPED_TRACE(c.drive);
    // Both drives share the channel, so a command with the wrong device byte would be carried out
    // by the neighbour instead of failing.
    DriveBoard t({"drives=ide1.0,ide1.1"});
    ASSERT_EQ(t.Set(c.drive, kUser, Pw("pw")), EFI_SUCCESS);
    UINT16 status = 0;
    ASSERT_EQ(t.Status(c.drive, &status), EFI_SUCCESS);
    // The neighbour has no password and would report 0x0021, so 0x0023 can only come from the
    // drive just set.
    EXPECT_EQ(status, facts::kSecurityUnlocked) << "IDENTIFY read from this drive";
    t.Mark();
    ASSERT_EQ(t.Freeze(c.drive), EFI_SUCCESS);
    const auto commands = t.Commands(c.drive, true);
    ASSERT_EQ(commands.size(), 3u) << "FREEZE LOCK, DEVICE CONFIGURATION FREEZE LOCK, IDENTIFY";
    EXPECT_EQ(commands[0].command, facts::kAtaFreezeLock);
    EXPECT_EQ(commands[0].features, 0);
    EXPECT_EQ(commands[1].command, facts::kAtaDeviceConfiguration);
    EXPECT_EQ(commands[1].features, facts::kAtaConfigurationFreezeLock);
    EXPECT_EQ(commands[2].command, facts::kAtaIdentify);
    // A wrong device byte in a freeze would leave the intended drive open, which is why the byte
    // is compared for all three commands and not for the refresh alone.
    for (const sim::DiskCommand& command : commands)
      EXPECT_EQ(command.deviceByte, c.deviceByte) << int(command.command);
    EXPECT_EQ(t.Drive(c.drive).SecurityStatus(), facts::kSecurityEnabledFrozen);
  }
}

// --- UnlockPassword ----------------------------------------------------------------------------------------------

TEST(DrivePasswordUnlock, LockedDriveIsUnlockedHandedOverSavedAndAnIdeDriveConnected) {
  for (const char* drive : {"ahci0", "ide1.0"}) {
    SCOPED_TRACE(drive);
    const bool ide = std::string(drive) == "ide1.0";
    // The profile gives the drive a user password from the start, so it comes up locked, as after
    // a power cycle.
    DriveBoard t({std::string("drive.") + drive + ".user=secret"});
    EXPECT_FALSE(t.HasBlockIo(drive)) << "locked: nothing to read";
    UINT16 status = 0;
    t.Status(drive, &status);
    EXPECT_EQ(status, facts::kSecurityLocked);

    ASSERT_EQ(t.Unlock(drive, kUser, Pw("secret")), EFI_SUCCESS);
    const auto commands = t.Commands(drive);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].command, facts::kAtaUnlock);
    EXPECT_EQ(commands[0].control, kUser);
    EXPECT_EQ(t.Drive(drive).SecurityStatus(), facts::kSecurityUnlocked);
    t.Status(drive, &status);
    EXPECT_EQ(status, facts::kSecurityUnlocked);
    EXPECT_EQ(t.Smis(), Bytes{facts::kSmiPasswordGiven});
    EXPECT_EQ(SlotOf(t.HandedOver(), facts::kSmmUser), Pw("secret"));
    EXPECT_EQ(SlotOf(t.SmmRecord(drive), facts::kSmmUser), Password{});
    const auto record = t.Variable(ide ? facts::kIde10Variable : facts::kAhci0Variable);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(Unscrambled(*record, facts::kRecordUser, 6), Pw("secret"));
    // For the AHCI drive the operation ends with the unlock; its block I/O is still missing
    // afterwards. The log check below confirms that the connect call makes the difference.
    EXPECT_EQ(t.HasBlockIo(drive), ide) << "only the IDE path connects the controller again";
    EXPECT_EQ(t.board.Log().Contains("ConnectController(handle #"), ide);
  }
}

TEST(DrivePasswordUnlock, WrongPasswordsCountDownToTheDrivesLockOut) {
  DriveBoard t({"drive.ahci0.user=secret"});
  for (unsigned attempt = 1; attempt <= 5; ++attempt) {
    EXPECT_EQ(t.Unlock("ahci0", kUser, Pw("guess")), EFI_DEVICE_ERROR);
    // The drive's counter starts at 5 and drops by one for each wrong guess, reaching 0 on the
    // fifth.
    EXPECT_EQ(t.Drive("ahci0").Now().session.attemptsLeft, 5 - attempt);
    UINT16 status = 0;
    t.Status("ahci0", &status);
    // On the fifth miss the expired bit joins the locked state: 0x0027 | 0x0010 = 0x0037.
    EXPECT_EQ(status, attempt < 5 ? facts::kSecurityLocked : facts::kSecurityLocked | facts::kSecurityExpired);
  }
  EXPECT_EQ(t.Unlock("ahci0", kUser, Pw("secret")), EFI_DEVICE_ERROR) << "locked out until the next power cycle";
  EXPECT_TRUE(t.Smis().empty());
  EXPECT_FALSE(t.Variable(facts::kAhci0Variable).has_value());
  // The attempt counter is reset by a power cycle, so the same password that was just refused
  // works after it.
  t.Reboot();
  EXPECT_EQ(t.Unlock("ahci0", kUser, Pw("secret")), EFI_SUCCESS);
}

// A check must never weaken what it checks: the password comes back at the level the drive reported, so that the
// master password still cannot open a drive its owner set to maximum.
TEST(DrivePasswordUnlock, UserPasswordOnAnOpenDriveIsCheckedByDisableThenSetAtTheDrivesLevel) {
  for (const UINT16 level : {kMaximum, UINT16(0)}) {
    SCOPED_TRACE(level);
    DriveBoard t({"drive.ahci0.master=vendor-m"});
    ASSERT_EQ(t.Set("ahci0", kUser | level, Pw("pw")), EFI_SUCCESS);
    const auto stored = t.Variable(facts::kAhci0Variable);
    t.Mark();
    ASSERT_EQ(t.Unlock("ahci0", kUser, Pw("pw")), EFI_SUCCESS);
    const auto commands = t.Commands("ahci0");
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].command, facts::kAtaDisablePassword);
    EXPECT_EQ(commands[0].control, 0);
    EXPECT_EQ(commands[1].command, facts::kAtaSetPassword);
    EXPECT_EQ(commands[1].control, level);
    EXPECT_EQ(commands[1].identifier, 0);
    EXPECT_EQ(t.Drive("ahci0").Now().stored.maximum, level != 0);
    EXPECT_TRUE(t.Smis().empty());
    EXPECT_EQ(t.Variable(facts::kAhci0Variable), stored);
    // After a power cycle the vendor's master password opens the drive only at level high.
    t.Reboot();
    EXPECT_EQ(t.Unlock("ahci0", kMaster, Pw("vendor-m")), level != 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS);
  }
  DriveBoard t;
  ASSERT_EQ(t.Set("ahci0", kUser, Pw("pw")), EFI_SUCCESS);

  t.Mark();
  EXPECT_EQ(t.Unlock("ahci0", kUser, Pw("nope")), EFI_DEVICE_ERROR);
  EXPECT_EQ(t.CommandCodes("ahci0"), Bytes{facts::kAtaDisablePassword}) << "no SET after a refused check";
}

// The check's SET failing after its DISABLE went through leaves the drive without a user password. The driver's copy
// of IDENTIFY must say so: a DISABLE with any master password, which such a drive takes without a compare, is then no
// proof of the owner's master password, and the default one is not set in its place.
TEST(DrivePasswordUnlock, FailedSetAfterTheCheckLeavesNoStaleProofForALaterDisable) {
  DriveBoard t({"drive.ahci0.master=factory-m"});
  ASSERT_EQ(t.Set("ahci0", kUser, Pw("pw")), EFI_SUCCESS);
  // The check's pool requests: the IDENTIFY refresh, the DISABLE's block, the SET's block.
  const unsigned before = t.board.InjectedFaults().Calls("AllocatePool");
  // FailNth counts from the board's start, so three is added to the calls made so far. That lets
  // the refresh and the DISABLE get their memory and starves the SET.
  t.board.InjectedFaults().FailNth("AllocatePool", before + 3, EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(EFI_ERROR(t.Unlock("ahci0", kUser, Pw("pw"))));
  ASSERT_EQ(t.Drive("ahci0").SecurityStatus(), facts::kSecurityDisabled) << "the DISABLE went through, the SET not";

  t.Mark();
  EXPECT_EQ(t.Disable("ahci0", kMaster, Pw("anything")), EFI_SUCCESS) << "the drive takes it without a compare";
  EXPECT_TRUE(t.Smis().empty()) << "nothing handed over or forgotten";
  // If the driver still believed in a user password, it would take this success as proof and send
  // a SET for the default master password after it.
  EXPECT_EQ(t.CommandCodes("ahci0"), Bytes{facts::kAtaDisablePassword}) << "no default master password set";
  EXPECT_TRUE(t.Drive("ahci0").PasswordIs(sim::AtaDrive::Password::Master, Pw("factory-m")));
}

// A master password given for an open drive is checked against the one stored for that very drive, never against
// what the shared SMM record last held (another drive's password, or nothing at all).
TEST(DrivePasswordUnlock, MasterPasswordOnAnOpenDriveMustBeTheOneStoredForIt) {
  DriveBoard t;
  // Both drives get a master password, the AHCI drive last. The other one is then available below
  // as a wrong guess that is nevertheless stored on this board.
  ASSERT_EQ(t.Set("ide1.0", kMaster, Pw("ide-master")), EFI_SUCCESS);
  ASSERT_EQ(t.Set("ahci0", kMaster, Pw("m-check")), EFI_SUCCESS);
  ASSERT_EQ(t.Set("ahci0", kUser, Pw("pw")), EFI_SUCCESS);  // saved last: the record's length is the user's
  auto* smm = const_cast<uint8_t*>(t.SmmRecord());
  // A character equal to the key's at its place scrambles to zero, as the slot's padding is.
  const Password key = drivetest::KeyStream();
  // "m-check" takes positions 0 to 6, so the added characters come from key positions 7 and 8.
  // XORed with the same key bytes they become zero, so the scrambled guess equals the stored slot
  // byte for byte. Only its length of 8 or 9 instead of 7 tells it apart.
  const std::string withKeyCharacters = "m-check" + std::string(1, char(key[7])) + char(key[8]);
  struct Case {
    const char* what;
    Password given;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"its own", Pw("m-check"), EFI_SUCCESS},
      {"a prefix", Pw("m-chec"), EFI_DEVICE_ERROR},
      {"longer", Pw("m-check!"), EFI_DEVICE_ERROR},
      // Characters equal to the key's at their place scramble to zero like the slot's padding: the slot cannot tell
      // these from the owner's, the master password's length kept when the user password was saved after it can.
      {"longer by the key's next character", Pw(withKeyCharacters.substr(0, 8)), EFI_DEVICE_ERROR},
      {"longer by the key's next two", Pw(withKeyCharacters), EFI_DEVICE_ERROR},
      {"empty, as the SMM record's slot starts", Password{}, EFI_DEVICE_ERROR},
      {"the other drive's", Pw("ide-master"), EFI_DEVICE_ERROR},
      {"the user password", Pw("pw"), EFI_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Whatever SMM was handed last is no evidence: make it the guess.
    std::memcpy(smm + facts::kSmmMaster, c.given.data(), c.given.size());
    t.Mark();
    EXPECT_EQ(t.Unlock("ahci0", kMaster, c.given), c.expected);
    // There is no command that checks a master password on an open drive without side effects
    // here, so the answer comes from the stored record alone and the drive hears nothing.
    EXPECT_TRUE(t.Commands("ahci0").empty());
    EXPECT_TRUE(t.Smis().empty());
  }
  // A drive with nothing stored for it accepts no master password at all, a prefix of the key included.
  DriveBoard fresh({"drive.ahci0.master=factory-m"});
  ASSERT_EQ(fresh.Set("ahci0", kUser, Pw("pw")), EFI_SUCCESS);
  EXPECT_EQ(fresh.Unlock("ahci0", kMaster, Pw("factory-m")), EFI_DEVICE_ERROR);
  EXPECT_EQ(fresh.Unlock("ahci0", kMaster, Password{}), EFI_DEVICE_ERROR);
  // A prefix of the key scrambles to zeros only, which is exactly what the empty master slot
  // contains. Comparing scrambled bytes would accept it, so an empty slot has to be refused as
  // such. The longest case, 29, is one full period of the key.
  for (size_t n : {1u, 4u, 29u}) {
    const std::string prefix(key.begin(), key.begin() + n);
    EXPECT_EQ(fresh.Unlock("ahci0", kMaster, Pw(prefix)), EFI_DEVICE_ERROR) << "the key's first " << n;
  }
}

// --- DisablePassword ---------------------------------------------------------------------------------------------

TEST(DrivePasswordDisable, DisabledUserPasswordIsForgottenEverywhere) {
  DriveBoard t;
  ASSERT_EQ(t.Set("ahci0", kUser, Pw("pw")), EFI_SUCCESS);
  t.Mark();
  ASSERT_EQ(t.Disable("ahci0", kUser, Pw("pw")), EFI_SUCCESS);
  ASSERT_EQ(t.Commands("ahci0").size(), 1u);
  EXPECT_EQ(t.Commands("ahci0")[0].command, facts::kAtaDisablePassword);
  EXPECT_EQ(t.Drive("ahci0").SecurityStatus(), facts::kSecurityDisabled);
  EXPECT_EQ(t.Smis(), Bytes{facts::kSmiPasswordDisabled});
  EXPECT_EQ(SlotOf(t.HandedOver(), facts::kSmmUser), Pw("pw")) << "the password that was disabled";
  EXPECT_EQ(SlotOf(t.SmmRecord(), facts::kSmmUser), Password{});
  const auto record = *t.Variable(facts::kAhci0Variable);
  EXPECT_EQ(ControlIn(record), kUser);
  EXPECT_EQ(LengthIn(record), 0u);
  EXPECT_EQ(SlotOf(record.data(), facts::kRecordUser), Password{}) << "nothing of it stays in NVRAM";
  for (const auto& [drive, kept] : t.board.Disks().SmmHandler().KeptPasswords()) EXPECT_FALSE(kept.hasUser);

  // A master password saved last keeps its length and slot on record.
  ASSERT_EQ(t.Set("ahci0", kUser, Pw("pw")), EFI_SUCCESS);
  ASSERT_EQ(t.Set("ahci0", kMaster, Pw("master-7")), EFI_SUCCESS);
  const auto before = *t.Variable(facts::kAhci0Variable);
  ASSERT_EQ(t.Disable("ahci0", kUser, Pw("pw")), EFI_SUCCESS);
  const auto after = *t.Variable(facts::kAhci0Variable);
  EXPECT_EQ(ControlIn(after), kMaster);
  EXPECT_EQ(LengthIn(after), 8u);
  EXPECT_EQ(SlotOf(after.data(), facts::kRecordMaster), SlotOf(before.data(), facts::kRecordMaster));
  EXPECT_EQ(SlotOf(after.data(), facts::kRecordUser), Password{});
}

TEST(DrivePasswordDisable, RefusedPasswordChangesNothingStored) {
  DriveBoard t;
  ASSERT_EQ(t.Set("ahci0", kUser, Pw("pw")), EFI_SUCCESS);
  const auto stored = t.Variable(facts::kAhci0Variable);
  t.Mark();
  EXPECT_EQ(t.Disable("ahci0", kUser, Pw("typo")), EFI_DEVICE_ERROR);
  // The stored record may be rewritten only after the drive has accepted the password. Clearing it
  // first would lose the valid one through a typing error.
  EXPECT_EQ(t.Variable(facts::kAhci0Variable), stored) << "the right password is still there for SMM";
  EXPECT_TRUE(t.Smis().empty());
  EXPECT_EQ(t.Drive("ahci0").SecurityStatus(), facts::kSecurityUnlocked);
}

TEST(DrivePasswordDisable, MasterPasswordDisableSetsTheDefaultMasterPasswordAgain) {
  DriveBoard t({"drive.ahci0.master=factory-m", "drive.ahci0.master-id=0x1234"});
  ASSERT_EQ(t.Set("ahci0", kUser, Pw("pw")), EFI_SUCCESS);
  t.Mark();
  ASSERT_EQ(t.Disable("ahci0", kMaster, Pw("factory-m")), EFI_SUCCESS);
  const auto commands = t.Commands("ahci0");
  // Once the drive has accepted the master password and dropped the user one, a SET PASSWORD with
  // identifier 1 follows. The order matters, because the first command is the proof that the
  // second depends on.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].command, facts::kAtaDisablePassword);
  EXPECT_EQ(commands[0].control, kMaster);
  EXPECT_EQ(commands[1].command, facts::kAtaSetPassword);
  EXPECT_EQ(commands[1].control, kMaster);
  EXPECT_EQ(commands[1].identifier, 1);
  // One SMI per step: 0xD2 for the disabled password, then 0xD0 for the default master password.
  // HandedOver() below therefore shows the record of the second.
  EXPECT_EQ(t.Smis(), (Bytes{facts::kSmiPasswordDisabled, facts::kSmiPasswordGiven}));

  sim::AtaDrive& drive = t.Drive("ahci0");
  EXPECT_EQ(drive.SecurityStatus(), facts::kSecurityDisabled);
  EXPECT_EQ(drive.IdentifyWords()[92], 1);
  // The default master password is not written out here. It is taken from the hand-over and then
  // compared with the drive and with NVRAM, so the three places must agree.
  const Password master = SlotOf(t.HandedOver(), facts::kSmmMaster);
  EXPECT_TRUE(master != Password{} && master != Pw("factory-m")) << "a new master password was handed over";
  EXPECT_TRUE(drive.PasswordIs(sim::AtaDrive::Password::Master, master)) << "the one the drive has";
  EXPECT_EQ(ReadAt<uint16_t>(t.HandedOver(), facts::kSmmControl), kMaster);
  EXPECT_EQ(SlotOf(t.SmmRecord(), facts::kSmmMaster), Password{});
  const auto record = *t.Variable(facts::kAhci0Variable);
  EXPECT_EQ(ControlIn(record), kMaster);
  const uint32_t length = LengthIn(record);
  // The stored length must be exact: the last counted byte is not zero, and the next one is,
  // unless all 32 are used. A padded length of 32 for a shorter password would fail here.
  EXPECT_TRUE(length >= 1 && length <= 32 && master[length - 1] != 0 && (length == 32 || master[length] == 0));
  EXPECT_TRUE(Unscrambled(record, facts::kRecordMaster, length) == master) << "and the one stored";
  UINT32 flags = 0xFFFFFFFF;
  ASSERT_EQ(t.Flags("ahci0", &flags), EFI_SUCCESS);
  // Neither flag applies: 0x10000 would mean an identifier set by somebody, 0x20000 that security
  // is enabled.
  EXPECT_EQ(flags, 0u) << "identifier 1 is the default one; security is off";
}

// Only a master password the drive accepted brings the default one back: a wrong guess leaves the owner's master
// password, its identifier and the stored record as they were.
TEST(DrivePasswordDisable, WrongMasterPasswordChangesNothing) {
  DriveBoard t({"drive.ahci0.master=owner-m", "drive.ahci0.master-id=0x1234"});
  ASSERT_EQ(t.Set("ahci0", kUser, Pw("pw")), EFI_SUCCESS);
  const auto stored = t.Variable(facts::kAhci0Variable);
  t.Mark();
  EXPECT_EQ(t.Disable("ahci0", kMaster, Pw("guess")), EFI_DEVICE_ERROR);
  // The refused DISABLE is the last command. A SET after it would hand the drive to anyone who
  // guesses wrongly, with the owner's master password gone.
  EXPECT_EQ(t.CommandCodes("ahci0"), Bytes{facts::kAtaDisablePassword});
  EXPECT_TRUE(t.Smis().empty());
  sim::AtaDrive& drive = t.Drive("ahci0");
  EXPECT_TRUE(drive.PasswordIs(sim::AtaDrive::Password::Master, Pw("owner-m")));
  EXPECT_EQ(drive.IdentifyWords()[92], 0x1234);
  EXPECT_EQ(drive.SecurityStatus(), facts::kSecurityUnlocked);
  EXPECT_EQ(t.Variable(facts::kAhci0Variable), stored);
}

// A drive without a user password completes UNLOCK and DISABLE PASSWORD whatever password comes with them: such a
// success proves nothing, so nothing is stored, handed to SMM or reset to the default master password.
TEST(DrivePasswordDisable, DriveWithoutAUserPasswordProvesNoPassword) {
  DriveBoard t({"drive.ahci0.master=owner-m", "drive.ahci0.master-id=0x1234"});
  t.Mark();
  EXPECT_EQ(t.Unlock("ahci0", kUser, Pw("anything")), EFI_SUCCESS);
  EXPECT_EQ(t.Disable("ahci0", kMaster, Pw("guess")), EFI_SUCCESS);
  // With security disabled the unlock sends UNLOCK itself rather than the DISABLE and SET pair
  // used on an open drive with a password. Setting the given text would give a password to a drive
  // that had none.
  EXPECT_EQ(t.CommandCodes("ahci0"), (Bytes{facts::kAtaUnlock, facts::kAtaDisablePassword}));
  EXPECT_TRUE(t.Smis().empty());
  EXPECT_EQ(t.PasswordVariables(), 0u);
  EXPECT_TRUE(t.Drive("ahci0").PasswordIs(sim::AtaDrive::Password::Master, Pw("owner-m")));
  EXPECT_EQ(t.Drive("ahci0").IdentifyWords()[92], 0x1234);
}

TEST(DrivePasswordDisable, LockedOrFrozenDriveKeepsItsMasterPassword) {
  struct Case {
    const char* what;
    std::vector<std::string> profile;
    bool freeze;
  };
  // Two states in which an ATA drive refuses DISABLE PASSWORD whatever the password is. The right
  // one is used on purpose, so the refusal comes from the state and not from a failed compare.
  for (const Case& c : {Case{"locked", {"drive.ahci0.user=pw", "drive.ahci0.master=factory-m"}, false},
                        Case{"frozen", {"drive.ahci0.master=factory-m"}, true}}) {
    SCOPED_TRACE(c.what);
    DriveBoard t(c.profile);
    if (c.freeze) {
      ASSERT_EQ(t.Freeze("ahci0"), EFI_SUCCESS);
    }
    t.Mark();
    EXPECT_EQ(t.Disable("ahci0", kMaster, Pw("factory-m")), EFI_DEVICE_ERROR);
    EXPECT_EQ(t.CommandCodes("ahci0"), Bytes{facts::kAtaDisablePassword}) << "no default master password";
    EXPECT_TRUE(t.Smis().empty());
    EXPECT_TRUE(t.Drive("ahci0").PasswordIs(sim::AtaDrive::Password::Master, Pw("factory-m")));
  }
}

// --- FreezeLock ----------------------------------------------------------------------------------------------------

TEST(DrivePasswordFreeze, DisabledDriveGetsBothFreezesAndNoHandOver) {
  DriveBoard t;
  ASSERT_EQ(t.Freeze("ahci0"), EFI_SUCCESS);
  const auto commands = t.Commands("ahci0");
  // Security and device configuration are frozen by separate commands, so both have to go out. The
  // second is the configuration command with the freeze given in its features value.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].command, facts::kAtaFreezeLock);
  EXPECT_EQ(commands[1].command, facts::kAtaDeviceConfiguration);
  EXPECT_EQ(commands[1].features, facts::kAtaConfigurationFreezeLock);
  EXPECT_TRUE(t.Smis().empty());
  EXPECT_TRUE(t.Drive("ahci0").Now().session.configurationFrozen);
  UINT16 status = 0;
  t.Status("ahci0", &status);
  EXPECT_EQ(status, facts::kSecurityFrozen);
  // The frozen drive takes SECURITY FREEZE LOCK again, but not the configuration freeze, and that
  // one refusal is enough to make the operation fail.
  EXPECT_EQ(t.Freeze("ahci0"), EFI_DEVICE_ERROR) << "the configuration freeze is refused the second time";
}

TEST(DrivePasswordFreeze, EnabledDriveHandsItsStoredPasswordToSmmFirst) {
  DriveBoard t;
  ASSERT_EQ(t.Set("ahci0", kUser, Pw("stored-pw")), EFI_SUCCESS);
  t.Mark();
  // The set above has already raised an SMI 0xD0 of its own. Starting the search at this line
  // keeps it from being mistaken for the one raised by the freeze.
  const size_t logStart = t.board.Log().Lines().size();
  ASSERT_EQ(t.Freeze("ahci0"), EFI_SUCCESS);
  EXPECT_EQ(t.Smis(), Bytes{facts::kSmiPasswordGiven});
  EXPECT_EQ(SlotOf(t.HandedOver(), facts::kSmmUser), Pw("stored-pw")) << "read back from the variable";
  EXPECT_EQ(ReadAt<uint16_t>(t.HandedOver(), facts::kSmmControl), kUser);
  EXPECT_EQ(SlotOf(t.SmmRecord(), facts::kSmmUser), Password{});
  const auto& lines = t.board.Log().Lines();
  // Index 0 stands for "not found". That works because earlier log lines exist, so a match after
  // logStart cannot have index 0.
  size_t smi = 0, freeze = 0;
  for (size_t i = logStart; i < lines.size(); ++i) {
    if (smi == 0 && lines[i].find("SMI 0xD0") != std::string::npos) smi = i;
    if (freeze == 0 && lines[i].find("SECURITY FREEZE LOCK") != std::string::npos) freeze = i;
  }
  EXPECT_TRUE(smi != 0 && freeze != 0 && smi < freeze) << "hand-over before the freeze";
  EXPECT_EQ(t.Drive("ahci0").SecurityStatus(), facts::kSecurityEnabledFrozen);
}

// Clearing the drive's settings preservation feature is the one difference from the previous case,
// where the same steps led to an SMI before the freeze.
TEST(DrivePasswordFreeze, WithoutSettingsPreservationThereIsNoHandOver) {
  DriveBoard t({"drive.ahci0.ssp=0"});
  ASSERT_EQ(t.Set("ahci0", kUser, Pw("pw")), EFI_SUCCESS);
  t.Mark();
  ASSERT_EQ(t.Freeze("ahci0"), EFI_SUCCESS);
  EXPECT_TRUE(t.Smis().empty());
}

// An open drive whose variable is missing or damaged hands nothing over: a stored length above 32 (of either slot), or
// a record of any size other than 70 bytes, makes it untrustworthy, and nothing of it is read as a password. SMM keeps
// the password the drive's own set or unlock gave it, which an empty one would have made it forget: the drive would
// stay locked after S3.
TEST(DrivePasswordFreeze, MissingOrDamagedVariableHandsNothingOver) {
  struct Case {
    const char* what;
    std::optional<uint32_t> length;  // of a planted master record; none: no variable
    size_t size;                     // bytes of it stored
    bool damaged;
    uint16_t control = kMaster;
  };
  const Case cases[] = {
      {"missing", std::nullopt, 0, true},
      {"user length 33 in control bits 10 to 15", 32u, facts::kPasswordRecordSize, true, kMaster | 33 << 10},
      {"length 33", 33u, facts::kPasswordRecordSize, true},
      {"length 0xFFFFFFFF", 0xFFFFFFFFu, facts::kPasswordRecordSize, true},
      {"3 bytes", 32u, 3, true},
      {"69 bytes", 32u, facts::kPasswordRecordSize - 1, true},
      {"71 bytes", 32u, facts::kPasswordRecordSize + 1, true},
      {"length 32", 32u, facts::kPasswordRecordSize, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DriveBoard t;
    ASSERT_EQ(t.Set("ahci0", kUser, Pw("pw")), EFI_SUCCESS);  // open, with security enabled; SMM keeps "pw"
    t.DeleteVariable(facts::kAhci0Variable);
    if (c.length) {
      Bytes record(facts::kPasswordRecordSize + 1, 0);
      std::memcpy(record.data() + facts::kRecordControl, &c.control, 2);
      std::memcpy(record.data() + facts::kRecordLength, &*c.length, 4);
      std::fill(record.begin() + facts::kRecordMaster, record.end(), 0xA5);
      record.resize(c.size);
      t.PlantVariable(facts::kAhci0Variable, record, facts::kBootServiceNonVolatile);
    }
    t.Mark();
    EXPECT_EQ(t.Freeze("ahci0"), EFI_SUCCESS);
    const auto& kept = t.board.Disks().SmmHandler().KeptPasswords();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept.begin()->second.hasUser);
    EXPECT_EQ(Password(kept.begin()->second.user), Pw("pw")) << "what the set handed over is still kept";
    if (c.damaged) {
      EXPECT_TRUE(t.Smis().empty());
    } else {
      EXPECT_EQ(t.Smis(), Bytes{facts::kSmiPasswordGiven});
      EXPECT_EQ(ReadAt<uint16_t>(t.HandedOver(), facts::kSmmControl), kMaster);
      Password expected;
      for (size_t j = 0; j < 32; ++j) expected[j] = uint8_t(0xA5 ^ drivetest::KeyStream()[j]);
      EXPECT_EQ(SlotOf(t.HandedOver(), facts::kSmmMaster), expected);
    }
  }
}

// A damaged record is not the base of the next save either: it starts from an empty record.
TEST(DrivePasswordSet, DamagedRecordIsNotKeptByTheNextSave) {
  // A fill of 0x77 makes leftovers visible: if the save kept the damaged bytes, they would appear
  // in the user slot, which a master save does not write itself.
  for (size_t size : {size_t{3}, facts::kPasswordRecordSize - 1}) {
    SCOPED_TRACE(size);
    DriveBoard t;
    t.PlantVariable(facts::kAhci0Variable, Bytes(size, 0x77), facts::kBootServiceNonVolatile);
    ASSERT_EQ(t.Set("ahci0", kMaster, Pw("m")), EFI_SUCCESS);
    const auto record = *t.Variable(facts::kAhci0Variable);
    ASSERT_EQ(record.size(), facts::kPasswordRecordSize);
    EXPECT_EQ(SlotOf(record.data(), facts::kRecordUser), Password{});
  }
}

// A locked drive refuses SECURITY FREEZE LOCK: both freezes are still sent, and the refusal is what the caller hears,
// since such a drive could still be given a password by someone else.
TEST(DrivePasswordFreeze, RefusedSecurityFreezeIsReported) {
  DriveBoard t({"drive.ahci0.user=pw"});
  t.Mark();
  EXPECT_EQ(t.Freeze("ahci0"), EFI_DEVICE_ERROR);
  EXPECT_EQ(t.CommandCodes("ahci0"), (Bytes{facts::kAtaFreezeLock, facts::kAtaDeviceConfiguration}));
  // The configuration freeze went out although the first command was refused. The error returned
  // must reflect that the drive's security is still not frozen.
  EXPECT_FALSE(t.Drive("ahci0").Now().session.frozen);
}

// --- EraseUnit -----------------------------------------------------------------------------------------------------

TEST(DrivePasswordErase, ErasePrepareThenEraseUnitWipesTheDriveAndNothingElse) {
  DriveBoard t;
  ASSERT_EQ(t.Set("ahci0", kUser, Pw("pw")), EFI_SUCCESS);
  EFI_BLOCK_IO_PROTOCOL* blockIo = [&] {
    size_t i = 0;
    return t.Bus("ahci0", &i).BlockIo(i);
  }();
  ASSERT_NE(blockIo, nullptr);
  const Bytes pattern(1024, 0xE7);
  ASSERT_EQ(t.Call([&] { return blockIo->WriteBlocks(blockIo, 1, 10, pattern.size(), pattern.data()); }), EFI_SUCCESS);
  t.Mark();

  EXPECT_EQ(t.Erase("ahci0", kUser, Pw("wrong")), EFI_DEVICE_ERROR);
  EXPECT_EQ(t.Drive("ahci0").Now().session.attemptsLeft, 5u) << "a failed erase compare uses up no unlock attempt";
  t.Mark();
  ASSERT_EQ(t.Erase("ahci0", 0xFFFE, Pw("pw")), EFI_SUCCESS) << "enhanced, user";
  const auto commands = t.Commands("ahci0");
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].command, facts::kAtaErasePrepare);
  EXPECT_EQ(commands[1].command, facts::kAtaEraseUnit);
  EXPECT_EQ(commands[1].control, kEnhanced) << "only the master and enhanced bits";
  Bytes read(1024);
  ASSERT_EQ(t.Call([&] { return blockIo->ReadBlocks(blockIo, 1, 10, read.size(), read.data()); }), EFI_SUCCESS);
  EXPECT_EQ(read, Bytes(1024, 0x5A)) << "the enhanced erase pattern";
  UINT16 status = 0;
  t.Status("ahci0", &status);
  EXPECT_EQ(status, facts::kSecurityDisabled);

  // The erased drive has no password: nothing of it stays in NVRAM, in the SMM record or with SMM.
  const auto record = t.Variable(facts::kAhci0Variable);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, Bytes(facts::kPasswordRecordSize, 0));
  EXPECT_EQ(t.Smis(), Bytes{facts::kSmiPasswordDisabled}) << "SMM forgets the user password only";
  EXPECT_EQ(SlotOf(t.HandedOver(), facts::kSmmUser), Password{});
  for (const auto& [where, kept] : t.board.Disks().SmmHandler().KeptPasswords()) EXPECT_FALSE(kept.hasUser);
}

// --- GetSecurityStatus and GetPasswordFlags ------------------------------------------------------------------------

TEST(DrivePasswordStatus, FlagsTellTheMasterIdentifierAndWhetherSecurityIsOn) {
  struct Case {
    bool enabled;
    const char* identifier;
    UINT32 flags;
  };
  // Flag 0x20000 means security is enabled, 0x10000 that the master identifier is not one of 0, 1
  // and 0xFFFF. So 0x1234 on an enabled drive gives both, 0x30000, while 0xFFFE counts as changed
  // and gives 0x10000.
  const Case cases[] = {{true, "1", 0x20000},      {true, "0x1234", 0x30000},  {true, "0xFFFF", 0x20000},
                        {true, "0", 0x20000},      {false, "0x1234", 0x10000}, {false, "1", 0},
                        {false, "0xFFFE", 0x10000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.identifier) + (c.enabled ? " enabled" : " disabled"));
    std::vector<std::string> profile = {std::string("drive.ahci0.master-id=") + c.identifier};
    if (c.enabled) profile.push_back("drive.ahci0.user=pw");
    DriveBoard t(profile);
    // Starting from a value that no row expects shows that the flags are written even when the
    // result is 0.
    UINT32 flags = 0xDEADBEEF;
    ASSERT_EQ(t.Flags("ahci0", &flags), EFI_SUCCESS);
    EXPECT_EQ(flags, c.flags);
  }
}

TEST(DrivePasswordStatus, StatusComesFromTheIdentifyCopyWithoutARefresh) {
  DriveBoard t;
  sim::AtaCommand freeze;
  freeze.command = facts::kAtaFreezeLock;
  // Freezing the drive directly makes it differ from the driver's copy, so the value returned
  // tells which of the two the status was read from.
  ASSERT_TRUE(t.Drive("ahci0").NonData(freeze));
  UINT16 status = 0;
  ASSERT_EQ(t.Status("ahci0", &status), EFI_SUCCESS);
  EXPECT_EQ(status, facts::kSecurityDisabled) << "what the copy says";
  EXPECT_TRUE(t.Commands("ahci0", true).empty()) << "no command for a status";
}

TEST(DrivePasswordStatus, CopyWithoutTheSecurityFeatureSetMakesThreeOperationsUnsupported) {
  DriveBoard t;
  auto* identify = static_cast<uint8_t*>(t.Record("ahci0")) + facts::kAhciIdentify;
  // Word 82 lies at bytes 164 and 165 of the copy, low byte first, so clearing 0x02 in byte 164
  // removes bit 1 and leaves the other feature bits alone.
  identify[82 * 2] &= uint8_t(~0x02);
  UINT16 status = 0x5555;
  UINT32 flags = 0x55555555;
  EXPECT_EQ(t.Status("ahci0", &status), EFI_UNSUPPORTED);
  EXPECT_EQ(t.Flags("ahci0", &flags), EFI_UNSUPPORTED);
  EXPECT_EQ(t.Freeze("ahci0"), EFI_UNSUPPORTED);
  // The outputs keep their marker values, so on EFI_UNSUPPORTED callers find their variables
  // untouched rather than zeroed.
  EXPECT_EQ(status, 0x5555);
  EXPECT_EQ(flags, 0x55555555u);
  EXPECT_TRUE(t.Commands("ahci0", true).empty());
}

// The unlocked IDE disk's controller is connected again as a whole: no driver list, no remaining path, recursively, so
// that the partition drivers come too.
struct ConnectCall {
  // Kept as a handle to compare with the one in the device record. For the two pointers below it
  // is enough to know whether they were null.
  EFI_HANDLE controller;
  bool withDrivers;
  bool withPath;
  BOOLEAN recursive;
};
// Set only for the duration of one test, since ConnectController has no context argument through
// which the recorder could get its list.
std::vector<ConnectCall>* gConnects;
decltype(EFI_BOOT_SERVICES::ConnectController) gRealConnect;
// Records the arguments before calling the real service, so nested calls made during the connect
// would appear after the one that caused them.
EFI_STATUS EFIAPI RecordConnect(EFI_HANDLE controller, EFI_HANDLE* drivers, EFI_DEVICE_PATH_PROTOCOL* path,
                                BOOLEAN recursive) {
  gConnects->push_back({controller, drivers != nullptr, path != nullptr, recursive});
  return gRealConnect(controller, drivers, path, recursive);
}

TEST(DrivePasswordUnlock, IdeControllerIsConnectedAgainRecursively) {
  DriveBoard t({"drive.ide1.0.user=secret"});
  std::vector<ConnectCall> connects;
  gConnects = &connects;
  EFI_BOOT_SERVICES* bs = t.board.Core().BootServices();
  gRealConnect = bs->ConnectController;
  bs->ConnectController = RecordConnect;
  const EFI_STATUS status = t.Unlock("ide1.0", kUser, Pw("secret"));
  // The service table is restored before the first ASSERT, which leaves the test at once on
  // failure and would otherwise leave a pointer to a dead vector in use.
  bs->ConnectController = gRealConnect;
  gConnects = nullptr;
  ASSERT_EQ(status, EFI_SUCCESS);
  // Exactly one call, so the disk's controller is connected once and no other handle is touched by
  // the driver.
  ASSERT_EQ(connects.size(), 1u);
  const EFI_HANDLE controller = ReadAt<EFI_HANDLE>(t.Record("ide1.0"), facts::kIdeControllerHandle);
  EXPECT_NE(controller, nullptr);
  EXPECT_EQ(connects[0].controller, controller);
  EXPECT_FALSE(connects[0].withDrivers);
  EXPECT_FALSE(connects[0].withPath);
  EXPECT_EQ(connects[0].recursive, 1);
}

// Only bit 6 of IDENTIFY word 79 asks for the hand-over before a freeze: a word with every other bit set does not.
TEST(DrivePasswordFreeze, OnlyBitSixOfWord79AsksForTheHandOver) {
  struct Case {
    uint16_t word;
    bool handedOver;
  };
  const uint16_t bit = facts::kSettingsPreservationBit;
  // Bit 6 is 0x0040, so the first row is 0xFFBF and the second has nothing but that bit.
  for (const Case& c : {Case{uint16_t(~bit), false}, Case{bit, true}}) {
    SCOPED_TRACE(c.word);
    DriveBoard t;
    ASSERT_EQ(t.Set("ahci0", kUser, Pw("stored-pw")), EFI_SUCCESS);
    auto* word79 =
        static_cast<uint8_t*>(t.Record("ahci0")) + facts::kAhciIdentify + 2 * facts::kIdentifySataFeaturesWord;
    // The copy is changed after the set, because the set ends with an IDENTIFY refresh that would
    // overwrite it. The hand-over is decided from the copy before the freeze refreshes it again.
    word79[0] = uint8_t(c.word);
    word79[1] = uint8_t(c.word >> 8);
    t.Mark();
    ASSERT_EQ(t.Freeze("ahci0"), EFI_SUCCESS);
    EXPECT_EQ(t.Smis(), c.handedOver ? Bytes{facts::kSmiPasswordGiven} : Bytes{});
  }
}

// Only bit 1 of IDENTIFY word 82 tells the Security feature set: a copy with every other bit set makes the three
// operations that need it unsupported.
TEST(DrivePasswordStatus, OnlyBitOneOfWord82TellsTheSecurityFeatureSet) {
  DriveBoard t;
  auto* word82 = static_cast<uint8_t*>(t.Record("ahci0")) + facts::kAhciIdentify + 2 * facts::kIdentifyCommandSetWord;
  // Bit 1 cleared from all ones gives 0xFFFD, stored as 0xFD and then 0xFF. Reading the bytes in
  // the wrong order would find bit 1 set and fail here.
  const uint16_t word = uint16_t(~facts::kSecurityFeatureSetBit);
  word82[0] = uint8_t(word);
  word82[1] = uint8_t(word >> 8);
  UINT16 status = 0x5555;
  UINT32 flags = 0x55555555;
  EXPECT_EQ(t.Status("ahci0", &status), EFI_UNSUPPORTED);
  EXPECT_EQ(t.Flags("ahci0", &flags), EFI_UNSUPPORTED);
  EXPECT_EQ(t.Freeze("ahci0"), EFI_UNSUPPORTED);
  EXPECT_EQ(status, 0x5555);
  EXPECT_EQ(flags, 0x55555555u);
  // The feature check comes before any access to the drive: not even an IDENTIFY is sent, so a
  // changed copy is not corrected on the way.
  EXPECT_TRUE(t.Commands("ahci0", true).empty());
}

}  // namespace
