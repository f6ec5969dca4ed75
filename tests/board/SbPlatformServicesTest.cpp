// What SbPlatformDxe leaves for others: the HPET ACPI table (checked by the ACPI
// tools' disassembler too), the "SB_USB_POINT" variable and the drive
// port-number service.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/Events.h"
#include "support/BoardFacts.h"
#include "support/BoardHarness.h"

namespace {

using boardtest::BoardHarness;
using boardtest::ProfileWith;

// --- HPET table --------------------------------------------------------------------------

std::vector<uint8_t> Bytes(const std::vector<uint8_t>& table, size_t at, size_t n) {
  // Nothing checks the range, so the table must hold at least at + n bytes; the HPET test asserts
  // the 56-byte size before it slices.
  return {table.begin() + long(at), table.begin() + long(at + n)};
}

// Reads n bytes, lowest first: 09 20 07 01 gives 0x01072009. n may be at most 8, since a ninth
// byte would be shifted by the full width of v. The cast comes before the shift because a promoted
// byte is only an int.
uint64_t Le(const std::vector<uint8_t>& table, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(table[at + i]) << (8 * i);
  return v;
}

TEST(SbPlatformHpet, TheTableDescribesTheTimerBlockAsTheHardwareHasIt) {
  BoardHarness t(ProfileWith({{"hpet-id", "0x10228201"}}));
  ASSERT_EQ(t.Boot({"SbPlatformDxe"}).end, sim::BootEnd::Completed);
  const auto& tables = t.board.Acpi().Tables();
  // These are ASSERTs because the code below indexes tables[0] and reads fixed offsets up to byte
  // 55; going on after a mismatch would read past the end.
  ASSERT_EQ(tables.size(), 1u);
  const sim::AcpiTable& hpet = tables[0];
  const std::vector<uint8_t>& b = hpet.bytes;
  ASSERT_EQ(b.size(), 56u);
  EXPECT_EQ(Bytes(b, 0, 4), (std::vector<uint8_t>{'H', 'P', 'E', 'T'}));
  EXPECT_EQ(Le(b, 4, 4), 56u);
  EXPECT_EQ(b[8], 1);
  EXPECT_EQ(Bytes(b, 10, 6), (std::vector<uint8_t>{'V', 'E', 'L', 'K', 'O', 'R'}));
  // This ID is padded with zero bytes, while the four-byte one at offset 28 is padded with a
  // space.
  EXPECT_EQ(Bytes(b, 16, 8), (std::vector<uint8_t>{'Z', ' ', 'E', ' ', 'B', 0, 0, 0}));
  EXPECT_EQ(Le(b, 24, 4), 0x01072009u);
  EXPECT_EQ(Bytes(b, 28, 4), (std::vector<uint8_t>{'Z', 'E', 'B', ' '}));
  EXPECT_EQ(Le(b, 32, 4), 5u);
  EXPECT_EQ(Le(b, 36, 4), 0x10228201u) << "the block ID read from the timer";
  // The head of the ACPI generic address: space 0 is system memory and the width is 64 bits, which
  // the disassembler prints in hex as 40. The address itself follows at offset 44.
  EXPECT_EQ(Bytes(b, 40, 4), (std::vector<uint8_t>{0, 64, 0, 0}));
  EXPECT_EQ(Le(b, 44, 8), facts::kHpetBase);
  EXPECT_EQ(b[52], 0);
  // 0x37EE, low byte first. The field starts at the odd offset 53 because ACPI tables are packed.
  EXPECT_EQ(Bytes(b, 53, 2), (std::vector<uint8_t>{0xEE, 0x37}));
  EXPECT_EQ(b[55], 0);
  // The sum wraps at 256 and includes the checksum byte at offset 9, so a table with the right
  // checksum adds up to 0.
  uint8_t sum = 0;
  for (uint8_t byte : b) sum = uint8_t(sum + byte);
  EXPECT_EQ(sum, 0) << "the protocol computed the checksum";
  // A bit mask with one bit for each ACPI version: 0x02 + 0x04 + 0x08 + 0x10 = 0x1E.
  EXPECT_EQ(hpet.versions, 0x1Eu) << "ACPI 1.0b, 2.0, 3.0 and 4.0";
}

TEST(SbPlatformHpet, NoTableWhenSetupTurnsItOff) {
  BoardHarness t(ProfileWith({{"acpi-support", "0"}}));
  // Set before the driver starts. The protocol is installed only afterwards, so an empty table
  // list means that its arrival triggered nothing.
  t.board.SetSetupByte(facts::kHpetEnable, 0);
  t.Start("SbPlatformDxe");
  t.board.RunInBoot([&] { t.board.Acpi().Install(t.board.Core()); });
  EXPECT_TRUE(t.board.Acpi().Tables().empty()) << "nobody waited for the protocol";
  t.board.EndBoot();
}

// Published when the protocol arrives, once: a second installation gets nothing.
TEST(SbPlatformHpet, AProtocolArrivingLaterGetsTheTableOnce) {
  BoardHarness t(ProfileWith({{"acpi-support", "0"}}));
  t.Start("SbPlatformDxe");
  EXPECT_EQ(t.LogLine("ACPI table HPET"), std::string::npos);
  t.board.RunInBoot([&] { t.board.Acpi().Install(t.board.Core()); });
  EXPECT_EQ(t.board.Acpi().Tables().size(), 1u);
  // A separate instance with its own list. Checking both lists afterwards shows that the second
  // got no table and that the first did not get another.
  sim::AcpiSupport second;
  t.board.RunInBoot([&] { second.Install(t.board.Core()); });
  EXPECT_TRUE(second.Tables().empty());
  EXPECT_EQ(t.board.Acpi().Tables().size(), 1u);
  t.board.EndBoot();
}

// Any non-zero HpetEnable asks for the table.
TEST(SbPlatformHpet, AnyNonZeroSetupValuePublishesTheTable) {
  // 2 and 0x80 have bit 0 clear, so a driver that tested only that bit, or compared with 1, would
  // fail here.
  for (const uint8_t enable : {1, 2, 0x80, 0xFF}) {
    BoardHarness t;
    t.board.SetSetupByte(facts::kHpetEnable, enable);
    ASSERT_EQ(t.Boot({"SbPlatformDxe"}).end, sim::BootEnd::Completed);
    EXPECT_EQ(t.board.Acpi().Tables().size(), 1u) << int(enable);
  }
}

// Without pool for the table nothing is published, and the publication is over:
// an ACPI support protocol arriving later gets no table either.
TEST(SbPlatformHpet, NoPoolForTheTableEndsThePublication) {
  BoardHarness t(ProfileWith({{"acpi-support", "0"}}));
  t.Start("SbPlatformDxe");
  // Armed after the start-up, so that only allocations made once the protocol arrives fail. It is
  // cleared before the second instance is installed: an empty list there then comes from the ended
  // publication and not from another failed allocation.
  t.board.InjectedFaults().FailAlways("AllocatePool", EFI_OUT_OF_RESOURCES);
  t.board.RunInBoot([&] { t.board.Acpi().Install(t.board.Core()); });
  t.board.InjectedFaults().Clear();
  EXPECT_TRUE(t.board.Acpi().Tables().empty());
  sim::AcpiSupport second;
  t.board.RunInBoot([&] { second.Install(t.board.Core()); });
  EXPECT_TRUE(second.Tables().empty()) << "the event was closed";
  EXPECT_TRUE(t.board.Acpi().Tables().empty());
  t.board.EndBoot();
}

// The ACPI tools' disassembler reads the table the board received and finds
// every field and the checksum as they should be.
TEST(SbPlatformHpet, TheAcpiDisassemblerAcceptsTheTable) {
  ASSERT_EQ(std::system("command -v iasl >/dev/null 2>&1"), 0)
      << "iasl (Debian package acpica-tools) is needed: scripts/install-deps.sh installs it";
  BoardHarness t;
  t.Boot({"SbPlatformDxe"});
  const std::string dir = ::testing::TempDir() + "sbplatform_acpi";
  // The directory is emptied first, because an HPET.dsl left by an earlier run could otherwise be
  // read as this run's result.
  ASSERT_EQ(std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str()), 0);
  std::string error;
  const std::vector<std::string> files = t.board.Acpi().WriteFiles(dir, &error);
  ASSERT_EQ(files, std::vector<std::string>{dir + "/HPET.dat"}) << error;
  // With -d, iasl writes its result beside the input under the same base name, which is why
  // HPET.dsl is opened next.
  ASSERT_EQ(std::system(("iasl -d '" + files[0] + "' >'" + dir + "/iasl.log' 2>&1").c_str()), 0);
  std::ifstream in(dir + "/HPET.dsl");
  ASSERT_TRUE(in) << "no disassembly";
  std::stringstream dsl;
  dsl << in.rdbuf();
  const std::string text = dsl.str();
  // Each field as the disassembler names and prints it.
  const char* const fields[] = {
      "Signature : \"HPET\"",
      "Table Length : 00000038",
      "Revision : 01",
      "Oem ID : \"VELKOR\"",
      "Oem Table ID : \"Z E B\"",
      "Oem Revision : 01072009",
      "Asl Compiler ID : \"ZEB \"",
      "Asl Compiler Revision : 00000005",
      "Hardware Block ID : 10228201",
      "Space ID : 00 [SystemMemory]",
      "Bit Width : 40",
      "Address : 00000000FED00000",
      "Sequence Number : 00",
      "Minimum Clock Ticks : 37EE",
  };
  // The search is for exact text, spacing included, and the numbers are in hex: length 00000038 is
  // 56 bytes.
  for (const char* field : fields) EXPECT_NE(text.find(field), std::string::npos) << field << "\n" << text;
  // The disassembler reports a bad checksum as a remark inside its output, so the text has to be
  // searched as well as the exit status.
  EXPECT_EQ(text.find("Incorrect checksum"), std::string::npos) << text;
  char checksum[32];
  // Byte 9 is the checksum in the ACPI table header. It is taken from the installed table, so the
  // test holds no fixed value that changes with the other fields.
  std::snprintf(checksum, sizeof checksum, "Checksum : %02X", t.board.Acpi().Tables()[0].bytes[9]);
  EXPECT_NE(text.find(checksum), std::string::npos) << text;
}

// --- "SB_USB_POINT" ------------------------------------------------------------------------

std::vector<uint8_t> AddressBytes(const void* p) {
  // Widened to 64 bits so that eight bytes are copied whatever the pointer size. They come out in
  // the host's byte order, as a driver running on the same host stores them.
  const uint64_t address = reinterpret_cast<uintptr_t>(p);
  std::vector<uint8_t> out(8);
  std::memcpy(out.data(), &address, 8);
  return out;
}

TEST(SbPlatformUsbPoint, HoldsTheUsbProtocolsAddress) {
  BoardHarness t;
  t.Start("SbPlatformDxe");
  const sim::Variable* v = t.board.Variables().Find(u"SB_USB_POINT", facts::kBoardVariableGuid);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->data, AddressBytes(t.board.UsbModule().Protocol()));
  // 6 is boot-service access (2) plus runtime access (4). The non-volatile bit (1) is clear, so
  // the variable does not survive a reset.
  EXPECT_EQ(v->attributes, 6u);
  t.board.EndBoot();
}

TEST(SbPlatformUsbPoint, WrittenWhenTheProtocolArrivesAndAtEveryLaterArrival) {
  BoardHarness t(ProfileWith({{"usb-protocol", "0"}}));
  t.board.BeginBoot();
  // The boot is opened and the image run in separate steps, so that the events can be counted
  // before the driver creates its own.
  const size_t eventsBefore = t.board.Core().Events().Count();
  t.board.RunImage("SbPlatformDxe");
  EXPECT_EQ(t.board.Variables().Find(u"SB_USB_POINT", facts::kBoardVariableGuid), nullptr);
  t.board.RunInBoot([&] { t.board.UsbModule().Install(t.board.Core()); });
  const sim::Variable* v = t.board.Variables().Find(u"SB_USB_POINT", facts::kBoardVariableGuid);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->data, AddressBytes(t.board.UsbModule().Protocol()));
  EXPECT_EQ(v->attributes, 6u);

  // A second instance: the variable is written again, still with the first one.
  t.board.Variables().Put(u"SB_USB_POINT", facts::kBoardVariableGuid, 6, std::vector<uint8_t>(8, 0));
  // The variable was just overwritten with zeros, so finding an address in it again proves that
  // this arrival caused a new write.
  sim::FirmwareUsb second;
  t.board.RunInBoot([&] { second.Install(t.board.Core()); });
  EXPECT_EQ(t.board.Variables().Find(u"SB_USB_POINT", facts::kBoardVariableGuid)->data,
            AddressBytes(t.board.UsbModule().Protocol()));
  // The HPET publication closes its event after one use; this one must stay open, or later
  // arrivals would no longer refresh the variable.
  EXPECT_GT(t.board.Core().Events().Count(), eventsBefore) << "the arrival event stays";
  t.board.EndBoot();
}

TEST(SbPlatformUsbPoint, IsGoneAfterAResetUntilTheDriverWritesItAgain) {
  BoardHarness t;
  t.Boot({"SbPlatformDxe"});
  ASSERT_NE(t.board.Variables().Find(u"SB_USB_POINT", facts::kBoardVariableGuid), nullptr);
  // A second boot on the same board. The driver has not run in it yet, so what is checked next is
  // only what outlived the first boot.
  t.board.BeginBoot();
  EXPECT_EQ(t.board.Variables().Find(u"SB_USB_POINT", facts::kBoardVariableGuid), nullptr);
  t.board.RunImage("SbPlatformDxe");
  EXPECT_NE(t.board.Variables().Find(u"SB_USB_POINT", facts::kBoardVariableGuid), nullptr);
  t.board.EndBoot();
}

// A copy left with other attributes (the OS can leave a non-volatile one) is
// replaced by the driver's own, at start or when the protocol arrives.
TEST(SbPlatformUsbPoint, ACopyLeftWithOtherAttributesIsReplaced) {
  struct Case {
    const char* what;
    uint32_t attributes;
    bool protocolLater;
  };
  const Case cases[] = {
      {"non-volatile, protocol there", facts::kPersistent, false},
      {"non-volatile, protocol later", facts::kPersistent, true},
      {"boot service only, protocol there", EFI_VARIABLE_BOOTSERVICE_ACCESS, false},
  };
  for (const Case& c : cases) {
    BoardHarness t(ProfileWith({{"usb-protocol", c.protocolLater ? "0" : "1"}}));
    t.board.BeginBoot();
    // Stored after the boot has begun, since a boot-service-only copy would not outlive the reset.
    // The 0xA5 filler tells a leftover copy from an address written by the driver.
    t.board.Variables().Put(u"SB_USB_POINT", facts::kBoardVariableGuid, c.attributes, std::vector<uint8_t>(8, 0xA5));
    t.board.RunImage("SbPlatformDxe");
    if (c.protocolLater) t.board.RunInBoot([&] { t.board.UsbModule().Install(t.board.Core()); });
    const sim::Variable* v = t.board.Variables().Find(u"SB_USB_POINT", facts::kBoardVariableGuid);
    ASSERT_NE(v, nullptr) << c.what;
    EXPECT_EQ(v->data, AddressBytes(t.board.UsbModule().Protocol())) << c.what;
    // UEFI's SetVariable refuses a write whose attributes differ from the stored ones. Seeing the
    // driver's attributes here means that the old copy was really replaced and not just left
    // behind a failed write.
    EXPECT_EQ(v->attributes, facts::kVolatile) << c.what;
    t.board.EndBoot();
  }
}

// --- Drive port numbers ---------------------------------------------------------------------

using GetPortNumber = EFI_STATUS(EFIAPI*)(UINT8 device, UINTN unused, UINT32 channel, UINT32 position, UINT32* port);

struct PortCase {
  uint8_t device;
  uint32_t channel;
  uint32_t position;
  EFI_STATUS status;
  // Compared only when status is EFI_SUCCESS; for the refused cases Check expects the output to be
  // untouched, so their 0 is a filler.
  uint32_t port;
};

// The policy driver publishes the controller mode and channel swap from Setup.
struct PortBoard : BoardHarness {
  PortBoard(uint8_t sataMode, uint8_t channelSwap) {
    // Both Setup bytes must be in place before SbPolicyDxe runs, because that driver turns them
    // into the policy the port service answers from.
    board.SetSetupByte(facts::kSataMode, sataMode);
    board.SetSetupByte(facts::kDev14ChannelSwap, channelSwap);
    board.BeginBoot();
    board.RunImage("SbPolicyDxe");
    board.RunImage("SbPlatformDxe");
    const auto* record = Interface<void*>(facts::kPortNumberGuid);
    // An EXPECT, because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_NE(record, nullptr);
    if (record != nullptr) get = reinterpret_cast<GetPortNumber>(*record);
  }
  // The boot stays open for the object's whole life, so get may be called only while the PortBoard
  // exists.
  ~PortBoard() { board.EndBoot(); }
  GetPortNumber get = nullptr;
};

void Check(PortBoard& t, const PortCase& c, const char* what) {
  // A marker that no case expects as a port. If it is still there after a refused call, the
  // service did not write its output.
  UINT32 port = 0xEEEE;
  EXPECT_EQ(t.get(c.device, 0x1234, c.channel, c.position, &port), c.status)
      << what << " device " << int(c.device) << " channel " << c.channel << " position " << c.position;
  EXPECT_EQ(port, c.status == EFI_SUCCESS ? c.port : 0xEEEEu)
      << what << " device " << int(c.device) << " channel " << c.channel << " position " << c.position;
}

TEST(SbPlatformPortNumber, Device14UsesItsTableWithTheChannelSwap) {
  // In range, the port is 4 + (channel xor position): channel 1, position 0 gives 5, and channel
  // 1, position 1 gives 4. The last case makes sure that a huge channel is refused and not taken
  // as a negative number.
  const PortCase straight[] = {{0x14, 0, 0, EFI_SUCCESS, 4},
                               {0x14, 0, 1, EFI_SUCCESS, 5},
                               {0x14, 1, 0, EFI_SUCCESS, 5},
                               {0x14, 1, 1, EFI_SUCCESS, 4},
                               {0x14, 2, 0, EFI_INVALID_PARAMETER, 0},
                               {0x14, 0, 2, EFI_INVALID_PARAMETER, 0},
                               {0x14, 0xFFFFFFFF, 0, EFI_INVALID_PARAMETER, 0}};
  PortBoard plain(2, 0);
  for (const PortCase& c : straight) Check(plain, c, "no swap");
  // The swap exchanges ports 4 and 5 in each valid cell and leaves the range check alone.
  const PortCase swapped[] = {{0x14, 0, 0, EFI_SUCCESS, 5},
                              {0x14, 0, 1, EFI_SUCCESS, 4},
                              {0x14, 1, 0, EFI_SUCCESS, 4},
                              {0x14, 1, 1, EFI_SUCCESS, 5},
                              {0x14, 2, 1, EFI_INVALID_PARAMETER, 0}};
  PortBoard swap(2, 0x03);  // only bit 0 counts
  for (const PortCase& c : swapped) Check(swap, c, "swapped");
}

TEST(SbPlatformPortNumber, OtherDevicesFollowTheControllerMode) {
  struct ModeCases {
    uint8_t mode;
    std::vector<PortCase> cases;
  };
  // Modes 1, 2 and 5 return the channel without a range check, hence 9 for channel 9. In modes 0
  // and 3 the index is position + 2 x channel and must be below 6: channel 3 gives 6 and is
  // refused. Channel 0x80000000 doubles to 0 in 32 bits, so it would pass as cell 0 if only the
  // wrapped index were checked.
  const ModeCases modes[] = {
      {2, {{0x11, 3, 0, EFI_SUCCESS, 3}, {0x11, 3, 1, EFI_SUCCESS, 3}, {0x11, 9, 7, EFI_SUCCESS, 9}}},
      {1, {{0x11, 2, 1, EFI_SUCCESS, 2}}},
      {5, {{0x12, 0, 1, EFI_SUCCESS, 0}}},
      {0,
       {{0x11, 1, 0, EFI_SUCCESS, 1},
        {0x11, 0, 1, EFI_SUCCESS, 2},
        {0x11, 2, 1, EFI_SUCCESS, 5},
        {0x11, 0, 0, EFI_SUCCESS, 0},
        {0x11, 3, 0, EFI_INVALID_PARAMETER, 0},
        {0x11, 0, 6, EFI_INVALID_PARAMETER, 0},
        {0x11, 0x80000000, 0, EFI_INVALID_PARAMETER, 0},
        {0x11, 0, 0xFFFFFFFF, EFI_INVALID_PARAMETER, 0}}},
      {3, {{0x11, 2, 0, EFI_SUCCESS, 4}}},
      // Only the low three bits of SataMode reach the policy: 0x0A is mode 2.
      {0x0A, {{0x11, 6, 1, EFI_SUCCESS, 6}}},
  };
  for (const ModeCases& m : modes) {
    // A new board for each mode, since the mode is fixed when the constructor runs the policy
    // driver.
    PortBoard t(m.mode, 0);
    for (const PortCase& c : m.cases) Check(t, c, ("mode " + std::to_string(m.mode)).c_str());
  }
}

// Every mode code and every cell of the table: modes 1, 2 and 5 answer with the
// channel, the others look the whole table up.
TEST(SbPlatformPortNumber, EveryModeAndEveryTableCell) {
  const uint32_t table[6] = {0, 2, 1, 3, 4, 5};  // by position + 2 x channel
  for (uint8_t mode = 0; mode < 8; ++mode) {
    const bool channelIsPort = mode == 1 || mode == 2 || mode == 5;
    PortBoard t(mode, 0);
    for (uint32_t channel = 0; channel < 3; ++channel) {
      for (uint32_t position = 0; position < 2; ++position) {
        // In a table mode, channel 1 with position 0 is index 2 and gives port 1, while channel 0
        // with position 1 is index 1 and gives port 2.
        const uint32_t port = channelIsPort ? channel : table[position + 2 * channel];
        Check(t, {0x11, channel, position, EFI_SUCCESS, port}, ("mode " + std::to_string(mode)).c_str());
      }
    }
  }
}

TEST(SbPlatformPortNumber, WithoutThePolicyTheServiceSaysNotReadyUntilItArrives) {
  BoardHarness t;
  t.Start("SbPlatformDxe");
  const auto* record = t.Interface<void*>(facts::kPortNumberGuid);
  ASSERT_NE(record, nullptr);
  auto get = reinterpret_cast<GetPortNumber>(*record);
  UINT32 port = 0xEEEE;
  EXPECT_EQ(get(0x14, 0, 0, 0, &port), EFI_NOT_READY);
  EXPECT_EQ(port, 0xEEEEu);
  // The null output pointer is reported even though the policy is still absent, so the argument
  // check takes precedence over EFI_NOT_READY.
  EXPECT_EQ(get(0x14, 0, 0, 0, nullptr), EFI_INVALID_PARAMETER);
  t.board.RunImage("SbPolicyDxe");
  // The same function pointer as before: the service finds the policy once it is there, without
  // the driver being run again. Port 4 is the unswapped answer for channel 0, position 0.
  EXPECT_EQ(get(0x14, 0, 0, 0, &port), EFI_SUCCESS);
  EXPECT_EQ(port, 4u);
  t.board.EndBoot();
}

}  // namespace
