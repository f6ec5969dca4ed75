// The Setup to southbridge configuration mapping, read through a runtime services
// table of the test's own: defaults without Setup, the rules between options, the
// bit packing and widening, and a whole record checked byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

// The mapping belongs to the two southbridge drivers, not to the library; the test
// program links the same unit they do.
#include "SbSetupConfig.h"
#include "support/BoardFacts.h"

namespace {

using facts::kSetupGuid;

// What GetVariable answers, and what it was asked.
struct FakeSetup {
  std::optional<std::vector<uint8_t>> stored;  // none: the variable is missing
  EFI_STATUS failWith = EFI_SUCCESS;           // an error to return after filling the buffer anyway
  std::u16string askedName{};
  EFI_GUID askedGuid{};
  bool askedAttributes = true;
  UINTN askedSize = 0;
  int calls = 0;
};
FakeSetup* gFake;

EFI_STATUS EFIAPI FakeGetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* size,
                                  void* data) {
  FakeSetup& f = *gFake;
  ++f.calls;
  f.askedName = name;
  f.askedGuid = *guid;
  f.askedAttributes = attributes != nullptr;
  f.askedSize = *size;
  if (f.failWith != EFI_SUCCESS) {
    std::memset(data, 0x5A, *size);  // an error must leave the buffer unused
    return f.failWith;
  }
  if (!f.stored) return EFI_NOT_FOUND;
  if (f.stored->size() > *size) {
    *size = f.stored->size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(data, f.stored->data(), f.stored->size());
  *size = f.stored->size();
  return EFI_SUCCESS;
}

std::vector<uint8_t> Build(FakeSetup& fake, uint8_t preset = 0xA5) {
  EFI_RUNTIME_SERVICES rt{};
  rt.GetVariable = FakeGetVariable;
  gFake = &fake;
  SbSetupConfig config;
  std::memset(&config, preset, sizeof config);
  ReadSbSetupConfig(&rt, &config);
  gFake = nullptr;
  std::vector<uint8_t> bytes(sizeof config);
  std::memcpy(bytes.data(), &config, sizeof config);
  return bytes;
}

std::vector<uint8_t> SetupWith(std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
  std::vector<uint8_t> setup(482, 0);
  for (const auto& [offset, value] : bytes) setup[offset] = value;
  return setup;
}

SbSetupConfig Mapped(const std::vector<uint8_t>& setup) {
  FakeSetup fake{setup};
  const std::vector<uint8_t> bytes = Build(fake);
  SbSetupConfig config;
  std::memcpy(&config, bytes.data(), sizeof config);
  return config;
}

// Record offsets, written from the field list independently of the header.
constexpr size_t kSataBlobSelect = 0, kUsbFirst = 1, kTpmDecode = 17, kDefaultsInUse = 18, kEnableArray = 46;

void ExpectDefaults(const std::vector<uint8_t>& r, const std::string& context) {
  EXPECT_EQ(r[kDefaultsInUse], 1) << context;
  EXPECT_EQ(r[kSataBlobSelect], 0) << context;
  for (size_t i = 0; i < 14; ++i) EXPECT_EQ(r[kUsbFirst + i], 1) << context << ": port enable " << i;
  EXPECT_EQ(r[kTpmDecode], 0) << context;
  const std::vector<uint8_t> enables(r.begin() + kEnableArray, r.begin() + kEnableArray + 9);
  EXPECT_EQ(enables, (std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 1, 0, 0})) << context;
}

TEST(SbSetupConfig, WithoutSetupTheRecordHoldsTheDefaults) {
  struct Case {
    const char* name;
    FakeSetup fake;
  };
  std::vector<Case> cases = {
      {"missing", FakeSetup{}},
      {"larger than the record", FakeSetup{std::vector<uint8_t>(483, 0x00)}},
      {"device error", FakeSetup{std::vector<uint8_t>(482, 0x00), EFI_DEVICE_ERROR}},
  };
  for (Case& c : cases) {
    const std::vector<uint8_t> r = Build(c.fake);
    ExpectDefaults(r, c.name);
    EXPECT_EQ(c.fake.calls, 1);
    EXPECT_EQ(c.fake.askedName, u"Setup");
    EXPECT_EQ(std::memcmp(&c.fake.askedGuid, &kSetupGuid, sizeof kSetupGuid), 0);
    EXPECT_FALSE(c.fake.askedAttributes);
    EXPECT_EQ(c.fake.askedSize, 482u);
    // The fields without a default are cleared, not left as the caller had them.
    for (size_t i = 0; i < r.size(); ++i) EXPECT_NE(r[i], 0xA5) << c.name << ": byte " << i;
  }
}

TEST(SbSetupConfig, DefaultsGiveWayToSetup) {
  // Setup of all zeros: the port enables, the enable array and the flag follow it.
  const SbSetupConfig c = Mapped(std::vector<uint8_t>(482, 0));
  EXPECT_EQ(c.SetupDefaultsInUse, 0);
  EXPECT_EQ(c.Usb1Port0Enable, 0);
  EXPECT_EQ(c.Usb3Port3Enable, 0);
  EXPECT_EQ(c.SbEnableArray[0], 0);
  EXPECT_EQ(c.SbEnableArray[6], 0);
}

TEST(SbSetupConfig, OptionRules) {
  struct Case {
    uint8_t sbOpt073, sbOpt079, expect079;
    uint8_t sbOpt076, sbOpt177, expect177;
  };
  const Case cases[] = {
      {0, 5, 0xFF, 1, 9, 0},        // 73 = 0 forces 0xFF; 76 = 1 forces 0
      {1, 5, 5, 2, 9, 9},           // otherwise the option's own value
      {0x80, 0, 0, 0, 0x44, 0x44},  // any non-zero 73 lets 79 through; 76 = 0 lets 177 through
      {0, 0xFF, 0xFF, 0xFF, 7, 7},  // only exactly 1 at 76 counts
      {3, 0xFE, 0xFE, 0x11, 1, 1},  // bit 0 of 76 alone is not 1
  };
  for (const Case& k : cases) {
    const SbSetupConfig c =
        Mapped(SetupWith({{73, k.sbOpt073}, {79, k.sbOpt079}, {76, k.sbOpt076}, {177, k.sbOpt177}}));
    EXPECT_EQ(c.SbOpt079, k.expect079) << "73=" << int(k.sbOpt073) << " 79=" << int(k.sbOpt079);
    EXPECT_EQ(c.SbOpt177, k.expect177) << "76=" << int(k.sbOpt076) << " 177=" << int(k.sbOpt177);
  }
}

TEST(SbSetupConfig, BitPackingTakesOnlyTheLowBits) {
  std::vector<uint8_t> setup(482, 0);
  setup[148] = 0x02;  // bit 0 clear: flag 0 is 0
  setup[149] = 0xFF;
  setup[155] = 0x01;
  for (size_t i = 156; i <= 163; ++i) setup[i] = uint8_t(0xFE | ((i - 156) % 3 == 0));  // flags 0, 3, 6
  setup[164] = 0x07;                                                                    // pair 0 = 3
  setup[165] = 0xFE;                                                                    // pair 1 = 2
  setup[166] = 0x05;                                                                    // pair 2 = 1
  setup[171] = 0x07;                                                                    // pair 7 = 3
  setup[203] = 0x01;
  setup[205] = 0x03;
  setup[207] = 0xFF;
  setup[208] = 0x01;  // not one of the five
  const SbSetupConfig c = Mapped(setup);
  EXPECT_EQ(c.SbFlags148, 0x82);
  EXPECT_EQ(c.SbFlags156, 0x49);
  EXPECT_EQ(c.SbPairs164, 0xC000 | (1 << 4) | (2 << 2) | 3);
  EXPECT_EQ(c.SbFlags203, 0x15);
}

TEST(SbSetupConfig, ByteOptionsWidenWithoutSignExtension) {
  std::vector<uint8_t> setup(482, 0);
  setup[74] = 0x80;
  for (size_t offset : {221, 114, 129, 124, 125, 123}) setup[offset] = 0xFF;
  setup[213] = 0x34;
  setup[214] = 0xB2;
  const SbSetupConfig c = Mapped(setup);
  EXPECT_EQ(c.SataMode, 0x00000080u);
  EXPECT_EQ(c.SbOpt221, 0x000000FFu);
  EXPECT_EQ(c.SbOpt114, 0x000000FFu);
  EXPECT_EQ(c.SbOpt129, 0x000000FFu);
  EXPECT_EQ(c.SbOpt124, 0x000000FFu);
  EXPECT_EQ(c.SbOpt125, 0x000000FFu);
  EXPECT_EQ(c.Io550Reserve, 0x000000FFu);
  EXPECT_EQ(c.SbOpt213, 0xB234);
}

TEST(SbSetupConfig, EnableArrayFollowsSbOpt480AndSbOpt215) {
  for (uint8_t value : {0x00, 0x01, 0x7F}) {
    const SbSetupConfig c = Mapped(SetupWith({{480, value}, {215, 0x3C}}));
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(c.SbEnableArray[i], value) << "element " << i;
    EXPECT_EQ(c.SbEnableArray[7], 0);
    EXPECT_EQ(c.SbEnableArray[8], 0);
    EXPECT_EQ(c.SbEnableArray[9], 0x3C);
  }
}

TEST(SbSetupConfig, ShortSetupReadsZeroBeyondItsEnd) {
  std::vector<uint8_t> setup(150, 0x01);
  const SbSetupConfig c = Mapped(setup);
  EXPECT_EQ(c.SetupDefaultsInUse, 0);
  EXPECT_EQ(c.SbOpt143, 0x01);  // inside
  EXPECT_EQ(c.SbOpt211, 0x00);  // beyond: not left over from an earlier use of the buffer
  EXPECT_EQ(c.SbEnableArray[0], 0x00);
}

// --- A whole record from a patterned Setup -----------------------------------------

uint8_t Pattern(size_t offset) { return uint8_t(offset * 37 + 11); }

// Record offset, Setup offset, width in the record (4: the Setup byte zero-extended).
struct Copied {
  size_t record, setup, width;
};
constexpr Copied kCopied[] = {
    {0, 75, 1},    {1, 89, 1},    {2, 90, 1},    {3, 91, 1},    {4, 92, 1},    {5, 93, 1},    {6, 94, 1},
    {7, 95, 1},    {8, 96, 1},    {9, 97, 1},    {10, 98, 1},   {11, 99, 1},   {12, 100, 1},  {13, 101, 1},
    {14, 102, 1},  {15, 108, 1},  {16, 109, 1},  {17, 35, 1},   {19, 209, 1},  {20, 221, 4},  {24, 220, 1},
    {25, 219, 1},  {26, 143, 1},  {27, 144, 1},  {28, 142, 1},  {29, 137, 1},  {30, 138, 1},  {31, 139, 1},
    {32, 140, 1},  {33, 114, 4},  {37, 113, 1},  {38, 117, 1},  {39, 115, 1},  {40, 116, 1},  {41, 120, 1},
    {42, 122, 1},  {43, 121, 1},  {44, 223, 1},  {45, 119, 1},  {46, 480, 1},  {47, 480, 1},  {48, 480, 1},
    {49, 480, 1},  {50, 480, 1},  {51, 480, 1},  {52, 480, 1},  {55, 215, 1},  {56, 212, 1},  {57, 173, 1},
    {58, 175, 1},  {59, 79, 1},   {60, 176, 1},  {61, 74, 4},   {65, 78, 1},   {70, 177, 1},  {71, 178, 1},
    {72, 179, 1},  {73, 180, 1},  {74, 181, 1},  {75, 182, 1},  {76, 183, 1},  {77, 184, 1},  {78, 174, 1},
    {79, 185, 1},  {80, 186, 1},  {81, 187, 1},  {82, 188, 1},  {83, 189, 1},  {84, 190, 1},  {85, 172, 1},
    {86, 129, 4},  {90, 216, 1},  {91, 130, 1},  {92, 131, 1},  {93, 136, 1},  {94, 132, 1},  {95, 133, 1},
    {96, 134, 1},  {97, 135, 1},  {98, 217, 1},  {99, 200, 1},  {100, 201, 1}, {101, 199, 1}, {102, 202, 1},
    {103, 218, 1}, {107, 124, 4}, {111, 126, 1}, {112, 127, 1}, {113, 125, 4}, {117, 123, 4}, {121, 210, 1},
    {122, 191, 1}, {123, 192, 1}, {124, 193, 1}, {125, 194, 1}, {126, 195, 1}, {127, 196, 1}, {128, 197, 1},
    {129, 211, 1},
};

TEST(SbSetupConfig, WholeRecordFromPatternedSetup) {
  std::vector<uint8_t> setup(482);
  for (size_t i = 0; i < setup.size(); ++i) setup[i] = Pattern(i);
  ASSERT_NE(setup[73], 0);  // the two rules stay out of the way
  ASSERT_NE(setup[76], 1);

  std::vector<uint8_t> expected(130, 0);
  for (const Copied& c : kCopied) expected[c.record] = setup[c.setup];  // higher bytes of wide fields stay 0
  expected[18] = 0;                                                     // Setup was read
  uint8_t flags148 = 0, flags156 = 0, flags203 = 0;
  uint16_t pairs = 0;
  for (unsigned i = 0; i < 8; ++i) {
    flags148 |= uint8_t((setup[148 + i] & 1) << i);
    flags156 |= uint8_t((setup[156 + i] & 1) << i);
    pairs |= uint16_t((setup[164 + i] & 3) << (2 * i));
  }
  for (unsigned i = 0; i < 5; ++i) flags203 |= uint8_t((setup[203 + i] & 1) << i);
  expected[66] = flags148;
  expected[67] = flags156;
  expected[68] = uint8_t(pairs);
  expected[69] = uint8_t(pairs >> 8);
  expected[104] = flags203;
  expected[105] = setup[213];
  expected[106] = setup[214];

  FakeSetup fake{setup};
  const std::vector<uint8_t> record = Build(fake);
  ASSERT_EQ(record.size(), expected.size());
  for (size_t i = 0; i < record.size(); ++i) {
    EXPECT_EQ(int(record[i]), int(expected[i])) << "record offset " << i;
  }
}

}  // namespace
