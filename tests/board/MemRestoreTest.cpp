// MemRestoreDxe on the simulated board: the processor code's tables installed
// through the ACPI table protocol, the memory-restore variables from the two
// hand-over blocks, the processor and configuration identifiers, the boot time
// and the format version.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <Protocol/ProcessorTableSource.h>

#include "board/Board.h"
#include "core/Guid.h"
#include "support/BoardFacts.h"
#include "support/BoardHarness.h"

namespace {

using sim::In32;
using sim::In8;
using sim::Out32;
using sim::Out8;

constexpr EFI_GUID kBoardGuid = facts::kBoardVariableGuid;
constexpr EFI_GUID kZebAgesaGuid = facts::kZebAgesaSetupGuid;
constexpr EFI_GUID kSpdHobGuid = facts::kSpdBypassHobGuid;
constexpr EFI_GUID kSerialHobGuid = facts::kMemRestoreSerialHobGuid;
using facts::kHobListGuid;

const char16_t* const kAllVariables[] = {u"SpdBypassData",   u"SpdBypassSerial",    u"MemRestoreSerialLength",
                                         u"MemRestoreCpuId", u"MemRestoreConfigId", u"MemRestoreTime",
                                         u"ModuleVersion"};

// Hand-over blocks with recognisable contents; the flag at its offset.
sim::GuidHob SpdHob(uint8_t flag, size_t size = 1045) {
  sim::GuidHob hob{kSpdHobGuid, std::vector<uint8_t>(size)};
  for (size_t i = 0; i < size; ++i) hob.data[i] = uint8_t(i * 13 + 5);
  if (size > 1044) hob.data[1044] = flag;
  return hob;
}
sim::GuidHob SerialHob(uint8_t flag, size_t size = 25) {
  sim::GuidHob hob{kSerialHobGuid, std::vector<uint8_t>(size)};
  for (size_t i = 0; i < size; ++i) hob.data[i] = uint8_t(0x80 + i);
  if (size > 24) hob.data[24] = flag;
  return hob;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& data, size_t from, size_t count) {
  return {data.begin() + long(from), data.begin() + long(from + count)};
}

struct RestoreBoard : boardtest::BoardHarness {
  explicit RestoreBoard(std::vector<sim::GuidHob> hobs = {SpdHob(1), SerialHob(1)},
                        sim::BoardProfile profile = sim::BoardProfile::Default())
      : BoardHarness(With(std::move(profile), std::move(hobs))) {}

  static sim::BoardProfile With(sim::BoardProfile p, std::vector<sim::GuidHob> hobs) {
    std::erase_if(p.hobs, [](const sim::GuidHob& h) {
      return sim::SameGuid(h.name, kSpdHobGuid) || sim::SameGuid(h.name, kSerialHobGuid);
    });
    p.hobs.insert(p.hobs.end(), hobs.begin(), hobs.end());
    return p;
  }

  EFI_STATUS Boot(bool withoutHobList = false) {
    board.BeginBoot();
    if (withoutHobList) board.Core().InstallConfigurationTable(&kHobListGuid, nullptr);
    const EFI_STATUS status = board.RunImage("MemRestoreDxe").status;
    board.EndBoot();
    return status;
  }

  const sim::Variable* Var(const char16_t* name) { return board.Variables().Find(name, kBoardGuid); }
  std::vector<std::string> TableSignatures() {
    std::vector<std::string> out;
    for (const auto& t : board.AcpiTables().Tables()) out.push_back(t.signature);
    return out;
  }
  bool AnyVariableWritten() const { return board.Log().Contains("SetVariable"); }
};

TEST(MemRestore, DefaultBoardSavesEverythingAndInstallsFourTables) {
  RestoreBoard t;
  ASSERT_EQ(t.Boot(), EFI_SUCCESS);

  EXPECT_EQ(t.board.TableSource().Calls(), (std::vector<uint32_t>{1, 1, 7, 7, 9, 9, 10, 10}));
  EXPECT_EQ(t.TableSignatures(), (std::vector<std::string>{"SSDT", "SRAT", "SLIT", "BERT"}));
  for (const auto& table : t.board.AcpiTables().Tables()) EXPECT_TRUE(table.checksumValid) << table.signature;
  for (const auto& [address, block] : t.board.Core().Pool()) {
    EXPECT_NE(block.type, EfiRuntimeServicesData) << "a table buffer of " << block.size << " bytes was not freed";
  }

  const std::vector<uint8_t> spd = SpdHob(1).data;
  const std::vector<uint8_t> serial = SerialHob(1).data;
  struct Expected {
    const char16_t* name;
    std::vector<uint8_t> data;
  };
  const Expected expected[] = {
      {u"SpdBypassData", Slice(spd, 24, 1020)},          {u"SpdBypassSerial", Slice(spd, 0, 24)},
      {u"MemRestoreSerialLength", Slice(serial, 0, 24)}, {u"MemRestoreCpuId", {0x31, 0x0F, 0x61, 0x00}},
      {u"MemRestoreConfigId", {0xA0, 0xC9, 0x00, 0x00}}, {u"ModuleVersion", {12, 0, 0, 0}},
  };
  for (const Expected& e : expected) {
    const sim::Variable* v = t.Var(e.name);
    ASSERT_NE(v, nullptr) << sim::FromUtf16(e.name);
    EXPECT_EQ(v->attributes, facts::kPersistent) << sim::FromUtf16(e.name);
    EXPECT_EQ(v->data, e.data) << sim::FromUtf16(e.name);
  }
  EXPECT_EQ(t.Var(u"MemRestoreTime"), nullptr) << "CMOS 0x84 bit 2 is clear";

  // The configuration register through 0xCF8/0xCFC, then the upper CMOS bank.
  const auto pci = t.board.Ports().TraceOf(0xCF8, 0xCFF);
  EXPECT_EQ(pci, (std::vector<sim::PortAccess>{Out32(0xCF8, 0x8000C3A0), In32(0xCFC, 0x0000C9A0)}));
  // Port 0x61 is read between the index and the data; its refresh bit moves
  // with time, its control bits are as power-on left them.
  auto cmos = t.board.Ports().TraceOf(0x61, 0x73);
  ASSERT_EQ(cmos.size(), 3u);
  cmos[1].value &= 0x0F;
  EXPECT_EQ(cmos, (std::vector<sim::PortAccess>{Out8(0x72, 0x84), In8(0x61, 0x00), In8(0x73, 0x00)}));
}

TEST(MemRestore, ProcessorSetupDecidesThePowerStateTable) {
  struct Case {
    const char* what;
    std::vector<uint8_t> record;  // empty: absent
    bool kind1;
  };
  std::vector<uint8_t> off(16, 0xFF);
  off[10] = 0;
  std::vector<uint8_t> on(16, 0);
  on[10] = 3;
  std::vector<uint8_t> longer(17, 0);
  const Case cases[] = {
      {"absent", {}, true},
      {"byte 10 is 0", off, false},
      {"byte 10 is 3", on, true},
      {"17 bytes, byte 10 is 0 (cannot be read into 16)", longer, true},
      {"8 bytes (no byte 10)", std::vector<uint8_t>(8, 0), true},
      // At the edge of byte 10: ten bytes end just before it, eleven hold it.
      {"10 bytes (ends just before byte 10)", std::vector<uint8_t>(10, 0), true},
      {"11 bytes, byte 10 is 0", std::vector<uint8_t>(11, 0), false},
      {"11 bytes, byte 10 is 1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},
  };
  for (const Case& c : cases) {
    RestoreBoard t;
    if (!c.record.empty()) t.board.Variables().Put(u"ZebAgesaSetup", kZebAgesaGuid, kVariablePersistent, c.record);
    ASSERT_EQ(t.Boot(), EFI_SUCCESS) << c.what;
    std::vector<std::string> tables = {"SRAT", "SLIT", "BERT"};
    if (c.kind1) tables.insert(tables.begin(), "SSDT");
    EXPECT_EQ(t.TableSignatures(), tables) << c.what;
  }
}

TEST(MemRestore, MissingProtocolsStopBeforeAnyVariable) {
  for (const char* missing : {"table-source", "acpi-table-protocol"}) {
    sim::BoardProfile profile = sim::BoardProfile::Default();
    std::string error;
    ASSERT_TRUE(profile.Set(missing, "0", &error)) << error;
    RestoreBoard t({SpdHob(1), SerialHob(1)}, profile);
    EXPECT_EQ(t.Boot(), EFI_NOT_FOUND) << missing;
    EXPECT_TRUE(t.board.AcpiTables().Tables().empty()) << missing;
    EXPECT_FALSE(t.AnyVariableWritten()) << missing;
  }
}

TEST(MemRestore, MissingHobListEndsAfterTheTables) {
  RestoreBoard t;
  EXPECT_EQ(t.Boot(true), EFI_INVALID_PARAMETER);
  EXPECT_EQ(t.TableSignatures().size(), 4u);
  EXPECT_FALSE(t.AnyVariableWritten());
}

// Only the first block of each name counts, and only with its flag exactly 1 and
// the flag inside the block; the other variables are written all the same.
TEST(MemRestore, HandOverBlocksAndTheirFlags) {
  struct Case {
    const char* what;
    std::vector<sim::GuidHob> hobs;
    bool spd;
    bool serial;
  };
  const Case cases[] = {
      {"both valid", {SpdHob(1), SerialHob(1)}, true, true},
      {"none", {}, false, false},
      {"flags 0", {SpdHob(0), SerialHob(0)}, false, false},
      {"flags 2", {SpdHob(2), SerialHob(2)}, false, false},
      {"first of two invalid", {SpdHob(0), SpdHob(1), SerialHob(0), SerialHob(1)}, false, false},
      {"first of two valid", {SpdHob(1), SpdHob(0), SerialHob(1), SerialHob(0)}, true, true},
      {"blocks too short for their flags", {SpdHob(1, 1000), SerialHob(1, 24)}, false, false},
      {"only the serial block", {SerialHob(1)}, false, true},
  };
  for (const Case& c : cases) {
    RestoreBoard t(c.hobs);
    ASSERT_EQ(t.Boot(), EFI_SUCCESS) << c.what;
    EXPECT_EQ(t.Var(u"SpdBypassData") != nullptr, c.spd) << c.what;
    EXPECT_EQ(t.Var(u"SpdBypassSerial") != nullptr, c.spd) << c.what;
    EXPECT_EQ(t.Var(u"MemRestoreSerialLength") != nullptr, c.serial) << c.what;
    EXPECT_NE(t.Var(u"MemRestoreCpuId"), nullptr) << c.what;
    EXPECT_NE(t.Var(u"MemRestoreConfigId"), nullptr) << c.what;
    EXPECT_NE(t.Var(u"ModuleVersion"), nullptr) << c.what;
  }
}

// A block whose data ends exactly where its flag would be has no flag, whatever
// the next block begins with: here a block of a type whose first byte reads 1.
TEST(MemRestore, AFlagJustPastTheBlocksEndIsNotItsFlag) {
  RestoreBoard t({SerialHob(1, 24)});
  t.board.BeginBoot();
  const uint8_t body[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  ASSERT_TRUE(t.board.Core().Hobs().AddRaw(0x0101, body, sizeof body));
  ASSERT_EQ(t.board.RunImage("MemRestoreDxe").status, EFI_SUCCESS);
  t.board.EndBoot();
  EXPECT_EQ(t.Var(u"MemRestoreSerialLength"), nullptr);
  EXPECT_NE(t.Var(u"MemRestoreCpuId"), nullptr);
}

TEST(MemRestore, BootTimeIsKeptWhenCmosAsks) {
  sim::BoardProfile profile = sim::BoardProfile::Default();
  std::string error;
  ASSERT_TRUE(profile.Set("rtc-time", "2031-03-14T15:09:26", &error)) << error;
  ASSERT_TRUE(profile.Set("cmos", "0x84:0x04", &error)) << error;
  RestoreBoard t({}, profile);
  ASSERT_EQ(t.Boot(), EFI_SUCCESS);
  const sim::Variable* v = t.Var(u"MemRestoreTime");
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->data.size(), 16u);
  // Year 2031, March 14th, 15:09:26 (the boot is younger than a second), no
  // nanoseconds, time zone unspecified, no daylight flags.
  const std::vector<uint8_t> expected = {0xEF, 0x07, 3, 14, 15, 9, 26, 0, 0, 0, 0, 0, 0xFF, 0x07, 0, 0};
  EXPECT_EQ(v->data, expected);

  // GetTime failing: no time, and CMOS is not consulted.
  RestoreBoard failing({}, profile);
  failing.board.InjectedFaults().FailAlways("GetTime", EFI_DEVICE_ERROR);
  ASSERT_EQ(failing.Boot(), EFI_SUCCESS);
  EXPECT_EQ(failing.Var(u"MemRestoreTime"), nullptr);
  EXPECT_TRUE(failing.board.Ports().TraceOf(0x72, 0x73).empty());

  // Other bits of the byte do not ask for it.
  ASSERT_TRUE(profile.Set("cmos", "0x84:0xFB", &error)) << error;
  RestoreBoard otherBits({}, profile);
  ASSERT_EQ(otherBits.Boot(), EFI_SUCCESS);
  EXPECT_EQ(otherBits.Var(u"MemRestoreTime"), nullptr);
}

TEST(MemRestore, ModuleVersionIsWrittenUnlessItHoldsTwelve) {
  struct Case {
    const char* what;
    std::vector<uint8_t> stored;  // empty: absent
    bool written;
  };
  const Case cases[] = {
      {"absent", {}, true},           {"11", {11, 0, 0, 0}, true},
      {"12", {12, 0, 0, 0}, false},   {"12 in eight bytes", {12, 0, 0, 0, 0, 0, 0, 0}, true},
      {"12 in one byte", {12}, true},
  };
  for (const Case& c : cases) {
    RestoreBoard t;
    if (!c.stored.empty()) t.board.Variables().Put(u"ModuleVersion", kBoardGuid, kVariablePersistent, c.stored);
    EXPECT_EQ(t.Boot(), EFI_SUCCESS) << c.what;
    EXPECT_EQ(t.board.Log().Contains("SetVariable \"ModuleVersion\""), c.written) << c.what;
    EXPECT_EQ(t.Var(u"ModuleVersion")->data, (std::vector<uint8_t>{12, 0, 0, 0})) << c.what;
  }

  // The entry returns the status of that write.
  RestoreBoard failing;
  failing.board.InjectedFaults().FailAlways("SetVariable", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(failing.Boot(), EFI_OUT_OF_RESOURCES);
}

// A kind whose buffer cannot be had, or whose table does not come, is skipped.
TEST(MemRestore, TableKindsThatFailAreSkipped) {
  RestoreBoard t;
  t.board.InjectedFaults().FailNth("AllocatePool", 2, EFI_OUT_OF_RESOURCES);  // the second kind's buffer
  ASSERT_EQ(t.Boot(), EFI_SUCCESS);
  EXPECT_EQ(t.TableSignatures(), (std::vector<std::string>{"SSDT", "SLIT", "BERT"}));
  EXPECT_EQ(t.board.TableSource().Calls(), (std::vector<uint32_t>{1, 1, 7, 9, 9, 10, 10}));
  EXPECT_NE(t.Var(u"ModuleVersion"), nullptr);
}

// The table source sees where each table is to go: runtime-services pool of the
// size it announced (the tables stay in use after boot services end).
std::vector<std::pair<EFI_MEMORY_TYPE, size_t>>* gTableBuffers;
decltype(PROCESSOR_TABLE_SOURCE_PROTOCOL::GetTable) gRealGetTable;
EFI_STATUS EFIAPI RecordTableBuffer(PROCESSOR_TABLE_SOURCE_PROTOCOL* self, UINT32 kind, UINTN* size, void** table) {
  if (table != nullptr && *table != nullptr) {
    const auto& pool = sim::Board::Active().Core().Pool();
    const auto block = pool.find(*table);
    gTableBuffers->push_back(block == pool.end()
                                 ? std::pair<EFI_MEMORY_TYPE, size_t>{EfiMaxMemoryType, 0}
                                 : std::pair<EFI_MEMORY_TYPE, size_t>{block->second.type, block->second.size});
  }
  return gRealGetTable(self, kind, size, table);
}

TEST(MemRestore, TableBuffersAreRuntimeServicesPool) {
  RestoreBoard t;
  t.board.BeginBoot();
  auto* source = t.Interface<PROCESSOR_TABLE_SOURCE_PROTOCOL>(facts::kProcessorTableSourceGuid);
  ASSERT_NE(source, nullptr);
  std::vector<std::pair<EFI_MEMORY_TYPE, size_t>> buffers;
  gTableBuffers = &buffers;
  gRealGetTable = source->GetTable;
  source->GetTable = RecordTableBuffer;
  const EFI_STATUS status = t.board.RunImage("MemRestoreDxe").status;
  source->GetTable = gRealGetTable;
  gTableBuffers = nullptr;
  t.board.EndBoot();
  ASSERT_EQ(status, EFI_SUCCESS);
  ASSERT_EQ(buffers.size(), 4u) << "one buffer for each of the four kinds";
  const uint32_t kinds[] = {1, 7, 9, 10};
  for (size_t i = 0; i < buffers.size(); ++i) {
    EXPECT_EQ(buffers[i].first, facts::kPoolRuntimeServicesData) << "kind " << kinds[i];
    EXPECT_EQ(buffers[i].second, sim::ProcessorTableSource::Table(kinds[i])->size()) << "kind " << kinds[i];
  }
}

// The tables as the ACPI tools read them: each one written out and disassembled
// by iasl, whose report must name the table and find its checksum right.
TEST(MemRestore, InstalledTablesDisassembleWithTheAcpiTools) {
  ASSERT_EQ(std::system("command -v iasl >/dev/null"), 0) << "iasl is missing (Debian package acpica-tools)";
  RestoreBoard t;
  ASSERT_EQ(t.Boot(), EFI_SUCCESS);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "memrestore-acpi-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::vector<std::string> paths;
  std::string error;
  ASSERT_TRUE(t.board.AcpiTables().WriteFiles(dir.string(), &paths, &error)) << error;
  ASSERT_EQ(paths.size(), 4u);

  // Fragments of iasl's listing, with runs of blanks taken as one.
  struct Expected {
    const char* signature;
    std::vector<std::string> fragments;
  };
  const Expected expected[] = {
      {"SSDT",
       {"DefinitionBlock (\"\", \"SSDT\", 2, \"BOARD \", \"CPUPWR \", 0x00000001)", "Scope (\\_SB)",
        "Name (PCNT, 0x04)", "Name (PFRQ, Package (0x04) { 0x1004, 0x0F3C, 0x0DAC, 0x0BB8 })"}},
      {"SRAT",
       {"Signature : \"SRAT\"", "Apic ID : 10", "Apic ID : 13", "Base Address : 0000000000100000",
        "Address Length : 00000000DFE00000"}},
      {"SLIT", {"Signature : \"SLIT\"", "Localities : 0000000000000001", "Locality 0 : 0A"}},
      {"BERT",
       {"Signature : \"BERT\"", "Boot Error Region Length : 00002000", "Boot Error Region Address : 00000000DFF00000"}},
  };
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string command = "cd '" + dir.string() + "' && iasl -d '" + paths[i] + "' >iasl.out 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << expected[i].signature;
    std::string dsl = paths[i];
    dsl.replace(dsl.size() - 4, 4, ".dsl");
    std::ifstream file(dsl);
    std::string listing, word;
    while (file >> word) listing += (listing.empty() ? "" : " ") + word;
    EXPECT_EQ(listing.find("Incorrect checksum"), std::string::npos) << expected[i].signature;
    for (const std::string& fragment : expected[i].fragments) {
      EXPECT_NE(listing.find(fragment), std::string::npos) << expected[i].signature << ": " << fragment << "\n"
                                                           << listing;
    }
  }
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// What `boardsim boot` prints after the log: every ACPI table the OS would get,
// those of the ACPI support protocol (the HPET table) and those this driver
// installed through the ACPI table protocol, each with its bytes.
TEST(MemRestore, BoardsimListsTheTablesOfBothAcpiProtocols) {
  const std::string command = std::string(BOARDSIM_PATH) + " boot SbPlatformDxe MemRestoreDxe 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  ASSERT_EQ(::pclose(pipe), 0) << output;

  const size_t list = output.find("-- ACPI tables (5) --\n");
  ASSERT_NE(list, std::string::npos) << output.substr(output.size() > 4000 ? output.size() - 4000 : 0);
  size_t at = list;
  const char* const entries[] = {"  HPET: handle ", "  SSDT: key 1, ", "  SRAT: key 2, ", "  SLIT: key 3, ",
                                 "  BERT: key 4, "};
  for (const char* entry : entries) {
    const size_t found = output.find(entry, at);
    ASSERT_NE(found, std::string::npos) << entry << " after the list's head, in order\n" << output.substr(list);
    // Each entry is followed by its bytes, the signature first.
    const size_t next = output.find('\n', found) + 1;
    EXPECT_EQ(output.compare(next, 10, "    0000: "), 0) << entry;
    at = next;
  }
  EXPECT_NE(output.find("(ACPI table protocol)", list), std::string::npos);
  EXPECT_NE(output.find("(ACPI support protocol)", list), std::string::npos);
}

}  // namespace

namespace {

// The variables go out in the order the memory code's restore expects to find
// them complete: each hand-over block's data before its serial, then the
// identifiers, the time and the version last.
TEST(MemRestore, VariablesAreWrittenInTheirOrder) {
  sim::BoardProfile profile = sim::BoardProfile::Default();
  std::string error;
  ASSERT_TRUE(profile.Set("cmos", "0x84:0x04", &error)) << error;
  RestoreBoard t({SpdHob(1), SerialHob(1)}, profile);
  ASSERT_EQ(t.Boot(), EFI_SUCCESS);
  std::vector<std::string> written;
  for (const std::string& line : t.board.Log().Lines()) {
    const size_t at = line.find("SetVariable \"");
    if (at == std::string::npos) continue;
    const size_t from = at + 13;
    written.push_back(line.substr(from, line.find('"', from) - from));
  }
  EXPECT_EQ(written,
            (std::vector<std::string>{"SpdBypassData", "SpdBypassSerial", "MemRestoreSerialLength", "MemRestoreCpuId",
                                      "MemRestoreConfigId", "MemRestoreTime", "ModuleVersion"}));
}

// A table source whose second call for one kind fails: that kind is skipped,
// its buffer given back, and the kinds after it are installed. Only a full
// success installs: a warning is no table.
struct SecondCallFailure {
  uint32_t kind;
  EFI_STATUS status;
  unsigned calls;
};
SecondCallFailure* gSecondCall;
decltype(PROCESSOR_TABLE_SOURCE_PROTOCOL::GetTable) gSourceGetTable;
EFI_STATUS EFIAPI FailSecondCall(PROCESSOR_TABLE_SOURCE_PROTOCOL* self, UINT32 kind, UINTN* size, void** table) {
  if (kind != gSecondCall->kind || ++gSecondCall->calls != 2) return gSourceGetTable(self, kind, size, table);
  // A warning comes with the table filled in all the same.
  if (!EFI_ERROR(gSecondCall->status)) gSourceGetTable(self, kind, size, table);
  return gSecondCall->status;
}

TEST(MemRestore, AKindWhoseTableDoesNotComeIsSkipped) {
  constexpr EFI_STATUS kWarnBufferTooSmall = 4;
  struct Case {
    uint32_t kind;
    EFI_STATUS status;
    std::vector<std::string> installed;
  };
  const Case cases[] = {
      {7, EFI_DEVICE_ERROR, {"SSDT", "SLIT", "BERT"}},
      {1, EFI_NOT_FOUND, {"SRAT", "SLIT", "BERT"}},
      {10, EFI_BUFFER_TOO_SMALL, {"SSDT", "SRAT", "SLIT"}},
      {9, kWarnBufferTooSmall, {"SSDT", "SRAT", "BERT"}},
  };
  for (const Case& c : cases) {
    RestoreBoard t;
    t.board.BeginBoot();
    auto* source = t.Interface<PROCESSOR_TABLE_SOURCE_PROTOCOL>(facts::kProcessorTableSourceGuid);
    ASSERT_NE(source, nullptr);
    SecondCallFailure failure{c.kind, c.status, 0};
    gSecondCall = &failure;
    gSourceGetTable = source->GetTable;
    source->GetTable = FailSecondCall;
    const EFI_STATUS status = t.board.RunImage("MemRestoreDxe").status;
    source->GetTable = gSourceGetTable;
    gSecondCall = nullptr;
    t.board.EndBoot();

    EXPECT_EQ(status, EFI_SUCCESS) << "kind " << c.kind;
    EXPECT_EQ(failure.calls, 2u) << "kind " << c.kind;
    EXPECT_EQ(t.TableSignatures(), c.installed) << "kind " << c.kind;
    for (const auto& [address, block] : t.board.Core().Pool()) {
      EXPECT_NE(block.type, EfiRuntimeServicesData) << "kind " << c.kind << ": a table buffer was kept";
    }
    EXPECT_NE(t.Var(u"ModuleVersion"), nullptr) << "kind " << c.kind;
  }
}

}  // namespace
