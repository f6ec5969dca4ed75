// What a person watching the board wants to know about a boot: which image ran
// and what it returned, variables written, protocols installed, status and post
// codes reported, and what ended the boot. Kept as entries in order, each with
// the board time it was made at and the image whose code was running: the log's
// lines and, when a trace is asked for, every hardware access between them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hw/AccessTrace.h"

namespace sim {

struct BootLogEntry {
  enum class Kind : uint8_t { Line, Access };
  Kind kind = Kind::Line;
  uint64_t time = 0;       // board nanoseconds
  const char* image = "";  // the image whose code ran (for an access: made it); "" for the board's own
  size_t index = 0;        // into Lines() or Accesses()
};

class BootLog {
 public:
  void Add(std::string line);
  // Printf-style convenience.
  void Addf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void AddV(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  // An access, made by the code of image at the time now.
  void AddAccess(TracedAccess access, const char* image);

  // The log's lines only, without the trace between them.
  const std::vector<std::string>& Lines() const { return lines_; }
  const std::vector<TracedAccess>& Accesses() const { return accesses_; }
  // Lines and accesses in the order they happened.
  const std::vector<BootLogEntry>& Entries() const { return entries_; }
  std::string Text() const;
  bool Contains(const std::string& fragment) const;
  void Clear();
  // Called with each entry, line or access, as it is added (the command line
  // prints it then, so a boot that never ends still shows how far it came); the
  // entries are kept all the same.
  void SetSink(std::function<void(const BootLog&, const BootLogEntry&)> sink) { sink_ = std::move(sink); }

  // Where new entries take their time and image from (the recorder's).
  void SetClock(const uint64_t* nanoseconds) { clock_ = nanoseconds; }
  void SetImage(const char* image) { image_ = image; }

  // One SetVariable: name, vendor, attributes, status, and the data (for a
  // rewrite of a large record, the bytes that changed).
  void VariableWrite(const std::string& name, const std::string& vendor, uint32_t attributes, const uint8_t* data,
                     size_t size, const std::vector<uint8_t>* before, const std::string& status);

 private:
  uint64_t Now() const { return clock_ != nullptr ? *clock_ : 0; }

  std::vector<std::string> lines_;
  std::vector<TracedAccess> accesses_;
  std::vector<BootLogEntry> entries_;
  const uint64_t* clock_ = nullptr;
  const char* image_ = "";
  std::function<void(const BootLog&, const BootLogEntry&)> sink_;
};

}  // namespace sim
