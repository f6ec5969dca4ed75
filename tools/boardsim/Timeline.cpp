/*
 * Presents what a boot recorded: the log as text or as JSON lines, and the timeline as a table, a
 * Chrome trace or an SVG drawing. Times come in as nanoseconds of board time and are scaled only
 * when they are printed. The timeline views group spans and waits by image, and Rows fixes the
 * order of the images for the trace and the drawing. Image names from the recorder are compared as
 * pointers there, not as text, so one image must keep one pointer throughout a recording.
 */
#include "Timeline.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <ostream>
#include <vector>

namespace {

using sim::Recorder;

// Padded to a fixed width so that log stamps line up: 1500000000 ns gives 1.500000 with three
// spaces before it.
std::string Seconds(uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%11.6f", double(ns) / 1e9);
  return text;
}

// Three decimals round to the microsecond: 1234567 ns gives 1.235.
std::string Millis(uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", double(ns) / 1e6);
  return text;
}

// digits is a minimum: 0x1F0 with 4 digits gives 0x01F0, and a longer value is not cut.
std::string Hex(uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  // Taken as unsigned so that bytes from 0x80 up do not compare as below 0x20; they pass through
  // unchanged, which keeps UTF-8 text whole.
  for (const unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04X", c);
          out += escape;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

std::string XmlText(const std::string& text) {
  // The text is escaped in one pass, so the ampersand of an entity just written is not escaped
  // again: "a<b" gives a&lt;b.
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string AccessText(const sim::TracedAccess& a) {
  std::string text = sim::Describe(a);
  if (a.device[0] == '\0') return text + "  (no device)";
  text += "  ";
  text += a.device;
  if (!a.meaning.empty()) text += ": " + a.meaning;
  return text;
}

// The images in the order they first ran, each a row.
std::vector<const char*> Rows(const Recorder& recorder) {
  std::vector<const char*> rows;
  auto add = [&](const char* image) {
    if (image[0] != '\0' && std::find(rows.begin(), rows.end(), image) == rows.end()) rows.push_back(image);
  };
  // Spans go first, so an image that has only waits gets its row after all those with spans. An
  // empty name gets no row.
  for (const Recorder::Span& s : recorder.Spans()) add(s.image);
  for (const Recorder::Wait& w : recorder.Waits()) add(w.image);
  return rows;
}

// Per image, the board time its own code held the boot.
std::map<const char*, uint64_t> OwnTime(const Recorder& recorder) {
  // Adds up own and not the span lengths, which the table shows separately as time taken. The keys
  // are pointers, so the map's order is not alphabetical and should not be relied on.
  std::map<const char*, uint64_t> own;
  for (const Recorder::Span& s : recorder.Spans()) own[s.image] += s.own;
  return own;
}

}  // namespace

std::string EntryText(const sim::BootLog& log, const sim::BootLogEntry& e, bool times) {
  std::string text = times ? "[" + Seconds(e.time) + "] " : std::string();
  // One index serves two lists: the kind tells whether it counts in Lines() or in Accesses().
  if (e.kind == sim::BootLogEntry::Kind::Line) return text + log.Lines()[e.index];
  return text + "  [" + (e.image[0] != '\0' ? e.image : "board") + "] " + AccessText(log.Accesses()[e.index]);
}

void PrintLog(const sim::BootLog& log, bool times, std::ostream& out) {
  for (const sim::BootLogEntry& e : log.Entries()) out << EntryText(log, e, times) << '\n';
}

bool WriteLogJson(const sim::BootLog& log, const std::string& path, std::string* error) {
  std::ofstream file(path, std::ios::trunc);
  if (!file) {
    *error = "cannot write " + path;
    return false;
  }
  // Writes one complete object per line and no enclosing array, so a reader can take the entries
  // one at a time. Both kinds begin with the time and the image.
  for (const sim::BootLogEntry& e : log.Entries()) {
    file << "{\"time_ns\":" << e.time << ",\"image\":" << JsonString(e.image);
    if (e.kind == sim::BootLogEntry::Kind::Line) {
      file << ",\"kind\":\"log\",\"text\":" << JsonString(log.Lines()[e.index]) << "}\n";
      continue;
    }
    const sim::TracedAccess& a = log.Accesses()[e.index];
    // Port addresses need 4 hex digits and memory addresses get at least 8. Values get two digits
    // per byte of width, so a 2-byte access that moved 5 prints 0x0005.
    const int digits = a.space == sim::TracedAccess::Space::Port ? 4 : 8;
    file << ",\"kind\":\"access\",\"space\":\"" << sim::SpaceName(a.space) << "\",\"op\":\""
         << (a.write ? "write" : "read") << "\",\"address\":\"" << Hex(a.address, digits)
         << "\",\"width\":" << unsigned(a.width) << ",\"value\":\"" << Hex(a.value, 2 * a.width)
         << "\",\"device\":" << JsonString(a.device) << ",\"meaning\":" << JsonString(a.meaning)
         << ",\"text\":" << JsonString(sim::Describe(a)) << "}\n";
  }
  // The stream buffers its output, so a full disk may show only at the flush; the test has to come
  // after it.
  file.flush();
  if (!file) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

void PrintTimelineTable(const Recorder& recorder, uint64_t bootEnd, std::ostream& out) {
  struct Row {
    const char* image;
    Recorder::SpanKind kind;
    std::string what;
    unsigned count = 0;
    uint64_t first = 0;
    uint64_t took = 0;
    uint64_t own = 0;
    bool returned = true;
  };
  std::vector<Row> rows;
  for (const Recorder::Span& s : recorder.Spans()) {
    // Runs of the same image, kind and name share a row. The linear search keeps the rows in the
    // order of their first span, which a map would lose.
    auto it = std::find_if(rows.begin(), rows.end(),
                           [&](const Row& r) { return r.image == s.image && r.kind == s.kind && r.what == s.what; });
    // The count starts at 0 because the line below counts this span too. The start time stays that
    // of the first span, while the rest adds up: two runs of 2 ms and 3 ms show a count of 2 and 5
    // ms taken.
    if (it == rows.end()) it = rows.insert(rows.end(), Row{s.image, s.kind, s.what, 0, s.start});
    ++it->count;
    it->took += s.end - s.start;
    it->own += s.own;
    // One run that did not return marks the whole row, however many others did.
    it->returned = it->returned && s.returned;
  }
  out << "-- boot timeline: board time " << Millis(bootEnd) << " ms --\n";
  char line[256];
  std::snprintf(line, sizeof line, "  %-18s %-34s %5s %12s %12s %12s\n", "image", "run", "count", "start (s)",
                "took (ms)", "own (ms)");
  out << line;
  for (const Row& r : rows) {
    std::string what =
        std::string(sim::SpanKindName(r.kind)) + (r.kind == Recorder::SpanKind::Entry ? "" : " " + r.what);
    if (!r.returned) what += " (did not return)";
    std::snprintf(line, sizeof line, "  %-18s %-34s %5u %12.6f %12s %12s\n", r.image, what.c_str(), r.count,
                  double(r.first) / 1e9, Millis(r.took).c_str(), Millis(r.own).c_str());
    out << line;
  }
  // The waits inside them, per image and kind.
  std::map<std::pair<std::string, std::string>, std::pair<unsigned, uint64_t>> waits;
  // Keyed by text here, so these rows come out sorted by image and then by kind. They print an
  // empty start column, as a sum of waits has no single start, and their total goes under the time
  // taken.
  for (const Recorder::Wait& w : recorder.Waits()) {
    auto& [count, total] = waits[{w.image[0] != '\0' ? w.image : "board", sim::WaitKindName(w.kind)}];
    ++count;
    total += w.length;
  }
  for (const auto& [key, value] : waits) {
    std::snprintf(line, sizeof line, "  %-18s %-34s %5u %12s %12s\n", key.first.c_str(), ("  " + key.second).c_str(),
                  value.first, "", Millis(value.second).c_str());
    out << line;
  }
  const auto own = OwnTime(recorder);
  const auto most =
      std::max_element(own.begin(), own.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  // With no spans max_element gives end(), which must not be dereferenced, and a longest time of 0
  // names nobody.
  if (most != own.end() && most->second > 0) {
    out << "  held longest by " << most->first << ": " << Millis(most->second) << " ms of its own code\n";
  }
}

namespace {

bool WriteChromeTrace(const Recorder& recorder, uint64_t bootEnd, std::ofstream& file) {
  const std::vector<const char*> rows = Rows(recorder);
  auto tid = [&](const char* image) {
    // Thread 0 is the row of the boot itself, and the images take 1 upwards in the order of Rows.
    // The empty name is handled first because Rows leaves it out and the search would run off the
    // end to a number that no row has.
    return image[0] == '\0' ? 0 : int(std::find(rows.begin(), rows.end(), image) - rows.begin()) + 1;
  };
  auto us = [](uint64_t ns) {
    char text[32];
    // The trace format counts in microseconds, and three decimals keep the nanoseconds: 1234567 ns
    // gives 1234.567.
    std::snprintf(text, sizeof text, "%.3f", double(ns) / 1e3);
    return std::string(text);
  };
  file << "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n";
  file << "{\"ph\":\"M\",\"pid\":1,\"tid\":0,\"name\":\"process_name\",\"args\":{\"name\":\"board\"}},\n";
  file << "{\"ph\":\"M\",\"pid\":1,\"tid\":0,\"name\":\"thread_name\",\"args\":{\"name\":\"boot\"}},\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    file << "{\"ph\":\"M\",\"pid\":1,\"tid\":" << i + 1
         << ",\"name\":\"thread_name\",\"args\":{\"name\":" << JsonString(rows[i]) << "}},\n";
    // Viewers may sort threads in their own way; the index asks for the order in which the images
    // appear in Rows.
    file << "{\"ph\":\"M\",\"pid\":1,\"tid\":" << i + 1
         << ",\"name\":\"thread_sort_index\",\"args\":{\"sort_index\":" << i + 1 << "}},\n";
  }
  // This bar is always written, so the lines before it can end in a comma, and it ends without
  // one. Each later event brings its own comma in front, which keeps the array valid even when
  // there are no spans or waits.
  file << "{\"ph\":\"X\",\"pid\":1,\"tid\":0,\"cat\":\"boot\",\"name\":\"boot\",\"ts\":0,\"dur\":" << us(bootEnd)
       << "}";
  for (const Recorder::Span& s : recorder.Spans()) {
    const std::string name =
        s.kind == Recorder::SpanKind::Entry ? "entry" : std::string(sim::SpanKindName(s.kind)) + " " + s.what;
    file << ",\n{\"ph\":\"X\",\"pid\":1,\"tid\":" << tid(s.image) << ",\"cat\":\"" << sim::SpanKindName(s.kind)
         << "\",\"name\":" << JsonString(name) << ",\"ts\":" << us(s.start) << ",\"dur\":" << us(s.end - s.start)
         << ",\"args\":{\"image\":" << JsonString(s.image) << ",\"own_ms\":" << Millis(s.own)
         << ",\"returned\":" << (s.returned ? "true" : "false") << "}}";
  }
  for (const Recorder::Wait& w : recorder.Waits()) {
    file << ",\n{\"ph\":\"X\",\"pid\":1,\"tid\":" << tid(w.image)
         << ",\"cat\":\"wait\",\"name\":" << JsonString(sim::WaitKindName(w.kind)) << ",\"ts\":" << us(w.start)
         << ",\"dur\":" << us(w.length) << "}";
  }
  file << "\n]}\n";
  return true;
}

// One row per image: its entry and notifications as bars on a board-time axis,
// the waits inside them marked over the bars; the image whose own code held the
// boot longest is named in the title and its row drawn out.
void WriteSvg(const Recorder& recorder, uint64_t bootEnd, std::ofstream& file) {
  const std::vector<const char*> rows = Rows(recorder);
  const auto own = OwnTime(recorder);
  const char* holder = nullptr;
  uint64_t held = 0;
  for (const auto& [image, ns] : own) {
    // The comparison is strict and starts from 0, so when no image has time of its own holder
    // stays null, and both the title's second half and the highlighted row drop out.
    if (ns > held) holder = image, held = ns;
  }
  constexpr int kLabel = 230, kPlot = 900, kRow = 34, kTop = 60, kBar = 22, kRight = 60;
  const int width = kLabel + kPlot + kRight;
  const int height = kTop + int(rows.size()) * kRow + 50;
  // At least 1, so that a boot of zero length does not divide by zero in the scaling below.
  const double end = double(std::max<uint64_t>(bootEnd, 1));
  // Maps board time onto the plot to the right of the labels: half of the boot lands at 230 + 450
  // = 680.
  auto x = [&](uint64_t ns) { return kLabel + double(ns) / end * kPlot; };
  // No bar is narrower than 2 pixels: 1 ms of a 1000 ms boot would be 0.9 wide and hard to see.
  auto w = [&](uint64_t from, uint64_t to) { return std::max(2.0, double(to - from) / end * kPlot); };
  char buf[512];
  file << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
       << "\" font-family=\"DejaVu Sans, sans-serif\" font-size=\"13\">\n";
  file << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  std::string title = "Boot timeline: " + Millis(bootEnd) + " ms of board time";
  if (holder != nullptr) title += "; held longest by " + std::string(holder) + " (" + Millis(held) + " ms)";
  file << "<text x=\"10\" y=\"24\" font-size=\"16\" font-weight=\"bold\">" << XmlText(title) << "</text>\n";
  file << "<text x=\"10\" y=\"44\" fill=\"#555\">bars: entry (blue), notification (green), interrupt (grey); "
          "marks: stall (orange), wait for event (purple), prompt (red)</text>\n";
  // Time axis: five ticks.
  for (int i = 0; i <= 5; ++i) {
    // i runs from 0 through 5, so both ends of the axis get a line. In a boot of 1000 ms, i = 2
    // stands at 230 + 360 = 590 and reads 400.000 ms.
    const double tx = kLabel + kPlot * i / 5.0;
    std::snprintf(buf, sizeof buf,
                  "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#ddd\"/>\n"
                  "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\" fill=\"#555\">%s ms</text>\n",
                  tx, kTop - 4, tx, kTop + int(rows.size()) * kRow, tx, kTop + int(rows.size()) * kRow + 18,
                  Millis(uint64_t(end * i / 5)).c_str());
    file << buf;
  }
  for (size_t r = 0; r < rows.size(); ++r) {
    const int y = kTop + int(r) * kRow;
    const bool holds = rows[r] == holder;
    // SVG paints in document order, so the background must be written before the row's label and
    // bars or it would cover them. The waits follow the spans for the same reason.
    if (holds) {
      std::snprintf(buf, sizeof buf, "<rect x=\"0\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#fff1e6\"/>\n", y, width,
                    kRow);
      file << buf;
    }
    // An image that only waited has no entry in own, and at() would throw for it, so its time is
    // given as 0.
    std::snprintf(
        buf, sizeof buf, "<text x=\"10\" y=\"%d\"%s>%s</text>\n", y + kRow / 2 + 5,
        holds ? " font-weight=\"bold\" fill=\"#b00000\"" : "",
        XmlText(std::string(rows[r]) + " " + Millis(own.count(rows[r]) ? own.at(rows[r]) : 0) + " ms").c_str());
    file << buf;
    for (const Recorder::Span& s : recorder.Spans()) {
      if (s.image != rows[r]) continue;
      const char* fill = s.kind == Recorder::SpanKind::Entry    ? "#3b73c4"
                         : s.kind == Recorder::SpanKind::Notify ? "#3f9b4a"
                                                                : "#9a9a9a";
      // Makes an interrupt's bar 10 high instead of 22, so a bar that it falls on still shows
      // above and below it.
      const int inset = s.kind == Recorder::SpanKind::Interrupt ? 6 : 0;
      std::snprintf(buf, sizeof buf,
                    "<rect x=\"%.2f\" y=\"%d\" width=\"%.2f\" height=\"%d\" fill=\"%s\"><title>%s</title></rect>\n",
                    x(s.start), y + (kRow - kBar) / 2 + inset, w(s.start, s.end), kBar - 2 * inset, fill,
                    XmlText(std::string(rows[r]) + " " + sim::SpanKindName(s.kind) + " " + s.what + ": " +
                            Millis(s.end - s.start) + " ms")
                        .c_str());
      file << buf;
    }
    for (const Recorder::Wait& wt : recorder.Waits()) {
      if (wt.image != rows[r]) continue;
      const char* fill = wt.kind == Recorder::WaitKind::Prompt  ? "#d62728"
                         : wt.kind == Recorder::WaitKind::Stall ? "#ff9f1c"
                                                                : "#8e44ad";
      // The mark takes the lowest 6 pixels of the bar: in the first row, at y = 60, the bar spans
      // 66 to 88 and the mark 82 to 88.
      std::snprintf(buf, sizeof buf,
                    "<rect x=\"%.2f\" y=\"%d\" width=\"%.2f\" height=\"6\" fill=\"%s\"><title>%s</title></rect>\n",
                    x(wt.start), y + (kRow - kBar) / 2 + kBar - 6, w(wt.start, wt.start + wt.length), fill,
                    XmlText(std::string(sim::WaitKindName(wt.kind)) + ": " + Millis(wt.length) + " ms").c_str());
      file << buf;
    }
  }
  file << "</svg>\n";
}

}  // namespace

bool WriteTimeline(const Recorder& recorder, uint64_t bootEnd, const std::string& path, std::string* error) {
  std::ofstream file(path, std::ios::trunc);
  if (!file) {
    *error = "cannot write " + path;
    return false;
  }
  // The size test keeps the subtraction from wrapping on short paths. The match is case-sensitive,
  // and any other ending gives the Chrome trace.
  if (path.size() > 4 && path.compare(path.size() - 4, 4, ".svg") == 0) {
    WriteSvg(recorder, bootEnd, file);
  } else {
    WriteChromeTrace(recorder, bootEnd, file);
  }
  // Errors stick to the stream, so this one test after the flush covers all that either writer
  // sent.
  file.flush();
  if (!file) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}
