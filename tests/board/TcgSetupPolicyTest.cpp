// TcgSetupPolicyDxe on the simulated board: the policy record as the TPM support
// code finds it, the disallowed boot, and UpdatePolicy replacing the record and
// writing Setup and the sync flag back.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <vector>

#include "board/Board.h"
#include "support/BoardFacts.h"
#include "support/BoardHarness.h"

namespace {

using facts::kLoadedImageGuid;
using facts::kSetupGuid;
using facts::kTpmDisallowed;
constexpr EFI_GUID kPolicyGuid = facts::kTcgSetupPolicyGuid;
constexpr EFI_GUID kDisallowGuid = facts::kTpmDisallowFlagGuid;
constexpr EFI_GUID kSyncGuid = facts::kTcgSyncFlagGuid;
constexpr size_t kSetupBytes = facts::kSetupSize;
constexpr size_t kUpdateOffset = facts::kTcgPolicyUpdateOffset;
// Indexed by setting number. A value of zero or more is the Setup offset that setting is read from
// at boot and saved back to; a negative value means Setup has no byte for it.
constexpr auto kSettingSource = facts::kTpmSettingSource;
// Setup offsets that a disallowed boot sets to 0.
constexpr auto kChoiceOffsets = facts::kTpmChoiceOffsets;

using UpdatePolicyFn = EFI_STATUS(EFIAPI*)(const UINT8* settings, BOOLEAN saveToSetup);

// Fills Setup so that a byte tells where it came from: offset 30 holds 91 and offset 35 holds 106.
// Neighbouring bytes differ, so a setting taken from the wrong nearby offset shows up. Values wrap
// at 256, and offset 85 is the first to hold 0.
std::vector<uint8_t> SetupPattern() {
  std::vector<uint8_t> setup(kSetupBytes);
  for (size_t i = 0; i < setup.size(); ++i) setup[i] = uint8_t(i * 3 + 1);
  return setup;
}

// Starts with a full-size patterned Setup and neither flag stored. Tests change the variables
// before Boot, because the driver reads them in its entry.
struct PolicyBoard : boardtest::BoardHarness {
  PolicyBoard() { board.Variables().Put(u"Setup", kSetupGuid, kVariablePersistent, SetupPattern()); }

  // Takes a byte vector rather than one byte so that a test can also store a flag of the wrong
  // size.
  void Flag(const char16_t* name, const EFI_GUID& guid, std::vector<uint8_t> data) {
    board.Variables().Put(name, guid, kVariablePersistent, std::move(data));
  }

  // Runs the driver's entry once and returns its status. Handles, pool and variables can still be
  // examined after the boot has ended, which is how the tests check the result.
  EFI_STATUS Boot() {
    board.BeginBoot();
    const EFI_STATUS status = board.RunImage("TcgSetupPolicyDxe").status;
    board.EndBoot();
    return status;
  }

  // Handles carrying the policy, and the record on the first of them.
  std::vector<EFI_HANDLE> Handles() { return board.Core().Handles().HandlesWith(kPolicyGuid); }
  // Looks the record up afresh on every call, so after an update it gives the new record. Keep the
  // returned pointer beforehand to compare old with new.
  const uint8_t* Record() { return Interface<const uint8_t>(kPolicyGuid); }
  // Copies the 18 setting bytes that follow the leading byte, so setting i is record byte 1 + i.
  // The copy stays as it was when an update publishes another record. A record must be published,
  // as the pointer is not checked here.
  std::array<uint8_t, 18> Settings() {
    std::array<uint8_t, 18> settings{};
    std::memcpy(settings.data(), Record() + 1, settings.size());
    return settings;
  }

  // Calls the driver through the function pointer stored in the published record, as a real
  // consumer would. The pointer is copied out with memcpy because the record is handled as plain
  // bytes. Status starts as EFI_NOT_STARTED, which no test expects, so a call that never ran
  // cannot pass for a result.
  EFI_STATUS Update(const UINT8* settings, bool save) {
    UpdatePolicyFn update;
    std::memcpy(&update, Record() + kUpdateOffset, sizeof update);
    EFI_STATUS status = EFI_NOT_STARTED;
    board.RunInBoot([&] { status = update(settings, save ? 1 : 0); });
    return status;
  }

  // An absent variable comes back as an empty vector, the same as one with no data. Tests that
  // must tell whether Setup exists ask board.Setup().has_value() instead.
  std::vector<uint8_t> Stored(const char16_t* name, const EFI_GUID& guid) {
    return Variable(name, guid).value_or(std::vector<uint8_t>{});
  }
};

TEST(TcgSetupPolicy, PublishesTheTpmChoicesOnItsImageHandle) {
  PolicyBoard t;
  t.Flag(u"TcgInternalSyncFlag", kSyncGuid, {0x5A});
  // The value 2 lets the entry go on to publish, and it must then appear unchanged as Settings[5].
  t.Flag(u"InternalDisallowTpmFlag", kDisallowGuid, {2});  // only 1 disallows
  ASSERT_EQ(t.Boot(), EFI_SUCCESS);

  const auto handles = t.Handles();
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_NE(t.board.Core().Handles().Find(handles[0], kLoadedImageGuid), nullptr) << "not the image handle";
  const uint8_t* record = t.Record();
  // The pool is keyed by non-const pointers, hence the casts. This must be an ASSERT, because at()
  // below throws when the address is not a pool block.
  ASSERT_TRUE(t.board.Core().Pool().count(const_cast<uint8_t*>(record)));
  EXPECT_EQ(t.board.Core().Pool().at(const_cast<uint8_t*>(record)).size, facts::kTcgPolicyRecordSize);
  EXPECT_EQ(t.board.Core().Pool().at(const_cast<uint8_t*>(record)).type, facts::kPoolBootServicesData);
  EXPECT_EQ(record[0], 1);
  const std::vector<uint8_t> setup = SetupPattern();
  for (size_t i = 0; i < kSettingSource.size(); ++i) {
    // Settings without a Setup source are expected to be 0. The two lines after this override
    // slots 5 and 14, which carry the disallow flag and the sync flag.
    uint8_t expected = kSettingSource[i] >= 0 ? setup[size_t(kSettingSource[i])] : 0;
    if (i == 5) expected = 2;
    if (i == 14) expected = 0x5A;
    EXPECT_EQ(record[1 + i], expected) << "Settings[" << i << "]";
  }
  // One leading byte and 18 settings take up bytes 0 to 18, so the gap before the function pointer
  // starts at 19.
  for (size_t i = 19; i < kUpdateOffset; ++i) EXPECT_EQ(record[i], 0) << "reserved byte " << i;
  uint64_t update;
  std::memcpy(&update, record + kUpdateOffset, sizeof update);
  EXPECT_NE(update, 0u);
  EXPECT_EQ(t.Stored(u"Setup", kSetupGuid), SetupPattern()) << "publishing writes nothing";
  // The comparison above would miss a write of identical data; the log shows that no write was
  // attempted at all.
  EXPECT_FALSE(t.board.Log().Contains("SetVariable"));
}

// Without a readable Setup every setting is 0, the two flags included; a short
// Setup gives what it holds and zeros past its end.
TEST(TcgSetupPolicy, SetupThatCannotBeReadOrIsShort) {
  struct Case {
    const char* what;
    size_t size;  // 0: absent
  };
  for (const Case& c : {Case{"absent", 0}, Case{"longer than 482 bytes", 500}, Case{"38 bytes", 38}}) {
    PolicyBoard t;
    if (c.size == 0) {
      // Setting a variable with size 0 and no data deletes it, which undoes the Setup stored by
      // the constructor.
      t.board.Variables().Set(u"Setup", &kSetupGuid, kVariablePersistent, 0, nullptr);
    } else {
      std::vector<uint8_t> setup = SetupPattern();
      // For 500 bytes this pads the pattern with 0xEE; for 38 it cuts the pattern, leaving offsets
      // 0 to 37.
      setup.resize(c.size, 0xEE);
      t.board.Variables().Put(u"Setup", kSetupGuid, kVariablePersistent, setup);
    }
    // Both flags are stored with nonzero values, so zeros in slots 14 and 5 prove that the driver
    // dropped them when Setup was unreadable, not that they were missing.
    t.Flag(u"TcgInternalSyncFlag", kSyncGuid, {7});
    t.Flag(u"InternalDisallowTpmFlag", kDisallowGuid, {3});
    ASSERT_EQ(t.Boot(), EFI_SUCCESS) << c.what;
    ASSERT_NE(t.Record(), nullptr) << c.what;
    const auto settings = t.Settings();
    const std::vector<uint8_t> setup = SetupPattern();
    for (size_t i = 0; i < settings.size(); ++i) {
      uint8_t expected = 0;
      if (c.size == 38) {
        // Offset 37 is the last one present and holds 37 * 3 + 1 = 112. A setting whose source is
        // 38 or higher keeps the expected 0.
        if (kSettingSource[i] >= 0 && kSettingSource[i] < 38) expected = setup[size_t(kSettingSource[i])];
        if (i == 5) expected = 3;
        if (i == 14) expected = 7;
      }
      EXPECT_EQ(settings[i], expected) << c.what << ": Settings[" << i << "]";
    }
  }
}

TEST(TcgSetupPolicy, DisallowedTpmClearsItsChoicesAndPublishesNothing) {
  PolicyBoard t;
  t.Flag(u"InternalDisallowTpmFlag", kDisallowGuid, {1});
  EXPECT_EQ(t.Boot(), EFI_SUCCESS);
  EXPECT_TRUE(t.Handles().empty());
  std::vector<uint8_t> expected = SetupPattern();
  // The expected image starts from the full pattern, so the comparison also proves that the bytes
  // outside the choices and the disallowed mark survive the rewrite.
  for (size_t offset : kChoiceOffsets) expected[offset] = 0;
  expected[kTpmDisallowed] = 1;
  EXPECT_EQ(t.Stored(u"Setup", kSetupGuid), expected);
  EXPECT_EQ(t.board.Variables().Find(u"Setup", kSetupGuid)->attributes, facts::kPersistent);

  // A short Setup keeps its size; without Setup nothing is written.
  PolicyBoard shortSetup;
  std::vector<uint8_t> setup = SetupPattern();
  setup.resize(36);
  shortSetup.board.Variables().Put(u"Setup", kSetupGuid, kVariablePersistent, setup);
  shortSetup.Flag(u"InternalDisallowTpmFlag", kDisallowGuid, {1});
  EXPECT_EQ(shortSetup.Boot(), EFI_SUCCESS);
  ASSERT_EQ(shortSetup.Stored(u"Setup", kSetupGuid).size(), 36u);
  // Before the boot these six bytes held 91 to 106, so zeros here come from the clearing and not
  // from the pattern.
  for (size_t offset = 30; offset < 36; ++offset) EXPECT_EQ(shortSetup.Stored(u"Setup", kSetupGuid)[offset], 0);

  PolicyBoard noSetup;
  noSetup.board.Variables().Set(u"Setup", &kSetupGuid, kVariablePersistent, 0, nullptr);
  noSetup.Flag(u"InternalDisallowTpmFlag", kDisallowGuid, {1});
  EXPECT_EQ(noSetup.Boot(), EFI_SUCCESS);
  EXPECT_FALSE(noSetup.board.Setup().has_value()) << "Setup is never created";
  EXPECT_TRUE(noSetup.Handles().empty());

  // The entry returns what the write of Setup returned.
  PolicyBoard failing;
  failing.Flag(u"InternalDisallowTpmFlag", kDisallowGuid, {1});
  failing.board.InjectedFaults().FailAlways("SetVariable", EFI_WRITE_PROTECTED);
  EXPECT_EQ(failing.Boot(), EFI_WRITE_PROTECTED);
  EXPECT_TRUE(failing.Handles().empty());
}

// A flag stored with the wrong size cannot be read into one byte: it counts as 0.
TEST(TcgSetupPolicy, FlagsOfTheWrongSizeCountAsZero) {
  PolicyBoard t;
  // The first byte is 1 on purpose: a driver that took just that byte would disallow the TPM and
  // publish nothing.
  t.Flag(u"InternalDisallowTpmFlag", kDisallowGuid, {1, 1});
  t.Flag(u"TcgInternalSyncFlag", kSyncGuid, {9, 9});
  EXPECT_EQ(t.Boot(), EFI_SUCCESS);
  ASSERT_EQ(t.Handles().size(), 1u) << "a two-byte flag does not disallow";
  EXPECT_EQ(t.Settings()[5], 0);
  EXPECT_EQ(t.Settings()[14], 0);
  EXPECT_EQ(t.Stored(u"Setup", kSetupGuid), SetupPattern());
}

TEST(TcgSetupPolicy, NoPoolForTheRecordFailsTheEntry) {
  PolicyBoard t;
  // Makes the first AllocatePool call fail; the entry must pass that status on and leave no policy
  // published.
  t.board.InjectedFaults().FailNth("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(t.Boot(), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(t.Handles().empty());
}

// UpdatePolicy puts a new record on the same handle: settings 0 and 3 keep their
// start-of-boot values, 5 becomes 0, the rest come from the caller.
TEST(TcgSetupPolicy, UpdateReplacesTheRecordOnTheSameHandle) {
  for (const bool save : {false, true}) {
    PolicyBoard t;
    t.Flag(u"TcgInternalSyncFlag", kSyncGuid, {0x11});
    // The value 4 does not disallow, so a record is published, and it makes Settings[5] nonzero
    // beforehand. The change to 0 made by the update is therefore visible.
    t.Flag(u"InternalDisallowTpmFlag", kDisallowGuid, {4});
    ASSERT_EQ(t.Boot(), EFI_SUCCESS);
    const EFI_HANDLE handle = t.Handles().at(0);
    const uint8_t* old = t.Record();
    const std::array<uint8_t, 18> published = t.Settings();

    std::array<uint8_t, 18> wanted;
    // Gives the values 0xC0 to 0xD1, one per slot, so a setting stored in the wrong slot is
    // noticed. Slot 14, the sync flag, gets 0xCE.
    for (size_t i = 0; i < wanted.size(); ++i) wanted[i] = uint8_t(0xC0 + i);
    ASSERT_EQ(t.Update(wanted.data(), save), EFI_SUCCESS) << "save " << save;

    ASSERT_EQ(t.Handles().size(), 1u);
    EXPECT_EQ(t.Handles()[0], handle);
    EXPECT_NE(t.Record(), old) << "a new record";
    ASSERT_TRUE(t.board.Core().Pool().count(const_cast<uint8_t*>(t.Record())));
    EXPECT_EQ(t.board.Core().Pool().at(const_cast<uint8_t*>(t.Record())).size, facts::kTcgPolicyRecordSize);
    EXPECT_EQ(t.board.Core().Pool().at(const_cast<uint8_t*>(t.Record())).type, facts::kPoolBootServicesData);
    // Code that fetched the old record earlier may still hold its address, so an update must not
    // free that block.
    EXPECT_TRUE(t.board.Core().Pool().count(const_cast<uint8_t*>(old))) << "the old record stays allocated";
    const auto now = t.Settings();
    for (size_t i = 0; i < now.size(); ++i) {
      uint8_t expected = wanted[i];
      if (i == 0 || i == 3) expected = published[i];
      if (i == 5) expected = 0;
      EXPECT_EQ(now[i], expected) << "Settings[" << i << "]";
    }
    EXPECT_EQ(t.Record()[0], 1);
    for (size_t i = 19; i < kUpdateOffset; ++i) EXPECT_EQ(t.Record()[i], 0);

    std::vector<uint8_t> setup = SetupPattern();
    if (save) {
      for (size_t i = 0; i < kSettingSource.size(); ++i) {
        // Setup receives the settings of the new record, not the caller's array. Slots 0 and 3
        // therefore write back their kept values, even though the caller passed 0xC0 and 0xC3.
        if (kSettingSource[i] >= 0) setup[size_t(kSettingSource[i])] = now[i];
      }
      EXPECT_EQ(setup[35], SetupPattern()[35]) << "TpmDecodeEnable keeps its old value";
      EXPECT_EQ(t.Stored(u"TcgInternalSyncFlag", kSyncGuid), std::vector<uint8_t>{wanted[14]});
      EXPECT_EQ(t.board.Variables().Find(u"TcgInternalSyncFlag", kSyncGuid)->attributes, facts::kPersistent);
    } else {
      // Without saving, the stored flag keeps 0x11 although the new record already carries 0xCE in
      // slot 14.
      EXPECT_EQ(t.Stored(u"TcgInternalSyncFlag", kSyncGuid), std::vector<uint8_t>{0x11});
    }
    EXPECT_EQ(t.Stored(u"Setup", kSetupGuid), setup) << "save " << save;

    // A second update replaces the second record the same way.
    const uint8_t* second = t.Record();
    ASSERT_EQ(t.Update(wanted.data(), false), EFI_SUCCESS);
    EXPECT_NE(t.Record(), second);
    // Comparing the whole list shows both that the handle is unchanged and that the earlier record
    // is no longer published on a second one.
    EXPECT_EQ(t.Handles(), std::vector<EFI_HANDLE>{handle});
  }
}

// Writing back keeps Setup the size it was read with: a short Setup gets the
// choices it holds and grows no bytes.
TEST(TcgSetupPolicy, UpdateWritesAShortSetupBackAtItsOwnSize) {
  PolicyBoard t;
  std::vector<uint8_t> setup = SetupPattern();
  setup.resize(38);
  t.board.Variables().Put(u"Setup", kSetupGuid, kVariablePersistent, setup);
  ASSERT_EQ(t.Boot(), EFI_SUCCESS);
  std::array<uint8_t, 18> wanted;
  for (size_t i = 0; i < wanted.size(); ++i) wanted[i] = uint8_t(0x60 + i);
  ASSERT_EQ(t.Update(wanted.data(), true), EFI_SUCCESS);
  const auto now = t.Settings();
  for (size_t i = 0; i < kSettingSource.size(); ++i) {
    // A setting whose source lies at 38 or beyond has nowhere to go and is skipped. Comparing
    // whole vectors below also checks the length.
    if (kSettingSource[i] >= 0 && kSettingSource[i] < 38) setup[size_t(kSettingSource[i])] = now[i];
  }
  EXPECT_EQ(t.Stored(u"Setup", kSetupGuid), setup);
  EXPECT_EQ(t.board.Variables().Find(u"Setup", kSetupGuid)->attributes, facts::kPersistent);
}

// The update answers with the status of the sync flag's write; the Setup
// write's status is not examined. The new record is in place either way.
TEST(TcgSetupPolicy, UpdateReturnsTheStatusOfTheSyncFlagWrite) {
  struct Case {
    const char* what;
    unsigned failingWrite;  // of the update's two writes: 1 Setup, 2 the sync flag
    EFI_STATUS status;
  };
  for (const Case& c : {Case{"Setup refused", 1, EFI_SUCCESS}, Case{"sync flag refused", 2, EFI_WRITE_PROTECTED}}) {
    PolicyBoard t;
    ASSERT_EQ(t.Boot(), EFI_SUCCESS);
    const uint8_t* old = t.Record();
    std::array<uint8_t, 18> wanted;
    for (size_t i = 0; i < wanted.size(); ++i) wanted[i] = uint8_t(0x90 + i);
    // FailNth counts calls from the start, not from when it is armed, so the writes made so far
    // are added. With a count of n before the update, n + 1 is the Setup write and n + 2 the sync
    // flag write.
    const unsigned before = t.board.InjectedFaults().Calls("SetVariable");
    t.board.InjectedFaults().FailNth("SetVariable", before + c.failingWrite, EFI_WRITE_PROTECTED);
    EXPECT_EQ(t.Update(wanted.data(), true), c.status) << c.what;
    EXPECT_NE(t.Record(), old) << c.what;
    EXPECT_EQ(t.Settings()[14], wanted[14]) << c.what;
    // No sync flag was stored before this update, so it is empty exactly when its own write was
    // refused. A refused Setup write must not stop the flag from being written.
    EXPECT_EQ(t.Stored(u"TcgInternalSyncFlag", kSyncGuid).empty(), c.failingWrite == 2) << c.what;
  }
}

TEST(TcgSetupPolicy, UpdateWithoutSettingsChangesNothing) {
  PolicyBoard t;
  ASSERT_EQ(t.Boot(), EFI_SUCCESS);
  const uint8_t* record = t.Record();
  const size_t poolBlocks = t.board.Core().Pool().size();
  // Saving is requested, so the unchanged Setup and the missing sync flag below show that the null
  // check comes before any write.
  EXPECT_EQ(t.Update(nullptr, true), EFI_INVALID_PARAMETER);
  EXPECT_EQ(t.Record(), record);
  EXPECT_EQ(t.board.Core().Pool().size(), poolBlocks) << "nothing allocated for a bad call";
  EXPECT_EQ(t.Stored(u"Setup", kSetupGuid), SetupPattern());
  EXPECT_TRUE(t.Stored(u"TcgInternalSyncFlag", kSyncGuid).empty());

  // No pool for the new record: the old one stays published.
  std::array<uint8_t, 18> wanted{};
  // Armed after the boot, so the entry could still allocate the first record and just the update
  // is hit.
  t.board.InjectedFaults().FailAlways("AllocatePool", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(t.Update(wanted.data(), true), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(t.Record(), record);
}

}  // namespace

// Entries that publish nothing keep no pool: the record is the driver's only
// allocation, and with no policy out nothing can ever read it.
TEST(TcgSetupPolicy, EntryThatPublishesNothingHoldsNoPool) {
  struct Case {
    const char* what;
    uint8_t disallowFlag;
    bool failInstall;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"TPM disallowed", 1, false, EFI_SUCCESS},
      {"install refused", 0, true, EFI_OUT_OF_RESOURCES},
  };
  for (const Case& c : cases) {
    PolicyBoard t;
    t.Flag(u"InternalDisallowTpmFlag", kDisallowGuid, {c.disallowFlag});
    if (c.failInstall) t.board.InjectedFaults().FailNth("InstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES);
    // Boot() is not used here, because the pool has to be recorded between the start of the boot
    // and the image run, and examined again before the boot ends.
    t.board.BeginBoot();
    std::set<const void*> before;
    for (const auto& [address, block] : t.board.Core().Pool()) before.insert(address);
    EXPECT_EQ(t.board.RunImage("TcgSetupPolicyDxe").status, c.status) << c.what;
    // The record's pool: the one block of its size the image allocated.
    for (const auto& [address, block] : t.board.Core().Pool()) {
      // Blocks that existed before the run, and new ones of another size, are ignored, so just a
      // leftover policy record counts as a failure.
      if (before.count(address) == 0 && block.size == facts::kTcgPolicyRecordSize) {
        ADD_FAILURE() << c.what << ": the record's pool is kept";
      }
    }
    t.board.EndBoot();
    EXPECT_TRUE(t.Handles().empty()) << c.what;
  }
}

// An update whose lookup of the published record or install of the new one
// fails answers with that failure and leaves the published record, Setup and
// the sync flag as they were, with no new pool.
TEST(TcgSetupPolicy, UpdateThatFailsLeavesThePublishedPolicy) {
  struct Case {
    const char* what;
    // Name of the boot service whose next call is made to fail during the update.
    const char* service;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"published record not found", "LocateProtocol", EFI_NOT_FOUND},
      {"new record refused", "InstallProtocolInterface", EFI_OUT_OF_RESOURCES},
  };
  for (const Case& c : cases) {
    PolicyBoard t;
    t.Flag(u"TcgInternalSyncFlag", kSyncGuid, {0x22});
    ASSERT_EQ(t.Boot(), EFI_SUCCESS) << c.what;
    const EFI_HANDLE handle = t.Handles().at(0);
    const uint8_t* record = t.Record();
    const std::array<uint8_t, 18> published = t.Settings();
    // Counted after the boot, so the published record is included and a failed update must end
    // with the same number of blocks.
    const size_t poolBlocks = t.board.Core().Pool().size();

    std::array<uint8_t, 18> wanted;
    for (size_t i = 0; i < wanted.size(); ++i) wanted[i] = uint8_t(0xA0 + i);
    // Targets the next call of the service: if it has been called n times so far, call n + 1
    // fails. Calls made during the boot are thus not affected.
    t.board.InjectedFaults().FailNth(c.service, t.board.InjectedFaults().Calls(c.service) + 1, c.status);
    EXPECT_EQ(t.Update(wanted.data(), true), c.status) << c.what;

    EXPECT_EQ(t.Handles(), std::vector<EFI_HANDLE>{handle}) << c.what;
    ASSERT_NE(t.Record(), nullptr) << c.what << ": no policy published any more";
    // The same address shows that the record was not replaced, and the settings compared next show
    // that it was not edited in place.
    EXPECT_EQ(t.Record(), record) << c.what << ": the published record is not the one before";
    EXPECT_EQ(t.Settings(), published) << c.what;
    // When the install is refused, a block already allocated for the new record must have been
    // freed again.
    EXPECT_EQ(t.board.Core().Pool().size(), poolBlocks) << c.what << ": pool kept for a record never published";
    // The update was asked to save, so an unchanged Setup and a sync flag still at 0x22 rather
    // than 0xAE show that nothing is written until the new record is installed.
    EXPECT_EQ(t.Stored(u"Setup", kSetupGuid), SetupPattern()) << c.what;
    EXPECT_EQ(t.Stored(u"TcgInternalSyncFlag", kSyncGuid), std::vector<uint8_t>{0x22}) << c.what;
  }
}
