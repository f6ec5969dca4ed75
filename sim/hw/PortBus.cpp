/*
 * Routes port accesses to the mapped devices and records them. In and Out look up the mapping,
 * check the width with the device and call it only if both succeed. The access enters trace_
 * either way, and goes to the attached access trace too while that one is tracing.
 */
#include "PortBus.h"

#include <cstdio>

namespace sim {

namespace {
// Width 4 is handled apart because shifting a 32-bit value by 32 bits is undefined; width 2 gives
// 0xFFFF.
uint32_t AllOnes(unsigned width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }
}  // namespace

std::string Describe(const PortAccess& access) {
  char text[64];
  std::snprintf(text, sizeof text, "%s%u 0x%04X %s 0x%0*X", access.kind == PortAccess::Kind::In ? "in" : "out",
                8u * access.width, access.port, access.kind == PortAccess::Kind::In ? "->" : "<-", 2 * access.width,
                access.value);
  return text;
}

void PortBus::Map(uint16_t first, uint16_t last, PortDevice* device, const char* name) {
  mappings_.push_back({first, last, device, name});
}

// Searches from the newest mapping back, which is what lets a later claim override an earlier one
// on the same port.
const PortBus::Mapping* PortBus::Find(uint16_t port) const {
  for (auto it = mappings_.rbegin(); it != mappings_.rend(); ++it) {
    if (port >= it->first && port <= it->last) {
      return &*it;
    }
  }
  return nullptr;
}

// An AccessWidths bit equals its width in bytes, so the width itself serves as the mask.
bool PortBus::Accepts(const Mapping& m, uint16_t port, unsigned width, bool write) {
  if ((m.device->AcceptedWidths(port) & width) != 0) return true;
  char text[160];
  std::snprintf(text, sizeof text, "%s refuses a %u-bit %s at port 0x%04X", m.name, 8 * width, write ? "write" : "read",
                port);
  if (refused_) refused_(text);
  return false;
}

void PortBus::Report(const Mapping* m, uint16_t port, unsigned width, uint32_t value, bool write) const {
  TracedAccess access{TracedAccess::Space::Port, write, uint8_t(width), port, value, "", {}};
  if (m != nullptr) {
    access.device = m->name;
    access.meaning = m->device->DescribeAccess(port, width, value, write);
  }
  report_->Access(std::move(access));
}

uint32_t PortBus::In(uint16_t port, unsigned width) {
  const Mapping* m = Find(port);
  uint32_t value = AllOnes(width);
  const bool accepted = m != nullptr && Accepts(*m, port, width, false);
  // The mask drops reply bits beyond the access width.
  if (accepted) value = m->device->PortRead(port, width) & AllOnes(width);
  trace_.push_back({PortAccess::Kind::In, port, uint8_t(width), value});
  if (report_ != nullptr && report_->Tracing()) Report(accepted ? m : nullptr, port, width, value, false);
  return value;
}

void PortBus::Out(uint16_t port, unsigned width, uint32_t value) {
  value &= AllOnes(width);
  // Recorded before the device runs, so accesses made from within its PortWrite come later in the
  // trace.
  trace_.push_back({PortAccess::Kind::Out, port, uint8_t(width), value});
  const Mapping* m = Find(port);
  const bool accepted = m != nullptr && Accepts(*m, port, width, true);
  // Said before the device acts: what a write means depends on the state it finds.
  if (report_ != nullptr && report_->Tracing()) Report(accepted ? m : nullptr, port, width, value, true);
  if (accepted) m->device->PortWrite(port, width, value);
}

std::vector<PortAccess> PortBus::TraceOf(uint16_t first, uint16_t last) const {
  std::vector<PortAccess> out;
  for (const PortAccess& a : trace_) {
    if (a.port >= first && a.port <= last) {
      out.push_back(a);
    }
  }
  return out;
}

}  // namespace sim
