/*
 * Emulates a master and a slave interrupt controller, from device lines to the vector the
 * processor takes. Lines set request bits in irr, Highest filters them by mask, service state and
 * priority, and Acknowledge or Poll puts the winner in service until an end of interrupt. The
 * slave's request is not stored in the master: MasterRequests derives it afresh on each call. Line
 * levels and edge/level bits live outside the controllers, so ICW1 leaves them alone. Line changes
 * and port writes finish with Notify, which runs the callback if a request can be delivered.
 */
#include "Pic8259.h"

#include <cstdio>

namespace sim {

namespace {
constexpr uint8_t kIcw1 = 0x10;  // command port bit 4: initialisation
constexpr uint8_t kIcw1NeedIcw4 = 0x01;
constexpr uint8_t kIcw1Single = 0x02;
constexpr uint8_t kOcw3 = 0x08;  // command port bit 3 (bit 4 clear): OCW3, else OCW2
constexpr uint8_t kOcw3ReadRegister = 0x02;
constexpr uint8_t kOcw3ReadIsr = 0x01;
constexpr uint8_t kOcw3Poll = 0x04;
constexpr uint8_t kPollRequest = 0x80;
// The edge/level bits that exist: IRQ 0-2, 8 and 13 are edge-triggered only.
constexpr uint8_t kEdgeLevelWritable[2] = {0xF8, 0xDE};
constexpr uint8_t kIcw4AutoEoi = 0x02;
constexpr uint8_t kIcw4X86 = 0x01;
// The slave's ICW3: its ID, the master input it hangs on.
constexpr uint8_t kSlaveIdMask = 0x07;
constexpr uint8_t kOcw2Eoi = 0x20;
constexpr uint8_t kOcw2Specific = 0x40;
}  // namespace

// The callback set by OnRequest stays registered.
void Pic8259::Reset() {
  master_ = Controller{};
  slave_ = Controller{};
  elcr_[0] = elcr_[1] = 0;
  lines_ = 0;
}

bool Pic8259::Cascaded() const {
  // Both sides must agree: the master's ICW3 has bit 2 set (0x04), while the slave's holds the
  // number 2 (0x02), and neither was initialised as single.
  return !master_.single && (master_.icw3 & (1u << kCascadeIrq)) != 0 && !slave_.single &&
         (slave_.icw3 & kSlaveIdMask) == kCascadeIrq;
}

uint8_t Pic8259::MasterRequests() const {
  uint8_t requests = master_.irr;
  // The slave's INT output is the master's cascade input.
  if (Cascaded() && Highest(slave_, slave_.irr)) {
    // Set in a local copy, so the cascade request vanishes by itself once the slave has nothing to
    // present.
    requests |= uint8_t(1u << kCascadeIrq);
  }
  return requests;
}

std::optional<unsigned> Pic8259::Highest(const Controller& c, uint8_t requests) {
  // This applies to the slave too: until it is ready and in 8086 mode, its requests do not reach
  // the master.
  if (c.step != Step::Ready || !c.x86Mode) return std::nullopt;
  const uint8_t candidates = requests & uint8_t(~c.imr);
  // The service check precedes the request check, so an IRQ cannot interrupt its own handler. With
  // isr 0x04 only IRQ 0 and 1 get through, which also means that a slave interrupt in service at
  // the master holds back further slave requests.
  for (unsigned irq = 0; irq < 8; ++irq) {
    // An IRQ in service holds back itself and everything of lower priority.
    if (c.isr & (1u << irq)) return std::nullopt;
    if (candidates & (1u << irq)) return irq;
  }
  return std::nullopt;
}

bool Pic8259::InterruptPending() const { return Highest(master_, MasterRequests()).has_value(); }

std::optional<uint8_t> Pic8259::Acknowledge() {
  const auto irq = Highest(master_, MasterRequests());
  if (!irq) return std::nullopt;
  auto take = [](Controller& c, unsigned bit) {
    c.irr &= uint8_t(~(1u << bit));
    // In auto-EOI mode nothing enters service, so lower priorities are not held back after the
    // acknowledge.
    if (!c.autoEoi) c.isr |= uint8_t(1u << bit);
  };
  if (*irq == kCascadeIrq && Cascaded()) {
    // The slave is asked before either controller changes, so an empty result leaves both as they
    // were.
    const auto slaveIrq = Highest(slave_, slave_.irr);
    if (!slaveIrq) return std::nullopt;
    take(master_, kCascadeIrq);
    take(slave_, *slaveIrq);
    Resample(8 + *slaveIrq);
    // With slave base 0x70, IRQ 12 is slave input 4 and yields vector 0x74. Both controllers now
    // have a bit in service, and each needs its own end of interrupt unless it is in auto-EOI
    // mode.
    return uint8_t(slave_.vectorBase + *slaveIrq);
  }
  take(master_, *irq);
  Resample(*irq);
  return uint8_t(master_.vectorBase + *irq);
}

// Called after a request bit was cleared or a trigger mode changed. Edge-triggered IRQs are left
// alone, since they need a new rising edge.
void Pic8259::Resample(unsigned irq) {
  // A level-triggered line still high keeps requesting.
  const unsigned bank = irq / 8;
  const unsigned bit = irq % 8;
  Controller& c = bank == 0 ? master_ : slave_;
  if ((elcr_[bank] & (1u << bit)) && (lines_ & (1u << irq))) c.irr |= uint8_t(1u << bit);
}

void Pic8259::SetIrqLine(unsigned irq, bool high) {
  if (irq > 15) return;
  const uint16_t bit16 = uint16_t(1u << irq);
  // The old level must be read before lines_ is updated, or no edge could be detected.
  const bool wasHigh = (lines_ & bit16) != 0;
  lines_ = high ? uint16_t(lines_ | bit16) : uint16_t(lines_ & ~bit16);
  const unsigned bank = irq / 8;
  const uint8_t bit = uint8_t(1u << (irq % 8));
  Controller& c = bank == 0 ? master_ : slave_;
  if (elcr_[bank] & bit) {
    // Dropping a level-triggered line withdraws a request that was not yet acknowledged.
    c.irr = high ? uint8_t(c.irr | bit) : uint8_t(c.irr & ~bit);
  } else if (high && !wasHigh) {
    // A falling edge leaves the latched request in place, and repeating a high level adds none.
    c.irr |= bit;
  }
  Notify();
}

void Pic8259::Notify() {
  // Tests the present state rather than a change, so the callback can run repeatedly for one
  // request that is still waiting.
  if (InterruptPending() && onRequest_) onRequest_();
}

void Pic8259::Command(Controller& c, uint8_t value) {
  if (value & kIcw1) {
    // A new initialisation: mask cleared, nothing in service, edge sense reset.
    c = Controller{};
    c.step = Step::Icw2;
    c.single = (value & kIcw1Single) != 0;
    c.needIcw4 = (value & kIcw1NeedIcw4) != 0;
    return;
  }
  // Reached only with bit 4 clear, so an ICW1 that has bit 3 set is not taken for an OCW3.
  if (value & kOcw3) {
    // Without bit 1 the earlier choice stands: 0x0B selects ISR, 0x0A selects IRR, and 0x0C asks
    // for a poll without touching the selection.
    if (value & kOcw3ReadRegister) c.readIsr = (value & kOcw3ReadIsr) != 0;
    // Any OCW3 without the poll bit cancels a poll that has not been read yet.
    c.poll = (value & kOcw3Poll) != 0;
    return;
  }
  if (value & kOcw2Eoi) {
    if (value & kOcw2Specific) {
      // The low three bits name the IRQ: 0x62 ends IRQ 2 whatever else is in service.
      c.isr &= uint8_t(~(1u << (value & 7)));
    } else {
      // An unspecific end of interrupt ends the highest priority in service, which is the lowest
      // set bit: isr 0x14 becomes 0x10.
      for (unsigned irq = 0; irq < 8; ++irq) {
        if (c.isr & (1u << irq)) {
          c.isr &= uint8_t(~(1u << irq));
          break;
        }
      }
    }
  }
}

void Pic8259::Data(Controller& c, uint8_t value) {
  switch (c.step) {
    case Step::Icw2:
      // The low three bits are cleared to leave room for the IRQ number, so base plus IRQ stays
      // within one block of eight vectors.
      c.vectorBase = value & 0xF8;
      // ICW1 0x11 leads through ICW3 and ICW4, whereas 0x12 (single, no ICW4) makes the controller
      // ready at once, though not in 8086 mode.
      c.step = !c.single ? Step::Icw3 : c.needIcw4 ? Step::Icw4 : Step::Ready;
      break;
    case Step::Icw3:
      c.icw3 = value;
      c.step = c.needIcw4 ? Step::Icw4 : Step::Ready;
      break;
    case Step::Icw4:
      c.autoEoi = (value & kIcw4AutoEoi) != 0;
      c.x86Mode = (value & kIcw4X86) != 0;
      c.step = Step::Ready;
      break;
    case Step::Uninitialised:
    // A data write before any ICW1 sets the mask as well, but the ICW1 that follows clears it.
    case Step::Ready: c.imr = value; break;
  }
}

uint8_t Pic8259::Poll(bool slave) {
  Controller& c = slave ? slave_ : master_;
  // One poll command serves one read, even when nothing requests.
  c.poll = false;
  const auto irq = Highest(c, slave ? c.irr : MasterRequests());
  if (!irq) return 0;
  // A cascade request polled at the master is the slave's to acknowledge.
  if (!slave && *irq == kCascadeIrq && Cascaded()) {
    // The slave keeps its request, so software polls it next. For IRQ 12 the master's poll returns
    // 0x82 and the slave's then returns 0x84.
    if (!c.autoEoi) c.isr |= uint8_t(1u << kCascadeIrq);
    return uint8_t(kPollRequest | *irq);
  }
  c.irr &= uint8_t(~(1u << *irq));
  if (!c.autoEoi) c.isr |= uint8_t(1u << *irq);
  Resample(slave ? 8 + *irq : *irq);
  return uint8_t(kPollRequest | *irq);
}

uint32_t Pic8259::PortRead(uint16_t port, unsigned) {
  // A pending poll takes precedence over the IRR or ISR selection, and this read changes state.
  if (port == kMasterCommand && master_.poll) return Poll(false);
  if (port == kSlaveCommand && slave_.poll) return Poll(true);
  switch (port) {
    case kMasterCommand: return master_.readIsr ? master_.isr : master_.irr;
    case kSlaveCommand: return slave_.readIsr ? slave_.isr : slave_.irr;
    case kMasterData: return master_.imr;
    case kSlaveData: return slave_.imr;
    case kEdgeLevelMaster: return elcr_[0];
    case kEdgeLevelSlave: return elcr_[1];
    default: return 0xFF;
  }
}

void Pic8259::PortWrite(uint16_t port, unsigned, uint32_t value) {
  const uint8_t byte = uint8_t(value);
  switch (port) {
    case kMasterCommand: Command(master_, byte); break;
    case kSlaveCommand: Command(slave_, byte); break;
    case kMasterData: Data(master_, byte); break;
    case kSlaveData: Data(slave_, byte); break;
    case kEdgeLevelMaster:
    case kEdgeLevelSlave: {
      const unsigned bank = port == kEdgeLevelMaster ? 0 : 1;
      elcr_[bank] = byte & kEdgeLevelWritable[bank];
      // A line that was already high starts requesting as soon as its IRQ becomes level-triggered.
      // Going back to edge does not withdraw a request already latched.
      for (unsigned bit = 0; bit < 8; ++bit) Resample(bank * 8 + bit);
      break;
    }
    default: break;
  }
  // An unmask or an end of interrupt may let a waiting request through.
  Notify();
}

// The slave fills the high byte: slave mask 0xFF with master mask 0xFB gives 0xFFFB.
uint16_t Pic8259::Mask() const { return uint16_t(master_.imr | slave_.imr << 8); }
uint16_t Pic8259::Requests() const { return uint16_t(master_.irr | slave_.irr << 8); }
uint16_t Pic8259::InService() const { return uint16_t(master_.isr | slave_.isr << 8); }

// Names the access from the controller's present state, so it has to run before the access itself:
// PortRead clears the poll flag and PortWrite moves on the initialisation step.
std::string Pic8259::DescribeAccess(uint16_t port, unsigned /*width*/, uint32_t value, bool write) const {
  char text[64];
  if (port == kEdgeLevelMaster || port == kEdgeLevelSlave) {
    std::snprintf(text, sizeof text, "edge/level IRQ %s 0x%02X", port == kEdgeLevelMaster ? "0-7" : "8-15", value);
    return text;
  }
  const bool slave = port == kSlaveCommand || port == kSlaveData;
  const Controller& c = slave ? slave_ : master_;
  const char* who = slave ? "slave" : "master";
  const bool command = port == kMasterCommand || port == kSlaveCommand;
  if (!write) {
    const char* what = command ? (c.poll ? "poll" : c.readIsr ? "ISR" : "IRR") : "IMR";
    std::snprintf(text, sizeof text, "%s: %s 0x%02X", who, what, value);
    return text;
  }
  const char* what = "?";
  if (command) {
    what = (value & 0x10) ? "ICW1" : (value & 0x08) ? "OCW3" : "OCW2";
  } else {
    switch (c.step) {
      case Step::Icw2: what = "ICW2 vector base"; break;
      case Step::Icw3: what = "ICW3"; break;
      case Step::Icw4: what = "ICW4"; break;
      default: what = "OCW1 mask"; break;
    }
  }
  std::snprintf(text, sizeof text, "%s: %s 0x%02X", who, what, value);
  return text;
}

}  // namespace sim
