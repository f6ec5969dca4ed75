// The entry contract on hand-made service tables: the globals are set once, and
// the status code protocol is located on demand and kept once found.
#include <DriverSupportLib/DriverEntry.h>
#include <DriverSupportLib/HwAccess.h>
#include <gtest/gtest.h>

namespace {

int gLocateCalls;
bool gProtocolPresent;
int gReports;
UINT32 gLastType, gLastValue, gLastInstance;
const EFI_GUID* gLastCaller;
const void* gLastData;

EFI_STATUS EFIAPI ReportStatusCode(UINT32 type, UINT32 value, UINT32 instance, const EFI_GUID* caller,
                                   const EFI_STATUS_CODE_DATA* data) {
  ++gReports;
  gLastType = type;
  gLastValue = value;
  gLastInstance = instance;
  gLastCaller = caller;
  gLastData = data;
  return EFI_SUCCESS;
}

EFI_STATUS_CODE_PROTOCOL gStatusCode = {ReportStatusCode};

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* protocol, void* registration, void** interface) {
  ++gLocateCalls;
  EXPECT_EQ(registration, nullptr);
  EXPECT_EQ(CompareBytes(protocol, &EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, sizeof(EFI_GUID)), 0);
  if (!gProtocolPresent) return EFI_NOT_FOUND;
  *interface = &gStatusCode;
  return EFI_SUCCESS;
}

// The library globals belong to this test program's one "image", so the whole
// lifecycle is one sequence.
TEST(DriverEntry, GlobalsAreSetOnceAndTheStatusCodeProtocolIsKeptOnceFound) {
  EFI_BOOT_SERVICES bootA{}, bootB{};
  EFI_RUNTIME_SERVICES runtimeA{}, runtimeB{};
  EFI_SYSTEM_TABLE tableA{}, tableB{};
  bootA.LocateProtocol = LocateProtocol;
  tableA.BootServices = &bootA;
  tableA.RuntimeServices = &runtimeA;
  tableB.BootServices = &bootB;
  tableB.RuntimeServices = &runtimeB;
  int imageA = 0, imageB = 0;

  // Other tests of this program may have set the globals by hand: start as a
  // freshly loaded image does.
  LibSystemTable = nullptr;
  DriverLibInit(&imageA, &tableA);
  DriverLibInit(&imageB, &tableB);
  EXPECT_EQ(LibSystemTable, &tableA);
  EXPECT_EQ(LibBootServices, &bootA);
  EXPECT_EQ(LibRuntimeServices, &runtimeA);
  EXPECT_EQ(LibImageHandle, &imageA);

  // Missing: the failure comes back, nothing is reported, and the next call looks again.
  EXPECT_EQ(EmitStatusCode(EFI_ERROR_CODE, 1, 0, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(EmitStatusCode(EFI_ERROR_CODE, 1, 0, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(gLocateCalls, 2);
  EXPECT_EQ(gReports, 0);

  gProtocolPresent = true;
  const EFI_GUID caller = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  const EFI_STATUS_CODE_DATA data{};
  EXPECT_EQ(EmitStatusCode(0x40000002, 0x0002D249, 3, &caller, &data), EFI_SUCCESS);
  EXPECT_EQ(EmitStatusCode(EFI_PROGRESS_CODE, 0x00068008, 0, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gLocateCalls, 3);  // found once, then kept
  EXPECT_EQ(LocateStatusCodeProtocol(), EFI_SUCCESS);
  EXPECT_EQ(gLocateCalls, 3);
  EXPECT_EQ(gReports, 2);
  EXPECT_EQ(gLastType, EFI_PROGRESS_CODE);
  EXPECT_EQ(gLastValue, 0x00068008u);
  EXPECT_EQ(gLastCaller, nullptr);
  EXPECT_EQ(gLastData, nullptr);
}

}  // namespace
