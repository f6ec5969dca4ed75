// A whole FTP download (CreateInstance, OpenSockets, GetFile, CloseSockets,
// DestroyInstance) against a scripted peer that the fuzzer's bytes play: every
// transport call takes its status and its bytes from the input, replies are
// either the ones a server would give at that step or raw bytes, the final
// transfer reply arrives whenever the script says, and the TCP driver's tokens
// complete, cancel and close as a TCP driver's would.
//
// Checked: no read or write outside a buffer, none after it was freed (a final
// reply completing after GetFile lands in the command buffer only if the
// driver kept it alive); every pool block and every event is given back, the
// file's block on success by the caller; the caller's pointer is null after a
// failure; a failure is reported with the statuses a caller knows.
#include <fuzzer/FuzzedDataProvider.h>

#include <DriverSupportLib/DriverEntry.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "FtpTransfer.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "ftp session fuzzer: %s\n", what);
  abort();
}

// --- The firmware around the driver -----------------------------------------------------

struct Event {
  EFI_EVENT_NOTIFY notify;
  void* context;
  EFI_TPL tpl;
};

std::set<void*> gPool;
std::map<EFI_EVENT, Event> gEvents;
FuzzedDataProvider* gIn;

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE, UINTN size, void** buffer) {
  // The script may run the pool dry at any allocation.
  if (gIn->ConsumeIntegral<uint8_t>() == 0xFF) return EFI_OUT_OF_RESOURCES;
  void* block = std::malloc(size == 0 ? 1 : size);
  std::memset(block, 0xA5, size);  // pool is not zeroed
  gPool.insert(block);
  *buffer = block;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePool(void* buffer) {
  if (gPool.erase(buffer) == 0) Fail("FreePool of a block that is not in the pool");
  std::free(buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void* context, EFI_EVENT* event) {
  if (type != EVT_NOTIFY_SIGNAL || notify == nullptr) Fail("an event the session never makes");
  if (gIn->ConsumeIntegral<uint8_t>() == 0xFF) return EFI_OUT_OF_RESOURCES;
  auto* handle = static_cast<EFI_EVENT>(std::malloc(1));
  gEvents[handle] = {notify, context, tpl};
  *event = handle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event) {
  if (gEvents.erase(event) == 0) Fail("CloseEvent of an event that is not open");
  std::free(event);
  return EFI_SUCCESS;
}

// What signalling an event whose notification outranks the caller does: the
// notification runs at once.
void Signal(EFI_EVENT event) {
  auto it = gEvents.find(event);
  if (it == gEvents.end()) Fail("a token completed with an event that is not open");
  const Event e = it->second;
  e.notify(event, e.context);
}

void EFIAPI SetMem(void* buffer, UINTN size, UINT8 value) { std::memset(buffer, value, size); }

// --- The peer, as the transport delivers it ---------------------------------------------

// Replies a server gives at each step, so that the script reaches every step.
const char* const kCannedReplies[] = {
    "220 ready\r\n",
    "331 Password required\r\n",
    "230 Logged in\r\n",
    "250 Directory changed\r\n",
    "250-Listing a.bin\r\n size=16;type=file; a.bin\r\n250 End\r\n",
    "250-Listing a.bin\r\n Size=0;type=file; a.bin\r\n250 End\r\n",
    "250-Listing\r\n modify=1;",
    "200 Type set\r\n",
    "227 Entering Passive Mode (127,0,0,1,195,80)\r\n",
    "150 Opening data connection\r\n",
    "125 Data connection already open\r\n",
    "226 Transfer complete\r\n",
    "331-First line\r\n331 more\r\n",
    "220-Welcome\r\n220 ready\r\n",
    "120 Soon\r\n",
    "230-Hello\r\n 230 inside\r\n230 Logged in\r\n",
    "150-Opening\r\n150 data\r\n226-Stats\r\n226 done\r\n",
    "150 Opening\r\n226 Transfer complete\r\n",
    "226-Statistics\r\n",
    "226 done\r\n",
    "550 No such file\r\n",
    "530 Login incorrect\r\n",
};
constexpr size_t kCannedCount = sizeof kCannedReplies / sizeof kCannedReplies[0];

const EFI_STATUS kTransportErrors[] = {EFI_TIMEOUT, EFI_CONNECTION_FIN, EFI_DEVICE_ERROR, EFI_ABORTED};

EFI_STATUS TransportError() { return gIn->PickValueInArray(kTransportErrors); }

// Most calls succeed, so that the script gets far.
bool CallFails() { return gIn->ConsumeIntegral<uint8_t>() >= 0xF0; }

std::string NextControlBytes() {
  const uint8_t pick = gIn->ConsumeIntegral<uint8_t>();
  if (pick < 0xC0) return kCannedReplies[pick % kCannedCount];
  return gIn->ConsumeRandomLengthString(300);
}

struct Socket {
  SOCKET_TRANSPORT_SOCKET record;
  EFI_TCP4_PROTOCOL tcp4;
  bool control = false;
  std::deque<char> queued;
};

// The final-reply receive the driver posted, while the TCP driver holds it.
EFI_TCP4_IO_TOKEN* gPendingReceive;

void CompletePendingReceive(EFI_STATUS status, const std::string& bytes) {
  EFI_TCP4_IO_TOKEN* token = gPendingReceive;
  gPendingReceive = nullptr;
  if (status == EFI_SUCCESS) {
    EFI_TCP4_RECEIVE_DATA* rx = token->Packet.RxData;
    EFI_TCP4_FRAGMENT_DATA& fragment = rx->FragmentTable[0];
    const UINT32 count = UINT32(std::min<size_t>(bytes.size(), fragment.FragmentLength));
    if (count != 0) std::memcpy(fragment.FragmentBuffer, bytes.data(), count);
    fragment.FragmentLength = count;
    rx->DataLength = count;
  }
  token->CompletionToken.Status = status;
  Signal(token->CompletionToken.Event);
}

SOCKET_TRANSPORT_SOCKET* gControl;

// As much of what is queued as the script lets come at once: a stream may be
// cut anywhere.
std::string TakeQueued(std::deque<char>& queued, size_t room) {
  size_t n = std::min(room, queued.size());
  if (n > 1 && gIn->ConsumeBool()) n = 1 + gIn->ConsumeIntegralInRange<size_t>(0, n - 1);
  std::string bytes(queued.begin(), queued.begin() + std::ptrdiff_t(n));
  queued.erase(queued.begin(), queued.begin() + std::ptrdiff_t(n));
  return bytes;
}

// Between any two calls the server's final reply may come in: first what the
// control connection still holds, in order, then fresh bytes.
void MaybeDeliverFinalReply() {
  if (gPendingReceive != nullptr && gIn->ConsumeIntegral<uint8_t>() >= 0xC0) {
    std::deque<char>& queued = reinterpret_cast<Socket*>(gControl)->queued;
    if (queued.empty()) {
      const std::string fresh = NextControlBytes();
      queued.insert(queued.end(), fresh.begin(), fresh.end());
    }
    const UINT32 room = gPendingReceive->Packet.RxData->FragmentTable[0].FragmentLength;
    CompletePendingReceive(EFI_SUCCESS, TakeQueued(queued, room));
  }
}

EFI_STATUS EFIAPI TcpReceive(EFI_TCP4_PROTOCOL*, EFI_TCP4_IO_TOKEN* token) {
  if (gPendingReceive != nullptr) Fail("a second receive posted while one is pending");
  // What a TCP driver refuses.
  if (token == nullptr || token->CompletionToken.Event == nullptr || token->Packet.RxData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (CallFails()) return TransportError();
  gPendingReceive = token;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TcpCancel(EFI_TCP4_PROTOCOL*, EFI_TCP4_COMPLETION_TOKEN* token) {
  if (gPendingReceive == nullptr || (token != nullptr && token != &gPendingReceive->CompletionToken)) {
    return EFI_NOT_FOUND;
  }
  CompletePendingReceive(EFI_ABORTED, "");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TcpClose(EFI_TCP4_PROTOCOL*, EFI_TCP4_CLOSE_TOKEN* token) {
  if (token == nullptr || token->CompletionToken.Event == nullptr) return EFI_INVALID_PARAMETER;
  if (CallFails()) return TransportError();
  token->CompletionToken.Status = EFI_SUCCESS;
  Signal(token->CompletionToken.Event);
  return EFI_SUCCESS;
}

struct Context {
  SOCKET_TRANSPORT_CONTEXT record;
  std::vector<Socket*> sockets;
};

UINT32 gBufferSize;

EFI_STATUS EFIAPI CreateContext(SOCKET_TRANSPORT_CONTEXT** context) {
  auto* c = new Context{};
  c->record.BufferSize = gBufferSize;
  *context = &c->record;
  return EFI_SUCCESS;
}

Context* Of(SOCKET_TRANSPORT_CONTEXT* context) { return reinterpret_cast<Context*>(context); }
Socket* Of(SOCKET_TRANSPORT_SOCKET* socket) { return reinterpret_cast<Socket*>(socket); }

// Sockets still open go with their context, as a transport's would.
EFI_STATUS EFIAPI DestroyContext(SOCKET_TRANSPORT_CONTEXT* context) {
  for (Socket* s : Of(context)->sockets) delete s;
  delete Of(context);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CreateSocket(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET** socket) {
  if (CallFails()) return EFI_OUT_OF_RESOURCES;
  auto* s = new Socket{};
  s->tcp4.Receive = TcpReceive;
  s->tcp4.Cancel = TcpCancel;
  s->tcp4.Close = TcpClose;
  s->record.Tcp4 = &s->tcp4;
  Of(context)->sockets.push_back(s);
  *socket = &s->record;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DestroySocket(SOCKET_TRANSPORT_CONTEXT* context, SOCKET_TRANSPORT_SOCKET* socket) {
  auto& sockets = Of(context)->sockets;
  for (auto it = sockets.begin(); it != sockets.end(); ++it) {
    if (*it == Of(socket)) {
      sockets.erase(it);
      delete Of(socket);
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI SetRemote(SOCKET_TRANSPORT_CONTEXT*, SOCKET_TRANSPORT_SOCKET*, UINT32, UINT16) {
  MaybeDeliverFinalReply();
  return CallFails() ? TransportError() : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Connect(SOCKET_TRANSPORT_CONTEXT*, SOCKET_TRANSPORT_SOCKET* socket) {
  MaybeDeliverFinalReply();
  Of(socket)->queued.clear();
  return CallFails() ? TransportError() : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Disconnect(SOCKET_TRANSPORT_CONTEXT*, SOCKET_TRANSPORT_SOCKET*) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI Poll(SOCKET_TRANSPORT_CONTEXT*) {
  MaybeDeliverFinalReply();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Send(SOCKET_TRANSPORT_CONTEXT*, SOCKET_TRANSPORT_SOCKET*, const void* buffer, UINTN count, UINT32) {
  MaybeDeliverFinalReply();
  // Every byte handed over is read, as the wire would.
  volatile uint8_t sum = 0;
  for (UINTN i = 0; i < count; ++i) sum = uint8_t(sum + static_cast<const uint8_t*>(buffer)[i]);
  (void)sum;
  return CallFails() ? TransportError() : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Receive(SOCKET_TRANSPORT_CONTEXT*, SOCKET_TRANSPORT_SOCKET* socket, void* destination, UINT32* count,
                          UINT32) {
  MaybeDeliverFinalReply();
  Socket* s = Of(socket);
  if (s->queued.empty()) {
    if (CallFails() || gIn->remaining_bytes() == 0) {
      *count = 0;
      return TransportError();
    }
    const std::string bytes =
        socket == gControl ? NextControlBytes() : gIn->ConsumeRandomLengthString(gIn->ConsumeBool() ? 64 : 4096);
    if (bytes.empty()) {
      *count = 0;
      return EFI_CONNECTION_FIN;
    }
    s->queued.insert(s->queued.end(), bytes.begin(), bytes.end());
  }
  const std::string bytes = TakeQueued(s->queued, *count);
  std::memcpy(destination, bytes.data(), bytes.size());
  *count = UINT32(bytes.size());
  return EFI_SUCCESS;
}

SOCKET_TRANSPORT_PROTOCOL gTransport = {CreateContext, DestroyContext, CreateSocket, DestroySocket, SetRemote,
                                        Connect,       Disconnect,     Poll,         Send,          Receive};

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* protocol, void*, void** interface) {
  if (std::memcmp(protocol, &SOCKET_TRANSPORT_PROTOCOL_GUID, sizeof(EFI_GUID)) != 0) return EFI_NOT_FOUND;
  *interface = &gTransport;
  return EFI_SUCCESS;
}

EFI_BOOT_SERVICES gBootServices;
EFI_SYSTEM_TABLE gSystemTable;

std::vector<uint32_t> gProgress;
void EFIAPI OnProgress(FTP_TRANSFER_PROGRESS* progress) {
  gProgress.push_back(progress != nullptr ? progress->Received : 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gBootServices.AllocatePool = AllocatePool;
  gBootServices.FreePool = FreePool;
  gBootServices.CreateEvent = CreateEvent;
  gBootServices.CloseEvent = CloseEvent;
  gBootServices.SetMem = SetMem;
  gBootServices.LocateProtocol = LocateProtocol;
  gSystemTable.BootServices = &gBootServices;
  DriverLibInit(reinterpret_cast<EFI_HANDLE>(1), &gSystemTable);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  gIn = &in;
  gPendingReceive = nullptr;
  gProgress.clear();
  gBufferSize =
      in.ConsumeBool() ? in.ConsumeIntegralInRange<UINT32>(0, 80) : in.ConsumeIntegralInRange<UINT32>(0, 2048);
  const std::string user = in.ConsumeRandomLengthString(40);
  const std::string password = in.ConsumeRandomLengthString(40);
  const std::string path = in.ConsumeRandomLengthString(300);
  const bool withProgress = in.ConsumeBool();
  const bool withCallback = in.ConsumeBool();

  FTP_TRANSFER_INSTANCE* instance = nullptr;
  if (EFI_ERROR(CreateInstance(&instance))) {
    if (instance != nullptr) {
      if (instance->Context != nullptr)
        DestroyInstance(instance);
      else
        FreePool(instance);
    }
  } else {
    instance->ServerAddress = 0x0100007F;
    instance->ServerPort = 21;
    instance->UserName = user.c_str();
    instance->Password = password.c_str();
    if (!EFI_ERROR(OpenSockets(instance))) {
      gControl = instance->ControlSocket;
      FTP_TRANSFER_PROGRESS progress = {0xA5A5A5A5, 0xA5A5A5A5};
      void* buffer = reinterpret_cast<void*>(1);
      const EFI_STATUS status = GetFile(instance, path.c_str(), &buffer, withProgress ? &progress : nullptr,
                                        withCallback ? OnProgress : nullptr);
      // FTP_FUZZ_SHOW=1 prints how the session ended, to look into an input.
      if (std::getenv("FTP_FUZZ_SHOW") != nullptr) {
        std::fprintf(stderr, "GetFile: status 0x%llx, transfer status 0x%llx, %zu progress calls\n",
                     static_cast<unsigned long long>(status), static_cast<unsigned long long>(instance->TransferStatus),
                     gProgress.size());
      }
      if (EFI_ERROR(status)) {
        if (buffer != nullptr) Fail("the caller's pointer is not null after a failure");
        if (status != EFI_ABORTED && status != EFI_UNSUPPORTED && status != EFI_INVALID_PARAMETER) {
          Fail("a failure reported with a status the protocol does not promise");
        }
      } else {
        if (buffer == nullptr || gPool.count(buffer) == 0) Fail("success without a pool block for the file");
        if (withProgress && progress.Received != progress.Total) Fail("success with the progress short of the total");
        FreePool(buffer);
      }
      for (size_t i = 1; i < gProgress.size(); ++i) {
        if (withProgress && gProgress[i] < gProgress[i - 1]) Fail("progress went backwards");
      }
      CloseSockets(instance);
    }
    gControl = nullptr;
    // Sockets that failed to open are null; the transport's context goes with
    // the instance either way.
    DestroyInstance(instance);
  }

  // A final reply that comes after the session lands where the driver pointed
  // the TCP driver: a freed buffer there is caught.
  if (gPendingReceive != nullptr) CompletePendingReceive(EFI_SUCCESS, "226 late\r\n");
  if (!gEvents.empty()) Fail("an event was left open");
  if (!gPool.empty()) Fail("a pool block was not given back");
  gIn = nullptr;
  return 0;
}
