// What freed pool still holds after the drive-password paths: no password, plain or as the record stores it
// (scrambled), and not the scramble key, is left in a pool block once it is freed, whichever operation ran and
// whichever of its pool, variable-read or variable-write calls failed. Pool is boot-services memory that whatever runs
// later in the boot, and the operating system after it, may read.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "DriveBoard.h"

namespace {

using namespace drivetest;

// Distinct enough that no run of their bytes turns up by chance.
const Password kUserPw = Pw("Pins-user-Secret#1");
const Password kMasterPw = Pw("Pins-Master-Secret-2");
const Password kWrongPw = Pw("Pins-wrong-Guess-3");
const Password kOldPw = Pw("Pins-old-build-Secret-4");
const Password kOldMasterPw = Pw("Pins-old-Master-5");

struct Secret {
  std::string what;
  Bytes bytes;
};

size_t TextLength(const Password& p) { return size_t(std::find(p.begin(), p.end(), 0) - p.begin()); }

// A password's text, and that text as the stored record holds it.
void AddPassword(std::vector<Secret>* secrets, const std::string& what, const Password& p) {
  const size_t n = TextLength(p);
  if (n == 0) return;
  const Password key = drivetest::KeyStream();
  Bytes plain(p.begin(), p.begin() + long(n)), scrambled(n);
  for (size_t j = 0; j < n; ++j) scrambled[j] = uint8_t(p[j] ^ key[j]);
  secrets->push_back({what + " (plain)", plain});
  secrets->push_back({what + " (scrambled)", scrambled});
}

// A record as an earlier build (or the operating system) may have stored it: both passwords, scrambled, the user one
// saved last.
Bytes EarlierBuildsRecord() {
  Bytes record(facts::kPasswordRecordSize, 0);
  const uint32_t length = uint32_t(TextLength(kOldPw));
  std::memcpy(record.data() + facts::kRecordLength, &length, sizeof length);
  const Password key = drivetest::KeyStream();
  for (size_t j = 0; j < 32; ++j) {
    if (kOldPw[j] != 0) record[facts::kRecordUser + j] = uint8_t(kOldPw[j] ^ key[j]);
    if (kOldMasterPw[j] != 0) record[facts::kRecordMaster + j] = uint8_t(kOldMasterPw[j] ^ key[j]);
  }
  return record;
}

// Any run of kRun bytes of a secret (all of it when shorter) in a freed block: a block wiped short still shows.
constexpr size_t kRun = 6;
std::vector<std::string> Leaks(DriveBoard& t, const std::vector<Secret>& secrets) {
  std::vector<std::string> found;
  const auto& freed = t.board.Core().FreedPool();
  for (size_t b = 0; b < freed.size(); ++b) {
    const Bytes& block = freed[b].bytes;
    for (const Secret& s : secrets) {
      const size_t run = std::min(kRun, s.bytes.size());
      for (size_t j = 0; j + run <= s.bytes.size(); ++j) {
        if (std::search(block.begin(), block.end(), s.bytes.begin() + long(j), s.bytes.begin() + long(j + run)) !=
            block.end()) {
          found.push_back("freed block #" + std::to_string(b) + " (" + std::to_string(block.size()) + " bytes) holds " +
                          s.what);
          break;
        }
      }
    }
  }
  return found;
}

const char16_t* VariableOf(const std::string& drive) {
  return drive == "ahci0" ? facts::kAhci0Variable : facts::kIde10Variable;
}

struct Path {
  const char* what;
  std::vector<std::string> profile;  // "NAME" stands for the drive
  std::function<void(DriveBoard&, const std::string&)> run;
};

std::vector<Path> Paths() {
  return {
      {"set a user password", {}, [](DriveBoard& t, const std::string& d) { t.Set(d, kUser, kUserPw); }},
      {"set a master password, then a user one",
       {},
       [](DriveBoard& t, const std::string& d) {
         t.Set(d, kMaster, kMasterPw, 0x1234);
         t.Set(d, kUser, kUserPw);
       }},
      // The earlier build's copy, with runtime access, is read whole to learn its attributes, then replaced.
      {"set over an earlier build's record, attributes only with the data",
       {},
       [](DriveBoard& t, const std::string& d) {
         t.board.Variables().SetAttributesOnlyWithData(true);
         t.PlantVariable(VariableOf(d), EarlierBuildsRecord());
         t.Set(d, kUser, kUserPw);
       }},
      {"unlock a locked drive",
       {"drive.NAME.user=Pins-user-Secret#1"},
       [](DriveBoard& t, const std::string& d) { t.Unlock(d, kUser, kUserPw); }},
      {"unlock a locked drive with its master password",
       {"drive.NAME.user=Pins-user-Secret#1", "drive.NAME.master=Pins-Master-Secret-2"},
       [](DriveBoard& t, const std::string& d) { t.Unlock(d, kMaster, kMasterPw); }},
      {"a wrong password for a locked drive",
       {"drive.NAME.user=Pins-user-Secret#1"},
       [](DriveBoard& t, const std::string& d) { t.Unlock(d, kUser, kWrongPw); }},
      {"the user check on an open drive",
       {},
       [](DriveBoard& t, const std::string& d) {
         t.Set(d, kUser, kUserPw);
         t.Unlock(d, kUser, kUserPw);
         t.Unlock(d, kUser, kWrongPw);
       }},
      {"the master check on an open drive",
       {},
       [](DriveBoard& t, const std::string& d) {
         t.Set(d, kMaster, kMasterPw);
         t.Set(d, kUser, kUserPw);
         t.Unlock(d, kMaster, kMasterPw);
         t.Unlock(d, kMaster, kWrongPw);
       }},
      {"disable the user password",
       {},
       [](DriveBoard& t, const std::string& d) {
         t.Set(d, kUser, kUserPw);
         t.Disable(d, kUser, kUserPw);
       }},
      // The default master password is set again and handed over: it is a secret too.
      {"disable with the master password",
       {"drive.NAME.master=Pins-Master-Secret-2"},
       [](DriveBoard& t, const std::string& d) {
         t.Set(d, kUser, kUserPw);
         t.Disable(d, kMaster, kMasterPw);
       }},
      // The stored password is read back and handed to SMM.
      {"freeze an open drive",
       {},
       [](DriveBoard& t, const std::string& d) {
         t.Set(d, kUser, kUserPw);
         t.Freeze(d);
       }},
      {"freeze a drive unlocked in this boot",
       {"drive.NAME.user=Pins-user-Secret#1"},
       [](DriveBoard& t, const std::string& d) {
         t.Unlock(d, kUser, kUserPw);
         t.Freeze(d);
       }},
      {"erase with the user password",
       {},
       [](DriveBoard& t, const std::string& d) {
         t.Set(d, kUser, kUserPw);
         t.Erase(d, kUser, kUserPw);
       }},
      {"erase with the master password",
       {"drive.NAME.master=Pins-Master-Secret-2"},
       [](DriveBoard& t, const std::string& d) {
         t.Set(d, kUser, kUserPw);
         t.Erase(d, kMaster, kMasterPw);
       }},
      // Emptying the record replaces the earlier build's copy, read whole first.
      {"erase a drive whose record an earlier build stored, attributes only with the data",
       {"drive.NAME.user=Pins-old-build-Secret-4"},
       [](DriveBoard& t, const std::string& d) {
         t.board.Variables().SetAttributesOnlyWithData(true);
         t.PlantVariable(VariableOf(d), EarlierBuildsRecord());
         t.Erase(d, kUser, kOldPw);
       }},
  };
}

std::vector<std::string> ProfileFor(const Path& path, const std::string& drive) {
  std::vector<std::string> out = {"drives=" + drive};
  for (std::string value : path.profile) {
    const size_t at = value.find("NAME");
    if (at != std::string::npos) value.replace(at, 4, drive);
    out.push_back(value);
  }
  return out;
}

// Every secret in play on the path: the test's passwords, what SMM was handed last (the default master password
// after a master disable), and the key.
std::vector<Secret> SecretsAfter(DriveBoard& t) {
  std::vector<Secret> secrets;
  AddPassword(&secrets, "the user password", kUserPw);
  AddPassword(&secrets, "the master password", kMasterPw);
  AddPassword(&secrets, "the wrong password", kWrongPw);
  AddPassword(&secrets, "the earlier build's user password", kOldPw);
  AddPassword(&secrets, "the earlier build's master password", kOldMasterPw);
  // Only the slot the hand-over's control word names: the other one holds whatever the record held before.
  const Bytes& seen = t.board.Disks().SmmHandler().LastRecordSeen();
  if (seen.size() == facts::kSmmRecordSize) {
    const bool master = (drivetest::ReadAt<uint16_t>(seen.data(), facts::kSmmControl) & kMaster) != 0;
    Password p{};
    std::memcpy(p.data(), seen.data() + (master ? facts::kSmmMaster : facts::kSmmUser), p.size());
    AddPassword(&secrets, "the password SMM was handed last", p);
  }
  const Password key = drivetest::KeyStream();
  secrets.push_back({"the scramble key", Bytes(key.begin(), key.begin() + 29)});
  return secrets;
}

TEST(FreedPoolSecrets, NoDrivePasswordPathLeavesASecretInFreedPool) {
  for (const std::string drive : {"ahci0", "ide1.0"}) {
    for (const Path& path : Paths()) {
      SCOPED_TRACE(drive + ": " + path.what);
      DriveBoard t(ProfileFor(path, drive));
      t.board.Core().KeepFreedPool(true);
      path.run(t, drive);
      EXPECT_FALSE(t.board.Core().FreedPool().empty()) << "the path frees pool";
      // An earlier build's record was replaced by one hidden from the operating system (Variable checks it).
      t.Variable(VariableOf(drive));
      EXPECT_EQ(Leaks(t, SecretsAfter(t)), std::vector<std::string>{});
    }
  }
}

// The same paths with each of their pool, variable-read and variable-write calls failing in turn: a step cut short
// still wipes what it had.
TEST(FreedPoolSecrets, NoFailedCallOnAPathLeavesASecretInFreedPool) {
  const char* services[] = {"AllocatePool", "GetVariable", "SetVariable"};
  const EFI_STATUS failures[] = {EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES};
  const std::string drive = "ahci0";
  size_t tried = 0;
  for (const Path& path : Paths()) {
    for (size_t s = 0; s < std::size(services); ++s) {
      unsigned calls = 0;
      {
        DriveBoard clean(ProfileFor(path, drive));
        const unsigned before = clean.board.InjectedFaults().Calls(services[s]);
        path.run(clean, drive);
        calls = clean.board.InjectedFaults().Calls(services[s]) - before;
      }
      for (unsigned n = 1; n <= calls; ++n) {
        SCOPED_TRACE(std::string(path.what) + ": " + services[s] + " #" + std::to_string(n) + " of the path fails");
        DriveBoard t(ProfileFor(path, drive));
        t.board.InjectedFaults().FailNth(services[s], t.board.InjectedFaults().Calls(services[s]) + n, failures[s]);
        t.board.Core().KeepFreedPool(true);
        path.run(t, drive);
        EXPECT_EQ(Leaks(t, SecretsAfter(t)), std::vector<std::string>{});
        ++tried;
      }
    }
  }
  EXPECT_GT(tried, 100u) << "the paths make their calls";
}

}  // namespace
