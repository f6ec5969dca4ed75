// The hardware table every host-built image is bound to: each primitive reaches
// the active board's buses and processor.
#include "Board.h"

#include <cstdio>

#include "host/SimHostInterface.h"

namespace sim {

namespace {

// The hardware the images reach through their primitives.
// Each passes its return address, in the image that called the primitive, so
// that the trace names the image whose code made the access.
uint32_t HostPortIn(uint16_t port, unsigned width) {
  Board& board = Board::Active();
  Recorder::FromCode from(board.Record(), __builtin_return_address(0));
  return board.Ports().In(port, width);
}
void HostPortOut(uint16_t port, unsigned width, uint32_t value) {
  Board& board = Board::Active();
  Recorder::FromCode from(board.Record(), __builtin_return_address(0));
  board.Ports().Out(port, width, value);
}
uint64_t HostMmioRead(uint64_t address, unsigned width) {
  Board& board = Board::Active();
  Recorder::FromCode from(board.Record(), __builtin_return_address(0));
  return board.Mmio().Read(address, width);
}
void HostMmioWrite(uint64_t address, unsigned width, uint64_t value) {
  Board& board = Board::Active();
  Recorder::FromCode from(board.Record(), __builtin_return_address(0));
  board.Mmio().Write(address, width, value);
}
uint64_t HostMsrRead(uint32_t msr) {
  Board& board = Board::Active();
  const uint64_t value = board.Processor().ReadMsr(msr);
  Recorder& recorder = board.Record();
  if (recorder.Tracing()) {
    Recorder::FromCode from(recorder, __builtin_return_address(0));
    recorder.Access({TracedAccess::Space::Msr, false, 8, msr, value, "processor", Cpu::MsrName(msr)});
  }
  return value;
}
void HostCpuid(uint32_t leaf, uint32_t regs[4]) {
  const CpuidResult r = Board::Active().Processor().Cpuid(leaf, regs[2]);
  regs[0] = r.eax;
  regs[1] = r.ebx;
  regs[2] = r.ecx;
  regs[3] = r.edx;
}
void HostSetInterruptFlag(bool on) {
  Board::Active().Processor().SetInterruptFlag(on);
  // STI lets a waiting interrupt in at once.
  if (on) Board::Active().DeliverInterrupts();
}
bool HostInterruptFlag() { return Board::Active().Processor().InterruptFlag(); }
[[noreturn]] void HostDeadLoop() {
  Board& board = Board::Active();
  char reason[96] = "dead loop";
  if (!board.PostCodes().Codes().empty()) {
    std::snprintf(reason, sizeof reason, "dead loop after post code 0x%02X", board.PostCodes().Codes().back());
  } else if (!board.StatusCodes().Reports().empty()) {
    std::snprintf(reason, sizeof reason, "dead loop after status code 0x%08X",
                  board.StatusCodes().Reports().back().value);
  }
  board.Halt(reason);
}

// The entries are positional and must follow the member order of SimHostInterface.
constexpr SimHostInterface kHost = {HostPortIn, HostPortOut,          HostMmioRead,      HostMmioWrite, HostMsrRead,
                                    HostCpuid,  HostSetInterruptFlag, HostInterruptFlag, HostDeadLoop};

}  // namespace

// The table is a constant shared by all boards; which board answers is decided by Board::Active()
// at each call.
const SimHostInterface* Board::HostInterface() { return &kHost; }

}  // namespace sim
