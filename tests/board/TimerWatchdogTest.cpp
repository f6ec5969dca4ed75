// The timer and watchdog architectural protocols of SbPlatformDxe, used the way
// the DXE core uses them: the PIT counts virtual time, IRQ 0 goes through the
// 8259 pair to the processor, the driver's handler calls the registered tick
// function; the watchdog resets the board when it expires.
#include <gtest/gtest.h>

#include <vector>

#include <Protocol/CpuArch.h>
#include <Protocol/Legacy8259.h>
#include <Protocol/Timer.h>
#include <Protocol/WatchdogTimer.h>
#include "board/Board.h"
#include "core/Events.h"
#include "support/BoardFacts.h"
#include "support/BoardHarness.h"

namespace {

using sim::Out8;

constexpr uint64_t kMs = 1'000'000;
constexpr UINT64 kMaxPeriod = 549183;
// The PIT runs a count of 0 as 65536 counts of 838 ns.
constexpr UINT64 kCountZeroPeriod = 549192;
// The board's tick is the driver's longest period, 54.925 ms; the core's clock
// lags the board's by up to one tick, and a deadline is seen at the tick after.
constexpr uint64_t kTickSlack = 2 * 54'925'000;

// What a tick function saw, call by call.
struct Tick {
  UINT64 period;
  EFI_TPL tpl;
  uint64_t atNs;
};
std::vector<Tick>* gTicks;

void EFIAPI RecordTick(UINT64 period) {
  sim::Board& board = sim::Board::Active();
  gTicks->push_back({period, board.Core().Tpl(), board.Nanoseconds()});
}
void EFIAPI OtherTick(UINT64) {}

struct TimerBoard : boardtest::BoardHarness {
  TimerBoard() {
    board.BeginBoot();
    EXPECT_EQ(board.RunImage("SbPlatformDxe").status, EFI_SUCCESS);
    timer = Find<EFI_TIMER_ARCH_PROTOCOL>(facts::kTimerArchGuid);
    watchdog = Find<EFI_WATCHDOG_TIMER_ARCH_PROTOCOL>(facts::kWatchdogArchGuid);
    gTicks = &ticks;
  }
  ~TimerBoard() { gTicks = nullptr; }

  template <typename T>
  T* Find(const EFI_GUID& guid) {
    const sim::ProtocolEntry* entry = board.Core().Handles().FindFirst(guid);
    EXPECT_NE(entry, nullptr);
    return entry != nullptr ? static_cast<T*>(entry->interface) : nullptr;
  }

  void Run(uint64_t ns) {
    board.RunInBoot([&] { board.AdvanceTime(ns); });
  }

  // The test plays the DXE core: the core's own tick function, registered when
  // the protocol appeared, makes way for the test's.
  void TakeOverTicks(EFI_TIMER_NOTIFY tick) {
    ASSERT_EQ(timer->RegisterHandler(timer, nullptr), EFI_SUCCESS);
    ASSERT_EQ(timer->RegisterHandler(timer, tick), EFI_SUCCESS);
  }

  EFI_TIMER_ARCH_PROTOCOL* timer = nullptr;
  EFI_WATCHDOG_TIMER_ARCH_PROTOCOL* watchdog = nullptr;
  std::vector<Tick> ticks;
};

TEST(Timer, SetUpOnTheLongestPeriodWithTheHandlerOnIrq0sVector) {
  TimerBoard t;
  ASSERT_NE(t.timer, nullptr);
  UINT64 period = 0;
  EXPECT_EQ(t.timer->GetTimerPeriod(t.timer, &period), EFI_SUCCESS);
  EXPECT_EQ(period, kMaxPeriod);
  EXPECT_TRUE(t.board.CpuArchitecture().HasHandler(0x58));
  EXPECT_EQ(t.board.Pic().Mask(), 0xFFFE);
  // Counter 0 off, then on the longest count; counter 1 as the refresh clock.
  EXPECT_EQ(t.board.Ports().TraceOf(0x40, 0x43),
            (std::vector<sim::PortAccess>{Out8(0x43, 0x36), Out8(0x40, 0xFF), Out8(0x40, 0xFF), Out8(0x43, 0x54),
                                          Out8(0x41, 0x12)}));
  EXPECT_EQ(t.board.Pit().Counter(1).mode, 2);
  EXPECT_EQ(t.board.Pit().Counter(1).count, 18u);
  EXPECT_EQ(t.timer->GenerateSoftInterrupt(t.timer), EFI_UNSUPPORTED);
  t.board.EndBoot();
}

// The DXE core's use: a 10 ms period and its tick function; one virtual second
// later it has been called about a hundred times, each time with the period and
// with the TPL raised, and every interrupt was ended.
TEST(Timer, TicksReachTheRegisteredFunctionAtThePeriod) {
  TimerBoard t;
  ASSERT_EQ(t.timer->SetTimerPeriod(t.timer, 100000), EFI_SUCCESS);
  t.TakeOverTicks(RecordTick);
  const uint64_t start = t.board.Nanoseconds();
  t.Run(1000 * kMs);

  ASSERT_GE(t.ticks.size(), 99u);
  ASSERT_LE(t.ticks.size(), 101u);
  for (size_t i = 0; i < t.ticks.size(); ++i) {
    EXPECT_EQ(t.ticks[i].period, 100000u) << i;
    EXPECT_EQ(t.ticks[i].tpl, facts::kTplHighLevel) << i;
  }
  // 11933 counts of the 1.193182 MHz clock apart: 10.001 ms.
  const uint64_t gap = t.ticks[2].atNs - t.ticks[1].atNs;
  EXPECT_GE(gap, 10'000'000u);
  EXPECT_LE(gap, 10'002'000u);
  EXPECT_LE(t.ticks.back().atNs - start, 1000 * kMs);
  EXPECT_EQ(t.board.Core().Tpl(), facts::kTplApplication);
  EXPECT_EQ(t.board.Pic().InService(), 0);
  EXPECT_TRUE(t.board.Processor().InterruptFlag());
  EXPECT_EQ(t.board.EndBoot().end, sim::BootEnd::Completed);
}

TEST(Timer, TicksStopWhenThePeriodIsZeroAndTheFunctionIsGone) {
  TimerBoard t;
  t.TakeOverTicks(RecordTick);
  t.timer->SetTimerPeriod(t.timer, 100000);
  t.Run(50 * kMs);
  const size_t running = t.ticks.size();
  EXPECT_GE(running, 4u);

  t.board.Ports().ClearTrace();
  ASSERT_EQ(t.timer->SetTimerPeriod(t.timer, 0), EFI_SUCCESS);
  EXPECT_TRUE(t.board.Ports().TraceOf(0x40, 0x43).empty()) << "the PIT is not touched";
  EXPECT_EQ(t.board.Pic().Mask() & 1, 1) << "IRQ 0 masked";
  UINT64 period = 1;
  t.timer->GetTimerPeriod(t.timer, &period);
  EXPECT_EQ(period, 0u);
  t.Run(100 * kMs);
  EXPECT_EQ(t.ticks.size(), running);

  // Unregistered, the interrupt still runs and is ended; nothing is called. (The
  // PIT kept counting while IRQ 0 was masked: the edge it latched meanwhile comes
  // in as soon as IRQ 0 is enabled again.)
  ASSERT_EQ(t.timer->RegisterHandler(t.timer, nullptr), EFI_SUCCESS);
  t.timer->SetTimerPeriod(t.timer, 100000);
  const uint64_t taken = t.board.CpuArchitecture().Taken(0x58);
  t.Run(100 * kMs);
  EXPECT_EQ(t.ticks.size(), running);
  EXPECT_GE(t.board.CpuArchitecture().Taken(0x58), taken + 9);
  EXPECT_EQ(t.board.Pic().InService(), 0);
  t.board.EndBoot();
}

TEST(Timer, PeriodIsClampedAndRoundedToPitCounts) {
  struct Case {
    UINT64 period;
    uint8_t low, high;
    UINT64 kept;
  };
  for (const Case& c :
       {Case{100000, 0x9D, 0x2E, 100000}, Case{1000000, 0xFF, 0xFF, kMaxPeriod},
        Case{kMaxPeriod, 0xFF, 0xFF, kMaxPeriod}, Case{1, 0x00, 0x00, kCountZeroPeriod},
        Case{4, 0x00, 0x00, kCountZeroPeriod}, Case{5, 0x01, 0x00, 5}, Case{10000, 0xA9, 0x04, 10000}}) {
    TimerBoard t;
    t.board.Ports().ClearTrace();
    ASSERT_EQ(t.timer->SetTimerPeriod(t.timer, c.period), EFI_SUCCESS);
    EXPECT_EQ(t.board.Ports().TraceOf(0x40, 0x43),
              (std::vector<sim::PortAccess>{Out8(0x43, 0x36), Out8(0x40, c.low), Out8(0x40, c.high)}))
        << c.period;
    UINT64 period = 0;
    t.timer->GetTimerPeriod(t.timer, &period);
    EXPECT_EQ(period, c.kept) << c.period;
    EXPECT_EQ(t.board.Pic().Mask() & 1, 0) << c.period;
    t.board.EndBoot();
  }
}

// A period shorter than one count leaves a count of 0, the PIT's longest
// period: the core's tick function is told the time that really went by.
TEST(Timer, PeriodTooShortForOneCountTicksAtTheLongestPeriodAndSaysSo) {
  TimerBoard t;
  ASSERT_EQ(t.timer->SetTimerPeriod(t.timer, 2), EFI_SUCCESS);
  t.TakeOverTicks(RecordTick);
  t.Run(300 * kMs);

  ASSERT_GE(t.ticks.size(), 5u);
  ASSERT_LE(t.ticks.size(), 6u);
  for (size_t i = 0; i < t.ticks.size(); ++i) EXPECT_EQ(t.ticks[i].period, kCountZeroPeriod) << i;
  // 65536 counts of the 1.193182 MHz clock: 54.925 ms.
  const uint64_t gap = t.ticks[2].atNs - t.ticks[1].atNs;
  EXPECT_GE(gap, 54'920'000u);
  EXPECT_LE(gap, 54'930'000u);
  t.board.EndBoot();
}

TEST(Timer, OneTickFunctionAtATime) {
  TimerBoard t;
  // The core registered its function when the protocol appeared.
  EXPECT_EQ(t.timer->RegisterHandler(t.timer, RecordTick), EFI_ALREADY_STARTED);
  EXPECT_EQ(t.timer->RegisterHandler(t.timer, nullptr), EFI_SUCCESS);
  EXPECT_EQ(t.timer->RegisterHandler(t.timer, nullptr), EFI_SUCCESS) << "null with none registered";
  EXPECT_EQ(t.timer->RegisterHandler(t.timer, RecordTick), EFI_SUCCESS);
  EXPECT_EQ(t.timer->RegisterHandler(t.timer, OtherTick), EFI_ALREADY_STARTED);
  EXPECT_EQ(t.timer->RegisterHandler(t.timer, nullptr), EFI_SUCCESS);
  EXPECT_EQ(t.timer->RegisterHandler(t.timer, OtherTick), EFI_SUCCESS);
  t.board.EndBoot();
}

// The three getters that hand back a value through a pointer refuse a null
// one instead of writing through it, and still answer a real one.
TEST(SbPlatformProtocols, GettersRefuseANullOutputPointer) {
  TimerBoard t;
  auto* pic = t.Find<EFI_LEGACY_8259_PROTOCOL>(facts::kLegacy8259Guid);
  ASSERT_NE(pic, nullptr);
  ASSERT_EQ(t.watchdog->SetTimerPeriod(t.watchdog, 50'000'000), EFI_SUCCESS);
  EXPECT_EQ(t.timer->GetTimerPeriod(t.timer, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(t.watchdog->GetTimerPeriod(t.watchdog, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pic->GetVector(pic, Efi8259Irq0, nullptr), EFI_INVALID_PARAMETER);

  UINT64 period = 0;
  EXPECT_EQ(t.timer->GetTimerPeriod(t.timer, &period), EFI_SUCCESS);
  EXPECT_EQ(period, kMaxPeriod);
  EXPECT_EQ(t.watchdog->GetTimerPeriod(t.watchdog, &period), EFI_SUCCESS);
  EXPECT_EQ(period, 50'000'000u);
  UINT8 vector = 0;
  EXPECT_EQ(pic->GetVector(pic, Efi8259Irq0, &vector), EFI_SUCCESS);
  EXPECT_EQ(vector, 0x58);
  t.board.EndBoot();
}

// --- The core on the board's tick ----------------------------------------------------

// A timer event of the test, counted by its notification.
int gTimerNotifies;
void EFIAPI CountNotify(EFI_EVENT, void*) { ++gTimerNotifies; }

struct CoreTimerBoard : TimerBoard {
  CoreTimerBoard() { gTimerNotifies = 0; }
  // A periodic event of the given period (ms) on the core's timers.
  EFI_EVENT Periodic(uint64_t ms) {
    EFI_BOOT_SERVICES* bs = board.Core().BootServices();
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, nullptr, &event), EFI_SUCCESS);
    EXPECT_EQ(bs->SetTimer(event, TimerPeriodic, ms * 10'000), EFI_SUCCESS);
    return event;
  }
};

// The core took the tick when the protocol appeared: its timers now move one
// tick of the driver's longest period at a time, and only through the interrupt.
TEST(CoreTick, TimersRunOnTheTicksTheDriverDelivers) {
  CoreTimerBoard t;
  EXPECT_NE(t.LogLine("core: tick function registered with the timer protocol (EFI_SUCCESS), period 549183 x 100 ns"),
            std::string::npos);
  t.Periodic(100);
  const uint64_t taken = t.board.CpuArchitecture().Taken(0x58);
  t.Run(1100 * kMs);
  // About 20 ticks of 54.9 ms; a 100 ms timer is seen at every second tick.
  const uint64_t ticks = t.board.CpuArchitecture().Taken(0x58) - taken;
  EXPECT_GE(ticks, 19u);
  EXPECT_LE(ticks, 21u);
  EXPECT_GE(gTimerNotifies, 9);
  EXPECT_LE(gTimerNotifies, 11);
  EXPECT_EQ(t.board.EndBoot().end, sim::BootEnd::Completed);
}

// What stops a real board's tick stops the simulated core's timers: an interrupt
// handler that never ends the interrupt (the 8259 then holds IRQ 0 in service),
// or IRQ 0 masked.
void EFIAPI HandlerWithoutEndOfInterrupt(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT) {}

TEST(CoreTick, NoEndOfInterruptOrAMaskedIrqStopsTheTimers) {
  enum class Fault { NoEndOfInterrupt, Masked };
  for (Fault fault : {Fault::NoEndOfInterrupt, Fault::Masked}) {
    CoreTimerBoard t;
    t.Periodic(100);
    t.Run(300 * kMs);
    ASSERT_GE(gTimerNotifies, 2) << int(fault);
    if (fault == Fault::NoEndOfInterrupt) {
      auto* cpu = static_cast<EFI_CPU_ARCH_PROTOCOL*>(t.board.CpuArchitecture().Protocol());
      ASSERT_EQ(cpu->RegisterInterruptHandler(cpu, 0x58, nullptr), EFI_SUCCESS);
      ASSERT_EQ(cpu->RegisterInterruptHandler(cpu, 0x58, HandlerWithoutEndOfInterrupt), EFI_SUCCESS);
    } else {
      ASSERT_EQ(t.timer->SetTimerPeriod(t.timer, 0), EFI_SUCCESS);
    }
    const int before = gTimerNotifies;
    t.Run(2000 * kMs);
    EXPECT_EQ(gTimerNotifies, before) << int(fault);
    // A wait for such a timer never ends: the board says so instead of hanging.
    EFI_BOOT_SERVICES* bs = t.board.Core().BootServices();
    EFI_EVENT wait = nullptr;
    ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &wait), EFI_SUCCESS);
    ASSERT_EQ(bs->SetTimer(wait, TimerRelative, 10'000'000), EFI_SUCCESS);
    t.board.Core().Events().SetWaitLimit(10'000 * kMs);
    t.board.RunInBoot([&] {
      UINTN index = 0;
      bs->WaitForEvent(1, &wait, &index);
    });
    const sim::BootResult result = t.board.EndBoot();
    EXPECT_EQ(result.end, sim::BootEnd::Halted) << int(fault);
    EXPECT_EQ(result.reason, "WaitForEvent never satisfied") << int(fault);
  }
}

// A PIT counting twice as long as the period the core was told: the core's clock
// (and every timer on it) runs at half the board's speed.
TEST(CoreTick, APitBehindTheDriversBackSlowsTheCoresClock) {
  CoreTimerBoard t;
  t.Periodic(100);
  t.Run(1 * kMs);
  const uint64_t coreStart = t.board.Core().Events().CoreNanoseconds();
  // Count 0 (65536) in mode 3 is what the driver set; half speed needs twice that,
  // which a 16-bit counter cannot hold, so the test programs the driver a 10 ms
  // period and then rewrites the PIT to 20 ms behind its back.
  ASSERT_EQ(t.timer->SetTimerPeriod(t.timer, 100000), EFI_SUCCESS);
  t.board.RunInBoot([&] {
    t.board.Ports().Out(0x43, 1, 0x36);
    t.board.Ports().Out(0x40, 1, 0x3A);  // 23866 counts: 20.002 ms
    t.board.Ports().Out(0x40, 1, 0x5D);
  });
  const uint64_t boardStart = t.board.Nanoseconds();
  gTimerNotifies = 0;
  t.Run(2000 * kMs);
  const uint64_t coreRan = t.board.Core().Events().CoreNanoseconds() - coreStart;
  EXPECT_GE(coreRan, 990 * kMs);
  EXPECT_LE(coreRan, 1010 * kMs + 55 * kMs);
  EXPECT_GE(gTimerNotifies, 9);
  EXPECT_LE(gTimerNotifies, 11);
  EXPECT_EQ(t.board.Nanoseconds() - boardStart, 2000 * kMs);
  t.board.EndBoot();
}

// RaiseTPL(TPL_HIGH_LEVEL) clears the interrupt flag: the tick waits at the 8259
// and comes in, once, when RestoreTPL lowers the TPL again.
TEST(CoreTick, TheTickWaitsWhileTheTplIsHighAndComesInAtRestore) {
  CoreTimerBoard t;
  EFI_BOOT_SERVICES* bs = t.board.Core().BootServices();
  const uint64_t taken = t.board.CpuArchitecture().Taken(0x58);
  EFI_TPL old = 0;
  t.board.RunInBoot([&] { old = bs->RaiseTPL(TPL_HIGH_LEVEL); });
  EXPECT_FALSE(t.board.Processor().InterruptFlag());
  t.Run(300 * kMs);
  EXPECT_EQ(t.board.CpuArchitecture().Taken(0x58), taken);
  EXPECT_EQ(t.board.Pic().Requests() & 1, 1) << "IRQ 0 latched at the 8259";
  t.board.RunInBoot([&] { bs->RestoreTPL(old); });
  EXPECT_TRUE(t.board.Processor().InterruptFlag());
  EXPECT_EQ(t.board.CpuArchitecture().Taken(0x58), taken + 1);
  EXPECT_EQ(t.board.Pic().InService(), 0);
  t.board.EndBoot();
}

// SetWatchdogTimer reaches the watchdog protocol: seconds become its period, 0
// stops it, and an expiry resets the board.
TEST(CoreTick, SetWatchdogTimerGoesToTheWatchdogProtocol) {
  CoreTimerBoard t;
  EFI_BOOT_SERVICES* bs = t.board.Core().BootServices();
  ASSERT_EQ(bs->SetWatchdogTimer(300, 0, 0, nullptr), EFI_SUCCESS);
  UINT64 period = 0;
  t.watchdog->GetTimerPeriod(t.watchdog, &period);
  EXPECT_EQ(period, 3'000'000'000u);
  ASSERT_EQ(bs->SetWatchdogTimer(0, 0, 0, nullptr), EFI_SUCCESS);
  t.watchdog->GetTimerPeriod(t.watchdog, &period);
  EXPECT_EQ(period, 0u);
  t.Run(310 * 1000 * kMs);
  EXPECT_EQ(t.board.Core().Tpl(), TPL_APPLICATION);

  ASSERT_EQ(bs->SetWatchdogTimer(2, 0, 0, nullptr), EFI_SUCCESS);
  t.Run(2000 * kMs + kTickSlack);
  const sim::BootResult result = t.board.EndBoot();
  EXPECT_EQ(result.end, sim::BootEnd::Reset);
  EXPECT_EQ(result.resetStatus, EFI_TIMEOUT);
}

// --- Watchdog ------------------------------------------------------------------------

std::vector<UINT64>* gWatchdogCalls;
std::vector<EFI_TPL> gWatchdogTpls;
void EFIAPI RecordWatchdog(UINT64 period) {
  gWatchdogCalls->push_back(period);
  gWatchdogTpls.push_back(sim::Board::Active().Core().Tpl());
}

TEST(Watchdog, ExpiryCallsTheFunctionThenResetsCold) {
  TimerBoard t;
  ASSERT_NE(t.watchdog, nullptr);
  std::vector<UINT64> calls;
  gWatchdogCalls = &calls;
  gWatchdogTpls.clear();
  ASSERT_EQ(t.watchdog->RegisterHandler(t.watchdog, RecordWatchdog), EFI_SUCCESS);

  // 5 s in 100 ns units.
  ASSERT_EQ(t.watchdog->SetTimerPeriod(t.watchdog, 50'000'000), EFI_SUCCESS);
  UINT64 period = 0;
  t.watchdog->GetTimerPeriod(t.watchdog, &period);
  EXPECT_EQ(period, 50'000'000u);
  // The watchdog's event runs on the core's clock, which moves a tick (54.9 ms)
  // at a time: the expiry comes within a tick of the 5 s.
  t.Run(5000 * kMs - kTickSlack);
  EXPECT_TRUE(calls.empty());
  t.Run(2 * kTickSlack);

  EXPECT_EQ(calls, std::vector<UINT64>{50'000'000});
  // The expiry is a notification at the notify level: it pre-empts callback-level
  // work and never runs inside a timer tick.
  EXPECT_EQ(gWatchdogTpls, std::vector<EFI_TPL>{facts::kTplNotify});
  const sim::BootResult result = t.board.EndBoot();
  EXPECT_EQ(result.end, sim::BootEnd::Reset);
  EXPECT_EQ(result.resetType, EfiResetCold);
  EXPECT_EQ(result.resetStatus, EFI_TIMEOUT);
  gWatchdogCalls = nullptr;
}

std::vector<uint64_t>* gWatchdogTimes;
void EFIAPI RecordWatchdogTime(UINT64) { gWatchdogTimes->push_back(sim::Board::Active().Nanoseconds()); }

TEST(Watchdog, CancelStopsItAndReArmingCountsFromTheNewCall) {
  TimerBoard cancelled;
  cancelled.watchdog->SetTimerPeriod(cancelled.watchdog, 10'000'000);  // 1 s
  cancelled.Run(500 * kMs);
  ASSERT_EQ(cancelled.watchdog->SetTimerPeriod(cancelled.watchdog, 0), EFI_SUCCESS);
  UINT64 period = 1;
  cancelled.watchdog->GetTimerPeriod(cancelled.watchdog, &period);
  EXPECT_EQ(period, 0u);
  cancelled.Run(3000 * kMs);
  EXPECT_EQ(cancelled.board.EndBoot().end, sim::BootEnd::Completed);

  // The boot manager's kick: each call starts the period again.
  TimerBoard kicked;
  std::vector<uint64_t> times;
  gWatchdogTimes = &times;
  kicked.watchdog->RegisterHandler(kicked.watchdog, RecordWatchdogTime);
  const uint64_t start = kicked.board.Nanoseconds();
  kicked.watchdog->SetTimerPeriod(kicked.watchdog, 10'000'000);
  kicked.Run(900 * kMs);
  kicked.watchdog->SetTimerPeriod(kicked.watchdog, 10'000'000);
  kicked.Run(1500 * kMs);
  ASSERT_EQ(times.size(), 1u);
  EXPECT_GE(times[0], start + 1900 * kMs - kTickSlack);
  EXPECT_LE(times[0], start + 1900 * kMs + kTickSlack);
  EXPECT_EQ(kicked.board.EndBoot().end, sim::BootEnd::Reset);
  gWatchdogTimes = nullptr;

  // With no function registered the expiry still resets.
  TimerBoard bare;
  bare.watchdog->SetTimerPeriod(bare.watchdog, 10);
  bare.Run(kTickSlack);
  const sim::BootResult result = bare.board.EndBoot();
  EXPECT_EQ(result.end, sim::BootEnd::Reset);
  EXPECT_EQ(result.resetType, EfiResetCold);
  EXPECT_EQ(result.resetStatus, EFI_TIMEOUT);
}

TEST(Watchdog, OneNotifyFunctionAtATime) {
  TimerBoard t;
  EXPECT_EQ(t.watchdog->RegisterHandler(t.watchdog, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(t.watchdog->RegisterHandler(t.watchdog, RecordWatchdog), EFI_SUCCESS);
  EXPECT_EQ(t.watchdog->RegisterHandler(t.watchdog, OtherTick), EFI_ALREADY_STARTED);
  EXPECT_EQ(t.watchdog->RegisterHandler(t.watchdog, nullptr), EFI_SUCCESS);
  EXPECT_EQ(t.watchdog->RegisterHandler(t.watchdog, nullptr), EFI_INVALID_PARAMETER);
  t.board.EndBoot();
}

}  // namespace
