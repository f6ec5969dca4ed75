// ProtocolDump: a UEFI shell application that prints the interface records of
// protocols, so that a test can compare them with another firmware's.
//
//   FS0:\> ProtocolDump.efi FDBF9134-F2DD-49E1-BFC4-F57888F5B091 943 BB6CBEFF-E072-40D2-A6EB-BAB75BDE87E7 32
//
// For each GUID and byte count it finds every handle that carries the protocol
// and prints, per handle, the handle and the interface's first bytes in hex, or
// NULL for a protocol installed without an interface:
//
//   protocol-dump: FDBF9134-F2DD-49E1-BFC4-F57888F5B091: 1 handle(s)
//   protocol-dump: FDBF9134-F2DD-49E1-BFC4-F57888F5B091 at DE13818: 943 bytes
//   protocol-dump: +0000 0003000000243ED10D00000000243ED10D00000000243ED1
//   protocol-dump: +0024 0D00000000C035D10D00000000243ED10D00000000243ED1
//   ...
//   protocol-dump: 56D648C6-3C60-49EE-8563-961EF8EE9C27: 1 handle(s)
//   protocol-dump: 56D648C6-3C60-49EE-8563-961EF8EE9C27 at DE2E018: NULL
//
// The offsets are decimal.
//
// The bytes come 24 to a line, each line with its offset, so that no line is
// wider than the serial console. Everything starts with "protocol-dump:".
#include <DriverSupportLib/DriverEntry.h>
#include <DriverSupportLib/Format.h>
#include <DriverSupportLib/Uefi.h>
#include <Protocol/LoadedImage.h>

#include "ShellConsole.h"

const CHAR16 kSayPrefix[] = u"protocol-dump: ";

namespace {

// Bytes per output line: 24 in hex with the prefix stays below 80 columns.
constexpr UINTN kBytesPerLine = 24;
// More than any record a driver of this project installs.
constexpr UINTN kMostBytes = 65536;

int HexDigit(CHAR16 c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Reads `digits` hex digits at text[*at]; false on anything else.
bool ReadHex(const CHAR16* text, UINTN* at, UINTN digits, UINT64* value) {
  *value = 0;
  for (UINTN i = 0; i < digits; ++i) {
    const int d = HexDigit(text[*at]);
    if (d < 0) return false;
    *value = *value << 4 | UINT64(d);
    ++*at;
  }
  return true;
}

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", nothing before or after it.
bool ParseGuid(const CHAR16* text, EFI_GUID* guid) {
  UINTN at = 0;
  UINT64 v = 0;
  if (!ReadHex(text, &at, 8, &v) || text[at++] != u'-') return false;
  guid->Data1 = UINT32(v);
  if (!ReadHex(text, &at, 4, &v) || text[at++] != u'-') return false;
  guid->Data2 = UINT16(v);
  if (!ReadHex(text, &at, 4, &v) || text[at++] != u'-') return false;
  guid->Data3 = UINT16(v);
  for (UINTN i = 0; i < 8; ++i) {
    if (i == 2 && text[at++] != u'-') return false;
    if (!ReadHex(text, &at, 2, &v)) return false;
    guid->Data4[i] = UINT8(v);
  }
  return text[at] == 0;
}

bool ParseCount(const CHAR16* text, UINTN* count) {
  *count = 0;
  if (text[0] == 0) return false;
  for (UINTN i = 0; text[i] != 0; ++i) {
    if (text[i] < u'0' || text[i] > u'9') return false;
    *count = *count * 10 + UINTN(text[i] - u'0');
    if (*count > kMostBytes) return false;
  }
  return true;
}

// The command line split at blanks, in place; the program's own name is the
// first word.
UINTN SplitWords(CHAR16* text, UINTN length, CHAR16** words, UINTN room) {
  UINTN count = 0;
  UINTN i = 0;
  while (i < length && text[i] != 0) {
    while (i < length && text[i] == u' ') text[i++] = 0;
    if (i >= length || text[i] == 0) break;
    if (count < room) words[count] = &text[i];
    ++count;
    while (i < length && text[i] != 0 && text[i] != u' ') ++i;
  }
  if (i < length) text[i] = 0;
  return count;
}

void DumpBytes(const UINT8* bytes, UINTN size) {
  static const CHAR16 kDigits[] = u"0123456789ABCDEF";
  for (UINTN offset = 0; offset < size; offset += kBytesPerLine) {
    CHAR16 hex[kBytesPerLine * 2 + 1];
    UINTN n = 0;
    for (UINTN i = offset; i < size && i < offset + kBytesPerLine; ++i) {
      hex[n++] = kDigits[bytes[i] >> 4];
      hex[n++] = kDigits[bytes[i] & 0xF];
    }
    hex[n] = 0;
    Say(u"+%04d %s", offset, hex);
  }
}

void DumpProtocol(const EFI_GUID& guid, UINTN size) {
  EFI_BOOT_SERVICES* bs = LibBootServices;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  const EFI_STATUS status = bs->LocateHandleBuffer(ByProtocol, &guid, nullptr, &count, &handles);
  if (status == EFI_NOT_FOUND)
    count = 0;
  else if (EFI_ERROR(status)) {
    Say(u"%G cannot be looked up: %r", &guid, status);
    return;
  }
  Say(u"%G: %d handle(s)", &guid, count);
  for (UINTN i = 0; i < count; ++i) {
    void* interface = nullptr;
    const EFI_STATUS found = bs->HandleProtocol(handles[i], &guid, &interface);
    if (EFI_ERROR(found)) {
      Say(u"%G at %lX: %r", &guid, reinterpret_cast<UINT64>(handles[i]), found);
    } else if (interface == nullptr) {
      Say(u"%G at %lX: NULL", &guid, reinterpret_cast<UINT64>(handles[i]));
    } else {
      Say(u"%G at %lX: %d bytes", &guid, reinterpret_cast<UINT64>(handles[i]), size);
      DumpBytes(static_cast<const UINT8*>(interface), size);
    }
  }
  if (handles != nullptr) bs->FreePool(handles);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ProtocolDumpEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  DriverLibInit(imageHandle, systemTable);
  EFI_BOOT_SERVICES* bs = LibBootServices;

  EFI_LOADED_IMAGE_PROTOCOL* self = nullptr;
  EFI_STATUS status = ThisImage(imageHandle, &self);
  if (EFI_ERROR(status)) return status;
  // A copy of the command line: the words are cut out of it in place.
  const UINTN length = self->LoadOptionsSize / sizeof(CHAR16);
  CHAR16* line = nullptr;
  status = bs->AllocatePool(EfiBootServicesData, (length + 1) * sizeof(CHAR16), reinterpret_cast<void**>(&line));
  if (EFI_ERROR(status)) return status;
  const auto* options = static_cast<const CHAR16*>(self->LoadOptions);
  for (UINTN i = 0; i < length; ++i) line[i] = options[i];
  line[length] = 0;

  constexpr UINTN kMostWords = 129;
  CHAR16* words[kMostWords];
  const UINTN count = SplitWords(line, length, words, kMostWords);
  // The words after the program's name come in pairs: GUID, byte count.
  status = EFI_SUCCESS;
  if (count < 3 || count % 2 == 0 || count > kMostWords) {
    Say(u"usage: ProtocolDump.efi GUID BYTES [GUID BYTES]... (at most %d pairs)", (kMostWords - 1) / 2);
    status = EFI_INVALID_PARAMETER;
  }
  for (UINTN i = 1; !EFI_ERROR(status) && i + 1 < count; i += 2) {
    EFI_GUID guid;
    UINTN size = 0;
    if (!ParseGuid(words[i], &guid) || !ParseCount(words[i + 1], &size)) {
      Say(u"not a GUID and a byte count up to %d: %s %s", kMostBytes, words[i], words[i + 1]);
      status = EFI_INVALID_PARAMETER;
    }
  }
  for (UINTN i = 1; !EFI_ERROR(status) && i + 1 < count; i += 2) {
    EFI_GUID guid;
    UINTN size = 0;
    ParseGuid(words[i], &guid);
    ParseCount(words[i + 1], &size);
    DumpProtocol(guid, size);
  }
  bs->FreePool(line);
  return status;
}
