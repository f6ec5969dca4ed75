/*
 * Keeps lookups total: a register or leaf that was never set reads as zeros instead of failing, so
 * a gap in a profile looks like a zero value to the caller.
 */
#include "Cpu.h"

#include <cstring>

namespace sim {

uint64_t Cpu::ReadMsr(uint32_t msr) const {
  auto it = msrs_.find(msr);
  return it == msrs_.end() ? 0 : it->second;
}

std::string Cpu::MsrName(uint32_t msr) {
  // The family 15h registers the drivers read.
  if (msr >= 0xC0010064 && msr <= 0xC001006B) return "P-state " + std::to_string(msr - 0xC0010064);
  switch (msr) {
    case 0x0000001B: return "APIC base";
    case 0x000000FE: return "MTRR capabilities";
    case 0xC0010015: return "hardware configuration";
    case 0xC001001A: return "top of memory";
    case 0xC001001D: return "top of memory 2";
    case 0xC0010058: return "MMIO configuration base";
    case 0xC0010061: return "P-state current limit";
    case 0xC0010062: return "P-state control";
    case 0xC0010063: return "P-state status";
    case 0xC0010070: return "COFVID control";
    case 0xC0010071: return "COFVID status";
  }
  return {};
}

CpuidResult Cpu::Cpuid(uint32_t leaf, uint32_t subleaf) const {
  auto it = cpuid_.find({leaf, subleaf});
  // A subleaf without its own entry falls back to subleaf 0, so a leaf that ignores the subleaf is
  // stored once.
  if (it == cpuid_.end()) it = cpuid_.find({leaf, 0});
  return it == cpuid_.end() ? CpuidResult{} : it->second;
}

void Cpu::SetBrandString(const std::string& brand) {
  char text[48] = {};
  // Stopping at 47 of the 48 zeroed bytes keeps a final NUL.
  std::memcpy(text, brand.data(), brand.size() < 47 ? brand.size() : 47);
  for (uint32_t i = 0; i < 3; ++i) {
    CpuidResult r;
    // Sixteen bytes per leaf: i = 1 puts text bytes 16 to 31 in 0x80000003.
    std::memcpy(&r.eax, text + 16 * i + 0, 4);
    std::memcpy(&r.ebx, text + 16 * i + 4, 4);
    std::memcpy(&r.ecx, text + 16 * i + 8, 4);
    std::memcpy(&r.edx, text + 16 * i + 12, 4);
    SetCpuid(0x80000002 + i, 0, r);
  }
  CpuidResult max = Cpuid(0x80000000, 0);
  // A higher maximum already set must not be lowered.
  if (max.eax < 0x80000004) {
    max.eax = 0x80000004;
    SetCpuid(0x80000000, 0, max);
  }
}

}  // namespace sim
