// A test image that mishandles service failures on purpose, for the fault
// sweep's own test.
//
// Producer: SweepProbe (tests/probes). Consumer: the fault sweep test.
#pragma once

#include <DriverSupportLib/Uefi.h>

// B4E7A1C9-52D0-4F3B-8E6A-19C2D7F0A845 (test only): the probe's protocol and the
// vendor of its variable.
constexpr EFI_GUID SWEEP_PROBE_GUID = {0xB4E7A1C9, 0x52D0, 0x4F3B, {0x8E, 0x6A, 0x19, 0xC2, 0xD7, 0xF0, 0xA8, 0x45}};
constexpr const CHAR16* kSweepProbeRecordName = u"ProbeRecord";
