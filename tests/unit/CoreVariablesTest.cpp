// The simulated core's variable services, called through the runtime services
// table as a driver calls them: the attribute rules, the limits of one variable
// and of the store, and QueryVariableInfo that matches what a write can do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/Board.h"

namespace {

constexpr EFI_GUID kVendor = {0x5A1E0101, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr UINT32 kNv = 7;        // non-volatile, boot and runtime access
constexpr UINT32 kVolatile = 6;  // boot and runtime access
constexpr UINT32 kBootOnly = 2;
constexpr UINT64 kStore = 4096;
constexpr UINT64 kMaxVariable = 1024;
constexpr UINT64 kHeader = 64;  // what the store charges per variable beyond name and data

struct VariableBoard {
  VariableBoard() : board(Profile()) {
    board.BeginBoot();
    rt = board.Core().RuntimeServices();
  }
  static sim::BoardProfile Profile() {
    sim::BoardProfile p = sim::BoardProfile::Default();
    std::string error;
    EXPECT_TRUE(p.Set("variable-store-size", std::to_string(kStore), &error)) << error;
    EXPECT_TRUE(p.Set("max-variable-size", std::to_string(kMaxVariable), &error)) << error;
    return p;
  }
  EFI_STATUS Set(const char16_t* name, UINT32 attributes, size_t size, uint8_t fill = 0x5A) {
    std::vector<uint8_t> data(size, fill);
    return rt->SetVariable(reinterpret_cast<const CHAR16*>(name), &kVendor, attributes, size,
                           size != 0 ? data.data() : nullptr);
  }
  EFI_STATUS Get(const char16_t* name, UINT32* attributes = nullptr, std::vector<uint8_t>* out = nullptr) {
    std::vector<uint8_t> buffer(8192);
    UINTN size = buffer.size();
    const EFI_STATUS status =
        rt->GetVariable(reinterpret_cast<const CHAR16*>(name), &kVendor, attributes, &size, buffer.data());
    if (out != nullptr && !EFI_ERROR(status)) out->assign(buffer.begin(), buffer.begin() + long(size));
    return status;
  }
  struct Info {
    UINT64 maximumStorage, remaining, maximumSize;
  };
  Info Query(UINT32 attributes) {
    Info info{};
    EXPECT_EQ(rt->QueryVariableInfo(attributes, &info.maximumStorage, &info.remaining, &info.maximumSize), EFI_SUCCESS);
    return info;
  }
  // What the non-volatile store holds on a fresh board (the factory Setup).
  sim::Board board;
  EFI_RUNTIME_SERVICES* rt;
};

TEST(CoreVariables, ARewriteKeepsTheAttributesAndADeleteNamesThem) {
  VariableBoard t;
  ASSERT_EQ(t.Set(u"Kept", kNv, 4), EFI_SUCCESS);
  struct Case {
    const char* what;
    UINT32 attributes;
    size_t size;
    EFI_STATUS expected;
  };
  for (const Case& c : {Case{"rewrite volatile", kVolatile, 4, EFI_INVALID_PARAMETER},
                        Case{"rewrite boot-only", kBootOnly | 1, 4, EFI_INVALID_PARAMETER},
                        Case{"delete by size, other attributes", kVolatile, 0, EFI_INVALID_PARAMETER},
                        Case{"runtime without boot access", 5, 4, EFI_INVALID_PARAMETER},
                        Case{"non-volatile without access", 1, 4, EFI_INVALID_PARAMETER},
                        Case{"unknown attribute bit", kNv | 0x40, 4, EFI_UNSUPPORTED}}) {
    EXPECT_EQ(t.Set(u"Kept", c.attributes, c.size), c.expected) << c.what;
    UINT32 attributes = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(t.Get(u"Kept", &attributes, &data), EFI_SUCCESS) << c.what;
    EXPECT_EQ(attributes, kNv) << c.what;
    EXPECT_EQ(data, std::vector<uint8_t>(4, 0x5A)) << c.what;
  }
  // The same attributes rewrite; a size of 0 with them deletes, and so do
  // attributes 0 whatever the variable had.
  EXPECT_EQ(t.Set(u"Kept", kNv, 2, 0x11), EFI_SUCCESS);
  EXPECT_EQ(t.Set(u"Kept", kNv, 0), EFI_SUCCESS);
  EXPECT_EQ(t.Get(u"Kept"), EFI_NOT_FOUND);
  ASSERT_EQ(t.Set(u"Other", kVolatile, 3), EFI_SUCCESS);
  EXPECT_EQ(t.Set(u"Other", 0, 3), EFI_SUCCESS);
  EXPECT_EQ(t.Get(u"Other"), EFI_NOT_FOUND);
  EXPECT_EQ(t.Set(u"Other", 0, 0), EFI_NOT_FOUND);
}

TEST(CoreVariables, NameAndDataTogetherHaveALimit) {
  VariableBoard t;
  // "Big" and its terminator are 8 bytes: 1016 bytes of data fit, 1017 do not.
  EXPECT_EQ(t.Set(u"Big", kVolatile, kMaxVariable - 8 + 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(t.Get(u"Big"), EFI_NOT_FOUND);
  EXPECT_EQ(t.Set(u"Big", kVolatile, kMaxVariable - 8), EFI_SUCCESS);
  // A name as long as the limit leaves no room, however small the data.
  std::u16string longName(kMaxVariable / 2, u'n');
  EXPECT_EQ(t.Set(longName.c_str(), kVolatile, 1), EFI_INVALID_PARAMETER);
  // An empty name is no name.
  EXPECT_EQ(t.Set(u"", kVolatile, 1), EFI_INVALID_PARAMETER);
}

TEST(CoreVariables, AFullStoreRefusesWithOutOfResourcesAndQueryTellsWhatIsLeft) {
  VariableBoard t;
  const VariableBoard::Info fresh = t.Query(kVolatile);
  EXPECT_EQ(fresh.maximumStorage, kStore);
  EXPECT_EQ(fresh.remaining, kStore);
  EXPECT_EQ(fresh.maximumSize, kMaxVariable);

  // Each "Vn" variable of 900 bytes costs 64 + 6 + 900 bytes: four fit in 4096.
  const std::u16string names[] = {u"V1", u"V2", u"V3", u"V4", u"V5"};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(t.Set(names[i].c_str(), kVolatile, 900), EFI_SUCCESS) << i;
  const VariableBoard::Info four = t.Query(kVolatile);
  EXPECT_EQ(four.remaining, kStore - 4 * (kHeader + 6 + 900));
  EXPECT_EQ(four.maximumSize, four.remaining - kHeader);
  EXPECT_EQ(t.Set(names[4].c_str(), kVolatile, 900), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(t.Get(names[4].c_str()), EFI_NOT_FOUND);

  // What Query says is the largest write that still fits, and one byte more not.
  const UINT64 fits = four.maximumSize - 6;
  EXPECT_EQ(t.Set(u"V5", kVolatile, fits + 1), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(t.Set(u"V5", kVolatile, fits), EFI_SUCCESS);
  EXPECT_EQ(t.Query(kVolatile).remaining, 0u);
  // A rewrite of the same size fits in the place of the old data; a delete frees it.
  EXPECT_EQ(t.Set(u"V1", kVolatile, 900, 0x22), EFI_SUCCESS);
  EXPECT_EQ(t.Set(u"V1", kVolatile, 901), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(t.Set(u"V1", 0, 0), EFI_SUCCESS);
  EXPECT_EQ(t.Query(kVolatile).remaining, kHeader + 6 + 900);

  // The non-volatile store is the other one: it still holds only the factory Setup.
  const UINT64 setupCost = kHeader + sizeof(u"Setup") + 482;
  EXPECT_EQ(t.Query(kNv).remaining, kStore - setupCost);
}

TEST(CoreVariables, QueryRefusesWhatNoVariableCouldHave) {
  VariableBoard t;
  UINT64 a = 0, b = 0, c = 0;
  EXPECT_EQ(t.rt->QueryVariableInfo(0, &a, &b, &c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(t.rt->QueryVariableInfo(kNv, nullptr, &b, &c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(t.rt->QueryVariableInfo(kNv | 0x40, &a, &b, &c), EFI_UNSUPPORTED);
}

}  // namespace
