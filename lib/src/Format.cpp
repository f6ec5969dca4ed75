// The formatter engine, one template for the CHAR8 and CHAR16 flavours, and the
// status name table that %r prints from.
//
// Room is counted in characters with the NUL's place included, so a character
// is written only while at least two places are left; the output is then always
// terminated inside the buffer, even when a directive is cut off halfway.
#include <DriverSupportLib/Format.h>

// --- Status names ------------------------------------------------------------------

namespace {

// Fixed-width slots, indexed by the low bits of the status within each group;
// each group's slots are as wide as its longest name, NUL included (a longer
// name does not compile).
template <UINTN Width>
using NameSlot = CHAR8[Width];

// Codes 1 to 30; 29 and 30 hold places so that every name sits at its code.
constexpr NameSlot<25> kErrorNames[] = {
    "EFI_LOAD_ERROR",           "EFI_INVALID_PARAMETER",  "EFI_UNSUPPORTED",
    "EFI_BAD_BUFFER_SIZE",      "EFI_BUFFER_TOO_SMALL",   "EFI_NOT_READY",
    "EFI_DEVICE_ERROR",         "EFI_WRITE_PROTECTED",    "EFI_OUT_OF_RESOURCES",
    "EFI_VOLUME_CORRUPTED",     "EFI_VOLUME_FULL",        "EFI_NO_MEDIA",
    "EFI_MEDIA_CHANGED",        "EFI_NOT_FOUND",          "EFI_ACCESS_DENIED",
    "EFI_NO_RESPONSE",          "EFI_NO_MAPPING",         "EFI_TIMEOUT",
    "EFI_NOT_STARTED",          "EFI_ALREADY_STARTED",    "EFI_ABORTED",
    "EFI_ICMP_ERROR",           "EFI_TFTP_ERROR",         "EFI_PROTOCOL_ERROR",
    "EFI_INCOMPATIBLE_VERSION", "EFI_SECURITY_VIOLATION", "EFI_CRC_ERROR",
    "EFI_END_OF_MEDIA",         "EFI_UNDEFINED_29",       "EFI_UNDEFINED_30",
};
static_assert(sizeof(kErrorNames) / sizeof(kErrorNames[0]) == 30);

// Codes 0 to 2 of the platform (PI) errors: bits 63 and 61.
constexpr NameSlot<25> kPlatformErrorNames[] = {"EFI_INTERRUPT_PENDING", "EFI_REQUEST_UNLOAD_IMAGE",
                                                "EFI_NOT_AVAILABLE_YET"};
// Codes 1 and 2 of the vendor errors: bits 63 and 62.
constexpr NameSlot<12> kVendorErrorNames[] = {"EFI_DBE_EOF", "EFI_DBE_BOF"};
// Codes 1 to 4.
constexpr NameSlot<26> kWarningNames[] = {"EFI_WARN_UNKNOWN_GLYPH", "EFI_WARN_DELETE_FAILURE", "EFI_WARN_WRITE_FAILURE",
                                          "EFI_WARN_BUFFER_TOO_SMALL"};
// Codes 0 and 1 of the platform warnings: bit 61.
constexpr NameSlot<35> kPlatformWarningNames[] = {"EFI_WARN_INTERRUPT_SOURCE_PENDING",
                                                  "EFI_WARN_INTERRUPT_SOURCE_QUIESCED"};
constexpr CHAR8 kSuccessName[] = "EFI_SUCCESS";

constexpr UINT64 kBit62 = 1ull << 62;
constexpr UINT64 kBit61 = 1ull << 61;
constexpr UINT64 kLow61 = kBit61 - 1;

}  // namespace

const CHAR8* StatusName(EFI_STATUS status) {
  if (status == EFI_SUCCESS) {
    return kSuccessName;
  }
  const UINT64 index = status & kLow61;
  if ((status & kEfiErrorBit) != 0) {
    if ((status & kBit61) != 0) {
      return index <= 2 ? kPlatformErrorNames[index] : nullptr;
    }
    if ((status & kBit62) != 0) {
      return index >= 1 && index <= 2 ? kVendorErrorNames[index - 1] : nullptr;
    }
    return index >= 1 && index <= 30 ? kErrorNames[index - 1] : nullptr;
  }
  if ((status & kBit61) != 0) {
    return index <= 1 ? kPlatformWarningNames[index] : nullptr;
  }
  return status >= 1 && status <= 4 ? kWarningNames[status - 1] : nullptr;
}

// --- Engine --------------------------------------------------------------------------

namespace {

// What differs between the flavours: the formats that %g and %r hand to the
// engine again (%S names an 8-bit text in the 16-bit flavour), and the size of
// the number text buffer.
template <typename CharT>
struct Flavour;

template <>
struct Flavour<CHAR8> {
  using OtherChar = CHAR16;
  static constexpr UINTN kNumberRoom = 40;
  static constexpr CHAR8 kGuidFormat[] = "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";
  static constexpr CHAR8 kNamedStatus[] = "%s";
  static constexpr CHAR8 kUnnamedStatus[] = "%s(%X)";
};

template <>
struct Flavour<CHAR16> {
  using OtherChar = CHAR8;
  static constexpr UINTN kNumberRoom = 32;
  static constexpr CHAR16 kGuidFormat[] = u"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";
  static constexpr CHAR16 kNamedStatus[] = u"%S";
  static constexpr CHAR16 kUnnamedStatus[] = u"%S(%X)";
};

constexpr CHAR8 kStatusCode[] = "Status Code";
// Printed for a null text or GUID pointer instead of following it.
constexpr CHAR8 kNullText[] = "(null)";

// One character of another width: narrowing keeps the low byte, widening
// sign-extends the byte.
template <typename To, typename From>
inline To ConvertChar(From c) {
  if constexpr (sizeof(To) == sizeof(From)) {
    return To(c);
  } else if constexpr (sizeof(To) < sizeof(From)) {
    return To(c & 0xFF);
  } else {
    return To(INT16(INT8(c)));
  }
}

template <typename CharT>
UINTN Length(const CharT* text) {
  UINTN length = 0;
  while (text[length] != 0) {
    ++length;
  }
  return length;
}

template <typename CharT>
class Output {
 public:
  Output(CharT* buffer, UINTN size) : start_(buffer), position_(buffer), room_(size) {}

  // Only the NUL's place is left (never true without a limit).
  bool Full() const { return room_ == 1; }

  // false, writing nothing, when the text has to be cut here.
  bool Put(CharT c) {
    if (room_ != 0) {
      if (room_ == 1) {
        return false;
      }
      --room_;
    }
    *position_++ = c;
    return true;
  }

  template <typename From>
  bool PutText(const From* text) {
    if (text == nullptr) {
      return PutText(kNullText);
    }
    for (; *text != 0; ++text) {
      if (!Put(ConvertChar<CharT>(*text))) {
        return false;
      }
    }
    return true;
  }

  // Number text right-aligned in width, the pad in front of any sign.
  bool PutPadded(const CharT* digits, UINTN width, CharT pad) {
    for (UINTN length = Length(digits); length < width; ++length) {
      if (!Put(pad)) {
        return false;
      }
    }
    return PutText(digits);
  }

  // For a nested format: where it writes, the room it may use (0 = no limit),
  // and how far it went.
  CharT* Position() const { return position_; }
  UINTN Room() const { return room_; }
  void Advance(UINTN written) {
    position_ += written;
    if (room_ != 0) {
      room_ -= written;
    }
  }

  UINTN Finish() {
    *position_ = 0;
    return UINTN(position_ - start_);
  }

 private:
  CharT* start_;
  CharT* position_;
  UINTN room_;  // places left, the NUL's included; 0 means no limit
};

// Every argument is one 64-bit slot.
inline UINT64 NextSlot(__builtin_ms_va_list& args) { return __builtin_va_arg(args, UINT64); }

template <typename CharT>
bool PutNumber(Output<CharT>& out, UINT64 slot, CharT conversion, bool isLong, UINTN width, CharT pad) {
  const bool decimal = conversion == 'd' || conversion == 'i';
  // The plain forms read the low half of the slot, signed.
  const UINT64 value = isLong ? slot : UINT64(INT64(INT32(UINT32(slot))));
  CharT digits[Flavour<CharT>::kNumberRoom];
  NumberToText(value, digits, decimal ? 10 : 16, isLong);
  if (conversion == 'X') {
    TextToUpper(digits);
  }
  return out.PutPadded(digits, width, pad);
}

template <typename CharT>
void PutGuid(Output<CharT>& out, const EFI_GUID* guid, bool upper) {
  CharT* part = out.Position();
  const UINTN written = FormatText(
      part, out.Room(), Flavour<CharT>::kGuidFormat, UINT64(guid->Data1), UINT64(guid->Data2), UINT64(guid->Data3),
      UINT64(guid->Data4[0]), UINT64(guid->Data4[1]), UINT64(guid->Data4[2]), UINT64(guid->Data4[3]),
      UINT64(guid->Data4[4]), UINT64(guid->Data4[5]), UINT64(guid->Data4[6]), UINT64(guid->Data4[7]));
  if (upper) {
    TextToUpper(part);
  }
  out.Advance(written);
}

template <typename CharT>
void PutStatus(Output<CharT>& out, EFI_STATUS status) {
  const CHAR8* name = StatusName(status);
  const UINTN written = name != nullptr ? FormatText(out.Position(), out.Room(), Flavour<CharT>::kNamedStatus, name)
                                        : FormatText(out.Position(), out.Room(), Flavour<CharT>::kUnnamedStatus,
                                                     kStatusCode, UINT64(status));
  out.Advance(written);
}

template <typename CharT>
UINTN Engine(CharT* buffer, UINTN size, const CharT* format, __builtin_ms_va_list args) {
  using OtherChar = typename Flavour<CharT>::OtherChar;
  if (buffer == nullptr || format == nullptr) {
    return kFormatFailed;
  }
  Output<CharT> out(buffer, size);
  const CharT* f = format;
  while (*f != 0 && !out.Full()) {
    if (*f != '%') {
      out.Put(*f++);
      continue;
    }
    ++f;
    if (*f == '%') {
      out.Put(*f++);
      continue;
    }

    const CharT pad = *f == '0' ? CharT('0') : CharT(' ');
    if (*f == '0') {
      ++f;
    }
    INT32 width;
    if (*f == '*') {
      width = INT32(UINT32(NextSlot(args)));
      ++f;
    } else {
      const void* end = nullptr;
      width = ParseInteger(f, &end, 10, sizeof(CharT));
      f = static_cast<const CharT*>(end);
    }
    // A signed width has no meaning here; a negative one pads nothing.
    if (width < 0) {
      width = 0;
    }
    const bool isLong = *f == 'l';
    if (isLong) {
      ++f;
    }
    const CharT conversion = *f;
    if (conversion == 0) {
      break;  // a directive cut short by the end of the format writes nothing
    }
    ++f;

    bool more = true;
    const bool number = conversion == 'd' || conversion == 'i' || conversion == 'x' || conversion == 'X';
    if (number) {
      more = PutNumber(out, NextSlot(args), conversion, isLong, UINTN(width), pad);
    } else if (isLong) {
      // Only the number directives have a long form: copied as text.
      more = out.Put(conversion);
    } else {
      switch (conversion) {
        case 's': more = out.PutText(reinterpret_cast<const CharT*>(NextSlot(args))); break;
        case 'a': more = out.PutText(reinterpret_cast<const CHAR8*>(NextSlot(args))); break;
        case 'S': more = out.PutText(reinterpret_cast<const OtherChar*>(NextSlot(args))); break;
        case 'c': more = out.Put(CharT(NextSlot(args))); break;
        case 'g':
        case 'G': {
          const auto* guid = reinterpret_cast<const EFI_GUID*>(NextSlot(args));
          if (guid == nullptr) {
            more = out.PutText(kNullText);
          } else {
            PutGuid(out, guid, conversion == 'G');
          }
          break;
        }
        case 'r': PutStatus(out, EFI_STATUS(NextSlot(args))); break;
        default:
          // Not a directive: the character goes out as text, nothing is consumed.
          more = out.Put(conversion);
          break;
      }
    }
    if (!more) {
      break;
    }
  }
  return out.Finish();
}

}  // namespace

UINTN FormatTextV(CHAR8* buffer, UINTN size, const CHAR8* format, __builtin_ms_va_list args) {
  return Engine(buffer, size, format, args);
}

UINTN FormatTextV(CHAR16* buffer, UINTN size, const CHAR16* format, __builtin_ms_va_list args) {
  return Engine(buffer, size, format, args);
}

UINTN EFIAPI FormatText(CHAR8* buffer, UINTN size, const CHAR8* format, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, format);
  const UINTN written = FormatTextV(buffer, size, format, args);
  __builtin_ms_va_end(args);
  return written;
}

UINTN EFIAPI FormatText(CHAR16* buffer, UINTN size, const CHAR16* format, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, format);
  const UINTN written = FormatTextV(buffer, size, format, args);
  __builtin_ms_va_end(args);
  return written;
}

UINTN EFIAPI FormatTextUnbounded(CHAR8* buffer, const CHAR8* format, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, format);
  const UINTN written = FormatTextV(buffer, 0, format, args);
  __builtin_ms_va_end(args);
  return written;
}

UINTN EFIAPI FormatTextUnbounded(CHAR16* buffer, const CHAR16* format, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, format);
  const UINTN written = FormatTextV(buffer, 0, format, args);
  __builtin_ms_va_end(args);
  return written;
}
