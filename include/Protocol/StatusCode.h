// Status code protocol. Producer: the firmware's status code driver (simulator: StatusCodeRecorder); consumer:
// DriverSupportLib's EmitStatusCode.
#pragma once

#include <DriverSupportLib/Uefi.h>

using EFI_STATUS_CODE_TYPE = UINT32;
using EFI_STATUS_CODE_VALUE = UINT32;

// Values, not flags: debug (3) equals progress | error, so compare the whole low byte instead of
// testing bits.
constexpr EFI_STATUS_CODE_TYPE EFI_PROGRESS_CODE = 0x00000001;
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_CODE = 0x00000002;
constexpr EFI_STATUS_CODE_TYPE EFI_DEBUG_CODE = 0x00000003;
// Severities are ORed onto a type: a major error is 0x80000002. Unrecovered contains the major
// bit, so testing bit 31 alone matches both.
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_MINOR = 0x40000000;
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_MAJOR = 0x80000000;
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_UNRECOVERED = 0x90000000;

// Header of variable-length data: with 8 payload bytes behind it, HeaderSize is 20 and Size is 8.
struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
};
static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20);

struct EFI_STATUS_CODE_PROTOCOL {
  // Takes no instance pointer, unlike most protocol functions.
  EFI_STATUS(EFIAPI* ReportStatusCode)
  (EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID* callerId,
   const EFI_STATUS_CODE_DATA* data);
};
static_assert(sizeof(EFI_STATUS_CODE_PROTOCOL) == 8);

// D2B2B828-0826-48A7-B3DF-983C006024F0
constexpr EFI_GUID EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID = {
    0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};
