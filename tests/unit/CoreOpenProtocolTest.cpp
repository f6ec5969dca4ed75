// OpenProtocol's bookkeeping in the simulated core, through the boot services
// table: who holds an interface and how, the refusals BY_DRIVER and EXCLUSIVE
// bring, CloseProtocol, OpenProtocolInformation, and an uninstall refused while
// a driver holds the interface.
#include <gtest/gtest.h>

#include "board/Board.h"

namespace {

// Opens, closes and uninstalls one interface through a simulated board's boot services and checks
// the status codes and open records that result. Each test builds an OpenBoard, which begins the
// boot, puts kProtocol on a controller handle and creates two driver handles to act as agents.
// Steps within a test depend on their order, because the records left by earlier opens decide what
// later opens, closes and uninstalls return. The fixture does not end the boot, so each test calls
// EndBoot as its last step.
constexpr EFI_GUID kProtocol = {0x5A1E0201, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
// Installed with a null interface just so that the two driver handles exist; it also leaves them
// valid handles that lack kProtocol.
constexpr EFI_GUID kMarker = {0x5A1E0202, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr UINT32 kByHandle = 0x01, kGet = 0x02, kTest = 0x04, kChild = 0x08, kByDriver = 0x10, kExclusive = 0x20;

struct OpenBoard {
  // The handles are still null here, which makes each install create a new handle and write it
  // back. The boot has to begin before the services table is fetched and used.
  OpenBoard() {
    board.BeginBoot();
    bs = board.Core().BootServices();
    EXPECT_EQ(bs->InstallProtocolInterface(&controller, &kProtocol, EFI_NATIVE_INTERFACE, &interface), EFI_SUCCESS);
    EXPECT_EQ(bs->InstallProtocolInterface(&driverA, &kMarker, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
    EXPECT_EQ(bs->InstallProtocolInterface(&driverB, &kMarker, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  }
  // Passes the controller both as the handle being opened and as the controller handle. The out
  // pointer is written whatever the status, so a test can see which interface came back with a
  // refusal; it gets null if the core wrote nothing.
  EFI_STATUS Open(EFI_HANDLE agent, UINT32 attributes, void** out = nullptr) {
    void* got = nullptr;
    const EFI_STATUS status = bs->OpenProtocol(controller, &kProtocol, &got, agent, controller, attributes);
    if (out != nullptr) *out = got;
    return status;
  }
  // Copies the records out and returns the core's pool buffer, so callers have nothing to free. A
  // count of 0 with a null array gives an empty vector.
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
  // Only its address matters: it is the interface pointer that opens must hand back.
  int interface = 0;
  EFI_HANDLE controller = nullptr;
  EFI_HANDLE driverA = nullptr;
  EFI_HANDLE driverB = nullptr;
};

TEST(CoreOpenProtocol, ByDriverAndExclusiveRefuseWhatWouldShareTheController) {
  OpenBoard t;
  void* got = nullptr;
  ASSERT_EQ(t.Open(t.driverA, kByDriver, &got), EFI_SUCCESS);
  EXPECT_EQ(got, &t.interface);
  // The same driver again: already started, with the interface.
  got = nullptr;
  EXPECT_EQ(t.Open(t.driverA, kByDriver, &got), EFI_ALREADY_STARTED);
  EXPECT_EQ(got, &t.interface);
  // Another driver cannot take it, by driver or exclusively; a plain look can.
  EXPECT_EQ(t.Open(t.driverB, kByDriver), EFI_ACCESS_DENIED);
  // An exclusive request does not push A out; A's record stays until A closes it.
  EXPECT_EQ(t.Open(t.driverB, kByDriver | kExclusive), EFI_ACCESS_DENIED);
  EXPECT_EQ(t.Open(t.driverB, kExclusive), EFI_ACCESS_DENIED);
  EXPECT_EQ(t.Open(t.driverB, kGet, &got), EFI_SUCCESS);
  EXPECT_EQ(got, &t.interface);
  EXPECT_EQ(t.Open(t.driverB, kTest), EFI_SUCCESS);

  // What the core holds: A by driver, B's get (a test leaves nothing behind).
  const auto info = t.Information();
  // Seven opens leave two records, since refused ones add none. This is an ASSERT because the
  // lines below index both entries.
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].AgentHandle, t.driverA);
  EXPECT_EQ(info[0].Attributes, kByDriver);
  // Still 1 although A asked twice: the open answered with EFI_ALREADY_STARTED is not counted.
  EXPECT_EQ(info[0].OpenCount, 1u);
  EXPECT_EQ(info[1].AgentHandle, t.driverB);
  EXPECT_EQ(info[1].Attributes, kGet);

  // Once A closes, B may hold it exclusively, and then nobody else by driver.
  EXPECT_EQ(t.bs->CloseProtocol(t.controller, &kProtocol, t.driverA, t.controller), EFI_SUCCESS);
  // The first close removed A's only record, so a second one finds nothing to close.
  EXPECT_EQ(t.bs->CloseProtocol(t.controller, &kProtocol, t.driverA, t.controller), EFI_NOT_FOUND);
  // B's own get record is still there and does not stand in the way.
  EXPECT_EQ(t.Open(t.driverB, kByDriver | kExclusive), EFI_SUCCESS);
  EXPECT_EQ(t.Open(t.driverA, kByDriver), EFI_ACCESS_DENIED);
  EXPECT_EQ(t.board.EndBoot().end, sim::BootEnd::Completed);
}

TEST(CoreOpenProtocol, EachKindOfOpeningNamesWhatItMust) {
  OpenBoard t;
  void* got = nullptr;
  int other = 0;
  // The address of a local the core never gave out, so it matches no handle in its database.
  EFI_HANDLE stranger = &other;  // not a handle
  // The controller field is the controller argument of the call; the handle being opened is
  // t.controller in each case.
  struct Case {
    const char* what;
    EFI_HANDLE agent;
    EFI_HANDLE controller;
    UINT32 attributes;
    EFI_STATUS expected;
  };
  // By handle needs neither agent nor controller. For a child open the controller argument names
  // the child, so t.controller would be its own child, while driverB is a different handle. Get
  // and test together make 0x06, which is not a permitted combination.
  for (const Case& c : {Case{"by handle", nullptr, nullptr, kByHandle, EFI_SUCCESS},
                        Case{"by driver without agent", nullptr, t.controller, kByDriver, EFI_INVALID_PARAMETER},
                        Case{"by driver without controller", t.driverA, nullptr, kByDriver, EFI_INVALID_PARAMETER},
                        Case{"exclusive of a stranger", stranger, nullptr, kExclusive, EFI_INVALID_PARAMETER},
                        Case{"child of itself", t.driverA, t.controller, kChild, EFI_INVALID_PARAMETER},
                        Case{"child of another", t.driverA, t.driverB, kChild, EFI_SUCCESS},
                        Case{"two kinds at once", t.driverA, t.controller, kGet | kTest, EFI_INVALID_PARAMETER}}) {
    EXPECT_EQ(t.bs->OpenProtocol(t.controller, &kProtocol, &got, c.agent, c.controller, c.attributes), c.expected)
        << c.what;
  }
  EXPECT_EQ(t.bs->OpenProtocol(t.controller, &kProtocol, nullptr, t.driverA, t.controller, kGet),
            EFI_INVALID_PARAMETER);
  // driverA is a real handle that carries only kMarker, hence unsupported and not an invalid
  // parameter.
  EXPECT_EQ(t.bs->OpenProtocol(t.driverA, &kProtocol, &got, t.driverA, t.controller, kGet), EFI_UNSUPPORTED);
  t.board.EndBoot();
}

TEST(CoreOpenProtocol, AnInterfaceOpenByADriverIsNotUninstalled) {
  OpenBoard t;
  ASSERT_EQ(t.Open(t.driverA, kByDriver), EFI_SUCCESS);
  EXPECT_EQ(t.bs->UninstallProtocolInterface(t.controller, &kProtocol, &t.interface), EFI_ACCESS_DENIED);
  // The same refusal has another status here: the multiple form reports EFI_INVALID_PARAMETER
  // where the single form reports EFI_ACCESS_DENIED. The final null ends the argument list.
  EXPECT_EQ(t.bs->UninstallMultipleProtocolInterfaces(t.controller, &kProtocol, &t.interface, nullptr),
            EFI_INVALID_PARAMETER);
  void* got = nullptr;
  EXPECT_EQ(t.bs->HandleProtocol(t.controller, &kProtocol, &got), EFI_SUCCESS);
  EXPECT_EQ(got, &t.interface);
  EXPECT_TRUE(t.board.Log().Contains("refused: open by a driver"));

  // Closed, it goes; a mere get does not hold it.
  ASSERT_EQ(t.bs->CloseProtocol(t.controller, &kProtocol, t.driverA, t.controller), EFI_SUCCESS);
  ASSERT_EQ(t.Open(t.driverB, kGet), EFI_SUCCESS);
  EXPECT_EQ(t.bs->UninstallProtocolInterface(t.controller, &kProtocol, &t.interface), EFI_SUCCESS);
  // kProtocol was the only protocol on the controller, so removing it dissolved the handle, and
  // the lookup fails on the handle itself.
  EXPECT_EQ(t.bs->HandleProtocol(t.controller, &kProtocol, &got), EFI_INVALID_PARAMETER) << "the handle is gone";
  t.board.EndBoot();
}

}  // namespace
