// The parts of SbPolicyDxe: the configuration image drawn from Setup, the two
// constant tables and their copies, and the hooks the record carries.
#pragma once

#include <DriverSupportLib/DriverEntry.h>

#include <Protocol/SbPolicy.h>
#include "SbSetupConfig.h"

// Pool of type EfiACPIMemoryNVS, where everything the record points to lives.
EFI_STATUS NvsPoolAlloc(UINTN size, void** buffer);

// Fills the image's Setup-derived fields from the configuration record; the
// table addresses and every other byte are left alone.
void FillConfigImage(SB_POLICY_CONFIG_BLOCK* image, const SbSetupConfig* config);
// Copies the image's Setup-derived fields into a consumer's block, at the same
// block offsets and widths. SbOpt211 and the two table addresses are not copied.
void CopySetupFieldsToBlock(SB_POLICY_CONFIG_BLOCK* block, const SB_POLICY_CONFIG_BLOCK* image);

// The codec table with a copy of every pin list; 0 when the table's own
// allocation failed. A codec whose pin list could not be copied ends the copy.
UINT64 CopyCodecTable();
// Copies the register table whole; on failure the status of the allocation.
EFI_STATUS CopyRegisterTable(UINT64* address);
// Gives back a codec table copy and the pin lists it points to; 0 is no table.
void ReleaseCodecTable(UINT64 address);

// Hook slot 3: records the registers that S3 resume must restore. Halts when
// the root bridge or the S3 save-state protocol is missing.
void EFIAPI SaveResumeScriptHook(void* first, void* second);
// Hook slot 7: hands the record's configuration image to the consumer's block.
void EFIAPI FillConfigBlockHook(void* record, void* block);
