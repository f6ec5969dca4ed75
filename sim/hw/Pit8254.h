// The 8254 programmable interval timer at ports 0x40-0x43: three 16-bit down
// counters on a 1.193182 MHz input clock, counted from the board's virtual time.
// Counter 0's output is wired to IRQ 0.
//
// A control word at 0x43 selects a counter, its access (latch, low byte, high
// byte, low then high) and its mode; the counter starts when its whole count is
// written (0 stands for 65536). After the control word the output is low in mode
// 0 and high in the other modes. Mode 2 (rate generator) drops the output for one
// clock every count; mode 3 (square wave) keeps it high for the first half of the
// count and low for the second; in mode 0 it rises once, at the end of the count.
// In modes 2 and 3 a count written while the counter runs (no control word in
// between) takes over at the end of the cycle in progress, as the chip reloads
// its counter only there. A control word with bit 0 set counts in BCD (four
// decimal digits, 0 standing for 10000). The read-back command (0xC0 | flags)
// latches the count and/or the status byte (output, null count, access, mode,
// BCD) of the counters it selects; a latched status reads before the count.
//
// The gates of counters 0 and 1 are tied high. Counter 2's is bit 0 of port 0x61
// and acts as the datasheet has it: low, it holds the count in modes 0 and 4 (it
// counts on when the gate rises again) and in modes 2 and 3, where it also forces
// the output high; a rising edge starts the count afresh in modes 1, 2, 3 and 5
// (modes 1 and 5 count only from such a trigger: mode 1's output is low until
// the end of the count, mode 5's drops for one clock there, as mode 4's does). A
// count written with the gate low waits for it. The hardware differential holds
// the trigger to QEMU's 8254, which has it too (but shows mode 1's output high
// through the one-shot).
//
// Port 0x61, the NMI status and control register, belongs with it: bits 0-3 read
// as written (counter 2's gate, the speaker data bit, the parity and channel
// check NMI disables: the southbridge keeps all four), bit 4 toggles with every
// memory refresh request (each 15.085 us, whatever counter 1 does: the chipset
// times it itself), bit 5 is counter 2's output.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "PortBus.h"

namespace sim {

class Pit8254 : public PortDevice {
 public:
  static constexpr uint16_t kCounter0 = 0x40;
  static constexpr uint16_t kCounter1 = 0x41;
  static constexpr uint16_t kCounter2 = 0x42;
  static constexpr uint16_t kControl = 0x43;
  static constexpr uint16_t kNmiStatusControl = 0x61;
  static constexpr uint64_t kRefreshNs = 15085;
  static constexpr uint64_t kInputHz = 1193182;

  // The board's virtual time in nanoseconds.
  void SetClock(std::function<uint64_t()> now) { now_ = std::move(now); }
  // Counter 0's output level, on every change.
  void OnOutput0(std::function<void(bool)> output) { output0_ = std::move(output); }

  // Byte registers only.
  unsigned AcceptedWidths(uint16_t /*port*/) const override { return kWidth8; }
  uint32_t PortRead(uint16_t port, unsigned width) override;
  void PortWrite(uint16_t port, unsigned width, uint32_t value) override;
  // Power-on: no counter programmed, every output low.
  void Reset() override;

  // The first instant after the changes already made at which counter 0's
  // output changes; empty while it does not count or would never change.
  std::optional<uint64_t> NextOutput0Change() const;
  // Makes every change of counter 0's output due by now, in order.
  void RunUntil(uint64_t now);

  struct CounterState {
    uint8_t mode = 0;
    uint8_t access = 0;  // 1 low byte, 2 high byte, 3 low then high
    uint32_t count = 0;  // 1-65536 (1-10000 in BCD) once written
    bool counting = false;
    bool output = false;
    bool bcd = false;
  };
  const CounterState& Counter(unsigned index) const { return counters_[index].state; }
  // The value the counter would read now.
  uint16_t CurrentCount(unsigned index) const;
  // Its output now: counter 0's as its schedule last set it, the others' from
  // the time since their count started.
  bool OutputNow(unsigned index) const;

 private:
  struct Channel {
    CounterState state;
    uint64_t startNs = 0;
    uint64_t changes = 0;  // output changes made since the count started
    bool writeHigh = false;
    uint8_t lowByte = 0;
    bool latched = false;
    uint16_t latch = 0;
    bool readHigh = false;
    bool statusLatched = false;
    uint8_t status = 0;
    // A count written while counting: it takes over at reloadClock (clocks from
    // startNs), the end of the cycle it was written in. 0: none.
    uint32_t pendingCount = 0;
    uint64_t reloadClock = 0;
    // Written, not yet loaded into the counter (the status byte's null count).
    bool nullCount = false;
    // Counter 2 in modes 0 and 4: the time since startNs its gate held it.
    uint64_t pausedNs = 0;
  };

  uint64_t Now() const { return now_ ? now_() : 0; }
  void Control(uint8_t value);
  void WriteCount(unsigned index, uint8_t value);
  uint8_t ReadCount(unsigned index);
  void SetOutput(unsigned index, bool level);
  void ReadBack(uint8_t value);
  // The count as the counter holds it (binary or BCD) from the value written.
  uint32_t Decode(const Channel& c, uint32_t written) const;
  // A pending reload whose moment has come, taken into the counter.
  void Reload(Channel& c) const;
  // The counter and its start after any reload due by now, without changing it.
  void Effective(const Channel& c, uint64_t* count, uint64_t* startNs) const;
  // Clocks counted since start (a count's start or its reload), less what
  // counter 2's gate held back.
  uint64_t Counted(const Channel& c, uint64_t startNs) const;
  bool Gate2() const { return (nmiControl_ & 1) != 0; }
  void SetGate2(bool level);
  // Clocks from the count's start to its k-th output change (k from 1), if any.
  std::optional<uint64_t> ChangeClock(const Channel& c, uint64_t k) const;

  mutable std::array<Channel, 3> counters_{};
  uint8_t nmiControl_ = 0;   // port 0x61 bits 0-3
  uint64_t gate2LowNs_ = 0;  // since when counter 2's gate is low
  std::function<uint64_t()> now_;
  std::function<void(bool)> output0_;
};

}  // namespace sim
