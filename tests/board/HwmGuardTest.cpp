// HwmGuardDxe on the simulated board: nothing without the CMOS mark; with it the
// badging protocol, the two chipset bits and, once the trigger protocol appears,
// the prompt: bank 2 of the hardware monitor taken over, keys and the clock
// polled, the board released or powered off.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "board/Board.h"
#include "support/BoardFacts.h"
#include "support/BoardHarness.h"

namespace {

using sim::In8;
using sim::Out8;

using facts::kLoadedImageGuid;
using facts::kSetupGuid;
constexpr EFI_GUID kBadgingGuid = facts::kOemBadgingGuid;
constexpr size_t kGuardEnable = facts::kHwmGuardEnable;
constexpr size_t kGuardTimeout = facts::kHwmGuardTimeout;
constexpr size_t kGuardLevel = facts::kHwmGuardLevel;
constexpr uint8_t kMarkAddress = facts::kHwmWarningMark;
constexpr uint16_t kPm1Port = facts::kPm1ControlPort;
constexpr const char* kPictureFileGuid = facts::kHwmWarningPictureFile;

using GetImageFn = EFI_STATUS(EFIAPI*)(void* self, UINT32* instance, UINT32* format, UINT8** imageData,
                                       UINTN* imageSize, UINT32* attribute, UINTN* x, UINTN* y);

// One write to a hardware-monitor register: bank, register, value.
using BankWrite = std::tuple<uint8_t, uint8_t, uint8_t>;

std::vector<BankWrite> BankWrites(const std::vector<sim::PortAccess>& trace) {
  std::vector<BankWrite> writes;
  uint8_t index = 0;
  uint8_t bank = 0;
  for (const sim::PortAccess& a : trace) {
    if (a.kind != sim::PortAccess::Kind::Out) continue;
    if (a.port == facts::kHwmIndexPort) {
      index = uint8_t(a.value);
    } else if (a.port == facts::kHwmDataPort && index == facts::kHwmBankSelect) {
      bank = uint8_t(a.value & facts::kHwmBankBits);
    } else if (a.port == facts::kHwmDataPort) {
      writes.push_back({bank, index, uint8_t(a.value)});
    }
  }
  return writes;
}

// How the boot log gives the clock's time of day.
std::string ClockText(const sim::RtcTime& time) {
  char text[24];
  std::snprintf(text, sizeof text, "clock %02u:%02u:%02u)", time.hour, time.minute, time.second);
  return text;
}

struct GuardBoard : boardtest::BoardHarness {
  explicit GuardBoard(uint8_t mark = 'D', std::vector<std::string> profileValues = {})
      : BoardHarness(Profile(mark, profileValues)) {
    board.SetSetupByte(kGuardEnable, 1);
    board.SetSetupByte(kGuardTimeout, 5);
    board.SetSetupByte(kGuardLevel, 0x5A);
    // What the monitor's bank 2 held before the prompt.
    board.Hwm().SetRegister(2, 0x02, 0x9C);
    board.Hwm().SetRegister(2, 0x09, 0x47);
  }

  static sim::BoardProfile Profile(uint8_t mark, const std::vector<std::string>& values) {
    sim::BoardProfile p = sim::BoardProfile::Default();
    std::string error;
    char cmos[16];
    std::snprintf(cmos, sizeof cmos, "0x%02X:0x%02X", kMarkAddress, mark);
    EXPECT_TRUE(p.Set("cmos", cmos, &error)) << error;
    for (const std::string& kv : values) {
      const size_t eq = kv.find('=');
      EXPECT_TRUE(p.Set(kv.substr(0, eq), kv.substr(eq + 1), &error)) << error;
    }
    return p;
  }

  sim::BootResult Boot() { return BoardHarness::Boot({"HwmGuardDxe"}); }
  std::vector<BankWrite> Writes() const { return BankWrites(PortTrace(facts::kHwmIndexPort, facts::kHwmDataPort)); }
  bool Badging() { return Installed(kBadgingGuid); }
  sim::RtcTime Clock() { return board.Rtc().Now(); }
};

TEST(HwmGuard, OnlyTheMarkArmsTheGuard) {
  for (const uint8_t mark : {uint8_t(0x00), uint8_t('C'), uint8_t('d'), uint8_t(0xFF), uint8_t('D')}) {
    GuardBoard t(mark, {"keys=1s:o"});
    t.board.PmRegisters().SetRegister(0xBE, 0xFF);
    for (uint8_t r = 0x08; r <= 0x0B; ++r) t.board.PmRegisters().SetRegister(r, 0xFF);
    const auto result = t.Boot();
    const bool armed = mark == 'D';

    EXPECT_EQ(result.end, sim::BootEnd::Completed) << int(mark);
    EXPECT_EQ(result.Image("HwmGuardDxe").status, EFI_SUCCESS) << int(mark);
    const auto cmos = t.board.Ports().TraceOf(0x70, 0x71);
    ASSERT_GE(cmos.size(), 2u);
    EXPECT_EQ(cmos[0], Out8(0x70, 0xE4));
    EXPECT_EQ(cmos[1], In8(0x71, mark));
    EXPECT_EQ(t.Badging(), armed) << int(mark);
    EXPECT_EQ(t.board.Mmio().Trace().empty(), !armed) << int(mark);
    EXPECT_EQ(t.Writes().empty(), !armed) << int(mark);
    // The trigger's arrival is worth a line only where something waits for it.
    EXPECT_EQ(t.board.Log().Contains("prompt trigger installed"), armed) << int(mark);
    if (!armed) {
      EXPECT_EQ(cmos.size(), 2u) << "no clock reads without the mark";
      EXPECT_EQ(t.board.Rtc().Byte(kMarkAddress), mark) << "the mark is never changed";
      continue;
    }
    const EFI_HANDLE handle = t.board.Core().Handles().HandlesWith(kBadgingGuid)[0];
    EXPECT_NE(t.board.Core().Handles().Find(handle, kLoadedImageGuid), nullptr) << "on the image handle";
    // Bit 5 of PM 0xBE cleared; bits 24 and 25 of PM 0x08 cleared, then 25 set.
    const std::vector<sim::MmioAccess> expected = {
        {sim::MmioAccess::Kind::Read, 0xFED803BE, 1, 0xFF},
        {sim::MmioAccess::Kind::Write, 0xFED803BE, 1, 0xDF},
        {sim::MmioAccess::Kind::Read, 0xFED80308, 4, 0xFFFFFFFF},
        {sim::MmioAccess::Kind::Write, 0xFED80308, 4, 0xFCFFFFFF},
        {sim::MmioAccess::Kind::Read, 0xFED80308, 4, 0xFCFFFFFF},
        {sim::MmioAccess::Kind::Write, 0xFED80308, 4, 0xFEFFFFFF},
    };
    EXPECT_EQ(t.board.Mmio().Trace(), expected);
    EXPECT_EQ(t.board.PmRegisters().Register(0x0B), 0xFE);
    EXPECT_EQ(t.board.Rtc().Byte(kMarkAddress), 'D');
  }
}

// The prompt's answer: O or o releases the boot with bank 2 restored; P or p
// powers off; other keys change nothing.
TEST(HwmGuard, KeysAnswerThePrompt) {
  struct Case {
    const char* keys;
    sim::BootEnd end;
    unsigned keysTaken;
    // When the prompt ended: board time (whole seconds) and the clock's time of day.
    const char* boardTime;
    const char* clock;
  };
  const Case cases[] = {
      {"1s:O", sim::BootEnd::Completed, 1, "board time 1.", "clock 00:00:01)"},
      {"1s:o", sim::BootEnd::Completed, 1, "board time 1.", "clock 00:00:01)"},
      {"1s:P", sim::BootEnd::PowerOff, 1, "board time 1.", "clock 00:00:01)"},
      {"1s:p", sim::BootEnd::PowerOff, 1, "board time 1.", "clock 00:00:01)"},
      {"1s:x,1s:o", sim::BootEnd::Completed, 2, "board time 2.", "clock 00:00:02)"},
      {"1s:esc,500ms:enter,1s:0,1s:P", sim::BootEnd::PowerOff, 4, "board time 3.5", "clock 00:00:03)"},
  };
  for (const Case& c : cases) {
    GuardBoard t('D', {std::string("keys=") + c.keys});
    t.board.Pm1().Set(0x0001);
    const auto result = t.Boot();
    EXPECT_EQ(result.end, c.end) << c.keys;
    EXPECT_EQ(t.board.Console().Taken().size(), c.keysTaken) << c.keys;

    std::vector<BankWrite> expected = {{2, 0x09, 0x5A}, {2, 0x01, 0x32}, {2, 0x06, 0xFF},
                                       {2, 0x05, 0x5A}, {2, 0x07, 0x60}, {2, 0x02, 0x00}};
    if (c.end == sim::BootEnd::Completed) {
      expected.push_back({2, 0x09, 0x47});
      expected.push_back({2, 0x02, 0x9C});
      EXPECT_TRUE(t.board.Log().Contains("boot goes on after the prompt held it")) << c.keys;
      EXPECT_TRUE(t.board.Log().Contains("signal ready-to-boot")) << c.keys;
      EXPECT_FALSE(t.board.Log().Contains("board powered off at the prompt")) << c.keys;
    } else {
      const auto pm1 = t.board.Ports().TraceOf(kPm1Port, kPm1Port);
      ASSERT_EQ(pm1.size(), 2u) << c.keys;
      EXPECT_EQ(pm1[0], (sim::PortAccess{sim::PortAccess::Kind::In, kPm1Port, 2, 0x0001}));
      EXPECT_EQ(pm1[1], (sim::PortAccess{sim::PortAccess::Kind::Out, kPm1Port, 2, 0x3401}));
      EXPECT_FALSE(t.board.Log().Contains("signal ready-to-boot")) << c.keys;
      EXPECT_TRUE(t.board.Log().Contains("board powered off at the prompt after")) << c.keys;
      EXPECT_TRUE(t.board.Log().Contains(std::string(c.clock) + ": the P key")) << c.keys;
    }
    EXPECT_TRUE(t.board.Log().Contains(std::string("(") + c.boardTime)) << c.keys;
    EXPECT_TRUE(t.board.Log().Contains(std::string(", ") + c.clock)) << c.keys;
    EXPECT_EQ(t.Writes(), expected) << c.keys;
    // The keys came when the script typed them: the last one read within a
    // poll of its time.
    const sim::RtcTime now = t.Clock();
    EXPECT_EQ(now.hour, 0) << c.keys;
    EXPECT_EQ(now.minute, 0) << c.keys;
  }
}

// The time limit: minutes from Setup, counted on the real-time clock; 0 ends the
// prompt at its first pass.
TEST(HwmGuard, TimeLimitPowersTheBoardOff) {
  struct Case {
    const char* what;
    const char* start;
    uint8_t minutes;
    sim::RtcTime off;
  };
  const Case cases[] = {
      {"no time", "2026-05-04T10:00:00", 0, {2026, 5, 4, 10, 0, 0}},
      {"two minutes", "2026-05-04T10:00:07", 2, {2026, 5, 4, 10, 2, 7}},
      {"across midnight", "2026-05-04T23:59:30", 1, {2026, 5, 5, 0, 0, 30}},
      {"to the last second of the day", "2026-05-04T23:58:59", 1, {2026, 5, 4, 23, 59, 59}},
      {"to midnight", "2026-05-04T23:59:00", 1, {2026, 5, 5, 0, 0, 0}},
      {"ten minutes across midnight", "2026-05-04T23:55:00", 10, {2026, 5, 5, 0, 5, 0}},
  };
  for (const Case& c : cases) {
    GuardBoard t('D', {std::string("rtc-time=") + c.start, "keys=500ms:x"});
    t.board.SetSetupByte(kGuardTimeout, c.minutes);
    const auto result = t.Boot();
    EXPECT_EQ(result.end, sim::BootEnd::PowerOff) << c.what;
    EXPECT_EQ(t.Clock(), c.off) << c.what;
    EXPECT_TRUE(t.board.Log().Contains("sleep type 5 with SLP_EN: soft off")) << c.what;
    EXPECT_TRUE(t.board.Log().Contains("board powered off at the prompt after")) << c.what;
    EXPECT_TRUE(t.board.Log().Contains(ClockText(c.off))) << c.what;
    EXPECT_TRUE(t.board.Log().Contains(ClockText(c.off).substr(0, 14) + "): the time limit, on the clock")) << c.what;
  }
}

// A clock that stands never reaches the deadline taken from it: SET left set in
// status B, the divider held in reset (status A) after a lost battery, or a
// clock whose every register reads 0xFF. The limit holds all the same, on the
// boot services' timer: the board is off a minute after the prompt began, and
// the log says the timer ended it. Alone, and with the southbridge driver's
// system timer ticking through the 8254 and the 8259.
TEST(HwmGuard, TimeLimitHoldsWhenTheClockStands) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint8_t, uint8_t>> cmos;  // set up in this order
    std::vector<std::string> images;
  };
  const std::vector<std::string> alone = {"HwmGuardDxe"};
  const std::vector<std::string> ticking = {"SbPlatformDxe", "HwmGuardDxe"};
  const std::vector<std::pair<uint8_t, uint8_t>> set = {{facts::kRtcStatusB, 0x82}};
  const std::vector<std::pair<uint8_t, uint8_t>> lostBattery = {{0x0D, 0x00}, {0x0A, 0x70}};
  const std::vector<std::pair<uint8_t, uint8_t>> garbage = {
      {facts::kRtcStatusB, 0xFF}, {0x00, 0xFF}, {0x02, 0xFF}, {0x04, 0xFF}, {0x0A, 0xFF}};
  const Case cases[] = {
      {"SET left set", set, alone},
      {"divider in reset", lostBattery, alone},
      {"garbage", garbage, alone},
      {"SET left set, system timer", set, ticking},
      {"garbage, system timer", garbage, ticking},
  };
  for (const Case& c : cases) {
    // Today's guard waits until the O three minutes in.
    GuardBoard t('D', {"rtc-time=2026-05-04T10:00:00", "keys=180s:o"});
    t.board.SetSetupByte(kGuardTimeout, 1);
    for (const auto& [address, value] : c.cmos) t.board.Rtc().SetByte(address, value);
    ASSERT_FALSE(t.board.Rtc().Running()) << c.what;
    const sim::RtcTime stood = t.Clock();
    const auto result = t.BoardHarness::Boot(c.images);
    EXPECT_EQ(result.end, sim::BootEnd::PowerOff) << c.what << ": " << result.reason;
    EXPECT_TRUE(t.board.Console().Taken().empty()) << c.what;
    EXPECT_TRUE(t.board.Log().Contains("board powered off at the prompt after 60.0")) << c.what;
    EXPECT_TRUE(t.board.Log().Contains("the time limit, on the timer (the clock ran 0 s of it)")) << c.what;
    EXPECT_EQ(t.Clock(), stood) << c.what << ": the clock stood throughout";
    EXPECT_EQ(t.board.Hwm().Register(2, 0x02), 0x00) << c.what << ": bank 2 held to the end";
  }
}

// The clock keeps its time as status B says: BCD or binary, a 24- or a 12-hour
// clock (PM in bit 7 of the hours). The limit is counted the same in each.
TEST(HwmGuard, TimeLimitFollowsTheClockMode) {
  struct Mode {
    const char* what;
    uint8_t statusB;
  };
  const Mode modes[] = {
      {"BCD, 24-hour", facts::kRtc24Hour},
      {"BCD, 12-hour", 0},
      {"binary, 24-hour", uint8_t(facts::kRtcBinary | facts::kRtc24Hour)},
      {"binary, 12-hour", facts::kRtcBinary},
  };
  struct Case {
    const char* start;
    sim::RtcTime off;
  };
  const Case cases[] = {
      {"2026-05-04T00:00:10", {2026, 5, 4, 0, 1, 10}},   // 12 am
      {"2026-05-04T09:59:40", {2026, 5, 4, 10, 0, 40}},  // am
      {"2026-05-04T11:59:30", {2026, 5, 4, 12, 0, 30}},  // into 12 pm
      {"2026-05-04T13:05:00", {2026, 5, 4, 13, 6, 0}},   // pm
      {"2026-05-04T23:59:30", {2026, 5, 5, 0, 0, 30}},   // across midnight
  };
  for (const Mode& m : modes) {
    for (const Case& c : cases) {
      GuardBoard t('D', {std::string("rtc-time=") + c.start, "keys=90s:o"});
      t.board.Rtc().SetByte(facts::kRtcStatusB, m.statusB);
      t.board.SetSetupByte(kGuardTimeout, 1);
      const auto result = t.Boot();
      EXPECT_EQ(result.end, sim::BootEnd::PowerOff) << m.what << ", " << c.start;
      EXPECT_EQ(t.Clock(), c.off) << m.what << ", " << c.start << ": off at " << ClockText(t.Clock());
      EXPECT_TRUE(t.board.Log().Contains(ClockText(c.off))) << m.what << ", " << c.start;
      EXPECT_EQ(t.board.Rtc().Byte(facts::kRtcStatusB), m.statusB) << "the guard only reads the clock";
    }
  }
}

// The key is read before the limit is judged: an answer typed before the prompt
// began counts, even with a limit of 0.
TEST(HwmGuard, AKeyTypedInTimeWinsOverTheLimit) {
  struct Case {
    const char* keys;  // "" for none
    sim::BootEnd end;
    unsigned keysTaken;
  };
  const Case cases[] = {
      {"0s:o", sim::BootEnd::Completed, 1},
      {"0s:O", sim::BootEnd::Completed, 1},
      {"0s:p", sim::BootEnd::PowerOff, 1},
      {"0s:x,0s:o", sim::BootEnd::PowerOff, 1},  // x was the answer; the limit ends it
      {"", sim::BootEnd::PowerOff, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> profile = {"rtc-time=2026-05-04T10:00:00"};
    if (*c.keys != 0) profile.push_back(std::string("keys=") + c.keys);
    GuardBoard t('D', profile);
    t.board.SetSetupByte(kGuardTimeout, 0);
    const auto result = t.Boot();
    EXPECT_EQ(result.end, c.end) << c.keys;
    EXPECT_EQ(t.board.Console().Taken().size(), c.keysTaken) << c.keys;
    EXPECT_EQ(t.Clock(), (sim::RtcTime{2026, 5, 4, 10, 0, 0})) << c.keys << ": the prompt ended at once";
    if (c.end == sim::BootEnd::Completed) {
      EXPECT_EQ(t.board.Hwm().Register(2, 0x09), 0x47) << c.keys << ": bank 2 restored";
      EXPECT_EQ(t.board.Hwm().Register(2, 0x02), 0x9C) << c.keys << ": bank 2 restored";
    }
  }
}

// Before the consoles are connected the system table has no ConIn: the prompt
// sees no key, keeps the limit, and takes keys once a console is there.
struct LateConsole {
  GuardBoard* board;
  EFI_EVENT event;
};

void EFIAPI ConnectConsole(EFI_EVENT /*event*/, void* context) {
  auto* late = static_cast<LateConsole*>(context);
  late->board->board.Console().Install(late->board->board.Core());
}

TEST(HwmGuard, PromptBeforeTheConsolesExist) {
  struct Case {
    const char* what;
    uint8_t minutes;
    uint64_t consoleAfter100ns;  // 0: no console this boot
    sim::BootEnd end;
  };
  const Case cases[] = {
      {"no console, no time", 0, 0, sim::BootEnd::PowerOff},
      {"console after 2 s, then o", 5, 20'000'000, sim::BootEnd::Completed},
  };
  for (const Case& c : cases) {
    GuardBoard t('D', {"rtc-time=2026-05-04T10:00:00", "keys=1s:o", "prompt-trigger=never"});
    t.board.SetSetupByte(kGuardTimeout, c.minutes);
    t.board.BeginBoot();
    t.board.RunImage("HwmGuardDxe");
    LateConsole late{&t, nullptr};
    t.board.RunInBoot([&] {
      EFI_SYSTEM_TABLE* st = t.board.Core().SystemTable();
      st->ConIn = nullptr;
      st->ConsoleInHandle = nullptr;
      if (c.consoleAfter100ns == 0) return;
      EFI_BOOT_SERVICES* bs = st->BootServices;
      ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ConnectConsole, &late, &late.event),
                EFI_SUCCESS);
      ASSERT_EQ(bs->SetTimer(late.event, TimerRelative, c.consoleAfter100ns), EFI_SUCCESS);
    });
    t.board.InstallPromptTrigger();
    const auto result = t.board.EndBoot();
    EXPECT_EQ(result.end, c.end) << c.what << ": " << result.reason;
    if (c.end == sim::BootEnd::Completed) {
      EXPECT_EQ(t.board.Console().Taken().size(), 1u) << c.what;
      EXPECT_TRUE(t.board.Log().Contains("clock 10:00:03)")) << c.what << ": o read 1 s after the console came";
    } else {
      EXPECT_EQ(t.Clock(), (sim::RtcTime{2026, 5, 4, 10, 0, 0})) << c.what << ": off at once";
    }
  }
}

// The prompt starts within the clock's update cycle, when update in progress is
// up and the time bytes are not valid: the deadline is taken once the update
// has ended, so the limit (one minute) runs from the new second. An o typed well
// after the limit ends a prompt that missed it.
TEST(HwmGuard, TimeLimitHoldsWhenThePromptStartsInAnUpdate) {
  struct Case {
    const char* what;
    const char* start;  // the clock at board time 0; it rolls over 1 s later
    sim::RtcTime off;
  };
  const Case cases[] = {
      {"second", "2026-05-04T10:00:30", {2026, 5, 4, 10, 1, 31}},
      {"hour", "2026-05-04T10:59:59", {2026, 5, 4, 11, 1, 0}},
      {"midnight", "2026-05-04T23:59:59", {2026, 5, 5, 0, 1, 0}},
  };
  constexpr uint64_t kRollOverNs = 1'000'000'000;
  for (const Case& c : cases) {
    for (const uint64_t intoUpdateNs :
         {uint64_t(0), uint64_t(1'000), uint64_t(500'000), uint64_t(1'500'000), facts::kRtcUpdateCycleNs - 1'000}) {
      GuardBoard t('D',
                   {std::string("rtc-time=") + c.start, "prompt-trigger=never", "key-poll-us=100000", "keys=90s:o"});
      t.board.SetSetupByte(kGuardTimeout, 1);
      t.board.BeginBoot();
      t.board.RunImage("HwmGuardDxe");
      const uint64_t trigger = kRollOverNs + intoUpdateNs;
      ASSERT_LT(t.board.Nanoseconds(), trigger) << c.what;
      t.board.RunInBoot([&] { t.board.AdvanceTime(trigger - t.board.Nanoseconds()); });
      ASSERT_TRUE(t.board.Rtc().UpdateInProgress()) << c.what << ", " << intoUpdateNs << " ns into the update";
      t.board.InstallPromptTrigger();
      const auto result = t.board.EndBoot();
      EXPECT_EQ(result.end, sim::BootEnd::PowerOff) << c.what << ", " << intoUpdateNs << " ns into the update";
      EXPECT_EQ(t.Clock(), c.off) << c.what << ", " << intoUpdateNs << " ns into the update: off at "
                                  << ClockText(t.Clock());
      EXPECT_TRUE(t.board.Log().Contains("the time limit, on the clock")) << c.what << ", " << intoUpdateNs;
    }
  }
}

// Every index written to the clock's port keeps NMIs masked (bit 7), from the
// mark's read to the last clock reading of the prompt.
TEST(HwmGuard, EveryClockIndexWriteMasksNmis) {
  for (const char* keys : {"1s:o", "1s:p"}) {
    GuardBoard t('D', {"rtc-time=2026-05-04T10:00:00", std::string("keys=") + keys});
    t.Boot();
    std::set<uint8_t> registers;
    size_t writes = 0;
    for (const sim::PortAccess& a : t.board.Ports().TraceOf(facts::kRtcIndexPort, facts::kRtcIndexPort)) {
      if (a.kind != sim::PortAccess::Kind::Out) continue;
      ++writes;
      ASSERT_NE(a.value & 0x80, 0u) << keys << ": index write " << writes << " = 0x" << std::hex << a.value;
      registers.insert(uint8_t(a.value & 0x7F));
    }
    // The mark, status A and B, hours, minutes and seconds.
    EXPECT_EQ(registers, (std::set<uint8_t>{0x00, 0x02, 0x04, 0x0A, facts::kRtcStatusB, kMarkAddress})) << keys;
    EXPECT_GT(writes, 100u) << keys << ": the prompt polled the clock for a second";
    EXPECT_TRUE(t.board.Rtc().NmiMasked()) << keys;
  }
}

// Power off: the sleep type the register held is cleared before soft off (5)
// and SLP_EN are set; the bits outside SLP_TYP and SLP_EN are kept. A second
// key stops a prompt whose write asked for another sleep state.
TEST(HwmGuard, PowerOffReplacesTheSleepType) {
  struct Case {
    uint16_t before;
    uint16_t written;
  };
  const Case cases[] = {
      {0x0001, 0x3401}, {0x1C01, 0x3401}, {0x0801, 0x3401}, {0x0C00, 0x3400}, {0xC001, 0xF401}, {0xDC03, 0xF403},
  };
  for (const Case& c : cases) {
    GuardBoard t('D', {"keys=1s:p,1s:o"});
    t.board.Pm1().Set(c.before);
    const auto result = t.Boot();
    EXPECT_EQ(result.end, sim::BootEnd::PowerOff) << std::hex << c.before;
    const auto pm1 = t.board.Ports().TraceOf(kPm1Port, kPm1Port);
    ASSERT_EQ(pm1.size(), 2u) << std::hex << c.before;
    EXPECT_EQ(pm1[0], (sim::PortAccess{sim::PortAccess::Kind::In, kPm1Port, 2, c.before}));
    EXPECT_EQ(pm1[1], (sim::PortAccess{sim::PortAccess::Kind::Out, kPm1Port, 2, c.written}));
  }
}

// The prompt starts a few microseconds before the clock's last update ahead of a
// minute, an hour or midnight, in one-microsecond steps, so that the update
// falls between or just before the clock reads that take the deadline and those
// of the first pass of the loop. Each reading must be of one second: the limit
// (one minute) runs from the second the prompt started in or the next one, and
// the board is never powered off before it, nor held beyond it.
TEST(HwmGuard, TimeLimitHoldsWhenTheClockUpdatesDuringAReading) {
  struct Case {
    const char* what;
    const char* start;  // the clock at board time 0; it rolls over 1 s later
    sim::RtcTime offFromStart;
    sim::RtcTime offFromNext;
  };
  const Case cases[] = {
      {"minute", "2026-05-04T10:00:59", {2026, 5, 4, 10, 1, 59}, {2026, 5, 4, 10, 2, 0}},
      {"hour", "2026-05-04T10:59:59", {2026, 5, 4, 11, 0, 59}, {2026, 5, 4, 11, 1, 0}},
      {"midnight", "2026-05-04T23:59:59", {2026, 5, 5, 0, 0, 59}, {2026, 5, 5, 0, 1, 0}},
  };
  constexpr uint64_t kRollOverNs = 1'000'000'000;
  for (const Case& c : cases) {
    for (uint64_t leadUs = 0; leadUs < 40; ++leadUs) {
      // Console polls of 100 ms keep the minute's wait short; the passes of
      // the loop that matter come right after the deadline's reads.
      GuardBoard t('D', {std::string("rtc-time=") + c.start, "prompt-trigger=never", "key-poll-us=100000"});
      t.board.SetSetupByte(kGuardTimeout, 1);
      t.board.BeginBoot();
      t.board.RunImage("HwmGuardDxe");
      const uint64_t trigger = kRollOverNs - facts::kRtcUpdateWindowNs - leadUs * 1000;
      ASSERT_LT(t.board.Nanoseconds(), trigger) << c.what;
      t.board.RunInBoot([&] { t.board.AdvanceTime(trigger - t.board.Nanoseconds()); });
      t.board.InstallPromptTrigger();
      const auto result = t.board.EndBoot();
      EXPECT_EQ(result.end, sim::BootEnd::PowerOff) << c.what << ", " << leadUs << " us ahead: " << result.reason;
      const sim::RtcTime off = t.Clock();
      EXPECT_TRUE(off == c.offFromStart || off == c.offFromNext)
          << c.what << ", " << leadUs << " us ahead: off at " << int(off.hour) << ":" << int(off.minute) << ":"
          << int(off.second);
    }
  }
}

TEST(HwmGuard, PromptNeedsSetupToAskForItExactly) {
  struct Case {
    const char* what;
    int enable;  // -1: no Setup
  };
  for (const Case& c : {Case{"off", 0}, Case{"2", 2}, Case{"0xFF", 0xFF}, Case{"no Setup", -1}}) {
    GuardBoard t('D', {"keys=1s:p"});
    if (c.enable < 0) {
      t.board.Variables().Set(u"Setup", &kSetupGuid, kVariablePersistent, 0, nullptr);
    } else {
      t.board.SetSetupByte(kGuardEnable, uint8_t(c.enable));
    }
    const auto result = t.Boot();
    EXPECT_EQ(result.end, sim::BootEnd::Completed) << c.what;
    EXPECT_TRUE(t.Writes().empty()) << c.what << ": bank 2 untouched";
    EXPECT_TRUE(t.board.Console().Taken().empty()) << c.what;
    EXPECT_TRUE(t.Badging()) << c.what << ": the picture stays offered";
  }
}

// The trigger is watched once: the prompt's event closes itself, so a second
// installation does nothing. The bank select keeps its bits 4-7.
TEST(HwmGuard, PromptRunsOnceAndKeepsTheBankSelectHighBits) {
  GuardBoard t('D', {"keys=1s:o,1s:p", "prompt-trigger=after:HwmGuardDxe"});
  t.board.Hwm().SetRegister(0, 0x4E, 0xFD);  // every bit set but the bank's bit 1
  t.board.BeginBoot();
  t.board.RunImage("HwmGuardDxe");
  t.board.InstallPromptTrigger();  // the profile's point: already installed, nothing more
  const size_t writes = t.Writes().size();
  ASSERT_EQ(writes, 8u);
  // A second module installing the same protocol.
  t.board.RunInBoot([&] {
    static uint8_t other;
    EFI_HANDLE handle = nullptr;
    EFI_GUID trigger = facts::kHwmPromptTriggerGuid;
    t.board.Core().BootServices()->InstallProtocolInterface(&handle, &trigger, EFI_NATIVE_INTERFACE, &other);
  });
  EXPECT_EQ(t.Writes().size(), writes);
  EXPECT_EQ(t.board.Console().Taken().size(), 1u) << "the P was never read";
  const auto result = t.board.EndBoot();
  EXPECT_EQ(result.end, sim::BootEnd::Completed);

  const auto trace = t.board.Ports().TraceOf(0x295, 0x296);
  ASSERT_GE(trace.size(), 3u);
  EXPECT_EQ(trace[0], Out8(0x295, 0x4E));
  EXPECT_EQ(trace[1], In8(0x296, 0xFD));
  EXPECT_EQ(trace[2], Out8(0x296, 0xF2));
}

// The prompt's writes land in the monitor's bank 2, whatever the bank select
// held: the model's bank 2 registers hold them (the level, then 0x09 and 0x02
// restored on release), and no other bank is touched.
TEST(HwmGuard, PromptWritesTheMonitorsBankTwo) {
  struct Case {
    uint8_t bankSelect;  // before the prompt
    const char* keys;
  };
  const Case cases[] = {
      {0x80, "1s:o"}, {0xFD, "1s:o"}, {0x0F, "1s:o"}, {0x08, "1s:o"}, {0x80, "1s:p"}, {0xFA, "1s:p"},
  };
  for (const Case& c : cases) {
    GuardBoard t('D', {std::string("keys=") + c.keys, "prompt-trigger=never"});
    t.board.Hwm().SetRegister(0, facts::kHwmBankSelect, c.bankSelect);
    t.board.BeginBoot();
    t.board.RunImage("HwmGuardDxe");
    t.board.InstallPromptTrigger();
    const bool released = c.keys[3] == 'o';
    EXPECT_EQ(t.board.Hwm().Register(0, facts::kHwmBankSelect), (c.bankSelect & 0xF0) | 2) << int(c.bankSelect);
    const std::vector<std::pair<uint8_t, uint8_t>> bank2 = {
        {0x01, 0x32}, {0x02, released ? 0x9C : 0x00}, {0x05, 0x5A}, {0x06, 0xFF},
        {0x07, 0x60}, {0x09, released ? 0x47 : 0x5A},
    };
    for (const auto& [reg, value] : bank2) {
      EXPECT_EQ(t.board.Hwm().Register(2, reg), value) << int(c.bankSelect) << " " << c.keys << " reg " << int(reg);
    }
    for (uint8_t bank = 0; bank < 16; ++bank) {
      if (bank == 2) continue;
      for (const auto& [reg, value] : bank2) {
        EXPECT_EQ(t.board.Hwm().Register(bank, reg), 0) << int(c.bankSelect) << " bank " << int(bank);
      }
    }
    t.board.EndBoot();
  }
}

// The level the prompt runs at, seen where it ends: its notification closes its
// own event (and its timer once released), at level 7 (ahead of callback-level work), or at the callback level
// on a core that refuses 7.
std::vector<EFI_TPL>* gPromptCloseTpls;
decltype(EFI_BOOT_SERVICES::CloseEvent) gRealCloseEvent;
EFI_STATUS EFIAPI RecordCloseEvent(EFI_EVENT event) {
  gPromptCloseTpls->push_back(sim::Board::Active().Core().Tpl());
  return gRealCloseEvent(event);
}

TEST(HwmGuard, PromptRunsAtItsOwnLevel) {
  struct Case {
    bool refusing;
    EFI_TPL tpl;
  };
  for (const Case& c : {Case{false, facts::kTplHwmPrompt}, Case{true, facts::kTplCallback}}) {
    GuardBoard t('D', {"keys=1s:o", "prompt-trigger=after:HwmGuardDxe"});
    if (c.refusing) t.board.InjectedFaults().FailNth("CreateEvent", 1, EFI_INVALID_PARAMETER);
    t.board.BeginBoot();
    std::vector<EFI_TPL> tpls;
    gPromptCloseTpls = &tpls;
    EFI_BOOT_SERVICES* bs = t.board.Core().BootServices();
    gRealCloseEvent = bs->CloseEvent;
    bs->CloseEvent = RecordCloseEvent;
    t.board.RunImage("HwmGuardDxe");
    t.board.InstallPromptTrigger();
    bs->CloseEvent = gRealCloseEvent;
    gPromptCloseTpls = nullptr;
    EXPECT_EQ(t.board.EndBoot().end, sim::BootEnd::Completed) << c.refusing;
    // Its own event first, then, released, its timer.
    EXPECT_EQ(tpls, (std::vector<EFI_TPL>{c.tpl, c.tpl})) << (c.refusing ? "refusing core" : "own level");
  }
}

// A core that refuses the prompt's own level gets it at TPL_CALLBACK; a guard
// that cannot arm its prompt leaves nothing behind, as its image goes away.
TEST(HwmGuard, PromptEventOnCoresThatRefuseItsLevel) {
  GuardBoard refusing('D', {"keys=1s:p"});
  refusing.board.InjectedFaults().FailNth("CreateEvent", 1, EFI_INVALID_PARAMETER);
  auto result = refusing.Boot();
  EXPECT_EQ(result.Image("HwmGuardDxe").status, EFI_SUCCESS);
  EXPECT_EQ(result.end, sim::BootEnd::PowerOff) << "the prompt still ran";
  EXPECT_TRUE(refusing.Badging());

  struct Case {
    const char* service;
    EFI_STATUS status;
  };
  for (const Case& c : {Case{"CreateEvent", EFI_INVALID_PARAMETER}, Case{"CreateEvent", EFI_OUT_OF_RESOURCES},
                        Case{"RegisterProtocolNotify", EFI_OUT_OF_RESOURCES}}) {
    GuardBoard failing('D', {"keys=1s:p"});
    failing.board.InjectedFaults().FailAlways(c.service, c.status);
    result = failing.Boot();
    EXPECT_EQ(result.Image("HwmGuardDxe").status, c.status) << c.service;
    EXPECT_EQ(result.end, sim::BootEnd::Completed) << c.service;
    EXPECT_FALSE(failing.Badging()) << c.service << ": the badging interface is taken back";
    EXPECT_TRUE(failing.Writes().empty()) << c.service;
  }
}

struct GetImageCall {
  EFI_STATUS status = EFI_NOT_STARTED;
  UINT32 instance = 0;
  UINT32 format = 0xEEEE;
  UINT32 attribute = 0xEEEE;
  UINTN x = 77;
  UINTN y = 77;
  UINTN size = 0;
  UINT8* data = nullptr;
};

// GetImage as the boot-logo code calls it, on the board's own badging protocol.
GetImageCall CallGetImage(GuardBoard& t, UINT32 instance, UINT8* buffer, UINTN size) {
  GetImageCall call;
  call.instance = instance;
  call.data = buffer;
  call.size = size;
  const sim::ProtocolEntry* entry = t.board.Core().Handles().FindFirst(kBadgingGuid);
  if (entry == nullptr) return call;
  GetImageFn getImage;
  std::memcpy(&getImage, entry->interface, sizeof getImage);
  t.board.RunInBoot([&] {
    call.status = getImage(entry->interface, &call.instance, &call.format, &call.data, &call.size, &call.attribute,
                           &call.x, &call.y);
  });
  return call;
}

// The picture the boot-logo code shows is the firmware volume's JPEG, centred;
// the tools decode it.
TEST(HwmGuard, BootLogoGetsTheWarningPicture) {
  GuardBoard t('D', {"keys=1s:o"});
  ASSERT_EQ(t.Boot().end, sim::BootEnd::Completed);
  ASSERT_EQ(t.board.Logo().Pictures().size(), 1u) << "one picture, then instance 1 is not found";
  const sim::BadgingPicture& picture = t.board.Logo().Pictures()[0];
  EXPECT_EQ(picture.format, 1u) << "JPEG";
  EXPECT_EQ(picture.attribute, 8u) << "centred";
  EXPECT_EQ(picture.x, 0u);
  EXPECT_EQ(picture.y, 0u);
  const sim::FirmwareFile* file = t.board.Volume().FindFile(*sim::ParseGuid(kPictureFileGuid));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(picture.bytes, file->sections.at(0).data);
  ASSERT_GE(picture.bytes.size(), 4u);
  EXPECT_EQ(picture.bytes[0], 0xFF);
  EXPECT_EQ(picture.bytes[1], 0xD8);
  EXPECT_EQ(picture.bytes[picture.bytes.size() - 2], 0xFF);
  EXPECT_EQ(picture.bytes.back(), 0xD9);

  ASSERT_EQ(std::system("command -v djpeg >/dev/null"), 0) << "djpeg is missing (Debian package libjpeg-turbo-progs)";
  const std::filesystem::path jpeg = std::filesystem::temp_directory_path() / "hwm-guard-picture.jpg";
  std::ofstream(jpeg, std::ios::binary)
      .write(reinterpret_cast<const char*>(picture.bytes.data()), std::streamsize(picture.bytes.size()));
  const std::string ppm = jpeg.string() + ".ppm";
  ASSERT_EQ(std::system(("djpeg -pnm -outfile '" + ppm + "' '" + jpeg.string() + "'").c_str()), 0);
  std::ifstream decoded(ppm, std::ios::binary);
  std::string magic;
  unsigned width = 0, height = 0;
  decoded >> magic >> width >> height;
  EXPECT_EQ(magic, "P6");
  EXPECT_EQ(width, 96u);
  EXPECT_EQ(height, 64u);
  std::filesystem::remove(jpeg);
  std::filesystem::remove(ppm);
}

TEST(HwmGuard, GetImageBadInput) {
  GuardBoard t('D', {"keys=1s:o", "prompt-trigger=never"});
  t.Boot();
  const size_t pictureSize = t.board.Logo().Pictures().at(0).bytes.size();

  // A second picture does not exist; nothing is written for it.
  GetImageCall second = CallGetImage(t, 1, nullptr, 0);
  EXPECT_EQ(second.status, EFI_NOT_FOUND);
  EXPECT_EQ(second.instance, 1u);
  EXPECT_EQ(second.format, 0xEEEEu);
  EXPECT_EQ(second.data, nullptr);

  // A caller's buffer too small for the picture: not found, and nothing written
  // past the room the caller gave.
  std::vector<UINT8> buffer(pictureSize + 64, 0xA5);
  const UINTN room = 100;
  GetImageCall small = CallGetImage(t, 0, buffer.data(), room);
  EXPECT_EQ(small.status, EFI_NOT_FOUND);
  EXPECT_EQ(small.instance, 0u);
  EXPECT_EQ(small.format, 0xEEEEu);
  for (size_t i = room; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xA5) << "byte " << i << " written";

  // A buffer with room enough gets the picture in place.
  GetImageCall fits = CallGetImage(t, 0, buffer.data(), buffer.size());
  EXPECT_EQ(fits.status, EFI_SUCCESS);
  EXPECT_EQ(fits.instance, 1u);
  EXPECT_EQ(fits.size, pictureSize);
  EXPECT_EQ(fits.data, buffer.data());
  EXPECT_EQ(std::vector<UINT8>(buffer.begin(), buffer.begin() + long(pictureSize)),
            t.board.Logo().Pictures().at(0).bytes);
}

// No picture anywhere: GetImage says so, and the guard still prompts.
TEST(HwmGuard, WithoutThePictureTheGuardStillPrompts) {
  struct Case {
    const char* what;
    std::vector<std::string> profile;
    const char* failing;  // a service made to fail, or null
  };
  const Case cases[] = {
      {"file absent", {std::string("fv-file=") + kPictureFileGuid + ":absent", "keys=1s:P"}, nullptr},
      {"no volume found", {"keys=1s:P"}, "LocateHandleBuffer"},
  };
  for (const Case& c : cases) {
    GuardBoard t('D', c.profile);
    if (c.failing != nullptr) t.board.InjectedFaults().FailAlways(c.failing, EFI_NOT_FOUND);
    EXPECT_EQ(t.Boot().end, sim::BootEnd::PowerOff) << c.what;
    EXPECT_TRUE(t.board.Logo().Pictures().empty()) << c.what;
    EXPECT_TRUE(t.Badging()) << c.what;
    EXPECT_EQ(CallGetImage(t, 0, nullptr, 0).status, EFI_NOT_FOUND) << c.what;
  }
}

}  // namespace
