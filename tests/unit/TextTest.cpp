// The text and number routines: number-to-text and integer parsing in both
// widths, decimal parsing, the 8-bit text routines, case change and division.
#include <DriverSupportLib/Format.h>
#include <gtest/gtest.h>

#include <string>

namespace {

template <typename CharT>
std::basic_string<CharT> Widen(const char* text) {
  std::basic_string<CharT> out;
  for (; *text != 0; ++text) out.push_back(CharT(static_cast<unsigned char>(*text)));
  return out;
}

template <typename CharT>
class TextWidth : public ::testing::Test {};
using Widths = ::testing::Types<CHAR8, CHAR16>;
class WidthNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return sizeof(T) == 1 ? "Char8" : "Char16";
  }
};
TYPED_TEST_SUITE(TextWidth, Widths, WidthNames);

// --- NumberToText ------------------------------------------------------------------------

struct NumberCase {
  UINT64 value;
  UINT32 base;
  bool longFlag;
  const char* expected;
};

const NumberCase kNumbers[] = {
    {0, 10, false, "0"},
    {0, 16, true, "0"},
    {7, 10, false, "7"},
    {1234567890, 10, false, "1234567890"},
    {~0ull, 10, false, "-1"},
    {~0ull, 10, true, "-1"},
    {0x8000000000000000ull, 10, true, "-9223372036854775808"},
    {0x7FFFFFFFFFFFFFFFull, 10, true, "9223372036854775807"},
    // Negative in another base: the whole pattern only with the long flag.
    {~0ull, 16, false, "ffffffff"},
    {~0ull, 16, true, "ffffffffffffffff"},
    {0xFFFFFFFF80000000ull, 16, false, "80000000"},
    {0xFFFFFFFF80000000ull, 8, false, "20000000000"},
    // Not negative: every bit, whatever the flag.
    {0x123456789ABCDEFull, 16, false, "123456789abcdef"},
    {255, 2, false, "11111111"},
    {~0ull, 2, true, "1111111111111111111111111111111111111111111111111111111111111111"},
    {35, 36, false, "z"},
    {36 * 36 - 1, 36, false, "zz"},
    // No digit for every remainder, or no progress: an empty text.
    {5, 0, false, ""},
    {5, 1, false, ""},
    {5, 37, false, ""},
};

TYPED_TEST(TextWidth, NumberToTextWritesForwardTerminatedDigits) {
  using CharT = TypeParam;
  for (const NumberCase& c : kNumbers) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.value << " base " << std::dec << c.base);
    CharT text[80];
    for (CharT& ch : text) ch = CharT('#');
    EXPECT_EQ(NumberToText(c.value, text, c.base, c.longFlag), text);
    const std::basic_string<CharT> expected = Widen<CharT>(c.expected);
    EXPECT_EQ(std::basic_string<CharT>(text), expected);
    EXPECT_EQ(text[expected.size() + 1], CharT('#'));  // nothing beyond the NUL
  }
}

// --- ParseInteger ------------------------------------------------------------------------

struct ParseCase {
  const char* text;
  UINT32 base;
  INT32 value;
  size_t end;  // characters from the start to the first one not used
};

const ParseCase kParses[] = {
    {"0x1f", 0, 31, 4},
    {"0X1F", 0, 31, 4},
    {"017", 0, 15, 3},
    {"0", 0, 0, 1},
    {"19", 0, 19, 2},
    {"0x", 0, 0, 2},
    {"-12abc", 10, -12, 3},
    {" \t 42 ", 10, 42, 5},
    {"", 10, 0, 0},
    {"  ", 10, 0, 2},
    {"+7", 10, 7, 2},
    {"-+7", 10, -7, 3},
    {"+-7", 10, 0, 1},
    {"abc", 10, 0, 0},
    {"ff", 16, 255, 2},
    {"Ff", 16, 255, 2},
    {"fg", 16, 15, 1},
    {"0x1f", 16, 0, 1},
    {"19", 8, 1, 1},
    {"zZ", 36, 35 * 36 + 35, 2},
    {"2147483647", 10, 2147483647, 10},
    {"-2147483648", 10, INT32(-2147483647 - 1), 11},
    // Saturated, and every digit still used.
    {"2147483648", 10, 2147483647, 10},
    {"-2147483649", 10, INT32(-2147483647 - 1), 11},
    {"99999999999999999999x", 10, 2147483647, 20},
    {"-ffffffffffffffff", 16, INT32(-2147483647 - 1), 17},
};

TYPED_TEST(TextWidth, ParseIntegerWithTheWidthAsStride) {
  using CharT = TypeParam;
  for (const ParseCase& c : kParses) {
    SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" base " << c.base);
    const std::basic_string<CharT> text = Widen<CharT>(c.text);
    const void* end = nullptr;
    EXPECT_EQ(ParseInteger(text.c_str(), &end, c.base, sizeof(CharT)), c.value);
    EXPECT_EQ(static_cast<const CharT*>(end) - text.c_str(), ptrdiff_t(c.end));
    EXPECT_EQ(ParseInteger(text.c_str(), nullptr, c.base, sizeof(CharT)), c.value);
  }
}

TEST(ParseInteger, SixteenBitTextIsReadByItsLowBytes) {
  const CHAR16 text[] = {0x0131, 0x2032, 0x0041, 0};  // low bytes "12A"
  const void* end = nullptr;
  EXPECT_EQ(ParseInteger(text, &end, 10, 2), 12);
  EXPECT_EQ(end, static_cast<const void*>(text + 2));
}

// --- ParseDecimal and the 8-bit text routines ----------------------------------------------

TEST(ParseDecimal, LeadingDigitsModulo2To32) {
  const struct {
    const char* text;
    UINT32 value;
  } cases[] = {
      {"123abc", 123},   {"007", 7},        {"", 0}, {" 5", 0}, {"-5", 0}, {"+5", 0}, {"4294967295", 4294967295u},
      {"4294967296", 0}, {"4294967301", 5},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDecimal(c.text), c.value) << c.text;
}

TEST(TextRoutines, LengthAndCopy) {
  EXPECT_EQ(TextLength(""), 0u);
  EXPECT_EQ(TextLength("RETR file.bin"), 13u);
  CHAR8 destination[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
  EXPECT_EQ(TextCopy(destination, "USER"), destination);
  EXPECT_STREQ(destination, "USER");
  EXPECT_EQ(destination[5], '#');
  EXPECT_EQ(TextCopy(destination, ""), destination);
  EXPECT_EQ(destination[0], 0);
  EXPECT_EQ(destination[1], 'S');
}

TEST(TextRoutines, CompareGivesTheSignedByteDifference) {
  const struct {
    const char* left;
    const char* right;
    INTN result;
  } cases[] = {
      {"", "", 0},
      {"PASV", "PASV", 0},
      {"abc", "abd", -1},
      {"abd", "abc", 1},
      {"ab", "abc", -'c'},
      {"abc", "ab", 'c'},
      {"\x80", "a", -128 - 'a'},  // bytes count as signed
      {"a", "\xFF", 'a' + 1},
  };
  for (const auto& c : cases) EXPECT_EQ(TextCompare(c.left, c.right), c.result) << c.left << " vs " << c.right;
}

TYPED_TEST(TextWidth, ToUpperChangesOnlyTheLowerCaseLetters) {
  using CharT = TypeParam;
  std::basic_string<CharT> text = Widen<CharT>("abz AZ{`@09_~\xE9");
  CharT* data = text.data();
  EXPECT_EQ(TextToUpper(data), data);
  EXPECT_EQ(text, Widen<CharT>("ABZ AZ{`@09_~\xE9"));
}

TEST(TextRoutines, ToUpperLeavesWideLettersAlone) {
  CHAR16 text[] = {0x00E9, 0x0161, 0x0061, 0};
  TextToUpper(text);
  EXPECT_EQ(std::u16string(text), std::u16string({0x00E9, 0x0161, 0x0041}));
}

TEST(TextNumbers, DivideWithRemainder) {
  const struct {
    UINT64 dividend, divisor, quotient, remainder;
  } cases[] = {
      {100, 7, 14, 2},
      {5, 10, 0, 5},
      {~0ull, 1, ~0ull, 0},
      {~0ull, 10, 1844674407370955161ull, 5},
      {0x8000000000000000ull, 0x10, 0x0800000000000000ull, 0},
      // No divide fault: nothing divides, all of it remains.
      {42, 0, 0, 42},
  };
  for (const auto& c : cases) {
    UINT64 remainder = 12345;
    EXPECT_EQ(DivideWithRemainder(c.dividend, c.divisor, &remainder), c.quotient) << c.dividend << "/" << c.divisor;
    EXPECT_EQ(remainder, c.remainder) << c.dividend << "/" << c.divisor;
    EXPECT_EQ(DivideWithRemainder(c.dividend, c.divisor, nullptr), c.quotient);
  }
}

}  // namespace
