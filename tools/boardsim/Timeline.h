// How boardsim shows a boot in time: the log with each entry's board time and,
// between its lines, the hardware trace; the trace as JSON lines for tools; a
// table of each driver's entry and notifications with the board time they
// took; the boot as Chrome trace events (Perfetto opens them) or as a picture
// (SVG), one row per image.
#pragma once

#include <iosfwd>
#include <string>

#include "board/BootLog.h"
#include "board/Recorder.h"

// The log as lines; with times, each starts with its board time in seconds, and
// the accesses recorded between them ("  [CaseOpenDxe] out8 0x0295 <- 0x4E
// hardware monitor: index 0x4E") are shown where they happened.
void PrintLog(const sim::BootLog& log, bool times, std::ostream& out);
// One entry of the log as PrintLog shows it, without the newline (for a printer
// that shows entries as they come).
std::string EntryText(const sim::BootLog& log, const sim::BootLogEntry& entry, bool times);
// One JSON object a line for every log line and access, in order.
bool WriteLogJson(const sim::BootLog& log, const std::string& path, std::string* error);
// "-- boot timeline --": per image, its entry and notifications (alike ones
// counted together), when they started, the board time they took and what of
// it was their own, and the stalls and prompt waits in them.
void PrintTimelineTable(const sim::Recorder& recorder, uint64_t bootEnd, std::ostream& out);
// FILE.svg: a picture; any other name: Chrome trace events JSON.
bool WriteTimeline(const sim::Recorder& recorder, uint64_t bootEnd, const std::string& path, std::string* error);
