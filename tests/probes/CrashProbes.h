// Test images that crash or hang on purpose, for the crash report of boardsim
// boot: FaultProbe faults in the way "FaultProbeKind" (one byte, the probe GUID)
// names, SpinProbe never returns in the way "SpinProbeKind" names. Each first
// writes "ProbeRan", so the log has a line of its own before the end. Each
// faulting or spinning line is marked "crash-probe: KIND" for the test to find.
//
// Producer: FaultProbe, SpinProbe (tests/probes). Consumer: tests/tools/boardsim_crash_test.py.
#pragma once

#include <DriverSupportLib/Uefi.h>

// 6F0C2B1D-3A9E-4C57-B8D4-0E2A7F5C9136 (test only)
constexpr EFI_GUID CRASH_PROBE_GUID = {0x6F0C2B1D, 0x3A9E, 0x4C57, {0xB8, 0xD4, 0x0E, 0x2A, 0x7F, 0x5C, 0x91, 0x36}};

enum class FaultKind : UINT8 {
  Write = 0,        // a write to address 0x10 (the default, without the variable)
  Read = 1,         // a read of address 0x10
  CallNull = 2,     // a call through a null function pointer
  Invalid = 3,      // ud2
  Divide = 4,       // an integer division by zero
  ReadyToBoot = 5,  // a write to address 0x10 from its ready-to-boot notification
};

enum class SpinKind : UINT8 {
  Loop = 0,   // a loop in the image's own code
  Stall = 1,  // Stall in a loop: the board's code runs most of the time
};
