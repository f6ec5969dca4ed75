// AcpiInstallCheck: a UEFI shell application that installs ACPI tables of its
// own through EFI_ACPI_TABLE_PROTOCOL, the way a table source does, and reads
// the XSDT back, so that a test can see what the firmware does with a table it
// is given: one with a right checksum, one with a wrong checksum, one whose
// header length is not the size given, and an uninstall by key.
//
//   FS0:\> AcpiInstallCheck.efi
//   acpi-install: protocol: EFI_SUCCESS
//   acpi-install: valid: install EFI_SUCCESS; listed 1; length 44; sum 00; given bytes kept 1; copy 1
//   ...
//
// One line per case; every line starts with "acpi-install:". "listed" counts
// the XSDT entries that point to a table with the case's signature and table
// ID; "sum" is the byte sum of the listed table; "given bytes kept" says
// whether every byte but the checksum is as given; "copy" whether the listed
// table is not the application's own buffer.
#include <DriverSupportLib/DriverEntry.h>
#include <DriverSupportLib/Format.h>
#include <DriverSupportLib/HwAccess.h>
#include <DriverSupportLib/Uefi.h>
#include <Protocol/AcpiTable.h>

#include "ShellConsole.h"

const CHAR16 kSayPrefix[] = u"acpi-install: ";

namespace {

// 8868E871-E4F1-11D3-BC22-0080C73C8881: the ACPI 2.0 RSDP in the configuration table.
constexpr EFI_GUID kAcpi20TableGuid = {0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

// Header fields: signature at 0, length at 4, checksum at 9, OEM table ID at
// 16; the RSDP's XSDT address at 24; the XSDT's entries after its header.
constexpr UINTN kHeaderSize = 36;
constexpr UINTN kLengthOffset = 4;
constexpr UINTN kChecksumOffset = 9;
constexpr UINTN kTableIdOffset = 16;
constexpr UINTN kRsdpXsdtOffset = 24;

// The test table: an OEM signature that no firmware table uses, and eight
// bytes of content after the header.
constexpr UINTN kTableSize = 44;
constexpr UINT8 kSignature[4] = {'O', 'E', 'M', 'B'};

UINT8 ByteSum(const UINT8* bytes, UINTN size) {
  UINT8 sum = 0;
  for (UINTN i = 0; i < size; ++i) sum = UINT8(sum + bytes[i]);
  return sum;
}

UINT32 Read32(const UINT8* at) {
  UINT32 value;
  CopyBytes(&value, at, sizeof value);
  return value;
}

UINT64 Read64(const UINT8* at) {
  UINT64 value;
  CopyBytes(&value, at, sizeof value);
  return value;
}

// A table with the case's table ID; its checksum right, or wrong by one.
void BuildTable(UINT8 (&table)[kTableSize], const char (&tableId)[9], bool rightChecksum) {
  FillBytes(table, sizeof table, 0);
  CopyBytes(table, kSignature, sizeof kSignature);
  const UINT32 length = kTableSize;
  CopyBytes(table + kLengthOffset, &length, sizeof length);
  table[8] = 1;  // revision
  CopyBytes(table + 10, "BOARD ", 6);
  CopyBytes(table + kTableIdOffset, tableId, 8);
  for (UINTN i = kHeaderSize; i < kTableSize; ++i) table[i] = UINT8(0xA0 + i);
  table[kChecksumOffset] = UINT8(0 - ByteSum(table, kTableSize) + (rightChecksum ? 0 : 1));
}

const UINT8* Xsdt() {
  for (UINTN i = 0; i < LibSystemTable->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE& entry = LibSystemTable->ConfigurationTable[i];
    if (CompareBytes(&entry.VendorGuid, &kAcpi20TableGuid, sizeof(EFI_GUID)) == 0) {
      const auto* rsdp = static_cast<const UINT8*>(entry.VendorTable);
      return reinterpret_cast<const UINT8*>(Read64(rsdp + kRsdpXsdtOffset));
    }
  }
  return nullptr;
}

// The XSDT's tables with the test signature and this table ID: how many, and
// the last one.
UINTN FindListed(const char (&tableId)[9], const UINT8** found) {
  *found = nullptr;
  const UINT8* xsdt = Xsdt();
  if (xsdt == nullptr) return 0;
  UINTN count = 0;
  const UINT32 length = Read32(xsdt + kLengthOffset);
  for (UINTN at = kHeaderSize; at + 8 <= length; at += 8) {
    const auto* table = reinterpret_cast<const UINT8*>(Read64(xsdt + at));
    if (table == nullptr || CompareBytes(table, kSignature, sizeof kSignature) != 0) continue;
    if (CompareBytes(table + kTableIdOffset, tableId, 8) != 0) continue;
    ++count;
    *found = table;
  }
  return count;
}

// Installs the table with the size given and says what the XSDT then lists;
// the key for a later uninstall.
UINTN InstallAndLook(const CHAR16* what, const UINT8 (&table)[kTableSize], UINTN size, const char (&tableId)[9],
                     EFI_ACPI_TABLE_PROTOCOL* acpi) {
  UINTN key = 0;
  const EFI_STATUS status = acpi->InstallAcpiTable(acpi, table, size, &key);
  const UINT8* listed = nullptr;
  const UINTN count = FindListed(tableId, &listed);
  if (listed == nullptr) {
    Say(u"%s: install %r; listed %d", what, status, count);
    return key;
  }
  const UINT32 length = Read32(listed + kLengthOffset);
  bool kept = length == kTableSize;
  for (UINTN i = 0; kept && i < kTableSize; ++i) kept = i == kChecksumOffset || listed[i] == table[i];
  Say(u"%s: install %r; listed %d; length %d; sum %02X; given bytes kept %d; copy %d", what, status, count, length,
      ByteSum(listed, length), kept ? 1 : 0, listed != table ? 1 : 0);
  return key;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI AcpiInstallCheckEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  DriverLibInit(imageHandle, systemTable);
  void* interface = nullptr;
  const EFI_STATUS located = LibBootServices->LocateProtocol(&EFI_ACPI_TABLE_PROTOCOL_GUID, nullptr, &interface);
  Say(u"protocol: %r", located);
  if (EFI_ERROR(located)) return located;
  auto* acpi = static_cast<EFI_ACPI_TABLE_PROTOCOL*>(interface);
  if (Xsdt() == nullptr) {
    Say(u"no XSDT in the configuration table");
    return EFI_NOT_FOUND;
  }

  static UINT8 valid[kTableSize];
  static const char kValidId[9] = "VALIDSUM";
  BuildTable(valid, kValidId, true);
  const UINTN validKey = InstallAndLook(u"valid", valid, kTableSize, kValidId, acpi);

  static UINT8 wrong[kTableSize];
  static const char kWrongId[9] = "WRONGSUM";
  BuildTable(wrong, kWrongId, false);
  Say(u"wrong checksum given: sum %02X", ByteSum(wrong, kTableSize));
  const UINTN wrongKey = InstallAndLook(u"wrong checksum", wrong, kTableSize, kWrongId, acpi);

  static UINT8 mismatch[kTableSize];
  static const char kMismatchId[9] = "LENGTHNE";
  BuildTable(mismatch, kMismatchId, true);
  InstallAndLook(u"length 44, size 40", mismatch, 40, kMismatchId, acpi);

  const UINT8* listed = nullptr;
  EFI_STATUS status = acpi->UninstallAcpiTable(acpi, wrongKey);
  Say(u"uninstall: %r; listed %d", status, FindListed(kWrongId, &listed));
  status = acpi->UninstallAcpiTable(acpi, wrongKey);
  Say(u"uninstall again: %r", status);
  status = acpi->UninstallAcpiTable(acpi, validKey);
  Say(u"uninstall valid: %r; listed %d", status, FindListed(kValidId, &listed));
  return EFI_SUCCESS;
}
