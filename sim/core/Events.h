// Events, event groups, timers on virtual time and protocol-arrival notification.
//
// Signalled EVT_NOTIFY_SIGNAL events wait in one queue per TPL; the DXE core runs
// them, highest TPL first, whenever its TPL drops below theirs (DxeCore::RestoreTpl).
// Timers fire at their own deadlines on the board's virtual clock: each expiry is
// one signal, and the notifications it makes runnable run before the next expiry,
// so a 10 ms periodic timer notifies 100 times in one virtual second.
//
// That holds until a timer architectural protocol appears. From then on the core's
// clock is the sum of the periods its tick function was given, as on a real board:
// timers advance only when the tick interrupt reaches the core, so a tick that never
// comes (a masked IRQ, a missing end of interrupt) stops them.
#pragma once

#include <DriverSupportLib/Uefi.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace sim {

class DxeCore;

class EventState {
 public:
  // Periodic timers fire at most once per millisecond, as on a core whose timer
  // interrupt ticks every millisecond; a trigger time of 0 means the next tick.
  static constexpr uint64_t kTimerTickNs = 1'000'000;
  // How often WaitForEvent polls events whose EVT_NOTIFY_WAIT function may signal them.
  static constexpr uint64_t kWaitPollNs = 10'000'000;

  explicit EventState(DxeCore& core);
  ~EventState();
  EventState(const EventState&) = delete;
  EventState& operator=(const EventState&) = delete;

  // --- Boot services, after the table's argument checks -----------------------------
  EFI_STATUS Create(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const void* context, const EFI_GUID* group,
                    EFI_EVENT* event);
  EFI_STATUS Signal(EFI_EVENT event);
  EFI_STATUS Close(EFI_EVENT event);
  EFI_STATUS Check(EFI_EVENT event);
  EFI_STATUS Wait(UINTN count, EFI_EVENT* events, UINTN* index);
  EFI_STATUS SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID& protocol, EFI_EVENT event, void** registration);
  // LocateProtocol with a registration: the next instance installed since the
  // registration that this registration has not returned yet.
  EFI_STATUS LocateByRegistration(const EFI_GUID& guid, void* registration, void** interface);
  // LocateHandle(ByRegisterNotify): the same, one handle at a time.
  EFI_STATUS NextHandleByRegistration(void* registration, EFI_HANDLE* handle);
  bool HasNextByRegistration(void* registration);

  // --- For the board and tests ---------------------------------------------------------
  // Signals every event of the group, as the firmware does at ready-to-boot.
  void SignalGroup(const EFI_GUID& group);
  bool IsEvent(EFI_EVENT event) const;
  // Whether an event is registered for the protocol's installations.
  bool Watched(const EFI_GUID& protocol) const;
  size_t Count() const { return events_.size(); }
  // The earliest armed timer deadline (board nanoseconds).
  std::optional<uint64_t> NextDeadline() const;
  // Virtual time after which a WaitForEvent that nothing satisfies halts the board.
  void SetWaitLimit(uint64_t nanoseconds) { waitLimitNs_ = nanoseconds; }

  // --- Hooks of the DXE core -------------------------------------------------------------
  // Called by the handle database after each protocol installation.
  void ProtocolInstalled(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
  // The board's virtual clock moved on to now (nanoseconds since power-on).
  void TimeAdvanced(uint64_t now);
  // The highest TPL with a notification waiting; 0 when none waits.
  EFI_TPL HighestPending() const;
  // Takes the first notification queued at that TPL and runs it. The TPL is the
  // caller's business.
  void RunOneNotify(EFI_TPL level);
  // Timers that came due while the TPL blocked the timer tick fire now, once each.
  void CatchUpTimers();
  // The timer architectural protocol took over: from now on time moves for the
  // timers only through Tick, by the time each tick reports.
  void StartTicking(uint64_t periodNs);
  bool Ticking() const { return ticking_; }
  void Tick(uint64_t elapsedNs);
  // The core's clock: the board's until the ticks drive it, then their sum.
  uint64_t CoreNanoseconds() const { return Now(); }
  // The earliest armed deadline as an instant of the board's clock; none while the
  // ticks drive the timers (their deadlines are on the core's own clock).
  std::optional<uint64_t> NextBoardDeadline() const;

 private:
  struct Event;
  struct Registration;
  // What an event's notification is for, for the timeline.
  std::string NotifyLabel(const Event& e) const;

  Event* Find(EFI_EVENT event) const;
  Registration* FindRegistration(void* registration) const;
  // Puts the event's notification at the back of its TPL's queue.
  void Enqueue(Event& event);
  // Marks the event signalled (its whole group, if it has one) and queues the
  // notifications; runs nothing.
  void MarkSignalled(Event& event);
  void MarkOne(Event& event);
  void Dequeue(Event& event);
  // Runs what the signals made runnable above the current TPL.
  void DispatchPending();
  // Fires the timers due at the earliest deadline at or before now; false when none is due.
  bool FireEarliest(uint64_t now);
  // Every timer due at or before now fires once, however many periods it missed.
  void FireAllDue(uint64_t now);
  uint64_t Now() const;

  DxeCore& core_;
  std::map<Event*, std::unique_ptr<Event>> events_;
  // Creation order, which is the order group members and timers are signalled in.
  std::vector<Event*> order_;
  std::vector<std::unique_ptr<Registration>> registrations_;
  std::array<std::deque<Event*>, TPL_HIGH_LEVEL + 1> queues_;
  uint64_t nextSerial_ = 1;
  bool timersDeferred_ = false;
  bool ticking_ = false;
  uint64_t coreNs_ = 0;
  uint64_t tickNs_ = 0;
  uint64_t waitLimitNs_ = 3600ull * 1'000'000'000ull;
};

// Fills the event slots of the boot services table.
void InstallEventServices(EFI_BOOT_SERVICES& services);

}  // namespace sim
