#include "Events.h"

#include <DriverSupportLib/FirmwareServices.h>

#include <algorithm>
#include <limits>

#include "board/Board.h"
#include "Guid.h"

namespace sim {

namespace {

constexpr UINT32 kPlainTypeBits = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

// Both helpers stop at kNever instead of wrapping, since a wrapped deadline would lie in the past
// and fire at once. The division in SatMul tests for overflow before multiplying, and the zero
// test guards that division.
uint64_t SatAdd(uint64_t a, uint64_t b) { return a > kNever - b ? kNever : a + b; }
uint64_t SatMul(uint64_t a, uint64_t b) { return b != 0 && a > kNever / b ? kNever : a * b; }

}  // namespace

// Drivers hold the address of this object as their EFI_EVENT. The queued flag must mirror presence
// in the queue of notifyTpl, as Dequeue trusts it and skips the search when it is false.
struct EventState::Event {
  uint64_t serial;
  UINT32 type;
  EFI_TPL notifyTpl;
  EFI_EVENT_NOTIFY notify;
  void* context;
  std::optional<EFI_GUID> group;
  bool signalled = false;
  bool queued = false;
  // Timer: armed until cancelled or, for a relative timer, fired.
  bool armed = false;
  uint64_t deadline = 0;  // board nanoseconds
  uint64_t period = 0;    // 0: relative
};

// The object's address is the registration token given to the driver. The event pointer does not
// own anything, so Close has to drop the registrations of an event before freeing it.
struct EventState::Registration {
  struct Instance {
    EFI_HANDLE handle;
    uint64_t handleId;  // a handle's address may be reused once it is gone
    void* interface;
  };
  EFI_GUID protocol;
  Event* event;
  std::deque<Instance> fresh;  // installed since registration, not yet returned
};

EventState::EventState(DxeCore& core) : core_(core) {
  NameGuid(EFI_EVENT_GROUP_READY_TO_BOOT, "ReadyToBootGroup");
  NameGuid(EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES, "BeforeExitBootServicesGroup");
  NameGuid(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, "ExitBootServicesGroup");
}

// Defined here because the unique_ptrs held by the class need the complete Event and Registration
// types to delete them.
EventState::~EventState() = default;

// Deadlines are compared with this clock alone. The board's clock and the tick clock may drift
// apart once ticks drive the timers.
uint64_t EventState::Now() const { return ticking_ ? coreNs_ : core_.Owner().Nanoseconds(); }

// Compares the pointer with the known events without dereferencing it, so a closed or made-up
// event gives null instead of a read of freed memory.
EventState::Event* EventState::Find(EFI_EVENT event) const {
  auto it = events_.find(static_cast<Event*>(event));
  return it == events_.end() ? nullptr : it->first;
}

bool EventState::IsEvent(EFI_EVENT event) const { return event != nullptr && Find(event) != nullptr; }

// --- Creation and signalling ---------------------------------------------------------------

EFI_STATUS EventState::Create(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const void* context,
                              const EFI_GUID* group, EFI_EVENT* event) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  std::optional<EFI_GUID> joined;
  if (group != nullptr) joined = *group;
  // Compared as whole values, since these two types contain bits outside the plain set. Both
  // include EVT_NOTIFY_SIGNAL, so the later test demands a notification function and level for
  // them too.
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    // These types name their group themselves.
    if (group != nullptr) return EFI_INVALID_PARAMETER;
    joined = type == EVT_SIGNAL_EXIT_BOOT_SERVICES ? EFI_EVENT_GROUP_EXIT_BOOT_SERVICES
                                                   : EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE;
  } else if ((type & ~kPlainTypeBits) != 0 || ((type & EVT_NOTIFY_WAIT) && (type & EVT_NOTIFY_SIGNAL))) {
    return EFI_INVALID_PARAMETER;
  }
  const bool notifies = (type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0;
  // The level must lie strictly between TPL_APPLICATION and TPL_HIGH_LEVEL. This also keeps it a
  // valid index into the queues and leaves level 0 free to mean that nothing is pending.
  if (notifies && (notify == nullptr || notifyTpl <= TPL_APPLICATION || notifyTpl >= TPL_HIGH_LEVEL)) {
    return EFI_INVALID_PARAMETER;
  }
  auto created = std::make_unique<Event>();
  created->serial = nextSerial_++;
  created->type = type;
  // For a type without a notification, the level and function passed in are dropped rather than
  // rejected.
  created->notifyTpl = notifies ? notifyTpl : 0;
  created->notify = notifies ? notify : nullptr;
  created->context = const_cast<void*>(context);
  created->group = joined;
  Event* e = created.get();
  // events_ owns the event, while order_ remembers the order of creation. Walking order_ makes
  // group members and timers due together get marked in a repeatable order, which addresses would
  // not give.
  events_.emplace(e, std::move(created));
  order_.push_back(e);
  *event = e;
  return EFI_SUCCESS;
}

// Removing the event first keeps it in its queue at most once. Signalling an event that is already
// waiting therefore moves it to the back instead of running it twice.
void EventState::Enqueue(Event& e) {
  Dequeue(e);
  queues_[e.notifyTpl].push_back(&e);
  e.queued = true;
}

void EventState::Dequeue(Event& e) {
  if (!e.queued) return;
  std::erase(queues_[e.notifyTpl], &e);
  e.queued = false;
}

void EventState::MarkOne(Event& e) {
  e.signalled = true;
  // An event with a wait notification is not queued here: its function runs when Check asks about
  // it. An event without a notification just keeps the flag.
  if (e.type & EVT_NOTIFY_SIGNAL) Enqueue(e);
}

// One member's signal reaches the whole group, including members already signalled. It marks and
// queues without running anything, so order_ cannot change under the loop.
void EventState::MarkSignalled(Event& e) {
  if (!e.group) {
    MarkOne(e);
    return;
  }
  const EFI_GUID group = *e.group;
  for (Event* member : order_) {
    if (member->group && SameGuid(*member->group, group)) MarkOne(*member);
  }
}

// Notifications may run here and may close or create events. For that reason the loops over order_
// and registrations_ in this class finish marking before this is called, and nothing afterwards
// relies on an event pointer obtained earlier.
void EventState::DispatchPending() { core_.DispatchPending(); }

EFI_STATUS EventState::Signal(EFI_EVENT event) {
  Event* e = Find(event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  // A signal that is still pending is not repeated.
  if (!e->signalled) MarkSignalled(*e);
  DispatchPending();
  return EFI_SUCCESS;
}

void EventState::SignalGroup(const EFI_GUID& group) {
  size_t members = 0;
  for (Event* e : order_) {
    if (e->group && SameGuid(*e->group, group)) {
      MarkOne(*e);
      ++members;
    }
  }
  core_.Record().Logf("  signal event group %s (%zu events)", GuidName(group).c_str(), members);
  DispatchPending();
}

// Removes each raw pointer to the event, from its queue, the registrations and order_, before
// events_ frees it. A notification that was still queued is dropped and never runs.
EFI_STATUS EventState::Close(EFI_EVENT event) {
  Event* e = Find(event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  Dequeue(*e);
  std::erase_if(registrations_, [&](const auto& r) { return r->event == e; });
  std::erase(order_, e);
  events_.erase(e);
  return EFI_SUCCESS;
}

// A successful check consumes the signal, so a second one reports EFI_NOT_READY until the event is
// signalled again. Events with a signal notification are refused, because their signal is consumed
// by the notification.
EFI_STATUS EventState::Check(EFI_EVENT event) {
  Event* e = Find(event);
  if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  if (!e->signalled && (e->type & EVT_NOTIFY_WAIT)) {
    // The wait notification is how such an event finds out whether to signal itself.
    Enqueue(*e);
    DispatchPending();
    // The dispatch may have freed the event, so the old pointer cannot be read until this lookup
    // confirms it.
    e = Find(event);
    if (e == nullptr) return EFI_INVALID_PARAMETER;  // closed by its own notification
  }
  if (!e->signalled) return EFI_NOT_READY;
  e->signalled = false;
  return EFI_SUCCESS;
}

// Scans from the top so that the more urgent level wins. The queues need an entry for
// TPL_HIGH_LEVEL itself, although Create admits no event at that level.
EFI_TPL EventState::HighestPending() const {
  for (EFI_TPL level = TPL_HIGH_LEVEL; level > 0; --level) {
    if (!queues_[level].empty()) return level;
  }
  return 0;
}

std::string EventState::NotifyLabel(const Event& e) const {
  if (e.group) return GuidName(*e.group);
  for (const auto& r : registrations_) {
    if (r->event == &e) return GuidName(r->protocol);
  }
  if (e.type & EVT_TIMER) return e.period != 0 ? "periodic timer" : "timer";
  return "event";
}

void EventState::RunOneNotify(EFI_TPL level) {
  if (level >= queues_.size() || queues_[level].empty()) return;
  Event* e = queues_[level].front();
  queues_[level].pop_front();
  e->queued = false;
  // A signal notification consumes the signal; a wait event keeps it for CheckEvent.
  if (e->type & EVT_NOTIFY_SIGNAL) e->signalled = false;
  // The function may close its own event: nothing of it is touched afterwards.
  const EFI_EVENT_NOTIFY notify = e->notify;
  void* const context = e->context;
  // On the timeline: a notification of an image's code, named by what it waits for.
  Recorder& recorder = core_.Record();
  const char* image = recorder.ImageAt(reinterpret_cast<const void*>(notify));
  Recorder::Scope span(recorder, image, Recorder::SpanKind::Notify, image != nullptr ? NotifyLabel(*e) : std::string());
  notify(e, context);
}

// --- Waiting -------------------------------------------------------------------------------

EFI_STATUS EventState::Wait(UINTN count, EFI_EVENT* list, UINTN* index) {
  if (count == 0 || list == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
  if (core_.Tpl() != TPL_APPLICATION) return EFI_UNSUPPORTED;
  Board& board = core_.Owner();
  uint64_t waited = 0;
  for (;;) {
    bool polled = false;
    for (UINTN i = 0; i < count; ++i) {
      const Event* e = Find(list[i]);
      if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL)) {
        *index = i;
        return EFI_INVALID_PARAMETER;
      }
      if (e->type & EVT_NOTIFY_WAIT) polled = true;
      const EFI_STATUS status = Check(list[i]);
      if (status != EFI_NOT_READY) {
        *index = i;
        return status;
      }
    }
    if (waited >= waitLimitNs_) {
      // A real board would hang here; the simulated one says so and stops.
      core_.Record().Logf("  WaitForEvent: nothing signalled in %llu ms of virtual time",
                          static_cast<unsigned long long>(waited / 1'000'000));
      board.Halt("WaitForEvent never satisfied");
    }
    // Jump straight to the next moment anything can change.
    uint64_t step = waitLimitNs_ - waited;
    if (polled) step = std::min(step, kWaitPollNs);
    if (const auto due = NextDeadline()) {
      uint64_t toDue = *due > Now() ? *due - Now() : 0;
      // On the ticks' clock a deadline is reached only by a tick: never step by
      // less than one, or a deadline just ahead would be stepped towards forever.
      if (ticking_) toDue = std::max(toDue, tickNs_);
      step = std::min(step, toDue);
    }
    const uint64_t at = board.Nanoseconds();
    board.AdvanceTime(step);
    core_.Record().Waited(Recorder::WaitKind::Event, at, step);
    waited += step;
  }
}

// --- Timers ------------------------------------------------------------------------------------

EFI_STATUS EventState::SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime) {
  Event* e = Find(event);
  if (e == nullptr || !(e->type & EVT_TIMER) || type > TimerRelative) return EFI_INVALID_PARAMETER;
  if (type == TimerCancel) {
    e->armed = false;
    return EFI_SUCCESS;
  }
  // The trigger time comes in units of 100 ns: 10,000 becomes 1,000,000 ns, or 1 ms.
  const uint64_t span = SatMul(triggerTime, 100);
  if (type == TimerPeriodic) {
    // A period shorter than the timer tick, zero included, is raised to one tick. That keeps it
    // non-zero, which matters because a period of 0 marks a relative timer and FireAllDue divides
    // by it.
    e->period = std::max(span, kTimerTickNs);
    e->deadline = SatAdd(Now(), e->period);
  } else {
    e->period = 0;
    // A zero delay means the next tick. Other short delays are kept as they are.
    e->deadline = SatAdd(Now(), span == 0 ? kTimerTickNs : span);
  }
  // A deadline that saturated can never be reached, so the timer counts as not armed and
  // NextDeadline passes over it.
  e->armed = e->deadline != kNever;
  return EFI_SUCCESS;
}

std::optional<uint64_t> EventState::NextDeadline() const {
  std::optional<uint64_t> earliest;
  for (const Event* e : order_) {
    if (e->armed && (!earliest || e->deadline < *earliest)) earliest = e->deadline;
  }
  return earliest;
}

// Handles a single instant per call and moves a periodic timer on by one period. After a jump from
// 0 to 35 ms, a 10 ms timer thus expires at 10, 20 and 30 ms in separate calls, with a dispatch
// after each.
bool EventState::FireEarliest(uint64_t now) {
  const std::optional<uint64_t> due = NextDeadline();
  if (!due || *due > now) return false;
  // Every timer due at the same instant fires before any notification runs.
  for (Event* e : order_) {
    if (!e->armed || e->deadline != *due) continue;
    if (e->period != 0) {
      e->deadline = SatAdd(e->deadline, e->period);
      e->armed = e->deadline != kNever;
    } else {
      e->armed = false;
    }
    // An earlier signal that nobody has consumed absorbs this expiry. The flag may also have been
    // set a moment ago by another timer of the same group.
    if (!e->signalled) MarkSignalled(*e);
  }
  return true;
}

void EventState::TimeAdvanced(uint64_t) {
  // Once ticks drive the timers, the board's clock alone moves none of them.
  if (ticking_) return;
  // The timer tick is an interrupt: blocked at TPL_HIGH_LEVEL until the TPL drops.
  if (core_.Tpl() >= TPL_HIGH_LEVEL) {
    timersDeferred_ = true;
    return;
  }
  // Notifications may move the clock themselves, so the time is read afresh.
  while (FireEarliest(Now())) DispatchPending();
}

// Gives each due timer one expiry however many periods have gone by, in contrast to FireEarliest.
// It dispatches nothing itself.
void EventState::FireAllDue(uint64_t now) {
  for (Event* e : order_) {
    if (!e->armed || e->deadline > now) continue;
    if (e->period != 0) {
      // Counts the periods passed, so the new deadline lands after now and stays on the original
      // grid. With a deadline at 10 ms, a period of 10 ms and now at 35 ms, 3 periods are skipped
      // and the next deadline is 40 ms.
      const uint64_t missed = (now - e->deadline) / e->period + 1;
      e->deadline = SatAdd(e->deadline, SatMul(missed, e->period));
      e->armed = e->deadline != kNever;
    } else {
      e->armed = false;
    }
    if (!e->signalled) MarkSignalled(*e);
  }
}

// Does nothing unless TimeAdvanced was blocked earlier. It only marks and queues, so the caller
// still has to dispatch.
void EventState::CatchUpTimers() {
  if (!timersDeferred_ || ticking_) return;
  timersDeferred_ = false;
  // Ticks lost while the tick was blocked collapse into one signal per timer.
  FireAllDue(Now());
}

// A one-way switch: later calls are ignored, their period included. Deadlines already set keep
// their meaning because the new clock starts at the old one's value.
void EventState::StartTicking(uint64_t periodNs) {
  if (ticking_) return;
  // The clock carries on from where the board's left it.
  coreNs_ = core_.Owner().Nanoseconds();
  tickNs_ = periodNs;
  ticking_ = true;
  timersDeferred_ = false;
}

void EventState::Tick(uint64_t elapsedNs) {
  coreNs_ = SatAdd(coreNs_, elapsedNs);
  // Remembers the latest tick length as the smallest step for Wait. A tick of zero length leaves
  // the old value, as a step of 0 would get a waiting loop nowhere.
  if (elapsedNs != 0) tickNs_ = elapsedNs;
  // A tick sees at most one expiry per timer; what it made ready runs once the
  // TPL drops below the notifications' level (the tick runs at TPL_HIGH_LEVEL).
  FireAllDue(coreNs_);
  DispatchPending();
}

// Reports nothing once ticks drive the timers, because reaching a deadline on the board's clock
// would no longer fire anything.
std::optional<uint64_t> EventState::NextBoardDeadline() const {
  if (ticking_) return std::nullopt;
  return NextDeadline();
}

// --- Protocol notify -----------------------------------------------------------------------------

EFI_STATUS EventState::RegisterProtocolNotify(const EFI_GUID& protocol, EFI_EVENT event, void** registration) {
  Event* e = Find(event);
  if (e == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  auto created = std::make_unique<Registration>();
  created->protocol = protocol;
  created->event = e;
  *registration = created.get();
  registrations_.push_back(std::move(created));
  return EFI_SUCCESS;
}

// Each matching registration gets its own copy of the instance, and the dispatch waits until all
// have theirs, so a notification can already collect it. An event still signalled is not marked
// again, but the instance is queued all the same.
void EventState::ProtocolInstalled(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
  const uint64_t handleId = core_.Handles().IdOf(handle);
  bool signalled = false;
  for (const auto& r : registrations_) {
    if (!SameGuid(r->protocol, guid)) continue;
    r->fresh.push_back({handle, handleId, interface});
    if (!r->event->signalled) MarkSignalled(*r->event);
    signalled = true;
  }
  if (signalled) DispatchPending();
}

bool EventState::Watched(const EFI_GUID& protocol) const {
  for (const auto& r : registrations_) {
    if (SameGuid(r->protocol, protocol)) return true;
  }
  return false;
}

EventState::Registration* EventState::FindRegistration(void* registration) const {
  for (const auto& r : registrations_) {
    if (r.get() == registration) return r.get();
  }
  return nullptr;
}

// Drops stale instances from the front until it meets one that is still installed, so true means
// that the front entry can be returned.
bool EventState::HasNextByRegistration(void* registration) {
  Registration* r = FindRegistration(registration);
  if (r == nullptr) return false;
  // Instances uninstalled since their arrival are skipped.
  while (!r->fresh.empty()) {
    const Registration::Instance& next = r->fresh.front();
    const ProtocolEntry* entry = core_.Handles().Find(next.handle, r->protocol);
    // The id catches a new handle at a reused address, and the interface catches a protocol that
    // was removed and installed again with another pointer.
    if (core_.Handles().IdOf(next.handle) == next.handleId && entry != nullptr && entry->interface == next.interface) {
      return true;
    }
    r->fresh.pop_front();
  }
  return false;
}

// Takes instances from the same queue as NextHandleByRegistration, so one returned by either
// function is not returned by the other.
EFI_STATUS EventState::LocateByRegistration(const EFI_GUID&, void* registration, void** interface) {
  // As on a real core, the registration names the protocol.
  if (!HasNextByRegistration(registration)) return EFI_NOT_FOUND;
  // Cannot be null, as HasNextByRegistration has just found the same token and nothing has run in
  // between.
  Registration* r = FindRegistration(registration);
  *interface = r->fresh.front().interface;
  r->fresh.pop_front();
  return EFI_SUCCESS;
}

EFI_STATUS EventState::NextHandleByRegistration(void* registration, EFI_HANDLE* handle) {
  if (!HasNextByRegistration(registration)) return EFI_NOT_FOUND;
  Registration* r = FindRegistration(registration);
  *handle = r->fresh.front().handle;
  r->fresh.pop_front();
  return EFI_SUCCESS;
}

// --- The boot services table ----------------------------------------------------------------------

namespace {

EventState& Events() { return Board::Active().Core().Events(); }
bool Injected(const char* service, EFI_STATUS* status) { return Board::Active().Injected(service, status); }

EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, void* context,
                              EFI_EVENT* event) {
  EFI_STATUS status;
  // Comes before any argument is checked, so an injected status wins even over invalid arguments.
  if (Injected("CreateEvent", &status)) return status;
  return Events().Create(type, notifyTpl, notify, context, nullptr, event);
}

EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const void* context,
                                const EFI_GUID* group, EFI_EVENT* event) {
  EFI_STATUS status;
  if (Injected("CreateEventEx", &status)) return status;
  return Events().Create(type, notifyTpl, notify, context, group, event);
}

EFI_STATUS EFIAPI SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime) {
  EFI_STATUS status;
  if (Injected("SetTimer", &status)) return status;
  return Events().SetTimer(event, type, triggerTime);
}

EFI_STATUS EFIAPI WaitForEvent(UINTN count, EFI_EVENT* events, UINTN* index) {
  return Events().Wait(count, events, index);
}
EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event) { return Events().Signal(event); }
EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event) { return Events().Close(event); }
EFI_STATUS EFIAPI CheckEvent(EFI_EVENT event) { return Events().Check(event); }

EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event, void** registration) {
  // Tested before the call because the pointer is dereferenced to pass the GUID by reference.
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status;
  if (Injected("RegisterProtocolNotify", &status)) return status;
  return Events().RegisterProtocolNotify(*protocol, event, registration);
}

}  // namespace

// Fills in the event entries alone and leaves the rest of the table as it is.
void InstallEventServices(EFI_BOOT_SERVICES& bs) {
  bs.CreateEvent = CreateEvent;
  bs.CreateEventEx = CreateEventEx;
  bs.SetTimer = SetTimer;
  bs.WaitForEvent = WaitForEvent;
  bs.SignalEvent = SignalEvent;
  bs.CloseEvent = CloseEvent;
  bs.CheckEvent = CheckEvent;
  bs.RegisterProtocolNotify = RegisterProtocolNotify;
}

}  // namespace sim
