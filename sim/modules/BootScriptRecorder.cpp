#include "BootScriptRecorder.h"

#include <cstdio>
#include <cstring>

#include "board/Board.h"
#include "core/CallRecorder.h"

namespace sim {

namespace {

constexpr uint64_t kMaxCount = 0x10000;

// Every bit counts: the save-state form passes the opcode at full width.
bool KnownOpcode(UINTN opcode) { return opcode <= EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE; }

const char* OpcodeName(uint16_t opcode) {
  switch (opcode) {
    case EFI_BOOT_SCRIPT_IO_WRITE_OPCODE: return "I/O write";
    case EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE: return "I/O read-write";
    case EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE: return "memory write";
    case EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE: return "memory read-write";
    case EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE: return "PCI config write";
    case EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE: return "PCI config read-write";
  }
  return "?";
}

uint64_t ReadElement(const uint8_t* from, unsigned size) {
  uint64_t value = 0;
  std::memcpy(&value, from, size);
  return value;
}

// The operands after the opcode, as both forms pass them: the width, the address,
// then two pointer-sized operands (count and buffer, or data and mask). Every
// variadic argument of the x64 convention takes one 8-byte slot, so the two are
// taken raw and read according to the opcode.
EFI_STATUS Record(BootScriptEntry::Via via, uint16_t tableName, uint16_t opcode, uint32_t width, uint64_t address,
                  uint64_t first, uint64_t second) {
  if (width >= EfiBootScriptWidthMaximum) return EFI_INVALID_PARAMETER;
  const unsigned size = 1u << (width & 3);
  BootScriptEntry entry;
  entry.via = via;
  entry.tableName = tableName;
  entry.opcode = opcode;
  entry.width = width;
  entry.address = address;
  if (opcode % 2 == 1) {
    const auto* data = reinterpret_cast<const uint8_t*>(first);
    const auto* mask = reinterpret_cast<const uint8_t*>(second);
    if (data == nullptr || mask == nullptr) return EFI_INVALID_PARAMETER;
    entry.data = ReadElement(data, size);
    entry.mask = ReadElement(mask, size);
  } else {
    const auto* buffer = reinterpret_cast<const uint8_t*>(second);
    // More elements than any register block holds is a caller's mistake, not a
    // reason to copy gigabytes.
    if (buffer == nullptr || first == 0 || first > kMaxCount) return EFI_INVALID_PARAMETER;
    entry.count = first;
    // A fill repeats its one value; the others take one value per element.
    const bool fill = width >= EfiBootScriptWidthFillUint8;
    for (uint64_t i = 0; i < first; ++i) entry.values.push_back(ReadElement(buffer + (fill ? 0 : i * size), size));
  }
  Board& board = Board::Active();
  entry.pciAccessesBefore = board.Pci().Trace().size();
  board.Record().Log("  boot script: " + Describe(entry));
  board.BootScript().Add(std::move(entry));
  return EFI_SUCCESS;
}

// The operands after the opcode, the same in both calling forms: width, address,
// then either count and value pointer or data and mask pointers.
struct Operands {
  uint32_t width;
  uint64_t address;
  uint64_t first;
  uint64_t second;
};

Operands TakeOperands(__builtin_ms_va_list& args) {
  Operands o;
  o.width = __builtin_va_arg(args, UINT32);
  o.address = __builtin_va_arg(args, UINT64);
  o.first = __builtin_va_arg(args, UINT64);
  o.second = __builtin_va_arg(args, UINT64);
  return o;
}

EFI_STATUS EFIAPI FrameworkWrite(EFI_BOOT_SCRIPT_SAVE_PROTOCOL*, UINT16 tableName, UINT16 opcode, ...) {
  // A variadic entry point: the call recorder cannot wrap it, so it is counted here.
  if (EFI_STATUS failed; RecordedCallFails("BootScriptSave.Write", &failed)) return failed;
  // The framework keeps one table for S3 resume; no other exists here.
  if (tableName != EFI_ACPI_S3_RESUME_SCRIPT_TABLE) return EFI_INVALID_PARAMETER;
  if (!KnownOpcode(opcode)) return EFI_UNSUPPORTED;
  __builtin_ms_va_list args;
  // The record fixes a UINT16 before the operands; the x64 convention passes it
  // in a full slot, so the operands start where the next slot does.
  __builtin_ms_va_start(args, opcode);  // NOLINT(clang-diagnostic-varargs)
  const Operands o = TakeOperands(args);
  __builtin_ms_va_end(args);
  return Record(BootScriptEntry::Via::Framework, tableName, opcode, o.width, o.address, o.first, o.second);
}

EFI_STATUS EFIAPI FrameworkCloseTable(EFI_BOOT_SCRIPT_SAVE_PROTOCOL*, UINT16, EFI_PHYSICAL_ADDRESS*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SaveStateWrite(const EFI_S3_SAVE_STATE_PROTOCOL*, UINTN opcode, ...) {
  if (EFI_STATUS failed; RecordedCallFails("S3SaveState.Write", &failed)) return failed;
  if (!KnownOpcode(opcode)) return EFI_UNSUPPORTED;
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, opcode);
  const Operands o = TakeOperands(args);
  __builtin_ms_va_end(args);
  return Record(BootScriptEntry::Via::SaveState, 0, uint16_t(opcode), o.width, o.address, o.first, o.second);
}

// Placing entries at labels is not offered: the drivers only append.
EFI_STATUS EFIAPI SaveStateInsert(const EFI_S3_SAVE_STATE_PROTOCOL*, BOOLEAN, EFI_S3_BOOT_SCRIPT_POSITION*, UINTN,
                                  ...) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SaveStateLabel(const EFI_S3_SAVE_STATE_PROTOCOL*, BOOLEAN, BOOLEAN, EFI_S3_BOOT_SCRIPT_POSITION*,
                                 const CHAR8*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SaveStateCompare(const EFI_S3_SAVE_STATE_PROTOCOL*, EFI_S3_BOOT_SCRIPT_POSITION,
                                   EFI_S3_BOOT_SCRIPT_POSITION, UINTN*) {
  return EFI_UNSUPPORTED;
}

}  // namespace

std::string Describe(const BootScriptEntry& entry) {
  char text[160];
  const unsigned bits = 8u << (entry.width & 3);
  const char* via = entry.via == BootScriptEntry::Via::Framework ? "framework" : "save-state";
  if (entry.IsReadWrite()) {
    std::snprintf(text, sizeof text, "%s %u-bit 0x%08llX: AND 0x%llX OR 0x%llX (%s)", OpcodeName(entry.opcode), bits,
                  static_cast<unsigned long long>(entry.address), static_cast<unsigned long long>(entry.mask),
                  static_cast<unsigned long long>(entry.data), via);
  } else {
    std::snprintf(text, sizeof text, "%s %u-bit 0x%08llX <- 0x%llX%s (%s)", OpcodeName(entry.opcode), bits,
                  static_cast<unsigned long long>(entry.address),
                  static_cast<unsigned long long>(entry.values.empty() ? 0 : entry.values[0]),
                  entry.count > 1 ? " ..." : "", via);
  }
  return text;
}

BootScriptRecorder::BootScriptRecorder() {
  framework_.Write = FrameworkWrite;
  framework_.CloseTable = FrameworkCloseTable;
  saveState_.Write = SaveStateWrite;
  saveState_.Insert = SaveStateInsert;
  saveState_.Label = SaveStateLabel;
  saveState_.Compare = SaveStateCompare;
}

void BootScriptRecorder::InstallFramework(DxeCore& core) {
  EFI_HANDLE handle = nullptr;
  core.Handles().Install(&handle, EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID, &framework_);
}

void BootScriptRecorder::InstallSaveState(DxeCore& core) {
  EFI_HANDLE handle = nullptr;
  core.Handles().Install(&handle, EFI_S3_SAVE_STATE_PROTOCOL_GUID, &saveState_);
}

}  // namespace sim
