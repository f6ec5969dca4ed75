// What a person watching the board wants to know about a boot: which image ran
// and what it returned, variables written, protocols installed, status and post
// codes reported, and what ended the boot. Kept as lines in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

class BootLog {
 public:
  void Add(std::string line);
  // Printf-style convenience.
  void Addf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  const std::vector<std::string>& Lines() const { return lines_; }
  std::string Text() const;
  bool Contains(const std::string& fragment) const;
  void Clear() { lines_.clear(); }
  // Called with each line as it is added (the command line prints it then, so
  // a boot that never ends still shows how far it came); the lines are kept all
  // the same.
  void SetSink(std::function<void(const std::string&)> sink) { sink_ = std::move(sink); }

  // One SetVariable: name, vendor, attributes, status, and the data (for a
  // rewrite of a large record, the bytes that changed).
  void VariableWrite(const std::string& name, const std::string& vendor, uint32_t attributes, const uint8_t* data,
                     size_t size, const std::vector<uint8_t>* before, const std::string& status);

 private:
  std::vector<std::string> lines_;
  std::function<void(const std::string&)> sink_;
};

}  // namespace sim
