// The downloaded file, written while the download runs: each progress report
// follows bytes that just landed in the driver's buffer and are still in the
// processor's caches, so they go out from there instead of from cold memory
// once the whole file is in. They go to a temporary file beside the output,
// renamed over it only when the download succeeded, so a failed download leaves
// an existing file as it was; a device or pipe is written in place.
#pragma once

#include <cstdint>
#include <string>

class StreamedOutput {
 public:
  StreamedOutput() = default;
  StreamedOutput(const StreamedOutput&) = delete;
  StreamedOutput& operator=(const StreamedOutput&) = delete;
  ~StreamedOutput() { Abandon(); }

  // false when the file cannot be created.
  bool Open(const std::string& path);
  // The caller's buffer pointer that the driver fills in before any data comes.
  void Watch(void* const* buffer) { buffer_ = buffer; }
  // Writes the bytes received since the last call.
  void CatchUp(uint64_t received);
  // Writes the rest and puts the file in place: true when every byte is there.
  bool Finish(uint64_t total);
  // Leaves nothing behind (a no-op after Finish).
  void Abandon();

 private:
  std::string path_;
  std::string temporary_;  // empty when writing in place
  int fd_ = -1;
  void* const* buffer_ = nullptr;
  uint64_t written_ = 0;
  bool failed_ = false;
};
