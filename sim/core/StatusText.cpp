/*
 * Gives a status the name StatusName knows it by, or its value as sixteen hex digits.
 */
#include "StatusText.h"

#include <DriverSupportLib/Format.h>

#include <cstdio>

namespace sim {

std::string StatusText(EFI_STATUS status) {
  if (const CHAR8* name = StatusName(status)) return name;
  char text[32];
  std::snprintf(text, sizeof text, "status 0x%016llX", static_cast<unsigned long long>(status));
  return text;
}

}  // namespace sim
