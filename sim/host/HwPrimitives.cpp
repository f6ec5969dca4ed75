// Host build of the hardware primitives: every access goes to the simulated board
// through the table its loader bound to this image.
#include <DriverSupportLib/HwAccess.h>

#include "SimHostInterface.h"

namespace {
// Set by SimImageBind and dereferenced without a check by the functions below, so the bind has to
// come before the first hardware access. Only the pointer is kept, which means the table must
// outlive the image's use of it.
const SimHostInterface* gHost;
}

extern "C" __attribute__((visibility("default"))) void SimImageBind(const SimHostInterface* host) { gHost = host; }

UINT8 PortIn8(UINT16 port) { return UINT8(gHost->portIn(port, 1)); }
UINT16 PortIn16(UINT16 port) { return UINT16(gHost->portIn(port, 2)); }
UINT32 PortIn32(UINT16 port) { return gHost->portIn(port, 4); }

UINT8 PortOut8(UINT16 port, UINT8 value) {
  gHost->portOut(port, 1, value);
  return value;
}
UINT16 PortOut16(UINT16 port, UINT16 value) {
  gHost->portOut(port, 2, value);
  return value;
}
UINT32 PortOut32(UINT16 port, UINT32 value) {
  gHost->portOut(port, 4, value);
  return value;
}

UINT64 MsrRead(UINT32 msr) { return gHost->msrRead(msr); }

// ecx works in both directions: its value on entry is the sub-leaf and the result overwrites it,
// so it must point to an initialised value. The other three pointers may be null when the caller
// does not want that register.
UINT32 ReadCpuid(UINT32 leaf, UINT32* eax, UINT32* ebx, UINT32* ecx, UINT32* edx) {
  UINT32 regs[4] = {0, 0, *ecx, 0};
  gHost->cpuid(leaf, regs);
  if (eax != nullptr) *eax = regs[0];
  if (ebx != nullptr) *ebx = regs[1];
  *ecx = regs[2];
  if (edx != nullptr) *edx = regs[3];
  return regs[0];
}

void InterruptsOn() { gHost->setInterruptFlag(true); }
void InterruptsOff() { gHost->setInterruptFlag(false); }
UINT32 InterruptsEnabled() { return gHost->interruptFlag() ? 1 : 0; }

UINT8 MmioRead8(UINTN address) { return UINT8(gHost->mmioRead(address, 1)); }
UINT16 MmioRead16(UINTN address) { return UINT16(gHost->mmioRead(address, 2)); }
UINT32 MmioRead32(UINTN address) { return UINT32(gHost->mmioRead(address, 4)); }

UINT8 MmioWrite8(UINTN address, UINT8 value) {
  gHost->mmioWrite(address, 1, value);
  return value;
}
UINT16 MmioWrite16(UINTN address, UINT16 value) {
  gHost->mmioWrite(address, 2, value);
  return value;
}
UINT32 MmioWrite32(UINTN address, UINT32 value) {
  gHost->mmioWrite(address, 4, value);
  return value;
}

void CpuDeadLoop() {
  gHost->deadLoop();
  // Tells the compiler that control ends here; a deadLoop that returned would make this undefined
  // behaviour.
  __builtin_unreachable();
}
