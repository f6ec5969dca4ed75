// Events, TPL, timers and protocol notify of the simulated DXE core, driven as a
// driver drives them: through the boot services table, with EFIAPI notification
// functions that find the TPL they run at by raising and restoring it.
#include <DriverSupportLib/FirmwareServices.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "board/Board.h"
#include "core/Events.h"

namespace {

// Exercises the simulated core's event services and checks when, in what order and at what TPL
// notifications run. The fixture boots a board and hands out its boot services table; tests create
// events through Notifier, whose Probe travels as the event context into Record. Record appends
// the probe's name and TPL to a shared list, and the tests compare that list with the expected
// sequence. Virtual time moves through AdvanceTime, Stall or WaitForEvent, so timer results are
// exact. Calls expected to end the boot are wrapped in RunInBoot, and EndBoot then reports how it
// ended.
constexpr EFI_GUID kProtocolP = {0x5A1E0001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kProtocolQ = {0x5A1E0002, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kOtherGroup = {0x5A1E0003, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

constexpr uint64_t kMs = 1'000'000;  // board nanoseconds
// One millisecond again, in 100 ns units: 10 * kMs100ns is 100,000 units, or 10 ms. SetTimer takes
// this constant and AdvanceTime takes kMs; swapping them is wrong by a factor of 100.
constexpr UINT64 kMs100ns = 10'000;  // SetTimer units

using Seen = std::vector<std::pair<std::string, EFI_TPL>>;

// The context of one notification function: who it is, where it writes what it
// saw, and what else it does while it runs.
struct Probe {
  std::string name;
  // Null means "not chosen yet": Notifier fills in the fixture's list. A probe that never passes
  // through Notifier keeps null and is just counted.
  Seen* seen = nullptr;
  // Must be set before the event can fire, because Record dereferences it without a check.
  // Notifier does so.
  EFI_BOOT_SERVICES* bs = nullptr;
  int runs = 0;
  std::function<void(EFI_EVENT)> also{};
};

void EFIAPI Record(EFI_EVENT event, void* context) {
  auto* probe = static_cast<Probe*>(context);
  // TPL_HIGH_LEVEL is a legal raise from whatever level the notification runs at; a lower target
  // would count as misuse when called from above it.
  const EFI_TPL tpl = probe->bs->RaiseTPL(TPL_HIGH_LEVEL);
  probe->bs->RestoreTPL(tpl);
  ++probe->runs;
  if (probe->seen != nullptr) probe->seen->push_back({probe->name, tpl});
  // Runs last, after the entry is stored, so whatever it signals or closes shows up later in the
  // list than the notification that caused it.
  if (probe->also) probe->also(event);
}

class Events : public ::testing::Test {
 protected:
  // The boot must have begun before the table is fetched. A test that calls BeginBoot again has to
  // fetch bs again too.
  Events() {
    board.BeginBoot();
    bs = board.Core().BootServices();
  }

  // A signal event whose notification records itself in seen.
  EFI_EVENT Notifier(Probe& probe, EFI_TPL tpl, UINT32 type = EVT_NOTIFY_SIGNAL, const EFI_GUID* group = nullptr) {
    // The event keeps the probe's address as its context, so the probe must outlive the event or
    // the event must be closed first; tests that create probes inside a loop close their events at
    // the end of each pass.
    probe.bs = bs;
    if (probe.seen == nullptr) probe.seen = &seen;
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs->CreateEventEx(type, tpl, Record, &probe, group, &event), EFI_SUCCESS);
    return event;
  }

  // Asks through the boot services, as a driver would, where board.Core().Tpl() reads the core's
  // own value.
  EFI_TPL CurrentTpl() {
    const EFI_TPL tpl = bs->RaiseTPL(TPL_HIGH_LEVEL);
    bs->RestoreTPL(tpl);
    return tpl;
  }

  sim::Board board;
  EFI_BOOT_SERVICES* bs;
  // Shared by the probes of a test, which is what makes the order between different events
  // visible.
  Seen seen;
};

TEST_F(Events, NotificationsWaitWhileTheTplIsRaisedThenRunHighestFirstAtTheirOwnTpl) {
  Probe callback{"callback"}, notify{"notify"}, guard{"guard"};
  EFI_EVENT a = Notifier(callback, TPL_CALLBACK);
  EFI_EVENT b = Notifier(notify, TPL_NOTIFY);
  // TPL 7 has no name of its own. It sits between TPL_APPLICATION (4) and TPL_CALLBACK (8), so
  // this notification must come after the callback one.
  EFI_EVENT c = Notifier(guard, 7);

  EXPECT_EQ(bs->RaiseTPL(TPL_HIGH_LEVEL), TPL_APPLICATION);
  // Signalled as guard, callback, callback, notify, so neither signal order nor creation order
  // could yield the expected notify, callback, guard.
  EXPECT_EQ(bs->SignalEvent(c), EFI_SUCCESS);
  EXPECT_EQ(bs->SignalEvent(a), EFI_SUCCESS);
  EXPECT_EQ(bs->SignalEvent(a), EFI_SUCCESS);  // still pending: not repeated
  EXPECT_EQ(bs->SignalEvent(b), EFI_SUCCESS);
  EXPECT_TRUE(seen.empty());
  // The waiting notifications run inside this call, before it returns; the next line relies on
  // that.
  bs->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(seen, (Seen{{"notify", TPL_NOTIFY}, {"callback", TPL_CALLBACK}, {"guard", 7}}));

  // At TPL_CALLBACK a TPL_NOTIFY notification runs at once; one at TPL_CALLBACK waits.
  seen.clear();
  bs->RaiseTPL(TPL_CALLBACK);
  // A notification needs a level above the current one: 8 is not above 8, so this one is queued,
  // while the TPL 16 one below interrupts at once.
  bs->SignalEvent(a);
  EXPECT_TRUE(seen.empty());
  bs->SignalEvent(b);
  EXPECT_EQ(seen, (Seen{{"notify", TPL_NOTIFY}}));
  bs->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(seen, (Seen{{"notify", TPL_NOTIFY}, {"callback", TPL_CALLBACK}}));
  EXPECT_EQ(board.Core().Tpl(), TPL_APPLICATION);

  // Signalled with nothing holding it back, a notification runs inside SignalEvent.
  seen.clear();
  bs->SignalEvent(c);
  EXPECT_EQ(seen, (Seen{{"guard", 7}}));
}

// Trace: outer runs at 8 and signals same (8), which has to wait, then higher (16), which runs
// nested inside that SignalEvent. Outer then finishes at 8, and same runs after it has returned.
TEST_F(Events, SignalsFromInsideANotificationRunByTplNotBySignalOrder) {
  Probe outer{"outer"}, higher{"higher"}, same{"same"};
  EFI_EVENT up = Notifier(higher, TPL_NOTIFY);
  EFI_EVENT level = Notifier(same, TPL_CALLBACK);
  outer.also = [&](EFI_EVENT) {
    bs->SignalEvent(level);
    bs->SignalEvent(up);
    // Taken after the nested notification, to show that the level came back down to 8 and not to 4
    // or 16.
    seen.push_back({"outer returns", CurrentTpl()});
  };
  bs->SignalEvent(Notifier(outer, TPL_CALLBACK));
  EXPECT_EQ(
      seen,
      (Seen{{"outer", TPL_CALLBACK}, {"higher", TPL_NOTIFY}, {"outer returns", TPL_CALLBACK}, {"same", TPL_CALLBACK}}));
  EXPECT_EQ(board.Core().Tpl(), TPL_APPLICATION);
}

// The table covers the accepted and rejected combinations. With a notify type, the function must
// be present and the TPL must lie above TPL_APPLICATION and below TPL_HIGH_LEVEL; without one, as
// for a bare timer or type 0, a TPL of 0 and no function are fine. Wait and signal notification
// exclude each other.
TEST_F(Events, CreateEventChecksTypeFunctionAndTpl) {
  struct Case {
    UINT32 type;
    EFI_TPL tpl;
    bool withFunction;
    EFI_STATUS expected;
  } cases[] = {
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_SUCCESS},
      {EVT_NOTIFY_SIGNAL, 7, true, EFI_SUCCESS},
      {EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, true, EFI_SUCCESS},
      {EVT_TIMER, 0, false, EFI_SUCCESS},
      {0, 0, false, EFI_SUCCESS},
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_WAIT, TPL_APPLICATION, true, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_INVALID_PARAMETER},
      {0x00000001, TPL_CALLBACK, true, EFI_INVALID_PARAMETER},
      {EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, true, EFI_SUCCESS},
  };
  // This probe has no bs, which Record needs, so the events created with it must not be signalled.
  Probe probe{"p"};
  for (const Case& c : cases) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs->CreateEvent(c.type, c.tpl, c.withFunction ? Record : nullptr, &probe, &event), c.expected)
        << "type 0x" << std::hex << c.type << " tpl " << std::dec << c.tpl;
  }
  EFI_EVENT event = nullptr;
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &probe, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, Record, &probe,
                              &EFI_EVENT_GROUP_READY_TO_BOOT, &event),
            EFI_INVALID_PARAMETER)
      << "the special types bring their own group";

  // The injected fault outlives the BeginBoot below, so it hits the first CreateEvent of the new
  // boot; the second call succeeds because just the one call is set to fail.
  board.InjectedFaults().FailNth("CreateEvent", 1, EFI_OUT_OF_RESOURCES);
  board.BeginBoot();  // counts restart with the boot
  bs = board.Core().BootServices();
  EXPECT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &event), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &event), EFI_SUCCESS);
}

// The event signalled is first, yet second runs before it: the whole group is queued and then
// ordered by TPL, 16 before 8. An event in another group and one in no group stay silent.
TEST_F(Events, SignallingOneMemberOfAGroupSignalsTheWholeGroup) {
  Probe first{"first"}, second{"second"}, other{"other"}, loner{"loner"};
  EFI_EVENT a = Notifier(first, TPL_CALLBACK, EVT_NOTIFY_SIGNAL, &EFI_EVENT_GROUP_READY_TO_BOOT);
  Notifier(second, TPL_NOTIFY, EVT_NOTIFY_SIGNAL, &EFI_EVENT_GROUP_READY_TO_BOOT);
  Notifier(other, TPL_CALLBACK, EVT_NOTIFY_SIGNAL, &kOtherGroup);
  Notifier(loner, TPL_CALLBACK);

  bs->SignalEvent(a);
  EXPECT_EQ(seen, (Seen{{"second", TPL_NOTIFY}, {"first", TPL_CALLBACK}}));

  // The firmware's own ready-to-boot signal, as the board gives it.
  seen.clear();
  board.Core().Events().SignalGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  EXPECT_EQ(seen, (Seen{{"second", TPL_NOTIFY}, {"first", TPL_CALLBACK}}));
  EXPECT_TRUE(board.Log().Contains("signal event group ReadyToBootGroup (2 events)"));

  // A closed member leaves the group.
  seen.clear();
  EXPECT_EQ(bs->CloseEvent(a), EFI_SUCCESS);
  board.Core().Events().SignalGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  EXPECT_EQ(seen, (Seen{{"second", TPL_NOTIFY}}));
  // Checked once at the end, so it covers all three group signals above.
  EXPECT_EQ(other.runs + loner.runs, 0);
}

// The hand-over, as a core's ExitBootServices gives it: the before-exit-boot-services group first (boot services
// still usable), then the exit-boot-services group and its special-type events, each once.
TEST_F(Events, EndOfBootSignalsTheBeforeGroupFirstAndEachGroupOnce) {
  Probe before{"before"}, exit{"exit"}, special{"special"};
  // The before-group event is created last, so creation order cannot explain its running first.
  Notifier(exit, TPL_CALLBACK, EVT_NOTIFY_SIGNAL, &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
  Notifier(special, TPL_CALLBACK, EVT_SIGNAL_EXIT_BOOT_SERVICES);
  Notifier(before, TPL_CALLBACK, EVT_NOTIFY_SIGNAL, &EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES);
  EXPECT_EQ(board.EndBoot().end, sim::BootEnd::Completed);
  // Must stop the test on failure, since seen[0] is read next. The order of exit and special
  // between themselves is left open.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, "before");
  EXPECT_EQ(before.runs + exit.runs + special.runs, 3);
  EXPECT_TRUE(board.Log().Contains("signal event group BeforeExitBootServicesGroup (1 events)"));
}

TEST_F(Events, ProtocolNotifyReportsEachLaterInstallationOnce) {
  // Just the addresses matter: each element is a distinct interface pointer, and the values are
  // not read.
  int instances[8] = {};
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&handle, &kProtocolP, EFI_NATIVE_INTERFACE, &instances[0]), EFI_SUCCESS);

  void* registration = nullptr;
  std::vector<void*> located;
  Probe arrival{"arrival"};
  // Drains the registration: each successful LocateProtocol hands out one new instance, and the
  // failing call that ends the loop must leave the pointer null. The variable registration is
  // captured by reference, because its value is filled in by RegisterProtocolNotify further down.
  arrival.also = [&](EFI_EVENT) {
    void* interface = nullptr;
    while (bs->LocateProtocol(&kProtocolP, registration, &interface) == EFI_SUCCESS) located.push_back(interface);
    EXPECT_EQ(interface, nullptr);
  };
  EFI_EVENT event = Notifier(arrival, TPL_CALLBACK);
  ASSERT_EQ(bs->RegisterProtocolNotify(&kProtocolP, event, &registration), EFI_SUCCESS);
  void* interface = &located;
  EXPECT_EQ(bs->LocateProtocol(&kProtocolP, registration, &interface), EFI_NOT_FOUND)
      << "an instance installed before the registration is not new to it";
  EXPECT_EQ(arrival.runs, 0);

  // A null handle asks for a new one. Reusing the old handle would try to install kProtocolP twice
  // on it, which is refused.
  handle = nullptr;
  bs->InstallProtocolInterface(&handle, &kProtocolP, EFI_NATIVE_INTERFACE, &instances[1]);
  handle = nullptr;
  bs->InstallProtocolInterface(&handle, &kProtocolQ, EFI_NATIVE_INTERFACE, &instances[2]);
  // Two installations but one run: kProtocolQ does not concern this registration.
  EXPECT_EQ(arrival.runs, 1);
  EXPECT_EQ(located, (std::vector<void*>{&instances[1]}));

  // Two arrivals while the TPL holds the notification back: one run finds both.
  bs->RaiseTPL(TPL_CALLBACK);
  handle = nullptr;
  bs->InstallProtocolInterface(&handle, &kProtocolP, EFI_NATIVE_INTERFACE, &instances[3]);
  // Kept in its own variable because the uninstall below needs this handle after the other one has
  // been reset.
  EFI_HANDLE gone = nullptr;
  bs->InstallProtocolInterface(&gone, &kProtocolP, EFI_NATIVE_INTERFACE, &instances[4]);
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&handle, &kProtocolQ, &instances[5], nullptr), EFI_SUCCESS);
  handle = nullptr;
  bs->InstallProtocolInterface(&handle, &kProtocolP, EFI_NATIVE_INTERFACE, &instances[6]);
  // Gone again before anyone looked: not reported.
  bs->UninstallProtocolInterface(gone, &kProtocolP, &instances[4]);
  EXPECT_EQ(arrival.runs, 1);
  bs->RestoreTPL(TPL_APPLICATION);
  // Three kProtocolP arrivals (3, 4 and 6) led to one run; it finds 3 and 6, since 4 was
  // uninstalled before the TPL dropped.
  EXPECT_EQ(arrival.runs, 2);
  EXPECT_EQ(located, (std::vector<void*>{&instances[1], &instances[3], &instances[6]}));

  // Arrivals inside InstallMultipleProtocolInterfaces are reported when it returns.
  handle = nullptr;
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&handle, &kProtocolP, &instances[7], nullptr), EFI_SUCCESS);
  EXPECT_EQ(arrival.runs, 3);
  EXPECT_EQ(located.back(), &instances[7]);
}

TEST_F(Events, LocateHandleByRegistrationHandsOutEachNewHandleOnceAndAPlainEventStaysSignalled) {
  // Type 0 has no notification function, so the arrival can be seen only by polling with
  // CheckEvent.
  EFI_EVENT polled = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &polled), EFI_SUCCESS);
  void* registration = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(&kProtocolP, polled, &registration), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(polled), EFI_NOT_READY);

  int instance = 0;
  EFI_HANDLE installed = nullptr;
  bs->InstallProtocolInterface(&installed, &kProtocolP, EFI_NATIVE_INTERFACE, &instance);
  EXPECT_EQ(bs->CheckEvent(polled), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(polled), EFI_NOT_READY) << "CheckEvent consumes the signal";

  EFI_HANDLE found = nullptr;
  UINTN size = 0;
  // Asking with size 0 reports the space needed and does not use up the new handle: the next call
  // still delivers it, and the one after that finds nothing.
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &found), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(EFI_HANDLE));
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &found), EFI_SUCCESS);
  EXPECT_EQ(found, installed);
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &found), EFI_NOT_FOUND);
}

TEST_F(Events, CloseEventDropsPendingNotificationTimerAndProtocolRegistration) {
  Probe pending{"pending"}, ticking{"ticking"}, watching{"watching"};
  EFI_EVENT a = Notifier(pending, TPL_CALLBACK);
  EFI_EVENT b = Notifier(ticking, TPL_CALLBACK, EVT_TIMER | EVT_NOTIFY_SIGNAL);
  EFI_EVENT c = Notifier(watching, TPL_CALLBACK);
  void* registration = nullptr;
  bs->RegisterProtocolNotify(&kProtocolP, c, &registration);
  ASSERT_EQ(bs->SetTimer(b, TimerPeriodic, 10 * kMs100ns), EFI_SUCCESS);

  // TPL 16 holds back the TPL 8 notification, so event a is closed while its notification is still
  // queued.
  bs->RaiseTPL(TPL_NOTIFY);
  bs->SignalEvent(a);
  EXPECT_EQ(bs->CloseEvent(a), EFI_SUCCESS);
  EXPECT_EQ(bs->CloseEvent(b), EFI_SUCCESS);
  EXPECT_EQ(bs->CloseEvent(c), EFI_SUCCESS);
  bs->RestoreTPL(TPL_APPLICATION);
  // Ten periods of the closed timer; any expiry would leave an entry in seen. The installation
  // that follows tests the closed watcher in the same way.
  board.AdvanceTime(100 * kMs);
  int instance = 0;
  EFI_HANDLE handle = nullptr;
  bs->InstallProtocolInterface(&handle, &kProtocolP, EFI_NATIVE_INTERFACE, &instance);
  EXPECT_TRUE(seen.empty());
  void* interface = nullptr;
  EXPECT_EQ(bs->LocateProtocol(&kProtocolP, registration, &interface), EFI_NOT_FOUND);

  // A closed event is refused as an invalid parameter, even when it is closed a second time.
  for (EFI_EVENT closed : {a, b, c}) {
    EXPECT_EQ(bs->SignalEvent(closed), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs->CloseEvent(closed), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(board.Core().Events().Count(), 0u);
}

// Expiries fall on whole milliseconds. A 10 ms period over 29 ms gives 2 runs (at 10 and 20), and
// a trigger of 0 means the next 1 ms tick, so a periodic 0 gives 20 runs in 20 ms.
TEST_F(Events, TimersFireOncePerExpiryAsVirtualTimePasses) {
  struct Case {
    const char* name;
    EFI_TIMER_DELAY type;
    UINT64 trigger;  // 100 ns units
    uint64_t advanceMs;
    int expectedRuns;
  } cases[] = {
      {"periodic 10 ms over one second", TimerPeriodic, 10 * kMs100ns, 1000, 100},
      {"periodic 10 ms just short of the third", TimerPeriodic, 10 * kMs100ns, 29, 2},
      {"relative 250 ms, not yet", TimerRelative, 250 * kMs100ns, 249, 0},
      {"relative 250 ms, due", TimerRelative, 250 * kMs100ns, 250, 1},
      {"relative 250 ms, only once", TimerRelative, 250 * kMs100ns, 5000, 1},
      {"relative 0 fires at the next tick", TimerRelative, 0, 1, 1},
      {"periodic 0 ticks every millisecond", TimerPeriodic, 0, 20, 20},
  };
  for (const Case& c : cases) {
    Probe probe{c.name};
    EFI_EVENT timer = Notifier(probe, TPL_CALLBACK, EVT_TIMER | EVT_NOTIFY_SIGNAL);
    ASSERT_EQ(bs->SetTimer(timer, c.type, c.trigger), EFI_SUCCESS);
    board.AdvanceTime(c.advanceMs * kMs);
    EXPECT_EQ(probe.runs, c.expectedRuns) << c.name;
    // Without this the periodic timers would go on firing into a probe that no longer exists, as
    // the clock runs on through the remaining cases.
    bs->CloseEvent(timer);
  }
}

TEST_F(Events, StallStepsTheClockSoEachExpirySeesItsOwnTime) {
  std::vector<uint64_t> at;
  Probe periodic{"periodic"};
  periodic.also = [&](EFI_EVENT) { at.push_back(board.Nanoseconds()); };
  EFI_EVENT timer = Notifier(periodic, TPL_CALLBACK, EVT_TIMER | EVT_NOTIFY_SIGNAL);
  const uint64_t start = board.Nanoseconds();
  bs->SetTimer(timer, TimerPeriodic, 100 * kMs100ns);
  // Stall counts microseconds, so this is 350 ms: expiries at 100, 200 and 300, then 50 ms with
  // none. The clock must stop at each expiry on the way instead of jumping to the end.
  bs->Stall(350'000);
  EXPECT_EQ(at, (std::vector<uint64_t>{start + 100 * kMs, start + 200 * kMs, start + 300 * kMs}));
  EXPECT_EQ(board.Nanoseconds(), start + 350 * kMs);

  // Cancelled, it stays quiet.
  EXPECT_EQ(bs->SetTimer(timer, TimerCancel, 0), EFI_SUCCESS);
  // One second, enough for ten more expiries had the cancel not worked.
  bs->Stall(1'000'000);
  EXPECT_EQ(at.size(), 3u);

  EFI_EVENT notTimer = nullptr;
  bs->CreateEvent(0, 0, nullptr, nullptr, &notTimer);
  EXPECT_EQ(bs->SetTimer(notTimer, TimerRelative, 1), EFI_INVALID_PARAMETER);
}

TEST_F(Events, TimerExpiriesHeldBackByTheTplCollapseIntoOneNotification) {
  // At TPL_CALLBACK only the TPL_CALLBACK timer is held back; at TPL_HIGH_LEVEL the
  // timer tick itself is, and every timer catches up once the TPL drops.
  for (EFI_TPL raised : {TPL_CALLBACK, TPL_HIGH_LEVEL}) {
    Probe periodic{"periodic"}, relative{"relative"};
    EFI_EVENT p = Notifier(periodic, TPL_CALLBACK, EVT_TIMER | EVT_NOTIFY_SIGNAL);
    EFI_EVENT r = Notifier(relative, TPL_NOTIFY, EVT_TIMER | EVT_NOTIFY_SIGNAL);
    bs->SetTimer(p, TimerPeriodic, 10 * kMs100ns);
    bs->SetTimer(r, TimerRelative, 50 * kMs100ns);
    const EFI_TPL old = bs->RaiseTPL(raised);
    // Covers 100 periodic expiries, which must end up as a single run, and the relative one at 50
    // ms. With the TPL at 8 the TPL 16 notification still gets through during this call.
    board.AdvanceTime(1000 * kMs);
    EXPECT_EQ(periodic.runs, 0) << "raised to " << raised;
    EXPECT_EQ(relative.runs, raised == TPL_CALLBACK ? 1 : 0) << "raised to " << raised;
    bs->RestoreTPL(old);
    EXPECT_EQ(periodic.runs, 1) << "raised to " << raised;
    EXPECT_EQ(relative.runs, 1) << "raised to " << raised;
    // Periodic comes last in both passes: relative either ran earlier or, when both were waiting,
    // went first because of its higher TPL.
    EXPECT_EQ(seen.back(), (std::pair<std::string, EFI_TPL>{"periodic", TPL_CALLBACK}));
    // The periodic timer keeps its rhythm afterwards.
    board.AdvanceTime(20 * kMs);
    // Two more periods in 20 ms make 1 + 2 = 3; the missed expiries are not made up for.
    EXPECT_EQ(periodic.runs, 3) << "raised to " << raised;
    bs->CloseEvent(p);
    bs->CloseEvent(r);
  }
}

TEST_F(Events, NotificationThatClosesItsOwnTimerRunsOnce) {
  Probe once{"once"};
  // The event is closed while its own notification is still running, so the core must cope with it
  // vanishing before the function returns. The remaining 99 periods must then bring nothing.
  once.also = [&](EFI_EVENT event) { EXPECT_EQ(bs->CloseEvent(event), EFI_SUCCESS); };
  EFI_EVENT timer = Notifier(once, TPL_CALLBACK, EVT_TIMER | EVT_NOTIFY_SIGNAL);
  bs->SetTimer(timer, TimerPeriodic, 10 * kMs100ns);
  board.AdvanceTime(1000 * kMs);
  EXPECT_EQ(once.runs, 1);
}

// A wait notification that signals its own event once the condition holds. The 35 ms are absolute
// board time, not time since the wait began, and the context is the board, not a Probe.
void EFIAPI SignalAfter35Ms(EFI_EVENT event, void* context) {
  auto* board = static_cast<sim::Board*>(context);
  if (board->Nanoseconds() >= 35 * kMs) board->Core().BootServices()->SignalEvent(event);
}

TEST_F(Events, WaitForEventAdvancesVirtualTimeUntilAnEventIsSignalled) {
  EFI_EVENT never = nullptr, timer = nullptr, key = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &never), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  bs->SetTimer(timer, TimerRelative, 2000 * kMs100ns);
  EFI_EVENT both[] = {never, timer};
  // 99 is no valid index here, so a call that failed to write the index would be noticed.
  UINTN index = 99;
  EXPECT_EQ(bs->WaitForEvent(2, both, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  // The wait ends exactly at the expiry, without overshooting.
  EXPECT_EQ(board.Nanoseconds(), 2000 * kMs);
  EXPECT_EQ(bs->CheckEvent(timer), EFI_NOT_READY) << "the wait consumed the signal";

  // A wait event finds out through its notification, polled as time passes.
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, SignalAfter35Ms, &board, &key), EFI_SUCCESS);
  EXPECT_EQ(bs->WaitForEvent(1, &key, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(board.Nanoseconds(), 2000 * kMs) << "already past 35 ms: signalled at the first look";

  // Misuse.
  Probe probe{"p"};
  EFI_EVENT signal = Notifier(probe, TPL_CALLBACK);
  EFI_EVENT withSignal[] = {never, signal};
  // The unsignalled event at position 0 is acceptable; the one at 1 has a signal notification and
  // cannot be waited for, so the index reports the offender.
  EXPECT_EQ(bs->WaitForEvent(2, withSignal, &index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(bs->CheckEvent(signal), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->WaitForEvent(0, both, &index), EFI_INVALID_PARAMETER);
  bs->RaiseTPL(TPL_CALLBACK);
  // Waiting is allowed at TPL_APPLICATION alone; the same array was accepted there earlier.
  EXPECT_EQ(bs->WaitForEvent(2, both, &index), EFI_UNSUPPORTED);
  bs->RestoreTPL(TPL_APPLICATION);
}

TEST_F(Events, WaitForEventPollsWaitNotificationsOnTheClock) {
  EFI_EVENT key = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, SignalAfter35Ms, &board, &key), EFI_SUCCESS);
  UINTN index = 99;
  EXPECT_EQ(bs->WaitForEvent(1, &key, &index), EFI_SUCCESS);
  EXPECT_GE(board.Nanoseconds(), 35 * kMs);
  // The condition is looked at once per poll step, so the wait may pass 35 ms, but by less than
  // one step.
  EXPECT_LT(board.Nanoseconds(), 35 * kMs + sim::EventState::kWaitPollNs);
}

TEST_F(Events, AWaitNothingCanSatisfyHaltsTheBoardInsteadOfHanging) {
  EFI_EVENT never = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &never), EFI_SUCCESS);
  // 10,000 ms of virtual time. Without a limit, a wait on an event that nobody signals would never
  // end.
  board.Core().Events().SetWaitLimit(10'000 * kMs);
  UINTN index = 0;
  // The halt leaves WaitForEvent without returning, and RunInBoot is where control comes back to
  // the test.
  board.RunInBoot([&] { bs->WaitForEvent(1, &never, &index); });
  const sim::BootResult result = board.EndBoot();
  EXPECT_EQ(result.end, sim::BootEnd::Halted);
  EXPECT_EQ(board.Nanoseconds(), 10'000 * kMs);
  EXPECT_TRUE(board.Log().Contains("WaitForEvent: nothing signalled in 10000 ms"));
}

// ResetSystem does not return, so the boot ends in the middle of the notification. EFI_TIMEOUT is
// a recognisable status to find again in the boot result.
void EFIAPI ResetTheBoard(EFI_EVENT, void* context) {
  static_cast<sim::Board*>(context)->Core().RuntimeServices()->ResetSystem(EfiResetCold, EFI_TIMEOUT, 0, nullptr);
}

TEST_F(Events, ANotificationThatEndsTheBootLeavesTheCoreConsistent) {
  EFI_EVENT reset = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ResetTheBoard, &board, &reset), EFI_SUCCESS);
  Probe later{"later"};
  EFI_EVENT queued = Notifier(later, TPL_CALLBACK);

  // Both events, at 8 and 16, are held back at 16, so the restore below has to dispatch them. The
  // reset goes first and cuts the dispatch short with later still waiting.
  bs->RaiseTPL(TPL_NOTIFY);
  bs->SignalEvent(queued);
  bs->SignalEvent(reset);
  board.RunInBoot([&] { bs->RestoreTPL(TPL_APPLICATION); });
  const sim::BootResult result = board.EndBoot();
  EXPECT_EQ(result.end, sim::BootEnd::Reset);
  EXPECT_EQ(result.resetStatus, EFI_TIMEOUT);

  // The TPL landed where the caller asked; the reset did not run twice and the
  // notification behind it is still queued, not lost.
  EXPECT_EQ(board.Core().Tpl(), TPL_APPLICATION);
  EXPECT_EQ(later.runs, 0);
  // Runs what is left in the queue: later appears exactly once, and the reset does not come back.
  board.RunInBoot([&] { board.Core().DispatchPending(); });
  EXPECT_EQ(seen, (Seen{{"later", TPL_CALLBACK}}));
}

// A debug build's core asserts on TPL misuse; the simulated one halts the boot
// and says which call it was.
void EFIAPI ReturnsRaised(EFI_EVENT, void* context) { static_cast<EFI_BOOT_SERVICES*>(context)->RaiseTPL(TPL_NOTIFY); }

TEST(TplMisuse, EndsTheBootWithTheCallNamed) {
  struct Case {
    const char* name;
    std::function<void(EFI_BOOT_SERVICES*)> misuse;
    // The bare message; the checks below put "TPL misuse: " before it for the boot result and
    // "ASSERT: " for the log.
    const char* said;
  };
  const Case cases[] = {
      {"raise below",
       [](EFI_BOOT_SERVICES* bs) {
         bs->RaiseTPL(TPL_NOTIFY);
         bs->RaiseTPL(TPL_CALLBACK);
       },
       "RaiseTPL(8) at TPL 16: not a raise"},
      {"raise above high", [](EFI_BOOT_SERVICES* bs) { bs->RaiseTPL(TPL_HIGH_LEVEL + 1); },
       "RaiseTPL(32) at TPL 4: above TPL_HIGH_LEVEL"},
      {"restore above",
       [](EFI_BOOT_SERVICES* bs) {
         bs->RaiseTPL(TPL_CALLBACK);
         bs->RestoreTPL(TPL_NOTIFY);
       },
       "RestoreTPL(16) at TPL 8: not a restore"},
      {"notification returns raised",
       [](EFI_BOOT_SERVICES* bs) {
         // Signalled at 4, the function runs at 8, raises to 16 and returns without restoring,
         // which the core notices on its return.
         EFI_EVENT event = nullptr;
         bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReturnsRaised, bs, &event);
         bs->SignalEvent(event);
       },
       "a notification at TPL 8 returned at TPL 16"},
  };
  for (const Case& c : cases) {
    // A halted boot is over, so each case gets a board of its own.
    sim::Board board;
    board.BeginBoot();
    EFI_BOOT_SERVICES* bs = board.Core().BootServices();
    bool returned = false;
    board.RunInBoot([&] {
      c.misuse(bs);
      // Reached only if the misuse came back to its caller, which must not happen.
      returned = true;
    });
    EXPECT_FALSE(returned) << c.name;
    const sim::BootResult result = board.EndBoot();
    EXPECT_EQ(result.end, sim::BootEnd::Halted) << c.name;
    EXPECT_EQ(result.reason, std::string("TPL misuse: ") + c.said) << c.name;
    EXPECT_TRUE(board.Log().Contains(std::string("ASSERT: ") + c.said)) << c.name;
  }
}

// Raising to the level in force and restoring to it are not misuse.
TEST_F(Events, RaisingToTheSameTplAndRestoringToItAreAllowed) {
  Probe probe{"p"};
  EFI_EVENT event = Notifier(probe, TPL_CALLBACK);
  EXPECT_EQ(bs->RaiseTPL(TPL_NOTIFY), TPL_APPLICATION);
  EXPECT_EQ(bs->RaiseTPL(TPL_NOTIFY), TPL_NOTIFY);
  bs->SignalEvent(event);
  // Restoring to the level already in force lets nothing through: the TPL 8 notification keeps
  // waiting until the level drops to 4.
  bs->RestoreTPL(TPL_NOTIFY);
  EXPECT_EQ(board.Core().Tpl(), TPL_NOTIFY);
  EXPECT_EQ(probe.runs, 0);
  bs->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(probe.runs, 1);
  // A completed boot confirms that none of the calls above was taken as misuse.
  EXPECT_EQ(board.EndBoot().end, sim::BootEnd::Completed);
}

}  // namespace
