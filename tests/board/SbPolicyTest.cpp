// SbPolicyDxe on the simulated board: the published policy record byte for byte,
// its table copies and pool, allocation failures, and the hooks as the chipset
// initialisation stand-in calls them (its configuration block, the S3 script and
// its replay, the halt without a protocol).
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "board/Board.h"
#include "support/BoardFacts.h"
#include "support/BoardHarness.h"
#include "support/ChipsetInit.h"

namespace {

constexpr const EFI_GUID& kPolicyGuid = facts::kSbPolicyProtocolGuid;
// Byte 0 is expected to stay 0, bytes 1 to 4 hold the policy flags, bytes 5 to 68 eight hook
// addresses of 8 bytes each, bytes 69 to 941 the configuration image, and byte 942 is 1 when Setup
// could not be read. That gives 69 + 873 + 1 = 943, so these sizes have to change together.
constexpr size_t kRecordSize = 943;
constexpr size_t kImage = 69;  // record offset of the configuration image
constexpr size_t kBlockSize = 873;
// Both table addresses lie inside the image. Their offsets in the configuration block are these
// minus kImage: 109 becomes 40 and 365 becomes 296, the places the hook tests fill in by hand.
constexpr size_t kRegisterTableAt = 109;
constexpr size_t kCodecTableAt = 365;

// Copies instead of casting the pointer, because the record's fields start at odd offsets such as
// 109 and 365, where a direct 64-bit load would be misaligned.
uint64_t Read64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint32_t Read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// Stores the low byte first whatever the host's byte order. There is no bounds check, so at +
// width must fit in the vector, and width may not exceed 8 or the shift would reach the size of
// the type.
void Put(std::vector<uint8_t>& bytes, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes[at + i] = uint8_t(value >> (8 * i));
}

// --- What the record must hold, written from its field table -------------------------

// Record offset, Setup offset, width (4: the Setup byte zero-extended).
struct FromSetup {
  // ExpectedRecord ignores the width: it writes one byte and leaves the zeros it started with.
  // SetupSpans needs it, so that the zero upper bytes are expected in the configuration block too.
  // For {103, 221, 4}, Setup byte 221 lands at 103 and bytes 104 to 106 are 0.
  size_t record, setup, width;
};
// Holds plain copies only. Fields that are forced, masked or packed are worked out in
// ExpectedRecord and have their offsets added in SetupSpans, so a new field of that kind needs an
// edit in both. Setup byte 480 is deliberately listed seven times, as it fills record bytes 185 to
// 191.
constexpr FromSetup kFromSetup[] = {
    {102, 209, 1}, {103, 221, 4}, {108, 220, 1}, {118, 219, 1}, {123, 143, 1}, {127, 144, 1}, {129, 142, 1},
    {136, 137, 1}, {141, 138, 1}, {146, 139, 1}, {151, 140, 1}, {156, 114, 4}, {160, 113, 1}, {164, 117, 1},
    {167, 115, 1}, {168, 116, 1}, {169, 120, 1}, {170, 122, 1}, {176, 121, 1}, {177, 223, 1}, {185, 480, 1},
    {186, 480, 1}, {187, 480, 1}, {188, 480, 1}, {189, 480, 1}, {190, 480, 1}, {191, 480, 1}, {194, 215, 1},
    {211, 212, 1}, {256, 173, 1}, {257, 175, 1}, {259, 176, 1}, {260, 74, 4},  {264, 78, 1},  {299, 178, 1},
    {300, 179, 1}, {301, 180, 1}, {303, 181, 1}, {304, 182, 1}, {305, 183, 1}, {306, 184, 1}, {308, 174, 1},
    {310, 185, 1}, {311, 186, 1}, {312, 187, 1}, {313, 188, 1}, {314, 189, 1}, {315, 190, 1}, {316, 172, 1},
    {347, 129, 4}, {351, 216, 1}, {356, 130, 1}, {357, 131, 1}, {359, 136, 1}, {361, 132, 1}, {362, 133, 1},
    {363, 134, 1}, {364, 135, 1}, {381, 217, 1}, {390, 200, 1}, {391, 201, 1}, {393, 199, 1}, {395, 202, 1},
    {424, 218, 1}, {430, 213, 1}, {431, 214, 1}, {449, 124, 4}, {453, 126, 1}, {454, 127, 1}, {459, 125, 4},
    {718, 123, 4}, {723, 210, 1}, {729, 191, 1}, {730, 192, 1}, {731, 193, 1}, {732, 194, 1}, {733, 195, 1},
    {734, 196, 1}, {735, 197, 1}, {914, 211, 1},
};

// Offsets (and widths) of the image that come from Setup, for the block checks.
struct Span {
  size_t record, width;
};
std::vector<Span> SetupSpans() {
  std::vector<Span> spans;
  for (const FromSetup& f : kFromSetup) spans.push_back({f.record, f.width});
  // Offsets 192 and 193 have no source in Setup: ExpectedRecord leaves them 0, and listing them
  // here makes the block tests expect that 0 instead of the block's default fill.
  for (size_t r : {192, 193, 258, 298, 341, 429}) spans.push_back({r, 1});
  // One packed byte at 270, then its eight single bits at 271 to 278. The span at 279 has the same
  // shape, while the one at 288 has two packed bytes before its eight values.
  spans.push_back({270, 9});   // packed and unpacked, 148..155
  spans.push_back({279, 9});   // 156..163
  spans.push_back({288, 10});  // 164..171
  return spans;
}

uint32_t ExpectedFlags(const std::vector<uint8_t>& setup) {
  // A zero in Setup byte 73 forces SbOpt079 to 0xFF, whose bit 0 is 1, so byte 79 is not
  // consulted. With bytes 74 = 0x07, 73 = 0 and 173 = 0x02 the result is 7 | 8 | 0 = 0x0F.
  const uint32_t sbOpt079Bit = setup[73] == 0 ? 1 : (setup[79] & 1);
  return (setup[74] & 7u) | sbOpt079Bit << 3 | (setup[173] & 1u) << 4;
}

// The whole record for a Setup (none: unreadable). Hook slots and table addresses
// are taken from the record under test; they are checked on their own.
std::vector<uint8_t> ExpectedRecord(const std::optional<std::vector<uint8_t>>& setup,
                                    const std::vector<uint8_t>& actual) {
  // Starting from zeros means that each byte not filled in below must also be 0 in the driver's
  // record, the gaps between fields included.
  std::vector<uint8_t> r(kRecordSize, 0);
  // These copies run before ExpectBytes compares the sizes, so actual must already hold at least
  // 373 bytes (365 + 8). Since the addresses are taken over as they are, a null one would pass the
  // comparison, and the tests have to check them separately.
  std::copy(actual.begin() + 5, actual.begin() + 69, r.begin() + 5);
  std::copy(actual.begin() + kRegisterTableAt, actual.begin() + kRegisterTableAt + 8, r.begin() + kRegisterTableAt);
  std::copy(actual.begin() + kCodecTableAt, actual.begin() + kCodecTableAt + 8, r.begin() + kCodecTableAt);
  if (!setup) {
    // Without Setup this mark is the sole nonzero byte apart from the addresses; even the policy
    // flags stay 0.
    r[942] = 1;
    return r;
  }
  const std::vector<uint8_t>& s = *setup;
  for (const FromSetup& f : kFromSetup) r[f.record] = s[f.setup];
  // The forced value goes to both places that carry SbOpt079. Only an exact 0 in byte 73 triggers
  // it, and on the next line only an exact 1 in byte 76 clears SbOpt177.
  r[258] = r[341] = s[73] == 0 ? 0xFF : s[79];
  r[298] = s[76] == 1 ? 0 : s[177];
  // Each option is kept unpacked and also gathered into a packed field, element i at bit i, or at
  // bits 2i and 2i + 1 for the two-bit values. With Patterned(), bytes 148 to 155 alternate odd
  // and even, giving 0x55, and bytes 164 to 171 end in 3, 0, 1, 2, 3, 0, 1, 2, giving pairs =
  // 0x9393.
  uint8_t packed148 = 0, packed156 = 0, packed203 = 0;
  uint16_t pairs = 0;
  for (size_t i = 0; i < 8; ++i) {
    r[271 + i] = s[148 + i] & 1;
    r[280 + i] = s[156 + i] & 1;
    r[290 + i] = s[164 + i] & 3;
    packed148 |= uint8_t((s[148 + i] & 1) << i);
    packed156 |= uint8_t((s[156 + i] & 1) << i);
    pairs |= uint16_t((s[164 + i] & 3) << (2 * i));
  }
  // Only five options are packed here, with no unpacked copies. Patterned() has odd values at 204
  // and 206, so the result is 0x0A.
  for (size_t i = 0; i < 5; ++i) packed203 |= uint8_t((s[203 + i] & 1) << i);
  r[270] = packed148;
  r[279] = packed156;
  Put(r, 288, pairs, 2);
  r[429] = packed203;
  Put(r, 1, ExpectedFlags(s), 4);
  return r;
}

void ExpectBytes(const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected, const char* what) {
  // A size mismatch leaves this helper before the loop can index past the shorter vector, but it
  // does not end the calling test, which goes on with its next statement.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i) {
    // Compared as int so that a failure prints numbers instead of characters. EXPECT keeps the
    // loop going, so one run lists all the offsets that differ.
    EXPECT_EQ(int(actual[i]), int(expected[i])) << what << " offset " << i;
  }
}

std::vector<uint8_t> Patterned() {
  std::vector<uint8_t> setup(482);
  // The odd factor makes any 256 neighbouring bytes distinct, so a field read from a nearby wrong
  // offset shows up. Bytes 73 and 76 come out as 152 and 7, so neither forcing rule applies unless
  // a test overwrites them.
  for (size_t i = 0; i < setup.size(); ++i) setup[i] = uint8_t(i * 37 + 11);
  return setup;
}

// --- The board -------------------------------------------------------------------------

struct PolicyBoard : boardtest::BoardHarness {
  explicit PolicyBoard(const sim::BoardProfile& profile = sim::BoardProfile::Default()) : BoardHarness(profile) {}

  static sim::BoardProfile WithSetup(const std::optional<std::vector<uint8_t>>& setup) {
    sim::BoardProfile p = sim::BoardProfile::Default();
    // No Setup is passed on as an empty vector, which the board takes to mean that the variable
    // does not exist.
    p.setup = setup.value_or(std::vector<uint8_t>{});
    return p;
  }

  // The driver, then the chipset code locating the record; the boot stays open.
  void Start() {
    // The order matters: the image needs an open boot, and Locate can find the record only after
    // the driver's entry point has published it. Tests that call hooks use Start, make their calls
    // and then end the boot themselves; the others use Boot.
    board.BeginBoot();
    status = board.RunImage("SbPolicyDxe").status;
    located = init.Locate();
  }
  sim::BootResult Boot() {
    Start();
    return board.EndBoot();
  }

  const sim::PoolBlock* PoolOf(uint64_t address) {
    // Looks up the exact start address of a block. An address inside a block, or one that was
    // never allocated, gives null.
    auto it = board.Core().Pool().find(reinterpret_cast<void*>(address));
    return it == board.Core().Pool().end() ? nullptr : &it->second;
  }
  std::vector<uint8_t> Record() { return init.RecordBytes(); }
  uint64_t CodecTable() { return Read64(init.Record() + kCodecTableAt); }
  uint64_t RegisterTable() { return Read64(init.Record() + kRegisterTableAt); }

  // Built from the board in the base class, which is constructed before this member.
  sim::ChipsetInit init{board};
  EFI_STATUS status = EFI_NOT_STARTED;
  bool located = false;
};

// --- Publication -------------------------------------------------------------------------

TEST(SbPolicy, RecordFromSetupByteForByte) {
  std::vector<uint8_t> rulesOn = Patterned();
  rulesOn[73] = 0;  // SbOpt079 forced to 0xFF
  rulesOn[76] = 1;  // SbOpt177 forced to 0
  std::vector<uint8_t> rulesOff = Patterned();
  // Nonzero but not 1, and 3 on the next line instead of 1, to show that the rules test for exact
  // values and not for a particular bit or for truth.
  rulesOff[73] = 0x40;
  rulesOff[76] = 0x03;
  for (const auto& setup : {rulesOn, rulesOff}) {
    PolicyBoard t(PolicyBoard::WithSetup(setup));
    t.Boot();
    ASSERT_EQ(t.status, EFI_SUCCESS);
    ASSERT_TRUE(t.located);
    const std::vector<uint8_t> record = t.Record();
    ExpectBytes(record, ExpectedRecord(setup, record), "record");
    EXPECT_EQ(record[942], 0) << "Setup was read";

    const sim::PoolBlock* pool = t.PoolOf(reinterpret_cast<uint64_t>(t.init.Record()));
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->type, EfiACPIMemoryNVS);
    EXPECT_EQ(pool->size, kRecordSize);
    EXPECT_TRUE(t.board.Log().Contains("install SbPolicyProtocol on handle"));
  }
}

TEST(SbPolicy, WithoutSetupOnlyHooksAndTablesArePublished) {
  PolicyBoard t(PolicyBoard::WithSetup(std::nullopt));
  t.Boot();
  EXPECT_EQ(t.status, EFI_SUCCESS);
  ASSERT_TRUE(t.located);
  const std::vector<uint8_t> record = t.Record();
  ExpectBytes(record, ExpectedRecord(std::nullopt, record), "record");
  EXPECT_EQ(Read32(&record[1]), 0u) << "PolicyFlags";
  // ExpectedRecord copied the hook slots and table addresses from the record itself, so zeros
  // there would have gone unnoticed above.
  for (unsigned slot = 0; slot < 8; ++slot) EXPECT_NE(t.init.HookAddress(slot), 0u) << "hook " << slot;
  EXPECT_NE(t.CodecTable(), 0u);
  EXPECT_NE(t.RegisterTable(), 0u);
  EXPECT_FALSE(t.board.Setup().has_value()) << "the driver does not create Setup";
}

TEST(SbPolicy, PolicyFlags) {
  struct Case {
    uint8_t sataMode, sbOpt073, sbOpt079, channelSwap;
    uint32_t flags;
  };
  // The flags are written out as literals, not computed with ExpectedFlags, so that a mistake in
  // that helper cannot hide here. For {0xF8, 1, 0, 0x03}, the low three bits are 0, bit 3 is 0 and
  // 0x03 & 1 sets bit 4: 0x10.
  const Case cases[] = {
      {0x0D, 1, 0, 0, 0x05},                               // low three bits of SataMode
      {0x00, 0, 0, 0, 0x08},                               // SbOpt073 = 0: 0xFF, so bit 3, whatever SbOpt079 holds
      {0x00, 1, 0xFE, 0, 0x00},                            // only bit 0 of SbOpt079 counts
      {0x00, 1, 0x01, 0, 0x08}, {0xF8, 1, 0, 0x03, 0x10},  // bit 0 of the channel swap
      {0x07, 0, 0, 0x02, 0x0F},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> setup(482, 0);
    setup[74] = c.sataMode;
    setup[73] = c.sbOpt073;
    setup[79] = c.sbOpt079;
    setup[173] = c.channelSwap;
    PolicyBoard t(PolicyBoard::WithSetup(setup));
    t.Boot();
    ASSERT_TRUE(t.located);
    EXPECT_EQ(Read32(t.init.Record() + 1), c.flags) << "SataMode " << int(c.sataMode) << " 73=" << int(c.sbOpt073)
                                                    << " 79=" << int(c.sbOpt079) << " 173=" << int(c.channelSwap);
  }
}

// --- Table copies -------------------------------------------------------------------------

TEST(SbPolicy, CodecAndPinListCopies) {
  PolicyBoard t;
  t.Boot();
  ASSERT_TRUE(t.located);

  const uint64_t codec = t.CodecTable();
  const sim::PoolBlock* codecPool = t.PoolOf(codec);
  ASSERT_NE(codecPool, nullptr);
  EXPECT_EQ(codecPool->type, EfiACPIMemoryNVS);
  // Two entries of 12 bytes, each a 32-bit codec id followed by a 64-bit pin list address. The
  // second entry is all ones and marks the end.
  EXPECT_EQ(codecPool->size, 24u);
  const auto* c = reinterpret_cast<const uint8_t*>(codec);
  EXPECT_EQ(Read32(c), 0x111D76D5u);
  const uint64_t pins = Read64(c + 4);
  EXPECT_EQ(Read32(c + 12), 0xFFFFFFFFu);
  EXPECT_EQ(Read64(c + 16), 0xFFFFFFFFFFFFFFFFull);

  const sim::PoolBlock* pinPool = t.PoolOf(pins);
  ASSERT_NE(pinPool, nullptr);
  EXPECT_EQ(pinPool->type, EfiACPIMemoryNVS);
  // Has to be an ASSERT, because 55 bytes are read through the raw pointer below.
  ASSERT_EQ(pinPool->size, 55u);
  const std::vector<uint8_t> expectedPins = {
      0x0A, 0x30, 0x90, 0xA1, 0x04, 0x0B, 0x1F, 0x10, 0x21, 0x04, 0x0C, 0xF0, 0x00, 0x00, 0x40, 0x0D, 0x10, 0x01, 0x17,
      0x90, 0x0E, 0xF1, 0x00, 0x00, 0x40, 0x0F, 0xF2, 0x00, 0x00, 0x40, 0x10, 0xF3, 0x00, 0x00, 0x40, 0x11, 0x70, 0x01,
      0xA6, 0x90, 0x1F, 0xB0, 0x60, 0x45, 0x07, 0x20, 0xF0, 0x00, 0x00, 0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
  };
  const auto* p = reinterpret_cast<const uint8_t*>(pins);
  ExpectBytes(std::vector<uint8_t>(p, p + 55), expectedPins, "pin list");
}

TEST(SbPolicy, RegisterTableCopy) {
  std::vector<uint8_t> expected = {0x00, 0x00, 0xB0, 0xAC};
  // Each entry takes four bytes, so k = 5 in the loop below appends 02 45 00 05. The bytes are
  // compared in sequence, which makes the order of the entries part of the expectation: 0x78 and
  // 0x79 come before 0x58.
  auto entry = [&](uint8_t reg, uint8_t value) { expected.insert(expected.end(), {0x02, reg, 0x00, value}); };
  for (uint8_t k = 0; k < 24; ++k) entry(uint8_t(0x40 + k), k);
  for (uint8_t reg : {0x78, 0x79, 0x58, 0x59, 0x5A, 0x5B}) entry(reg, 0x18);
  for (uint8_t reg : {0x5C, 0x5D, 0x5E, 0x5F}) entry(reg, 0x08);
  entry(0x60, 0x05);
  for (uint8_t reg : {0x61, 0x62, 0x63}) entry(reg, 0x00);
  entry(0x64, 0x19);
  entry(0x65, 0x1F);
  entry(0x66, 0x1F);
  entry(0x67, 0x13);
  entry(0x68, 0x1F);
  entry(0x69, 0x1F);
  entry(0x6A, 0x1A);
  for (uint8_t reg : {0x6B, 0x6C, 0x6D, 0x6E, 0x6F}) entry(reg, 0x1F);
  entry(0x70, 0x11);
  entry(0x71, 0x1F);
  expected.insert(expected.end(), {0xFF, 0xFF, 0xFF, 0xFF});
  // Checks the expectation itself: four leading bytes, 52 entries of four bytes and four end bytes
  // make 4 + 208 + 4 = 216.
  ASSERT_EQ(expected.size(), 216u);

  PolicyBoard t;
  t.Boot();
  ASSERT_TRUE(t.located);
  const uint64_t table = t.RegisterTable();
  const sim::PoolBlock* pool = t.PoolOf(table);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->type, EfiACPIMemoryNVS);
  ASSERT_EQ(pool->size, 216u);
  const auto* bytes = reinterpret_cast<const uint8_t*>(table);
  ExpectBytes(std::vector<uint8_t>(bytes, bytes + 216), expected, "register table");
}

// --- Failures along the way ------------------------------------------------------------------

// Everything the driver allocates is ACPI NVS pool; the board allocates none.
size_t NvsPoolBlocks(PolicyBoard& t) {
  size_t blocks = 0;
  for (const auto& [address, block] : t.board.Core().Pool()) blocks += block.type == EfiACPIMemoryNVS ? 1 : 0;
  return blocks;
}

TEST(SbPolicy, AllocationFailures) {
  // The driver's pool requests, in order: record, codec table, pin list, register table.
  {
    PolicyBoard t;
    t.Boot();
    // The cases below pick a request by its number. If the driver gains, drops or moves an
    // allocation, nth and the list above must be revised; a changed count fails here first.
    EXPECT_EQ(t.board.InjectedFaults().Calls("AllocatePool"), 4u);
  }
  struct Case {
    const char* what;
    unsigned nth;
    EFI_STATUS injected;
    EFI_STATUS entryStatus;
    bool published;
  };
  const Case cases[] = {
      {"record", 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, false},
      {"codec table", 2, EFI_OUT_OF_RESOURCES, EFI_SUCCESS, true},
      {"pin list", 3, EFI_OUT_OF_RESOURCES, EFI_SUCCESS, true},
      {"register table", 4, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, false},
  };
  for (const Case& c : cases) {
    PolicyBoard t(PolicyBoard::WithSetup(Patterned()));
    t.board.InjectedFaults().FailNth("AllocatePool", c.nth, c.injected);
    const sim::BootResult result = t.Boot();
    EXPECT_EQ(result.end, sim::BootEnd::Completed) << c.what;
    EXPECT_EQ(t.status, c.entryStatus) << c.what;
    EXPECT_EQ(t.located, c.published) << c.what;
    // Asks the handle database directly, so the result does not rest on Locate alone.
    EXPECT_EQ(t.board.Core().Handles().FindFirst(kPolicyGuid) != nullptr, c.published) << c.what;
    if (!c.published) {
      EXPECT_EQ(NvsPoolBlocks(t), 0u) << c.what << ": a record never published gives back all it took";
      continue;
    }
    const std::vector<uint8_t> record = t.Record();
    ExpectBytes(record, ExpectedRecord(Patterned(), record), c.what);
    EXPECT_NE(t.RegisterTable(), 0u) << c.what;
    if (c.nth == 2) {
      EXPECT_EQ(t.CodecTable(), 0u) << "no codec table copy";
    } else {
      // The codec whose pin list could not be copied is replaced by the end mark.
      const auto* codec = reinterpret_cast<const uint8_t*>(t.CodecTable());
      ASSERT_NE(codec, nullptr);
      EXPECT_EQ(Read32(codec), 0xFFFFFFFFu);
      EXPECT_EQ(Read64(codec + 4), 0xFFFFFFFFFFFFFFFFull);
    }
  }
}

TEST(SbPolicy, InstallFailureIsTheEntryStatus) {
  PolicyBoard t;
  t.board.InjectedFaults().FailNth("InstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES);
  t.Boot();
  EXPECT_EQ(t.status, EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(t.located);
  EXPECT_EQ(NvsPoolBlocks(t), 0u) << "the record, both tables and the pin list are given back";
}

// --- Hooks through the chipset initialisation stand-in -------------------------------------

uint32_t RevisionValue(uint8_t revision) { return revision < 0x15 ? 0xFF820010u : 0xFF830000u; }

TEST(SbPolicyHooks, FillConfigBlockWithSetup) {
  for (uint8_t revision : {0x00, 0x14, 0x15, 0x3A}) {
    sim::BoardProfile profile = PolicyBoard::WithSetup(Patterned());
    profile.smbusRevision = revision;
    PolicyBoard t(profile);
    t.Start();
    ASSERT_TRUE(t.located);
    // Drops the port accesses made while the driver started, so the trace checked at the end holds
    // only those of the hook.
    t.board.Ports().ClearTrace();
    ASSERT_TRUE(t.init.FillConfigBlock());
    t.board.EndBoot();

    const std::vector<uint8_t> record = t.Record();
    const std::vector<uint8_t> image = ExpectedRecord(Patterned(), record);
    // Starts from the block's default fill, so any byte the hook writes without being expected to
    // shows up as a difference.
    std::vector<uint8_t> expected(kBlockSize, sim::ChipsetInit::kBlockDefault);
    for (const Span& s : SetupSpans()) {
      if (s.record == 914) continue;  // SbOpt211 stays in the record
      // Moves from record to block offsets by taking off 69: the field at record offset 102 is
      // expected at block offset 33.
      std::copy(image.begin() + s.record, image.begin() + s.record + s.width, expected.begin() + (s.record - kImage));
    }
    // This value, the eight zero bytes at 304 and the 1 at 862 do not come from Setup, yet the
    // hook writes them only when Setup was read; the test without Setup expects the default fill
    // in their place.
    Put(expected, 143, RevisionValue(revision), 4);
    Put(expected, 304, 0, 8);
    expected[862] = 1;
    Put(expected, 40, t.RegisterTable(), 8);
    Put(expected, 296, t.CodecTable(), 8);
    ExpectBytes(t.init.ConfigBlock(), expected, "configuration block");

    // The revision comes from the SMBus controller through 0xCF8/0xCFC.
    const std::vector<sim::PortAccess> revisionRead = {sim::Out32(0xCF8, 0x8000A008), sim::In8(0xCFC, revision)};
    EXPECT_EQ(t.board.Ports().TraceOf(0xCF8, 0xCFF), revisionRead) << "revision " << int(revision);
  }
}

TEST(SbPolicyHooks, FillConfigBlockWithoutSetupHandsOverOnlyTheTables) {
  PolicyBoard t(PolicyBoard::WithSetup(std::nullopt));
  t.Start();
  ASSERT_TRUE(t.located);
  ASSERT_TRUE(t.init.FillConfigBlock());
  t.board.EndBoot();

  std::vector<uint8_t> expected(kBlockSize, sim::ChipsetInit::kBlockDefault);
  Put(expected, 40, t.RegisterTable(), 8);
  Put(expected, 296, t.CodecTable(), 8);
  ExpectBytes(t.init.ConfigBlock(), expected, "configuration block");
}

TEST(SbPolicyHooks, OtherSlotsDoNothing) {
  PolicyBoard t(PolicyBoard::WithSetup(Patterned()));
  t.Start();
  ASSERT_TRUE(t.located);
  // Slot 0 serves as the reference for the shared no-op. Slots 3 and 7 must differ from it and
  // from each other, as they are the two hooks that do work.
  const uint64_t noOp = t.init.HookAddress(0);
  EXPECT_NE(noOp, t.init.HookAddress(3));
  EXPECT_NE(noOp, t.init.HookAddress(7));
  EXPECT_NE(t.init.HookAddress(3), t.init.HookAddress(7));
  const std::vector<uint8_t> recordBefore = t.Record();
  for (unsigned slot : {0u, 1u, 2u, 4u, 5u, 6u}) {
    EXPECT_EQ(t.init.HookAddress(slot), noOp) << "slot " << slot;
    EXPECT_TRUE(t.init.CallHook(slot, t.init.Record(), t.init.ConfigBlock().data()));
  }
  t.board.EndBoot();
  EXPECT_EQ(t.Record(), recordBefore);
  EXPECT_EQ(t.init.ConfigBlock(), std::vector<uint8_t>(kBlockSize, sim::ChipsetInit::kBlockDefault));
  EXPECT_TRUE(t.board.BootScript().Entries().empty());
}

// --- The S3 resume script -------------------------------------------------------------------

constexpr uint32_t kBar0 = 0xFEB00000, kBar1 = 0xFEB04000;

// HD Audio at 0:14.2 with its two base addresses programmed during the boot.
void ProgramAudioBars(sim::Board& board) {
  // Must run before the resume hook is called, because the script entries are expected to carry
  // the values these registers hold at that moment.
  sim::PciFunction& audio = board.Pci().Add(0, 0x14, 2);
  audio.Poke(0x10, 4, kBar0);
  audio.Poke(0x14, 4, kBar1);
}

void ExpectResumeScript(const std::vector<sim::BootScriptEntry>& entries, size_t first, sim::BootScriptEntry::Via via,
                        const std::string& context) {
  // Guards the indexing below. One set is eight entries in a fixed order: two PCI configuration
  // writes, four memory read-modify-writes and two port writes.
  ASSERT_GE(entries.size(), first + 8) << context;
  struct Pci {
    uint64_t address;
    uint32_t value;
  };
  // The address packs bus, device, function and register from the top byte down, so 0x00140210 is
  // bus 0, device 0x14, function 2, register 0x10.
  const Pci pci[] = {{0x00140210, kBar0}, {0x00140214, kBar1}};
  for (size_t i = 0; i < 2; ++i) {
    const sim::BootScriptEntry& e = entries[first + i];
    EXPECT_EQ(e.opcode, 4) << context << " entry " << i;
    EXPECT_EQ(e.width, 2u) << context << " entry " << i;
    EXPECT_EQ(e.address, pci[i].address) << context << " entry " << i;
    EXPECT_EQ(e.count, 1u) << context << " entry " << i;
    EXPECT_EQ(e.values, std::vector<uint64_t>{pci[i].value}) << context << " entry " << i;
  }
  struct Mem {
    uint64_t address, data, mask;
  };
  // The last two entries share an address and differ only in data and mask, so their order is part
  // of what is checked.
  const Mem mem[] = {{0xFED80288, 0x00000800, 0x00000000},
                     {0xFED802B2, 0x00000040, 0x000000C0},
                     {0xFED80298, 0x00000000, 0x80000000},
                     {0xFED80298, 0x10000000, 0x00000000}};
  for (size_t i = 0; i < 4; ++i) {
    const sim::BootScriptEntry& e = entries[first + 2 + i];
    EXPECT_EQ(e.opcode, 3) << context << " entry " << 2 + i;
    EXPECT_EQ(e.width, 2u) << context << " entry " << 2 + i;
    EXPECT_EQ(e.address, mem[i].address) << context << " entry " << 2 + i;
    EXPECT_EQ(e.data, mem[i].data) << context << " entry " << 2 + i;
    EXPECT_EQ(e.mask, mem[i].mask) << context << " entry " << 2 + i;
  }
  const uint8_t smi[] = {0xB3, 0xB4};
  for (size_t i = 0; i < 2; ++i) {
    const sim::BootScriptEntry& e = entries[first + 6 + i];
    EXPECT_EQ(e.opcode, 0) << context << " entry " << 6 + i;
    EXPECT_EQ(e.width, 0u) << context << " entry " << 6 + i;
    EXPECT_EQ(e.address, 0xB2u) << context << " entry " << 6 + i;
    EXPECT_EQ(e.count, 1u) << context << " entry " << 6 + i;
    EXPECT_EQ(e.values, std::vector<uint64_t>{smi[i]}) << context << " entry " << 6 + i;
  }
  for (size_t i = first; i < first + 8; ++i) {
    EXPECT_EQ(entries[i].via, via) << context << " entry " << i - first;
    EXPECT_EQ(entries[i].tableName, 0) << context << " entry " << i - first;
  }
}

TEST(SbPolicyHooks, SaveResumeScriptInBothCallingForms) {
  for (const bool framework : {false, true}) {
    const char* form = framework ? "framework form" : "save-state form";
    sim::BoardProfile profile = sim::BoardProfile::Default();
    // A platform whose only script interface is the framework one, published
    // under the save-state GUID as well.
    if (framework) profile.s3SaveState = false;
    PolicyBoard t(profile);
    ProgramAudioBars(t.board);
    t.Start();
    if (framework) {
      EFI_HANDLE handle = nullptr;
      // The driver's entry point has already run, so this passes only if the interface is looked
      // up after that. The null handle asks for a new one to be created.
      t.board.Core().Handles().Install(&handle, EFI_S3_SAVE_STATE_PROTOCOL_GUID, t.board.BootScript().Framework());
    }
    ASSERT_TRUE(t.located);
    ASSERT_TRUE(t.init.SaveResumeScript()) << form;
    // The second call must not be suppressed or replace the first: two sets of eight give the 16
    // entries expected below.
    ASSERT_TRUE(t.init.SaveResumeScript()) << form;
    const sim::BootResult result = t.board.EndBoot();
    EXPECT_EQ(result.end, sim::BootEnd::Completed);

    // Both forms are found under the same GUID, so the route recorded with each entry is what
    // proves that the hook used the right calling form.
    const auto via = framework ? sim::BootScriptEntry::Via::Framework : sim::BootScriptEntry::Via::SaveState;
    const std::vector<sim::BootScriptEntry>& script = t.board.BootScript().Entries();
    EXPECT_EQ(script.size(), 16u) << form << ": each call appends the whole set";
    ExpectResumeScript(script, 0, via, std::string(form) + ", first call");
    ExpectResumeScript(script, 8, via, std::string(form) + ", second call");
  }
}

TEST(SbPolicyHooks, ResumeRestoresTheSavedPciRegisters) {
  PolicyBoard t;
  ProgramAudioBars(t.board);
  t.Start();
  ASSERT_TRUE(t.init.Run());
  t.board.EndBoot();

  const sim::ReplayReport report = t.board.S3Resume();
  EXPECT_TRUE(report.skipped.empty());
  // Eight replayed entries are one complete set, so a full initialisation run saves the script
  // exactly once.
  EXPECT_EQ(report.replayed, 8u);
  EXPECT_EQ(t.board.Pci().Read(0, 0x14, 2, 0x10, 4), kBar0);
  EXPECT_EQ(t.board.Pci().Read(0, 0x14, 2, 0x14, 4), kBar1);
}

TEST(SbPolicyHooks, MissingProtocolHaltsAfterStatusCode) {
  struct Case {
    const char* what;
    bool rootBridge, saveState;
  };
  const Case cases[] = {
      {"no root bridge", false, true},
      {"no S3 save state", true, false},
      {"neither", false, false},
  };
  for (const Case& c : cases) {
    sim::BoardProfile profile = sim::BoardProfile::Default();
    profile.pciRootBridge = c.rootBridge;
    profile.s3SaveState = c.saveState;
    PolicyBoard t(profile);
    t.Start();
    // The driver loads and publishes its record without either protocol; the absence matters only
    // once the hook is called.
    ASSERT_TRUE(t.located) << c.what;
    EXPECT_FALSE(t.init.SaveResumeScript()) << c.what << ": the hook does not return";
    const sim::BootResult result = t.board.EndBoot();

    EXPECT_EQ(result.end, sim::BootEnd::Halted) << c.what;
    const auto& reports = t.board.StatusCodes().Reports();
    // One report even when both protocols are missing, since the first one not found already stops
    // the boot.
    ASSERT_EQ(reports.size(), 1u) << c.what;
    EXPECT_EQ(reports[0].type, 1u);
    EXPECT_EQ(reports[0].value, 0x0006800Eu);
    EXPECT_EQ(reports[0].instance, 0u);
    EXPECT_FALSE(reports[0].callerId.has_value());
    EXPECT_FALSE(reports[0].hasData);
    // In the first case the script interface is present, so an empty script shows that a missing
    // root bridge is noticed before any entry is saved.
    EXPECT_TRUE(t.board.BootScript().Entries().empty()) << c.what;
  }
}

}  // namespace
