// The firmware volume stand-in, driven through the protocol a driver finds on its
// handle: the two read forms of ReadFile and ReadSection, short caller buffers,
// section instances, the file body's section headers, file enumeration.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board/Board.h"
#include "modules/FirmwareVolume.h"

namespace {

// The three names differ in the last byte alone, so a lookup has to compare the whole GUID to tell
// them apart. kMissingFile is never added to the volume and stands for a failed lookup.
constexpr EFI_GUID kBlobFile = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
constexpr EFI_GUID kDriverFile = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};
constexpr EFI_GUID kMissingFile = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x03}};
// Independent of the header: the PI numbers.
constexpr uint8_t kRawSection = 0x19;
constexpr uint8_t kUiSection = 0x15;
constexpr uint8_t kFreeformFile = 0x02;
constexpr uint8_t kDriverFileType = 0x07;
// A warning, not an error: the top bit is clear, so the data handed back is usable but cut short.
constexpr EFI_STATUS kWarnBufferTooSmall = 4;

// GoogleTest builds a new fixture for each test, so files, pool contents and the read hook never
// carry over. The boot has to begin and the volume be installed before Locate() can ask the boot
// services for it.
class Volume : public ::testing::Test {
 protected:
  Volume() {
    board.BeginBoot();
    // The two raw sections sit on either side of a UI section, so raw instance 1 is the third
    // section of the file. The five data bytes of the first one force padding before the next
    // header.
    volume.AddFile({kBlobFile,
                    kFreeformFile,
                    {{kRawSection, {1, 2, 3, 4, 5}}, {kUiSection, {'A', 0}}, {kRawSection, {0xAA, 0xBB}}}});
    // A section without data still has its header, so this file's body is 4 bytes long, not empty.
    volume.AddFile({kDriverFile, kDriverFileType, {{kRawSection, {}}}});
    volume.Install(board.Core());
    fv = Locate();
  }

  // As a driver finds it: among the handles with the protocol (the board has a
  // volume of its own).
  EFI_FIRMWARE_VOLUME2_PROTOCOL* Locate() {
    // Runs from the constructor and returns a value, where the ASSERT macros cannot be used; a
    // failed step is recorded by EXPECT and the lookup goes on.
    EFI_BOOT_SERVICES* bs = board.Core().BootServices();
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, nullptr, &count, &handles),
              EFI_SUCCESS);
    EFI_HANDLE mine = nullptr;
    for (UINTN i = 0; i < count; ++i) {
      if (handles[i] == volume.Handle()) mine = handles[i];
    }
    // LocateHandleBuffer allocates the array from pool and leaves it to the caller to free. The
    // handle kept in mine is a copied value and outlives the array.
    bs->FreePool(handles);
    EXPECT_NE(mine, nullptr);
    void* interface = nullptr;
    EXPECT_EQ(bs->HandleProtocol(mine, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &interface), EFI_SUCCESS);
    return static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(interface);
  }

  // Looks for the exact start address of an allocation; a pointer into the middle of one does not
  // count.
  bool IsPool(void* buffer) { return board.Core().Pool().count(buffer) == 1; }

  // A board whose own volume holds no file, so that this volume is the only one.
  static sim::BoardProfile NoVolumeFiles() {
    sim::BoardProfile p = sim::BoardProfile::Default();
    p.firmwareFiles.clear();
    return p;
  }
  // Declared before volume, so it is constructed first and destroyed last. NoVolumeFiles() is
  // static because it runs while the fixture is still under construction.
  sim::Board board{NoVolumeFiles()};
  sim::FirmwareVolume volume;
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = nullptr;
};

TEST_F(Volume, ReadFileWithoutABufferOnlyReportsTheFile) {
  ASSERT_NE(fv, nullptr);
  UINTN size = 0;
  EFI_FV_FILETYPE type = 0;
  // Starts with all bits set, so the 0 expected below proves that the call wrote the field.
  EFI_FV_FILE_ATTRIBUTES attributes = 0xFFFFFFFF;
  UINT32 authentication = 0;
  EXPECT_EQ(fv->ReadFile(fv, &kBlobFile, nullptr, &size, &type, &attributes, &authentication), EFI_SUCCESS);
  // 4 + 5 bytes, padded to 12; 4 + 2 to 18, padded to 20; 4 + 2.
  EXPECT_EQ(size, 26u);
  EXPECT_EQ(type, kFreeformFile);
  EXPECT_EQ(attributes, 0u);

  size = 77;
  EXPECT_EQ(fv->ReadFile(fv, &kMissingFile, nullptr, &size, &type, &attributes, &authentication), EFI_NOT_FOUND);
  EXPECT_EQ(size, 77u) << "nothing reported for a missing file";
}

TEST_F(Volume, ReadFileHandsOutTheBodyWithItsSectionHeaders) {
  // Each header is a 24-bit little-endian size, which counts the header but not the padding, then
  // the type byte. The first section ends at 9 and is padded to 12, the second ends at 18 and is
  // padded to 20, and the last ends at 26 with no padding after it.
  const std::vector<uint8_t> expected = {0x09, 0x00, 0x00, 0x19, 1, 2, 3, 4,    5,    0,    0,    0,    0x06,
                                         0x00, 0x00, 0x15, 'A',  0, 0, 0, 0x06, 0x00, 0x00, 0x19, 0xAA, 0xBB};
  // A null pointer behind a non-null &buffer asks the volume to allocate; the incoming size of 0
  // sets no limit in this form.
  void* buffer = nullptr;
  UINTN size = 0;
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINT32 authentication = 99;
  ASSERT_EQ(fv->ReadFile(fv, &kBlobFile, &buffer, &size, &type, &attributes, &authentication), EFI_SUCCESS);
  ASSERT_EQ(size, expected.size());
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size), expected);
  EXPECT_EQ(authentication, 0u);
  EXPECT_TRUE(IsPool(buffer)) << "the volume's buffer is the caller's pool";
  EXPECT_EQ(board.Core().BootServices()->FreePool(buffer), EFI_SUCCESS);

  // A caller's buffer four bytes short: filled as far as it goes, the size needed back.
  std::vector<uint8_t> room(expected.size() - 4, 0xEE);
  // With a non-null pointer the same call fills the caller's memory: size is the room going in and
  // the full length coming out. The 22 bytes of room end inside the third section's header, so the
  // cut ignores section boundaries.
  buffer = room.data();
  size = room.size();
  EXPECT_EQ(fv->ReadFile(fv, &kBlobFile, &buffer, &size, &type, &attributes, &authentication), kWarnBufferTooSmall);
  EXPECT_EQ(size, expected.size());
  EXPECT_EQ(buffer, room.data());
  EXPECT_EQ(room, std::vector<uint8_t>(expected.begin(), expected.end() - 4));
}

TEST_F(Volume, ReadSectionFindsTheSectionByTypeAndInstance) {
  struct Case {
    const char* what;
    const EFI_GUID* file;
    uint8_t type;
    UINTN instance;
    EFI_STATUS status;
    std::vector<uint8_t> data;
  };
  // Instances count from zero among sections of the same type, and the data comes back without its
  // section header. A type the file lacks, an instance past the last and an unknown file all give
  // the same status.
  const Case cases[] = {
      {"first raw section", &kBlobFile, kRawSection, 0, EFI_SUCCESS, {1, 2, 3, 4, 5}},
      {"second raw section", &kBlobFile, kRawSection, 1, EFI_SUCCESS, {0xAA, 0xBB}},
      {"first UI section", &kBlobFile, kUiSection, 0, EFI_SUCCESS, {'A', 0}},
      {"no third raw section", &kBlobFile, kRawSection, 2, EFI_NOT_FOUND, {}},
      {"no such type", &kBlobFile, 0x10, 0, EFI_NOT_FOUND, {}},
      {"an empty section", &kDriverFile, kRawSection, 0, EFI_SUCCESS, {}},
      {"no such file", &kMissingFile, kRawSection, 0, EFI_NOT_FOUND, {}},
  };
  for (const Case& c : cases) {
    void* buffer = nullptr;
    UINTN size = 0;
    UINT32 authentication = 99;
    EXPECT_EQ(fv->ReadSection(fv, c.file, c.type, c.instance, &buffer, &size, &authentication), c.status) << c.what;
    if (c.status != EFI_SUCCESS) {
      // A failed read allocates nothing, so the caller has nothing to free.
      EXPECT_EQ(buffer, nullptr) << c.what;
      continue;
    }
    // Holds for the empty section too: it yields a real pool buffer with size 0, so a null pointer
    // cannot be read as "no data".
    ASSERT_NE(buffer, nullptr) << c.what;
    EXPECT_EQ(size, c.data.size()) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size), c.data)
        << c.what;
    EXPECT_EQ(authentication, 0u) << c.what;
    EXPECT_TRUE(IsPool(buffer)) << c.what;
  }
}

TEST_F(Volume, ReadSectionIntoTheCallersBuffer) {
  struct Case {
    size_t room;
    EFI_STATUS status;
    std::vector<uint8_t> after;
  };
  const Case cases[] = {
      {8, EFI_SUCCESS, {1, 2, 3, 4, 5, 0xEE, 0xEE, 0xEE}},
      {5, EFI_SUCCESS, {1, 2, 3, 4, 5}},
      {3, kWarnBufferTooSmall, {1, 2, 3}},
      {0, kWarnBufferTooSmall, {}},
  };
  for (const Case& c : cases) {
    // The 0xEE fill shows which bytes were left alone: with room for 8, the last three must keep
    // it.
    std::vector<uint8_t> room(c.room, 0xEE);
    uint8_t spare = 0;
    // An empty vector's data() may be null, and a null pointer would select the allocating form.
    // The address of spare keeps the zero-room case a caller's buffer.
    void* buffer = room.empty() ? &spare : room.data();
    UINTN size = c.room;
    UINT32 authentication = 0;
    EXPECT_EQ(fv->ReadSection(fv, &kBlobFile, kRawSection, 0, &buffer, &size, &authentication), c.status) << c.room;
    EXPECT_EQ(size, 5u) << "the size of the section, whatever the room";
    EXPECT_EQ(room, c.after) << c.room;
    EXPECT_FALSE(IsPool(buffer)) << "the caller's buffer stays in use";
  }
}

TEST_F(Volume, ASectionTooLargeForTheShortSizeTakesTheExtendedHeader) {
  // Header and data of 0xFFFFFF bytes: the short size cannot say it (all ones
  // marks the extended header).
  sim::FirmwareFile big{kMissingFile, kFreeformFile, {{kRawSection, std::vector<uint8_t>(0xFFFFFB, 0x5A)}}};
  // 0xFFFFFB data bytes plus a 4-byte header make 0xFFFFFF. The extended header adds a 32-bit
  // little-endian size after the type byte and counts its own 8 bytes: 0xFFFFFB + 8 = 0x01000003,
  // stored as 03 00 00 01.
  std::vector<uint8_t> body = sim::FileBody(big);
  ASSERT_EQ(body.size(), 8u + 0xFFFFFB);
  EXPECT_EQ(std::vector<uint8_t>(body.begin(), body.begin() + 8),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0x19, 0x03, 0x00, 0x00, 0x01}));
  EXPECT_EQ(body[8], 0x5A);
  // One byte less still fits the short size.
  big.sections[0].data.pop_back();
  // Now 0xFFFFFA + 4 = 0xFFFFFE, stored as FE FF FF. The fifth byte compared below is already
  // data, which shows that the header is back to 4 bytes.
  body = sim::FileBody(big);
  ASSERT_EQ(body.size(), 4u + 0xFFFFFA);
  EXPECT_EQ(std::vector<uint8_t>(body.begin(), body.begin() + 5), (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0x19, 0x5A}));
}

TEST_F(Volume, GetNextFileWalksTheFilesOfAType) {
  struct Listed {
    EFI_FV_FILETYPE type;
    UINTN size;
  };
  auto walk = [&](EFI_FV_FILETYPE filter) {
    std::vector<Listed> out;
    // The key carries the position from one call to the next, so it lives outside the loop; all
    // zeros starts at the first file.
    std::vector<uint8_t> key(fv->KeySize, 0);
    for (;;) {
      // Type is the filter going in and the found file's type coming out, so it is reset on each
      // round. Otherwise a walk with filter 0 would turn into a search for type 2 after the first
      // file and miss the driver.
      EFI_FV_FILETYPE type = filter;
      EFI_GUID name{};
      EFI_FV_FILE_ATTRIBUTES attributes = 0;
      UINTN size = 0;
      const EFI_STATUS status = fv->GetNextFile(fv, key.data(), &type, &name, &attributes, &size);
      if (status == EFI_NOT_FOUND) return out;
      EXPECT_EQ(status, EFI_SUCCESS);
      out.push_back({type, size});
    }
  };
  // Type 0 matches every file, and the files come back in the order they were added.
  const std::vector<Listed> all = walk(0x00);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].type, kFreeformFile);
  EXPECT_EQ(all[0].size, 26u);
  EXPECT_EQ(all[1].type, kDriverFileType);
  EXPECT_EQ(all[1].size, 4u);
  const std::vector<Listed> drivers = walk(kDriverFileType);
  ASSERT_EQ(drivers.size(), 1u);
  EXPECT_EQ(drivers[0].size, 4u);
}

TEST_F(Volume, TheVolumeIsReadOnly) {
  EFI_FV_ATTRIBUTES attributes = 0;
  EXPECT_EQ(fv->GetVolumeAttributes(fv, &attributes), EFI_SUCCESS);
  EXPECT_NE(attributes & 0x4, 0u) << "reads enabled";
  EXPECT_EQ(attributes & 0x20, 0u) << "writes disabled";
  // One file is announced with a null list, yet the answer is still the write protection and not a
  // complaint about the argument.
  EXPECT_EQ(fv->WriteFile(fv, 1, 0, nullptr), EFI_WRITE_PROTECTED);
}

TEST_F(Volume, ReadsAreReportedToTheBoard) {
  std::vector<sim::FirmwareVolumeRead> reads;
  // The hook holds a reference to the local vector, so it must not fire once the test body has
  // ended.
  volume.onRead = [&](const sim::FirmwareVolumeRead& r) { reads.push_back(r); };
  UINTN size = 0;
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINT32 authentication = 0;
  // The return values are dropped here because the hook has to report the status itself, for
  // failed reads as well. A null buffer argument makes this a FileInfo read.
  fv->ReadFile(fv, &kMissingFile, nullptr, &size, &type, &attributes, &authentication);
  void* buffer = nullptr;
  fv->ReadSection(fv, &kBlobFile, kRawSection, 1, &buffer, &size, &authentication);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].kind, sim::FirmwareVolumeRead::Kind::FileInfo);
  EXPECT_EQ(reads[0].status, EFI_NOT_FOUND);
  EXPECT_EQ(reads[1].kind, sim::FirmwareVolumeRead::Kind::Section);
  EXPECT_EQ(reads[1].instance, 1u);
  EXPECT_EQ(reads[1].size, 2u);
  EXPECT_EQ(reads[1].status, EFI_SUCCESS);
}

// --- A board profile naming files ---------------------------------------------------------

TEST(FirmwareFileText, NamesAFileBySourceOrItsAbsence) {
  const std::string path = ::testing::TempDir() + "fv_blob.bin";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite("\x01\x02\x03", 1, 3, f);
  // Closing flushes the three bytes to disk before the parser opens the path.
  std::fclose(f);
  const char* guid = "9BD5C81D-096C-4625-A08B-405F78FE0CFD";
  // The first three groups of the text are numbers; the last two are eight bytes taken in the
  // order written.
  const EFI_GUID name = {0x9BD5C81D, 0x096C, 0x4625, {0xA0, 0x8B, 0x40, 0x5F, 0x78, 0xFE, 0x0C, 0xFD}};

  struct Case {
    std::string text;
    bool ok;
    bool absent;
    std::vector<uint8_t> raw;
  };
  // The text is a GUID, a colon and a source. A count may be decimal or 0x hex and has to use up
  // the whole text, so "12x" and "-1" fail. It yields bytes counting up from 0: 4 gives 0, 1, 2,
  // 3. For the 0x102 case raw stays empty, as its content is checked separately below.
  const Case cases[] = {
      {std::string(guid) + ":@" + path, true, false, {1, 2, 3}},
      {std::string(guid) + ":bytes=4", true, false, {0, 1, 2, 3}},
      {std::string(guid) + ":bytes=0x102", true, false, {}},
      {std::string(guid) + ":bytes=0", true, false, {}},
      {std::string(guid) + ":absent", true, true, {}},
      {std::string(guid) + ":bytes=-1", false, false, {}},
      {std::string(guid) + ":bytes=12x", false, false, {}},
      {std::string(guid) + ":@/no/such/file", false, false, {}},
      {std::string(guid), false, false, {}},
      {"not-a-guid:bytes=1", false, false, {}},
  };
  for (const Case& c : cases) {
    sim::FirmwareFile file;
    bool absent = false;
    std::string error;
    ASSERT_EQ(sim::ParseFirmwareFile(c.text, &file, &absent, &error), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.text;
      continue;
    }
    // EFI_GUID is 4 + 2 + 2 + 8 bytes with no padding, so comparing raw memory is exact. An absent
    // entry must carry its name as well.
    EXPECT_EQ(std::memcmp(&file.name, &name, sizeof name), 0) << c.text;
    EXPECT_EQ(absent, c.absent) << c.text;
    if (absent) continue;
    // "bytes=0" also gives one section, with no data in it, which keeps an empty file distinct
    // from an absent one.
    ASSERT_EQ(file.sections.size(), 1u) << c.text;
    EXPECT_EQ(file.sections[0].type, kRawSection) << c.text;
    // 0x102 is 258 bytes: index 0xFF holds 255, index 0x100 starts again at 0 and index 0x101
    // holds 1.
    if (c.text.find("0x102") != std::string::npos) {
      ASSERT_EQ(file.sections[0].data.size(), 0x102u);
      EXPECT_EQ(file.sections[0].data[0xFF], 0xFF);
      EXPECT_EQ(file.sections[0].data[0x101], 0x01) << "counting wraps at 256";
    } else {
      EXPECT_EQ(file.sections[0].data, c.raw) << c.text;
    }
  }
  std::remove(path.c_str());
}

}  // namespace
