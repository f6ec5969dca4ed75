// The ACPI table protocol stand-in through its protocol, held to what OVMF's
// does with the same calls (tests/uefi/AcpiInstallCheck.cpp runs them there):
// a copy of each table with its checksum set right, a header length other than
// the size refused, and each key uninstalling its table once.
#include <gtest/gtest.h>

#include <Protocol/AcpiTable.h>

#include <string>
#include <vector>

#include "board/Board.h"
#include "support/BoardFacts.h"

namespace {

constexpr size_t kChecksumOffset = 9;

// A table as a table source builds it, 44 bytes, with its checksum right or
// wrong by one.
std::vector<uint8_t> Table(const char* signature, bool rightChecksum, uint32_t length = 44) {
  std::vector<uint8_t> t(length, 0);
  for (int i = 0; i < 4; ++i) t[size_t(i)] = uint8_t(signature[i]);
  for (int i = 0; i < 4; ++i) t[size_t(4 + i)] = uint8_t(length >> (8 * i));
  t[8] = 1;
  for (size_t i = 36; i < length; ++i) t[i] = uint8_t(0xA0 + i);
  uint8_t sum = 0;
  for (uint8_t b : t) sum = uint8_t(sum + b);
  t[kChecksumOffset] = uint8_t(0 - sum + (rightChecksum ? 0 : 1));
  return t;
}

uint8_t Sum(const std::vector<uint8_t>& t) {
  uint8_t sum = 0;
  for (uint8_t b : t) sum = uint8_t(sum + b);
  return sum;
}

class AcpiTableStore : public ::testing::Test {
 protected:
  AcpiTableStore() {
    board.BeginBoot();
    const sim::ProtocolEntry* entry = board.Core().Handles().FindFirst(facts::kAcpiTableProtocolGuid);
    protocol = entry != nullptr ? static_cast<EFI_ACPI_TABLE_PROTOCOL*>(entry->interface) : nullptr;
  }
  ~AcpiTableStore() override { board.EndBoot(); }

  const sim::InstalledAcpiTable* Kept(const std::string& signature) {
    for (const auto& t : board.AcpiTables().Tables()) {
      if (t.signature == signature) return &t;
    }
    return nullptr;
  }

  sim::Board board;
  EFI_ACPI_TABLE_PROTOCOL* protocol = nullptr;
};

// A wrong checksum is set right in the copy, every other byte kept as given; a
// right one stays as it is. The log says which was which.
TEST_F(AcpiTableStore, TheCopyGetsItsChecksumSetRight) {
  ASSERT_NE(protocol, nullptr);
  struct Case {
    const char* signature;
    bool right;
  };
  for (const Case& c : {Case{"OEMA", true}, Case{"OEMB", false}}) {
    std::vector<uint8_t> table = Table(c.signature, c.right);
    const std::vector<uint8_t> given = table;
    UINTN key = 0;
    ASSERT_EQ(protocol->InstallAcpiTable(protocol, table.data(), table.size(), &key), EFI_SUCCESS) << c.signature;
    table[40] = 0xEE;  // the caller's buffer is its own again

    const sim::InstalledAcpiTable* kept = Kept(c.signature);
    ASSERT_NE(kept, nullptr) << c.signature;
    EXPECT_EQ(kept->key, key);
    ASSERT_EQ(kept->bytes.size(), given.size()) << c.signature;
    EXPECT_EQ(Sum(kept->bytes), 0) << c.signature;
    for (size_t i = 0; i < given.size(); ++i) {
      if (i == kChecksumOffset) continue;
      EXPECT_EQ(kept->bytes[i], given[i]) << c.signature << " byte " << i;
    }
    EXPECT_EQ(kept->checksumValid, c.right) << c.signature;
  }
  EXPECT_TRUE(board.Log().Contains("ACPI table OEMA installed: 44 bytes, checksum valid"));
  EXPECT_TRUE(board.Log().Contains("ACPI table OEMB installed: 44 bytes, checksum 0x"));
  EXPECT_TRUE(board.Log().Contains("WRONG, set to 0x"));
}

TEST_F(AcpiTableStore, TablesWhoseHeaderDoesNotMatchTheSizeAreRefused) {
  ASSERT_NE(protocol, nullptr);
  struct Case {
    const char* what;
    uint32_t headerLength;
    UINTN size;
  };
  const Case cases[] = {
      {"header 44, size 40", 44, 40},
      {"header 40, size 44", 40, 44},
      {"shorter than a header", 20, 20},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> table = Table("OEMC", true, 44);
    for (int i = 0; i < 4; ++i) table[size_t(4 + i)] = uint8_t(c.headerLength >> (8 * i));
    UINTN key = 0;
    EXPECT_EQ(protocol->InstallAcpiTable(protocol, table.data(), c.size, &key), EFI_INVALID_PARAMETER) << c.what;
  }
  EXPECT_TRUE(board.AcpiTables().Tables().empty());
}

// A key removes its own table, once; the others stay in order.
TEST_F(AcpiTableStore, UninstallRemovesTheTableOfTheKeyOnce) {
  ASSERT_NE(protocol, nullptr);
  std::vector<UINTN> keys;
  for (const char* signature : {"OEMD", "OEME", "OEMF"}) {
    std::vector<uint8_t> table = Table(signature, false);
    UINTN key = 0;
    ASSERT_EQ(protocol->InstallAcpiTable(protocol, table.data(), table.size(), &key), EFI_SUCCESS);
    keys.push_back(key);
  }
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_NE(keys[1], keys[2]);
  EXPECT_NE(keys[0], keys[2]);

  EXPECT_EQ(protocol->UninstallAcpiTable(protocol, keys[1]), EFI_SUCCESS);
  std::vector<std::string> left;
  for (const auto& t : board.AcpiTables().Tables()) left.push_back(t.signature);
  EXPECT_EQ(left, (std::vector<std::string>{"OEMD", "OEMF"}));
  EXPECT_EQ(protocol->UninstallAcpiTable(protocol, keys[1]), EFI_NOT_FOUND) << "a second time";
  EXPECT_EQ(board.AcpiTables().Tables().size(), 2u);

  EXPECT_EQ(protocol->UninstallAcpiTable(protocol, keys[0]), EFI_SUCCESS);
  EXPECT_EQ(protocol->UninstallAcpiTable(protocol, keys[2]), EFI_SUCCESS);
  EXPECT_TRUE(board.AcpiTables().Tables().empty());
}

}  // namespace
