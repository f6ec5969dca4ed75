// The drive medium in a file: which files it takes, where the service area sits in them, that a user's data is never
// written over, and who may read a file it creates.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hw/DriveMedium.h"

namespace {

using sim::DriveMedium;

constexpr size_t kSector = 512;
constexpr uint64_t kSectors = 16;  // the drive's addressable sectors
constexpr uint64_t kDriveBytes = kSectors * kSector;
constexpr uint64_t kFileBytes = (kSectors + 1) * kSector;  // the sectors, then the service area

// A directory of its own for each test, removed after it.
class MediumFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("drive-medium-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

// Bytes a user's image could hold: no two sectors alike, none of them zero throughout.
std::vector<uint8_t> UserBytes(size_t bytes) {
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = uint8_t(1 + (i * 7 + i / kSector) % 251);
  return data;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

DriveMedium::Sector ServiceBytes() {
  DriveMedium::Sector sector;
  for (size_t i = 0; i < sector.size(); ++i) sector[i] = uint8_t(0xC0 ^ i);
  return sector;
}

TEST_F(MediumFile, FileReachingPastTheDriveIsRefusedAndKeepsEveryByte) {
  struct Case {
    const char* what;
    uint64_t bytes;
  };
  const Case cases[] = {
      {"one byte past the drive's sectors", kDriveBytes + 1},
      {"a partial service sector", kFileBytes - 1},
      {"one byte more than the drive and its service area", kFileBytes + 1},
      {"one sector more", kFileBytes + kSector},
      {"an image four times the drive", 4 * kDriveBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Path("user.img");
    const std::vector<uint8_t> image = UserBytes(c.bytes);
    WriteFile(path, image);
    std::string error;
    EXPECT_EQ(DriveMedium::InFile(path, kSectors, &error), nullptr);
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_NE(error.find(std::to_string(c.bytes) + " bytes"), std::string::npos) << error;
    EXPECT_EQ(ReadFile(path), image) << "not a byte written, nor the size changed";
  }
}

TEST_F(MediumFile, FittingFileKeepsItsDataAndTheServiceAreaRoundTrips) {
  struct Case {
    const char* what;
    uint64_t bytes;
    bool created;  // no file there before
  };
  const Case cases[] = {
      {"no file", 0, true},
      {"an empty file", 0, false},
      {"a shorter image, not whole sectors", 1000, false},
      {"an image of exactly the drive's sectors", kDriveBytes, false},
      {"the drive's sectors and its service area", kFileBytes, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Path("drive.img");
    std::filesystem::remove(path);
    const std::vector<uint8_t> image = UserBytes(c.bytes);
    if (!c.created) WriteFile(path, image);
    // What the drive's sectors hold of the file, the rest zero.
    std::vector<uint8_t> sectors(kDriveBytes, 0);
    std::copy_n(image.begin(), std::min<uint64_t>(image.size(), kDriveBytes), sectors.begin());

    std::string error;
    {
      auto medium = DriveMedium::InFile(path, kSectors, &error);
      ASSERT_NE(medium, nullptr) << error;
      EXPECT_EQ(medium->Sectors(), kSectors);
      medium->SetServiceArea(ServiceBytes());
    }
    EXPECT_EQ(std::filesystem::file_size(path), kFileBytes);
    auto again = DriveMedium::InFile(path, kSectors, &error);
    ASSERT_NE(again, nullptr) << error;
    EXPECT_EQ(again->ServiceArea(), ServiceBytes()) << "a new medium on the same file finds the service area";
    std::vector<uint8_t> read(kDriveBytes);
    ASSERT_TRUE(again->Read(0, kSectors, read.data()));
    EXPECT_EQ(read, sectors) << "the service area lies after the data, not on it";
    const std::vector<uint8_t> file = ReadFile(path);
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + kDriveBytes), sectors);
    const DriveMedium::Sector service = ServiceBytes();
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + kDriveBytes, file.end()),
              std::vector<uint8_t>(service.begin(), service.end()))
        << "the file's last sector";

    // Erasing the drive leaves the service area; nothing reaches past the drive's last sector.
    again->Fill(0x5A);
    EXPECT_EQ(again->ServiceArea(), ServiceBytes());
    std::vector<uint8_t> past(kSector);
    EXPECT_FALSE(again->Read(kSectors, 1, past.data()));
    EXPECT_FALSE(again->Write(kSectors - 1, 2, read.data()));
  }
}

// Sets the process's umask for the scope.
class Umask {
 public:
  explicit Umask(mode_t mask) : before_(::umask(mask)) {}
  ~Umask() { ::umask(before_); }

 private:
  mode_t before_;
};

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_F(MediumFile, CreatedFileIsOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : {mode_t(0000), mode_t(0022), mode_t(0077), mode_t(0277)}) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", unsigned(mask));
    SCOPED_TRACE(std::string("umask ") + octal);
    const std::string path = Path("new.img");
    std::filesystem::remove(path);
    std::string error;
    {
      Umask umask(mask);
      ASSERT_NE(DriveMedium::InFile(path, kSectors, &error), nullptr) << error;
    }
    EXPECT_EQ(ModeOf(path), mode_t(0600));
  }

  // A file that is there already is the owner's to set: its mode stays.
  const std::string path = Path("shared.img");
  WriteFile(path, {});
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  std::string error;
  ASSERT_NE(DriveMedium::InFile(path, kSectors, &error), nullptr) << error;
  EXPECT_EQ(ModeOf(path), mode_t(0644));
}

}  // namespace
