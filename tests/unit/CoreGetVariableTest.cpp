// GetVariable through the runtime services table: what a caller gets back for a buffer that fits, one that is too
// small (the size it needs and, when it asks, the attributes) and a variable that is not there, with and without an
// attributes pointer.
#include <gtest/gtest.h>

#include <vector>

#include "board/Board.h"

namespace {

constexpr EFI_GUID kVendor = {0x5A1E0301, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr UINT32 kUntouched = 0xA5A5A5A5;
constexpr uint8_t kFill = 0xEE;

TEST(CoreGetVariable, SizeDataAndAttributesForEachBufferSize) {
  sim::Board board;
  board.BeginBoot();
  EFI_RUNTIME_SERVICES* rt = board.Core().RuntimeServices();
  const std::vector<uint8_t> stored = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const auto* kStoredName = reinterpret_cast<const CHAR16*>(u"GetProbe");
  const auto* kBootName = reinterpret_cast<const CHAR16*>(u"GetProbeBoot");
  const auto* kMissingName = reinterpret_cast<const CHAR16*>(u"GetProbeMissing");
  // Non-volatile with boot and runtime access; volatile with boot access only.
  ASSERT_EQ(rt->SetVariable(kStoredName, &kVendor, 7, stored.size(), stored.data()), EFI_SUCCESS);
  ASSERT_EQ(rt->SetVariable(kBootName, &kVendor, 2, 3, stored.data()), EFI_SUCCESS);

  struct Case {
    const char* what;
    const CHAR16* name;
    bool askAttributes;
    UINTN bufferSize;  // what the caller says its buffer holds
    bool nullBuffer;
    EFI_STATUS status;
    UINTN sizeAfter;
    UINT32 attributesAfter;  // kUntouched: not written
    size_t bytesWritten;     // of the buffer
  };
  const Case cases[] = {
      {"fits, attributes asked", kStoredName, true, 10, false, EFI_SUCCESS, 10, 7, 10},
      {"larger buffer, attributes asked", kStoredName, true, 64, false, EFI_SUCCESS, 10, 7, 10},
      {"fits, no attributes pointer", kStoredName, false, 10, false, EFI_SUCCESS, 10, kUntouched, 10},
      {"too small, attributes asked", kStoredName, true, 9, false, EFI_BUFFER_TOO_SMALL, 10, 7, 0},
      {"size 0 and no buffer, attributes asked", kStoredName, true, 0, true, EFI_BUFFER_TOO_SMALL, 10, 7, 0},
      {"too small, no attributes pointer", kStoredName, false, 4, false, EFI_BUFFER_TOO_SMALL, 10, kUntouched, 0},
      {"boot-only, too small, attributes asked", kBootName, true, 1, false, EFI_BUFFER_TOO_SMALL, 3, 2, 0},
      {"boot-only, fits, attributes asked", kBootName, true, 3, false, EFI_SUCCESS, 3, 2, 3},
      {"missing, attributes asked", kMissingName, true, 64, false, EFI_NOT_FOUND, 64, kUntouched, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> buffer(64, kFill);
    UINT32 attributes = kUntouched;
    UINTN size = c.bufferSize;
    const EFI_STATUS status = rt->GetVariable(c.name, &kVendor, c.askAttributes ? &attributes : nullptr, &size,
                                              c.nullBuffer ? nullptr : buffer.data());
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(size, c.sizeAfter);
    EXPECT_EQ(attributes, c.attributesAfter);
    for (size_t i = 0; i < buffer.size(); ++i) {
      const uint8_t expected = i < c.bytesWritten ? stored[i] : kFill;
      ASSERT_EQ(buffer[i], expected) << "byte " << i;
    }
  }
  board.EndBoot();
}

}  // namespace
