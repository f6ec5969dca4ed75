// A driver that faults or never returns still leaves its log: the boot runs
// under handlers for SIGSEGV, SIGBUS, SIGILL and SIGFPE (on a stack of their
// own, so a driver's stack overflow is reported too) and a limit of processor
// time. On either the boot stops, and after the lines the log printed comes where
// it stopped, from the image's debug information:
//
//   CaseOpenDxe faulted at +0x456 (CaseOpenDxe.cpp:50)
//     SIGSEGV: a write to address 0x10, where nothing is mapped
//
// The handler only notes the signal, the registers and the call chain, and jumps
// back here; the report is written outside the signal's context.
#pragma once

#include <functional>
#include <string>

// The exit status after a fault, and after the time limit.
constexpr int kExitFaulted = 3;
constexpr int kExitTimeLimit = 4;

// Processor time, not wall time: a debugger's stop at a breakpoint, or a busy
// machine, does not count against a boot.
constexpr double kDefaultTimeLimitSeconds = 60;

// Runs body and returns when it returns. A fault, or timeLimitSeconds of
// processor time (0: no limit), ends the process instead: the report, then
// afterStop (a line about what was not saved, say), then exit with kExitFaulted
// or kExitTimeLimit. Nothing of the board is destroyed: its state is what the
// fault left.
void RunGuarded(double timeLimitSeconds, const std::string& afterStop, const std::function<void()>& body);
