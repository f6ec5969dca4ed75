// Brand strings of real processors, by the name the "cpu-model" profile value
// takes: the models the tuning driver knows, and a processor of another vendor.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace sim {

struct CpuModel {
  std::string name;   // "A10-7850K"
  std::string brand;  // what CPUID leaves 0x80000002-0x80000004 spell
};

const std::vector<CpuModel>& CpuCatalogue();
// The brand string of the model of that name, or null.
const std::string* CpuBrandOf(const std::string& name);
// " A4-5300 A6-5400K ...", for help and error texts.
std::string CpuModelNames();

}  // namespace sim
