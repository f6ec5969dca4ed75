/*
 * Keeps a list of the boot's spans and a stack of those still open, whose top tells which image
 * runs now. Opening a span pushes onto open_, nested_ and callers_ together and closing one pops
 * all three, so they stay equally long and spans must close in reverse order of opening. Log
 * entries, trace accesses and waits take their image from that state.
 */
#include "Recorder.h"

#include <cstdarg>
#include <algorithm>
#include <cstdio>
#include <exception>

namespace sim {

namespace {
// Closer than this, two waits show as one: a prompt polls its keys around
// the clock's 2 ms update.
constexpr uint64_t kWaitJoinNs = 10'000'000;
}  // namespace

const char* SpanKindName(Recorder::SpanKind kind) {
  switch (kind) {
    case Recorder::SpanKind::Entry: return "entry";
    case Recorder::SpanKind::Notify: return "notify";
    case Recorder::SpanKind::Interrupt: return "interrupt";
  }
  return "?";
}

const char* WaitKindName(Recorder::WaitKind kind) {
  switch (kind) {
    case Recorder::WaitKind::Stall: return "stall";
    case Recorder::WaitKind::Event: return "wait for event";
    case Recorder::WaitKind::Prompt: return "prompt";
  }
  return "?";
}

Recorder::Recorder(BootLog& log, const uint64_t& clock) : log_(log), clock_(clock) { log_.SetClock(&clock_); }

void Recorder::Logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_.AddV(format, args);
  va_end(args);
}

void Recorder::Access(TracedAccess access) {
  // With no caller marked, or one outside the loaded images, the access is credited to the running
  // image.
  const char* image = caller_ != nullptr ? ImageAt(caller_) : nullptr;
  log_.AddAccess(std::move(access), image != nullptr ? image : RunningImage());
}

// A deque does not move its elements on emplace_back, so pointers handed out earlier stay valid as
// names are added.
const char* Recorder::Intern(const std::string& name) {
  for (const std::string& n : names_) {
    if (n == name) return n.c_str();
  }
  return names_.emplace_back(name).c_str();
}

void Recorder::ImageLoaded(const std::string& name, uintptr_t begin, uintptr_t end) {
  code_.push_back({begin, end, Intern(name)});
}

const char* Recorder::ImageAt(const void* code) const {
  const auto address = reinterpret_cast<uintptr_t>(code);
  for (const Code& c : code_) {
    if (address >= c.begin && address < c.end) return c.name;
  }
  return nullptr;
}

void Recorder::Open(const char* image, SpanKind kind, std::string what) {
  spans_.push_back({image, kind, std::move(what), clock_, clock_, 0, unsigned(open_.size()), false});
  open_.push_back(spans_.size() - 1);
  nested_.push_back(0);
  // The primitive that led here (a clock access whose time ran a timer, say)
  // is not the caller of what runs in the span.
  callers_.push_back(caller_);
  caller_ = nullptr;
  log_.SetImage(image);
}

void Recorder::Close(bool returned) {
  Span& span = spans_[open_.back()];
  span.end = clock_;
  span.returned = returned;
  const uint64_t took = span.end - span.start;
  // A span from 100 to 180 with 30 spent in inner spans gets own 50, and its parent is charged the
  // whole 80.
  span.own = took - std::min(took, nested_.back());
  open_.pop_back();
  nested_.pop_back();
  caller_ = callers_.back();
  callers_.pop_back();
  if (!nested_.empty()) nested_.back() += took;
  log_.SetImage(RunningImage());
}

Recorder::Scope::Scope(Recorder& recorder, const char* image, SpanKind kind, std::string what)
    : recorder_(recorder), open_(image != nullptr) {
  if (open_) recorder_.Open(image, kind, std::move(what));
}

Recorder::Scope::~Scope() {
  if (open_) recorder_.Close(std::uncaught_exceptions() == 0);
}

void Recorder::Waited(WaitKind kind, uint64_t start, uint64_t length) {
  if (length == 0) return;
  const char* image = RunningImage();
  if (!waits_.empty()) {
    Wait& last = waits_.back();
    if (last.kind == kind && last.image == image && start >= last.start + last.length &&
        start - (last.start + last.length) < kWaitJoinNs) {
      // The gap counts as waiting too: 2 ms from 0 joined with 1 ms from 5 makes one wait of 6 ms.
      last.length = start + length - last.start;
      return;
    }
  }
  waits_.push_back({image, kind, start, length});
}

// names_ is kept, so image names interned in an earlier boot remain valid pointers.
void Recorder::NewBoot() {
  code_.clear();
  spans_.clear();
  open_.clear();
  nested_.clear();
  callers_.clear();
  waits_.clear();
  caller_ = nullptr;
  log_.SetImage("");
}

}  // namespace sim
