// Stand-in for the firmware's processor driver: publishes the CPU architectural
// protocol, keeps its table of interrupt handlers, drives the board processor's
// interrupt flag, and takes the interrupts that the 8259 pair raises.
//
// An interrupt is taken while the interrupt flag is set and the TPL is below
// TPL_HIGH_LEVEL (a real core clears the flag there). Taking one is the
// acknowledge cycle at the 8259 pair, then the vector's handler with the flag
// clear, as an interrupt gate does, and the flag restored afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace sim {

class Cpu;
class DxeCore;
class Pic8259;

class CpuArch {
 public:
  explicit CpuArch(Cpu& cpu);
  ~CpuArch();
  CpuArch(const CpuArch&) = delete;
  CpuArch& operator=(const CpuArch&) = delete;

  // A new boot: no protocol, no handlers, interrupts off.
  void Reset();
  // Publishes the protocol in this boot's handle database. Like the processor
  // driver once its handlers are in place, it then enables interrupts.
  void Install(DxeCore& core);
  bool Installed() const { return installed_; }

  // Takes every interrupt the 8259 pair presents, for as long as the processor
  // can. A handler may end the boot.
  void DeliverPending(Pic8259& pic, DxeCore& core);

  bool HasHandler(uint8_t vector) const;
  // Whether a driver has published the timer architectural protocol this boot.
  static bool TimerPublished(DxeCore& core);
  // Interrupts taken this boot, by vector (with or without a handler).
  const std::map<uint8_t, uint64_t>& Taken() const { return taken_; }
  uint64_t Taken(uint8_t vector) const;
  // "N on vector 0xVV, ..." for what was taken since an earlier Taken().
  std::string DescribeTakenSince(const std::map<uint8_t, uint64_t>& earlier) const;

  // The protocol record (an EFI_CPU_ARCH_PROTOCOL), for tests that call it.
  void* Protocol();

  // The protocol record and the handler table behind it.
  struct Instance;

 private:
  Cpu& cpu_;
  std::unique_ptr<Instance> instance_;
  bool installed_ = false;
  std::map<uint8_t, uint64_t> taken_;
};

}  // namespace sim
