#include "PciRootBridgeIo.h"

#include <cstring>

#include "board/Board.h"

namespace sim {

namespace {

// The element size and how the address and the buffer move between elements.
struct WidthShape {
  unsigned size;
  bool stepAddress;
  bool stepBuffer;
};

// Fills *shape only for a known width; on false it is left untouched and must not be used.
bool Shape(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width, WidthShape* shape) {
  if (width >= EfiPciWidthMaximum) return false;
  // The low two bits give the size as a power of two and the rest gives the kind. Width 5 is FIFO
  // with 16-bit elements: 5 & 3 is 1, so 2 bytes, and 5 >> 2 is 1.
  shape->size = 1u << (width & 3);
  const unsigned kind = width >> 2;  // 0 normal, 1 FIFO, 2 fill
  // A FIFO access hits the same address each time while the buffer advances.
  shape->stepAddress = kind != 1;
  // A fill access advances the address but uses the same buffer element each time.
  shape->stepBuffer = kind != 2;
  return true;
}

uint64_t Element(const void* buffer, unsigned size) {
  // Starts from zero so that the bytes above the element's size are clear; the copy also allows an
  // unaligned buffer.
  uint64_t value = 0;
  std::memcpy(&value, buffer, size);
  return value;
}

// The packed address as the root bridge reads it: an extended register, when
// non-zero, takes the place of the 8-bit one.
struct PciPlace {
  uint8_t bus;
  uint8_t device;
  uint8_t function;
  // Wide enough for the 32-bit extended register, so that adding a span in the range check cannot
  // wrap.
  uint64_t reg;
};

PciPlace Decode(UINT64 address) {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_PCI_ADDRESS a;
  std::memcpy(&a, &address, sizeof a);
  // Address 0x00140344 means bus 0, device 0x14, function 3, register 0x44, as its upper half is
  // 0. With 0x48 in the upper half the register would be 0x48 and the low byte would be ignored.
  return {a.Bus, a.Device, a.Function, a.ExtendedRegister != 0 ? a.ExtendedRegister : a.Register};
}

// One function's configuration space holds 256 bytes; every element of the
// access must fall inside it, on a place a bus can have.
bool ValidPciRange(const PciPlace& p, const WidthShape& shape, UINTN count) {
  if (p.device > PciConfigSpace::kMaxDevice || p.function > PciConfigSpace::kMaxFunction) return false;
  // A FIFO access covers one element however often it repeats: four 32-bit elements span 4 bytes
  // there, but 16 bytes in a normal or fill access.
  const uint64_t span = shape.stepAddress ? uint64_t(count) * shape.size : shape.size;
  // The limit on count also covers FIFO accesses, and it rejects counts so large that the product
  // above could have wrapped. A count of 0 is refused too.
  return count != 0 && count <= PciFunction::kConfigSize && p.reg + span <= PciFunction::kConfigSize;
}

EFI_STATUS ConfigAccess(bool write, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width, UINT64 address, UINTN count,
                        void* buffer) {
  WidthShape shape;
  if (buffer == nullptr || !Shape(width, &shape)) return EFI_INVALID_PARAMETER;
  const PciPlace p = Decode(address);
  // Checked as a whole before the loop, so a refused access has read or written nothing.
  if (!ValidPciRange(p, shape, count)) return EFI_INVALID_PARAMETER;
  PciConfigSpace& pci = Board::Active().Pci();
  auto* bytes = static_cast<uint8_t*>(buffer);
  // Loses nothing, since the check above has kept the register below 256.
  uint16_t reg = uint16_t(p.reg);
  for (UINTN i = 0; i < count; ++i) {
    if (write) {
      pci.Write(p.bus, p.device, p.function, reg, shape.size, Element(bytes, shape.size));
    } else {
      const uint64_t value = pci.Read(p.bus, p.device, p.function, reg, shape.size);
      std::memcpy(bytes, &value, shape.size);
    }
    // In a FIFO access the register stays put, so the same one is read or written count times.
    if (shape.stepAddress) reg = uint16_t(reg + shape.size);
    if (shape.stepBuffer) bytes += shape.size;
  }
  return EFI_SUCCESS;
}

// The self pointer goes unnamed here and in the functions below, because the target comes from the
// active board and not from the instance.
EFI_STATUS EFIAPI PciRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width, UINT64 address,
                          UINTN count, void* buffer) {
  return ConfigAccess(false, width, address, count, buffer);
}

EFI_STATUS EFIAPI PciWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width,
                           UINT64 address, UINTN count, void* buffer) {
  return ConfigAccess(true, width, address, count, buffer);
}

// Memory and I/O space: the board's MMIO and port buses. Ports are 16-bit and
// at most 32 bits wide.
EFI_STATUS BusAccess(bool io, bool write, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width, UINT64 address, UINTN count,
                     void* buffer) {
  WidthShape shape;
  if (buffer == nullptr || !Shape(width, &shape)) return EFI_INVALID_PARAMETER;
  if (io) {
    const uint64_t span = shape.stepAddress ? uint64_t(count) * shape.size : shape.size;
    // A 2-byte access at port 0xFFFE ends at 0x10000 and passes; a 4-byte one there is refused.
    // Memory accesses skip this block, so their addresses go to the MMIO bus as given.
    if (shape.size > 4 || count > 0x10000 || address + span > 0x10000) return EFI_INVALID_PARAMETER;
  }
  Board& board = Board::Active();
  auto* bytes = static_cast<uint8_t*>(buffer);
  // With a count of 0 the loop does not run and the call succeeds, whereas ConfigAccess refuses
  // that count.
  for (UINTN i = 0; i < count; ++i) {
    if (write) {
      const uint64_t value = Element(bytes, shape.size);
      if (io) {
        // The narrowing drops no bits: the check above keeps ports under 0x10000 and elements at 4
        // bytes or less.
        board.Ports().Out(uint16_t(address), shape.size, uint32_t(value));
      } else {
        board.Mmio().Write(address, shape.size, value);
      }
    } else {
      const uint64_t value =
          io ? board.Ports().In(uint16_t(address), shape.size) : board.Mmio().Read(address, shape.size);
      // Copies only the element's own size, so buffer bytes beyond it keep their contents; Poll
      // relies on this.
      std::memcpy(bytes, &value, shape.size);
    }
    if (shape.stepAddress) address += shape.size;
    if (shape.stepBuffer) bytes += shape.size;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MemRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width, UINT64 address,
                          UINTN count, void* buffer) {
  return BusAccess(false, false, width, address, count, buffer);
}
EFI_STATUS EFIAPI MemWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width,
                           UINT64 address, UINTN count, void* buffer) {
  return BusAccess(false, true, width, address, count, buffer);
}
EFI_STATUS EFIAPI IoRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width, UINT64 address,
                         UINTN count, void* buffer) {
  return BusAccess(true, false, width, address, count, buffer);
}
EFI_STATUS EFIAPI IoWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width, UINT64 address,
                          UINTN count, void* buffer) {
  return BusAccess(true, true, width, address, count, buffer);
}

// Reads until (value AND mask) equals the value asked for. The board's devices
// change only when software writes them, so a second read after the delay (in
// 100 ns units of virtual time) is the last chance.
EFI_STATUS Poll(bool io, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width, UINT64 address, UINT64 mask, UINT64 value,
                UINT64 delay, UINT64* result) {
  if (result == nullptr || width > EfiPciWidthUint64) return EFI_INVALID_PARAMETER;
  *result = 0;
  EFI_STATUS status = BusAccess(io, false, width, address, 1, result);
  if (EFI_ERROR(status) || delay == 0 || (*result & mask) == value) return status;
  Board& board = Board::Active();
  const uint64_t at = board.Nanoseconds();
  board.AdvanceTime(delay * 100);
  board.Record().Waited(Recorder::WaitKind::Stall, at, delay * 100);
  status = BusAccess(io, false, width, address, 1, result);
  if (EFI_ERROR(status)) return status;
  return (*result & mask) == value ? EFI_SUCCESS : EFI_TIMEOUT;
}

EFI_STATUS EFIAPI PollMem(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width, UINT64 address,
                          UINT64 mask, UINT64 value, UINT64 delay, UINT64* result) {
  return Poll(false, width, address, mask, value, delay, result);
}
EFI_STATUS EFIAPI PollIo(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width, UINT64 address,
                         UINT64 mask, UINT64 value, UINT64 delay, UINT64* result) {
  return Poll(true, width, address, mask, value, delay, result);
}

// This and the other unsupported functions below exist so that the protocol has a callable entry
// for them, which answers with a status and leaves the caller's output arguments untouched.
EFI_STATUS EFIAPI CopyMem(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64, UINT64,
                          UINTN) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Map(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION, void*, UINTN*,
                      EFI_PHYSICAL_ADDRESS*, void**) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Unmap(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, void*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI AllocateBuffer(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, void**,
                                 UINT64) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FreeBuffer(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, UINTN, void*) { return EFI_UNSUPPORTED; }
// Nothing is ever posted: every write has reached its device already.
EFI_STATUS EFIAPI Flush(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI GetAttributes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, UINT64*, UINT64*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetAttributes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, UINT64, UINT64*, UINT64*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Configuration(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, void**) { return EFI_UNSUPPORTED; }

}  // namespace

PciRootBridgeIo::PciRootBridgeIo() {
  // Each function pointer is set once here; Install publishes the same structure on each call
  // without rebuilding it.
  protocol_.PollMem = PollMem;
  protocol_.PollIo = PollIo;
  protocol_.Mem = {MemRead, MemWrite};
  protocol_.Io = {IoRead, IoWrite};
  protocol_.Pci = {PciRead, PciWrite};
  protocol_.CopyMem = CopyMem;
  protocol_.Map = Map;
  protocol_.Unmap = Unmap;
  protocol_.AllocateBuffer = AllocateBuffer;
  protocol_.FreeBuffer = FreeBuffer;
  protocol_.Flush = Flush;
  protocol_.GetAttributes = GetAttributes;
  protocol_.SetAttributes = SetAttributes;
  protocol_.Configuration = Configuration;
  // Agrees with the segment 0 that PCI I/O's GetLocation reports.
  protocol_.SegmentNumber = 0;
}

void PciRootBridgeIo::Install(DxeCore& core) {
  // Starts null so that the protocol goes on a handle of its own. The handle is not kept, but the
  // installed pointer leads into this object, which must therefore live as long as the protocol is
  // used.
  EFI_HANDLE handle = nullptr;
  core.Handles().Install(&handle, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, &protocol_);
}

}  // namespace sim
