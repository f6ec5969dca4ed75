// The library's GCD reservation, run inside a probe image on the board: what
// ends up in the memory and I/O space maps, which DXE services were called in
// which order, and the status handed back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "board/Board.h"
#include "probes/ReservationProbe.h"

namespace {

// Independent literals: GCD types, attributes, the capabilities every added
// memory range gets.
constexpr UINT64 kIoType = 2;
constexpr UINT64 kReservedType = 1;
constexpr UINT64 kMmioType = 3;
constexpr UINT64 kIoRange = ~0ull;
constexpr UINT64 kUc = 0x1;
constexpr UINT64 kWc = 0x2;
constexpr UINT64 kRuntime = 0x8000000000000000ull;
constexpr UINT64 kRuntimeUc = kRuntime | kUc;
constexpr UINT64 kCapabilities = 0x800000000000100Dull;

class Reservation : public ::testing::Test {
 protected:
  void SetUp() override {
    board.BeginBoot();
    ASSERT_EQ(board.RunImage("ReservationProbe").status, EFI_SUCCESS);
    const sim::ProtocolEntry* entry = board.Core().Handles().FindFirst(RESERVATION_PROBE_PROTOCOL_GUID);
    ASSERT_NE(entry, nullptr);
    probe = static_cast<RESERVATION_PROBE_PROTOCOL*>(entry->interface);
  }
  void TearDown() override { board.EndBoot(); }

  EFI_STATUS Reserve(std::vector<RESOURCE_RESERVATION>& records, EFI_HANDLE device = nullptr) {
    mark = board.Log().Lines().size();
    EFI_STATUS status = EFI_ABORTED;
    board.RunInBoot([&] { status = probe->Reserve(records.data(), records.size(), device); });
    return status;
  }

  // The GCD calls the reservation made, as the board logged them.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    const auto& lines = board.Log().Lines();
    for (size_t i = mark; i < lines.size(); ++i) {
      const size_t at = lines[i].find("GCD ");
      if (at != std::string::npos) out.push_back(lines[i].substr(at + 4));
    }
    return out;
  }
  std::vector<std::string> CallsOf(const std::string& service) const {
    std::vector<std::string> out;
    for (const std::string& call : Calls()) {
      if (call.rfind(service + " ", 0) == 0) out.push_back(call.substr(service.size() + 1));
    }
    return out;
  }

  const sim::GcdEntry* Memory(uint64_t address) { return board.Core().Dxe().Memory().Find(address); }
  const sim::GcdEntry* Io(uint64_t address) { return board.Core().Dxe().Io().Find(address); }

  sim::Board board;
  RESERVATION_PROBE_PROTOCOL* probe = nullptr;
  size_t mark = 0;
  int otherOwner = 0;  // its address is another image's handle
};

TEST_F(Reservation, AnIoRangeIsAddedAndClaimedWithoutAttributeCalls) {
  std::vector<RESOURCE_RESERVATION> records = {{0x550, 2, kIoType, kIoRange}};
  EXPECT_EQ(Reserve(records), EFI_SUCCESS);
  const sim::GcdEntry* e = Io(0x550);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->base, 0x550u);
  EXPECT_EQ(e->length, 2u);
  EXPECT_EQ(e->type, kIoType);
  EXPECT_EQ(e->image, probe->ImageHandle);
  EXPECT_EQ(Calls().size(), 2u);
  EXPECT_EQ(CallsOf("AddIoSpace").size(), 1u);
  EXPECT_EQ(CallsOf("AllocateIoSpace").size(), 1u);
  EXPECT_TRUE(CallsOf("SetMemorySpaceAttributes").empty());
}

TEST_F(Reservation, UncachedRangesMakeTheWholeSpanUncachedFirst) {
  // From the lowest base rounded down to a page, descriptor by descriptor; the gap
  // between the ranges is not in the map and refuses.
  std::vector<RESOURCE_RESERVATION> records = {{0xFEC10000, 0x1000, kMmioType, kRuntimeUc},
                                               {0xFEC00010, 0xFF0, kMmioType, kRuntimeUc}};
  EXPECT_EQ(Reserve(records), EFI_INVALID_PARAMETER) << "the last call: the unaligned range's own attributes";
  EXPECT_EQ(CallsOf("SetMemorySpaceAttributes"),
            (std::vector<std::string>{
                "0x1 0xFEC00000+0x10: EFI_INVALID_PARAMETER",   // below the first range, not whole pages
                "0x1 0xFEC00010+0xFF0: EFI_INVALID_PARAMETER",  // not whole pages
                "0x1 0xFEC01000+0xF000: EFI_UNSUPPORTED",       // the gap
                "0x1 0xFEC10000+0x1000: EFI_SUCCESS",           // the second range gains UC
                "0x8000000000000001 0xFEC10000+0x1000: EFI_SUCCESS",
                "0x8000000000000001 0xFEC00010+0xFF0: EFI_INVALID_PARAMETER",
                "0x8000000000000001 0xFEC00010+0xFF0: EFI_INVALID_PARAMETER",  // again without cache bits
            }));
  const sim::GcdEntry* e = Memory(0xFEC10000);
  EXPECT_EQ(e->attributes, kRuntimeUc);
  EXPECT_EQ(e->capabilities, kCapabilities);
  EXPECT_EQ(e->image, probe->ImageHandle);
}

// The walk starts at the lowest base rounded down to its 4 KiB page, not to any
// finer boundary: a base of 0xFED00E10 starts it at 0xFED00000.
TEST_F(Reservation, TheSpanWalkStartsAtTheLowestBasesPage) {
  sim::GcdMap& map = board.Core().Dxe().Memory();
  ASSERT_EQ(map.Add(kMmioType, 0xFED00000, 0x2000, kCapabilities), EFI_SUCCESS);
  std::vector<RESOURCE_RESERVATION> records = {{0xFED00E10, 0x11F0, kMmioType, kRuntimeUc}};
  Reserve(records);
  const std::vector<std::string> calls = CallsOf("SetMemorySpaceAttributes");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].rfind("0x1 0xFED00000+", 0), 0u) << calls[0];
}

TEST_F(Reservation, TheSpanWalkSkipsDescriptorsAlreadyUncached) {
  sim::GcdMap& map = board.Core().Dxe().Memory();
  ASSERT_EQ(map.Add(kMmioType, 0xFED00000, 0x3000, kCapabilities), EFI_SUCCESS);
  ASSERT_EQ(map.SetAttributes(0xFED01000, 0x1000, kUc), EFI_SUCCESS);
  std::vector<RESOURCE_RESERVATION> records = {{0xFED00000, 0x1000, kMmioType, kRuntimeUc},
                                               {0xFED02000, 0x1000, kMmioType, kRuntimeUc}};
  EXPECT_EQ(Reserve(records), EFI_SUCCESS);
  EXPECT_EQ(CallsOf("SetMemorySpaceAttributes"),
            (std::vector<std::string>{"0x1 0xFED00000+0x1000: EFI_SUCCESS", "0x1 0xFED02000+0x1000: EFI_SUCCESS",
                                      "0x8000000000000001 0xFED00000+0x1000: EFI_SUCCESS",
                                      "0x8000000000000001 0xFED02000+0x1000: EFI_SUCCESS"}));
  EXPECT_EQ(Memory(0xFED01000)->attributes, kUc) << "not claimed, not changed";
  EXPECT_EQ(Memory(0xFED01000)->image, nullptr);
}

TEST_F(Reservation, NoSpanWalkUnlessEveryMemoryRangeIsUncached) {
  std::vector<RESOURCE_RESERVATION> records = {{0xFED00000, 0x1000, kMmioType, kRuntimeUc},
                                               {0xFED40000, 0x1000, kMmioType, kRuntime},
                                               {0xCD6, 2, kIoType, kIoRange}};
  EXPECT_EQ(Reserve(records), EFI_SUCCESS);
  EXPECT_EQ(CallsOf("SetMemorySpaceAttributes"),
            (std::vector<std::string>{"0x8000000000000001 0xFED00000+0x1000: EFI_SUCCESS",
                                      "0x8000000000000000 0xFED40000+0x1000: EFI_SUCCESS"}));
  EXPECT_EQ(Io(0xCD6)->image, probe->ImageHandle);
}

TEST_F(Reservation, AnOwnedRangeIsNotClaimedButStillGetsItsAttributes) {
  sim::GcdMap& map = board.Core().Dxe().Memory();
  ASSERT_EQ(map.Add(kMmioType, 0xFED00000, 0x1000, kCapabilities), EFI_SUCCESS);
  uint64_t base = 0xFED00000;
  ASSERT_EQ(map.Allocate(EfiGcdAllocateAddress, kMmioType, 0, 0x1000, &base, &otherOwner, nullptr), EFI_SUCCESS);
  std::vector<RESOURCE_RESERVATION> records = {{0xFED00000, 0x1000, kMmioType, kRuntimeUc},
                                               {0xFED40000, 0x5000, kMmioType, kRuntimeUc}};
  EXPECT_EQ(Reserve(records), EFI_SUCCESS);
  const std::vector<std::string> claims = CallsOf("AllocateMemorySpace");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_NE(claims[0].find("0xFED40000+0x5000"), std::string::npos) << claims[0];
  EXPECT_EQ(Memory(0xFED00000)->image, &otherOwner);
  EXPECT_EQ(Memory(0xFED00000)->attributes, kRuntimeUc);
  EXPECT_EQ(Memory(0xFED40000)->image, probe->ImageHandle);
}

TEST_F(Reservation, TheMapsTypeReplacesTheRecordsBeforeTheClaim) {
  sim::GcdMap& map = board.Core().Dxe().Memory();
  ASSERT_EQ(map.Add(kReservedType, 0xFEC00000, 0x1000, kCapabilities), EFI_SUCCESS);
  ASSERT_EQ(board.Core().Dxe().Io().Add(1, 0xB00, 0x10, 0), EFI_SUCCESS);
  int device = 0;
  std::vector<RESOURCE_RESERVATION> records = {{0xFEC00000, 0x1000, kMmioType, kRuntimeUc},
                                               {0xB00, 0x10, kIoType, kIoRange}};
  EXPECT_EQ(Reserve(records, &device), EFI_SUCCESS);
  EXPECT_EQ(records[0].GcdType, kReservedType);
  EXPECT_EQ(records[1].GcdType, 1u);
  EXPECT_EQ(Memory(0xFEC00000)->type, kReservedType);
  EXPECT_EQ(Memory(0xFEC00000)->image, probe->ImageHandle);
  EXPECT_EQ(Memory(0xFEC00000)->device, &device);
  EXPECT_EQ(Io(0xB00)->image, probe->ImageHandle);
}

// The first failed claim ends the call: later ranges are neither added nor
// claimed, and no attributes are set.
TEST_F(Reservation, AFailedClaimStopsEverything) {
  for (const char* service : {"AllocateMemorySpace", "AllocateIoSpace"}) {
    board.InjectedFaults().Clear();
    board.InjectedFaults().FailNth(service, 1, EFI_OUT_OF_RESOURCES);
    std::vector<RESOURCE_RESERVATION> records = {{0xCD8, 8, kIoType, kIoRange},
                                                 {0xFED80000, 0x10000, kMmioType, kRuntimeUc},
                                                 {0xB00, 0x10, kIoType, kIoRange},
                                                 {0xFED00000, 0x1000, kMmioType, kRuntimeUc}};
    const bool ioFails = std::string(service) == "AllocateIoSpace";
    // Fresh ranges per case: the second case uses the ranges shifted up.
    if (!ioFails) {
      for (auto& r : records) r.Base += r.Attributes == kIoRange ? 0x100 : 0x100000;
    }
    EXPECT_EQ(Reserve(records), EFI_OUT_OF_RESOURCES) << service;
    EXPECT_TRUE(CallsOf("SetMemorySpaceAttributes").empty()) << service;
    const size_t failedAt = ioFails ? 0 : 1;
    for (size_t i = failedAt + 1; i < records.size(); ++i) {
      const sim::GcdEntry* e = records[i].Attributes == kIoRange ? Io(records[i].Base) : Memory(records[i].Base);
      EXPECT_EQ(e->type, 0u) << service << ": range " << i << " was added";
    }
    const RESOURCE_RESERVATION& failed = records[failedAt];
    const sim::GcdEntry* e = failed.Attributes == kIoRange ? Io(failed.Base) : Memory(failed.Base);
    EXPECT_NE(e->type, 0u) << service << ": added before the claim";
    EXPECT_EQ(e->image, nullptr) << service;
  }
}

TEST_F(Reservation, RefusedAttributesAreTriedAgainWithoutCacheTypeAndProtection) {
  // Write-combining is not among a reserved range's capabilities.
  std::vector<RESOURCE_RESERVATION> records = {{0xFED00000, 0x1000, kMmioType, kRuntime | kWc | 0x1000}};
  EXPECT_EQ(Reserve(records), EFI_SUCCESS);
  EXPECT_EQ(CallsOf("SetMemorySpaceAttributes"),
            (std::vector<std::string>{"0x8000000000001002 0xFED00000+0x1000: EFI_UNSUPPORTED",
                                      "0x8000000000000000 0xFED00000+0x1000: EFI_SUCCESS"}));
  EXPECT_EQ(Memory(0xFED00000)->attributes, kRuntime);
}

// Every cache-type bit and write protection goes in the second try, whichever of
// them the range asked for; the other bits stay.
TEST_F(Reservation, TheSecondTryDropsEveryCacheTypeBit) {
  constexpr UINT64 kWt = 0x4, kWb = 0x8, kWp = 0x1000;
  std::vector<RESOURCE_RESERVATION> records = {{0xFED00000, 0x1000, kMmioType, kRuntime | kWc | kWt | kWb | kWp}};
  EXPECT_EQ(Reserve(records), EFI_SUCCESS);
  EXPECT_EQ(CallsOf("SetMemorySpaceAttributes"),
            (std::vector<std::string>{"0x800000000000100E 0xFED00000+0x1000: EFI_UNSUPPORTED",
                                      "0x8000000000000000 0xFED00000+0x1000: EFI_SUCCESS"}));
  EXPECT_EQ(Memory(0xFED00000)->attributes, kRuntime);
}

TEST_F(Reservation, NothingToDoOrNoDxeServices) {
  std::vector<RESOURCE_RESERVATION> none;
  EXPECT_EQ(Reserve(none), EFI_SUCCESS);
  EXPECT_TRUE(Calls().empty());
}

// The walk ends where the highest range ends, to the byte: an end inside a page
// is neither rounded up to the page's end nor down to its start.
TEST_F(Reservation, TheSpanWalkEndsAtTheHighestEndAsItIs) {
  struct Case {
    UINT64 length;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {0x1800,
       {"0x1 0xFED00000+0x1800: EFI_INVALID_PARAMETER", "0x8000000000000001 0xFED00000+0x1800: EFI_INVALID_PARAMETER",
        "0x8000000000000001 0xFED00000+0x1800: EFI_INVALID_PARAMETER"}},
      {0x1001,
       {"0x1 0xFED00000+0x1001: EFI_INVALID_PARAMETER", "0x8000000000000001 0xFED00000+0x1001: EFI_INVALID_PARAMETER",
        "0x8000000000000001 0xFED00000+0x1001: EFI_INVALID_PARAMETER"}},
      {0xFFF,
       {"0x1 0xFED00000+0xFFF: EFI_INVALID_PARAMETER", "0x8000000000000001 0xFED00000+0xFFF: EFI_INVALID_PARAMETER",
        "0x8000000000000001 0xFED00000+0xFFF: EFI_INVALID_PARAMETER"}},
  };
  UINT64 base = 0xFED00000;
  for (const Case& c : cases) {
    // Each case in a region of its own, three pages that the map holds unclaimed.
    ASSERT_EQ(board.Core().Dxe().Memory().Add(kMmioType, base, 0x3000, kCapabilities), EFI_SUCCESS);
    std::vector<RESOURCE_RESERVATION> records = {{base, c.length, kMmioType, kRuntimeUc}};
    Reserve(records);
    std::vector<std::string> expected = c.calls;
    char from[32];
    std::snprintf(from, sizeof from, "0x%llX+", static_cast<unsigned long long>(base));
    for (std::string& call : expected) call.replace(call.find("0xFED00000+"), 11, from);
    EXPECT_EQ(CallsOf("SetMemorySpaceAttributes"), expected) << std::hex << c.length;
    base += 0x10000;
  }
}

// The walk adds UC to what the descriptor already holds; it does not replace it.
TEST_F(Reservation, TheSpanWalkAddsUncachedToTheDescriptorsAttributes) {
  constexpr UINT64 kWt = 0x4, kWb = 0x8, kWp = 0x1000;
  struct Case {
    UINT64 held;
    const char* walk;
  };
  const Case cases[] = {
      {0, "0x1 0xFED00000+0x1000: EFI_SUCCESS"},
      {kWb, "0x9 0xFED00000+0x1000: EFI_SUCCESS"},
      {kRuntime | kWt, "0x8000000000000005 0xFED00000+0x1000: EFI_SUCCESS"},
      {kWp, "0x1001 0xFED00000+0x1000: EFI_SUCCESS"},
  };
  UINT64 base = 0xFED00000;
  for (const Case& c : cases) {
    sim::GcdMap& map = board.Core().Dxe().Memory();
    ASSERT_EQ(map.Add(kMmioType, base, 0x1000, kCapabilities), EFI_SUCCESS);
    ASSERT_EQ(map.SetAttributes(base, 0x1000, c.held), EFI_SUCCESS);
    std::vector<RESOURCE_RESERVATION> records = {{base, 0x1000, kMmioType, kRuntimeUc}};
    EXPECT_EQ(Reserve(records), EFI_SUCCESS);
    const std::vector<std::string> calls = CallsOf("SetMemorySpaceAttributes");
    ASSERT_EQ(calls.size(), 2u) << std::hex << c.held;
    std::string walk = c.walk;
    char from[32];
    std::snprintf(from, sizeof from, "0x%llX+", static_cast<unsigned long long>(base));
    walk.replace(walk.find("0xFED00000+"), 11, from);
    EXPECT_EQ(calls[0], walk) << std::hex << c.held;
    EXPECT_EQ(Memory(base)->attributes, kRuntimeUc) << "then the range's own attributes";
    base += 0x10000;
  }
}

// The second try keeps UC when every memory range asked for it, and drops it with
// the other cache-type bits when one did not.
TEST_F(Reservation, TheSecondTryKeepsUncachedOnlyWhenEveryRangeIsUncached) {
  struct Case {
    const char* what;
    std::vector<RESOURCE_RESERVATION> records;
    std::vector<std::string> ownAttributes;  // the first range's two tries
    UINT64 after;
  };
  // Write-combining is not among a reserved range's capabilities: the first try fails.
  const Case cases[] = {
      {"all uncached",
       {{0xFED00000, 0x1000, kMmioType, kRuntimeUc | kWc}, {0xFED40000, 0x1000, kMmioType, kRuntimeUc}},
       {"0x8000000000000003 0xFED00000+0x1000: EFI_UNSUPPORTED", "0x8000000000000001 0xFED00000+0x1000: EFI_SUCCESS"},
       kRuntimeUc},
      {"one cached",
       {{0xFEE00000, 0x1000, kMmioType, kRuntimeUc | kWc}, {0xFEE40000, 0x1000, kMmioType, kRuntime}},
       {"0x8000000000000003 0xFEE00000+0x1000: EFI_UNSUPPORTED", "0x8000000000000000 0xFEE00000+0x1000: EFI_SUCCESS"},
       kRuntime},
  };
  for (const Case& c : cases) {
    std::vector<RESOURCE_RESERVATION> records = c.records;
    EXPECT_EQ(Reserve(records), EFI_SUCCESS) << c.what;
    const std::vector<std::string> calls = CallsOf("SetMemorySpaceAttributes");
    // The range's own attributes come after the walk, before the second range's.
    ASSERT_GE(calls.size(), 3u) << c.what;
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end() - 1), c.ownAttributes) << c.what;
    EXPECT_EQ(Memory(records[0].Base)->attributes, c.after) << c.what;
  }
}

// A range whose descriptor cannot be read is neither retyped nor claimed, and the
// next range goes on; a read that fails in the span walk ends the walk, not the
// reservation. The status is that of the last read, claim or attribute call.
TEST_F(Reservation, ADescriptorThatCannotBeReadIsPassedBy) {
  struct Case {
    const char* what;
    const char* service;
    unsigned failingCall;  // of this reservation
    std::vector<RESOURCE_RESERVATION> records;
    EFI_STATUS status;
    std::vector<bool> claimed;
    std::vector<std::string> attributeCalls;
  };
  const Case cases[] = {
      {"the first I/O range's",
       "GetIoSpaceDescriptor",
       1,
       {{0xB00, 0x10, kIoType, kIoRange}, {0xCD6, 2, kIoType, kIoRange}},
       EFI_SUCCESS,
       {false, true},
       {}},
      {"the only I/O range's",
       "GetIoSpaceDescriptor",
       1,
       {{0xC50, 2, kIoType, kIoRange}},
       EFI_DEVICE_ERROR,
       {false},
       {}},
      {"the first memory range's",
       "GetMemorySpaceDescriptor",
       1,
       {{0xFED00000, 0x1000, kMmioType, kRuntimeUc}, {0xFED40000, 0x1000, kMmioType, kRuntimeUc}},
       EFI_SUCCESS,
       {false, true},
       {// The walk: the first range is not claimed and its descriptor stays as added.
        "0x1 0xFED00000+0x1000: EFI_SUCCESS", "0x1 0xFED01000+0x3F000: EFI_UNSUPPORTED",
        "0x1 0xFED40000+0x1000: EFI_SUCCESS", "0x8000000000000001 0xFED00000+0x1000: EFI_SUCCESS",
        "0x8000000000000001 0xFED40000+0x1000: EFI_SUCCESS"}},
      {"the span walk's",
       "GetMemorySpaceDescriptor",
       2,
       {{0xFEE00000, 0x1000, kMmioType, kRuntimeUc}},
       EFI_SUCCESS,
       {true},
       {"0x8000000000000001 0xFEE00000+0x1000: EFI_SUCCESS"}},
  };
  for (const Case& c : cases) {
    board.InjectedFaults().Clear();
    board.InjectedFaults().FailNth(c.service, c.failingCall, EFI_DEVICE_ERROR);
    std::vector<RESOURCE_RESERVATION> records = c.records;
    const std::vector<RESOURCE_RESERVATION> asGiven = records;
    EXPECT_EQ(Reserve(records), c.status) << c.what;
    for (size_t i = 0; i < records.size(); ++i) {
      const bool io = records[i].Attributes == kIoRange;
      const sim::GcdEntry* e = io ? Io(records[i].Base) : Memory(records[i].Base);
      EXPECT_NE(e->type, 0u) << c.what << ": range " << i << " added";
      EXPECT_EQ(e->image == probe->ImageHandle, c.claimed[i]) << c.what << ": range " << i;
      if (!c.claimed[i]) {
        EXPECT_EQ(records[i].GcdType, asGiven[i].GcdType) << c.what << ": range " << i;
      }
    }
    EXPECT_EQ(CallsOf("SetMemorySpaceAttributes"), c.attributeCalls) << c.what;
  }
}

// The walk crosses descriptors and ends with the one that ends exactly where the highest range ends: the
// descriptor after it lacks UC too, and is not touched; the one between the ranges, which lacks UC, gains it.
TEST_F(Reservation, TheSpanWalkStopsAtTheDescriptorEndingAtTheSpansEnd) {
  sim::GcdMap& map = board.Core().Dxe().Memory();
  ASSERT_EQ(map.Add(kMmioType, 0xFED11000, 0x1000, kCapabilities), EFI_SUCCESS);  // between the ranges
  ASSERT_EQ(map.Add(kMmioType, 0xFED13000, 0x2000, kCapabilities), EFI_SUCCESS);  // right after the span
  std::vector<RESOURCE_RESERVATION> records = {{0xFED10000, 0x1000, kMmioType, kRuntimeUc},
                                               {0xFED12000, 0x1000, kMmioType, kRuntimeUc}};
  EXPECT_EQ(Reserve(records), EFI_SUCCESS);
  EXPECT_EQ(CallsOf("SetMemorySpaceAttributes"),
            (std::vector<std::string>{"0x1 0xFED10000+0x1000: EFI_SUCCESS", "0x1 0xFED11000+0x1000: EFI_SUCCESS",
                                      "0x1 0xFED12000+0x1000: EFI_SUCCESS",
                                      "0x8000000000000001 0xFED10000+0x1000: EFI_SUCCESS",
                                      "0x8000000000000001 0xFED12000+0x1000: EFI_SUCCESS"}));
  EXPECT_EQ(Memory(0xFED11000)->attributes, kUc);
  EXPECT_EQ(Memory(0xFED11000)->image, nullptr) << "walked, not claimed";
  EXPECT_EQ(Memory(0xFED13000)->attributes, 0u) << "past the span";
  EXPECT_EQ(Memory(0xFED13000)->base, 0xFED13000u) << "not split";
}

// The highest range inside a larger descriptor that another image owns (so the claim does not split it): the walk's
// last segment ends at the range's end, not at the descriptor's.
TEST_F(Reservation, TheSpanWalkEndsInsideALargerDescriptorAtTheHighestEnd) {
  sim::GcdMap& map = board.Core().Dxe().Memory();
  ASSERT_EQ(map.Add(kMmioType, 0xFED20000, 0x3000, kCapabilities), EFI_SUCCESS);
  uint64_t base = 0xFED20000;
  ASSERT_EQ(map.Allocate(EfiGcdAllocateAddress, kMmioType, 0, 0x3000, &base, &otherOwner, nullptr), EFI_SUCCESS);
  std::vector<RESOURCE_RESERVATION> records = {{0xFED20000, 0x1000, kMmioType, kRuntimeUc}};
  Reserve(records);
  const std::vector<std::string> calls = CallsOf("SetMemorySpaceAttributes");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].rfind("0x1 0xFED20000+0x1000:", 0), 0u) << calls[0];
}

TEST(ReservationWithoutDxeServices, ReturnsNotAvailableYetBeforeTouchingARange) {
  sim::Board board;
  board.BeginBoot();
  board.Core().InstallConfigurationTable(&DXE_SERVICES_TABLE_GUID, nullptr);
  ASSERT_EQ(board.RunImage("ReservationProbe").status, EFI_SUCCESS);
  auto* probe = static_cast<RESERVATION_PROBE_PROTOCOL*>(
      board.Core().Handles().FindFirst(RESERVATION_PROBE_PROTOCOL_GUID)->interface);
  std::vector<RESOURCE_RESERVATION> records = {{0x550, 2, kIoType, kIoRange}};
  EFI_STATUS status = EFI_SUCCESS;
  board.RunInBoot([&] { status = probe->Reserve(records.data(), records.size(), nullptr); });
  EXPECT_EQ(status, 0xA000000000000002ull);
  EXPECT_EQ(board.Core().Dxe().Io().Find(0x550)->type, 0u);
  board.EndBoot();
}

}  // namespace
