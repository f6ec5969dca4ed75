// Tcp4Facts: a UEFI shell application that asks the firmware's TCP4 driver the
// questions whose answers the board's TCP model copies (sim/modules/
// Tcp4Connection), over one connection to an FTP server's control port, and
// prints each answer:
//
//   FS0:\> Tcp4Facts.efi 10.0.2.100 2121
//   tcp4-facts: receive-before-configure EFI_NOT_STARTED
//   ...
//
// Every line starts with "tcp4-facts:" so that a test can pick it out of a
// console log. The server's greeting is read and QUIT sent, so the server ends
// the connection itself.
#include <DriverSupportLib/DriverEntry.h>
#include <DriverSupportLib/FirmwareServices.h>
#include <DriverSupportLib/Uefi.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/Tcp4.h>
#include <Protocol/Tcp4ServiceBinding.h>

#include "ShellConsole.h"
#include "ShellFile.h"

const CHAR16 kSayPrefix[] = u"tcp4-facts: ";

namespace {

constexpr UINT32 kWaitMilliseconds = 5000;
constexpr UINT32 kMappingWaitSteps = 100;
constexpr UINTN kStepMicroseconds = 100 * 1000;

// The TCP statuses by name too; the library's table has only the standard ones.
void Fact(const CHAR16* name, EFI_STATUS status) {
  if (status == EFI_CONNECTION_FIN) {
    Say(u"%s EFI_CONNECTION_FIN", name);
  } else if (status == EFI_CONNECTION_RESET) {
    Say(u"%s EFI_CONNECTION_RESET", name);
  } else {
    Say(u"%s %r", name, status);
  }
}

EFI_TCP4_PROTOCOL* gTcp4;
UINT8 gBytes[2048];

EFI_EVENT NewEvent() {
  EFI_EVENT event = nullptr;
  LibBootServices->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &event);
  return event;
}

bool Wait(EFI_EVENT event) {
  for (UINT32 i = 0; i < kWaitMilliseconds; ++i) {
    gTcp4->Poll(gTcp4);
    if (LibBootServices->CheckEvent(event) == EFI_SUCCESS) return true;
    LibBootServices->Stall(1000);
  }
  return false;
}

struct Receive {
  Receive(UINT32 fragment, UINT32 dataLength) {
    data.DataLength = dataLength;
    data.FragmentCount = 1;
    data.FragmentTable[0] = {fragment, gBytes};
    token.CompletionToken.Event = NewEvent();
    token.CompletionToken.Status = EFI_NOT_READY;
    token.Packet.RxData = &data;
  }
  ~Receive() { LibBootServices->CloseEvent(token.CompletionToken.Event); }
  EFI_STATUS Post() { return gTcp4->Receive(gTcp4, &token); }
  EFI_TCP4_RECEIVE_DATA data{};
  EFI_TCP4_IO_TOKEN token{};
};

struct Transmit {
  Transmit(const char* text, UINT32 length, UINT32 dataLength) {
    data.Push = 1;
    data.DataLength = dataLength;
    data.FragmentCount = 1;
    data.FragmentTable[0] = {length, const_cast<char*>(text)};
    token.CompletionToken.Event = NewEvent();
    token.CompletionToken.Status = EFI_NOT_READY;
    token.Packet.TxData = &data;
  }
  ~Transmit() { LibBootServices->CloseEvent(token.CompletionToken.Event); }
  EFI_STATUS Post() { return gTcp4->Transmit(gTcp4, &token); }
  EFI_TCP4_TRANSMIT_DATA data{};
  EFI_TCP4_IO_TOKEN token{};
};

bool ParseWord(const CHAR16* text, UINT32 limit, UINT32* value, const CHAR16** end) {
  UINT32 v = 0;
  const CHAR16* c = text;
  while (*c >= u'0' && *c <= u'9') {
    v = v * 10 + UINT32(*c - u'0');
    if (v > limit) return false;
    ++c;
  }
  *value = v;
  *end = c;
  return c != text;
}

// "A.B.C.D PORT" from the command line.
bool ParseTarget(const EFI_LOADED_IMAGE_PROTOCOL* self, EFI_IPv4_ADDRESS* address, UINT16* port) {
  CHAR16 word[64];
  if (FirstArgument(self, word, sizeof word / sizeof word[0]) == nullptr) return false;
  const CHAR16* c = word;
  for (UINTN i = 0; i < 4; ++i) {
    UINT32 octet = 0;
    if (!ParseWord(c, 255, &octet, &c) || (i < 3 && *c++ != u'.')) return false;
    address->Addr[i] = UINT8(octet);
  }
  if (*c != 0) return false;
  // The port is the second word: after the first one in the command line.
  const auto* text = static_cast<const CHAR16*>(self->LoadOptions);
  const UINTN count = self->LoadOptionsSize / sizeof(CHAR16);
  UINTN i = 0;
  for (UINTN words = 0; words < 2; ++words) {
    while (i < count && text[i] != 0 && text[i] != u' ') ++i;
    while (i < count && text[i] == u' ') ++i;
  }
  UINT32 value = 0;
  const CHAR16* end = nullptr;
  if (i >= count || !ParseWord(text + i, 0xFFFF, &value, &end)) return false;
  *port = UINT16(value);
  return true;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI Tcp4FactsEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  DriverLibInit(imageHandle, systemTable);
  EFI_BOOT_SERVICES* bs = LibBootServices;
  EFI_LOADED_IMAGE_PROTOCOL* self = nullptr;
  EFI_STATUS status = ThisImage(imageHandle, &self);
  if (EFI_ERROR(status)) return status;
  EFI_IPv4_ADDRESS address{};
  UINT16 port = 0;
  if (!ParseTarget(self, &address, &port)) {
    Say(u"usage: Tcp4Facts.efi A.B.C.D PORT");
    return EFI_INVALID_PARAMETER;
  }

  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  status = bs->LocateHandleBuffer(ByProtocol, &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, nullptr, &count, &handles);
  if (EFI_ERROR(status)) {
    Say(u"no TCP4 service binding: %r", status);
    return status;
  }
  void* interface = nullptr;
  bs->HandleProtocol(handles[0], &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, &interface);
  bs->FreePool(handles);
  auto* binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(interface);
  EFI_HANDLE child = nullptr;
  status = binding->CreateChild(binding, &child);
  if (!EFI_ERROR(status)) status = bs->HandleProtocol(child, &EFI_TCP4_PROTOCOL_GUID, &interface);
  if (EFI_ERROR(status)) {
    Say(u"no TCP4 child: %r", status);
    return status;
  }
  gTcp4 = static_cast<EFI_TCP4_PROTOCOL*>(interface);

  {
    Receive early(16, 16);
    Fact(u"receive-before-configure", early.Post());
  }
  EFI_TCP4_CONFIG_DATA config{};
  config.TimeToLive = 64;
  config.AccessPoint.UseDefaultAddress = 1;
  config.AccessPoint.RemoteAddress = address;
  config.AccessPoint.RemotePort = port;
  config.AccessPoint.ActiveFlag = 1;
  status = EFI_NO_MAPPING;
  for (UINT32 step = 0; step < kMappingWaitSteps && status == EFI_NO_MAPPING; ++step) {
    status = gTcp4->Configure(gTcp4, &config);
    if (status == EFI_NO_MAPPING) bs->Stall(kStepMicroseconds);
  }
  EFI_TCP4_CONNECTION_TOKEN connect{};
  connect.CompletionToken.Event = NewEvent();
  if (!EFI_ERROR(status)) status = gTcp4->Connect(gTcp4, &connect);
  if (!EFI_ERROR(status)) status = Wait(connect.CompletionToken.Event) ? connect.CompletionToken.Status : EFI_TIMEOUT;
  bs->CloseEvent(connect.CompletionToken.Event);
  Fact(u"connect", status);
  if (EFI_ERROR(status)) return status;

  {
    Receive unequal(50, 100);
    Fact(u"receive-data-length-not-fragment-sum", unequal.Post());
    Receive noRoom(0, 0);
    Fact(u"receive-without-room", noRoom.Post());
    Transmit unequalSend("NOOP\r\n", 6, 9);
    Fact(u"transmit-data-length-not-fragment-sum", unequalSend.Post());
  }
  {
    Receive greeting(sizeof gBytes, sizeof gBytes);
    status = greeting.Post();
    if (!EFI_ERROR(status))
      status = Wait(greeting.token.CompletionToken.Event) ? greeting.token.CompletionToken.Status : EFI_TIMEOUT;
    Fact(u"greeting", status);
  }
  {
    Receive queued(sizeof gBytes, sizeof gBytes);
    queued.Post();
    Fact(u"receive-same-token-twice", queued.Post());
    Fact(u"cancel-queued-receive", gTcp4->Cancel(gTcp4, &queued.token.CompletionToken));
    Fact(u"cancelled-receive-completes", bs->CheckEvent(queued.token.CompletionToken.Event) == EFI_SUCCESS
                                             ? queued.token.CompletionToken.Status
                                             : EFI_NOT_READY);
    Fact(u"cancel-again", gTcp4->Cancel(gTcp4, &queued.token.CompletionToken));
  }
  {
    Transmit quit("QUIT\r\n", 6, 6);
    status = quit.Post();
    if (!EFI_ERROR(status))
      status = Wait(quit.token.CompletionToken.Event) ? quit.token.CompletionToken.Status : EFI_TIMEOUT;
    Fact(u"transmit", status);
    // The reply, then the server's close: everything read.
    Receive reply(sizeof gBytes, sizeof gBytes);
    status = reply.Post();
    if (!EFI_ERROR(status))
      status = Wait(reply.token.CompletionToken.Event) ? reply.token.CompletionToken.Status : EFI_TIMEOUT;
    Fact(u"quit-reply", status);
  }
  // The server closes right after its reply; look until the connection says so.
  EFI_STATUS afterClose = EFI_NOT_READY;
  for (UINT32 i = 0; i < kWaitMilliseconds && afterClose != EFI_CONNECTION_FIN; ++i) {
    Receive late(sizeof gBytes, sizeof gBytes);
    afterClose = late.Post();
    if (!EFI_ERROR(afterClose)) {
      gTcp4->Cancel(gTcp4, &late.token.CompletionToken);
      bs->CheckEvent(late.token.CompletionToken.Event);
    }
    gTcp4->Poll(gTcp4);
    bs->Stall(1000);
  }
  Fact(u"receive-after-peer-closed", afterClose);
  {
    EFI_TCP4_CLOSE_TOKEN close{};
    close.CompletionToken.Event = NewEvent();
    status = gTcp4->Close(gTcp4, &close);
    if (!EFI_ERROR(status)) status = Wait(close.CompletionToken.Event) ? close.CompletionToken.Status : EFI_TIMEOUT;
    Fact(u"close", status);
    Receive receive(16, 16);
    Fact(u"receive-after-close", receive.Post());
    Transmit transmit("NOOP\r\n", 6, 6);
    Fact(u"transmit-after-close", transmit.Post());
    EFI_TCP4_CLOSE_TOKEN again{};
    again.CompletionToken.Event = NewEvent();
    status = gTcp4->Close(gTcp4, &again);
    if (!EFI_ERROR(status)) status = Wait(again.CompletionToken.Event) ? again.CompletionToken.Status : EFI_TIMEOUT;
    Fact(u"close-after-close", status);
    bs->CloseEvent(close.CompletionToken.Event);
    bs->CloseEvent(again.CompletionToken.Event);
  }
  gTcp4->Configure(gTcp4, nullptr);
  binding->DestroyChild(binding, child);
  Say(u"done");
  return EFI_SUCCESS;
}
