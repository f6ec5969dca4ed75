// The table through which a host-built driver image reaches the simulated
// hardware. The loader hands it to each image before the entry point runs.
#pragma once

#include <cstdint>

struct SimHostInterface {
  uint32_t (*portIn)(uint16_t port, unsigned width);
  void (*portOut)(uint16_t port, unsigned width, uint32_t value);
  uint64_t (*mmioRead)(uint64_t address, unsigned width);
  void (*mmioWrite)(uint64_t address, unsigned width, uint64_t value);
  uint64_t (*msrRead)(uint32_t msr);
  // regs: eax, ebx, ecx, edx; ecx in carries the sub-leaf.
  void (*cpuid)(uint32_t leaf, uint32_t regs[4]);
  void (*setInterruptFlag)(bool enabled);
  bool (*interruptFlag)();
  // Ends the boot with a halt; does not return.
  void (*deadLoop)();
};

// Exported by every host-built driver image.
using SimImageBindFn = void (*)(const SimHostInterface* host);
constexpr const char* kSimImageBindSymbol = "SimImageBind";
