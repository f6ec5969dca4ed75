// Text and number routines used by the formatter and called by drivers directly:
// length, copy, comparison, case change, parsing, number-to-text and division.
#include <DriverSupportLib/Format.h>

namespace {

// Bytes are taken as signed wherever a text is widened or compared, so 0x80 and
// up are negative in both builds whatever the sign of plain char.
inline CHAR16 SignExtend(CHAR8 c) { return CHAR16(INT16(INT8(c))); }

// The magnitude's digits, least significant first, then "-" for a negative
// decimal. Returns the count: at most 65 (64 binary digits).
UINTN ReversedDigits(UINT64 value, CHAR8* out, UINT32 base, BOOLEAN longFlag) {
  const bool negative = INT64(value) < 0;
  UINT64 magnitude = value;
  if (negative) {
    if (base == 10) {
      magnitude = 0 - value;
    } else if (!longFlag) {
      magnitude = value & 0xFFFFFFFFu;
    }
  }
  UINTN count = 0;
  do {
    UINT64 digit = 0;
    magnitude = DivideWithRemainder(magnitude, base, &digit);
    out[count++] = CHAR8(digit < 10 ? '0' + digit : 'a' + (digit - 10));
  } while (magnitude != 0);
  if (negative && base == 10) {
    out[count++] = '-';
  }
  return count;
}

// Only these bases have a digit for every remainder and make progress.
inline bool UsableBase(UINT32 base) { return base >= 2 && base <= 36; }

}  // namespace

UINT64 DivideWithRemainder(UINT64 dividend, UINT64 divisor, UINT64* remainder) {
  if (divisor == 0) {
    // A divide fault would stop the boot; a caller's mistake is not worth that.
    if (remainder != nullptr) {
      *remainder = dividend;
    }
    return 0;
  }
  if (remainder != nullptr) {
    *remainder = dividend % divisor;
  }
  return dividend / divisor;
}

CHAR8* NumberToText(UINT64 value, CHAR8* text, UINT32 base, BOOLEAN longFlag) {
  if (!UsableBase(base)) {
    text[0] = 0;
    return text;
  }
  const UINTN count = ReversedDigits(value, text, base, longFlag);
  for (UINTN low = 0, high = count - 1; low < high; ++low, --high) {
    const CHAR8 c = text[low];
    text[low] = text[high];
    text[high] = c;
  }
  text[count] = 0;
  return text;
}

CHAR16* NumberToText(UINT64 value, CHAR16* text, UINT32 base, BOOLEAN longFlag) {
  if (!UsableBase(base)) {
    text[0] = 0;
    return text;
  }
  // The digits are 8-bit; built once, then widened into the caller's text.
  CHAR8 scratch[256];
  const UINTN count = ReversedDigits(value, scratch, base, longFlag);
  for (UINTN i = 0; i < count; ++i) {
    text[i] = SignExtend(scratch[count - 1 - i]);
  }
  text[count] = 0;
  return text;
}

INT32 ParseInteger(const void* text, const void** end, UINT32 base, UINTN stride) {
  // The low byte of each character comes first in memory.
  auto* p = static_cast<const UINT8*>(text);
  while (*p == ' ' || *p == '\t') {
    p += stride;
  }
  if (*p == 0) {
    if (end != nullptr) {
      *end = p;
    }
    return 0;
  }
  bool negative = false;
  if (*p == '-') {
    negative = true;
    p += stride;
  }
  if (*p == '+') {
    p += stride;
  }
  if (base == 0) {
    base = 10;
    if (*p == '0') {
      // A "0" is not the NUL, so the character after it exists.
      if (p[stride] == 'x' || p[stride] == 'X') {
        base = 16;
        p += 2 * stride;
      } else {
        base = 8;
        p += stride;
      }
    }
  }
  // Held at 2^31 once it gets there: beyond that only the sign matters. In 64
  // bits, 2^31 * base + digit cannot wrap for any 32-bit base.
  constexpr UINT64 kSaturated = 0x80000000u;
  UINT64 magnitude = 0;
  for (;; p += stride) {
    UINT32 digit;
    if (*p >= '0' && *p <= '9') {
      digit = UINT32(*p - '0');
    } else if (*p >= 'a' && *p <= 'z') {
      digit = UINT32(*p - 'a' + 10);
    } else if (*p >= 'A' && *p <= 'Z') {
      digit = UINT32(*p - 'A' + 10);
    } else {
      break;
    }
    if (digit >= base) {
      break;
    }
    magnitude = magnitude * base + digit;
    if (magnitude > kSaturated) {
      magnitude = kSaturated;
    }
  }
  if (end != nullptr) {
    *end = p;
  }
  if (negative) {
    return INT32(-INT64(magnitude));
  }
  return magnitude >= kSaturated ? INT32(0x7FFFFFFF) : INT32(magnitude);
}

UINT32 ParseDecimal(const CHAR8* text) {
  UINT32 value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + UINT32(*text - '0');
  }
  return value;
}

UINTN TextLength(const CHAR8* text) {
  UINTN length = 0;
  while (text[length] != 0) {
    ++length;
  }
  return length;
}

CHAR8* TextCopy(CHAR8* destination, const CHAR8* source) {
  CHAR8* d = destination;
  while ((*d++ = *source++) != 0) {
  }
  return destination;
}

INTN TextCompare(const CHAR8* left, const CHAR8* right) {
  while (*left != 0 && *left == *right) {
    ++left;
    ++right;
  }
  return INTN(INT8(*left)) - INTN(INT8(*right));
}

namespace {

template <typename CharT>
CharT* UpperInPlace(CharT* text) {
  for (CharT* p = text; *p != 0; ++p) {
    if (*p >= 0x61 && *p <= 0x7A) {
      *p = CharT(*p - 0x20);
    }
  }
  return text;
}

}  // namespace

CHAR8* TextToUpper(CHAR8* text) { return UpperInPlace(text); }
CHAR16* TextToUpper(CHAR16* text) { return UpperInPlace(text); }
