// Firmware build of the hardware primitives: single instructions and volatile
// accesses.
#include <DriverSupportLib/HwAccess.h>

// The "Nd" constraint lets a constant port up to 255 be encoded in the instruction; any other port
// goes through DX.
UINT8 PortIn8(UINT16 port) {
  UINT8 value;
  __asm__ volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port));
  return value;
}

UINT16 PortIn16(UINT16 port) {
  UINT16 value;
  __asm__ volatile("inw %w1, %w0" : "=a"(value) : "Nd"(port));
  return value;
}

UINT32 PortIn32(UINT16 port) {
  UINT32 value;
  __asm__ volatile("inl %w1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

UINT8 PortOut8(UINT16 port, UINT8 value) {
  __asm__ volatile("outb %b0, %w1" : : "a"(value), "Nd"(port));
  // Hands back the argument; the port is not read again, since a read could have side effects.
  return value;
}

UINT16 PortOut16(UINT16 port, UINT16 value) {
  __asm__ volatile("outw %w0, %w1" : : "a"(value), "Nd"(port));
  return value;
}

UINT32 PortOut32(UINT16 port, UINT32 value) {
  __asm__ volatile("outl %0, %w1" : : "a"(value), "Nd"(port));
  return value;
}

UINT64 MsrRead(UINT32 msr) {
  UINT32 low;
  UINT32 high;
  __asm__ volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
  // RDMSR splits the value over EDX:EAX, so high 1 and low 2 give 0x100000002.
  return (UINT64(high) << 32) | low;
}

// ecx carries the subleaf in and a result out, so it must be non-null and set beforehand; the
// other pointers may be null.
UINT32 ReadCpuid(UINT32 leaf, UINT32* eax, UINT32* ebx, UINT32* ecx, UINT32* edx) {
  UINT32 a;
  UINT32 b;
  UINT32 c = *ecx;
  UINT32 d;
  __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "+c"(c), "=d"(d) : "a"(leaf));
  if (eax != nullptr) *eax = a;
  if (ebx != nullptr) *ebx = b;
  *ecx = c;
  if (edx != nullptr) *edx = d;
  return a;
}

void InterruptsOn() { __asm__ volatile("sti" ::: "memory"); }

// The memory clobber stops the compiler from moving memory accesses across the interrupt switch.
void InterruptsOff() { __asm__ volatile("cli" ::: "memory"); }

UINT32 InterruptsEnabled() {
  UINT64 flags;
  __asm__ volatile("pushfq; popq %0" : "=r"(flags));
  // IF is bit 9 of RFLAGS: 0x202 gives 1, 0x002 gives 0.
  return (flags >> 9) & 1;
}

UINT8 MmioRead8(UINTN address) { return *reinterpret_cast<volatile UINT8*>(address); }
UINT16 MmioRead16(UINTN address) { return *reinterpret_cast<volatile UINT16*>(address); }
// Volatile makes each call perform its own load, so polling a register sees changes.
UINT32 MmioRead32(UINTN address) { return *reinterpret_cast<volatile UINT32*>(address); }

UINT8 MmioWrite8(UINTN address, UINT8 value) {
  *reinterpret_cast<volatile UINT8*>(address) = value;
  return value;
}
UINT16 MmioWrite16(UINTN address, UINT16 value) {
  *reinterpret_cast<volatile UINT16*>(address) = value;
  return value;
}
UINT32 MmioWrite32(UINTN address, UINT32 value) {
  *reinterpret_cast<volatile UINT32*>(address) = value;
  return value;
}

// Never returns, but leaves the interrupt flag alone, so enabled interrupts are still served.
void CpuDeadLoop() {
  for (;;) {
    __asm__ volatile("pause" ::: "memory");
  }
}
