// The medium behind a simulated disk: 512-byte sectors held in memory or in a file, plus one 512-byte service area
// that the host cannot address, where a drive keeps its own settings (its passwords, for one). A file medium keeps
// the service area in the file's last sector, right after the drive's sectors, so the drive and everything on it
// survive the program.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class DriveMedium {
 public:
  static constexpr size_t kSectorSize = 512;
  using Sector = std::array<uint8_t, kSectorSize>;

  // sectors addressable sectors, all zero.
  static std::unique_ptr<DriveMedium> InMemory(uint64_t sectors);
  // The file holds sectors + 1 sectors (the last is the service area). A missing file is created owner-only (0600:
  // the service area holds passwords); a shorter one is extended with zeros, so what it held becomes the drive's
  // first sectors. A file that reaches past the drive's sectors without being exactly that size (a larger image, or
  // one made for a larger drive) is refused and left as it is: its last sector is no service area, and writing one
  // there would overwrite data. Null with *error set when the file cannot be used.
  static std::unique_ptr<DriveMedium> InFile(const std::string& path, uint64_t sectors, std::string* error);

  uint64_t Sectors() const { return sectors_; }
  // False when the range runs past the end.
  bool Read(uint64_t lba, uint64_t count, uint8_t* out);
  bool Write(uint64_t lba, uint64_t count, const uint8_t* in);
  // Every addressable sector becomes this byte; the service area stays.
  void Fill(uint8_t value);

  Sector ServiceArea();
  void SetServiceArea(const Sector& data);

 private:
  explicit DriveMedium(uint64_t sectors) : sectors_(sectors) {}
  bool InRange(uint64_t lba, uint64_t count) const { return lba <= sectors_ && count <= sectors_ - lba; }

  uint64_t sectors_;
  std::vector<uint8_t> memory_;  // sectors + 1 sectors when in memory
  std::fstream file_;            // when in a file
};

}  // namespace sim
