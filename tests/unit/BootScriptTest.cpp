// The library's boot-script and root-bridge operations, called as a driver image
// calls them, on the simulated board: what reaches the PCI registers, what the S3
// script records and through which interface, the halt when a protocol is
// missing, and a resume that replays the recorded script.
//
// The library keeps the located interfaces in globals for the life of an image;
// in this test program they live as long as the process. Tests that let the
// caches fill share one board, so the interfaces the caches point at stay valid
// whatever runs first; tests that need empty caches run in a child process of
// their own (a death test re-executing the program).
#include <DriverSupportLib/BootScript.h>
#include <DriverSupportLib/HwAccess.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "host/SimHostInterface.h"
#include "board/Board.h"

extern "C" void SimImageBind(const SimHostInterface* host);

namespace {

using Via = sim::BootScriptEntry::Via;

// A function of the board's PCI space used only here: bus 0, device 5, function 2.
constexpr UINT64 kTestFunction = 0x00050200;
constexpr UINT64 Reg(UINT8 reg) { return kTestFunction | reg; }

void PlaceTestFunction(sim::Board& board) {
  sim::PciFunction& f = board.Pci().Add(0, 5, 2);
  f.Define(0x00, 4, 0x12341022);
  f.Define(0x10, 4, 0x00000000);
  f.Define(0x40, 4, 0x5A00F0A1);
  f.Define(0x50, 1, 0x00);
}

// Makes this program's copy of the library act as an image started on the board.
class LibraryImage {
 public:
  explicit LibraryImage(sim::Board& board)
      : table_(LibSystemTable), boot_(LibBootServices), runtime_(LibRuntimeServices), handle_(LibImageHandle) {
    Bind(board);
  }
  // Each boot has a DXE core of its own: the library follows the current one.
  void Bind(sim::Board& board) {
    LibSystemTable = nullptr;
    DriverLibInit(&imageHandle_, board.Core().SystemTable());
    SimImageBind(sim::Board::HostInterface());
  }
  ~LibraryImage() {
    LibSystemTable = table_;
    LibBootServices = boot_;
    LibRuntimeServices = runtime_;
    LibImageHandle = handle_;
  }

 private:
  EFI_SYSTEM_TABLE* table_;
  EFI_BOOT_SERVICES* boot_;
  EFI_RUNTIME_SERVICES* runtime_;
  EFI_HANDLE handle_;
  int imageHandle_ = 0;
};

sim::Board& SharedBoard() {
  static sim::Board board;
  return board;
}

class BootScriptLibrary : public ::testing::Test {
 protected:
  void SetUp() override { NewBoot(); }

  // A boot with an empty script and every interface installed, the test
  // function at its power-on values.
  void NewBoot() {
    board.Activate();
    board.BeginBoot();
    image.Bind(board);
    PlaceTestFunction(board);
    board.Pci().Reset();
    board.Pci().ClearTrace();
  }

  uint64_t Register(UINT8 reg, unsigned width) { return board.Pci().Find(0, 5, 2)->Read(reg, width); }
  const std::vector<sim::BootScriptEntry>& Script() { return board.BootScript().Entries(); }

  sim::Board& board = SharedBoard();
  LibraryImage image{board};
};

// --- WriteBootScriptEntry ----------------------------------------------------------

TEST_F(BootScriptLibrary, EachInstanceGetsItsOwnCallingForm) {
  void* framework = board.BootScript().Framework();
  void* saveState = board.BootScript().SaveState();
  const UINT8 smi = 0xD1;
  const UINT32 apicId = 0x04000000;
  const UINT32 data = 0x40, mask = 0xC0;
  const UINT8 pciValue = 0x01;

  // Written alternately, so the form is chosen on every call.
  EXPECT_EQ(
      WriteBootScriptEntry(framework, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, EfiBootScriptWidthUint8, 0xB2, UINTN(1), &smi),
      EFI_SUCCESS);
  EXPECT_EQ(WriteBootScriptEntry(saveState, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, EfiBootScriptWidthUint32, 0xFEC00010,
                                 UINTN(1), &apicId),
            EFI_SUCCESS);
  EXPECT_EQ(WriteBootScriptEntry(framework, EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE, EfiBootScriptWidthUint32, 0xFED802B2,
                                 &data, &mask),
            EFI_SUCCESS);
  EXPECT_EQ(WriteBootScriptEntry(saveState, EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE, EfiBootScriptWidthUint32,
                                 0x00140210, &data, &mask),
            EFI_SUCCESS);
  EXPECT_EQ(WriteBootScriptEntry(saveState, EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, EfiBootScriptWidthUint8,
                                 0x00140304, UINTN(1), &pciValue),
            EFI_SUCCESS);

  struct Expected {
    Via via;
    uint16_t opcode;
    uint32_t width;
    uint64_t address;
    std::vector<uint64_t> values;
    uint64_t data, mask;
  };
  const std::vector<Expected> expected = {
      {Via::Framework, 0, 0, 0xB2, {0xD1}, 0, 0},         {Via::SaveState, 2, 2, 0xFEC00010, {0x04000000}, 0, 0},
      {Via::Framework, 3, 2, 0xFED802B2, {}, 0x40, 0xC0}, {Via::SaveState, 5, 2, 0x00140210, {}, 0x40, 0xC0},
      {Via::SaveState, 4, 0, 0x00140304, {0x01}, 0, 0},
  };
  ASSERT_EQ(Script().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(sim::Describe(Script()[i]));
    const sim::BootScriptEntry& e = Script()[i];
    EXPECT_EQ(e.via, expected[i].via);
    EXPECT_EQ(e.tableName, 0) << "the framework form passes table 0 before the opcode";
    EXPECT_EQ(e.opcode, expected[i].opcode);
    EXPECT_EQ(e.width, expected[i].width);
    EXPECT_EQ(e.address, expected[i].address);
    EXPECT_EQ(e.values, expected[i].values);
    EXPECT_EQ(e.count, expected[i].values.size());
    EXPECT_EQ(e.data, expected[i].data);
    EXPECT_EQ(e.mask, expected[i].mask);
  }
}

TEST_F(BootScriptLibrary, WriteStatusComesBackAndANullInstanceWritesNothing) {
  const UINT8 value = 0;
  EXPECT_EQ(WriteBootScriptEntry(board.BootScript().Framework(), EFI_BOOT_SCRIPT_IO_WRITE_OPCODE,
                                 EfiBootScriptWidthMaximum, 0x80, UINTN(1), &value),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(WriteBootScriptEntry(board.BootScript().SaveState(), 0x07 /* stall */, EfiBootScriptWidthUint8, 0, UINTN(1),
                                 &value),
            EFI_UNSUPPORTED);
  EXPECT_EQ(
      WriteBootScriptEntry(nullptr, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, EfiBootScriptWidthUint8, 0x80, UINTN(1), &value),
      EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Script().empty());
}

// The save-state form passes its opcode as a natural-width integer, the
// framework form as 16 bits: a caller and a callee that disagree read
// undefined upper register bits. Both sides are pinned to the same record, and
// the recorder judges the opcode by all its bits.
using SaveStateWriteForm = EFI_STATUS(EFIAPI*)(const EFI_S3_SAVE_STATE_PROTOCOL*, UINT64, ...);
using SaveStateInsertForm = EFI_STATUS(EFIAPI*)(const EFI_S3_SAVE_STATE_PROTOCOL*, BOOLEAN,
                                                EFI_S3_BOOT_SCRIPT_POSITION*, UINT64, ...);
using FrameworkWriteForm = EFI_STATUS(EFIAPI*)(EFI_BOOT_SCRIPT_SAVE_PROTOCOL*, UINT16, UINT16, ...);
static_assert(std::is_same_v<decltype(EFI_S3_SAVE_STATE_PROTOCOL::Write), SaveStateWriteForm>);
static_assert(std::is_same_v<decltype(EFI_S3_SAVE_STATE_PROTOCOL::Insert), SaveStateInsertForm>);
static_assert(std::is_same_v<decltype(EFI_BOOT_SCRIPT_SAVE_PROTOCOL::Write), FrameworkWriteForm>);

TEST_F(BootScriptLibrary, SaveStateOpcodeIsReadAtFullWidth) {
  const EFI_S3_SAVE_STATE_PROTOCOL* saveState = board.BootScript().SaveState();
  const UINT8 value = 0x5A;
  // Low 16 bits name an I/O write; the upper bits make it no opcode at all.
  EXPECT_EQ(
      saveState->Write(saveState, UINT64(0x0000000100000000), EfiBootScriptWidthUint8, UINT64(0x80), UINTN(1), &value),
      EFI_UNSUPPORTED);
  EXPECT_EQ(
      saveState->Write(saveState, UINT64(0xFFFFFFFFFFFF0000), EfiBootScriptWidthUint8, UINT64(0x80), UINTN(1), &value),
      EFI_UNSUPPORTED);
  EXPECT_TRUE(Script().empty());
  EXPECT_EQ(saveState->Write(saveState, UINT64(0), EfiBootScriptWidthUint8, UINT64(0x80), UINTN(1), &value),
            EFI_SUCCESS);
  ASSERT_EQ(Script().size(), 1u);
  EXPECT_EQ(Script()[0].opcode, 0);
  EXPECT_EQ(Script()[0].values, std::vector<uint64_t>{0x5A});
}

// --- Root-bridge PCI access ----------------------------------------------------------

TEST_F(BootScriptLibrary, PciRbReadZeroExtendsTheRegister) {
  EXPECT_EQ(PciRbRead(EfiPciWidthUint8, Reg(0x40)), 0xA1u);
  EXPECT_EQ(PciRbRead(EfiPciWidthUint16, Reg(0x42)), 0x5A00u);
  EXPECT_EQ(PciRbRead(EfiPciWidthUint32, Reg(0x40)), 0x5A00F0A1u);
  EXPECT_EQ(PciRbRead(EfiPciWidthUint8, 0x00140008), board.Profile().smbusRevision);
  EXPECT_TRUE(Script().empty());
}

TEST_F(BootScriptLibrary, PciRbWriteRecordsAPciWriteAfterTheAccessOnlyWhenAsked) {
  struct Case {
    UINT32 width;
    UINT8 reg;
    uint64_t value;
    uint64_t registerAfter;  // the dword at reg & ~3
  };
  const Case cases[] = {
      {EfiPciWidthUint8, 0x40, 0x11223344, 0x5A00F044},
      {EfiPciWidthUint16, 0x42, 0x11223344, 0x3344F0A1},
      {EfiPciWidthUint32, 0x40, 0x11223344, 0x11223344},
  };
  for (const Case& c : cases) {
    for (bool save : {false, true}) {
      SCOPED_TRACE(testing::Message() << "width " << c.width << (save ? " saved" : " unsaved"));
      NewBoot();
      PciRbWrite(c.width | (save ? PCI_WIDTH_SAVE : 0), Reg(c.reg), c.value);
      EXPECT_EQ(Register(c.reg & 0xFC, 4), c.registerAfter);
      const std::vector<sim::PciAccess> writes = {{sim::PciAccess::Kind::Write, uint32_t(Reg(c.reg)),
                                                   uint8_t(1u << c.width), c.value & ((1ull << (8u << c.width)) - 1)}};
      EXPECT_EQ(board.Pci().Trace(), writes) << "one write, no read";
      if (!save) {
        EXPECT_TRUE(Script().empty());
        continue;
      }
      ASSERT_EQ(Script().size(), 1u);
      const sim::BootScriptEntry& e = Script()[0];
      EXPECT_EQ(e.via, Via::Framework);
      EXPECT_EQ(e.opcode, EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE);
      EXPECT_EQ(e.width, c.width) << "the save flag is not part of the width";
      EXPECT_EQ(e.address, Reg(c.reg));
      EXPECT_EQ(e.values, std::vector<uint64_t>{writes[0].value});
      EXPECT_EQ(e.pciAccessesBefore, 1u) << "recorded after the register was written";
    }
  }
}

TEST_F(BootScriptLibrary, PciRbModifyRecordsOneReadWriteAndNoPlainWrite) {
  struct Case {
    UINT32 width;
    UINT8 reg;
    uint64_t set, clear;
    uint64_t before, after;
    uint64_t mask;  // as recorded: NOT clear, at the access width
  };
  const Case cases[] = {
      {EfiPciWidthUint8, 0x40, 0x14, 0x00, 0xA1, 0xB5, 0xFF},
      {EfiPciWidthUint8, 0x40, 0x00, 0x05, 0xA1, 0xA0, 0xFA},
      {EfiPciWidthUint8, 0x40, 0x01, 0x01, 0xA0, 0xA1, 0xFE},  // set bits win
      {EfiPciWidthUint32, 0x40, 0x100, 0x0F000000, 0x5A00F0A1, 0x5000F1A1, 0xF0FFFFFF},
  };
  for (const Case& c : cases) {
    for (bool save : {false, true}) {
      SCOPED_TRACE(testing::Message() << "set 0x" << std::hex << c.set << " clear 0x" << c.clear
                                      << (save ? " saved" : " unsaved"));
      NewBoot();
      board.Pci().Find(0, 5, 2)->Poke(c.reg, 1u << c.width, c.before);
      PciRbModify(c.width | (save ? PCI_WIDTH_SAVE : 0), Reg(c.reg), c.set, c.clear);
      EXPECT_EQ(Register(c.reg, 1u << c.width), c.after);
      const std::vector<sim::PciAccess> accesses = {
          {sim::PciAccess::Kind::Read, uint32_t(Reg(c.reg)), uint8_t(1u << c.width), c.before},
          {sim::PciAccess::Kind::Write, uint32_t(Reg(c.reg)), uint8_t(1u << c.width), c.after}};
      EXPECT_EQ(board.Pci().Trace(), accesses);
      if (!save) {
        EXPECT_TRUE(Script().empty());
        continue;
      }
      ASSERT_EQ(Script().size(), 1u) << "exactly one entry";
      const sim::BootScriptEntry& e = Script()[0];
      EXPECT_EQ(e.opcode, EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE) << "no plain write entry";
      EXPECT_EQ(e.via, Via::Framework);
      EXPECT_EQ(e.width, c.width);
      EXPECT_EQ(e.address, Reg(c.reg));
      EXPECT_EQ(e.data, c.set);
      EXPECT_EQ(e.mask, c.mask);
      EXPECT_EQ(e.pciAccessesBefore, 2u);
    }
  }
}

// --- S3 resume -------------------------------------------------------------------

// Two registers programmed with the save flag come back after the devices lost
// power; one written without it does not.
TEST_F(BootScriptLibrary, ResumeReplaysTheRecordedScriptOntoPoweredDownDevices) {
  PciRbWrite(EfiPciWidthUint32 | PCI_WIDTH_SAVE, Reg(0x10), 0xFEDC0001);
  PciRbModify(EfiPciWidthUint8 | PCI_WIDTH_SAVE, Reg(0x41), 0x0C, 0xF0);
  PciRbWrite(EfiPciWidthUint8, Reg(0x50), 0x77);
  const uint64_t bar = Register(0x10, 4);
  const uint64_t control = Register(0x41, 1);
  ASSERT_EQ(bar, 0xFEDC0001u);
  ASSERT_EQ(control, 0x0Cu);  // 0xF0 cleared, 0x0C set
  ASSERT_EQ(Register(0x50, 1), 0x77u);
  ASSERT_EQ(Script().size(), 2u);

  const sim::ReplayReport report = board.S3Resume();

  EXPECT_EQ(report.replayed, 2u);
  EXPECT_TRUE(report.skipped.empty());
  EXPECT_EQ(Register(0x10, 4), bar);
  EXPECT_EQ(Register(0x41, 1), control);
  EXPECT_EQ(Register(0x42, 2), 0x5A00u) << "neighbours keep their power-on values";
  EXPECT_EQ(Register(0x50, 1), 0x00u) << "an unsaved write is lost in S3";
}

// --- Halts and first lookups, each in a fresh process ---------------------------------

// One boot of a board with the protocols the profile gives, running body as an
// image would; what happened, in one line that a death test can match.
template <typename Body>
std::string InFreshImage(const char* profileKey, Body body) {
  sim::BoardProfile profile = sim::BoardProfile::Default();
  std::string error;
  if (profileKey != nullptr && !profile.Set(profileKey, "0", &error)) return error;
  sim::Board board(profile);
  board.BeginBoot();
  PlaceTestFunction(board);
  std::string notes;
  {
    LibraryImage image(board);
    board.RunInBoot([&] { notes = body(board); });
  }
  const sim::BootResult result = board.EndBoot();
  std::string posts;
  char code[8];
  for (uint8_t c : board.PostCodes().Codes()) {
    std::snprintf(code, sizeof code, " %02X", c);
    posts += code;
  }
  return std::string("end=") + sim::BootEndName(result.end) + " reason=" + result.reason + " posts=" + posts +
         " pci=" + std::to_string(board.Pci().Trace().size()) +
         " script=" + std::to_string(board.BootScript().Entries().size()) +
         " locates=" + std::to_string(board.InjectedFaults().Calls("LocateProtocol")) + notes;
}

[[noreturn]] void Report(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::exit(0);
}

TEST(BootScriptHalt, MissingProtocolStopsTheBootAfterPostCodeD2BeforeAnyPciAccess) {
  // Re-executed children start with the library's caches empty.
  GTEST_FLAG_SET(death_test_style, "threadsafe");

  // No root bridge: the first access stops before looking for the boot script.
  EXPECT_EXIT(Report(InFreshImage("pci-root-bridge",
                                  [](sim::Board&) {
                                    PciRbWrite(EfiPciWidthUint8 | PCI_WIDTH_SAVE, Reg(0x40), 0x5A);
                                    return std::string(" returned");
                                  })),
              ::testing::ExitedWithCode(0),
              "^end=halt reason=dead loop after post code 0xD2 posts= D2 pci=0 script=0 locates=1\n$");

  // No framework boot script: a read needs only the root bridge, but a write,
  // even unsaved, stops before it reaches the register.
  EXPECT_EXIT(Report(InFreshImage("framework-boot-script",
                                  [](sim::Board&) {
                                    const UINT64 id = PciRbRead(EfiPciWidthUint32, Reg(0x00));
                                    std::string notes = " read=" + std::to_string(id);
                                    PciRbWrite(EfiPciWidthUint8, Reg(0x40), 0x5A);
                                    return notes + " returned";
                                  })),
              ::testing::ExitedWithCode(0),
              "^end=halt reason=dead loop after post code 0xD2 posts= D2 pci=1 script=0 locates=2\n$");

  // A modify looks for the boot script before it reads.
  EXPECT_EXIT(Report(InFreshImage("framework-boot-script",
                                  [](sim::Board&) {
                                    PciRbModify(EfiPciWidthUint8 | PCI_WIDTH_SAVE, Reg(0x40), 1, 0);
                                    return std::string(" returned");
                                  })),
              ::testing::ExitedWithCode(0),
              "^end=halt reason=dead loop after post code 0xD2 posts= D2 pci=0 script=0 locates=1\n$");
}

// Without the framework interface the lookup is retried on every call, and a PI
// instance gets the PI form; once found the instance is kept.
TEST(BootScriptHalt, FrameworkLookupRetriesUntilFoundThenKeepsTheInstance) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      Report(InFreshImage("framework-boot-script",
                          [](sim::Board& board) {
                            std::string notes;
                            auto note = [&](const char* what, bool ok) {
                              notes += std::string(" ") + what + "=" + (ok ? "yes" : "no");
                            };
                            const UINT8 value = 0xD1;
                            note("absent", LocateFrameworkBootScript() == nullptr);
                            WriteBootScriptEntry(board.BootScript().SaveState(), EFI_BOOT_SCRIPT_IO_WRITE_OPCODE,
                                                 EfiBootScriptWidthUint8, 0xB2, UINTN(1), &value);
                            note("pi-form", board.BootScript().Entries().back().via == Via::SaveState);
                            board.BootScript().InstallFramework(board.Core());
                            note("found", LocateFrameworkBootScript() == board.BootScript().Framework());
                            const auto handles = board.Core().Handles().HandlesWith(EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID);
                            board.Core().Handles().Uninstall(handles.at(0), EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID,
                                                             board.BootScript().Framework());
                            note("kept", LocateFrameworkBootScript() == board.BootScript().Framework());
                            return notes;
                          })),
      ::testing::ExitedWithCode(0),
      "^end=all images ran reason= posts= pci=0 script=1 locates=3 absent=yes pi-form=yes found=yes kept=yes\n$");
}

}  // namespace
