// Stand-in for the boot-logo code: once the drivers have run, it asks every
// badging protocol for its pictures, instance by instance (the picture read into
// pool the callee allocates), as it would before drawing them beside the logo.
// What it got is kept for the board to show or write out.
#pragma once

#include <DriverSupportLib/Uefi.h>

#include <cstdint>
#include <vector>

namespace sim {

class DxeCore;

struct BadgingPicture {
  EFI_STATUS status;  // of the GetImage call that gave it
  uint32_t format;
  uint32_t attribute;
  uint64_t x;
  uint64_t y;
  std::vector<uint8_t> bytes;
};

class BootLogo {
 public:
  // A new boot: nothing shown yet.
  void Reset() { pictures_.clear(); }
  // Takes every picture of every badging protocol in this boot's handle database.
  void Show(DxeCore& core);
  const std::vector<BadgingPicture>& Pictures() const { return pictures_; }

 private:
  std::vector<BadgingPicture> pictures_;
};

}  // namespace sim
