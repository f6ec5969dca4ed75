/*
 * Maps short processor names to brand strings. One table holds the pairs, and both the lookup and
 * the name list walk it in order, so a model added there appears in both without further changes.
 */
#include "CpuCatalogue.h"

namespace sim {

const std::vector<CpuModel>& CpuCatalogue() {
  // Built on the first call and kept until the program ends, so the reference returned here and
  // the brand pointers handed out below stay valid.
  static const std::vector<CpuModel> models = {
      {"A4-5300", "AMD A4-5300 APU with Radeon(tm) HD Graphics"},
      {"A6-5400K", "AMD A6-5400K APU with Radeon(tm) HD Graphics"},
      {"A8-5500", "AMD A8-5500 APU with Radeon(tm) HD Graphics"},
      {"A8-5600K", "AMD A8-5600K APU with Radeon(tm) HD Graphics"},
      {"A10-5700", "AMD A10-5700 APU with Radeon(tm) HD Graphics"},
      {"A10-5800K", "AMD A10-5800K APU with Radeon(tm) HD Graphics"},
      {"X4-730", "AMD Athlon(tm) X4 730 Quad Core Processor"},
      {"X4-740", "AMD Athlon(tm) X4 740 Quad Core Processor"},
      {"X4-750K", "AMD Athlon(tm) X4 750K Quad Core Processor"},
      {"X4-760K", "AMD Athlon(tm) X4 760K Quad Core Processor"},
      {"A4-6300", "AMD A4-6300 APU with Radeon(tm) HD Graphics"},
      {"A6-6400K", "AMD A6-6400K APU with Radeon(tm) HD Graphics"},
      {"A8-6500", "AMD A8-6500 APU with Radeon(tm) HD Graphics"},
      {"A8-6600K", "AMD A8-6600K APU with Radeon(tm) HD Graphics"},
      {"A10-6700", "AMD A10-6700 APU with Radeon(tm) HD Graphics"},
      {"A10-6800K", "AMD A10-6800K APU with Radeon(tm) HD Graphics"},
      {"A4-4000", "AMD A4-4000 APU with Radeon(tm) HD Graphics"},
      {"A10-7700K", "AMD A10-7700K Radeon R7, 10 Compute Cores 4C+6G"},
      {"A10-7850K", "AMD A10-7850K Radeon R7, 12 Compute Cores 4C+8G"},
      {"X4-750", "AMD Athlon(tm) X4 750 Quad Core Processor"},
      {"A4-4020", "AMD A4-4020 APU with Radeon(tm) HD Graphics"},
      {"A4-6320", "AMD A4-6320 APU with Radeon(tm) HD Graphics"},
      {"A6-6420K", "AMD A6-6420K APU with Radeon(tm) HD Graphics"},
      {"A10-7870K", "AMD A10-7870K Radeon R7, 12 Compute Cores 4C+8G"},
      {"A4-5000", "AMD A4-5000 APU with Radeon(TM) HD Graphics"},
      {"other-vendor", "Intel(R) Core(TM) i5-4670K CPU @ 3.40GHz"},
  };
  return models;
}

// The name must match whole and in case: "X4-750" and "X4-750K" are separate entries, and
// "a10-5700" gives null. The first match wins, so names must stay unique.
const std::string* CpuBrandOf(const std::string& name) {
  for (const CpuModel& model : CpuCatalogue()) {
    if (model.name == name) return &model.brand;
  }
  return nullptr;
}

std::string CpuModelNames() {
  std::string names;
  // Each name brings its own leading space, so the result can follow a label directly.
  for (const CpuModel& model : CpuCatalogue()) names += " " + model.name;
  return names;
}

}  // namespace sim
