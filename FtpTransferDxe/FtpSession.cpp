// GetFile: one FTP download. Log in, change to the file's directory, learn its
// size from a machine listing, take a buffer of exactly that size, and fill it
// from a passive-mode data connection while the server's final transfer reply
// is watched for asynchronously on the control connection.
//
// Every receive is given the room left at its destination, so neither the
// command buffer nor the file buffer is ever written past its end; a reply that
// would not fit and a file longer than announced are failures.
#include <DriverSupportLib/DriverEntry.h>
#include <DriverSupportLib/Format.h>
#include <DriverSupportLib/HwAccess.h>

#include "FtpParse.h"
#include "FtpTransfer.h"

namespace {

// Transport timeouts, in the transport's unit (seconds).
constexpr UINT32 kSendTimeout = 5;
constexpr UINT32 kControlTimeout = 20;
constexpr UINT32 kDataTimeout = 30;
// Takes only what has already arrived.
constexpr UINT32 kNoWait = 0;
// How long one look for the end of the data connection lasts.
constexpr UINT32 kEndOfDataStep = 1;

// The reply codes that let the session go on, as the final line of a reply
// starts: three digits and a blank.
constexpr CHAR8 kServiceReady[] = "220 ";
constexpr CHAR8 kUserAccepted[] = "331 ";
constexpr CHAR8 kLoggedIn[] = "230 ";
constexpr CHAR8 kDirectoryChanged[] = "250 ";
constexpr CHAR8 kTypeSet[] = "200 ";
constexpr CHAR8 kPassiveMode[] = "227 ";
constexpr CHAR8 kOpeningData[] = "150 ";
// A server that already has the data connection says so instead.
constexpr CHAR8 kDataAlreadyOpen[] = "125 ";
constexpr CHAR8 kTransferComplete[] = "226 ";
constexpr UINTN kCodeLength = 4;

constexpr CHAR8 kListingDone[] = "250 ";

// Commands with an argument: "<verb> <text>\r\n". Put together by hand, so
// the image carries no general formatter for five fixed shapes.
constexpr CHAR8 kUserVerb[] = "USER ";
constexpr CHAR8 kPassVerb[] = "PASS ";
constexpr CHAR8 kCwdVerb[] = "CWD ";
constexpr CHAR8 kMlstVerb[] = "MLST ";
constexpr CHAR8 kRetrVerb[] = "RETR ";
constexpr CHAR8 kLineEnd[] = "\r\n";
constexpr CHAR8 kTypeCommand[] = "TYPE I\r\n";
constexpr CHAR8 kPasvCommand[] = "PASV\r\n";
constexpr CHAR8 kQuitCommand[] = "QUIT\r\n";

// What the command buffer must hold at least: the longest fixed command, and a
// reply code with the NUL that ends every reply received.
constexpr UINTN kMinimumBufferSize = sizeof kTypeCommand;
static_assert(kMinimumBufferSize > kCodeLength);

struct Session {
  FTP_TRANSFER_INSTANCE* instance;
  SOCKET_TRANSPORT_PROTOCOL* transport;
  SOCKET_TRANSPORT_CONTEXT* context;
  UINT32 bufferSize;
  CHAR8* command;    // bufferSize bytes; commands out, replies in
  bool replyPosted;  // a final-reply receive was handed to the TCP driver, and its bytes are not taken yet
  UINT32 finalHave;  // bytes of the final reply at the buffer's start
  // The reply gathered last: all bytes in the buffer, the reply's own, and
  // where its final line starts.
  UINT32 received;
  UINTN replyLength;
  UINTN finalLine;
};

enum class Outcome { Done, TransportFailure, ProtocolFailure };

// Room for "<verb> <text>\r\n" and its NUL, counted without overflow.
bool CommandFits(UINT32 bufferSize, const CHAR8* verb, const CHAR8* text) {
  const UINTN fixed = TextLength(verb) + sizeof kLineEnd;
  return fixed <= bufferSize && TextLength(text) <= bufferSize - fixed;
}

// "<verb> <text>\r\n" into the command buffer; CommandFits has made sure of the room.
void PutCommand(Session& s, const CHAR8* verb, const CHAR8* text) {
  const CHAR8* const parts[] = {verb, text, kLineEnd};
  CHAR8* end = s.command;
  for (const CHAR8* part : parts) {
    end += TextLength(TextCopy(end, part));
  }
}

// A CR or LF in a caller's text would end its command early and make the rest
// a command of its own on the server.
bool SingleLine(const CHAR8* text) {
  for (; *text != 0; ++text) {
    if (*text == '\r' || *text == '\n') {
      return false;
    }
  }
  return true;
}

bool ReplyIs(const CHAR8* reply, const CHAR8* code) { return CompareBytes(reply, code, kCodeLength) == 0; }

// The line of the last reply gathered that decides it.
const CHAR8* FinalLine(const Session& s) { return s.command + s.finalLine; }

// Gathers one reply into the command buffer, after the have bytes already
// there, up to its final line: a server, or the network between, may cut a
// reply anywhere. The bytes in the buffer are NUL-terminated; any after the
// reply belong to the next one. A reply that does not fit is an error.
EFI_STATUS GatherReply(Session& s, UINT32 have) {
  s.received = have;
  for (;;) {
    s.command[s.received] = 0;
    s.replyLength = ReplyLength(s.command, s.received, &s.finalLine);
    if (s.replyLength != 0) {
      return EFI_SUCCESS;
    }
    const UINT32 room = s.bufferSize - 1 - s.received;
    if (room == 0) {
      return EFI_BUFFER_TOO_SMALL;
    }
    UINT32 count = room;
    const EFI_STATUS status =
        s.transport->Receive(s.context, s.instance->ControlSocket, s.command + s.received, &count, kControlTimeout);
    if (EFI_ERROR(status)) {
      return status;
    }
    // Nothing came (a wait again would spin), or more than there was room for.
    if (count == 0 || count > room) {
      return EFI_BAD_BUFFER_SIZE;
    }
    s.received += count;
  }
}

// What came after the last reply goes to the buffer's start: the beginning of
// a reply that follows without a command of ours. Returns its length.
UINT32 KeepWhatFollows(Session& s) {
  const UINT32 rest = s.received - UINT32(s.replyLength);
  CopyBytes(s.command, s.command + s.replyLength, rest);
  return rest;
}

EFI_STATUS SendText(Session& s) {
  return s.transport->Send(s.context, s.instance->ControlSocket, s.command, TextLength(s.command), kSendTimeout);
}

// Sends the command in the buffer and gathers its reply over it. wipe clears
// the command (a password) from memory once it is on the wire.
EFI_STATUS SendCommand(Session& s, bool wipe = false) {
  const EFI_STATUS status = SendText(s);
  if (wipe) {
    FillBytes(s.command, s.bufferSize, 0);
  }
  if (EFI_ERROR(status)) {
    return status;
  }
  return GatherReply(s, 0);
}

// The reply is judged by its final line; a server speaks only when asked, so
// nothing after it is kept.
Outcome Exchange(Session& s, const CHAR8* expected, bool wipe = false) {
  if (EFI_ERROR(SendCommand(s, wipe))) {
    return Outcome::TransportFailure;
  }
  return ReplyIs(FinalLine(s), expected) ? Outcome::Done : Outcome::ProtocolFailure;
}

Outcome ReceiveGreeting(Session& s) {
  if (EFI_ERROR(GatherReply(s, 0))) {
    return Outcome::TransportFailure;
  }
  return ReplyIs(FinalLine(s), kServiceReady) ? Outcome::Done : Outcome::ProtocolFailure;
}

// The listing is the whole reply: a "250 " final line and a size fact in it.
EFI_STATUS ReceiveListing(Session& s, UINT32* size) {
  const EFI_STATUS status = SendCommand(s);
  if (EFI_ERROR(status)) {
    return status;
  }
  if (!ReplyIs(FinalLine(s), kListingDone)) {
    return EFI_NOT_FOUND;
  }
  return ParseSizeFact(s.command, s.replyLength, size);
}

// The TCP driver completed the final-reply receive (or it was cancelled).
// What came is taken, and judged, at the caller's level, between chunks.
void EFIAPI OnFinalReply(EFI_EVENT event, void* context) {
  auto* instance = static_cast<FTP_TRANSFER_INSTANCE*>(context);
  instance->ReplyToken.CompletionToken.Event = nullptr;
  LibBootServices->CloseEvent(event);
}

// Hands the TCP driver a receive for the rest of the final reply, after the
// finalHave bytes already in the buffer.
EFI_STATUS PostFinalReplyReceive(Session& s) {
  FTP_TRANSFER_INSTANCE* instance = s.instance;
  // Without its event the receive cannot be posted (the TCP driver would refuse
  // a token without one): the token stays as it was.
  EFI_EVENT replyEvent = nullptr;
  const EFI_STATUS created =
      LibBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnFinalReply, instance, &replyEvent);
  if (EFI_ERROR(created)) {
    return created;
  }
  const UINT32 room = s.bufferSize - 1 - s.finalHave;
  instance->ReplyToken.CompletionToken.Event = replyEvent;
  instance->ReplyToken.CompletionToken.Status = EFI_NOT_READY;  // the TCP driver's to fill
  instance->ReplyToken.Packet.RxData = &instance->ReplyData;
  instance->ReplyData.UrgentFlag = 0;
  instance->ReplyData.DataLength = room;
  instance->ReplyData.FragmentCount = 1;
  instance->ReplyData.FragmentTable[0].FragmentLength = room;
  instance->ReplyData.FragmentTable[0].FragmentBuffer = s.command + s.finalHave;

  EFI_TCP4_PROTOCOL* tcp4 = instance->ControlSocket->Tcp4;
  const EFI_STATUS status = tcp4->Receive(tcp4, &instance->ReplyToken);
  if (EFI_ERROR(status)) {
    if (instance->ReplyToken.CompletionToken.Event != nullptr) {
      LibBootServices->CloseEvent(instance->ReplyToken.CompletionToken.Event);
      instance->ReplyToken.CompletionToken.Event = nullptr;
    }
    return status;
  }
  s.replyPosted = true;
  return EFI_SUCCESS;
}

EFI_STATUS CurrentTransferStatus(const FTP_TRANSFER_INSTANCE* instance) {
  return *static_cast<const volatile EFI_STATUS*>(&instance->TransferStatus);
}

// The notification clears the token's event when the TCP driver is done with it.
bool ReceivePending(const FTP_TRANSFER_INSTANCE* instance) {
  return *static_cast<EFI_EVENT const volatile*>(&instance->ReplyToken.CompletionToken.Event) != nullptr;
}

// Judges the final reply once its final line is in the buffer. true when it
// is not complete yet and there is room for more.
bool JudgeFinalReply(Session& s) {
  UINTN finalLine = 0;
  const bool whole = ReplyLength(s.command, s.finalHave, &finalLine) != 0;
  // A final reply that does not fit the buffer is a failure too.
  if (whole || s.finalHave == s.bufferSize - 1) {
    s.instance->TransferStatus = whole && ReplyIs(s.command + finalLine, kTransferComplete) ? EFI_SUCCESS : EFI_ABORTED;
    return false;
  }
  return true;
}

// Adds what a receive the TCP driver is done with brought to the final reply.
// false when it brought nothing, a failed or cancelled receive included.
bool TakeFinalReplyPiece(Session& s) {
  s.replyPosted = false;
  const FTP_TRANSFER_INSTANCE* instance = s.instance;
  const UINT32 room = s.bufferSize - 1 - s.finalHave;
  const UINT32 count = instance->ReplyData.DataLength;
  if (EFI_ERROR(instance->ReplyToken.CompletionToken.Status) || count == 0 || count > room) {
    return false;
  }
  s.finalHave += count;
  return true;
}

// Between chunks of data: takes a completed piece of the final reply, judges
// the reply or asks for the rest. A piece that brings nothing (the control
// connection ended) makes the transfer a failure.
void FollowFinalReply(Session& s) {
  if (!s.replyPosted || ReceivePending(s.instance)) {
    return;
  }
  if (!TakeFinalReplyPiece(s)) {
    s.instance->TransferStatus = EFI_ABORTED;
    return;
  }
  if (JudgeFinalReply(s)) {
    // Not posted, the rest is read once the data is in.
    PostFinalReplyReceive(s);
  }
}

// Ends the final-reply receive before its buffer goes, keeping what it
// brought: true when the TCP driver and the notification are done with the
// command buffer.
bool FinishFinalReply(Session& s) {
  if (!s.replyPosted) {
    return true;
  }
  FTP_TRANSFER_INSTANCE* instance = s.instance;
  if (ReceivePending(instance)) {
    EFI_TCP4_PROTOCOL* tcp4 = instance->ControlSocket->Tcp4;
    const EFI_STATUS cancelled = tcp4->Cancel(tcp4, &instance->ReplyToken.CompletionToken);
    if (ReceivePending(instance)) {
      if (cancelled != EFI_SUCCESS && cancelled != EFI_NOT_FOUND) {
        return false;
      }
      // The token is out of the TCP driver's hands, but the caller's TPL holds
      // the notification back: it must not run after the buffer is gone, so its
      // work is done here.
      LibBootServices->CloseEvent(instance->ReplyToken.CompletionToken.Event);
      instance->ReplyToken.CompletionToken.Event = nullptr;
    }
  }
  TakeFinalReplyPiece(s);
  return true;
}

void ReleaseCommandBuffer(Session& s) {
  if (s.command == nullptr) {
    return;
  }
  // A receive that may still land in the buffer keeps it: never free memory
  // the TCP driver can write to.
  if (FinishFinalReply(s)) {
    LibBootServices->FreePool(s.command);
    if (CurrentTransferStatus(s.instance) == EFI_ALREADY_STARTED) {
      s.instance->TransferStatus = EFI_ABORTED;  // the final reply never came whole
    }
  }
  s.command = nullptr;
}

void ReleaseFileBuffer(void** buffer) {
  if (*buffer != nullptr) {
    LibBootServices->FreePool(*buffer);
    *buffer = nullptr;
  }
}

EFI_STATUS TransportFailure(Session& s, void** buffer) {
  ReleaseFileBuffer(buffer);
  ReleaseCommandBuffer(s);
  return EFI_UNSUPPORTED;
}

EFI_STATUS ProtocolFailure(Session& s, void** buffer) {
  ReleaseFileBuffer(buffer);
  TextCopy(s.command, kQuitCommand);
  SendCommand(s);
  ReleaseCommandBuffer(s);
  return EFI_ABORTED;
}

EFI_STATUS Fail(Session& s, void** buffer, Outcome outcome) {
  return outcome == Outcome::ProtocolFailure ? ProtocolFailure(s, buffer) : TransportFailure(s, buffer);
}

void EFIAPI OnDataClosed(EFI_EVENT event, void* context) {
  LibBootServices->CloseEvent(event);
  LibBootServices->FreePool(context);
}

// Ends our side of the data connection once the whole file is in, as FTP
// clients do: a server may hold its final reply back until the connection is
// closed from this end. The close token lives in pool until its notification
// releases it, so nothing of this call's stack is left with the TCP driver.
void CloseDataConnection(Session& s) {
  EFI_TCP4_PROTOCOL* tcp4 = s.instance->DataSocket->Tcp4;
  void* memory = nullptr;
  if (EFI_ERROR(LibBootServices->AllocatePool(EfiBootServicesData, sizeof(EFI_TCP4_CLOSE_TOKEN), &memory))) {
    return;
  }
  auto* token = static_cast<EFI_TCP4_CLOSE_TOKEN*>(memory);
  FillBytes(token, sizeof *token, 0);
  if (EFI_ERROR(LibBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnDataClosed, token,
                                             &token->CompletionToken.Event))) {
    LibBootServices->FreePool(token);
    return;
  }
  token->AbortOnClose = 0;
  if (EFI_ERROR(tcp4->Close(tcp4, token))) {
    LibBootServices->CloseEvent(token->CompletionToken.Event);
    LibBootServices->FreePool(token);
  }
}

// The file is complete at its announced size; bytes beyond it make the
// transfer a failure. The server ends the data connection itself, and some
// servers call a transfer aborted when this end closes first, so the end is
// waited for, a step at a time. Not once the final reply is in, though, nor
// for an empty file: a server may hold the data connection open until this
// end closes it, and the wait would last the whole timeout.
EFI_STATUS ExpectEndOfData(Session& s, UINT32 size) {
  UINT32 waited = 0;
  for (;;) {
    FollowFinalReply(s);
    const bool wait = size != 0 && waited < kDataTimeout && CurrentTransferStatus(s.instance) == EFI_ALREADY_STARTED;
    UINT8 extra;
    UINT32 count = sizeof extra;
    const EFI_STATUS status =
        s.transport->Receive(s.context, s.instance->DataSocket, &extra, &count, wait ? kEndOfDataStep : kNoWait);
    if (!EFI_ERROR(status) && count != 0) {
      return EFI_BAD_BUFFER_SIZE;
    }
    if (status != EFI_TIMEOUT || !wait) {
      return EFI_SUCCESS;
    }
    waited += kEndOfDataStep;
  }
}

EFI_STATUS ReceiveFileData(Session& s, UINT8* file, UINT32 size, FTP_TRANSFER_PROGRESS* progress,
                           FTP_TRANSFER_PROGRESS_CALLBACK callback) {
  UINT32 received = 0;
  while (received < size) {
    const UINT32 room = size - received;
    UINT32 count = room;
    const EFI_STATUS status =
        s.transport->Receive(s.context, s.instance->DataSocket, file + received, &count, kDataTimeout);
    if (EFI_ERROR(status)) {
      return status;
    }
    if (count > room) {
      return EFI_BAD_BUFFER_SIZE;
    }
    if (count == 0) {
      break;  // nothing came and nothing will: a short transfer
    }
    received += count;
    if (progress != nullptr) {
      progress->Received = received;
    }
    if (callback != nullptr) {
      callback(progress);
    }
    // Another final reply than "226 " stops the transfer after this chunk.
    FollowFinalReply(s);
    if (CurrentTransferStatus(s.instance) == EFI_ABORTED) {
      break;
    }
  }
  if (received != size) {
    return EFI_ABORTED;
  }
  return ExpectEndOfData(s, size);
}

}  // namespace

EFI_STATUS EFIAPI GetFile(FTP_TRANSFER_INSTANCE* instance, const CHAR8* path, void** buffer,
                          FTP_TRANSFER_PROGRESS* progress, FTP_TRANSFER_PROGRESS_CALLBACK callback) {
  if (buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *buffer = nullptr;
  if (path == nullptr || instance->UserName == nullptr || instance->Password == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Session s{instance, instance->Transport, instance->Context, instance->Context->BufferSize, nullptr, false, 0, 0, 0,
            0};

  // Every text must go out as one line that fits the command buffer; one that
  // does not is refused before anything goes to the server.
  if (!SingleLine(instance->UserName) || !SingleLine(instance->Password) || !SingleLine(path)) {
    return EFI_INVALID_PARAMETER;
  }
  CHAR8 directory[kPathPartSize];
  CHAR8 fileName[kPathPartSize];
  const EFI_STATUS split = SplitRemotePath(path, directory, fileName);
  if (split == EFI_BUFFER_TOO_SMALL || s.bufferSize < kMinimumBufferSize ||
      !CommandFits(s.bufferSize, kUserVerb, instance->UserName) ||
      !CommandFits(s.bufferSize, kPassVerb, instance->Password) || !CommandFits(s.bufferSize, kCwdVerb, directory) ||
      !CommandFits(s.bufferSize, kMlstVerb, fileName) || !CommandFits(s.bufferSize, kRetrVerb, fileName)) {
    return EFI_INVALID_PARAMETER;
  }
  const bool changeDirectory = split == EFI_SUCCESS;

  SOCKET_TRANSPORT_SOCKET* control = instance->ControlSocket;
  EFI_STATUS status = s.transport->SetRemote(s.context, control, instance->ServerAddress, instance->ServerPort);
  if (!EFI_ERROR(status)) {
    status = s.transport->Connect(s.context, control);
  }
  if (EFI_ERROR(status)) {
    return TransportFailure(s, buffer);
  }
  void* commandBuffer = nullptr;
  if (EFI_ERROR(LibBootServices->AllocatePool(EfiBootServicesData, s.bufferSize, &commandBuffer))) {
    return TransportFailure(s, buffer);
  }
  s.command = static_cast<CHAR8*>(commandBuffer);

  Outcome outcome = ReceiveGreeting(s);
  if (outcome != Outcome::Done) {
    return Fail(s, buffer, outcome);
  }
  PutCommand(s, kUserVerb, instance->UserName);
  outcome = Exchange(s, kUserAccepted);
  if (outcome != Outcome::Done) {
    return Fail(s, buffer, outcome);
  }
  PutCommand(s, kPassVerb, instance->Password);
  outcome = Exchange(s, kLoggedIn, true);
  if (outcome != Outcome::Done) {
    return Fail(s, buffer, outcome);
  }
  if (changeDirectory) {
    PutCommand(s, kCwdVerb, directory);
    outcome = Exchange(s, kDirectoryChanged);
    if (outcome != Outcome::Done) {
      return Fail(s, buffer, outcome);
    }
  }

  PutCommand(s, kMlstVerb, fileName);
  UINT32 fileSize = 0;
  if (EFI_ERROR(ReceiveListing(s, &fileSize))) {
    return TransportFailure(s, buffer);
  }
  if (EFI_ERROR(LibBootServices->AllocatePool(EfiBootServicesData, fileSize, buffer))) {
    *buffer = nullptr;
    return TransportFailure(s, buffer);
  }

  TextCopy(s.command, kTypeCommand);
  outcome = Exchange(s, kTypeSet);
  if (outcome != Outcome::Done) {
    return Fail(s, buffer, outcome);
  }
  TextCopy(s.command, kPasvCommand);
  outcome = Exchange(s, kPassiveMode);
  if (outcome != Outcome::Done) {
    return Fail(s, buffer, outcome);
  }
  UINT32 dataAddress = 0;
  UINT16 dataPort = 0;
  if (EFI_ERROR(ParsePassiveReply(s.command + s.finalLine, &dataAddress, &dataPort))) {
    return ProtocolFailure(s, buffer);
  }
  // Only the port is taken from the reply: the data connection goes to the
  // server of the control connection, never to a host a reply names.
  (void)dataAddress;
  SOCKET_TRANSPORT_SOCKET* data = instance->DataSocket;
  status = s.transport->SetRemote(s.context, data, instance->ServerAddress, dataPort);
  if (!EFI_ERROR(status)) {
    status = s.transport->Connect(s.context, data);
  }
  if (EFI_ERROR(status)) {
    return TransportFailure(s, buffer);
  }

  PutCommand(s, kRetrVerb, fileName);
  if (EFI_ERROR(SendCommand(s))) {
    return TransportFailure(s, buffer);
  }
  if (!ReplyIs(FinalLine(s), kOpeningData) && !ReplyIs(FinalLine(s), kDataAlreadyOpen)) {
    return ProtocolFailure(s, buffer);
  }
  // After a short transfer the final reply, or its start, often comes in the
  // same receive as the "150 " (or "125 ") reply; the rest is watched for on
  // the TCP driver while the data comes.
  s.finalHave = KeepWhatFollows(s);
  instance->TransferStatus = EFI_ALREADY_STARTED;
  if (JudgeFinalReply(s)) {
    const EFI_STATUS posted = PostFinalReplyReceive(s);
    if (EFI_ERROR(posted)) {
      instance->TransferStatus = EFI_ABORTED;
      return TransportFailure(s, buffer);
    }
  }
  if (progress != nullptr) {
    progress->Received = 0;
    progress->Total = fileSize;
  }
  if (EFI_ERROR(ReceiveFileData(s, static_cast<UINT8*>(*buffer), fileSize, progress, callback))) {
    return TransportFailure(s, buffer);
  }
  CloseDataConnection(s);

  // The final reply and the reply to QUIT come on the same connection: the
  // final one is read to its end before QUIT goes. A server may hold it back
  // until the data connection is closed from this end.
  if (!FinishFinalReply(s)) {
    // The receive may still land in the command buffer: leave it there.
    ReleaseCommandBuffer(s);
    return EFI_SUCCESS;
  }
  if (CurrentTransferStatus(instance) == EFI_ALREADY_STARTED) {
    const bool whole = !EFI_ERROR(GatherReply(s, s.finalHave));
    instance->TransferStatus = whole && ReplyIs(FinalLine(s), kTransferComplete) ? EFI_SUCCESS : EFI_ABORTED;
  }
  TextCopy(s.command, kQuitCommand);
  SendCommand(s);
  ReleaseCommandBuffer(s);
  return EFI_SUCCESS;
}
