// The southbridge's two cascaded 8259 interrupt controllers (master at 0x20/0x21,
// slave at 0xA0/0xA1 on master IRQ 2) and their edge/level control registers at
// 0x4D0 (IRQ 0-7) and 0x4D1 (IRQ 8-15), where a set bit makes an IRQ
// level-triggered.
//
// Each controller takes the initialisation word sequence (ICW1 on the command
// port, then ICW2 the vector base, ICW3 unless single, ICW4 when ICW1 asks for
// it), then OCW1 (the mask) on the data port, OCW2 (end of interrupt) and OCW3
// (which of IRR and ISR the command port reads) on the command port. Priorities
// are fixed, IRQ 0 highest. The slave's request reaches the master only as the
// two were told: the master's ICW3 must mark IRQ 2 as a cascade input and the
// slave's ICW3 must give it the ID 2 on the cascade lines. A controller presents
// a vector to the processor only in 8086 mode (ICW4 bit 0): one initialised
// without ICW4, or with the bit clear, is in 8080 mode and delivers nothing an
// x86 processor can take. A poll command (OCW3 bit 2) makes the next read of the
// command port acknowledge as the processor would: it returns 0x80 with the
// level of the highest request, which goes in service, or 0 when nothing
// requests. IRQ 0, 1, 2, 8 and 13 are always edge-triggered: their edge/level
// bits read 0. Rotation and special mask mode are not modelled.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "PortBus.h"

namespace sim {

class Pic8259 : public PortDevice {
 public:
  static constexpr uint16_t kMasterCommand = 0x20;
  static constexpr uint16_t kMasterData = 0x21;
  static constexpr uint16_t kSlaveCommand = 0xA0;
  static constexpr uint16_t kSlaveData = 0xA1;
  static constexpr uint16_t kEdgeLevelMaster = 0x4D0;
  static constexpr uint16_t kEdgeLevelSlave = 0x4D1;
  static constexpr unsigned kCascadeIrq = 2;

  // Byte registers only, as on the LPC bus.
  unsigned AcceptedWidths(uint16_t /*port*/) const override { return kWidth8; }
  uint32_t PortRead(uint16_t port, unsigned width) override;
  void PortWrite(uint16_t port, unsigned width, uint32_t value) override;
  // "master: ICW1 0x11", "slave: OCW1 mask 0xFF", "edge/level IRQ 0-7 <- 0x00"
  std::string DescribeAccess(uint16_t port, unsigned width, uint32_t value, bool write) const override;
  // Power-on: both controllers wait for their initialisation words and request
  // nothing; every IRQ is edge-triggered.
  void Reset() override;

  // A device's interrupt line. An edge-triggered IRQ latches a rising edge until
  // it is acknowledged; a level-triggered one requests while the line is high.
  void SetIrqLine(unsigned irq, bool high);

  // The INTR output to the processor.
  bool InterruptPending() const;
  // The processor's acknowledge cycle: the vector of the highest-priority request,
  // which is now in service (unless in auto-EOI mode). Empty when nothing requests.
  std::optional<uint8_t> Acknowledge();
  // Called whenever INTR may have risen: the processor takes it if it can.
  void OnRequest(std::function<void()> request) { onRequest_ = std::move(request); }

  // --- Inspection, bit n for IRQ n ---------------------------------------------
  uint16_t Mask() const;
  uint16_t EdgeLevel() const { return uint16_t(elcr_[0] | elcr_[1] << 8); }
  uint16_t Requests() const;
  uint16_t InService() const;
  // Vector of IRQ 0 (master) or IRQ 8 (slave) as the last ICW2 set it.
  uint8_t VectorBase(bool slave) const { return (slave ? slave_ : master_).vectorBase; }
  // True once the controller has taken its whole initialisation sequence.
  bool Initialised(bool slave) const { return (slave ? slave_ : master_).step == Step::Ready; }

 private:
  enum class Step : uint8_t { Uninitialised, Icw2, Icw3, Icw4, Ready };
  struct Controller {
    Step step = Step::Uninitialised;
    bool single = false;
    bool needIcw4 = false;
    bool autoEoi = false;
    bool x86Mode = false;
    bool readIsr = false;
    bool poll = false;
    uint8_t vectorBase = 0;
    uint8_t icw3 = 0;
    uint8_t irr = 0;
    uint8_t isr = 0;
    uint8_t imr = 0;
  };

  // The slave hangs on master IRQ 2, as ICW3 says.
  bool Cascaded() const;
  uint8_t MasterRequests() const;
  // The IRQ (0-7) the controller would present now, if any.
  static std::optional<unsigned> Highest(const Controller& c, uint8_t requests);
  void Command(Controller& c, uint8_t value);
  // The read after a poll command: the acknowledge without a vector.
  uint8_t Poll(bool slave);
  void Data(Controller& c, uint8_t value);
  void Resample(unsigned irq);
  void Notify();

  Controller master_;
  Controller slave_;
  uint8_t elcr_[2] = {0, 0};
  uint16_t lines_ = 0;
  std::function<void()> onRequest_;
};

}  // namespace sim
