// The boot processor as the drivers see it: the interrupt flag, model-specific
// registers and CPUID leaves, all set by the board profile.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace sim {

struct CpuidResult {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

class Cpu {
 public:
  void Reset() { interruptFlag_ = false; }

  bool InterruptFlag() const { return interruptFlag_; }
  void SetInterruptFlag(bool on) { interruptFlag_ = on; }

  uint64_t ReadMsr(uint32_t msr) const;
  // What the register is, for the trace ("P-state 0"); empty when unknown.
  static std::string MsrName(uint32_t msr);
  void SetMsr(uint32_t msr, uint64_t value) { msrs_[msr] = value; }

  CpuidResult Cpuid(uint32_t leaf, uint32_t subleaf) const;
  void SetCpuid(uint32_t leaf, uint32_t subleaf, CpuidResult result) { cpuid_[{leaf, subleaf}] = result; }
  // Fills the extended leaves 0x80000002-0x80000004 with a brand string (at most
  // 47 characters and a NUL) and raises the maximum extended leaf to cover them.
  void SetBrandString(const std::string& brand);

 private:
  bool interruptFlag_ = false;
  std::map<uint32_t, uint64_t> msrs_;
  std::map<std::pair<uint32_t, uint32_t>, CpuidResult> cpuid_;
};

}  // namespace sim
