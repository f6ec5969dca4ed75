// Southbridge revision markers: interface-less protocols naming the southbridge variant, and the protocol that gates
// them. Producer: SbRevisionDxe (markers), another firmware module (gating); consumers: SATA firmware of other modules.
#pragma once

#include <DriverSupportLib/Uefi.h>

// 16287BA4-5B9D-4D98-919F-7B7B78CB2BE0: only its presence matters.
constexpr EFI_GUID SB_VARIANT_GATING_PROTOCOL_GUID = {
    0x16287BA4, 0x5B9D, 0x4D98, {0x91, 0x9F, 0x7B, 0x7B, 0x78, 0xCB, 0x2B, 0xE0}};

// Installed with no interface on the image handle of the driver that found the variant.
// 56D648C6-3C60-49EE-8563-961EF8EE9C27
constexpr EFI_GUID SB_VARIANT1_MARKER_PROTOCOL_GUID = {
    0x56D648C6, 0x3C60, 0x49EE, {0x85, 0x63, 0x96, 0x1E, 0xF8, 0xEE, 0x9C, 0x27}};
// AFD69E65-1CB3-472C-BE63-0C98A2C0665C
constexpr EFI_GUID SB_VARIANT2_MARKER_PROTOCOL_GUID = {
    0xAFD69E65, 0x1CB3, 0x472C, {0xBE, 0x63, 0x0C, 0x98, 0xA2, 0xC0, 0x66, 0x5C}};
