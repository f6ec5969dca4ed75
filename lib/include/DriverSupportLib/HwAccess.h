// Hardware access primitives: ports, index/data register pairs, PCI configuration
// through 0xCF8/0xCFC, MSRs, CPUID, the interrupt flag, memory-mapped registers,
// and the byte-range fill, compare and copy routines.
//
// None of them calls a firmware service or can fail. The port, MSR, CPUID,
// interrupt-flag, MMIO and halt primitives are the only code that differs between
// the firmware build (instructions) and the host build (the simulated board).
#pragma once

#include <DriverSupportLib/Uefi.h>

// --- Build-specific primitives ---------------------------------------------

UINT8 PortIn8(UINT16 port);
UINT16 PortIn16(UINT16 port);
UINT32 PortIn32(UINT16 port);
// Each output returns the value it wrote.
UINT8 PortOut8(UINT16 port, UINT8 value);
UINT16 PortOut16(UINT16 port, UINT16 value);
UINT32 PortOut32(UINT16 port, UINT32 value);

UINT64 MsrRead(UINT32 msr);

// ECX is in/out: the sub-leaf going in, the register coming out. The other
// pointers may be null. Returns EAX.
UINT32 ReadCpuid(UINT32 leaf, UINT32* eax, UINT32* ebx, UINT32* ecx, UINT32* edx);

void InterruptsOn();
void InterruptsOff();
// 1 when the interrupt flag is set, else 0.
UINT32 InterruptsEnabled();

UINT8 MmioRead8(UINTN address);
UINT16 MmioRead16(UINTN address);
UINT32 MmioRead32(UINTN address);
UINT8 MmioWrite8(UINTN address, UINT8 value);
UINT16 MmioWrite16(UINTN address, UINT16 value);
UINT32 MmioWrite32(UINTN address, UINT32 value);

// Stops the boot for good. Used after a post code or status code that says why.
[[noreturn]] void CpuDeadLoop();

// --- Portable, built on the primitives above ---------------------------------

// Index first, then data at base + 1: the index register is shared, so the order
// of the accesses is part of the contract.
UINT8 IndexedRead8(UINT16 basePort, UINT8 index);
UINT8 IndexedWrite8(UINT16 basePort, UINT8 index, UINT8 value);
// Index, read, index, write. Set bits win over the clear mask.
UINT8 IndexedModify8(UINT16 basePort, UINT8 index, UINT8 setBits, UINT8 clearMask);
UINT16 PortModify16(UINT16 port, UINT16 setBits, UINT16 clearMask);

// Packed PCI address: bus << 24 | device << 16 | function << 8 | register.
constexpr UINT64 PciAddress(UINT8 bus, UINT8 device, UINT8 function, UINT8 reg) {
  return (UINT64(bus) << 24) | (UINT64(device) << 16) | (UINT64(function) << 8) | reg;
}
void PciCf8Select(UINT64 pciAddress);
UINT8 PciCf8Read8(UINT64 pciAddress);
UINT32 PciCf8Read32(UINT64 pciAddress);

// Logical shift by count modulo 64.
UINT64 ShiftRight64(UINT64 value, UINT32 count);

void FillBytes(void* buffer, UINTN length, UINT8 value);
// FillBytes(buffer, length, 0) in a few bytes of code (one string store): for
// the one-off clears of a driver's start (a Setup image before its read), where
// FillBytes' wide paths would be a large part of a small image.
void ZeroBytes(void* buffer, UINTN length);
// 0 when equal, else first[i] - second[i] of the first difference, as signed bytes.
INTN CompareBytes(const void* first, const void* second, UINTN length);
// Correct for overlapping ranges.
void CopyBytes(void* destination, const void* source, UINTN length);
