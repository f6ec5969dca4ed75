/*
 * Turns a traced bus access into one line of text: the access's space picks the wording and the
 * address format, while the write flag picks the verb and the direction of the arrow.
 */
#include "AccessTrace.h"

#include <cstdio>

namespace sim {

const char* SpaceName(TracedAccess::Space space) {
  switch (space) {
    case TracedAccess::Space::Port: return "port";
    case TracedAccess::Space::Mmio: return "mmio";
    case TracedAccess::Space::Pci: return "pci";
    case TracedAccess::Space::Msr: return "msr";
  }
  return "?";
}

std::string Describe(const TracedAccess& a) {
  char text[96];
  const char* arrow = a.write ? "<-" : "->";
  // Two hex digits per byte, so the zero padding of the value shows the access width: a 1 prints
  // as 0x01 at width 1 and as 0x00000001 at width 4.
  const int digits = 2 * a.width;
  const auto value = static_cast<unsigned long long>(a.value);
  switch (a.space) {
    case TracedAccess::Space::Port:
      std::snprintf(text, sizeof text, "%s%u 0x%04llX %s 0x%0*llX", a.write ? "out" : "in", 8u * a.width,
                    static_cast<unsigned long long>(a.address), arrow, digits, value);
      break;
    case TracedAccess::Space::Mmio:
      std::snprintf(text, sizeof text, "%s%u 0x%08llX %s 0x%0*llX", a.write ? "wr" : "rd", 8u * a.width,
                    static_cast<unsigned long long>(a.address), arrow, digits, value);
      break;
    case TracedAccess::Space::Pci:
      // The address packs bus, device, function and register from the top byte down: 0x00140348
      // prints as 00:14.3+0x48.
      std::snprintf(text, sizeof text, "pci %s%u %02X:%02X.%X+0x%02X %s 0x%0*llX", a.write ? "wr" : "rd", 8u * a.width,
                    unsigned(a.address >> 24) & 0xFF, unsigned(a.address >> 16) & 0x1F, unsigned(a.address >> 8) & 7,
                    unsigned(a.address) & 0xFF, arrow, digits, value);
      break;
    case TracedAccess::Space::Msr:
      // An MSR value gets 16 digits whatever the width field says.
      std::snprintf(text, sizeof text, "%s 0x%08llX %s 0x%016llX", a.write ? "wrmsr" : "rdmsr",
                    static_cast<unsigned long long>(a.address), arrow, value);
      break;
  }
  return text;
}

}  // namespace sim
