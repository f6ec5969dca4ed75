// Variable services with the semantics firmware callers rely on: size in and out,
// EFI_BUFFER_TOO_SMALL with the needed size, attributes, deletion, and the split
// between non-volatile variables (kept across boots, optionally in an NVRAM file)
// and volatile ones (gone at the next boot).
//
// The stores are as small as a flash part: each of the two (non-volatile and
// volatile) holds a set number of bytes, a variable costs a record header, its
// name and its data, and one variable's name and data together have a limit.
// A rewrite must keep the attributes the variable has; what does not fit is
// EFI_OUT_OF_RESOURCES, and QueryVariableInfo reports what is really left.
#pragma once

#include <DriverSupportLib/Uefi.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Guid.h"

namespace sim {

struct Variable {
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};

class VariableStore {
 public:
  using Key = std::pair<std::u16string, EFI_GUID>;
  struct KeyLess {
    bool operator()(const Key& a, const Key& b) const {
      if (a.first != b.first) return a.first < b.first;
      return GuidLess{}(a.second, b.second);
    }
  };
  using Map = std::map<Key, Variable, KeyLess>;

  EFI_STATUS Get(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, void* data) const;
  EFI_STATUS Set(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize, const void* data);
  EFI_STATUS GetNextName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) const;
  EFI_STATUS QueryInfo(UINT32 attributes, UINT64* maximumStorage, UINT64* remainingStorage, UINT64* maximumSize) const;

  // Bytes each store holds, and the limit on one variable's name (with its
  // terminator) and data together.
  static constexpr uint64_t kDefaultStoreBytes = 64 * 1024;
  static constexpr uint64_t kDefaultMaxVariableBytes = 32 * 1024;
  // What a variable costs beyond its name and data: the store's record header.
  static constexpr uint64_t kRecordHeaderBytes = 64;
  void SetLimits(uint64_t storeBytes, uint64_t maxVariableBytes);
  uint64_t StoreBytes() const { return storeBytes_; }
  uint64_t MaxVariableBytes() const { return maxVariableBytes_; }
  // Bytes in use in the non-volatile (true) or the volatile store.
  uint64_t BytesInUse(bool nonVolatile) const;
  // Variable services written to earlier UEFI revisions return a variable's
  // attributes only with its data, not with EFI_BUFFER_TOO_SMALL.
  void SetAttributesOnlyWithData(bool only) { attributesOnlyWithData_ = only; }

  // Direct access for set-up and inspection.
  const Variable* Find(const std::u16string& name, const EFI_GUID& guid) const;
  void Put(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes, std::vector<uint8_t> data);
  const Map& All() const { return variables_; }

  // A new boot: volatile variables are gone.
  void DropVolatile();

  // NVRAM file: the non-volatile variables. Loading a missing file leaves the
  // store empty; a malformed one is an error.
  bool LoadFile(const std::string& path, std::string* error);
  bool SaveFile(const std::string& path, std::string* error) const;

 private:
  Map variables_;
  uint64_t storeBytes_ = kDefaultStoreBytes;
  uint64_t maxVariableBytes_ = kDefaultMaxVariableBytes;
  bool attributesOnlyWithData_ = false;
};

std::u16string NameOf(const CHAR16* name);

}  // namespace sim
