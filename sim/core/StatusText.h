// Status values as a person reads them in the boot log.
#pragma once

#include <DriverSupportLib/Uefi.h>

#include <string>

namespace sim {

std::string StatusText(EFI_STATUS status);

}  // namespace sim
