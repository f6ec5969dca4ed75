// The ACPI support stand-in through its protocol: tables added with and without a
// checksum, replaced and removed by handle, listed by index, written out as files.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "board/Board.h"
#include "modules/AcpiSupport.h"

namespace {

// A table of the given signature and length; bytes after the header count up.
std::vector<uint8_t> Table(const char* signature, uint32_t length, uint8_t checksum = 0x5A) {
  std::vector<uint8_t> t(length, 0);
  for (int i = 0; i < 4; ++i) t[i] = uint8_t(signature[i]);
  // The length goes in little-endian at bytes 4 to 7, so 56 becomes 38 00 00 00 in hex.
  for (int i = 0; i < 4; ++i) t[4 + i] = uint8_t(length >> (8 * i));
  // The checksum is a fixed byte, not a computed one: the 56-byte HPET table sums to 81 modulo
  // 256, so a sum of zero later proves the protocol recomputed it.
  t[9] = checksum;
  // Each payload byte equals its own index, which lets a test name the expected value of byte 40
  // without keeping a copy.
  for (size_t i = 36; i < length; ++i) t[i] = uint8_t(i);
  return t;
}

// Adds modulo 256; an ACPI table with a right checksum sums to zero.
uint8_t Sum(const std::vector<uint8_t>& t) {
  uint8_t sum = 0;
  for (uint8_t b : t) sum = uint8_t(sum + b);
  return sum;
}

class Acpi : public ::testing::Test {
 protected:
  Acpi() {
    board.BeginBoot();
    acpi.Install(board.Core());
    // The pointer is fetched after Install and belongs to acpi, so it is good for as long as the
    // fixture lives.
    protocol = acpi.Protocol();
  }
  sim::Board board;
  sim::AcpiSupport acpi;
  EFI_ACPI_SUPPORT_PROTOCOL* protocol = nullptr;
};

TEST_F(Acpi, ATableIsCopiedAndItsChecksumComputedOnRequest) {
  // Both passes add to the same store, HPET first and SSDT second, and the index lookups after the
  // loop rely on that order.
  for (const bool checksum : {true, false}) {
    std::vector<uint8_t> table = Table(checksum ? "HPET" : "SSDT", 56);
    // A handle of zero asks for a new table; the call writes the new handle back.
    UINTN handle = 0;
    ASSERT_EQ(protocol->SetAcpiTable(protocol, table.data(), checksum, 0x1E, &handle), EFI_SUCCESS);
    EXPECT_NE(handle, 0u);
    table[40] = 0xEE;  // the caller's buffer is its own again
    const sim::AcpiTable* kept = acpi.Find(checksum ? "HPET" : "SSDT");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->bytes.size(), 56u);
    EXPECT_EQ(kept->bytes[40], 40);
    EXPECT_EQ(kept->handle, handle);
    EXPECT_EQ(kept->versions, 0x1Eu);
    if (checksum) {
      EXPECT_EQ(Sum(kept->bytes), 0);
    } else {
      EXPECT_EQ(kept->bytes[9], 0x5A) << "left as given";
    }
  }
  void* table = nullptr;
  EFI_ACPI_TABLE_VERSION version = 0;
  UINTN handle = 0;
  // Indexes start at zero in the order of adding, so 1 is the SSDT and 2 is one past the end.
  EXPECT_EQ(protocol->GetAcpiTable(protocol, 1, &table, &version, &handle), EFI_SUCCESS);
  EXPECT_EQ(std::string(static_cast<char*>(table), 4), "SSDT");
  EXPECT_EQ(protocol->GetAcpiTable(protocol, 2, &table, &version, &handle), EFI_NOT_FOUND);
}

TEST_F(Acpi, AHandleReplacesOrRemovesItsTable) {
  std::vector<uint8_t> first = Table("SSDT", 40);
  UINTN handle = 0;
  ASSERT_EQ(protocol->SetAcpiTable(protocol, first.data(), 1, 0x1E, &handle), EFI_SUCCESS);
  std::vector<uint8_t> second = Table("SSDT", 48);
  // The handle is passed in and out, so a copy goes in and the original stays for comparison.
  UINTN same = handle;
  ASSERT_EQ(protocol->SetAcpiTable(protocol, second.data(), 1, 0x04, &same), EFI_SUCCESS);
  ASSERT_EQ(acpi.Tables().size(), 1u);
  EXPECT_EQ(acpi.Tables()[0].bytes.size(), 48u);
  EXPECT_EQ(acpi.Tables()[0].versions, 0x04u);
  EXPECT_EQ(same, handle);

  // One table is installed, so a handle 7 above its own names nothing.
  UINTN unknown = handle + 7;
  EXPECT_EQ(protocol->SetAcpiTable(protocol, second.data(), 1, 0x1E, &unknown), EFI_INVALID_PARAMETER);
  // A null table with a known handle removes that table and sets the handle to zero.
  EXPECT_EQ(protocol->SetAcpiTable(protocol, nullptr, 0, 0x1E, &same), EFI_SUCCESS);
  EXPECT_TRUE(acpi.Tables().empty());
  EXPECT_EQ(same, 0u);
  UINTN none = 0;
  EXPECT_EQ(protocol->SetAcpiTable(protocol, nullptr, 0, 0x1E, &none), EFI_INVALID_PARAMETER);
}

TEST_F(Acpi, ATableShorterThanItsHeaderIsRefused) {
  std::vector<uint8_t> table = Table("BAD!", 36);
  // The length field says 35, one less than the 36-byte header, while the buffer keeps its 36
  // bytes.
  table[4] = 35;
  UINTN handle = 0;
  EXPECT_EQ(protocol->SetAcpiTable(protocol, table.data(), 1, 0x1E, &handle), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(acpi.Tables().empty());
}

TEST_F(Acpi, TablesAreWrittenAsFilesBySignature) {
  UINTN a = 0, b = 0, c = 0;
  std::vector<uint8_t> hpet = Table("HPET", 56), ssdt1 = Table("SSDT", 40), ssdt2 = Table("SSDT", 44);
  protocol->SetAcpiTable(protocol, hpet.data(), 1, 0x1E, &a);
  protocol->SetAcpiTable(protocol, ssdt1.data(), 1, 0x1E, &b);
  protocol->SetAcpiTable(protocol, ssdt2.data(), 1, 0x1E, &c);
  const std::string dir = ::testing::TempDir();
  std::string error;
  const std::vector<std::string> paths = acpi.WriteFiles(dir, &error);
  // The first table of a signature gets the bare name; the second SSDT gets the number 2.
  ASSERT_EQ(paths, (std::vector<std::string>{dir + "/HPET.dat", dir + "/SSDT.dat", dir + "/SSDT2.dat"})) << error;
  std::ifstream in(paths[2], std::ios::binary);
  const std::vector<uint8_t> written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The file is compared with the stored bytes, not with ssdt2, whose checksum byte was never
  // recomputed.
  EXPECT_EQ(written, acpi.Tables()[2].bytes);
  for (const std::string& p : paths) std::remove(p.c_str());
  EXPECT_TRUE(acpi.WriteFiles("/nonexistent/dir", &error).empty());
  EXPECT_FALSE(error.empty());
}

}  // namespace
