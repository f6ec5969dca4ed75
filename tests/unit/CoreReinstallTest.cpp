// ReinstallProtocolInterface in the simulated core, through the boot services table: an interface a driver holds
// BY_DRIVER or EXCLUSIVE stays where it is (no driver of the board stops on request), one that is only looked at is
// replaced, its open records staying with the handle, and the protocol's watchers hear of the new interface.
#include <gtest/gtest.h>

#include <vector>

#include "board/Board.h"

namespace {

// Tries to swap oldInterface for newInterface on a live handle and checks the status, the pointer
// then found, the watcher count and the open records. ReinstallBoard begins the boot, installs the
// old interface and registers an event whose callback counts notifications; its destructor ends
// the boot. An open made before the swap decides whether it is refused, and closing that open
// lifts the refusal.
constexpr EFI_GUID kProtocol = {0x5A1E0401, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kMarker = {0x5A1E0402, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr UINT32 kByHandle = 0x01, kGet = 0x02, kTest = 0x04, kByDriver = 0x10, kExclusive = 0x20;

// The context is the address of the fixture's notified counter, so each signal adds one to that
// board's count.
void EFIAPI CountNotify(EFI_EVENT, void* context) { ++*static_cast<int*>(context); }

struct ReinstallBoard {
  // kProtocol is installed before the watcher is registered, so that first install is not counted
  // and notified is 0 when a test starts.
  ReinstallBoard() {
    board.BeginBoot();
    bs = board.Core().BootServices();
    EXPECT_EQ(bs->InstallProtocolInterface(&controller, &kProtocol, EFI_NATIVE_INTERFACE, &oldInterface), EFI_SUCCESS);
    EXPECT_EQ(bs->InstallProtocolInterface(&driver, &kMarker, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
    EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &notified, &event), EFI_SUCCESS);
    EXPECT_EQ(bs->RegisterProtocolNotify(&kProtocol, event, &registration), EFI_SUCCESS);
  }
  // Runs even when a failed ASSERT leaves the test early, and before the members are destroyed, so
  // the board is still whole.
  ~ReinstallBoard() { board.EndBoot(); }
  // Must leave no open record behind: the table test calls it before Information and still expects
  // 0 records for the tested and unopened cases.
  void* Current() {
    void* got = nullptr;
    EXPECT_EQ(bs->HandleProtocol(controller, &kProtocol, &got), EFI_SUCCESS);
    return got;
  }
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Information() {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
    UINTN count = 0;
    EXPECT_EQ(bs->OpenProtocolInformation(controller, &kProtocol, &entries, &count), EFI_SUCCESS);
    std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> out(entries, entries + count);
    if (entries != nullptr) bs->FreePool(entries);
    return out;
  }

  sim::Board board;
  EFI_BOOT_SERVICES* bs;
  // The values 1 and 2 are never read; the tests tell the two interfaces apart by address.
  int oldInterface = 1;
  int newInterface = 2;
  int notified = 0;
  EFI_EVENT event = nullptr;
  void* registration = nullptr;
  EFI_HANDLE controller = nullptr;
  EFI_HANDLE driver = nullptr;
};

TEST(CoreReinstall, ADriversHoldKeepsTheInterfaceALookDoesNot) {
  struct Case {
    const char* what;
    UINT32 opened;  // 0: not opened at all
    EFI_STATUS status;
    // Also decides the expected notification and log line: a replacement signals once and logs no
    // refusal, a refusal does the reverse.
    bool replaced;
    size_t records;  // open records after the call
  };
  // A get or by-handle open leaves a record that outlives the swap, so 1 remains. A test open
  // leaves none, so 0 remain although the open succeeded.
  const Case cases[] = {
      {"open by driver", kByDriver, EFI_ACCESS_DENIED, false, 1},
      {"open by driver, exclusive", kByDriver | kExclusive, EFI_ACCESS_DENIED, false, 1},
      {"open exclusive", kExclusive, EFI_ACCESS_DENIED, false, 1},
      {"got", kGet, EFI_SUCCESS, true, 1},
      {"by handle", kByHandle, EFI_SUCCESS, true, 1},
      {"tested", kTest, EFI_SUCCESS, true, 0},
      {"not opened", 0, EFI_SUCCESS, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new board for each case keeps records, log text and counts from leaking into the next; one
    // old refusal in the log would break the check for a replaced case.
    ReinstallBoard t;
    if (c.opened != 0) {
      void* got = nullptr;
      ASSERT_EQ(t.bs->OpenProtocol(t.controller, &kProtocol, &got, t.driver, t.controller, c.opened), EFI_SUCCESS);
    }
    const int notifiedBefore = t.notified;
    EXPECT_EQ(t.bs->ReinstallProtocolInterface(t.controller, &kProtocol, &t.oldInterface, &t.newInterface), c.status);
    EXPECT_EQ(t.Current(), c.replaced ? static_cast<void*>(&t.newInterface) : static_cast<void*>(&t.oldInterface));
    // Read straight after the call, so the callback has to have run by the time the reinstall
    // returns.
    EXPECT_EQ(t.notified - notifiedBefore, c.replaced ? 1 : 0) << "the protocol's watchers";
    const auto info = t.Information();
    ASSERT_EQ(info.size(), c.records);
    if (c.records == 1) {
      EXPECT_EQ(info[0].AgentHandle, t.driver);
      EXPECT_EQ(info[0].ControllerHandle, t.controller);
      // The record keeps the attributes of the original open, even when the interface under it has
      // changed.
      EXPECT_EQ(info[0].Attributes, c.opened);
      EXPECT_EQ(info[0].OpenCount, 1u);
    }
    EXPECT_EQ(t.board.Log().Contains("refused: open by a driver"), !c.replaced) << "a refusal is logged";
  }
}

TEST(CoreReinstall, OnceTheDriverLetsGoTheInterfaceIsReplaced) {
  ReinstallBoard t;
  void* got = nullptr;
  ASSERT_EQ(t.bs->OpenProtocol(t.controller, &kProtocol, &got, t.driver, t.controller, kByDriver), EFI_SUCCESS);
  // Refused first, so the later success can only come from the close. The refusal leaves
  // oldInterface installed, which is why the second attempt names it again.
  ASSERT_EQ(t.bs->ReinstallProtocolInterface(t.controller, &kProtocol, &t.oldInterface, &t.newInterface),
            EFI_ACCESS_DENIED);
  ASSERT_EQ(t.bs->CloseProtocol(t.controller, &kProtocol, t.driver, t.controller), EFI_SUCCESS);
  EXPECT_EQ(t.bs->ReinstallProtocolInterface(t.controller, &kProtocol, &t.oldInterface, &t.newInterface), EFI_SUCCESS);
  EXPECT_EQ(t.Current(), &t.newInterface);
  // The driver that opens it now gets the new one.
  ASSERT_EQ(t.bs->OpenProtocol(t.controller, &kProtocol, &got, t.driver, t.controller, kByDriver), EFI_SUCCESS);
  EXPECT_EQ(got, &t.newInterface);
}

TEST(CoreReinstall, WhatIsNotThereIsNotReplaced) {
  ReinstallBoard t;
  int other = 3;
  EFI_HANDLE stranger = &other;  // not a handle
  // Handle and protocol match, but the old interface given is not the one installed.
  EXPECT_EQ(t.bs->ReinstallProtocolInterface(t.controller, &kProtocol, &other, &t.newInterface), EFI_NOT_FOUND);
  // A valid handle without kProtocol gives EFI_NOT_FOUND, while the stranger below, being no
  // handle, gives EFI_INVALID_PARAMETER.
  EXPECT_EQ(t.bs->ReinstallProtocolInterface(t.driver, &kProtocol, &t.oldInterface, &t.newInterface), EFI_NOT_FOUND);
  EXPECT_EQ(t.bs->ReinstallProtocolInterface(stranger, &kProtocol, &t.oldInterface, &t.newInterface),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(t.bs->ReinstallProtocolInterface(t.controller, nullptr, &t.oldInterface, &t.newInterface),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(t.Current(), &t.oldInterface);
  // None of the failed attempts signalled the watcher.
  EXPECT_EQ(t.notified, 0);
}

}  // namespace
