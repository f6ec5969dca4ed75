// Every parser stays inside its input: the path's NUL, the reply's first CR or
// NUL, the listing's given length. None allocates.
#include "FtpParse.h"

#include <DriverSupportLib/Format.h>
#include <DriverSupportLib/HwAccess.h>

namespace {

constexpr CHAR8 kCarriageReturn = 0x0D;

inline UINT8 Upper(UINT8 c) { return c >= 0x61 && c <= 0x7A ? UINT8(c - 0x20) : c; }

// ParseDecimal bounded by a length: the listing is not NUL-terminated.
UINT32 BoundedDecimal(const CHAR8* text, UINTN length) {
  UINT32 value = 0;
  for (UINTN i = 0; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + UINT32(text[i] - '0');
  }
  return value;
}

constexpr UINTN kCodeDigits = 3;

bool IsDigit(CHAR8 c) { return c >= '0' && c <= '9'; }

}  // namespace

UINTN ReplyLength(const CHAR8* reply, UINTN length, UINTN* finalLine) {
  // Three digits and "-" keep the first line's LF out of its first four bytes.
  const bool multiLine =
      length > kCodeDigits && IsDigit(reply[0]) && IsDigit(reply[1]) && IsDigit(reply[2]) && reply[kCodeDigits] == '-';
  UINTN line = 0;
  for (UINTN i = 0; i < length; ++i) {
    if (reply[i] != '\n') {
      continue;
    }
    // The first line has "-" where a final line has its blank.
    if (!multiLine || (i - line > kCodeDigits && CompareBytes(reply + line, reply, kCodeDigits) == 0 &&
                       reply[line + kCodeDigits] == ' ')) {
      *finalLine = line;
      return i + 1;
    }
    line = i + 1;
  }
  return 0;
}

UINTN CompareNoCase(const void* left, const void* right, UINTN count) {
  const auto* l = static_cast<const UINT8*>(left);
  const auto* r = static_cast<const UINT8*>(right);
  for (UINTN i = 0; i < count; ++i) {
    if (Upper(l[i]) != Upper(r[i])) {
      return count - i;
    }
  }
  return 0;
}

EFI_STATUS SplitRemotePath(const CHAR8* path, CHAR8* directory, CHAR8* fileName) {
  const UINTN length = TextLength(path);
  UINTN slash = length;
  for (UINTN i = length; i > 0; --i) {
    if (path[i - 1] == '/') {
      slash = i - 1;
      break;
    }
  }
  const bool found = slash != length;
  const UINTN directoryLength = found ? slash + 1 : 0;
  const UINTN nameLength = length - directoryLength;
  directory[0] = 0;
  fileName[0] = 0;
  if (directoryLength >= kPathPartSize || nameLength >= kPathPartSize) {
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyBytes(directory, path, directoryLength);
  directory[directoryLength] = 0;
  CopyBytes(fileName, path + directoryLength, nameLength);
  fileName[nameLength] = 0;
  return found ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS ParsePassiveReply(CHAR8* reply, UINT32* address, UINT16* port) {
  if (reply[0] == kCarriageReturn) {
    return EFI_NOT_FOUND;
  }
  UINTN separators = 0;
  UINTN fields = 0;  // just after the last "("
  bool open = false;
  UINTN end = 0;
  for (; reply[end] != kCarriageReturn && reply[end] != 0; ++end) {
    const CHAR8 c = reply[end];
    if (c == '(') {
      ++separators;
      fields = end + 1;
      open = true;
    } else if (c == ',' || c == ')') {
      ++separators;
      reply[end] = 0;
    }
  }
  if (separators != 7 || !open) {
    return EFI_NOT_FOUND;
  }
  UINT32 value[6];
  UINTN at = fields;
  for (UINT32& v : value) {
    v = ParseDecimal(reply + at);
    // Each field ends at a separator turned NUL before the reply's end; one
    // that runs into the end means the list is short.
    while (at < end && reply[at] != 0) {
      ++at;
    }
    if (at >= end) {
      return EFI_NOT_FOUND;
    }
    ++at;
  }
  *address = (value[0] & 0xFF) | (value[1] & 0xFF) << 8 | (value[2] & 0xFF) << 16 | (value[3] & 0xFF) << 24;
  *port = UINT16((value[4] & 0xFF) << 8 | (value[5] & 0xFF));
  return EFI_SUCCESS;
}

EFI_STATUS ParseSizeFact(const CHAR8* reply, UINTN length, UINT32* size) {
  constexpr CHAR8 kFact[] = "size=";
  constexpr UINTN kFactLength = sizeof kFact - 1;
  // A listing line is "[facts] pathname" after one blank, the facts separated
  // by ";". Facts are looked for there only: a name such as "size=0.bin", in
  // the pathname or on the first line, must not set the size of the file.
  UINTN i = 0;
  while (i < length) {
    if (reply[i] == ' ') {
      ++i;
    }
    bool factStart = true;
    for (; i < length && reply[i] != ' ' && reply[i] != kCarriageReturn && reply[i] != '\n'; ++i) {
      if (factStart && i + kFactLength <= length && CompareNoCase(reply + i, kFact, kFactLength) == 0) {
        *size = BoundedDecimal(reply + i + kFactLength, length - i - kFactLength);
        return EFI_SUCCESS;
      }
      factStart = reply[i] == ';';
    }
    // The pathname and the line's end.
    while (i < length && reply[i] != '\n') {
      ++i;
    }
    ++i;
  }
  return EFI_NOT_FOUND;
}
