/*
 * Answers MSR and CPUID reads from tables that the setters fill; an MSR without an entry reads as
 * 0 and an unknown leaf as four zeros.
 */
#include "Cpu.h"

#include <cstring>

namespace sim {

uint64_t Cpu::ReadMsr(uint32_t msr) const {
  auto it = msrs_.find(msr);
  return it == msrs_.end() ? 0 : it->second;
}

CpuidResult Cpu::Cpuid(uint32_t leaf, uint32_t subleaf) const {
  auto it = cpuid_.find({leaf, subleaf});
  // A leaf stored under sub-leaf 0 also answers for sub-leaves without an entry of their own.
  if (it == cpuid_.end()) it = cpuid_.find({leaf, 0});
  return it == cpuid_.end() ? CpuidResult{} : it->second;
}

void Cpu::SetBrandString(const std::string& brand) {
  char text[48] = {};
  std::memcpy(text, brand.data(), brand.size() < 47 ? brand.size() : 47);
  for (uint32_t i = 0; i < 3; ++i) {
    CpuidResult r;
    std::memcpy(&r.eax, text + 16 * i + 0, 4);
    std::memcpy(&r.ebx, text + 16 * i + 4, 4);
    std::memcpy(&r.ecx, text + 16 * i + 8, 4);
    std::memcpy(&r.edx, text + 16 * i + 12, 4);
    SetCpuid(0x80000002 + i, 0, r);
  }
  CpuidResult max = Cpuid(0x80000000, 0);
  // Only ever raises the limit, so a higher one already set survives.
  if (max.eax < 0x80000004) {
    max.eax = 0x80000004;
    SetCpuid(0x80000000, 0, max);
  }
}

}  // namespace sim
