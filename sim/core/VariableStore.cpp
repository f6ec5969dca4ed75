/*
 * Answers the firmware's get, set, enumerate and query calls from one map ordered by name, then
 * GUID. The non-volatile and volatile stores are not separate containers: an attribute bit on each
 * record decides which budget it counts against, whether DropVolatile erases it and whether
 * SaveFile writes it. Set checks attributes and limits, while Put and LoadFile write the map
 * without those checks. LoadFile and SaveFile share one byte layout and must change together.
 */
#include "VariableStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sim {

namespace {

// Set and QueryInfo answer EFI_UNSUPPORTED for a bit outside this mask, so append writes, for one,
// are refused.
constexpr uint32_t kKnownAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// A bound on names read from driver memory, so a missing terminator cannot run
// off into the rest of the image.
constexpr size_t kMaxNameLength = 1024;

}  // namespace

std::u16string NameOf(const CHAR16* name) {
  std::u16string out;
  for (size_t i = 0; i < kMaxNameLength && name[i] != 0; ++i) out.push_back(name[i]);
  return out;
}

EFI_STATUS VariableStore::Get(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                              void* data) const {
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  const Variable* v = Find(NameOf(name), *guid);
  if (v == nullptr) return EFI_NOT_FOUND;
  // A caller that sizes its buffer first learns the attributes with the size.
  if (*dataSize < v->data.size()) {
    *dataSize = v->data.size();
    // In the attributes-only-with-data mode the caller's value stays untouched here.
    if (attributes != nullptr && !attributesOnlyWithData_) *attributes = v->attributes;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Tested after the size, so a first call with a null buffer and size 0 learns the size of a
  // non-empty variable instead of getting EFI_INVALID_PARAMETER.
  if (data == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(data, v->data.data(), v->data.size());
  *dataSize = v->data.size();
  if (attributes != nullptr) *attributes = v->attributes;
  return EFI_SUCCESS;
}

namespace {

// Counts the terminator, which the key's size leaves out: a four-letter name takes 10 bytes.
uint64_t NameBytes(const std::u16string& name) { return (name.size() + 1) * sizeof(CHAR16); }

// A four-letter name with 6 bytes of data costs 64 + 10 + 6 = 80.
uint64_t Cost(const std::u16string& name, size_t dataSize) {
  return VariableStore::kRecordHeaderBytes + NameBytes(name) + dataSize;
}

}  // namespace

void VariableStore::SetLimits(uint64_t storeBytes, uint64_t maxVariableBytes) {
  storeBytes_ = storeBytes;
  maxVariableBytes_ = maxVariableBytes;
}

// Summed afresh on each call, so the paths that change the map have no running total to keep in
// step.
uint64_t VariableStore::BytesInUse(bool nonVolatile) const {
  uint64_t used = 0;
  for (const auto& [key, v] : variables_) {
    if (((v.attributes & EFI_VARIABLE_NON_VOLATILE) != 0) == nonVolatile) used += Cost(key.first, v.data.size());
  }
  return used;
}

EFI_STATUS VariableStore::Set(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                              const void* data) {
  // An empty name cannot be a variable, because GetNextName takes it as the request to start from
  // the beginning.
  if (name == nullptr || guid == nullptr || name[0] == 0) return EFI_INVALID_PARAMETER;
  if ((attributes & ~kKnownAttributes) != 0) return EFI_UNSUPPORTED;
  // Runtime access needs boot-service access, and so does a stored variable.
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Attributes of 0 pass, since they ask for deletion.
  if (attributes != 0 && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) return EFI_INVALID_PARAMETER;
  if (dataSize != 0 && data == nullptr) return EFI_INVALID_PARAMETER;

  // A name without its terminator inside the limit is refused, not cut short.
  size_t length = 0;
  bool terminated = false;
  // The bound counts the terminator too: with a limit of 32768 bytes, the last unit read is at
  // index 16383.
  for (; (length + 1) * sizeof(CHAR16) <= maxVariableBytes_; ++length) {
    if (name[length] == 0) {
      terminated = true;
      break;
    }
  }
  // Applies to deletions as well, as it comes before them. With a limit of 32768, a four-letter
  // name leaves 32758 bytes for data.
  if (!terminated || (length + 1) * sizeof(CHAR16) + uint64_t(dataSize) > maxVariableBytes_) {
    return EFI_INVALID_PARAMETER;
  }
  const Key key{std::u16string(name, name + length), *guid};
  auto it = variables_.find(key);
  // Attributes 0 delete whatever the variable is; a size of 0 deletes it only
  // with the attributes it has.
  if (attributes == 0 || dataSize == 0) {
    if (it == variables_.end()) return EFI_NOT_FOUND;
    if (attributes != 0 && it->second.attributes != attributes) return EFI_INVALID_PARAMETER;
    variables_.erase(it);
    return EFI_SUCCESS;
  }
  // An existing variable keeps its attributes; a write with others is refused.
  if (it != variables_.end() && it->second.attributes != attributes) return EFI_INVALID_PARAMETER;
  const bool nonVolatile = (attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  // A rewrite gets its old cost back. With 65500 of 65536 bytes used, replacing an 80-byte record
  // by a 100-byte one gives 65520 and fits; without the credit it would be refused. The attributes
  // match by now, so the old record is part of the same store's sum and the subtraction cannot
  // wrap.
  const uint64_t freed = it != variables_.end() ? Cost(key.first, it->second.data.size()) : 0;
  if (BytesInUse(nonVolatile) - freed + Cost(key.first, dataSize) > storeBytes_) return EFI_OUT_OF_RESOURCES;
  auto* bytes = static_cast<const uint8_t*>(data);
  variables_[key] = Variable{attributes, std::vector<uint8_t>(bytes, bytes + dataSize)};
  return EFI_SUCCESS;
}

// With 1000 bytes remaining, maximumSize is at most 936, as a new record first pays for its
// 64-byte header.
EFI_STATUS VariableStore::QueryInfo(UINT32 attributes, UINT64* maximumStorage, UINT64* remainingStorage,
                                    UINT64* maximumSize) const {
  if (maximumStorage == nullptr || remainingStorage == nullptr || maximumSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if ((attributes & ~kKnownAttributes) != 0) return EFI_UNSUPPORTED;
  if ((attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) return EFI_INVALID_PARAMETER;
  const uint64_t used = BytesInUse((attributes & EFI_VARIABLE_NON_VOLATILE) != 0);
  // Use can exceed the store after Put, LoadFile or a lowered limit; a plain unsigned subtraction
  // would then wrap to a huge value.
  const uint64_t remaining = used < storeBytes_ ? storeBytes_ - used : 0;
  *maximumStorage = storeBytes_;
  *remainingStorage = remaining;
  // The largest name and data that one more variable could have now.
  const uint64_t room = remaining > kRecordHeaderBytes ? remaining - kRecordHeaderBytes : 0;
  *maximumSize = room < maxVariableBytes_ ? room : maxVariableBytes_;
  return EFI_SUCCESS;
}

// Keeps no position between calls: the caller passes back the name and GUID it last received, and
// gets the next key in map order.
EFI_STATUS VariableStore::GetNextName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) const {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  auto it = variables_.begin();
  if (name[0] != 0) {
    it = variables_.find({NameOf(name), *guid});
    // Also reached when the caller has deleted the variable it was last given; the walk must then
    // restart with an empty name.
    if (it == variables_.end()) return EFI_INVALID_PARAMETER;
    ++it;
  }
  if (it == variables_.end()) return EFI_NOT_FOUND;
  const size_t needed = (it->first.first.size() + 1) * sizeof(CHAR16);
  if (*nameSize < needed) {
    *nameSize = needed;
    // Name and GUID are still the caller's, so it can repeat the call with a larger buffer.
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, it->first.first.c_str(), needed);
  *guid = it->first.second;
  *nameSize = needed;
  return EFI_SUCCESS;
}

// The pointer stays valid until that variable is erased; a rewrite changes the record it points
// to.
const Variable* VariableStore::Find(const std::u16string& name, const EFI_GUID& guid) const {
  auto it = variables_.find({name, guid});
  return it == variables_.end() ? nullptr : &it->second;
}

// Replaces an existing variable outright, attributes included.
void VariableStore::Put(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                        std::vector<uint8_t> data) {
  variables_[{name, guid}] = Variable{attributes, std::move(data)};
}

void VariableStore::DropVolatile() {
  std::erase_if(variables_,
                [](const auto& entry) { return (entry.second.attributes & EFI_VARIABLE_NON_VOLATILE) == 0; });
}

// File format, little-endian: "NVRAM1\n", then per variable: u32 name length
// (UTF-16 units), the name, 16 GUID bytes, u32 attributes, u32 data size, data.
namespace {
constexpr char kMagic[] = "NVRAM1\n";

// Lowest byte first: 0x01020304 is written as 04 03 02 01.
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char(v >> (8 * i)));
}

// Needs at to be no greater than in.size(), or the subtraction wraps. On failure neither at nor v
// changes.
bool TakeU32(const std::string& in, size_t& at, uint32_t& v) {
  if (in.size() - at < 4) return false;
  v = 0;
  // Without the uint8_t step, a byte of 0x80 could sign-extend and set the higher bits of the
  // result.
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(in[at + size_t(i)])) << (8 * i);
  at += 4;
  return true;
}
}  // namespace

bool VariableStore::LoadFile(const std::string& path, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return true;  // first boot of this board
  const std::string in((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const size_t magicLength = sizeof kMagic - 1;
  if (in.compare(0, magicLength, kMagic) != 0) {
    *error = path + ": not an NVRAM file";
    return false;
  }
  // Records gather here first, so a refused file leaves variables_ as it was.
  Map loaded;
  size_t at = magicLength;
  while (at < in.size()) {
    uint32_t nameLength = 0, attributes = 0, size = 0;
    // Covers the name and the GUID together, so the reads below need no checks of their own.
    if (!TakeU32(in, at, nameLength) || in.size() - at < size_t(nameLength) * 2 + 16) break;
    std::u16string name;
    for (uint32_t i = 0; i < nameLength; ++i, at += 2) {
      name.push_back(char16_t(uint8_t(in[at]) | (uint8_t(in[at + 1]) << 8)));
    }
    EFI_GUID guid;
    std::memcpy(&guid, in.data() + at, 16);
    at += 16;
    if (!TakeU32(in, at, attributes) || !TakeU32(in, at, size) || in.size() - at < size) break;
    loaded[{name, guid}] =
        Variable{attributes, std::vector<uint8_t>(in.begin() + long(at), in.begin() + long(at + size))};
    at += size;
  }
  if (at != in.size()) {
    *error = path + ": truncated NVRAM file";
    return false;
  }
  // Merges into the store: a record from the file replaces one with the same key, and others stay.
  for (auto& [key, value] : loaded) variables_[key] = std::move(value);
  return true;
}

bool VariableStore::SaveFile(const std::string& path, std::string* error) const {
  std::string out(kMagic, sizeof kMagic - 1);
  for (const auto& [key, v] : variables_) {
    if ((v.attributes & EFI_VARIABLE_NON_VOLATILE) == 0) continue;
    PutU32(out, uint32_t(key.first.size()));
    for (char16_t c : key.first) {
      out.push_back(char(c & 0xFF));
      out.push_back(char(c >> 8));
    }
    // Written in memory order, which LoadFile copies straight back.
    out.append(reinterpret_cast<const char*>(&key.second), 16);
    PutU32(out, v.attributes);
    PutU32(out, uint32_t(v.data.size()));
    out.append(reinterpret_cast<const char*>(v.data.data()), v.data.size());
  }
  const std::string temporary = path + ".tmp";
  // Owner-only from the first byte: the store holds secrets (a drive's passwords, for one). fchmod covers a
  // temporary left behind by an earlier run with wider permissions.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::fchmod(fd, 0600) != 0) {
    if (fd >= 0) ::close(fd);
    *error = temporary + ": cannot write";
    return false;
  }
  bool written = true;
  for (size_t at = 0; written && at < out.size();) {
    const ssize_t done = ::write(fd, out.data() + at, out.size() - at);
    if (done < 0 && errno == EINTR) continue;
    // A write may take only part of the data, so the loop resumes at the new offset. A result of 0
    // counts as failure, or the loop could spin forever.
    written = done > 0;
    if (written) at += size_t(done);
  }
  // The close comes first in the condition so that it also runs after a failed write, and because
  // it can itself report a write error. The file at path is still untouched here.
  if (::close(fd) != 0 || !written) {
    *error = temporary + ": cannot write";
    return false;
  }
  // Replace in one step so a crash never leaves half a store behind.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = path + ": cannot replace";
    return false;
  }
  return true;
}

}  // namespace sim
