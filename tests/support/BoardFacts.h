// What the board tests expect, written out as literals from the board's own
// documents: GUIDs, ports, MMIO addresses and Setup offsets. Never taken from the
// production headers, so that a wrong constant there cannot move an expectation
// with it.
#pragma once

#include <DriverSupportLib/Uefi.h>

#include <cstddef>
#include <cstdint>

namespace facts {

// --- GUIDs -------------------------------------------------------------------------
constexpr EFI_GUID kSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr EFI_GUID kBoardVariableGuid = {0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};
constexpr EFI_GUID kTuningStateHobGuid = {0x8FD3CAF5, 0x7B14, 0x4DC2, {0x83, 0x26, 0x74, 0x03, 0x5B, 0x12, 0x4A, 0xC0}};
constexpr EFI_GUID kCapsuleFlagGuid = {0x6DB029D0, 0x8FDD, 0x4B1E, {0x91, 0x9C, 0x54, 0x04, 0x33, 0x45, 0x06, 0xAD}};
constexpr EFI_GUID kIsaIrqMaskGuid = {0xFC8BE767, 0x89F1, 0x4D6E, {0x80, 0x99, 0x6F, 0x02, 0x1E, 0xBC, 0x87, 0xCC}};
constexpr EFI_GUID kSbPolicyProtocolGuid = {
    0xFDBF9134, 0xF2DD, 0x49E1, {0xBF, 0xC4, 0xF5, 0x78, 0x88, 0xF5, 0xB0, 0x91}};
constexpr EFI_GUID kGatingProtocolGuid = {0x16287BA4, 0x5B9D, 0x4D98, {0x91, 0x9F, 0x7B, 0x7B, 0x78, 0xCB, 0x2B, 0xE0}};
constexpr EFI_GUID kVariant1MarkerGuid = {0x56D648C6, 0x3C60, 0x49EE, {0x85, 0x63, 0x96, 0x1E, 0xF8, 0xEE, 0x9C, 0x27}};
constexpr EFI_GUID kVariant2MarkerGuid = {0xAFD69E65, 0x1CB3, 0x472C, {0xBE, 0x63, 0x0C, 0x98, 0xA2, 0xC0, 0x66, 0x5C}};
constexpr EFI_GUID kLoadedImageGuid = {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// --- Ports -------------------------------------------------------------------------
constexpr uint16_t kHwmIndexPort = 0x295;
constexpr uint16_t kHwmDataPort = 0x296;
constexpr uint16_t kPciAddressPort = 0xCF8;
constexpr uint16_t kPciLastDataPort = 0xCFF;
constexpr uint16_t kPmIndexPort = 0xCD6;
constexpr uint16_t kPmDataPort = 0xCD7;
constexpr uint16_t kResetControlPort = 0xCF9;
constexpr uint16_t kPitCounter0Port = 0x40;
constexpr uint16_t kPitControlPort = 0x43;

// --- MMIO --------------------------------------------------------------------------
constexpr uint64_t kIoApicSelect = 0xFEC00000;
constexpr uint64_t kIoApicData = 0xFEC00010;
constexpr uint64_t kApuMmioByte = 0xE00C5188;

// --- Setup -------------------------------------------------------------------------
constexpr size_t kSetupSize = 482;
constexpr size_t kSataMode = 74;
constexpr size_t kSbOpt077 = 77;
constexpr size_t kSbOpt292 = 292;
constexpr size_t kCaseOpenReport = 421;
constexpr size_t kCaseOpenClear = 422;

}  // namespace facts
