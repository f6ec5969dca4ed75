#include "ProcessorTableSource.h"

#include <Protocol/ProcessorTableSource.h>

#include <cstring>
#include <string>

#include "core/DxeCore.h"

namespace sim {

namespace {

constexpr size_t kChecksumOffset = 9;

void Put16(std::vector<uint8_t>& t, uint16_t v) {
  for (int i = 0; i < 2; ++i) t.push_back(uint8_t(v >> (8 * i)));
}
void Put32(std::vector<uint8_t>& t, uint32_t v) {
  for (int i = 0; i < 4; ++i) t.push_back(uint8_t(v >> (8 * i)));
}
void Put64(std::vector<uint8_t>& t, uint64_t v) {
  for (int i = 0; i < 8; ++i) t.push_back(uint8_t(v >> (8 * i)));
}
void PutText(std::vector<uint8_t>& t, const std::string& text, size_t width) {
  for (size_t i = 0; i < width; ++i) t.push_back(i < text.size() ? uint8_t(text[i]) : uint8_t(' '));
}

// The 36-byte description header, then the body; length and checksum set last.
std::vector<uint8_t> MakeTable(const char* signature, uint8_t revision, const char* oemTableId,
                               const std::vector<uint8_t>& body) {
  std::vector<uint8_t> t;
  PutText(t, signature, 4);
  Put32(t, 0);  // length, below
  t.push_back(revision);
  t.push_back(0);  // checksum, below
  PutText(t, "BOARD", 6);
  PutText(t, oemTableId, 8);
  Put32(t, 1);  // OEM revision
  PutText(t, "SIMB", 4);
  Put32(t, 1);  // creator revision
  t.insert(t.end(), body.begin(), body.end());
  const uint32_t length = uint32_t(t.size());
  std::memcpy(&t[4], &length, sizeof length);
  uint8_t sum = 0;
  for (uint8_t b : t) sum = uint8_t(sum + b);
  t[kChecksumOffset] = uint8_t(0x100 - sum);
  return t;
}

// Scope (\_SB) { Name (PCNT, 4)  Name (PFRQ, Package (4) {4100, 3900, 3500, 3000}) }
std::vector<uint8_t> PowerStateTable() {
  const std::vector<uint8_t> aml = {
      0x10, 0x21, '\\', '_',  'S',  'B',  '_',         // ScopeOp, PkgLength 33, \_SB_
      0x08, 'P',  'C',  'N',  'T',  0x0A, 0x04,        // Name (PCNT, 0x04)
      0x08, 'P',  'F',  'R',  'Q',  0x12, 0x0E, 0x04,  // Name (PFRQ, Package (4) {
      0x0B, 0x04, 0x10, 0x0B, 0x3C, 0x0F,              //   4100, 3900,
      0x0B, 0xAC, 0x0D, 0x0B, 0xB8, 0x0B,              //   3500, 3000 })
  };
  return MakeTable("SSDT", 2, "CPUPWR", aml);
}

std::vector<uint8_t> ResourceAffinityTable() {
  std::vector<uint8_t> body;
  Put32(body, 1);  // reserved, 1 for compatibility
  Put64(body, 0);
  for (uint8_t apicId = 0x10; apicId < 0x14; ++apicId) {
    body.push_back(0);   // processor local APIC affinity
    body.push_back(16);  // length
    body.push_back(0);   // proximity domain, bits 0-7
    body.push_back(apicId);
    Put32(body, 1);                      // enabled
    body.push_back(0);                   // local SAPIC EID
    body.insert(body.end(), {0, 0, 0});  // proximity domain, bits 8-31
    Put32(body, 0);                      // clock domain
  }
  const std::pair<uint64_t, uint64_t> ranges[] = {{0x0, 0xA0000}, {0x100000, 0xDFF00000 - 0x100000}};
  for (const auto& [base, length] : ranges) {
    body.push_back(1);   // memory affinity
    body.push_back(40);  // length
    Put32(body, 0);      // proximity domain
    Put16(body, 0);
    Put64(body, base);
    Put64(body, length);
    Put32(body, 0);
    Put32(body, 1);  // enabled
    Put64(body, 0);
  }
  return MakeTable("SRAT", 3, "CPUSRAT", body);
}

std::vector<uint8_t> LocalityTable() {
  std::vector<uint8_t> body;
  Put64(body, 1);      // one locality
  body.push_back(10);  // distance to itself
  return MakeTable("SLIT", 1, "CPUSLIT", body);
}

std::vector<uint8_t> BootErrorTable() {
  std::vector<uint8_t> body;
  Put32(body, 0x2000);      // boot error region length
  Put64(body, 0xDFF00000);  // and address
  return MakeTable("BERT", 1, "CPUBERT", body);
}

}  // namespace

struct ProcessorTableSource::Instance {
  PROCESSOR_TABLE_SOURCE_PROTOCOL protocol;  // first: the protocol pointer is the instance
  ProcessorTableSource* owner;
};

namespace {

EFI_STATUS EFIAPI FirstService(PROCESSOR_TABLE_SOURCE_PROTOCOL*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI SourceGetTable(PROCESSOR_TABLE_SOURCE_PROTOCOL* self, UINT32 kind, UINTN* size, void** table) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  return reinterpret_cast<ProcessorTableSource::Instance*>(self)->owner->GetTable(kind, size, table);
}

}  // namespace

ProcessorTableSource::ProcessorTableSource() : instance_(std::make_unique<Instance>()) {
  instance_->protocol = {FirstService, SourceGetTable};
  instance_->owner = this;
}

ProcessorTableSource::~ProcessorTableSource() = default;

void ProcessorTableSource::Install(DxeCore& core) {
  calls_.clear();
  EFI_HANDLE handle = nullptr;
  core.Handles().Install(&handle, PROCESSOR_TABLE_SOURCE_PROTOCOL_GUID, &instance_->protocol);
}

std::optional<std::vector<uint8_t>> ProcessorTableSource::Table(uint32_t kind) {
  switch (ProcessorTableKind(kind)) {
    case ProcessorTableKind::PowerStates: return PowerStateTable();
    case ProcessorTableKind::ResourceAffinity: return ResourceAffinityTable();
    case ProcessorTableKind::Locality: return LocalityTable();
    case ProcessorTableKind::BootErrors: return BootErrorTable();
  }
  return std::nullopt;
}

EFI_STATUS ProcessorTableSource::GetTable(uint32_t kind, UINTN* size, void** table) {
  calls_.push_back(kind);
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  const auto built = Table(kind);
  if (!built) {
    *size = 0;
    return EFI_NOT_FOUND;
  }
  if (*size < built->size()) {
    *size = built->size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (table == nullptr || *table == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(*table, built->data(), built->size());
  *size = built->size();
  return EFI_SUCCESS;
}

}  // namespace sim
