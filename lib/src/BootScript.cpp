#include <DriverSupportLib/BootScript.h>
#include <DriverSupportLib/HwAccess.h>

namespace {
// Filled on first success, kept for the life of the image.
EFI_BOOT_SCRIPT_SAVE_PROTOCOL* gFrameworkBootScript;
}  // namespace

EFI_BOOT_SCRIPT_SAVE_PROTOCOL* LocateFrameworkBootScript() {
  if (gFrameworkBootScript != nullptr) {
    return gFrameworkBootScript;
  }
  void* interface = nullptr;
  // A failed lookup leaves nothing behind, so the next call tries again.
  if (EFI_ERROR(LibBootServices->LocateProtocol(&EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID, nullptr, &interface))) {
    gFrameworkBootScript = nullptr;
  } else {
    gFrameworkBootScript = static_cast<EFI_BOOT_SCRIPT_SAVE_PROTOCOL*>(interface);
  }
  return gFrameworkBootScript;
}

// Both records start with Write; only the framework one takes a table name before
// the opcode. The instance decides the form on every call, since a driver may hold
// either.
EFI_STATUS WriteBootScriptEntry(void* saveInstance, UINT16 opcode, EFI_BOOT_SCRIPT_WIDTH width, UINT64 address,
                                UINTN count, const void* buffer) {
  if (saveInstance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (saveInstance == LocateFrameworkBootScript()) {
    auto* framework = static_cast<EFI_BOOT_SCRIPT_SAVE_PROTOCOL*>(saveInstance);
    return framework->Write(framework, EFI_ACPI_S3_RESUME_SCRIPT_TABLE, opcode, UINT32(width), address, count, buffer);
  }
  auto* saveState = static_cast<EFI_S3_SAVE_STATE_PROTOCOL*>(saveInstance);
  return saveState->Write(saveState, opcode, UINT32(width), address, count, buffer);
}

EFI_STATUS WriteBootScriptEntry(void* saveInstance, UINT16 opcode, EFI_BOOT_SCRIPT_WIDTH width, UINT64 address,
                                const void* data, const void* mask) {
  if (saveInstance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (saveInstance == LocateFrameworkBootScript()) {
    auto* framework = static_cast<EFI_BOOT_SCRIPT_SAVE_PROTOCOL*>(saveInstance);
    return framework->Write(framework, EFI_ACPI_S3_RESUME_SCRIPT_TABLE, opcode, UINT32(width), address, data, mask);
  }
  auto* saveState = static_cast<EFI_S3_SAVE_STATE_PROTOCOL*>(saveInstance);
  return saveState->Write(saveState, opcode, UINT32(width), address, data, mask);
}
