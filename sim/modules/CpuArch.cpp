/*
 * Implements the CPU architectural protocol over the board's processor and hands the interrupts of
 * the 8259 pair to the handlers that drivers register through it. RegisterInterruptHandler fills
 * the table in the instance, and DeliverPending looks each acknowledged vector up in the same
 * table. The constructor ends in Reset, which leaves a blank record with interrupts off; Install
 * then publishes that record and turns them on. Until Install has run, DeliverPending takes
 * nothing. The counts in taken_ last until the next Reset.
 */
#include "CpuArch.h"

#include <array>
#include <cstdio>

#include <Protocol/CpuArch.h>
#include <Protocol/Timer.h>
#include <Protocol/WatchdogTimer.h>
#include <Protocol/Legacy8259.h>
#include "board/Board.h"
#include "hw/Cpu.h"
#include "hw/Pic8259.h"

namespace sim {

struct CpuArch::Instance {
  EFI_CPU_ARCH_PROTOCOL protocol;  // first: the protocol pointer is the instance
  // One slot per vector, null where nobody has registered. With 256 slots a uint8_t vector can
  // index the table without a range check.
  std::array<EFI_CPU_INTERRUPT_HANDLER, 256> handlers{};
  // What a handler is given; the handlers here never look into it.
  alignas(16) std::array<uint8_t, 1024> context{};
};

namespace {

// Valid only for the record embedded in an Instance: a copy of the protocol record elsewhere has
// no handler table behind it.
CpuArch::Instance& Of(EFI_CPU_ARCH_PROTOCOL* self) { return *reinterpret_cast<CpuArch::Instance*>(self); }

EFI_STATUS EFIAPI FlushDataCache(EFI_CPU_ARCH_PROTOCOL*, EFI_PHYSICAL_ADDRESS, UINT64, EFI_CPU_FLUSH_TYPE) {
  return EFI_SUCCESS;  // host memory is coherent
}

EFI_STATUS EFIAPI EnableInterrupt(EFI_CPU_ARCH_PROTOCOL*) {
  Board& board = Board::Active();
  board.Processor().SetInterruptFlag(true);
  // The flag has to be set first, because DeliverPending takes nothing while it is clear.
  board.DeliverInterrupts();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DisableInterrupt(EFI_CPU_ARCH_PROTOCOL*) {
  Board::Active().Processor().SetInterruptFlag(false);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetInterruptState(EFI_CPU_ARCH_PROTOCOL*, BOOLEAN* state) {
  if (state == nullptr) return EFI_INVALID_PARAMETER;
  *state = Board::Active().Processor().InterruptFlag() ? 1 : 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Init(EFI_CPU_ARCH_PROTOCOL*, EFI_CPU_INIT_TYPE) { return EFI_UNSUPPORTED; }

// A handler claims an empty slot and null empties a used one, so replacing a handler takes two
// calls: null first, then the new handler.
EFI_STATUS EFIAPI RegisterInterruptHandler(EFI_CPU_ARCH_PROTOCOL* self, EFI_EXCEPTION_TYPE interruptType,
                                           EFI_CPU_INTERRUPT_HANDLER handler) {
  auto& handlers = Of(self).handlers;
  // The type is signed, so negative values are turned away before the cast to size_t would make
  // them huge indexes.
  if (interruptType < 0 || interruptType >= EFI_EXCEPTION_TYPE(handlers.size())) return EFI_UNSUPPORTED;
  EFI_CPU_INTERRUPT_HANDLER& slot = handlers[size_t(interruptType)];
  if (handler != nullptr && slot != nullptr) return EFI_ALREADY_STARTED;
  if (handler == nullptr && slot == nullptr) return EFI_INVALID_PARAMETER;
  slot = handler;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetTimerValue(EFI_CPU_ARCH_PROTOCOL*, UINT32, UINT64*, UINT64*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI SetMemoryAttributes(EFI_CPU_ARCH_PROTOCOL*, EFI_PHYSICAL_ADDRESS, UINT64, UINT64) {
  return EFI_UNSUPPORTED;  // no page tables behind host memory
}

}  // namespace

CpuArch::CpuArch(Cpu& cpu) : cpu_(cpu), instance_(std::make_unique<Instance>()) {
  NameGuid(EFI_CPU_ARCH_PROTOCOL_GUID, "CpuArchProtocol");
  NameGuid(EFI_TIMER_ARCH_PROTOCOL_GUID, "TimerArchProtocol");
  NameGuid(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID, "WatchdogTimerArchProtocol");
  NameGuid(EFI_LEGACY_8259_PROTOCOL_GUID, "Legacy8259Protocol");
  Reset();
}

CpuArch::~CpuArch() = default;

void CpuArch::Reset() {
  *instance_ = Instance{};
  // The values follow the member order of EFI_CPU_ARCH_PROTOCOL. The last two are the number of
  // timers, 0 to match GetTimerValue, and the DMA buffer alignment. Assigning into the existing
  // instance keeps its address, so Protocol() returns the same pointer in every boot.
  instance_->protocol = {FlushDataCache,
                         EnableInterrupt,
                         DisableInterrupt,
                         GetInterruptState,
                         Init,
                         RegisterInterruptHandler,
                         GetTimerValue,
                         SetMemoryAttributes,
                         0,
                         4};
  installed_ = false;
  taken_.clear();
  cpu_.SetInterruptFlag(false);
}

void CpuArch::Install(DxeCore& core) {
  EFI_HANDLE handle = nullptr;
  core.Handles().Install(&handle, EFI_CPU_ARCH_PROTOCOL_GUID, &instance_->protocol);
  // Set ahead of the delivery below, which would otherwise return at once.
  installed_ = true;
  cpu_.SetInterruptFlag(true);
  core.Owner().DeliverInterrupts();
}

void* CpuArch::Protocol() { return &instance_->protocol; }

bool CpuArch::HasHandler(uint8_t vector) const { return instance_->handlers[vector] != nullptr; }

bool CpuArch::TimerPublished(DxeCore& core) {
  return core.Handles().FindFirst(EFI_TIMER_ARCH_PROTOCOL_GUID) != nullptr;
}

uint64_t CpuArch::Taken(uint8_t vector) const {
  auto it = taken_.find(vector);
  return it == taken_.end() ? 0 : it->second;
}

void CpuArch::DeliverPending(Pic8259& pic, DxeCore& core) {
  if (!installed_) return;
  // All three conditions are tested again each round, since a handler may change the flag, the TPL
  // or what is pending.
  while (cpu_.InterruptFlag() && core.Tpl() < TPL_HIGH_LEVEL && pic.InterruptPending()) {
    const auto vector = pic.Acknowledge();
    if (!vector) return;
    // Counted before the handler lookup, so unhandled interrupts count too, and the log line below
    // appears once per vector and boot.
    const uint64_t count = ++taken_[*vector];
    const EFI_CPU_INTERRUPT_HANDLER handler = instance_->handlers[*vector];
    if (handler == nullptr) {
      // Nobody ends the interrupt: it stays in service and holds back the rest.
      if (count == 1) core.Record().Logf("  CPU: interrupt on vector 0x%02X without a handler", *vector);
      continue;
    }
    // Through the interrupt gate: the flag is clear in the handler and back on
    // after its return, unless the handler ended the boot.
    cpu_.SetInterruptFlag(false);
    EFI_SYSTEM_CONTEXT context;
    context.SystemContextX64 = reinterpret_cast<EFI_SYSTEM_CONTEXT_X64*>(instance_->context.data());
    {
      Recorder& recorder = core.Record();
      const char* image = recorder.ImageAt(reinterpret_cast<const void*>(handler));
      // Spelt out by hand: a timer interrupt comes every few milliseconds of board time.
      std::string what = "vector 0x00";
      // Positions 9 and 10 are the two zeros after "0x": vector 0x68 puts '6' and then '8' there.
      what[9] = "0123456789ABCDEF"[*vector >> 4];
      what[10] = "0123456789ABCDEF"[*vector & 15];
      Recorder::Scope span(recorder, image, Recorder::SpanKind::Interrupt, std::move(what));
      handler(*vector, context);
    }
    cpu_.SetInterruptFlag(true);
  }
}

// With 3 on vector 0x68 earlier, and now 5 there and 1 on 0x70, the text is "2 on vector 0x68, 1
// on vector 0x70".
std::string CpuArch::DescribeTakenSince(const std::map<uint8_t, uint64_t>& earlier) const {
  std::string out;
  for (const auto& [vector, count] : taken_) {
    auto it = earlier.find(vector);
    // The earlier counts must come from the same boot: Reset clears taken_, and a larger old count
    // would wrap this unsigned difference.
    const uint64_t since = count - (it == earlier.end() ? 0 : it->second);
    if (since == 0) continue;
    char part[48];
    std::snprintf(part, sizeof part, "%s%llu on vector 0x%02X", out.empty() ? "" : ", ",
                  static_cast<unsigned long long>(since), vector);
    out += part;
  }
  return out.empty() ? "none" : out;
}

}  // namespace sim
