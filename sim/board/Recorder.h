// The one place the board's parts report to: the DXE core, the stand-ins and the
// buses write the log, the hardware trace and the boot's timeline here, and
// learn from it the board time and the image whose code is running. It knows the
// clock and the loaded images' code, not the board, so a device model or a
// stand-in includes this header and nothing of the board around it.
//
// The trace costs one test of a flag per access when nobody asked for it.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "BootLog.h"

namespace sim {

class Recorder : public AccessTrace {
 public:
  Recorder(BootLog& log, const uint64_t& clock);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Board nanoseconds since power-on.
  uint64_t Now() const { return clock_; }
  // The image whose entry, notification or interrupt handler runs now; "" when
  // the board's own code (the boot manager, a stand-in called by the board) does.
  const char* RunningImage() const { return open_.empty() ? "" : spans_[open_.back()].image; }

  // --- The log ---------------------------------------------------------------
  void Log(std::string line) { log_.Add(std::move(line)); }
  void Logf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  BootLog& Book() { return log_; }

  // --- The trace -------------------------------------------------------------
  // Accesses go into the log only while tracing (off unless asked for).
  void SetTracing(bool on) { tracing_ = on; }
  // An access as a bus saw it. Its image is the one whose code called the
  // primitive (see FromCode), else the running one.
  void Access(TracedAccess access) override;
  // Marks the code that called into the board's hardware for as long as it
  // lives: a host primitive of an image passes its return address.
  class FromCode {
   public:
    FromCode(Recorder& recorder, const void* code) : recorder_(recorder), saved_(recorder.caller_) {
      recorder.caller_ = code;
    }
    ~FromCode() { recorder_.caller_ = saved_; }
    FromCode(const FromCode&) = delete;
    FromCode& operator=(const FromCode&) = delete;

   private:
    Recorder& recorder_;
    const void* saved_;
  };

  // --- Images ----------------------------------------------------------------
  // The code of a loaded image lies in [begin, end).
  void ImageLoaded(const std::string& name, uintptr_t begin, uintptr_t end);
  // The image whose code holds address; nullptr for the board's own code.
  const char* ImageAt(const void* code) const;
  // An image name that lives as long as the recorder.
  const char* Intern(const std::string& name);

  // --- The timeline ----------------------------------------------------------
  enum class SpanKind : uint8_t { Entry, Notify, Interrupt };
  // One run of an image's code the board started: its entry point, an event
  // notification, an interrupt handler. own leaves out the spans nested in it.
  struct Span {
    const char* image;
    SpanKind kind;
    std::string what;
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t own = 0;
    unsigned depth = 0;     // spans open around it
    bool returned = false;  // false: the boot ended inside it
  };
  // A span for as long as it lives; none when image is nullptr.
  class Scope {
   public:
    Scope(Recorder& recorder, const char* image, SpanKind kind, std::string what);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Recorder& recorder_;
    bool open_;
  };
  // Board time spent waiting: a Stall, WaitForEvent, a prompt polling its keys.
  enum class WaitKind : uint8_t { Stall, Event, Prompt };
  struct Wait {
    const char* image;
    WaitKind kind;
    uint64_t start;
    uint64_t length;
  };
  // The clock moved length from start while code waited; waits of one kind and
  // image less than 10 ms apart make one.
  void Waited(WaitKind kind, uint64_t start, uint64_t length);
  const std::vector<Span>& Spans() const { return spans_; }
  const std::vector<Wait>& Waits() const { return waits_; }

  // A new boot: its images, spans and waits start afresh (the log does not).
  void NewBoot();

 private:
  struct Code {
    uintptr_t begin;
    uintptr_t end;
    const char* name;
  };
  void Open(const char* image, SpanKind kind, std::string what);
  void Close(bool returned);

  BootLog& log_;
  const uint64_t& clock_;
  const void* caller_ = nullptr;
  std::deque<std::string> names_;
  std::vector<Code> code_;
  std::vector<Span> spans_;
  std::vector<size_t> open_;
  std::vector<uint64_t> nested_;      // per open span: the time of the spans inside it
  std::vector<const void*> callers_;  // per open span: the caller before it opened
  std::vector<Wait> waits_;
};

const char* SpanKindName(Recorder::SpanKind kind);
const char* WaitKindName(Recorder::WaitKind kind);

}  // namespace sim
