// The PI HOB list a boot's DXE core hands to the drivers: the PHIT HOB first, then
// the HOBs added for this boot in order, then the end HOB, all in one buffer whose
// address the configuration table holds under HOB_LIST_GUID.
//
//   core.Hobs().AddGuid(kTuningStateGuid, &state, sizeof state);
#pragma once

#include <DriverSupportLib/FirmwareServices.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

// A GUID-extension HOB as a board declares it: its name and its data.
struct GuidHob {
  EFI_GUID name;
  std::vector<uint8_t> data;
};

class HobList {
 public:
  // PHIT and end HOB only, boot mode 0 (full configuration).
  HobList();

  // Appends a GUID-extension HOB: the name at byte 8, the data from byte 24, the
  // length rounded up to 8. False (and nothing added) when it would not fit the
  // 16-bit length.
  bool AddGuid(const EFI_GUID& name, const void* data, size_t size);
  bool AddGuid(const GuidHob& hob) { return AddGuid(hob.name, hob.data.data(), hob.data.size()); }
  // Appends a HOB of another type: body is what follows the 8-byte header. The
  // PHIT and end HOBs are the list's own and cannot be added.
  bool AddRaw(uint16_t type, const void* body, size_t size);

  void SetBootMode(uint32_t bootMode);

  // The PHIT HOB, where every walk starts. Valid until the next addition.
  void* Head() { return storage_.data(); }
  const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(storage_.data()); }
  // Bytes from the PHIT HOB to the end of the end HOB.
  size_t Size() const { return used_; }

  // Called with the new head whenever an addition moved the buffer.
  void OnMove(std::function<void(void*)> moved) { moved_ = std::move(moved); }

 private:
  bool Append(uint16_t type, const void* prefix, size_t prefixSize, const void* data, size_t dataSize);
  // Rewrites the PHIT's view of the buffer after a change.
  void Refresh();

  std::vector<uint64_t> storage_;  // 8-byte aligned, as HOBs are
  size_t used_ = 0;
  std::function<void(void*)> moved_;
};

}  // namespace sim
