// The Setup to southbridge configuration mapping over fuzzed Setup images and
// fuzzed GetVariable outcomes (a short or long variable, an error, a size the
// service reports). Checked: the mapping reads nothing outside the 482-byte
// image; without an image the record holds the defaults; with one it holds
// what the board's documents say for the fields checked below (offsets as
// literals).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "SbSetupConfig.h"

namespace {

constexpr size_t kSetup = 482;
FuzzedDataProvider* gIn;
std::vector<uint8_t> gVariable;
EFI_STATUS gStatus;

// A variable service that keeps its contract: it never writes more than the
// size it is given, and reports the variable's size when it is too small.
EFI_STATUS EFIAPI GetVariable(const CHAR16*, const EFI_GUID*, UINT32*, UINTN* dataSize, void* data) {
  if (gStatus != EFI_SUCCESS) return gStatus;
  if (gVariable.size() > *dataSize) {
    *dataSize = gVariable.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!gVariable.empty()) std::memcpy(data, gVariable.data(), gVariable.size());
  *dataSize = gVariable.size();
  return EFI_SUCCESS;
}

void ExpectDefaults(const SbSetupConfig& c) {
  const uint8_t usb[14] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  if (std::memcmp(&c.Usb1Port0Enable, usb, sizeof usb) != 0) abort();
  if (c.SetupDefaultsInUse != 1 || c.SataBlobSelect != 0 || c.TpmDecodeEnable != 0) abort();
  for (int i = 0; i < 7; ++i) {
    if (c.SbEnableArray[i] != 1) abort();
  }
  if (c.SbEnableArray[7] != 0 || c.SbEnableArray[8] != 0) abort();
}

void ExpectMapped(const SbSetupConfig& c, const uint8_t* s) {
  if (c.SetupDefaultsInUse != 0) abort();
  if (c.SataBlobSelect != s[75] || c.TpmDecodeEnable != s[35]) abort();
  if (std::memcmp(&c.Usb1Port0Enable, s + 89, 14) != 0) abort();
  if (c.Usb4Port0Enable != s[108] || c.Usb4Port1Enable != s[109]) abort();
  for (int i = 0; i < 7; ++i) {
    if (c.SbEnableArray[i] != s[480]) abort();
  }
  if (c.SbEnableArray[7] != 0 || c.SbEnableArray[8] != 0 || c.SbEnableArray[9] != s[215]) abort();
  uint32_t sataMode;
  std::memcpy(&sataMode, &c.SataMode, 4);
  if (sataMode != s[74]) abort();
  if (c.SbOpt079 != (s[73] == 0 ? 0xFF : s[79])) abort();
  if (c.SbOpt177 != (s[76] == 1 ? 0 : s[177])) abort();
  uint8_t flags148 = 0, flags156 = 0;
  uint16_t pairs = 0;
  for (int i = 0; i < 8; ++i) {
    flags148 = uint8_t(flags148 | (s[148 + i] & 1) << i);
    flags156 = uint8_t(flags156 | (s[156 + i] & 1) << i);
    pairs = uint16_t(pairs | (s[164 + i] & 3) << (2 * i));
  }
  uint16_t packedPairs;
  std::memcpy(&packedPairs, &c.SbPairs164, 2);
  if (c.SbFlags148 != flags148 || c.SbFlags156 != flags156 || packedPairs != pairs) abort();
  if (c.Dev14ChannelSwap != s[173] || c.HpetEnable != s[210]) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  gIn = &in;
  const uint8_t outcome = in.ConsumeIntegral<uint8_t>();
  gStatus = outcome < 0xE0 ? EFI_SUCCESS : outcome < 0xF0 ? EFI_NOT_FOUND : EFI_DEVICE_ERROR;
  // Mostly the record's own size; sometimes shorter or longer.
  size_t length = kSetup;
  if (in.ConsumeBool()) length = in.ConsumeIntegralInRange<size_t>(0, 2 * kSetup);
  gVariable = in.ConsumeBytes<uint8_t>(length);
  gVariable.resize(length, 0);

  EFI_RUNTIME_SERVICES runtime;
  std::memset(&runtime, 0, sizeof runtime);
  runtime.GetVariable = GetVariable;
  SbSetupConfig config;
  std::memset(&config, 0xA5, sizeof config);
  ReadSbSetupConfig(&runtime, &config);

  const bool read = gStatus == EFI_SUCCESS && gVariable.size() <= kSetup;
  if (read) {
    // A short variable reads as zeros past its end.
    std::vector<uint8_t> image(gVariable);
    image.resize(kSetup, 0);
    ExpectMapped(config, image.data());
  } else {
    ExpectDefaults(config);
  }

  // The mapping alone over an exact-size image: a read past it is caught.
  std::vector<uint8_t> image(gVariable);
  image.resize(kSetup, 0);
  SbSetupConfig direct;
  std::memset(&direct, 0, sizeof direct);
  MapSetupToSbConfig(&direct, image.data());
  gIn = nullptr;
  return 0;
}
