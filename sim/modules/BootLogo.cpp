/*
 * Asks each badging protocol for picture after picture, passing instance from call to call for the
 * callee to advance, and adds what comes back to pictures_, which Reset empties for a new boot.
 */
#include "BootLogo.h"

#include <Protocol/OemBadging.h>

#include "core/DxeCore.h"

namespace sim {

namespace {

// A badging protocol that keeps saying yes is not asked forever.
constexpr uint32_t kMaxPicturesPerProtocol = 16;

}  // namespace

void BootLogo::Show(DxeCore& core) {
  for (EFI_HANDLE handle : core.Handles().HandlesWith(EFI_OEM_BADGING_PROTOCOL_GUID)) {
    auto* badging =
        static_cast<EFI_OEM_BADGING_PROTOCOL*>(core.Handles().Find(handle, EFI_OEM_BADGING_PROTOCOL_GUID)->interface);
    UINT32 instance = 0;
    while (instance < kMaxPicturesPerProtocol) {
      EFI_BADGING_FORMAT format = 0;
      EFI_BADGING_DISPLAY_ATTRIBUTE attribute = 0;
      UINT8* data = nullptr;
      UINTN size = 0;
      UINTN x = 0;
      UINTN y = 0;
      const UINT32 before = instance;
      const EFI_STATUS status = badging->GetImage(badging, &instance, &format, &data, &size, &attribute, &x, &y);
      // An unchanged instance would only repeat the same request, so it ends the loop as an error
      // does.
      if (EFI_ERROR(status) || instance == before) break;
      BadgingPicture picture{status, format, attribute, x, y, {}};
      if (data != nullptr) {
        picture.bytes.assign(data, data + size);
        // The pool buffer is freed here, so its bytes have to be copied first.
        core.FreePool(data);
      }
      pictures_.push_back(std::move(picture));
    }
  }
}

}  // namespace sim
