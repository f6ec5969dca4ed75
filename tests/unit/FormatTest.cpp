// The formatter in both character widths: one table of formats run through the
// CHAR8 and the CHAR16 flavour, truncation at every buffer size, the width
// conversions that only one flavour has, and the status name table.
#include <DriverSupportLib/Format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace {

// --- One call, built for either flavour ---------------------------------------------

// An argument slot. Texts are given as 8-bit literals and stored in the width the
// directive expects in the flavour under test.
struct Arg {
  enum class Kind { kValue, kText, kOtherText, kNarrowText };
  Kind kind;
  UINT64 value;
  const char* text;
};
Arg V(UINT64 value) { return {Arg::Kind::kValue, value, nullptr}; }
Arg P(const void* pointer) { return V(reinterpret_cast<UINT64>(pointer)); }
Arg T(const char* text) { return {Arg::Kind::kText, 0, text}; }        // %s: the flavour's width
Arg O(const char* text) { return {Arg::Kind::kOtherText, 0, text}; }   // %S: the other width
Arg A(const char* text) { return {Arg::Kind::kNarrowText, 0, text}; }  // %a: always 8-bit

template <typename CharT>
std::basic_string<CharT> Widen(const char* text) {
  std::basic_string<CharT> out;
  for (; *text != 0; ++text) out.push_back(CharT(static_cast<unsigned char>(*text)));
  return out;
}

constexpr size_t kSlots = 8;

template <typename CharT>
class Call {
 public:
  Call(const char* format, const std::vector<Arg>& args) : format_(Widen<CharT>(format)) {
    EXPECT_LE(args.size(), kSlots);
    for (size_t i = 0; i < args.size() && i < kSlots; ++i) slots_[i] = Slot(args[i]);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Every slot is passed as a full 64-bit value, as the x64 UEFI convention lays
  // them out; slots past the format's last directive are never read.
  UINTN Run(CharT* buffer, UINTN size) const {
    const UINT64* s = slots_;
    return FormatText(buffer, size, format_.c_str(), s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
  }
  UINTN RunUnbounded(CharT* buffer) const {
    const UINT64* s = slots_;
    return FormatTextUnbounded(buffer, format_.c_str(), s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
  }

 private:
  template <typename TextChar>
  UINT64 Store(const char* text) {
    if (text == nullptr) return 0;
    if constexpr (sizeof(TextChar) == 1) {
      return reinterpret_cast<UINT64>(narrow_.emplace_back(text).c_str());
    } else {
      return reinterpret_cast<UINT64>(wide_.emplace_back(Widen<CHAR16>(text)).c_str());
    }
  }
  UINT64 Slot(const Arg& arg) {
    using Other = std::conditional_t<sizeof(CharT) == 1, CHAR16, CHAR8>;
    switch (arg.kind) {
      case Arg::Kind::kValue: return arg.value;
      case Arg::Kind::kText: return Store<CharT>(arg.text);
      // NOLINTNEXTLINE(bugprone-branch-clone): the other and the narrow text coincide for one flavour
      case Arg::Kind::kOtherText: return Store<Other>(arg.text);
      case Arg::Kind::kNarrowText: return Store<CHAR8>(arg.text);
    }
    return 0;
  }

  std::basic_string<CharT> format_;
  std::list<std::string> narrow_;  // list: the texts must not move once their address is taken
  std::list<std::u16string> wide_;
  UINT64 slots_[kSlots] = {};
};

// 0EF26927-17AA-4C36-B4EA-B5A3B64F0E52
constexpr EFI_GUID kGuid = {0x0EF26927, 0x17AA, 0x4C36, {0xB4, 0xEA, 0xB5, 0xA3, 0xB6, 0x4F, 0x0E, 0x52}};
// Every field needs its leading zeros.
constexpr EFI_GUID kSmallGuid = {0x1, 0x2, 0x3, {0x0, 0x1, 0x2, 0x3, 0x4, 0x5, 0x6, 0x7}};

constexpr UINT64 kInt64Min = 0x8000000000000000ull;
constexpr UINT64 kAllOnes = ~0ull;

struct FormatCase {
  const char* format;
  std::vector<Arg> args;
  const char* expected;
};

const FormatCase kCases[] = {
    // Plain text and percent signs.
    {"", {}, ""},
    {"plain text", {}, "plain text"},
    {"100%%", {}, "100%"},
    {"%%d", {V(5)}, "%d"},
    {"abc%", {}, "abc"},
    {"abc%05", {}, "abc"},
    {"abc%l", {}, "abc"},

    // Numbers: the plain forms read the low half of the slot only.
    {"%d", {V(42)}, "42"},
    {"%i", {V(UINT32(-7))}, "-7"},
    {"%d", {V(0)}, "0"},
    {"%d", {V(0x80000000u)}, "-2147483648"},
    {"%d", {V(0xFFFFFFFF00000005ull)}, "5"},
    {"%x", {V(0xFFFFFFFFu)}, "ffffffff"},
    {"%x", {V(kAllOnes)}, "ffffffff"},
    {"%x", {V(0)}, "0"},
    {"%X", {V(255)}, "FF"},
    {"%x", {V(0x1234abcd)}, "1234abcd"},
    {"%lx", {V(kAllOnes)}, "ffffffffffffffff"},
    {"%lX", {V(0xDEADBEEFCAFEF00Dull)}, "DEADBEEFCAFEF00D"},
    {"%ld", {V(kInt64Min)}, "-9223372036854775808"},
    {"%ld", {V(kAllOnes)}, "-1"},
    {"%li", {V(123456789012ull)}, "123456789012"},
    {"%d|%ld", {V(kAllOnes), V(0x7FFFFFFFFFFFFFFFull)}, "-1|9223372036854775807"},

    // Width: padding goes before the sign, never cuts the number.
    {"%04d", {V(7)}, "0007"},
    {"%4d", {V(7)}, "   7"},
    {"%05d", {V(UINT32(-42))}, "00-42"},
    {"%5d", {V(UINT32(-42))}, "  -42"},
    {"%2d", {V(12345)}, "12345"},
    {"%020d", {V(42)}, "00000000000000000042"},
    {"%08lx", {V(0x1234)}, "00001234"},
    {"%016lX", {V(0xABC)}, "0000000000000ABC"},
    {"%0*d", {V(6), V(42)}, "000042"},
    {"%*x", {V(4), V(0xAB)}, "  ab"},
    {"% 5d", {V(42)}, "   42"},
    {"%+5d", {V(42)}, "   42"},
    // A negative width, by "*" or by "-", pads nothing.
    {"%*d", {V(UINT32(-3)), V(42)}, "42"},
    {"%-5d|", {V(42)}, "42|"},
    // Only the number directives have a width.
    {"%10s|%05c", {T("hi"), V('x')}, "hi|x"},

    // Texts in the three widths; a null pointer prints a marker.
    {"%s", {T("hello")}, "hello"},
    {"%s%s", {T(""), T("x")}, "x"},
    {"%a", {A("abc")}, "abc"},
    {"%S", {O("xyz")}, "xyz"},
    {"%s|%a|%S", {T(nullptr), A(nullptr), O(nullptr)}, "(null)|(null)|(null)"},
    {"%c%c", {V('O'), V('K')}, "OK"},

    // GUIDs, and the text continues behind them.
    {"%g", {P(&kGuid)}, "0ef26927-17aa-4c36-b4ea-b5a3b64f0e52"},
    {"%G", {P(&kGuid)}, "0EF26927-17AA-4C36-B4EA-B5A3B64F0E52"},
    {"<%g>", {P(&kSmallGuid)}, "<00000001-0002-0003-0001-020304050607>"},
    {"%g|%G", {P(nullptr), P(nullptr)}, "(null)|(null)"},

    // Status names, and the fallback that shows the low 32 bits only.
    {"%r", {V(EFI_SUCCESS)}, "EFI_SUCCESS"},
    {"%r", {V(EFI_ALREADY_STARTED)}, "EFI_ALREADY_STARTED"},
    {"%r", {V(0x800000000000001Full)}, "Status Code(1F)"},
    {"%r", {V(0x8000000000000022ull)}, "Status Code(22)"},
    {"%r", {V(0xC000000000000000ull)}, "Status Code(0)"},
    {"%r", {V(0x0012345678ABCDEFull)}, "Status Code(78ABCDEF)"},
    {"%r", {V(EFI_NOT_AVAILABLE_YET)}, "EFI_NOT_AVAILABLE_YET"},
    {"[%r][%r]", {V(EFI_NOT_FOUND), V(4)}, "[EFI_NOT_FOUND][EFI_WARN_BUFFER_TOO_SMALL]"},

    // Not directives: copied as text, no argument consumed.
    {"5%u", {}, "5u"},
    {"5%u%d", {V(7)}, "5u7"},
    {"%5.2d", {V(9)}, ".2d"},
    {"%lu%d", {V(3)}, "u3"},
    {"%ls%d", {V(3)}, "s3"},
    {"%lld", {V(3)}, "ld"},
};

template <typename CharT>
class Formatter : public ::testing::Test {};
using Flavours = ::testing::Types<CHAR8, CHAR16>;
class FlavourNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return sizeof(T) == 1 ? "Char8" : "Char16";
  }
};
TYPED_TEST_SUITE(Formatter, Flavours, FlavourNames);

TYPED_TEST(Formatter, EveryCaseGivesTheSameTextUnlimitedBoundedAndUnbounded) {
  using CharT = TypeParam;
  for (const FormatCase& c : kCases) {
    SCOPED_TRACE(c.format);
    const Call<CharT> call(c.format, c.args);
    const std::basic_string<CharT> expected = Widen<CharT>(c.expected);

    CharT unlimited[256];
    EXPECT_EQ(call.Run(unlimited, 0), expected.size());
    EXPECT_EQ(std::basic_string<CharT>(unlimited), expected);

    CharT roomy[256];
    EXPECT_EQ(call.Run(roomy, 256), expected.size());
    EXPECT_EQ(std::basic_string<CharT>(roomy), expected);

    CharT unbounded[256];
    EXPECT_EQ(call.RunUnbounded(unbounded), expected.size());
    EXPECT_EQ(std::basic_string<CharT>(unbounded), expected);
  }
}

// Room for exactly the text and its NUL is enough; one less cuts one character.
TYPED_TEST(Formatter, ExactRoomKeepsTheWholeText) {
  using CharT = TypeParam;
  const Call<CharT> call("%G", {P(&kGuid)});
  std::vector<CharT> buffer(37);
  EXPECT_EQ(call.Run(buffer.data(), 37), 36u);
  EXPECT_EQ(std::basic_string<CharT>(buffer.data()), Widen<CharT>("0EF26927-17AA-4C36-B4EA-B5A3B64F0E52"));
  EXPECT_EQ(call.Run(buffer.data(), 36), 35u);
  EXPECT_EQ(std::basic_string<CharT>(buffer.data()), Widen<CharT>("0EF26927-17AA-4C36-B4EA-B5A3B64F0E5"));
}

// Text, padding before a sign, a 64-bit number, a GUID and both kinds of status
// formatted through the nested engine, an other-width text, a character and a
// percent sign: cut at every size, the output is always the same prefix, ends
// in a NUL inside the buffer and the result counts what was written.
TYPED_TEST(Formatter, TruncationAtEverySizeIsAPrefixTerminatedInsideTheBuffer) {
  using CharT = TypeParam;
  const Call<CharT> call("ab%05d:%lX|%G/%r %r %S%c%%", {V(UINT32(-42)), V(0xDEADBEEFCAFEF00Dull), P(&kGuid),
                                                        V(0x8000000000000022ull), V(EFI_NOT_FOUND), O("xyz"), V('Q')});
  const std::basic_string<CharT> full =
      Widen<CharT>("ab00-42:DEADBEEFCAFEF00D|0EF26927-17AA-4C36-B4EA-B5A3B64F0E52/Status Code(22) EFI_NOT_FOUND xyzQ%");
  CharT unlimited[256];
  ASSERT_EQ(call.Run(unlimited, 0), full.size());
  ASSERT_EQ(std::basic_string<CharT>(unlimited), full);

  constexpr size_t kGuard = 16;
  constexpr CharT kCanary = CharT(0x5A);
  for (size_t size = 1; size <= full.size() + 3; ++size) {
    SCOPED_TRACE(size);
    const size_t kept = std::min(size - 1, full.size());

    // An allocation of exactly size characters: the sanitizer build faults on
    // any write past it.
    std::unique_ptr<CharT[]> exact(new CharT[size]);
    EXPECT_EQ(call.Run(exact.get(), size), kept);
    EXPECT_EQ(std::basic_string<CharT>(exact.get()), full.substr(0, kept));

    // Guard characters behind the size show it in any build.
    std::vector<CharT> guarded(size + kGuard, kCanary);
    EXPECT_EQ(call.Run(guarded.data(), size), kept);
    EXPECT_EQ(guarded[kept], CharT(0));
    EXPECT_EQ(std::basic_string<CharT>(guarded.data(), kept), full.substr(0, kept));
    for (size_t i = size; i < guarded.size(); ++i) ASSERT_EQ(guarded[i], kCanary) << "written at " << i;
  }
}

TYPED_TEST(Formatter, SizeOneGivesAnEmptyTextAndSizeTwoOneCharacter) {
  using CharT = TypeParam;
  const Call<CharT> call("%d", {V(12345)});
  CharT buffer[4] = {CharT('x'), CharT('x'), CharT('x'), CharT('x')};
  EXPECT_EQ(call.Run(buffer, 1), 0u);
  EXPECT_EQ(buffer[0], CharT(0));
  EXPECT_EQ(buffer[1], CharT('x'));
  EXPECT_EQ(call.Run(buffer, 2), 1u);
  EXPECT_EQ(buffer[0], CharT('1'));
  EXPECT_EQ(buffer[1], CharT(0));
  EXPECT_EQ(buffer[2], CharT('x'));
}

TYPED_TEST(Formatter, SizeZeroWritesTheWholeTextHoweverLong) {
  using CharT = TypeParam;
  const std::string longText(1000, 'k');
  const Call<CharT> call("<%s>%0300d", {T(longText.c_str()), V(1)});
  std::vector<CharT> buffer(2000, CharT('x'));
  EXPECT_EQ(call.Run(buffer.data(), 0), 1302u);
  const std::basic_string<CharT> out(buffer.data());
  EXPECT_EQ(out, Widen<CharT>(("<" + longText + ">" + std::string(299, '0') + "1").c_str()));
}

TYPED_TEST(Formatter, NullBufferOrFormatFailsAndWritesNothing) {
  using CharT = TypeParam;
  const std::basic_string<CharT> format = Widen<CharT>("x");
  CharT buffer[4] = {CharT('q'), CharT('q'), CharT('q'), CharT('q')};
  EXPECT_EQ(FormatText(static_cast<CharT*>(nullptr), 4, format.c_str()), kFormatFailed);
  EXPECT_EQ(FormatText(buffer, 4, static_cast<const CharT*>(nullptr)), kFormatFailed);
  EXPECT_EQ(FormatTextUnbounded(buffer, static_cast<const CharT*>(nullptr)), kFormatFailed);
  EXPECT_EQ(FormatTextUnbounded(static_cast<CharT*>(nullptr), format.c_str()), kFormatFailed);
  EXPECT_EQ(buffer[0], CharT('q'));
}

// A driver's own EFIAPI variadic function hands its argument list on.
template <typename CharT>
UINTN EFIAPI ForwardToEngine(CharT* buffer, UINTN size, const CharT* format, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, format);
  const UINTN written = FormatTextV(buffer, size, format, args);
  __builtin_ms_va_end(args);
  return written;
}

TYPED_TEST(Formatter, AnArgumentListCanBeForwarded) {
  using CharT = TypeParam;
  const std::basic_string<CharT> format = Widen<CharT>("%a=%ld,%x");
  CharT buffer[32];
  EXPECT_EQ(ForwardToEngine(buffer, 32, format.c_str(), "n", INT64(-5), 0x10u), 7u);
  EXPECT_EQ(std::basic_string<CharT>(buffer), Widen<CharT>("n=-5,10"));
}

// --- What only one width does ------------------------------------------------------------

TEST(FormatText8, OtherWidthTextAndCharactersKeepTheirLowByte) {
  const CHAR16 wide[] = {0x0141, 0x2078, 0};  // low bytes "A" and "x"
  CHAR8 buffer[16];
  EXPECT_EQ(FormatText(buffer, sizeof buffer, "%S|%c", wide, UINT64(0x1242)), 4u);
  EXPECT_STREQ(buffer, "Ax|B");
}

TEST(FormatText8, HighBytesPassThroughUnchanged) {
  const CHAR8 text[] = "\xE9t\xE9";
  CHAR8 buffer[16];
  EXPECT_EQ(FormatText(buffer, sizeof buffer, "%s%a", text, text), 6u);
  EXPECT_STREQ(buffer, "\xE9t\xE9\xE9t\xE9");
}

TEST(FormatText16, EightBitTextsAreWidenedBySignExtension) {
  const CHAR8 text[] = "\xE9t";
  CHAR16 buffer[16];
  EXPECT_EQ(FormatText(buffer, 16, u"%a|%S", text, text), 5u);
  EXPECT_EQ(std::u16string(buffer), std::u16string({0xFFE9, u't', u'|', 0xFFE9, u't'}));
}

TEST(FormatText16, WideTextsAndCharactersKeepAllSixteenBits) {
  const CHAR16 text[] = {0x263A, 0x00E9, 0};
  CHAR16 buffer[16];
  EXPECT_EQ(FormatText(buffer, 16, u"%s%c", text, UINT64(0x10041)), 3u);
  EXPECT_EQ(std::u16string(buffer), std::u16string({0x263A, 0x00E9, 0x0041}));
}

// The drive password driver's use: a variable name from a number.
TEST(FormatText16, BuildsAVariableName) {
  CHAR16 name[32];
  EXPECT_EQ(FormatText(name, 32, u"Drive%02x%04X", 3u, 0xbeefu), 11u);
  EXPECT_EQ(std::u16string(name), u"Drive03BEEF");
}

// --- Status names ------------------------------------------------------------------------

struct NamedStatus {
  EFI_STATUS status;
  const char* name;
};

constexpr UINT64 kError = 0x8000000000000000ull;
constexpr UINT64 kPlatformError = 0xA000000000000000ull;
constexpr UINT64 kVendorError = 0xC000000000000000ull;
constexpr UINT64 kPlatformWarning = 0x2000000000000000ull;

TEST(StatusName, EveryNamedStatus) {
  const char* const errors[] = {"EFI_LOAD_ERROR",           "EFI_INVALID_PARAMETER",  "EFI_UNSUPPORTED",
                                "EFI_BAD_BUFFER_SIZE",      "EFI_BUFFER_TOO_SMALL",   "EFI_NOT_READY",
                                "EFI_DEVICE_ERROR",         "EFI_WRITE_PROTECTED",    "EFI_OUT_OF_RESOURCES",
                                "EFI_VOLUME_CORRUPTED",     "EFI_VOLUME_FULL",        "EFI_NO_MEDIA",
                                "EFI_MEDIA_CHANGED",        "EFI_NOT_FOUND",          "EFI_ACCESS_DENIED",
                                "EFI_NO_RESPONSE",          "EFI_NO_MAPPING",         "EFI_TIMEOUT",
                                "EFI_NOT_STARTED",          "EFI_ALREADY_STARTED",    "EFI_ABORTED",
                                "EFI_ICMP_ERROR",           "EFI_TFTP_ERROR",         "EFI_PROTOCOL_ERROR",
                                "EFI_INCOMPATIBLE_VERSION", "EFI_SECURITY_VIOLATION", "EFI_CRC_ERROR",
                                "EFI_END_OF_MEDIA",         "EFI_UNDEFINED_29",       "EFI_UNDEFINED_30"};
  for (UINT64 code = 1; code <= 30; ++code) {
    ASSERT_NE(StatusName(kError | code), nullptr) << code;
    EXPECT_STREQ(StatusName(kError | code), errors[code - 1]) << code;
  }
  const NamedStatus others[] = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {kPlatformError | 0, "EFI_INTERRUPT_PENDING"},
      {kPlatformError | 1, "EFI_REQUEST_UNLOAD_IMAGE"},
      {kPlatformError | 2, "EFI_NOT_AVAILABLE_YET"},
      {kVendorError | 1, "EFI_DBE_EOF"},
      {kVendorError | 2, "EFI_DBE_BOF"},
      {1, "EFI_WARN_UNKNOWN_GLYPH"},
      {2, "EFI_WARN_DELETE_FAILURE"},
      {3, "EFI_WARN_WRITE_FAILURE"},
      {4, "EFI_WARN_BUFFER_TOO_SMALL"},
      {kPlatformWarning | 0, "EFI_WARN_INTERRUPT_SOURCE_PENDING"},
      {kPlatformWarning | 1, "EFI_WARN_INTERRUPT_SOURCE_QUIESCED"},
      // Bit 61 decides before bit 62.
      {0xE000000000000002ull, "EFI_NOT_AVAILABLE_YET"},
      // The library's own constants match the table.
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
  };
  for (const NamedStatus& c : others) {
    ASSERT_NE(StatusName(c.status), nullptr) << std::hex << c.status;
    EXPECT_STREQ(StatusName(c.status), c.name) << std::hex << c.status;
  }
}

TEST(StatusName, StatusesOutsideTheTableHaveNoName) {
  const EFI_STATUS unnamed[] = {
      kError | 0,       kError | 31, kError | 0x22,  kError | 0x100000031ull, kPlatformError | 3,    kVendorError | 0,
      kVendorError | 3, 5,           0x100000001ull, kPlatformWarning | 2,    0x4000000000000001ull, kAllOnes,
  };
  for (EFI_STATUS status : unnamed) EXPECT_EQ(StatusName(status), nullptr) << std::hex << status;
}

}  // namespace
