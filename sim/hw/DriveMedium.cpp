/*
 * Holds a drive's sectors, plus one service sector right after them, either in a byte vector or in
 * a file. InMemory and InFile each set up one of the two, and the other methods pick the storage
 * by whether file_ is open. Sector data goes through Read, Write and Fill, the service sector
 * through its own pair of methods at offset sectors_ * kSectorSize.
 */
#include "DriveMedium.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace sim {

std::unique_ptr<DriveMedium> DriveMedium::InMemory(uint64_t sectors) {
  std::unique_ptr<DriveMedium> medium(new DriveMedium(sectors));
  medium->memory_.assign((sectors + 1) * kSectorSize, 0);
  return medium;
}

std::unique_ptr<DriveMedium> DriveMedium::InFile(const std::string& path, uint64_t sectors, std::string* error) {
  const uint64_t bytes = (sectors + 1) * kSectorSize;
  // Owner-only from its first moment: the service area will hold the drive's passwords. A file that is there
  // already keeps the mode its owner gave it.
  const int created = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // O_EXCL tells the cases apart: a descriptor means the file is new, EEXIST that it was there
  // before. Both go on to the size check.
  if (created >= 0) {
    const bool modeSet = ::fchmod(created, 0600) == 0;  // whatever the umask took away
    // close may overwrite errno, so the cause is saved first.
    const int cause = errno;
    ::close(created);
    if (!modeSet) {
      *error = path + ": " + std::strerror(cause);
      return nullptr;
    }
  } else if (errno != EEXIST) {
    *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::error_code code;
  const auto size = std::filesystem::file_size(path, code);
  if (code) {
    *error = path + ": " + code.message();
    return nullptr;
  }
  // With 100 sectors of 512 bytes, a file of up to 51200 bytes is taken as data and grown, and one
  // of exactly 51712 bytes is used with the service sector it has; other sizes are refused.
  if (size > sectors * kSectorSize && size != bytes) {
    *error = path + ": holds " + std::to_string(size) + " bytes, more than the drive's " + std::to_string(sectors) +
             " sectors (" + std::to_string(sectors * kSectorSize) + " bytes) and the service sector after them; " +
             "refused, so that none of it is overwritten";
    return nullptr;
  }
  // The added bytes read as zeros, so a service sector created here carries no settings yet.
  if (size < bytes) std::filesystem::resize_file(path, bytes, code);
  if (code) {
    *error = path + ": " + code.message();
    return nullptr;
  }
  std::unique_ptr<DriveMedium> medium(new DriveMedium(sectors));
  medium->file_.open(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!medium->file_) {
    *error = path + ": cannot open for reading and writing";
    return nullptr;
  }
  return medium;
}

bool DriveMedium::Read(uint64_t lba, uint64_t count, uint8_t* out) {
  if (!InRange(lba, count)) return false;
  const uint64_t at = lba * kSectorSize;
  const uint64_t length = count * kSectorSize;
  if (!file_.is_open()) {
    std::copy_n(memory_.begin() + std::ptrdiff_t(at), length, out);
    return true;
  }
  file_.seekg(std::streamoff(at));
  file_.read(reinterpret_cast<char*>(out), std::streamsize(length));
  const bool ok = bool(file_);
  // Clears the failure flags once the result is taken; otherwise one failed transfer would make
  // the later ones fail too.
  file_.clear();
  return ok;
}

bool DriveMedium::Write(uint64_t lba, uint64_t count, const uint8_t* in) {
  if (!InRange(lba, count)) return false;
  const uint64_t at = lba * kSectorSize;
  const uint64_t length = count * kSectorSize;
  if (!file_.is_open()) {
    std::copy_n(in, length, memory_.begin() + std::ptrdiff_t(at));
    return true;
  }
  file_.seekp(std::streamoff(at));
  file_.write(reinterpret_cast<const char*>(in), std::streamsize(length));
  // Pushes the buffered bytes out before the stream is tested, so a write that fails at this point
  // shows in the result.
  file_.flush();
  const bool ok = bool(file_);
  file_.clear();
  return ok;
}

void DriveMedium::Fill(uint8_t value) {
  if (!file_.is_open()) {
    // Stops short of the service sector, so an erase does not wipe the settings stored there.
    std::fill_n(memory_.begin(), sectors_ * kSectorSize, value);
    return;
  }
  Sector sector;
  sector.fill(value);
  for (uint64_t lba = 0; lba < sectors_; ++lba) Write(lba, 1, sector.data());
}

DriveMedium::Sector DriveMedium::ServiceArea() {
  Sector sector{};
  if (!file_.is_open()) {
    std::copy_n(memory_.begin() + std::ptrdiff_t(sectors_ * kSectorSize), kSectorSize, sector.begin());
    return sector;
  }
  file_.seekg(std::streamoff(sectors_ * kSectorSize));
  file_.read(reinterpret_cast<char*>(sector.data()), kSectorSize);
  file_.clear();
  return sector;
}

void DriveMedium::SetServiceArea(const Sector& data) {
  if (!file_.is_open()) {
    std::copy(data.begin(), data.end(), memory_.begin() + std::ptrdiff_t(sectors_ * kSectorSize));
    return;
  }
  file_.seekp(std::streamoff(sectors_ * kSectorSize));
  file_.write(reinterpret_cast<const char*>(data.data()), kSectorSize);
  file_.flush();
  file_.clear();
}

}  // namespace sim
