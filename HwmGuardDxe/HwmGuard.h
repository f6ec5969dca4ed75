// Hardware-monitor warning guard: the parts of the driver, one per file.
#pragma once

#include <Protocol/OemBadging.h>

// The warning picture for the boot-logo code (WarningPicture.cpp).
EFI_STATUS EFIAPI GetWarningImage(EFI_OEM_BADGING_PROTOCOL* self, UINT32* instance, EFI_BADGING_FORMAT* format,
                                  UINT8** imageData, UINTN* imageSize, EFI_BADGING_DISPLAY_ATTRIBUTE* attribute,
                                  UINTN* coordinateX, UINTN* coordinateY);

// The prompt, run once when the trigger protocol arrives (WarningPrompt.cpp).
void EFIAPI RunWarningPrompt(EFI_EVENT event, void* context);
