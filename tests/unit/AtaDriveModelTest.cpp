// The ATA drive model on its own: IDENTIFY, sector transfers, and the Security feature set's states, passwords,
// attempt counter, erase, freezes and power cycles, driven with the command bytes and data blocks a host sends.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "hw/AtaDrive.h"

namespace {

using sim::AtaCommand;
using sim::AtaDrive;
using sim::DriveMedium;

// Command codes and IDENTIFY words, as the ATA command set numbers them.
constexpr uint8_t kIdentify = 0xEC;
constexpr uint8_t kReadSectorsExt = 0x24;
constexpr uint8_t kWriteSectorsExt = 0x34;
constexpr uint8_t kReadSectors = 0x20;
constexpr uint8_t kSetPassword = 0xF1;
constexpr uint8_t kUnlock = 0xF2;
constexpr uint8_t kErasePrepare = 0xF3;
constexpr uint8_t kEraseUnit = 0xF4;
constexpr uint8_t kFreezeLock = 0xF5;
constexpr uint8_t kDisablePassword = 0xF6;
constexpr uint8_t kDeviceConfiguration = 0xB1;
constexpr uint8_t kSetFeatures = 0xEF;
// DEVICE CONFIGURATION features, and the SET FEATURES pair for software settings preservation.
constexpr uint8_t kConfigurationRestore = 0xC0;
constexpr uint8_t kConfigurationFreezeLock = 0xC1;
constexpr uint8_t kConfigurationIdentify = 0xC2;
constexpr uint8_t kConfigurationSet = 0xC3;
constexpr uint8_t kDisableSataFeature = 0x90;
constexpr uint8_t kSettingsPreservation = 0x06;

// Bits of the first word of the data block that Block builds. kUser is zero, so a user password is
// meant whenever bit 0 is clear, and kUser | kMaximum is just 0x0100.
constexpr uint16_t kUser = 0x0000;
constexpr uint16_t kMaster = 0x0001;
constexpr uint16_t kEnhanced = 0x0002;
constexpr uint16_t kMaximum = 0x0100;

// Word 128 in the states a fresh drive with enhanced erase goes through.
constexpr uint16_t kSec1 = 0x0021;      // supported, disabled
constexpr uint16_t kSec2 = 0x0029;      // disabled, frozen
constexpr uint16_t kSec4 = 0x0027;      // enabled, locked
constexpr uint16_t kSec5 = 0x0023;      // enabled, unlocked
constexpr uint16_t kSec6 = 0x002B;      // enabled, frozen
// The next two are flags ORed onto a state above: a locked drive with its attempts used up reads
// 0x0027 | 0x0010 = 0x0037, a locked one at level maximum 0x0127.
constexpr uint16_t kExpired = 0x0010;   // attempt count expired
constexpr uint16_t kLevelMax = 0x0100;  // maximum level
// Small enough that a sector number fits the single lbaLow byte Read and Write fill in; the last
// valid sector is 63.
constexpr uint64_t kSectors = 64;

// Lays the words out low byte first: identifier 0x1234 becomes 0x34 in byte 34 and 0x12 in byte
// 35. The password takes bytes 2 to 33; a shorter one is padded with zeros, and anything past 32
// characters is dropped.
std::vector<uint8_t> Block(uint16_t control, const std::string& password, uint16_t identifier = 0) {
  std::vector<uint8_t> block(512, 0);
  block[0] = uint8_t(control);
  block[1] = uint8_t(control >> 8);
  for (size_t i = 0; i < password.size() && i < 32; ++i) block[2 + i] = uint8_t(password[i]);
  block[34] = uint8_t(identifier);
  block[35] = uint8_t(identifier >> 8);
  return block;
}

AtaCommand Command(uint8_t code, uint8_t features = 0, uint8_t count = 0) {
  AtaCommand c;
  c.command = code;
  c.features = features;
  c.sectorCount = count;
  return c;
}

// A drive on a fresh in-memory medium, with helpers that return the drive's own answer: true when
// the command completed, false when it was refused. Tests that need an untouched state make a new
// one instead of undoing what an earlier command did.
struct Drive {
  explicit Drive(AtaDrive::Identity identity = {}) : drive(std::move(identity), DriveMedium::InMemory(kSectors)) {}

  // Sends a real IDENTIFY on every call, so it counts as a command between two others. The words
  // are put together low byte first: bytes 0x27, 0x00 give 0x0027. A refusal is recorded as a
  // failure here and leaves the words zero.
  std::vector<uint16_t> Identify() {
    std::vector<uint8_t> bytes(512);
    EXPECT_TRUE(drive.DataIn(Command(kIdentify), bytes.data(), bytes.size()));
    std::vector<uint16_t> words(256);
    for (size_t i = 0; i < 256; ++i) words[i] = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return words;
  }
  // Read anew each time, so it shows the state after the last command. Because it sends IDENTIFY,
  // it must not stand between ERASE PREPARE and ERASE UNIT, nor between a command and a look at
  // its Status or Error.
  uint16_t Word128() { return Identify()[128]; }

  // SET PASSWORD, UNLOCK, ERASE UNIT and DISABLE PASSWORD all go through here, since they take the
  // same 512-byte block. The identifier has an effect only when a master password is set.
  bool Security(uint8_t code, uint16_t control, const std::string& password, uint16_t identifier = 0) {
    const std::vector<uint8_t> block = Block(control, password, identifier);
    return drive.DataOut(Command(code), block.data(), block.size());
  }
  bool NonData(uint8_t code, uint8_t features = 0, uint8_t count = 0) {
    return drive.NonData(Command(code, features, count));
  }
  // The two commands go out back to back, as the drive demands. If ERASE PREPARE is refused, ERASE
  // UNIT is not sent at all, so false alone does not tell which of the two was refused.
  bool Erase(uint16_t control, const std::string& password) {
    return NonData(kErasePrepare) && Security(kEraseUnit, control, password);
  }
  // One sector at lba through READ SECTORS EXT; empty when refused.
  std::vector<uint8_t> Read(uint8_t lba) {
    AtaCommand c = Command(kReadSectorsExt, 0, 1);
    c.lbaLow = lba;
    std::vector<uint8_t> data(512);
    // The empty vector keeps a refusal apart from a sector that really holds zeros.
    if (!drive.DataIn(c, data.data(), data.size())) return {};
    return data;
  }
  bool Write(uint8_t lba, uint8_t fill) {
    AtaCommand c = Command(kWriteSectorsExt, 0, 1);
    c.lbaLow = lba;
    const std::vector<uint8_t> data(512, fill);
    return drive.DataOut(c, data.data(), data.size());
  }

  AtaDrive drive;
};

TEST(AtaDriveModel, IdentifyDescribesTheDriveAndCarriesAValidChecksum) {
  Drive d({.model = "TEST MODEL", .serial = "SN42"});
  std::vector<uint8_t> bytes(512);
  ASSERT_TRUE(d.drive.DataIn(Command(kIdentify), bytes.data(), bytes.size()));
  // Eight-bit arithmetic wraps at 256, so a correct checksum byte brings the total to exactly
  // zero.
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = uint8_t(sum + b);
  EXPECT_EQ(sum, 0) << "all 512 bytes sum to zero";
  EXPECT_EQ(bytes[510], 0xA5);

  const std::vector<uint16_t> w = d.Identify();
  // 'T' is 0x54 and 'E' 0x45, so the word is 0x5445. The ten characters of the model fill words 27
  // to 31; word 46, the last of the field, shows the padding with spaces.
  EXPECT_EQ(w[27], uint16_t('T' << 8 | 'E')) << "ATA strings: first character in the high byte";
  EXPECT_EQ(w[46], uint16_t(' ' << 8 | ' '));
  EXPECT_EQ(w[10], uint16_t('S' << 8 | 'N'));
  // Words 60 and 61 are the low and high halves of the sector count. 64 fits in a single word, so
  // word 100 on its own is enough for the 48-bit count below.
  EXPECT_EQ(w[60] | w[61] << 16, int(kSectors));
  EXPECT_EQ(w[100], kSectors);
  EXPECT_EQ(w[82] & 0x0002, 0x0002) << "Security feature set supported";
  EXPECT_EQ(w[85] & 0x0002, 0) << "not enabled";
  EXPECT_EQ(w[79] & 0x0040, 0x0040) << "software settings preservation enabled";
  EXPECT_EQ(w[92], 0xFFFE) << "factory master password identifier";
  EXPECT_EQ(w[128], kSec1);

  // Members not named in the braces keep their defaults, so this drive differs from a default one
  // only in these two settings.
  Drive plain({.securitySupported = false, .settingsPreservation = false});
  const std::vector<uint16_t> p = plain.Identify();
  EXPECT_EQ(p[82] & 0x0002, 0);
  EXPECT_EQ(p[128], 0);
  EXPECT_EQ(p[78] & 0x0040, 0);
  EXPECT_FALSE(plain.Security(kSetPassword, kUser, "pw")) << "no Security feature set, no security commands";
}

// Which commands each state takes, as the ATA command set's table of security modes has it.
TEST(AtaDriveModel, EachSecurityStateTakesItsCommands) {
  // The values in each case's braces follow this order; a field added in the middle shifts the
  // meaning of every row.
  struct Expect {
    bool setPassword, unlock, erasePrepare, disable, freeze, read, configuration, setFeatures;
  };
  struct Case {
    const char* state;
    uint16_t word128;
    // The lambdas capture nothing, so they convert to a plain function pointer. An ASSERT inside
    // one returns from that lambda only: the checks on the drive still run and then fail as well.
    void (*enter)(Drive&);
    Expect expect;
  };
  const Case cases[] = {
      {"SEC1 disabled", kSec1, [](Drive&) {}, {true, true, true, true, true, true, true, true}},
      {"SEC2 disabled, frozen",
       kSec2,
       [](Drive& d) { ASSERT_TRUE(d.NonData(kFreezeLock)); },
       {false, false, false, false, true, true, true, true}},
      {"SEC4 locked",
       kSec4,
       [](Drive& d) {
         // The password outlasts the power cycle, and a drive that has one comes up locked.
         ASSERT_TRUE(d.Security(kSetPassword, kUser, "user-pw"));
         d.drive.PowerCycle();
       },
       {false, true, true, false, false, false, false, true}},
      {"SEC5 unlocked",
       kSec5,
       [](Drive& d) { ASSERT_TRUE(d.Security(kSetPassword, kUser, "user-pw")); },
       {true, true, true, true, true, true, true, true}},
      {"SEC6 frozen",
       kSec6,
       [](Drive& d) {
         ASSERT_TRUE(d.Security(kSetPassword, kUser, "user-pw"));
         ASSERT_TRUE(d.NonData(kFreezeLock));
       },
       {false, false, false, false, true, true, true, true}},
  };
  for (const Case& c : cases) {
    // Every check gets a drive of its own, because an accepted command changes the state. SET
    // PASSWORD on a SEC1 drive, for example, turns 0x0021 into 0x0023, and the next check would be
    // made against SEC5.
    auto fresh = [&] {
      auto d = std::make_unique<Drive>();
      c.enter(*d);
      return d;
    };
    EXPECT_EQ(fresh()->Word128(), c.word128) << c.state;
    // UNLOCK and DISABLE PASSWORD get the right password (where there is one): only the state can refuse them.
    EXPECT_EQ(fresh()->Security(kSetPassword, kUser, "other"), c.expect.setPassword) << c.state;
    EXPECT_EQ(fresh()->Security(kUnlock, kUser, "user-pw"), c.expect.unlock) << c.state;
    EXPECT_EQ(fresh()->NonData(kErasePrepare), c.expect.erasePrepare) << c.state;
    EXPECT_EQ(fresh()->Security(kDisablePassword, kUser, "user-pw"), c.expect.disable) << c.state;
    EXPECT_EQ(fresh()->NonData(kFreezeLock), c.expect.freeze) << c.state;
    // Only whether the read was accepted counts here; the contents are not compared.
    EXPECT_EQ(!fresh()->Read(0).empty(), c.expect.read) << c.state;
    EXPECT_EQ(fresh()->NonData(kDeviceConfiguration, kConfigurationFreezeLock), c.expect.configuration) << c.state;
    EXPECT_EQ(fresh()->NonData(kSetFeatures, kDisableSataFeature, kSettingsPreservation), c.expect.setFeatures)
        << c.state;
  }
}

// A password compare that fails: what it answers, whether it uses up an attempt, and the state it leaves.
TEST(AtaDriveModel, OnlyAFailedUnlockOfALockedDriveUsesUpAnAttempt) {
  // Where the drive stands before the command under test. Sec4Maximum is locked like Sec4, but its
  // user password was set at level maximum.
  enum class State { Sec1, Sec4, Sec5, Sec4Maximum };
  struct Case {
    const char* what;
    State state;
    uint8_t command;
    uint16_t control;
    const char* password;
    // The drive's answer to the command, followed by what is left of the five attempts and by word
    // 128 afterwards.
    bool completes;
    unsigned attemptsLeft;
    uint16_t word128;
  };
  const Case cases[] = {
      {"SEC4 UNLOCK, wrong user password", State::Sec4, kUnlock, kUser, "guess", false, 4, kSec4},
      {"SEC4 UNLOCK, wrong master password", State::Sec4, kUnlock, kMaster, "guess", false, 4, kSec4},
      {"SEC4 ERASE UNIT, wrong user password", State::Sec4, kEraseUnit, kUser, "guess", false, 5, kSec4},
      {"SEC4 ERASE UNIT, wrong master password", State::Sec4, kEraseUnit, kMaster, "guess", false, 5, kSec4},
      {"SEC4 level maximum, UNLOCK with the master password", State::Sec4Maximum, kUnlock, kMaster, "master-pw", false,
       5, uint16_t(kSec4 | kLevelMax)},
      {"SEC5 UNLOCK, wrong user password", State::Sec5, kUnlock, kUser, "guess", false, 5, kSec5},
      {"SEC5 UNLOCK, wrong master password", State::Sec5, kUnlock, kMaster, "guess", false, 5, kSec5},
      {"SEC5 UNLOCK, right user password", State::Sec5, kUnlock, kUser, "user-pw", true, 5, kSec5},
      {"SEC5 UNLOCK, right master password", State::Sec5, kUnlock, kMaster, "master-pw", true, 5, kSec5},
      {"SEC5 ERASE UNIT, wrong user password", State::Sec5, kEraseUnit, kUser, "guess", false, 5, kSec5},
      {"SEC5 DISABLE PASSWORD, wrong user password", State::Sec5, kDisablePassword, kUser, "guess", false, 5, kSec5},
      {"SEC1 ERASE UNIT, wrong master password", State::Sec1, kEraseUnit, kMaster, "guess", false, 5, kSec1},
      {"SEC1 UNLOCK, any user password", State::Sec1, kUnlock, kUser, "guess", true, 5, kSec1},
      {"SEC1 UNLOCK, any master password", State::Sec1, kUnlock, kMaster, "guess", true, 5, kSec1},
      {"SEC1 DISABLE PASSWORD, any user password", State::Sec1, kDisablePassword, kUser, "guess", true, 5, kSec1},
      {"SEC1 DISABLE PASSWORD, any master password", State::Sec1, kDisablePassword, kMaster, "guess", true, 5, kSec1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Drive d;
    // A marker sector, written while the drive is still open, so that the last check can show that
    // no erase took place.
    ASSERT_TRUE(d.Write(2, 0xD7));
    // Set in every case, including SEC1: a master password alone does not enable security. The
    // identifier 0x1234 differs from the factory 0xFFFE, so a lost or reset identifier would show
    // up in word 92.
    ASSERT_TRUE(d.Security(kSetPassword, kMaster, "master-pw", 0x1234));
    if (c.state != State::Sec1) {
      ASSERT_TRUE(
          d.Security(kSetPassword, c.state == State::Sec4Maximum ? uint16_t(kUser | kMaximum) : kUser, "user-pw"));
    }
    // Only a power cycle locks the drive; without it the state stays SEC5.
    if (c.state == State::Sec4 || c.state == State::Sec4Maximum) d.drive.PowerCycle();
    // Must come directly before the command below. Otherwise ERASE UNIT would be refused for the
    // missing preparation and the password would prove nothing.
    if (c.command == kEraseUnit) {
      ASSERT_TRUE(d.NonData(kErasePrepare));
    }
    EXPECT_EQ(d.Security(c.command, c.control, c.password), c.completes);
    // Looks into the model directly, without sending a command.
    EXPECT_EQ(d.drive.Now().session.attemptsLeft, c.attemptsLeft);
    EXPECT_EQ(d.Word128(), c.word128);
    EXPECT_TRUE(d.drive.PasswordIs(AtaDrive::Password::Master, AtaDrive::PasswordOf("master-pw")));
    EXPECT_EQ(d.Identify()[92], 0x1234);
    // Bit 0x0004 means locked: it is set in 0x0027 and clear in 0x0023. A locked drive refuses
    // reads, so it has to be opened before the marker can be checked; that also shows the user
    // password is unharmed.
    if ((c.word128 & 0x0004) != 0) {
      EXPECT_TRUE(d.Security(kUnlock, kUser, "user-pw"));
    }
    EXPECT_EQ(d.Read(2), std::vector<uint8_t>(512, 0xD7)) << "nothing was erased";
  }
}

TEST(AtaDriveModel, RightPasswordsUnlockAndDisableWherePermitted) {
  Drive d;
  ASSERT_TRUE(d.Write(3, 0xC3));
  ASSERT_TRUE(d.Security(kSetPassword, kUser, "user-pw"));
  d.drive.PowerCycle();
  EXPECT_EQ(d.Word128(), kSec4);
  EXPECT_TRUE(d.Read(3).empty());
  // Status and Error belong to the refused read just above; a command in between, even the
  // IDENTIFY of Word128, would replace them.
  EXPECT_EQ(d.drive.Status() & 0x01, 0x01) << "ERR";
  EXPECT_EQ(d.drive.Error(), 0x04) << "ABRT";
  EXPECT_FALSE(d.Write(3, 0x00));

  EXPECT_TRUE(d.Security(kUnlock, kUser, "user-pw"));
  EXPECT_EQ(d.drive.Status(), 0x50);
  EXPECT_EQ(d.Word128(), kSec5);
  // Stops the test on a refused read, since indexing the empty vector below would be undefined.
  ASSERT_FALSE(d.Read(3).empty());
  EXPECT_EQ(d.Read(3)[0], 0xC3) << "the medium kept its data through the power cycle";

  // One wrong character at the end. The refusal must leave the password in place, which the right
  // one then shows by being accepted.
  EXPECT_FALSE(d.Security(kDisablePassword, kUser, "user-pX"));
  EXPECT_TRUE(d.Security(kDisablePassword, kUser, "user-pw"));
  EXPECT_EQ(d.Word128(), kSec1);
  d.drive.PowerCycle();
  EXPECT_EQ(d.Word128(), kSec1) << "nothing to lock";
}

TEST(AtaDriveModel, FiveFailedAttemptsExpireTheCountUntilThePowerCycle) {
  Drive d;
  ASSERT_TRUE(d.Security(kSetPassword, kUser, "user-pw"));
  d.drive.PowerCycle();
  for (unsigned i = 0; i < 5; ++i) {
    // Checked before each try: 5, 4, 3, 2, 1. The fifth failure takes the count to zero and sets
    // the expired flag.
    EXPECT_EQ(d.drive.Now().session.attemptsLeft, 5 - i);
    EXPECT_FALSE(d.Security(kUnlock, kUser, "guess" + std::to_string(i)));
  }
  EXPECT_EQ(d.Word128(), kSec4 | kExpired);
  EXPECT_FALSE(d.Security(kUnlock, kUser, "user-pw")) << "the right password no longer helps";
  EXPECT_FALSE(d.Erase(kUser, "user-pw")) << "neither does an erase";
  // The power cycle gives the attempts back but keeps the password, so the drive is locked again
  // with the flag clear and the right password works.
  d.drive.PowerCycle();
  EXPECT_EQ(d.Word128(), kSec4);
  EXPECT_TRUE(d.Security(kUnlock, kUser, "user-pw"));

  // Failed erase compares use up nothing: after five of them the right password still unlocks.
  Drive e;
  ASSERT_TRUE(e.Security(kSetPassword, kUser, "user-pw"));
  e.drive.PowerCycle();
  // Five failures are just as many as would expire the count if an erase compare used up an
  // attempt. Each try sends its own ERASE PREPARE.
  for (unsigned i = 0; i < 5; ++i) EXPECT_FALSE(e.Erase(kUser, "guess" + std::to_string(i)));
  EXPECT_EQ(e.Word128(), kSec4);
  EXPECT_TRUE(e.Security(kUnlock, kUser, "user-pw"));
}

TEST(AtaDriveModel, MasterPasswordFollowsTheSecurityLevel) {
  for (bool maximum : {false, true}) {
    Drive d;
    ASSERT_TRUE(d.Security(kSetPassword, kMaster, "master-pw", 0x1234));
    // The level comes with the user password, not with the master password set before it.
    ASSERT_TRUE(d.Security(kSetPassword, uint16_t(kUser | (maximum ? kMaximum : 0)), "user-pw"));
    EXPECT_EQ(d.Word128(), uint16_t(kSec5 | (maximum ? kLevelMax : 0)));
    d.drive.PowerCycle();
    EXPECT_EQ(d.Security(kUnlock, kMaster, "master-pw"), !maximum) << "level maximum: the master password only erases";
    EXPECT_EQ(d.drive.Now().session.attemptsLeft, 5u) << "a refused master unlock is not a failed compare";
    // At level maximum the master password left the drive locked. Opening it with the user
    // password makes sure that the refusal of DISABLE PASSWORD below comes from the level and not
    // from the lock.
    if (maximum) {
      ASSERT_TRUE(d.Security(kUnlock, kUser, "user-pw"));
    }
    EXPECT_EQ(d.Security(kDisablePassword, kMaster, "master-pw"), !maximum);
    // At level high DISABLE PASSWORD has already ended security. At maximum the erase does it, at
    // the cost of the data: the 0x77 sector reads back as zeros.
    if (maximum) {
      ASSERT_TRUE(d.Write(1, 0x77));
      EXPECT_TRUE(d.Erase(kMaster, "master-pw"));
      EXPECT_EQ(d.Read(1), std::vector<uint8_t>(512, 0x00));
    }
    EXPECT_EQ(d.Word128(), kSec1) << "security disabled either way";
    EXPECT_TRUE(d.drive.PasswordIs(AtaDrive::Password::Master, AtaDrive::PasswordOf("master-pw")))
        << "the master password stays";
  }
}

TEST(AtaDriveModel, MasterPasswordIdentifierChangesOnlyToValidValues) {
  struct Case {
    uint16_t given;
    uint16_t word92;
  };
  // The last two values are accepted with the command but not taken over, so word 92 stays at the
  // factory 0xFFFE. A new drive for each case keeps an earlier identifier from being mistaken for
  // that value.
  for (const Case& c :
       {Case{0x1234, 0x1234}, Case{0x0001, 0x0001}, Case{0xFFFE, 0xFFFE}, Case{0x0000, 0xFFFE}, Case{0xFFFF, 0xFFFE}}) {
    Drive d;
    ASSERT_TRUE(d.Security(kSetPassword, kMaster, "m", c.given));
    EXPECT_EQ(d.Identify()[92], c.word92) << std::hex << c.given;
    EXPECT_EQ(d.Word128(), kSec1) << "a master password does not enable security";
  }
  Drive d;
  ASSERT_TRUE(d.Security(kSetPassword, kUser, "u", 0x4321));
  EXPECT_EQ(d.Identify()[92], 0xFFFE) << "the identifier belongs to master passwords";
}

TEST(AtaDriveModel, EraseUnitNeedsErasePrepareJustBeforeAndWipesTheMedium) {
  Drive d;
  ASSERT_TRUE(d.Security(kSetPassword, kUser, "user-pw"));
  for (uint8_t lba = 0; lba < 4; ++lba) ASSERT_TRUE(d.Write(lba, 0xEE));

  EXPECT_FALSE(d.Security(kEraseUnit, kUser, "user-pw")) << "no ERASE PREPARE";
  ASSERT_TRUE(d.NonData(kErasePrepare));
  // Called only to put another command between the two; its result does not matter.
  d.Identify();
  EXPECT_FALSE(d.Security(kEraseUnit, kUser, "user-pw")) << "ERASE PREPARE, but not just before";
  // Still the bytes written above, so neither refused ERASE UNIT touched the medium.
  EXPECT_EQ(d.Read(2), std::vector<uint8_t>(512, 0xEE));

  EXPECT_TRUE(d.Erase(kUser, "user-pw"));
  for (uint8_t lba : {uint8_t(0), uint8_t(2), uint8_t(kSectors - 1)})
    EXPECT_EQ(d.Read(lba), std::vector<uint8_t>(512, 0x00));
  EXPECT_EQ(d.Word128(), kSec1) << "the user password went with the data";

  // Security stays disabled with only a master password set, yet ERASE UNIT still compares against
  // it.
  ASSERT_TRUE(d.Security(kSetPassword, kMaster, "master-pw"));
  EXPECT_FALSE(d.Erase(kUser, "")) << "no user password to compare";
  // The control word is 0x0001 | 0x0002 = 0x0003: master password, enhanced erase.
  EXPECT_TRUE(d.Erase(kMaster | kEnhanced, "master-pw"));
  // The test never wrote sector 5, so the 0x5A bytes can only come from the erase.
  EXPECT_EQ(d.Read(5), std::vector<uint8_t>(512, 0x5A)) << "the enhanced pattern";

  Drive noEnhanced({.enhancedErase = false});
  ASSERT_TRUE(noEnhanced.Security(kSetPassword, kUser, "u"));
  EXPECT_EQ(noEnhanced.Word128() & 0x0020, 0);
  // Refused for the mode, not the password: the same password passes with a normal erase on the
  // next line.
  EXPECT_FALSE(noEnhanced.Erase(kUser | kEnhanced, "u"));
  EXPECT_TRUE(noEnhanced.Erase(kUser, "u"));
}

TEST(AtaDriveModel, ErasingALockedDriveUnlocksIt) {
  Drive d;
  ASSERT_TRUE(d.Security(kSetPassword, kUser, "user-pw"));
  d.drive.PowerCycle();
  // ERASE PREPARE and ERASE UNIT are both taken while locked, so no UNLOCK is needed first. The
  // erase drops the user password, and the drive ends up disabled rather than merely unlocked.
  ASSERT_TRUE(d.Erase(kUser, "user-pw"));
  EXPECT_EQ(d.Word128(), kSec1);
  EXPECT_FALSE(d.Read(0).empty());
}

TEST(AtaDriveModel, DeviceConfigurationFreezeLockHoldsUntilThePowerCycle) {
  Drive d;
  std::vector<uint8_t> overlay(512);
  EXPECT_TRUE(d.drive.DataIn(Command(kDeviceConfiguration, 0xC2), overlay.data(), overlay.size()));
  EXPECT_TRUE(d.NonData(kDeviceConfiguration, 0xC1));
  // The freeze cannot be repeated, so a second one being accepted after the power cycle below
  // shows that the first has been lifted.
  EXPECT_FALSE(d.NonData(kDeviceConfiguration, 0xC1)) << "already frozen";
  EXPECT_FALSE(d.drive.DataIn(Command(kDeviceConfiguration, 0xC2), overlay.data(), overlay.size()));
  EXPECT_FALSE(d.NonData(kDeviceConfiguration, 0xC0));
  EXPECT_EQ(d.Word128(), kSec1) << "the security state is another matter";
  d.drive.PowerCycle();
  EXPECT_TRUE(d.NonData(kDeviceConfiguration, 0xC1));
}

// A locked drive takes none of the configuration overlay's commands; unlocked, it takes them all.
TEST(AtaDriveModel, LockedDriveRefusesDeviceConfiguration) {
  const uint8_t features[] = {kConfigurationRestore, kConfigurationFreezeLock, kConfigurationIdentify,
                              kConfigurationSet};
  for (bool locked : {true, false}) {
    for (uint8_t feature : features) {
      // A new drive for each feature: an accepted freeze would make the drive refuse the features
      // after it, even when unlocked.
      Drive d;
      ASSERT_TRUE(d.Security(kSetPassword, kUser, "user-pw"));
      d.drive.PowerCycle();
      if (!locked) {
        ASSERT_TRUE(d.Security(kUnlock, kUser, "user-pw"));
      }
      std::vector<uint8_t> overlay(512);
      const AtaCommand command = Command(kDeviceConfiguration, feature);
      bool done = false;
      // The transfer direction depends on the feature: IDENTIFY reads a block, SET writes one, and
      // RESTORE and FREEZE LOCK move no data.
      if (feature == kConfigurationIdentify) {
        done = d.drive.DataIn(command, overlay.data(), overlay.size());
      } else if (feature == kConfigurationSet) {
        done = d.drive.DataOut(command, overlay.data(), overlay.size());
      } else {
        done = d.drive.NonData(command);
      }
      EXPECT_EQ(done, !locked) << std::hex << "feature 0x" << int(feature) << (locked ? ", locked" : ", unlocked");
      // Has to be read before Word128, whose IDENTIFY would overwrite the error of the command
      // under test.
      EXPECT_EQ(d.drive.Error(), locked ? 0x04 : 0x00) << "ABRT";
      EXPECT_EQ(d.Word128(), locked ? kSec4 : kSec5) << "the security state stays";
    }
  }
  // A configuration freeze refused while locked is not held against the drive once unlocked.
  Drive d;
  ASSERT_TRUE(d.Security(kSetPassword, kUser, "user-pw"));
  d.drive.PowerCycle();
  EXPECT_FALSE(d.NonData(kDeviceConfiguration, kConfigurationFreezeLock));
  ASSERT_TRUE(d.Security(kUnlock, kUser, "user-pw"));
  std::vector<uint8_t> overlay(512);
  // A frozen configuration would refuse this, so its success shows that the refused freeze left
  // nothing behind.
  EXPECT_TRUE(d.drive.DataIn(Command(kDeviceConfiguration, kConfigurationIdentify), overlay.data(), overlay.size()));
}

TEST(AtaDriveModel, SoftwareSettingsPreservationIsASetting) {
  Drive d;
  EXPECT_TRUE(d.NonData(kSetFeatures, 0x90, 0x06));
  EXPECT_EQ(d.Identify()[79] & 0x0040, 0);
  // Word 78 says what the drive can do, word 79 what is switched on; only the latter follows the
  // setting.
  EXPECT_EQ(d.Identify()[78] & 0x0040, 0x0040) << "still supported";
  d.drive.PowerCycle();
  EXPECT_EQ(d.Identify()[79] & 0x0040, 0x0040) << "enabled again at power-on";
  EXPECT_FALSE(d.NonData(kSetFeatures, 0x10, 0x07)) << "another feature is not modelled";
}

// What each reset leaves of a drive that was unlocked (or frozen, or had used attempts), with software settings
// preservation on or off: only a COMRESET with it on keeps the security state; only power-on undoes the configuration
// freeze and the preservation setting.
TEST(AtaDriveModel, EachResetKeepsWhatTheStandardsSay) {
  enum class Reset { PowerOn, Hardware, ComReset };
  struct Case {
    const char* what;
    Reset reset;
    bool preservation;
    uint16_t unlocked, frozen;  // word 128 afterwards, from SEC5 and from SEC6
    bool configurationFrozen, preservationAfter;
  };
  const Case cases[] = {
      {"power-on", Reset::PowerOn, true, kSec4, kSec4, false, true},
      {"power-on, preservation off", Reset::PowerOn, false, kSec4, kSec4, false, true},
      {"hardware reset", Reset::Hardware, true, kSec4, kSec4, true, true},
      {"hardware reset, preservation off", Reset::Hardware, false, kSec4, kSec4, true, false},
      {"COMRESET", Reset::ComReset, true, kSec5, kSec6, true, true},
      {"COMRESET, preservation off", Reset::ComReset, false, kSec4, kSec4, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool freeze : {false, true}) {
      Drive d;
      ASSERT_TRUE(d.Security(kSetPassword, kUser, "user-pw"));
      d.drive.PowerCycle();
      // Brings the count from 5 to 4, so that a counter that was kept can be told from one that
      // was reset.
      EXPECT_FALSE(d.Security(kUnlock, kUser, "guess"));
      ASSERT_TRUE(d.Security(kUnlock, kUser, "user-pw"));
      // The settings are made before the last step on purpose: a command sent after ERASE PREPARE
      // would cancel it, and the reset would have nothing left to forget.
      ASSERT_TRUE(d.NonData(kDeviceConfiguration, kConfigurationFreezeLock));
      if (!c.preservation) {
        ASSERT_TRUE(d.NonData(kSetFeatures, kDisableSataFeature, kSettingsPreservation));
      }
      if (freeze) {
        ASSERT_TRUE(d.NonData(kFreezeLock));
      } else {
        ASSERT_TRUE(d.NonData(kErasePrepare));  // a frozen drive takes none
      }
      switch (c.reset) {
        case Reset::PowerOn: d.drive.PowerCycle(); break;
        case Reset::Hardware: d.drive.HardwareReset(); break;
        case Reset::ComReset: d.drive.ComReset(); break;
      }
      // Comes first and reads the session directly. Word128 sends IDENTIFY, which would drop the
      // preparation itself and hide a reset that kept it.
      EXPECT_FALSE(d.drive.Now().session.erasePrepared) << "every reset forgets the ERASE PREPARE";
      EXPECT_EQ(d.Word128(), freeze ? c.frozen : c.unlocked) << (freeze ? "from SEC6" : "from SEC5");
      // Locked bit clear means the reset left SEC5 or SEC6 standing: 4 attempts remain. A drive
      // that went back to SEC4 has all 5 again.
      const bool kept = (d.Word128() & 0x0004) == 0;
      EXPECT_EQ(d.drive.Now().session.attemptsLeft, kept ? 4u : 5u) << "the counter goes with the state";
      EXPECT_EQ(d.drive.Now().session.configurationFrozen, c.configurationFrozen);
      EXPECT_EQ((d.Identify()[79] & 0x0040) != 0, c.preservationAfter);
      EXPECT_TRUE(d.drive.PasswordIs(AtaDrive::Password::User, AtaDrive::PasswordOf("user-pw")));
    }
  }
}

TEST(AtaDriveModel, SectorTransfersCheckTheirSizeAndRange) {
  Drive d;
  AtaCommand lba28 = Command(kReadSectors, 0, 2);
  // Two sectors from 62 are 62 and 63, the last ones on the medium. Starting at 63 instead, as
  // below, would need sector 64, which does not exist.
  lba28.lbaLow = uint8_t(kSectors - 2);
  std::vector<uint8_t> two(1024);
  EXPECT_TRUE(d.drive.DataIn(lba28, two.data(), two.size()));
  EXPECT_FALSE(d.drive.DataIn(lba28, two.data(), 512)) << "the buffer must match the count";
  lba28.lbaLow = uint8_t(kSectors - 1);
  EXPECT_FALSE(d.drive.DataIn(lba28, two.data(), two.size())) << "past the end";
  EXPECT_FALSE(d.drive.NonData(Command(0x99))) << "an unknown command";
}

TEST(AtaDriveModel, FileMediumKeepsDataAndPasswordsAcrossPrograms) {
  // The process number in the name keeps test programs running at the same time off each other's
  // file.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("ata-model-" + std::to_string(::getpid()) + ".img")).string();
  // A leftover file would bring its old password along, and the first write would meet a locked
  // drive.
  std::filesystem::remove(path);
  {
    // The block ends the first drive and its medium before the file is measured and opened again,
    // as if the program had exited.
    std::string error;
    AtaDrive drive({}, DriveMedium::InFile(path, kSectors, &error));
    const std::vector<uint8_t> data(512, 0x3C);
    AtaCommand write = Command(kWriteSectorsExt, 0, 1);
    write.lbaLow = 7;
    ASSERT_TRUE(drive.DataOut(write, data.data(), data.size()));
    const std::vector<uint8_t> block = Block(kUser | kMaximum, "file-pw");
    ASSERT_TRUE(drive.DataOut(Command(kSetPassword), block.data(), block.size()));
  }
  // (64 + 1) * 512 = 33280 bytes.
  EXPECT_EQ(std::filesystem::file_size(path), (kSectors + 1) * 512) << "the sectors and the service area";
  std::string error;
  AtaDrive again({}, DriveMedium::InFile(path, kSectors, &error));
  // No PowerCycle is called: a drive built on a medium that holds a user password starts out
  // locked. The level was stored too, which gives 0x0027 | 0x0100 = 0x0127.
  EXPECT_EQ(again.SecurityStatus(), kSec4 | kLevelMax) << "a new program finds it locked";
  const std::vector<uint8_t> block = Block(kUser, "file-pw");
  ASSERT_TRUE(again.DataOut(Command(kUnlock), block.data(), block.size()));
  AtaCommand read = Command(kReadSectorsExt, 0, 1);
  read.lbaLow = 7;
  std::vector<uint8_t> data(512);
  ASSERT_TRUE(again.DataIn(read, data.data(), data.size()));
  EXPECT_EQ(data, std::vector<uint8_t>(512, 0x3C));
  std::filesystem::remove(path);
}

}  // namespace
