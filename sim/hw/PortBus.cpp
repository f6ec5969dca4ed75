#include "PortBus.h"

#include <cstdio>

namespace sim {

namespace {
uint32_t AllOnes(unsigned width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }
}  // namespace

std::string Describe(const PortAccess& access) {
  char text[64];
  std::snprintf(text, sizeof text, "%s%u 0x%04X %s 0x%0*X", access.kind == PortAccess::Kind::In ? "in" : "out",
                8u * access.width, access.port, access.kind == PortAccess::Kind::In ? "->" : "<-", 2 * access.width,
                access.value);
  return text;
}

void PortBus::Map(uint16_t first, uint16_t last, PortDevice* device) { mappings_.push_back({first, last, device}); }

PortDevice* PortBus::Find(uint16_t port) const {
  for (auto it = mappings_.rbegin(); it != mappings_.rend(); ++it) {
    if (port >= it->first && port <= it->last) {
      return it->device;
    }
  }
  return nullptr;
}

uint32_t PortBus::In(uint16_t port, unsigned width) {
  PortDevice* device = Find(port);
  const uint32_t value = (device != nullptr ? device->PortRead(port, width) : AllOnes(width)) & AllOnes(width);
  trace_.push_back({PortAccess::Kind::In, port, uint8_t(width), value});
  return value;
}

void PortBus::Out(uint16_t port, unsigned width, uint32_t value) {
  value &= AllOnes(width);
  trace_.push_back({PortAccess::Kind::Out, port, uint8_t(width), value});
  if (PortDevice* device = Find(port)) {
    device->PortWrite(port, width, value);
  }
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
