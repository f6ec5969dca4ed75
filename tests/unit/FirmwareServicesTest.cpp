// HOB walks over hand-built lists, configuration-table lookups and the DXE
// services cache, on hand-made tables; pool allocation on a board.
#include <DriverSupportLib/FirmwareServices.h>
#include <DriverSupportLib/HwAccess.h>
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>
#include <vector>

#include "board/Board.h"
#include "support/BoardFacts.h"

namespace {

// The two GUIDs differ only in the last byte, so a comparison that stops early would take one for
// the other.
constexpr EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kGuidB = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

// A HOB list laid out by hand: each HOB's offset is kept for the checks.
class HandBuiltHobs {
 public:
  // Returns an offset and not a pointer, because a later Add may move the bytes. The header
  // records the length as given, while at least 8 bytes are reserved, so even a HOB that claims
  // length 0 has room for its header. A name needs a length of 24 or more.
  size_t Add(uint16_t type, size_t length, const EFI_GUID* name = nullptr) {
    const size_t at = bytes_.size();
    bytes_.resize(at + (length < 8 ? 8 : length), 0);
    EFI_HOB_GENERIC_HEADER header{type, uint16_t(length), 0};
    std::memcpy(bytes_.data() + at, &header, sizeof header);
    // The name follows directly on the 8-byte header, which is where a GUID-extension HOB carries
    // it.
    if (name != nullptr) std::memcpy(bytes_.data() + at + 8, name, sizeof *name);
    return at;
  }
  // The pointer holds only until the next Add, so a list is completed before any cursor is taken
  // from it.
  void* At(size_t offset) { return bytes_.data() + offset; }

 private:
  std::vector<uint8_t> bytes_;
};

TEST(SeekHob, VisitsSuccessiveMatchesAndNeverTheCurrentOne) {
  HandBuiltHobs list;
  // The HOBs lie end to end, each found by adding the length of the one before: 0, 56, 88, 136 and
  // 160.
  const size_t phit = list.Add(EFI_HOB_TYPE_HANDOFF, 56);
  const size_t guidA = list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &kGuidA);
  const size_t resource = list.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 48);
  const size_t guidB = list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 24, &kGuidB);
  const size_t end = list.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);

  void* cursor = list.At(phit);
  ASSERT_EQ(SeekHobByType(EFI_HOB_TYPE_GUID_EXTENSION, &cursor), EFI_SUCCESS);
  EXPECT_EQ(cursor, list.At(guidA));
  // The cursor still stands on the match from the last call. The search has to start behind it, or
  // it would return the same HOB forever.
  ASSERT_EQ(SeekHobByType(EFI_HOB_TYPE_GUID_EXTENSION, &cursor), EFI_SUCCESS);
  EXPECT_EQ(cursor, list.At(guidB)) << "the HOB under the cursor is skipped";
  EXPECT_EQ(SeekHobByType(EFI_HOB_TYPE_GUID_EXTENSION, &cursor), EFI_NOT_FOUND);
  EXPECT_EQ(cursor, list.At(guidB)) << "unchanged on failure";

  cursor = list.At(phit);
  EXPECT_EQ(SeekHobByType(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, &cursor), EFI_SUCCESS);
  EXPECT_EQ(cursor, list.At(resource));

  // Starting on the end marker, the search must not read on, as the list's bytes stop there.
  cursor = list.At(end);
  EXPECT_EQ(SeekHobByType(EFI_HOB_TYPE_GUID_EXTENSION, &cursor), EFI_NOT_FOUND);
  EXPECT_EQ(SeekHobByType(EFI_HOB_TYPE_GUID_EXTENSION, nullptr), EFI_INVALID_PARAMETER);
}

TEST(SeekHob, ByGuidFindsTheNamedHobOrLeavesTheCursor) {
  HandBuiltHobs list;
  const size_t phit = list.Add(EFI_HOB_TYPE_HANDOFF, 56);
  list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &kGuidA);
  // Placed behind another GUID HOB, so the search has to go past one of the right type with the
  // wrong name.
  const size_t guidB = list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 40, &kGuidB);
  list.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);

  void* cursor = list.At(phit);
  ASSERT_EQ(SeekHobByGuid(&kGuidB, &cursor), EFI_SUCCESS);
  EXPECT_EQ(cursor, list.At(guidB));
  // The data starts after the 8-byte header and the 16-byte name, hence 24.
  EXPECT_EQ(HobData(static_cast<EFI_HOB_GUID_TYPE*>(cursor)), static_cast<uint8_t*>(list.At(guidB)) + 24);

  constexpr EFI_GUID kAbsent = {0x99, 0, 0, {0}};
  // Put back to the start so that the check after the failed search can tell an untouched cursor
  // from one left further down the list.
  cursor = list.At(phit);
  EXPECT_EQ(SeekHobByGuid(&kAbsent, &cursor), EFI_NOT_FOUND);
  EXPECT_EQ(cursor, list.At(phit));
  EXPECT_EQ(SeekHobByGuid(nullptr, &cursor), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SeekHobByGuid(&kGuidA, nullptr), EFI_INVALID_PARAMETER);
}

// A GUID-extension HOB shorter than its 24-byte header has no name: the bytes
// where a name would be belong to the next HOB (or lie past the list), and must
// never make it match.
TEST(SeekHob, ByGuidSkipsGuidHobsTooShortForAName) {
  HandBuiltHobs list;
  const size_t phit = list.Add(EFI_HOB_TYPE_HANDOFF, 56);
  // Only a header. The 16 bytes after it are the next HOB's header and the first half of kGuidA.
  const size_t tooShort = list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 8);
  const size_t named = list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &kGuidA);
  // Room for half a name. Reading a whole one takes its own 8 zero bytes and then the 8-byte
  // header of the end marker, which is exactly where the buffer stops.
  const size_t halfName = list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 16);
  list.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);

  // What the short HOBs would be "named" by reading past their ends.
  EFI_GUID borrowed;
  // Builds the GUID that a search without a length check would see in the short HOB, so looking
  // for it shows whether that HOB is wrongly matched.
  std::memcpy(&borrowed, static_cast<uint8_t*>(list.At(tooShort)) + 8, sizeof borrowed);
  EFI_GUID intoTheEnd;
  std::memcpy(&intoTheEnd, static_cast<uint8_t*>(list.At(halfName)) + 8, sizeof intoTheEnd);

  void* cursor = list.At(phit);
  EXPECT_EQ(SeekHobByGuid(&borrowed, &cursor), EFI_NOT_FOUND);
  EXPECT_EQ(cursor, list.At(phit));
  EXPECT_EQ(SeekHobByGuid(&intoTheEnd, &cursor), EFI_NOT_FOUND);
  EXPECT_EQ(cursor, list.At(phit));
  // Skipping must not end the walk: the properly named HOB lies right behind the short one.
  ASSERT_EQ(SeekHobByGuid(&kGuidA, &cursor), EFI_SUCCESS);
  EXPECT_EQ(cursor, list.At(named));
  // By type they are still HOBs of the list.
  cursor = list.At(phit);
  ASSERT_EQ(SeekHobByType(EFI_HOB_TYPE_GUID_EXTENSION, &cursor), EFI_SUCCESS);
  EXPECT_EQ(cursor, list.At(tooShort));
}

// The name check at its edge: a GUID-extension HOB of exactly its 24-byte header has a whole name (and no data) and is
// found by it, where one that ends inside its name is not (HOBs are 8-byte multiples: the one before is 16 bytes).
TEST(SeekHob, ByGuidFindsAHobOfExactlyItsHeader) {
  HandBuiltHobs list;
  const size_t phit = list.Add(EFI_HOB_TYPE_HANDOFF, 56);
  list.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 48);
  const size_t whole = list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 24, &kGuidB);
  list.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);

  void* cursor = list.At(phit);
  ASSERT_EQ(SeekHobByGuid(&kGuidB, &cursor), EFI_SUCCESS);
  EXPECT_EQ(cursor, list.At(whole));
  EXPECT_EQ(HobData(static_cast<EFI_HOB_GUID_TYPE*>(cursor)), static_cast<uint8_t*>(list.At(whole)) + 24)
      << "its data would start where the next HOB does";
}

TEST(SeekHob, ZeroLengthHobEndsTheWalk) {
  HandBuiltHobs list;
  const size_t phit = list.Add(EFI_HOB_TYPE_HANDOFF, 56);
  // Adding a length of 0 would keep the walk on this HOB forever. The list has no end marker
  // either, so only the length itself can stop the search.
  list.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 0);  // corrupt
  void* cursor = list.At(phit);
  EXPECT_EQ(SeekHobByType(EFI_HOB_TYPE_GUID_EXTENSION, &cursor), EFI_NOT_FOUND);
}

TEST(FindConfigurationTable, ReturnsTheFirstEntryWithTheGuid) {
  int first = 0, second = 0, other = 0;
  // kGuidA appears twice, with different tables, to show that the earlier entry wins.
  EFI_CONFIGURATION_TABLE entries[] = {{kGuidB, &other}, {kGuidA, &first}, {kGuidA, &second}};
  EFI_SYSTEM_TABLE table{};
  table.NumberOfTableEntries = 3;
  table.ConfigurationTable = entries;
  EXPECT_EQ(FindConfigurationTable(&table, &kGuidA), &first);
  EXPECT_EQ(FindConfigurationTable(&table, &kGuidB), &other);
  constexpr EFI_GUID kAbsent = {0x99, 0, 0, {0}};
  EXPECT_EQ(FindConfigurationTable(&table, &kAbsent), nullptr);
  // The array still holds all three entries, but a count of 1 leaves only the one for kGuidB in
  // view.
  table.NumberOfTableEntries = 1;
  EXPECT_EQ(FindConfigurationTable(&table, &kGuidA), nullptr) << "only the counted entries are walked";
}

// The cache lives for the whole test program, so its life is one sequence.
TEST(LocateDxeServices, NeedsTheLibraryThenFindsTheTableOnceAndKeepsIt) {
  // The global is shared by the whole test program, so its old value is put back at the end.
  EFI_SYSTEM_TABLE* const saved = LibSystemTable;
  LibSystemTable = nullptr;
  EXPECT_EQ(LocateDxeServices(nullptr), EFI_INVALID_PARAMETER);

  EFI_SYSTEM_TABLE table{};
  LibSystemTable = &table;
  DXE_SERVICES* found = nullptr;
  // This and the refusal above hold only while nothing has filled the cache yet. The failure
  // itself is not remembered, since the same call succeeds once the table has its entry.
  EXPECT_EQ(LocateDxeServices(&found), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(found, nullptr);

  // Only its address counts. The pointer that comes back is compared and not used as a services
  // table.
  int services = 0;
  EFI_CONFIGURATION_TABLE entries[] = {{DXE_SERVICES_TABLE_GUID, &services}};
  table.NumberOfTableEntries = 1;
  table.ConfigurationTable = entries;
  EXPECT_EQ(LocateDxeServices(&found), EFI_SUCCESS);
  EXPECT_EQ(static_cast<void*>(found), &services);

  table.NumberOfTableEntries = 0;  // gone from the table: the cached one stays
  found = nullptr;
  EXPECT_EQ(LocateDxeServices(&found), EFI_SUCCESS);
  EXPECT_EQ(static_cast<void*>(found), &services);
  // With the table cached, the place for the result may be null, and the call just confirms that
  // the services are known.
  EXPECT_EQ(LocateDxeServices(nullptr), EFI_SUCCESS);
  LibSystemTable = saved;
}

TEST(PoolAlloc, BootServicesDataZeroedOnRequestAndNullOnFailure) {
  sim::Board board;
  board.BeginBoot();
  EFI_SYSTEM_TABLE* const saved = LibSystemTable;
  EFI_BOOT_SERVICES* const savedBoot = LibBootServices;
  // PoolAlloc takes no table as an argument and works through the library globals, so these are
  // pointed at the board first.
  LibSystemTable = board.Core().SystemTable();
  LibBootServices = board.Core().BootServices();

  void* plain = PoolAlloc(40);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(board.Core().Pool().at(plain).type, EfiBootServicesData);
  // The block is dirtied and then freed. If the next allocation of the same size gets it back,
  // only real clearing can make the zero check pass.
  std::memset(plain, 0xAB, 40);
  board.Core().BootServices()->FreePool(plain);

  auto* zeroed = static_cast<uint8_t*>(PoolAllocZeroed(40));
  ASSERT_NE(zeroed, nullptr);
  EXPECT_EQ(board.Core().Pool().at(zeroed).size, 40u);
  EXPECT_EQ(std::vector<uint8_t>(zeroed, zeroed + 40), std::vector<uint8_t>(40, 0));

  // From here every AllocatePool fails. The zeroing variant has to notice this before it clears
  // anything, or it would write through a null pointer.
  board.InjectedFaults().FailAlways("AllocatePool", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(PoolAlloc(8), nullptr);
  EXPECT_EQ(PoolAllocZeroed(8), nullptr);

  LibSystemTable = saved;
  LibBootServices = savedBoot;
}

}  // namespace

namespace {

// The library globals pointed at a board's tables, for the length of a test.
class LibraryOnBoard : public ::testing::Test {
 protected:
  // The boot has to begin before the tables are fetched from the core. The old globals are kept
  // first, so that TearDown can put them back.
  void SetUp() override {
    board.BeginBoot();
    saved = {LibSystemTable, LibBootServices, LibRuntimeServices};
    LibSystemTable = board.Core().SystemTable();
    LibBootServices = board.Core().BootServices();
    LibRuntimeServices = board.Core().RuntimeServices();
  }
  // Runs even after a fatal assertion in the test body and before the board is destroyed, so the
  // globals do not keep pointing into a board that is gone.
  void TearDown() override {
    LibSystemTable = std::get<0>(saved);
    LibBootServices = std::get<1>(saved);
    LibRuntimeServices = std::get<2>(saved);
  }

  sim::Board board;
  std::tuple<EFI_SYSTEM_TABLE*, EFI_BOOT_SERVICES*, EFI_RUNTIME_SERVICES*> saved;
};

// What the last notification saw. Tests clear it before use, because the global below outlives
// them.
struct Seen {
  int calls = 0;
  EFI_TPL tpl = 0;
  void* context = nullptr;
};
Seen gSeen;

// A plain function pointer cannot capture anything, and the context is itself under test. The
// result therefore goes to a global, and the board is found through Active().
void EFIAPI RecordNotify(EFI_EVENT, void* context) {
  ++gSeen.calls;
  gSeen.context = context;
  gSeen.tpl = sim::Board::Active().Core().Tpl();
}

constexpr EFI_GUID kWatched = {0xABCD0001, 0, 0, {1, 1, 1, 1, 1, 1, 1, 1}};

using WatchProtocolArrivalTest = LibraryOnBoard;

TEST_F(WatchProtocolArrivalTest, NotifiesAtCallbackForLaterInstallsOnly) {
  int already = 0, later = 0, context = 0;
  EFI_HANDLE first = nullptr, second = nullptr;
  // Installed before the watch begins, so it must cause no notification and must not be found
  // through the registration.
  ASSERT_EQ(board.Core().BootServices()->InstallProtocolInterface(&first, &kWatched, EFI_NATIVE_INTERFACE, &already),
            EFI_SUCCESS);
  gSeen = {};
  EFI_EVENT event = nullptr;
  void* registration = nullptr;
  ASSERT_EQ(WatchProtocolArrival(&kWatched, RecordNotify, &context, &event, &registration), EFI_SUCCESS);
  EXPECT_EQ(gSeen.calls, 0) << "an instance already installed is not signalled";

  ASSERT_EQ(board.Core().BootServices()->InstallProtocolInterface(&second, &kWatched, EFI_NATIVE_INTERFACE, &later),
            EFI_SUCCESS);
  EXPECT_EQ(gSeen.calls, 1);
  EXPECT_EQ(gSeen.tpl, facts::kTplCallback);
  EXPECT_EQ(gSeen.context, &context);
  void* found = nullptr;
  EXPECT_EQ(board.Core().BootServices()->LocateProtocol(&kWatched, registration, &found), EFI_SUCCESS);
  // The registration leads to the second instance only. A lookup that ignored it could have
  // returned the first one.
  EXPECT_EQ(found, &later);
}

TEST_F(WatchProtocolArrivalTest, RegistersOnlyAfterTheEventWasCreated) {
  board.InjectedFaults().FailAlways("CreateEvent", EFI_OUT_OF_RESOURCES);
  EFI_EVENT event = nullptr;
  void* registration = nullptr;
  EXPECT_EQ(WatchProtocolArrival(&kWatched, RecordNotify, nullptr, &event, &registration), EFI_OUT_OF_RESOURCES);
  // The call counter shows that the function stopped at the first failure instead of registering
  // an event it does not have.
  EXPECT_EQ(board.InjectedFaults().Calls("RegisterProtocolNotify"), 0u);

  // Removes the CreateEvent fault, so the next attempt gets as far as the registration and fails
  // there.
  board.InjectedFaults().Clear();
  board.InjectedFaults().FailAlways("RegisterProtocolNotify", EFI_INVALID_PARAMETER);
  EXPECT_EQ(WatchProtocolArrival(&kWatched, RecordNotify, nullptr, &event, &registration), EFI_INVALID_PARAMETER)
      << "the status of the last call made";
}

using WatchReadyToBootTest = LibraryOnBoard;

TEST_F(WatchReadyToBootTest, JoinsTheGroupAtTheGivenTplAndToleratesANullFunction) {
  gSeen = {};
  int context = 0;
  EFI_EVENT withFunction = nullptr, withoutFunction = nullptr;
  ASSERT_EQ(WatchReadyToBoot(TPL_NOTIFY, RecordNotify, &context, &withFunction), EFI_SUCCESS);
  // The simulated core refuses EVT_NOTIFY_SIGNAL without a function, so the null cannot simply be
  // passed on in such an event.
  ASSERT_EQ(WatchReadyToBoot(TPL_CALLBACK, nullptr, nullptr, &withoutFunction), EFI_SUCCESS);
  EXPECT_EQ(gSeen.calls, 0);

  board.SignalReadyToBoot();
  // Both events are in the group, but only the first has a function that records, so one call is
  // expected.
  EXPECT_EQ(gSeen.calls, 1);
  EXPECT_EQ(gSeen.tpl, facts::kTplNotify);
  EXPECT_EQ(gSeen.context, &context);
}

}  // namespace

namespace {

using WriteVariableReplacingTest = LibraryOnBoard;

constexpr EFI_GUID kVariableGuid = {0x5A5A0001, 0, 0, {2, 2, 2, 2, 2, 2, 2, 2}};
constexpr UINT32 kBootOnly = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
// Differs from kBootOnly in a single attribute, which is enough for a stored copy to count as
// having other attributes.
constexpr UINT32 kWithRuntime = kBootOnly | EFI_VARIABLE_RUNTIME_ACCESS;

// The stored copy, by the attributes it was stored with, against the one
// written: a copy with other attributes is replaced, one with the same is
// rewritten, and a write that fails (here, no room for the larger data) never
// costs a copy that need not have been deleted. Whether the firmware reports
// the attributes with the size or only with the data changes none of it.
TEST_F(WriteVariableReplacingTest, ReplacesOnlyACopyWithOtherAttributes) {
  struct Case {
    const char* what;
    UINT32 stored;  // 0: no copy
    bool room;
    EFI_STATUS status;
    UINT32 attributesAfter;  // 0: no variable
    bool newData;
  };
  const Case cases[] = {
      {"no copy", 0, true, EFI_SUCCESS, kBootOnly, true},
      {"same attributes", kBootOnly, true, EFI_SUCCESS, kBootOnly, true},
      {"other attributes", kWithRuntime, true, EFI_SUCCESS, kBootOnly, true},
      {"same attributes, no room", kBootOnly, false, EFI_OUT_OF_RESOURCES, kBootOnly, false},
      // The copy was deleted to make way: it is put back as it was.
      {"other attributes, no room", kWithRuntime, false, EFI_OUT_OF_RESOURCES, kWithRuntime, false},
  };
  const std::vector<uint8_t> oldData(8, 0x11);
  const std::vector<uint8_t> data(200, 0x22);
  for (const bool onlyWithData : {false, true}) {
    for (const Case& c : cases) {
      const std::string what = std::string(c.what) + (onlyWithData ? ", attributes only with the data" : "");
      sim::VariableStore& store = board.Variables();
      store.SetAttributesOnlyWithData(onlyWithData);
      // Room for the variable with the new data, or only with the old.
      const uint64_t record = sim::VariableStore::kRecordHeaderBytes + sizeof(u"Replaced");
      store.SetLimits(store.BytesInUse(true) + record + (c.room ? data.size() : oldData.size()),
                      sim::VariableStore::kDefaultMaxVariableBytes);
      if (c.stored != 0) store.Put(u"Replaced", kVariableGuid, c.stored, oldData);

      EXPECT_EQ(WriteVariableReplacing(u"Replaced", &kVariableGuid, kBootOnly, data.size(), data.data()), c.status)
          << what;
      const sim::Variable* after = store.Find(u"Replaced", kVariableGuid);
      if (c.attributesAfter == 0) {
        EXPECT_EQ(after, nullptr) << what;
      } else {
        ASSERT_NE(after, nullptr) << what;
        EXPECT_EQ(after->attributes, c.attributesAfter) << what;
        EXPECT_EQ(after->data, c.newData ? data : oldData) << what;
      }
      if (after != nullptr) store.Set(u"Replaced", &kVariableGuid, 0, 0, nullptr);
      store.SetLimits(sim::VariableStore::kDefaultStoreBytes, sim::VariableStore::kDefaultMaxVariableBytes);
    }
  }
}

}  // namespace

namespace {

// Replacing a copy stored with other attributes when a step fails: no pool for the full read, the read fails, the
// deletion fails, the new one finds no room or its write fails. Whatever fails, the stored copy survives unless the
// new one is in, no pool is kept, and every block freed was wiped first: the copy read (a password record, say)
// never stays in released pool. Above all where the firmware reports attributes only with the data, and the same
// where it reports them with the size.
TEST_F(WriteVariableReplacingTest, AFailedStepNeverCostsTheCopyNorLeavesItInFreedPool) {
  struct Case {
    const char* what;
    const char* service;  // the call that fails, counted from the start of the replacement
    unsigned nth;
    EFI_STATUS injected;
    bool room;
    EFI_STATUS status;
    bool replaced;
  };
  const Case cases[] = {
      {"nothing fails", nullptr, 0, EFI_SUCCESS, true, EFI_SUCCESS, true},
      // Without the copy nothing is deleted; the store refuses a write with other attributes.
      {"no pool for the full read", "AllocatePool", 1, EFI_OUT_OF_RESOURCES, true, EFI_INVALID_PARAMETER, false},
      {"the full read fails", "GetVariable", 2, EFI_DEVICE_ERROR, true, EFI_INVALID_PARAMETER, false},
      {"the deletion fails", "SetVariable", 1, EFI_WRITE_PROTECTED, true, EFI_WRITE_PROTECTED, false},
      {"no room for the new one", nullptr, 0, EFI_SUCCESS, false, EFI_OUT_OF_RESOURCES, false},
      {"the new one's write fails", "SetVariable", 2, EFI_DEVICE_ERROR, true, EFI_DEVICE_ERROR, false},
  };
  std::vector<uint8_t> secret(70);
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = uint8_t(0x40 + i);
  const std::vector<uint8_t> data(200, 0x22);
  sim::VariableStore& store = board.Variables();
  sim::Faults& faults = board.InjectedFaults();
  for (const bool onlyWithData : {true, false}) {
    for (const Case& c : cases) {
      const std::string what = std::string(c.what) + (onlyWithData ? ", attributes only with the data" : "");
      store.SetAttributesOnlyWithData(onlyWithData);
      const uint64_t record = sim::VariableStore::kRecordHeaderBytes + sizeof(u"Replaced");
      store.SetLimits(store.BytesInUse(true) + record + (c.room ? data.size() : secret.size()),
                      sim::VariableStore::kDefaultMaxVariableBytes);
      store.Put(u"Replaced", kVariableGuid, kWithRuntime, secret);
      faults.Clear();
      if (c.service != nullptr) faults.FailNth(c.service, c.nth, c.injected);
      const size_t held = board.Core().Pool().size();
      board.Core().KeepFreedPool(true);

      EXPECT_EQ(WriteVariableReplacing(u"Replaced", &kVariableGuid, kBootOnly, data.size(), data.data()), c.status)
          << what;
      const sim::Variable* after = store.Find(u"Replaced", kVariableGuid);
      EXPECT_NE(after, nullptr) << what << ": a variable stays, old or new";
      if (after != nullptr) {
        EXPECT_EQ(after->attributes, c.replaced ? kBootOnly : kWithRuntime) << what;
        EXPECT_EQ(after->data, c.replaced ? data : secret) << what;
      }
      EXPECT_EQ(board.Core().Pool().size(), held) << what << ": no pool kept";
      for (const sim::FreedPoolBlock& block : board.Core().FreedPool()) {
        EXPECT_EQ(block.bytes, std::vector<uint8_t>(block.bytes.size(), 0)) << what << ": freed unwiped";
      }

      board.Core().KeepFreedPool(false);
      faults.Clear();
      if (after != nullptr) store.Set(u"Replaced", &kVariableGuid, 0, 0, nullptr);
      store.SetLimits(sim::VariableStore::kDefaultStoreBytes, sim::VariableStore::kDefaultMaxVariableBytes);
    }
  }
}

}  // namespace
