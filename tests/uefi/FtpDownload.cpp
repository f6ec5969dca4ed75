// FtpDownload: a UEFI shell application that downloads files through
// FTP_TRANSFER_PROTOCOL, as a firmware module would, and says what came.
//
//   FS0:\> FtpDownload.efi CASES.txt
//
// CASES.txt, 8-bit text beside the application: the first line is the server
// ("ADDRESS PORT USER PASSWORD"), each further line one remote path. Every path
// gets an instance of its own (CreateInstance, OpenSockets, GetFile with a
// progress record and callback, CloseSockets, DestroyInstance), and three
// lines: the path, GetFile's status with the size and SHA-256 of what came,
// and what the progress callback saw. The password never reaches the console.
// Everything it prints starts with "ftp-download:" so that a test can pick it
// out of a console log.
#include <DriverSupportLib/DriverEntry.h>
#include <DriverSupportLib/FirmwareServices.h>
#include <DriverSupportLib/Format.h>
#include <DriverSupportLib/HwAccess.h>
#include <DriverSupportLib/Uefi.h>
#include <Protocol/FtpTransfer.h>
#include <Protocol/LoadedImage.h>

#include "ShellConsole.h"
#include "ShellFile.h"

const CHAR16 kSayPrefix[] = u"ftp-download: ";

namespace {

constexpr UINTN kMaxCasesFile = 16 * 1024;
constexpr UINTN kMaxWord = 256;

// --- SHA-256 (FIPS 180-4) ------------------------------------------------------------

constexpr UINT32 kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

UINT32 Rotate(UINT32 x, UINT32 n) { return (x >> n) | (x << (32 - n)); }

void HashBlock(UINT32 state[8], const UINT8* block) {
  UINT32 w[64];
  for (UINTN i = 0; i < 16; ++i) {
    w[i] =
        UINT32(block[4 * i]) << 24 | UINT32(block[4 * i + 1]) << 16 | UINT32(block[4 * i + 2]) << 8 | block[4 * i + 3];
  }
  for (UINTN i = 16; i < 64; ++i) {
    const UINT32 s0 = Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const UINT32 s1 = Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  UINT32 v[8];
  for (UINTN i = 0; i < 8; ++i) v[i] = state[i];
  for (UINTN i = 0; i < 64; ++i) {
    const UINT32 t1 = v[7] + (Rotate(v[4], 6) ^ Rotate(v[4], 11) ^ Rotate(v[4], 25)) +
                      ((v[4] & v[5]) ^ (~v[4] & v[6])) + kRound[i] + w[i];
    const UINT32 t2 =
        (Rotate(v[0], 2) ^ Rotate(v[0], 13) ^ Rotate(v[0], 22)) + ((v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]));
    for (UINTN j = 7; j > 0; --j) v[j] = v[j - 1];
    v[4] += t1;
    v[0] = t1 + t2;
  }
  for (UINTN i = 0; i < 8; ++i) state[i] += v[i];
}

// The digest as 64 lower-case hex digits and a NUL.
void Sha256Text(const UINT8* data, UINTN size, CHAR16 text[65]) {
  UINT32 state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  UINTN done = 0;
  for (; size - done >= 64; done += 64) HashBlock(state, data + done);
  UINT8 tail[128] = {};
  const UINTN left = size - done;
  CopyBytes(tail, data + done, left);
  tail[left] = 0x80;
  const UINTN tailSize = left < 56 ? 64 : 128;
  const UINT64 bits = UINT64(size) * 8;
  for (UINTN i = 0; i < 8; ++i) tail[tailSize - 1 - i] = UINT8(bits >> (8 * i));
  for (UINTN i = 0; i < tailSize; i += 64) HashBlock(state, tail + i);
  constexpr CHAR16 kHex[] = u"0123456789abcdef";
  for (UINTN i = 0; i < 32; ++i) {
    const UINT8 byte = UINT8(state[i / 4] >> (24 - 8 * (i % 4)));
    text[2 * i] = kHex[byte >> 4];
    text[2 * i + 1] = kHex[byte & 15];
  }
  text[64] = 0;
}

// --- What the progress callback saw --------------------------------------------------

struct ProgressSeen {
  UINT32 calls;
  UINT32 first;
  UINT32 last;
  UINT32 total;
  bool growing;      // every call saw more bytes than the one before
  bool overran;      // a call saw more bytes than the total
  bool nullRecord;   // a call came without the record
  bool otherRecord;  // a call came with another record than GetFile was given
};

ProgressSeen gSeen;
FTP_TRANSFER_PROGRESS* gRecord;

void EFIAPI OnProgress(FTP_TRANSFER_PROGRESS* progress) {
  if (progress == nullptr) {
    gSeen.nullRecord = true;
    return;
  }
  if (progress != gRecord) gSeen.otherRecord = true;
  if (gSeen.calls == 0) gSeen.first = progress->Received;
  if (gSeen.calls != 0 && progress->Received <= gSeen.last) gSeen.growing = false;
  if (progress->Received > progress->Total) gSeen.overran = true;
  gSeen.last = progress->Received;
  gSeen.total = progress->Total;
  ++gSeen.calls;
}

const CHAR16* YesNo(bool value) { return value ? u"yes" : u"no"; }

// --- The cases file ------------------------------------------------------------------

struct Server {
  UINT32 address;
  UINT16 port;
  CHAR8 user[kMaxWord];
  CHAR8 password[kMaxWord];
};

bool IsBlank(CHAR8 c) { return c == ' ' || c == '\t'; }
bool IsLineEnd(CHAR8 c) { return c == '\r' || c == '\n'; }

// Copies the next blank-separated word of the line at *cursor; false when the
// line has none or it does not fit.
bool NextWord(const CHAR8** cursor, const CHAR8* end, CHAR8* word, UINTN room) {
  const CHAR8* c = *cursor;
  while (c < end && IsBlank(*c)) ++c;
  UINTN n = 0;
  while (c < end && !IsBlank(*c) && !IsLineEnd(*c)) {
    if (n + 1 >= room) return false;
    word[n++] = *c++;
  }
  word[n] = 0;
  *cursor = c;
  return n != 0;
}

void SkipLine(const CHAR8** cursor, const CHAR8* end) {
  const CHAR8* c = *cursor;
  while (c < end && !IsLineEnd(*c)) ++c;
  while (c < end && IsLineEnd(*c)) ++c;
  *cursor = c;
}

bool ParseNumber(const CHAR8* text, UINT32 limit, UINT32* value) {
  UINT32 v = 0;
  if (*text == 0) return false;
  for (; *text != 0; ++text) {
    if (*text < '0' || *text > '9') return false;
    v = v * 10 + UINT32(*text - '0');
    if (v > limit) return false;
  }
  *value = v;
  return true;
}

// Dotted IPv4 into the instance's form: the first octet in the lowest byte.
bool ParseAddress(const CHAR8* text, UINT32* address) {
  UINT32 result = 0;
  for (UINT32 octet = 0; octet < 4; ++octet) {
    CHAR8 digits[4];
    UINTN n = 0;
    while (*text >= '0' && *text <= '9' && n < 3) digits[n++] = *text++;
    digits[n] = 0;
    UINT32 value = 0;
    if (!ParseNumber(digits, 255, &value)) return false;
    result |= value << (8 * octet);
    if (octet < 3 && *text++ != '.') return false;
  }
  *address = result;
  return *text == 0;
}

bool ParseServer(const CHAR8** cursor, const CHAR8* end, Server* server) {
  CHAR8 word[kMaxWord];
  UINT32 port = 0;
  const bool ok = NextWord(cursor, end, word, sizeof word) && ParseAddress(word, &server->address) &&
                  NextWord(cursor, end, word, sizeof word) && ParseNumber(word, 0xFFFF, &port) &&
                  NextWord(cursor, end, server->user, sizeof server->user) &&
                  NextWord(cursor, end, server->password, sizeof server->password);
  server->port = UINT16(port);
  SkipLine(cursor, end);
  return ok;
}

EFI_STATUS ReadCases(const EFI_LOADED_IMAGE_PROTOCOL* self, const CHAR16* name, CHAR8* text, UINTN* size) {
  FILE_PROTOCOL* root = nullptr;
  FILE_PROTOCOL* file = nullptr;
  EFI_STATUS status = OpenBesideImage(self, name, &root, &file);
  if (EFI_ERROR(status)) return status;
  UINT64 end = 0;
  status = FileSize(file, &end);
  if (!EFI_ERROR(status) && end >= *size) status = EFI_BAD_BUFFER_SIZE;
  if (!EFI_ERROR(status)) status = file->SetPosition(file, 0);
  UINTN got = UINTN(end);
  if (!EFI_ERROR(status)) status = file->Read(file, &got, text);
  file->Close(file);
  root->Close(root);
  *size = got;
  return status;
}

// --- One download --------------------------------------------------------------------

void Download(FTP_TRANSFER_PROTOCOL* ftp, const Server& server, const CHAR8* path) {
  Say(u"get %a", path);
  FTP_TRANSFER_INSTANCE* instance = nullptr;
  EFI_STATUS status = ftp->CreateInstance(&instance);
  if (EFI_ERROR(status)) {
    Say(u"result %a: CreateInstance %r", path, status);
    return;
  }
  instance->ServerAddress = server.address;
  instance->ServerPort = server.port;
  instance->UserName = server.user;
  instance->Password = server.password;
  status = ftp->OpenSockets(instance);
  if (EFI_ERROR(status)) {
    Say(u"result %a: OpenSockets %r", path, status);
    ftp->DestroyInstance(instance);
    return;
  }
  FTP_TRANSFER_PROGRESS progress = {0xFFFFFFFFu, 0xFFFFFFFFu};  // shows whether GetFile set it
  gSeen = ProgressSeen{};
  gSeen.growing = true;
  gRecord = &progress;
  void* buffer = nullptr;
  status = ftp->GetFile(instance, path, &buffer, &progress, OnProgress);
  if (!EFI_ERROR(status)) {
    // The buffer holds exactly the file, whose size GetFile put in the record.
    CHAR16 digest[65];
    Sha256Text(static_cast<const UINT8*>(buffer), buffer != nullptr ? progress.Total : 0, digest);
    Say(u"result %a: %r size %d sha256 %s", path, status, progress.Total, digest);
    if (buffer != nullptr) LibBootServices->FreePool(buffer);
  } else {
    Say(u"result %a: %r", path, status);
  }
  Say(u"progress %a: calls %d first %d last %d total %d record %d/%d growing %s overran %s null %s other %s", path,
      gSeen.calls, gSeen.first, gSeen.last, gSeen.total, progress.Received, progress.Total, YesNo(gSeen.growing),
      YesNo(gSeen.overran), YesNo(gSeen.nullRecord), YesNo(gSeen.otherRecord));
  ftp->CloseSockets(instance);
  ftp->DestroyInstance(instance);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI FtpDownloadEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  DriverLibInit(imageHandle, systemTable);

  EFI_LOADED_IMAGE_PROTOCOL* self = nullptr;
  EFI_STATUS status = ThisImage(imageHandle, &self);
  if (EFI_ERROR(status)) return status;
  CHAR16 name[128];
  if (FirstArgument(self, name, sizeof name / sizeof name[0]) == nullptr) {
    Say(u"usage: FtpDownload.efi CASES.txt");
    return EFI_INVALID_PARAMETER;
  }
  auto* text = static_cast<CHAR8*>(PoolAlloc(kMaxCasesFile));
  if (text == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN size = kMaxCasesFile;
  status = ReadCases(self, name, text, &size);
  if (EFI_ERROR(status)) {
    Say(u"cannot read %s: %r", name, status);
    LibBootServices->FreePool(text);
    return status;
  }
  const CHAR8* cursor = text;
  const CHAR8* end = text + size;
  Server server{};
  if (!ParseServer(&cursor, end, &server)) {
    Say(u"%s: the first line must be ADDRESS PORT USER PASSWORD", name);
    LibBootServices->FreePool(text);
    return EFI_INVALID_PARAMETER;
  }
  void* interface = nullptr;
  status = LibBootServices->LocateProtocol(&FTP_TRANSFER_PROTOCOL_GUID, nullptr, &interface);
  if (EFI_ERROR(status)) {
    Say(u"no FTP transfer protocol (load FtpTransferDxe.efi first): %r", status);
    LibBootServices->FreePool(text);
    return status;
  }
  const UINT8* octets = reinterpret_cast<const UINT8*>(&server.address);
  Say(u"server %d.%d.%d.%d port %d user %a", octets[0], octets[1], octets[2], octets[3], server.port, server.user);
  CHAR8 path[kMaxWord];
  while (cursor < end) {
    if (NextWord(&cursor, end, path, sizeof path)) {
      Download(static_cast<FTP_TRANSFER_PROTOCOL*>(interface), server, path);
    }
    SkipLine(&cursor, end);
  }
  FillBytes(server.password, sizeof server.password, 0);
  FillBytes(text, kMaxCasesFile, 0);
  LibBootServices->FreePool(text);
  Say(u"done");
  return EFI_SUCCESS;
}
