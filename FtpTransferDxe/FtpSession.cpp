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

// The reply codes that let the session go on: three digits and a blank, so a
// multi-line reply ("331-") never matches.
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

constexpr CHAR8 kListingEnd[] = "250 End";
constexpr UINTN kListingEndLength = sizeof kListingEnd - 1;
constexpr UINT32 kListingPieces = 3;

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
  bool replyPosted;  // the final-reply receive was handed to the TCP driver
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

// One reply on the control connection into the command buffer, NUL-terminated.
EFI_STATUS ReceiveReply(Session& s) {
  const UINT32 room = s.bufferSize - 1;
  UINT32 count = room;
  const EFI_STATUS status =
      s.transport->Receive(s.context, s.instance->ControlSocket, s.command, &count, kControlTimeout);
  if (EFI_ERROR(status)) {
    s.command[0] = 0;
    return status;
  }
  if (count > room) {
    s.command[0] = 0;
    return EFI_BAD_BUFFER_SIZE;
  }
  s.command[count] = 0;
  // Filled to the brim by a line that goes on: the rest would be taken for the
  // next reply.
  if (count == room && s.command[count - 1] != '\n') {
    return EFI_BUFFER_TOO_SMALL;
  }
  return EFI_SUCCESS;
}

EFI_STATUS SendText(Session& s) {
  return s.transport->Send(s.context, s.instance->ControlSocket, s.command, TextLength(s.command), kSendTimeout);
}

// Sends the command in the buffer and receives its reply over it. wipe clears
// the command (a password) from memory once it is on the wire.
EFI_STATUS SendCommand(Session& s, bool wipe = false) {
  const EFI_STATUS status = SendText(s);
  if (wipe) {
    FillBytes(s.command, s.bufferSize, 0);
  }
  if (EFI_ERROR(status)) {
    return status;
  }
  return ReceiveReply(s);
}

Outcome Exchange(Session& s, const CHAR8* expected, bool wipe = false) {
  if (EFI_ERROR(SendCommand(s, wipe))) {
    return Outcome::TransportFailure;
  }
  return ReplyIs(s.command, expected) ? Outcome::Done : Outcome::ProtocolFailure;
}

// "250 End" wholly inside the chunk with at least one byte of it after.
bool ListingEndIn(const CHAR8* chunk, UINT32 length) {
  for (UINT32 i = 0; i + kListingEndLength < length; ++i) {
    if (CompareNoCase(chunk + i, kListingEnd, kListingEndLength) == 0) {
      return true;
    }
  }
  return false;
}

EFI_STATUS ReceiveListing(Session& s, UINT32* size) {
  EFI_STATUS status = SendText(s);
  if (EFI_ERROR(status)) {
    return status;
  }
  // The pieces build one reply in the buffer, with a place kept for its NUL.
  const UINT32 room = s.bufferSize - 1;
  UINT32 received = 0;
  for (UINT32 piece = 0; piece < kListingPieces; ++piece) {
    UINT32 count = room - received;
    status = s.transport->Receive(s.context, s.instance->ControlSocket, s.command + received, &count, kControlTimeout);
    if (EFI_ERROR(status)) {
      return status;
    }
    if (count > room - received) {
      return EFI_BAD_BUFFER_SIZE;
    }
    const CHAR8* chunk = s.command + received;
    received += count;
    if (ListingEndIn(chunk, count)) {
      break;
    }
    if (received == room) {
      return EFI_BUFFER_TOO_SMALL;  // the listing is longer than the buffer
    }
  }
  s.command[received] = 0;
  return ParseSizeFact(s.command, received, size);
}

// The line after the first one of a NUL-terminated reply, once its code is
// in, or null. The rest of the line may still be on its way: the code is all
// that is judged, and what follows is read, unexamined, with QUIT's reply.
const CHAR8* FollowingLine(const CHAR8* reply) {
  const CHAR8* c = reply;
  while (*c != 0 && *c != '\n') {
    ++c;
  }
  if (*c == 0) {
    return nullptr;
  }
  const CHAR8* next = c + 1;
  for (UINTN i = 0; i < kCodeLength; ++i) {
    if (next[i] == 0) {
      return nullptr;
    }
  }
  return next;
}

// What the completed final-reply receive brought: "226 " or anything else,
// a failed or cancelled receive included.
EFI_STATUS FinalReplyStatus(const FTP_TRANSFER_INSTANCE* instance) {
  const auto* reply = static_cast<const CHAR8*>(instance->ReplyData.FragmentTable[0].FragmentBuffer);
  const bool complete = !EFI_ERROR(instance->ReplyToken.CompletionToken.Status) &&
                        instance->ReplyData.DataLength >= kCodeLength && ReplyIs(reply, kTransferComplete);
  return complete ? EFI_SUCCESS : EFI_ABORTED;
}

// The TCP driver completed the final-reply receive (or it was cancelled).
void EFIAPI OnFinalReply(EFI_EVENT event, void* context) {
  auto* instance = static_cast<FTP_TRANSFER_INSTANCE*>(context);
  instance->TransferStatus = FinalReplyStatus(instance);
  instance->ReplyToken.CompletionToken.Event = nullptr;
  LibBootServices->CloseEvent(event);
}

EFI_STATUS PostFinalReplyReceive(Session& s) {
  FTP_TRANSFER_INSTANCE* instance = s.instance;
  // Without its event the receive cannot be posted (the TCP driver would refuse
  // a token without one): the transfer fails here, with the real cause, and
  // the token stays as it was.
  EFI_EVENT replyEvent = nullptr;
  const EFI_STATUS created =
      LibBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnFinalReply, instance, &replyEvent);
  if (EFI_ERROR(created)) {
    instance->TransferStatus = EFI_ABORTED;
    return created;
  }
  instance->ReplyToken.CompletionToken.Event = replyEvent;
  instance->ReplyToken.CompletionToken.Status = EFI_NOT_READY;  // the TCP driver's to fill
  instance->ReplyToken.Packet.RxData = &instance->ReplyData;
  instance->ReplyData.UrgentFlag = 0;
  instance->ReplyData.DataLength = s.bufferSize;
  instance->ReplyData.FragmentCount = 1;
  instance->ReplyData.FragmentTable[0].FragmentLength = s.bufferSize;
  instance->ReplyData.FragmentTable[0].FragmentBuffer = s.command;
  instance->TransferStatus = EFI_ALREADY_STARTED;

  EFI_TCP4_PROTOCOL* tcp4 = instance->ControlSocket->Tcp4;
  const EFI_STATUS status = tcp4->Receive(tcp4, &instance->ReplyToken);
  if (EFI_ERROR(status)) {
    if (instance->ReplyToken.CompletionToken.Event != nullptr) {
      LibBootServices->CloseEvent(instance->ReplyToken.CompletionToken.Event);
      instance->ReplyToken.CompletionToken.Event = nullptr;
    }
    instance->TransferStatus = EFI_ABORTED;
    return status;
  }
  s.replyPosted = true;
  return EFI_SUCCESS;
}

EFI_STATUS CurrentTransferStatus(const FTP_TRANSFER_INSTANCE* instance) {
  // Written by the notification, which may run inside any transport call.
  return *static_cast<const volatile EFI_STATUS*>(&instance->TransferStatus);
}

// Ends the final-reply receive before its buffer goes: true when the TCP driver
// and the notification are done with the command buffer.
bool FinishFinalReply(Session& s) {
  FTP_TRANSFER_INSTANCE* instance = s.instance;
  if (CurrentTransferStatus(instance) != EFI_ALREADY_STARTED) {
    return true;
  }
  EFI_TCP4_PROTOCOL* tcp4 = instance->ControlSocket->Tcp4;
  const EFI_STATUS cancelled = tcp4->Cancel(tcp4, &instance->ReplyToken.CompletionToken);
  if (CurrentTransferStatus(instance) != EFI_ALREADY_STARTED) {
    return true;  // the cancel ran the notification
  }
  if (cancelled == EFI_SUCCESS || cancelled == EFI_NOT_FOUND) {
    // The token is out of the TCP driver's hands, but the caller's TPL holds
    // the notification back: it must not run after the buffer is gone, so its
    // work is done here.
    LibBootServices->CloseEvent(instance->ReplyToken.CompletionToken.Event);
    instance->ReplyToken.CompletionToken.Event = nullptr;
    instance->TransferStatus = FinalReplyStatus(instance);
    return true;
  }
  return false;
}

void ReleaseCommandBuffer(Session& s) {
  if (s.command == nullptr) {
    return;
  }
  // A receive that may still land in the buffer keeps it: never free memory
  // the TCP driver can write to.
  if (!s.replyPosted || FinishFinalReply(s)) {
    LibBootServices->FreePool(s.command);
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
  Session s{instance, instance->Transport, instance->Context, instance->Context->BufferSize, nullptr, false};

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

  ReceiveReply(s);  // the greeting, whatever it says

  PutCommand(s, kUserVerb, instance->UserName);
  Outcome outcome = Exchange(s, kUserAccepted);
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
  if (EFI_ERROR(ParsePassiveReply(s.command, &dataAddress, &dataPort))) {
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
  outcome = Exchange(s, kOpeningData);
  if (outcome == Outcome::ProtocolFailure && ReplyIs(s.command, kDataAlreadyOpen)) {
    outcome = Outcome::Done;
  }
  if (outcome != Outcome::Done) {
    return Fail(s, buffer, outcome);
  }
  // A short transfer's final reply often comes in the same receive as the
  // "150 " (or "125 ") line: then it is read from there, and there is nothing
  // to wait for.
  const CHAR8* finalReply = FollowingLine(s.command);
  if (finalReply != nullptr) {
    instance->TransferStatus = ReplyIs(finalReply, kTransferComplete) ? EFI_SUCCESS : EFI_ABORTED;
  } else if (EFI_ERROR(PostFinalReplyReceive(s))) {
    return TransportFailure(s, buffer);
  }
  if (progress != nullptr) {
    progress->Received = 0;
    progress->Total = fileSize;
  }
  if (EFI_ERROR(ReceiveFileData(s, static_cast<UINT8*>(*buffer), fileSize, progress, callback))) {
    return TransportFailure(s, buffer);
  }
  CloseDataConnection(s);

  // The final reply and the reply to QUIT come on the same connection. A
  // final-reply receive still waiting would take whichever comes first and
  // leave QUIT's receive waiting for nothing; so it is ended here, and a final
  // reply that was late is QUIT's receive's to read.
  const bool finalReplyLate = CurrentTransferStatus(instance) == EFI_ALREADY_STARTED;
  if (s.replyPosted && !FinishFinalReply(s)) {
    // The receive may still land in the command buffer: leave it there.
    ReleaseCommandBuffer(s);
    return EFI_SUCCESS;
  }
  TextCopy(s.command, kQuitCommand);
  if (!EFI_ERROR(SendCommand(s)) && finalReplyLate && ReplyIs(s.command, kTransferComplete)) {
    instance->TransferStatus = EFI_SUCCESS;
  }
  ReleaseCommandBuffer(s);
  return EFI_SUCCESS;
}
