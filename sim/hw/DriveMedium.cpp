#include "DriveMedium.h"

#include <algorithm>
#include <filesystem>

namespace sim {

std::unique_ptr<DriveMedium> DriveMedium::InMemory(uint64_t sectors) {
  std::unique_ptr<DriveMedium> medium(new DriveMedium(sectors));
  medium->memory_.assign((sectors + 1) * kSectorSize, 0);
  return medium;
}

std::unique_ptr<DriveMedium> DriveMedium::InFile(const std::string& path, uint64_t sectors, std::string* error) {
  std::unique_ptr<DriveMedium> medium(new DriveMedium(sectors));
  const uint64_t bytes = (sectors + 1) * kSectorSize;
  std::error_code code;
  if (!std::filesystem::exists(path, code)) std::ofstream(path, std::ios::binary);
  const auto size = std::filesystem::file_size(path, code);
  if (code) {
    *error = path + ": " + code.message();
    return nullptr;
  }
  if (size < bytes) std::filesystem::resize_file(path, bytes, code);
  if (code) {
    *error = path + ": " + code.message();
    return nullptr;
  }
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
  file_.flush();
  const bool ok = bool(file_);
  file_.clear();
  return ok;
}

void DriveMedium::Fill(uint8_t value) {
  if (!file_.is_open()) {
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
