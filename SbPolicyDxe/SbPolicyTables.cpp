// The two constant tables the chipset initialisation code reads through the
// record (the HD Audio codec pin configuration and a chipset register table),
// and their copies in EfiACPIMemoryNVS pool. The driver never interprets them.
#include "SbPolicyDxe.h"

namespace {

// --- HD Audio codec table ----------------------------------------------------------

constexpr SB_POLICY_PIN_CONFIG kCodec111D76D5Pins[] = {
    {0x0A, 0x04A19030},
    {0x0B, 0x0421101F},
    {0x0C, 0x400000F0},
    {0x0D, 0x90170110},
    {0x0E, 0x400000F1},
    {0x0F, 0x400000F2},
    {0x10, 0x400000F3},
    {0x11, 0x90A60170},
    {0x1F, 0x074560B0},
    {0x20, 0x400000F0},
    {kSbPolicyPinNodeEnd, kSbPolicyPinListEnd},
};

// The constant side holds a pointer to each pin list; the copy holds 64-bit
// addresses in the packed entry format. The terminator is found by its
// identifier; its address cannot be the all-ones value in a constant.
struct CodecSource {
  UINT32 codecId;
  const SB_POLICY_PIN_CONFIG* pins;
};

constexpr CodecSource kCodecTable[] = {
    {0x111D76D5, kCodec111D76D5Pins},
    {kSbPolicyCodecListEnd, nullptr},
};
constexpr UINTN kCodecEntries = sizeof kCodecTable / sizeof kCodecTable[0];
static_assert(kCodecEntries * sizeof(SB_POLICY_CODEC_ENTRY) == 24);

// The failure mark of a pin list copy.
constexpr UINT64 kNoPinList = kSbPolicyCodecAddressEnd;

UINT64 CopyPinList(const SB_POLICY_PIN_CONFIG* pins) {
  UINTN count = 0;
  while (pins[count].ConfigDefault != kSbPolicyPinListEnd) {
    ++count;
  }
  void* buffer = nullptr;
  if (EFI_ERROR(NvsPoolAlloc((count + 1) * sizeof(SB_POLICY_PIN_CONFIG), &buffer))) {
    return kNoPinList;
  }
  auto* copy = static_cast<SB_POLICY_PIN_CONFIG*>(buffer);
  LibBootServices->CopyMem(copy, pins, count * sizeof(SB_POLICY_PIN_CONFIG));
  copy[count].Node = kSbPolicyPinNodeEnd;
  copy[count].ConfigDefault = kSbPolicyPinListEnd;
  return reinterpret_cast<UINTN>(copy);
}

// --- Register table ---------------------------------------------------------------

// Entries of four bytes: block number, register offset, mask, value.
constexpr UINTN kRegisterTableSize = 216;
constexpr UINT8 kRegisterBlock = 2;

struct RegisterTable {
  UINT8 bytes[kRegisterTableSize];
};

constexpr RegisterTable BuildRegisterTable() {
  // Register offset -> value after the first 24 (0x40 + k -> k), in stored order.
  constexpr UINT8 kTail[][2] = {
      {0x78, 0x18}, {0x79, 0x18}, {0x58, 0x18}, {0x59, 0x18}, {0x5A, 0x18}, {0x5B, 0x18}, {0x5C, 0x08},
      {0x5D, 0x08}, {0x5E, 0x08}, {0x5F, 0x08}, {0x60, 0x05}, {0x61, 0x00}, {0x62, 0x00}, {0x63, 0x00},
      {0x64, 0x19}, {0x65, 0x1F}, {0x66, 0x1F}, {0x67, 0x13}, {0x68, 0x1F}, {0x69, 0x1F}, {0x6A, 0x1A},
      {0x6B, 0x1F}, {0x6C, 0x1F}, {0x6D, 0x1F}, {0x6E, 0x1F}, {0x6F, 0x1F}, {0x70, 0x11}, {0x71, 0x1F},
  };
  RegisterTable table{};
  UINTN at = 0;
  auto put = [&](UINT8 b0, UINT8 b1, UINT8 b2, UINT8 b3) {
    table.bytes[at++] = b0;
    table.bytes[at++] = b1;
    table.bytes[at++] = b2;
    table.bytes[at++] = b3;
  };
  put(0x00, 0x00, 0xB0, 0xAC);  // header
  for (UINT8 k = 0; k < 24; ++k) put(kRegisterBlock, UINT8(0x40 + k), 0, k);
  for (const auto& entry : kTail) put(kRegisterBlock, entry[0], 0, entry[1]);
  put(0xFF, 0xFF, 0xFF, 0xFF);  // terminator
  return table;
}

constexpr RegisterTable kRegisterTable = BuildRegisterTable();
static_assert(kRegisterTable.bytes[4] == kRegisterBlock && kRegisterTable.bytes[5] == 0x40);
static_assert(kRegisterTable.bytes[kRegisterTableSize - 5] == 0x1F);  // 0x71 -> 0x1F, the last register
static_assert(kRegisterTable.bytes[kRegisterTableSize - 1] == 0xFF);

}  // namespace

UINT64 CopyCodecTable() {
  void* buffer = nullptr;
  if (EFI_ERROR(NvsPoolAlloc(kCodecEntries * sizeof(SB_POLICY_CODEC_ENTRY), &buffer))) {
    return 0;
  }
  auto* copy = static_cast<SB_POLICY_CODEC_ENTRY*>(buffer);
  // The copy has room for every constant entry, so the walk stays inside it.
  UINTN at = 0;
  for (; at < kCodecEntries - 1; ++at) {
    const CodecSource& source = kCodecTable[at];
    if (source.codecId == kSbPolicyCodecListEnd || reinterpret_cast<UINTN>(source.pins) == kSbPolicyCodecAddressEnd) {
      break;
    }
    copy[at].CodecId = source.codecId;
    const UINT64 pins = CopyPinList(source.pins);
    if (pins == kNoPinList) {
      break;
    }
    copy[at].PinList = pins;
  }
  copy[at].CodecId = kSbPolicyCodecListEnd;
  copy[at].PinList = kSbPolicyCodecAddressEnd;
  return reinterpret_cast<UINTN>(copy);
}

EFI_STATUS CopyRegisterTable(UINT64* address) {
  void* buffer = nullptr;
  const EFI_STATUS status = NvsPoolAlloc(kRegisterTableSize, &buffer);
  if (EFI_ERROR(status)) {
    return status;
  }
  LibBootServices->CopyMem(buffer, kRegisterTable.bytes, kRegisterTableSize);
  *address = reinterpret_cast<UINTN>(buffer);
  return EFI_SUCCESS;
}

void ReleaseCodecTable(UINT64 address) {
  if (address == 0) {
    return;
  }
  auto* table = reinterpret_cast<SB_POLICY_CODEC_ENTRY*>(UINTN(address));
  for (const SB_POLICY_CODEC_ENTRY* entry = table; entry->CodecId != kSbPolicyCodecListEnd; ++entry) {
    LibBootServices->FreePool(reinterpret_cast<void*>(UINTN(entry->PinList)));
  }
  LibBootServices->FreePool(table);
}
