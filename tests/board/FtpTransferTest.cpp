// FtpTransferDxe on the simulated board: the protocol it publishes, the
// instance's life, and download sessions against a scripted FTP server on the
// loopback, through the socket transport stand-in over real host sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "ftp/FtpTestBoard.h"
#include "ftp/ScriptedFtpServer.h"
#include "support/BoardFacts.h"

namespace {

using ftptest::Download;
using ftptest::FtpTestBoard;
using ftptest::ScriptedFtpServer;
using Session = ScriptedFtpServer::Session;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// Scripted sessions use tenths of a second for the transport's timeout unit:
// a wait that gets nothing fails in 2 or 3 seconds instead of 20 or 30.
constexpr auto kTestUnit = 100ms;

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 0x1234567u + uint32_t(size);
  for (char& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = char(x >> 24);
  }
  return bytes;
}

struct ScriptedBoard : FtpTestBoard {
  ScriptedBoard() { transport.SetTimeoutUnit(kTestUnit); }
};

// What the callback saw, call by call: the progress pointer and its fields.
struct ProgressCall {
  const FTP_TRANSFER_PROGRESS* record;
  UINT32 total;
  UINT32 received;
};
std::vector<ProgressCall> gProgressCalls;

void EFIAPI RecordProgress(FTP_TRANSFER_PROGRESS* progress) {
  gProgressCalls.push_back({progress, progress ? progress->Total : 0, progress ? progress->Received : 0});
}

// --- The protocol and the instance --------------------------------------------------------------

TEST(FtpTransfer, ProtocolIsInstalledOnTheImageHandleEvenWithoutATransport) {
  FtpTestBoard t(false);
  EXPECT_EQ(t.image.status, EFI_SUCCESS);
  const auto handles = t.board.Core().Handles().HandlesWith(facts::kFtpTransferGuid);
  ASSERT_EQ(handles.size(), 1u);
  const EFI_GUID& loadedImage = facts::kLoadedImageGuid;
  EXPECT_NE(t.board.Core().Handles().Find(handles[0], loadedImage), nullptr) << "the driver's own image handle";

  t.board.RunInBoot([&] {
    FTP_TRANSFER_INSTANCE* instance = nullptr;
    EXPECT_EQ(t.Protocol()->CreateInstance(&instance), EFI_NOT_FOUND);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->Transport, nullptr);
    t.Services()->FreePool(instance);
  });
}

TEST(FtpTransfer, CreatedInstanceIsZeroApartFromTransportAndContext) {
  FtpTestBoard t;
  t.transport.SetBufferSize(777);
  t.board.RunInBoot([&] {
    FTP_TRANSFER_PROTOCOL* ftp = t.Protocol();
    const size_t blocks = t.board.Core().Pool().size();
    FTP_TRANSFER_INSTANCE* instance = nullptr;
    ASSERT_EQ(ftp->CreateInstance(&instance), EFI_SUCCESS);
    const auto block = t.board.Core().Pool().find(instance);
    ASSERT_NE(block, t.board.Core().Pool().end());
    EXPECT_EQ(block->second.size, 120u);
    EXPECT_EQ(block->second.type, EfiBootServicesData);
    EXPECT_EQ(instance->Transport, t.transport.Protocol());
    ASSERT_NE(instance->Context, nullptr);
    EXPECT_EQ(instance->Context->BufferSize, 777u);
    const auto* bytes = reinterpret_cast<const uint8_t*>(instance);
    EXPECT_EQ(std::vector<uint8_t>(bytes + 16, bytes + 120), std::vector<uint8_t>(104, 0));
    EXPECT_EQ(t.transport.LiveContexts(), 1u);

    EXPECT_EQ(ftp->DestroyInstance(instance), EFI_SUCCESS);
    EXPECT_EQ(t.transport.LiveContexts(), 0u);
    EXPECT_EQ(t.board.Core().Pool().size(), blocks);
  });
}

TEST(FtpTransfer, OpenSocketsMakesTheDataSocketFirstAndStopsAtTheFirstFailure) {
  struct Case {
    unsigned failingCreate;  // 0: none
    bool dataSocket;
    bool controlSocket;
  };
  for (const Case c : {Case{0, true, true}, Case{1, false, false}, Case{2, true, false}}) {
    FtpTestBoard t;
    if (c.failingCreate != 0) {
      t.board.InjectedFaults().FailNth("SocketTransport.CreateSocket", c.failingCreate, EFI_OUT_OF_RESOURCES);
    }
    t.board.RunInBoot([&] {
      FTP_TRANSFER_PROTOCOL* ftp = t.Protocol();
      FTP_TRANSFER_INSTANCE* instance = nullptr;
      ASSERT_EQ(ftp->CreateInstance(&instance), EFI_SUCCESS);
      // Closing sockets that were never opened hands the transport null sockets.
      EXPECT_EQ(ftp->CloseSockets(instance), EFI_SUCCESS);
      EXPECT_EQ(ftp->OpenSockets(instance), c.failingCreate == 0 ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(instance->DataSocket != nullptr, c.dataSocket) << c.failingCreate;
      EXPECT_EQ(instance->ControlSocket != nullptr, c.controlSocket) << c.failingCreate;
      EXPECT_EQ(t.transport.LiveSockets(), size_t(c.dataSocket) + size_t(c.controlSocket));
      if (instance->ControlSocket != nullptr) {
        EXPECT_NE(instance->ControlSocket->Tcp4, nullptr);
        EXPECT_NE(instance->ControlSocket->Tcp4, instance->DataSocket->Tcp4);
      }
      EXPECT_EQ(ftp->CloseSockets(instance), EFI_SUCCESS);
      EXPECT_EQ(t.transport.LiveSockets(), 0u);
      ftp->DestroyInstance(instance);
    });
  }
}

// --- Sessions --------------------------------------------------------------------------------------

TEST(FtpTransferSession, DownloadChangesDirectoryOnlyWhenThePathHasOne) {
  struct Case {
    std::string path;
    Strings expected;
  };
  const ftptest::Login login;
  const Strings head = {"USER tester", "PASS " + login.password};
  const Strings tail = {"MLST image.bin", "TYPE I", "PASV", "RETR image.bin", "QUIT"};
  auto with = [&](Strings middle) {
    Strings all = head;
    all.insert(all.end(), middle.begin(), middle.end());
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  const Case cases[] = {
      {"image.bin", with({})},
      {"/image.bin", with({"CWD /"})},
      {"pub/fw/image.bin", with({"CWD pub/fw/"})},
  };
  for (const Case& c : cases) {
    ScriptedFtpServer server(Pattern(70000));
    uint16_t passivePort = 0;
    server.On("PASV", [&](Session& s, const std::string&) {
      passivePort = s.OpenPassive();
      s.Reply(s.PassiveReply());
    });
    server.Start();
    ScriptedBoard t;
    const Download d = t.Get(server.Port(), c.path);

    EXPECT_EQ(d.status, EFI_SUCCESS) << c.path;
    EXPECT_EQ(server.Commands(), c.expected) << c.path;
    EXPECT_EQ(d.poolBlockSize, server.File().size());
    EXPECT_TRUE(d.bytes == std::vector<uint8_t>(server.File().begin(), server.File().end())) << c.path;
    EXPECT_EQ(d.transferStatus, EFI_SUCCESS) << "the 226 reply was seen";
    EXPECT_TRUE(d.poolBalanced);
    ASSERT_EQ(t.transport.Connects().size(), 2u);
    EXPECT_EQ(t.transport.Connects()[0].port, server.Port());
    EXPECT_EQ(t.transport.Connects()[1].address, "127.0.0.1");
    EXPECT_EQ(t.transport.Connects()[1].port, passivePort);
    EXPECT_EQ(t.transport.PendingReceives(), 0u);
    EXPECT_FALSE(t.board.Log().Contains(login.password)) << "the password never reaches the log";
  }
}

TEST(FtpTransferSession, UnexpectedRepliesEndTheSession) {
  struct Case {
    const char* name;
    const char* verb;
    std::string reply;
    EFI_STATUS status;
    Strings verbs;        // what the server receives
    size_t connects = 1;  // the data connection is made before RETR
  };
  const Case cases[] = {
      {"service not available", "", "421 Too many connections.\r\n", EFI_ABORTED, {"QUIT"}},
      {"greeting of another code", "", "500 What?\r\n", EFI_ABORTED, {"QUIT"}},
      // A server that says it is ready later gets no wait: the greeting decides.
      {"ready later", "", "120 Ready in a moment.\r\n220 Ready.\r\n", EFI_ABORTED, {"QUIT"}},
      {"login without password", "USER", "230 Logged in without a password.\r\n", EFI_ABORTED, {"USER", "QUIT"}},
      {"login without password, in lines", "USER", "230-Welcome.\r\n230 Logged in.\r\n", EFI_ABORTED, {"USER", "QUIT"}},
      {"closing at the user name", "USER", "421 Service closing.\r\n", EFI_ABORTED, {"USER", "QUIT"}},
      {"password refused in lines", "PASS", "530-Login\r\n530 incorrect.\r\n", EFI_ABORTED, {"USER", "PASS", "QUIT"}},
      {"password refused", "PASS", "530 Login incorrect.\r\n", EFI_ABORTED, {"USER", "PASS", "QUIT"}},
      {"no such folder", "CWD", "550 No such directory.\r\n", EFI_ABORTED, {"USER", "PASS", "CWD", "QUIT"}},
      {"MLST rejected", "MLST", "500 Unknown command.\r\n", EFI_UNSUPPORTED, {"USER", "PASS", "CWD", "MLST"}},
      {"MLST not implemented", "MLST", "502 Not implemented.\r\n", EFI_UNSUPPORTED, {"USER", "PASS", "CWD", "MLST"}},
      {"no file to list", "MLST", "550 No such file.\r\n", EFI_UNSUPPORTED, {"USER", "PASS", "CWD", "MLST"}},
      {"a refusal that looks like a listing",
       "MLST",
       "550-Not here:\r\n size=10;type=file; file.bin\r\n550 End\r\n",
       EFI_UNSUPPORTED,
       {"USER", "PASS", "CWD", "MLST"}},
      {"a listing without a size",
       "MLST",
       "250-Listing\r\n type=file; file.bin\r\n250 End\r\n",
       EFI_UNSUPPORTED,
       {"USER", "PASS", "CWD", "MLST"}},
      {"binary refused",
       "TYPE",
       "504 Not implemented.\r\n",
       EFI_ABORTED,
       {"USER", "PASS", "CWD", "MLST", "TYPE", "QUIT"}},
      {"passive refused",
       "PASV",
       "425 No passive mode.\r\n",
       EFI_ABORTED,
       {"USER", "PASS", "CWD", "MLST", "TYPE", "PASV", "QUIT"}},
      {"passive without parentheses",
       "PASV",
       "227 Entering Passive Mode 127,0,0,1,4,1\r\n",
       EFI_ABORTED,
       {"USER", "PASS", "CWD", "MLST", "TYPE", "PASV", "QUIT"}},
      {"passive list too short",
       "PASV",
       "227 Entering Passive Mode (127,0,0,1,4).\r\n",
       EFI_ABORTED,
       {"USER", "PASS", "CWD", "MLST", "TYPE", "PASV", "QUIT"}},
      {"no such file",
       "RETR",
       "550 No such file.\r\n",
       EFI_ABORTED,
       {"USER", "PASS", "CWD", "MLST", "TYPE", "PASV", "RETR", "QUIT"},
       2},
  };
  for (const Case& c : cases) {
    ScriptedFtpServer server("0123456789");
    const std::string reply = c.reply;
    const auto answer = [reply](Session& s, const std::string&) { s.Reply(reply); };
    if (*c.verb == 0) {
      server.GreetWith(answer);
    } else {
      server.On(c.verb, answer);
    }
    server.Start();
    ScriptedBoard t;
    const Download d = t.Get(server.Port(), "fw/file.bin");

    EXPECT_EQ(d.status, c.status) << c.name;
    EXPECT_EQ(server.Verbs(), c.verbs) << c.name;
    EXPECT_TRUE(d.bufferNull) << c.name;
    EXPECT_TRUE(d.poolBalanced) << c.name;
    EXPECT_EQ(t.transport.Connects().size(), c.connects) << c.name;
    // A reply is complete at its final line: nothing more is waited for.
    EXPECT_TRUE(t.transport.TimedOutReceives().empty()) << c.name;
  }
}

// Every reply, the greeting and the final one included, is read to its final
// line, the line that starts with the first line's code and a blank, however
// many lines and pieces it comes in; that line decides.
TEST(FtpTransferSession, RepliesAreReadToTheirFinalLineWhateverTheirLinesAndPieces) {
  struct Case {
    const char* name;
    const char* verb;  // "" for the greeting, "final" for the reply after the data
    Strings pieces;    // each its own receive; "(P)" becomes the passive address
    EFI_STATUS status = EFI_SUCCESS;
    EFI_STATUS transferStatus = EFI_SUCCESS;
    bool waitsOut = false;  // a receive waits out its timeout
  };
  const std::string facts = " modify=20260101000000;size=10;type=file; f.bin\r\n";
  const Case cases[] = {
      {"greeting in lines", "", {"220-Welcome\r\n220-to the server\r\n220 Ready.\r\n"}},
      {"greeting in pieces", "", {"22", "0-Welcome\r\n2", "20 Re", "ady.\r", "\n"}},
      {"user name in lines", "USER", {"331-Password\r\n331 required.\r\n"}},
      {"user name in pieces", "USER", {"3", "31 Password required.\r\n"}},
      {"other codes and hyphens inside", "USER", {"331-x\r\n230 y\r\n331-z\r\n 331 q\r\n331 go on\r\n"}},
      {"password in lines", "PASS", {"230-Welcome.\r\n Read the rules.\r\n230 Logged in.\r\n"}},
      {"password in pieces", "PASS", {"230-Welcome.\r\n", "230", " Logged in.\r\n"}},
      {"password refused in pieces", "PASS", {"530-Login\r\n", "530 incorrect.\r\n"}, EFI_ABORTED, EFI_NOT_STARTED},
      {"folder in lines", "CWD", {"250-Changed\r\n250 ok\r\n"}},
      {"folder in pieces", "CWD", {"250 Dire", "ctory changed.\r\n"}},
      {"listing in more than three pieces", "MLST", {"250-Listing f.bin\r\n", " modify=1;\r\n", facts, "250 End\r\n"}},
      {"listing's final line cut after its text", "MLST", {"250-Listing f.bin\r\n" + facts + "250 End", "\r\n"}},
      {"listing's final line cut before its LF", "MLST", {"250-Listing f.bin\r\n" + facts + "250 End\r", "\n"}},
      {"listing's final line cut in its code", "MLST", {"250-Listing f.bin\r\n" + facts + "25", "0 End\r\n"}},
      {"listing's size in any case", "MLST", {"250-Listing f.bin\r\n SIZE=10;type=file; f.bin\r\n250 End\r\n"}},
      {"listing with a line like its end inside",
       "MLST",
       {"250-Listing f.bin\r\n250-End\r\n 250 End\r\n" + facts + "250 End\r\n"}},
      {"binary mode in lines", "TYPE", {"200-Binary\r\n200 ok\r\n"}},
      {"binary mode in pieces", "TYPE", {"200 Type", " set to I.\r\n"}},
      {"passive mode in lines", "PASV", {"227-Passive\r\n227 Entering Passive Mode (P).\r\n"}},
      {"passive mode in pieces", "PASV", {"227 Entering Passive Mo", "de (P).\r\n"}},
      {"retrieval in lines", "RETR", {"150-Opening\r\n150 data connection.\r\n"}},
      {"retrieval in pieces", "RETR", {"15", "0 Opening data connection.\r\n"}},
      {"final reply in lines", "final", {"226-Statistics\r\n226 Transfer complete.\r\n"}},
      {"final reply in pieces", "final", {"2", "26 Transfer", " complete.\r\n"}},
      {"final reply in lines and pieces", "final", {"226-Statistics\r\n22", "6 Transfer complete.\r", "\n"}},
      {"final reply that never ends",
       "final",
       {"226-So far so good\r\n226-\r\n", "451 bad\r\n226-\r\n"},
       EFI_SUCCESS,
       EFI_ABORTED,
       true},
      {"final failure in pieces", "final", {"45", "1 Local error.\r\n"}, EFI_SUCCESS, EFI_ABORTED},
  };
  for (const Case& c : cases) {
    ScriptedFtpServer server("0123456789");
    const std::string verb = c.verb;
    const auto send = [&c](Session& s, const std::string& passive = {}) {
      for (size_t i = 0; i < c.pieces.size(); ++i) {
        if (i != 0) s.Pause(100ms);
        std::string piece = c.pieces[i];
        if (const size_t at = piece.find("(P)"); at != std::string::npos) piece.replace(at, 3, passive);
        s.Reply(piece);
      }
    };
    if (verb.empty()) {
      server.GreetWith([&](Session& s, const std::string&) { send(s); });
    } else if (verb == "PASV") {
      server.On(verb, [&](Session& s, const std::string&) {
        const uint16_t port = s.OpenPassive();
        send(s, "(127,0,0,1," + std::to_string(port >> 8) + "," + std::to_string(port & 0xFF) + ")");
      });
    } else if (verb == "RETR" || verb == "final") {
      server.On("RETR", [&](Session& s, const std::string&) {
        if (verb == "RETR") {
          send(s);
        } else {
          s.Reply("150 Opening data connection.\r\n");
        }
        if (!s.AcceptData()) return;
        s.SendData(s.Server().File());
        s.CloseData();
        if (verb == "final") {
          send(s);
        } else {
          s.Reply("226 Transfer complete.\r\n");
        }
      });
    } else {
      server.On(verb, [&](Session& s, const std::string&) { send(s); });
    }
    server.Start();
    ScriptedBoard t;
    const Download d = t.Get(server.Port(), "pub/f.bin");

    EXPECT_EQ(d.status, c.status) << c.name;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(std::string(d.bytes.begin(), d.bytes.end()), server.File()) << c.name;
      EXPECT_EQ(server.Verbs(), (Strings{"USER", "PASS", "CWD", "MLST", "TYPE", "PASV", "RETR", "QUIT"})) << c.name;
      EXPECT_EQ(d.transferStatus, c.transferStatus) << c.name;
    } else {
      EXPECT_EQ(server.Verbs(), (Strings{"USER", "PASS", "QUIT"})) << c.name;
    }
    EXPECT_EQ(t.transport.PendingReceives(), 0u) << c.name;
    EXPECT_TRUE(d.poolBalanced) << c.name;
    EXPECT_EQ(t.transport.TimedOutReceives().size(), c.waitsOut ? 1u : 0u) << c.name;
  }
}

// A listing that never reaches its final line fails when the server goes
// quiet, and one that does not fit the command buffer fails at once.
TEST(FtpTransferSession, ListingWithoutItsFinalLineFails) {
  struct Case {
    const char* name;
    std::string listing;
    bool waitsOut;
  };
  const Case cases[] = {
      {"no final line", "250-Listing a.bin\r\n size=4;type=file; a.bin\r\n", true},
      {"a final line without its LF", "250-Listing a.bin\r\n size=4;type=file; a.bin\r\n250 End\r", true},
      {"a final line of another code", "250-Listing a.bin\r\n size=4;type=file; a.bin\r\n200 End\r\n", true},
      {"longer than the buffer", "250-Listing a.bin\r\n size=4;type=file; a.bin\r\n" + std::string(1100, ' '), false},
  };
  for (const Case& c : cases) {
    ScriptedFtpServer server("edge");
    server.On("MLST", [&](Session& s, const std::string&) { s.Reply(c.listing); });
    server.Start();
    ScriptedBoard t;
    const Download d = t.Get(server.Port(), "a.bin");
    EXPECT_EQ(d.status, EFI_UNSUPPORTED) << c.name;
    EXPECT_EQ(server.Verbs().back(), "MLST") << c.name;
    EXPECT_EQ(t.transport.TimedOutReceives().size(), c.waitsOut ? 1u : 0u) << c.name;
    EXPECT_TRUE(d.poolBalanced) << c.name;
  }
}

// A TCP stack may cut the server's stream at any byte. One session, with
// multi-line replies among its single-line ones, is run with its control
// stream cut at each byte in turn, from the greeting to the final reply, and
// the RETR reply and the final reply in one piece: the cut must change nothing.
TEST(FtpTransferSession, StreamCutAtAnyByteChangesNothing) {
  ScriptedFtpServer server(Pattern(3000));
  server.Greeting("220-Hi\r\n220 Ready\r\n");
  server.On("USER", [](Session& s, const std::string&) { s.Reply("331 Password?\r\n"); });
  server.On("PASS", [](Session& s, const std::string&) { s.Reply("230-Hello\r\n230 In\r\n"); });
  server.On("CWD", [](Session& s, const std::string&) { s.Reply("250 Ok\r\n"); });
  server.On("MLST", [](Session& s, const std::string&) { s.Reply("250-L\r\n size=3000;type=file; f\r\n250 End\r\n"); });
  server.On("TYPE", [](Session& s, const std::string&) { s.Reply("200 I\r\n"); });
  // Of one length whatever the port, so that an offset is the same place of
  // the stream in every session.
  server.On("PASV", [](Session& s, const std::string&) {
    const uint16_t port = s.OpenPassive();
    std::string reply = "227 (127,0,0,1," + std::to_string(port >> 8) + "," + std::to_string(port & 0xFF) + ")";
    reply.resize(26, '.');
    s.Reply(reply + "\r\n");
  });
  server.On("RETR", [](Session& s, const std::string&) {
    if (!s.AcceptData()) return;
    s.SendData(s.Server().File());
    s.CloseData();
    s.Reply("150-Data\r\n150 Go\r\n226-Done\r\n226 Ok\r\n");
  });
  server.Start();
  ScriptedBoard t;
  t.transport.KeepTraffic(true);
  const Strings verbs = {"USER", "PASS", "CWD", "MLST", "TYPE", "PASV", "RETR", "QUIT"};

  // The stream as the uncut session receives it, up to the final reply's end.
  const Download whole = t.Get(server.Port(), "d/f");
  ASSERT_EQ(whole.status, EFI_SUCCESS);
  ASSERT_EQ(whole.transferStatus, EFI_SUCCESS);
  std::string stream;
  ASSERT_EQ(t.transport.Connects().size(), 2u);
  for (const auto& piece : t.transport.Traffic(t.transport.Connects()[0].socket)) {
    if (!piece.sent) stream += piece.bytes;
  }
  const size_t end = stream.find("226 Ok\r\n");
  ASSERT_NE(end, std::string::npos) << stream;

  for (size_t cut = 1; cut <= end + std::strlen("226 Ok\r\n") - 1; ++cut) {
    t.transport.CutReceivedStream(server.Port(), cut);
    const size_t sessions = server.Sessions();
    const Download d = t.Get(server.Port(), "d/f");
    ASSERT_EQ(server.Sessions(), sessions + 1);
    EXPECT_EQ(d.status, EFI_SUCCESS) << "cut at " << cut << ": " << stream.substr(0, cut) << "|";
    EXPECT_EQ(d.transferStatus, EFI_SUCCESS) << "cut at " << cut << ": " << stream.substr(0, cut) << "|";
    EXPECT_TRUE(d.bytes == whole.bytes) << "cut at " << cut;
    const Strings all = server.Verbs();
    ASSERT_EQ(all.size(), verbs.size() * (sessions + 1)) << "cut at " << cut;
    EXPECT_EQ(Strings(all.end() - std::ptrdiff_t(verbs.size()), all.end()), verbs) << "cut at " << cut;
    EXPECT_TRUE(d.poolBalanced) << "cut at " << cut;
  }
  EXPECT_TRUE(t.transport.TimedOutReceives().empty());
  EXPECT_EQ(t.transport.PendingReceives(), 0u);
}

// The task priority each of the session's notifications runs at, seen where
// they end: the final reply's event is closed from its notification at the
// notify level (it must interrupt the data loop's callback-level work), the data
// connection's close token from a callback-level one.
std::vector<EFI_TPL>* gCloseEventTpls;
decltype(EFI_BOOT_SERVICES::CloseEvent) gRealCloseEvent;
EFI_STATUS EFIAPI RecordCloseEvent(EFI_EVENT event) {
  gCloseEventTpls->push_back(sim::Board::Active().Core().Tpl());
  return gRealCloseEvent(event);
}

TEST(FtpTransferSession, FinalReplyIsNotedAtTheNotifyLevel) {
  ScriptedFtpServer server(Pattern(3000));
  server.Start();
  ScriptedBoard t;
  std::vector<EFI_TPL> tpls;
  gCloseEventTpls = &tpls;
  EFI_BOOT_SERVICES* bs = t.Services();
  gRealCloseEvent = bs->CloseEvent;
  bs->CloseEvent = RecordCloseEvent;
  const Download d = t.Get(server.Port(), "a.bin");
  bs->CloseEvent = gRealCloseEvent;
  gCloseEventTpls = nullptr;
  ASSERT_EQ(d.status, EFI_SUCCESS);
  EXPECT_EQ(d.transferStatus, EFI_SUCCESS);
  std::sort(tpls.begin(), tpls.end());
  EXPECT_EQ(tpls, (std::vector<EFI_TPL>{facts::kTplCallback, facts::kTplNotify}))
      << "one close from the data connection's notification, one from the final reply's";
}

// Receives the driver posts on the control connection's TCP4 protocol: the
// completion event of each token.
std::vector<EFI_EVENT>* gPostedReceiveEvents;
decltype(EFI_TCP4_PROTOCOL::Receive) gRealTcp4Receive;
EFI_STATUS EFIAPI RecordTcp4Receive(EFI_TCP4_PROTOCOL* self, EFI_TCP4_IO_TOKEN* token) {
  gPostedReceiveEvents->push_back(token != nullptr ? token->CompletionToken.Event : nullptr);
  return gRealTcp4Receive(self, token);
}

// The final reply's event cannot be made: no receive goes to the TCP driver
// (a token without its event is one it refuses), and the download ends on the
// transport failure path: no QUIT, the transfer marked aborted, nothing held.
TEST(FtpTransferSession, FinalReplyEventThatCannotBeMadeEndsTheDownloadWithoutAReceive) {
  struct Case {
    const char* name;
    EFI_STATUS status;
  };
  for (const Case failure :
       {Case{"out of resources", EFI_OUT_OF_RESOURCES}, Case{"invalid parameter", EFI_INVALID_PARAMETER}}) {
    ScriptedFtpServer server(Pattern(3000));
    server.Start();
    ScriptedBoard t;
    std::vector<EFI_EVENT> posted;
    unsigned eventsBefore = 0;
    EFI_TCP4_PROTOCOL* tcp4 = nullptr;
    t.beforeGetFile = [&](FTP_TRANSFER_INSTANCE* instance) {
      // The session's first event is the final reply's.
      eventsBefore = t.board.InjectedFaults().Calls("CreateEvent");
      t.board.InjectedFaults().FailNth("CreateEvent", eventsBefore + 1, failure.status);
      tcp4 = instance->ControlSocket->Tcp4;
      gPostedReceiveEvents = &posted;
      gRealTcp4Receive = tcp4->Receive;
      tcp4->Receive = RecordTcp4Receive;
    };
    const Download d = t.Get(server.Port(), "a.bin", nullptr, nullptr, ftptest::Login{},
                             [&](FTP_TRANSFER_INSTANCE*) { tcp4->Receive = gRealTcp4Receive; });
    gPostedReceiveEvents = nullptr;

    EXPECT_EQ(d.status, EFI_UNSUPPORTED) << failure.name;
    EXPECT_EQ(d.transferStatus, EFI_ABORTED) << failure.name;
    EXPECT_EQ(t.board.InjectedFaults().Calls("CreateEvent"), eventsBefore + 1) << "the failed one only";
    EXPECT_TRUE(posted.empty()) << failure.name << ": " << posted.size() << " receive(s) posted, the first with event "
                                << (posted.empty() ? nullptr : posted[0]);
    EXPECT_EQ(t.transport.PendingReceives(), 0u) << failure.name;
    EXPECT_EQ(server.Verbs(), (Strings{"USER", "PASS", "MLST", "TYPE", "PASV", "RETR"})) << failure.name;
    EXPECT_TRUE(d.poolBalanced) << failure.name;
  }
}

TEST(FtpTransferSession, ZeroByteFileStillSendsRetrAndReceivesNothing) {
  ScriptedFtpServer server("");
  server.Start();
  ScriptedBoard t;
  gProgressCalls.clear();
  FTP_TRANSFER_PROGRESS progress{99, 99};
  const Download d = t.Get(server.Port(), "empty.bin", &progress, RecordProgress);

  EXPECT_EQ(d.status, EFI_SUCCESS);
  EXPECT_FALSE(d.bufferNull) << "a block of size 0 is still a buffer";
  EXPECT_EQ(d.poolBlockSize, 0u);
  EXPECT_EQ(server.Verbs(), (Strings{"USER", "PASS", "MLST", "TYPE", "PASV", "RETR", "QUIT"}));
  EXPECT_EQ(progress.Total, 0u);
  EXPECT_EQ(progress.Received, 0u);
  EXPECT_TRUE(gProgressCalls.empty());
  EXPECT_TRUE(d.poolBalanced);
}

// Some servers keep the data connection open after the last byte until the
// client closes it; others end it themselves and call the transfer aborted when
// the client closes first. An empty file brings nothing to wait for, whenever
// the final reply comes; after a file with data the driver waits for the
// server to end the connection, but only until the final reply is in, and then
// closes it itself. The transport counts in seconds here, so a driver that
// waited out its data timeout (30 s) would outlast the server's patience
// (kServerWait, 10 s), and the server would be the one to close.
TEST(FtpTransferSession, DataConnectionIsClosedOnceTheFileIsInWithoutWaitingOutTheTimeout) {
  struct Case {
    const char* name;
    size_t size;
    bool finalReplyFirst;
    std::chrono::milliseconds patience;  // how long the server holds the data connection open
    bool closedByClient;
  };
  const Case cases[] = {
      {"empty file, 226 while open", 0, true, ftptest::kServerWait, true},
      {"empty file, 226 after the close", 0, false, ftptest::kServerWait, true},
      {"3000 bytes, 226 while open", 3000, true, ftptest::kServerWait, true},
      {"3000 bytes, the server ends the connection", 3000, false, 300ms, false},
  };
  for (const Case& c : cases) {
    ScriptedFtpServer server(Pattern(c.size));
    std::atomic<bool> closedByClient{false};
    server.On("RETR", [&](Session& s, const std::string&) {
      s.Reply("150 Opening data connection.\r\n");
      if (!s.AcceptData()) return;
      s.SendData(s.Server().File());
      if (c.finalReplyFirst) s.Reply("226 Transfer complete.\r\n");
      closedByClient = s.WaitForDataClose(c.patience);
      s.CloseData();
      if (!c.finalReplyFirst) s.Reply("226 Transfer complete.\r\n");
    });
    server.Start();
    FtpTestBoard t;
    const Download d = t.Get(server.Port(), "pub/f.bin");

    EXPECT_EQ(d.status, EFI_SUCCESS) << c.name;
    EXPECT_EQ(std::string(d.bytes.begin(), d.bytes.end()), server.File()) << c.name;
    EXPECT_EQ(server.Verbs().back(), "QUIT") << c.name;
    EXPECT_EQ(closedByClient, c.closedByClient) << c.name << ": who closed the data connection";
    EXPECT_EQ(d.transferStatus, EFI_SUCCESS) << c.name;
    EXPECT_EQ(t.transport.PendingReceives(), 0u) << c.name;
    EXPECT_TRUE(d.poolBalanced) << c.name;
  }
}

TEST(FtpTransferSession, ProgressCallbackRunsOncePerChunkWithOrWithoutARecord) {
  const std::string file = Pattern(3 * 40000);
  for (const bool withRecord : {true, false}) {
    ScriptedFtpServer server(file);
    server.On("RETR", [](Session& s, const std::string&) {
      s.Reply("150 Opening data connection.\r\n");
      if (!s.AcceptData()) return;
      const std::string& f = s.Server().File();
      for (size_t part = 0; part < 3; ++part) {
        s.SendData(std::string_view(f).substr(part * 40000, 40000));
        s.Pause(100ms);  // at least one receive per part
      }
      s.CloseData();
      s.Reply("226 Transfer complete.\r\n");
    });
    server.Start();
    ScriptedBoard t;
    gProgressCalls.clear();
    FTP_TRANSFER_PROGRESS progress{};
    const Download d = t.Get(server.Port(), "big.bin", withRecord ? &progress : nullptr, RecordProgress);

    ASSERT_EQ(d.status, EFI_SUCCESS);
    EXPECT_EQ(d.bytes.size(), file.size());
    ASSERT_GE(gProgressCalls.size(), 3u);
    UINT32 last = 0;
    for (const ProgressCall& call : gProgressCalls) {
      if (withRecord) {
        EXPECT_EQ(call.record, &progress);
        EXPECT_EQ(call.total, file.size());
        EXPECT_GT(call.received, last) << "each call follows a chunk";
        last = call.received;
      } else {
        EXPECT_EQ(call.record, nullptr);
      }
    }
    if (withRecord) {
      EXPECT_EQ(last, file.size());
    }
  }
}

// The final reply comes on the control connection while data still flows.
TEST(FtpTransferSession, FinalReplyOtherThan226StopsTheTransferUnlessAllDataIsIn) {
  const std::string file = Pattern(60000);
  struct Case {
    const char* name;
    bool beforeLastByte;
    EFI_STATUS status;
    bool inPieces = false;  // the reply comes in two pieces, data between them
    bool tooLong = false;   // a "226 " that does not fit the command buffer
  };
  for (const Case c : {Case{"before the last byte", true, EFI_UNSUPPORTED},
                       Case{"before the last byte, in pieces", true, EFI_UNSUPPORTED, true},
                       Case{"before the last byte, longer than the buffer", true, EFI_UNSUPPORTED, false, true},
                       Case{"after the last byte", false, EFI_SUCCESS}}) {
    ScriptedFtpServer server(file);
    server.On("RETR", [&](Session& s, const std::string&) {
      s.Reply("150 Opening data connection.\r\n");
      if (!s.AcceptData()) return;
      const std::string_view f(s.Server().File());
      if (c.beforeLastByte) {
        s.SendData(f.substr(0, 20000));
        s.Pause(150ms);
        if (c.inPieces) {
          s.Reply("42");
          s.Pause(150ms);
          s.SendData(f.substr(20000, 100));
          s.Pause(150ms);
          s.Reply("6 Transfer aborted.\r\n");
        } else if (c.tooLong) {
          s.Reply("226 " + std::string(1100, '.') + "\r\n");
        } else {
          s.Reply("426 Transfer aborted.\r\n");
        }
        s.Pause(200ms);
        const size_t sent = c.inPieces ? 20100 : 20000;
        s.SendData(f.substr(sent, 20000));
        // The rest comes too late for a driver that stopped at the reply.
        s.Pause(1500ms);
        s.SendData(f.substr(sent + 20000));
      } else {
        s.SendData(f);
        s.CloseData();
        s.Pause(100ms);
        s.Reply("451 Local error in processing.\r\n");
      }
      s.CloseData();
    });
    server.Start();
    ScriptedBoard t;
    const Download d = t.Get(server.Port(), "f.bin");
    EXPECT_EQ(d.status, c.status) << c.name;
    EXPECT_EQ(d.transferStatus, EFI_ABORTED) << c.name;
    EXPECT_EQ(d.bufferNull, c.status != EFI_SUCCESS) << c.name;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(std::string(d.bytes.begin(), d.bytes.end()), file);
    }
    EXPECT_TRUE(d.poolBalanced) << c.name;
    EXPECT_EQ(t.transport.PendingReceives(), 0u) << c.name;
  }
}

// Servers answer RETR with "150 " or, when the data connection is already
// there, "125 "; after a short transfer the final reply often arrives in the
// same piece, or its start does.
TEST(FtpTransferSession, RetrReplyMayCarryTheFinalReplyAlong) {
  struct Case {
    const char* name;
    std::string replies;  // sent after the data, in one piece
    std::string rest;     // sent a moment later, if anything
    EFI_STATUS transferStatus;
  };
  const Case cases[] = {
      {"125 and 226", "125 Data connection already open.\r\n226 Transfer complete.\r\n", "", EFI_SUCCESS},
      {"150 and 226", "150 Opening data connection.\r\n226 Transfer complete.\r\n", "", EFI_SUCCESS},
      {"150 and the start of 226", "150 Opening data connection.\r\n226 Tran", "sfer complete.\r\n", EFI_SUCCESS},
      {"150 and the start of 451", "150 Opening data connection.\r\n451 Lo", "cal error.\r\n", EFI_ABORTED},
      {"150 and 451", "150 Opening data connection.\r\n451 Local error.\r\n", "", EFI_ABORTED},
      {"125 alone", "125 Data connection already open.\r\n", "", EFI_ABORTED},  // no final reply ever
  };
  for (const Case& c : cases) {
    ScriptedFtpServer server(Pattern(2000));
    server.On("RETR", [&c](Session& s, const std::string&) {
      if (!s.AcceptData()) return;
      s.SendData(s.Server().File());
      s.CloseData();
      s.Reply(c.replies);
      if (!c.rest.empty()) {
        s.Pause(200ms);
        s.Reply(c.rest);
      }
    });
    server.Start();
    ScriptedBoard t;
    const Download d = t.Get(server.Port(), "f.bin");
    EXPECT_EQ(d.status, EFI_SUCCESS) << c.name;
    EXPECT_EQ(std::string(d.bytes.begin(), d.bytes.end()), server.File()) << c.name;
    EXPECT_EQ(d.transferStatus, c.transferStatus) << c.name;
    EXPECT_EQ(t.transport.PendingReceives(), 0u) << c.name;
    EXPECT_EQ(server.Verbs().back(), "QUIT") << c.name;
  }
}

TEST(FtpTransferSession, DataThatStopsShortOrRunsOverFailsWithoutQuit) {
  struct Case {
    const char* name;
    size_t sent;  // bytes the server sends of the 5000 announced
  };
  for (const Case c : {Case{"connection closed early", 2500}, Case{"more than announced", 5001},
                       Case{"far more than announced", 40000}}) {
    ScriptedFtpServer server(Pattern(c.sent));
    server.Announce(5000);
    server.On("RETR", [](Session& s, const std::string&) {
      s.Reply("150 Opening data connection.\r\n");
      if (!s.AcceptData()) return;
      s.SendData(s.Server().File());
      s.CloseData();
      // The final reply comes after the driver has given up: it must find no
      // receive left pointing at a buffer that is gone.
      s.Pause(300ms);
      s.Reply("226 Transfer complete.\r\n");
    });
    server.Start();
    ScriptedBoard t;
    EFI_STATUS seenTransferStatus = EFI_NOT_STARTED;
    const Download d = t.Get(server.Port(), "f.bin", nullptr, nullptr, {}, [&](FTP_TRANSFER_INSTANCE* instance) {
      seenTransferStatus = instance->TransferStatus;
      EXPECT_EQ(t.transport.PendingReceives(), 0u) << c.name;
      // Let the late reply arrive and run the network: nothing may complete.
      const auto until = std::chrono::steady_clock::now() + 500ms;
      while (std::chrono::steady_clock::now() < until) {
        t.transport.Network().Poll();
        std::this_thread::sleep_for(10ms);
      }
    });
    EXPECT_EQ(d.status, EFI_UNSUPPORTED) << c.name;
    EXPECT_TRUE(d.bufferNull) << c.name;
    EXPECT_EQ(seenTransferStatus, EFI_ABORTED) << c.name << ": the cancelled receive";
    EXPECT_EQ(server.Verbs().back(), "RETR") << c.name;
    EXPECT_TRUE(d.poolBalanced) << c.name;
  }
}

TEST(FtpTransferSession, FinalReplyThatNeverComesIsCancelledBeforeItsBufferGoes) {
  ScriptedFtpServer server(Pattern(4096));
  server.On("RETR", [](Session& s, const std::string&) {
    s.Reply("150 Opening data connection.\r\n");
    if (!s.AcceptData()) return;
    s.SendData(s.Server().File());
    s.CloseData();
  });
  server.On("QUIT", [](Session&, const std::string&) {});  // silence
  server.Start();
  ScriptedBoard t;
  const Download d = t.Get(server.Port(), "f.bin");
  EXPECT_EQ(d.status, EFI_SUCCESS) << "every byte came";
  EXPECT_EQ(d.transferStatus, EFI_ABORTED);
  EXPECT_EQ(t.transport.PendingReceives(), 0u);
  EXPECT_TRUE(d.poolBalanced);
}

TEST(FtpTransferSession, DataConnectionGoesToTheControlServerWhateverHostThePassiveReplyNames) {
  // Only loopback hosts: a driver that followed the reply must not reach out.
  for (const std::string host : {"127,0,0,2", "127,1,2,3", "127,0,0,1"}) {
    ScriptedFtpServer server(Pattern(3000));
    uint16_t passivePort = 0;
    server.On("PASV", [&](Session& s, const std::string&) {
      passivePort = s.OpenPassive();
      s.Reply(s.PassiveReply(host));
    });
    server.Start();
    ScriptedBoard t;
    const Download d = t.Get(server.Port(), "f.bin");
    EXPECT_EQ(d.status, EFI_SUCCESS) << host;
    ASSERT_EQ(t.transport.Connects().size(), 2u) << host;
    EXPECT_EQ(t.transport.Connects()[1].address, "127.0.0.1") << host;
    EXPECT_EQ(t.transport.Connects()[1].port, passivePort) << host;
  }
}

TEST(FtpTransferSession, TextsThatDoNotFitTheCommandBufferAreRefusedBeforeConnecting) {
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    std::string path;
  };
  // With a 128-byte buffer "PASS " + 120 characters + CR LF + NUL just fits.
  const Case cases[] = {
      {"user name", std::string(121, 'u'), "pw", "f.bin"},
      {"password", "tester", std::string(121, 'p'), "f.bin"},
      {"file name", "tester", "pw", "dir/" + std::string(121, 'f')},
      {"folder", "tester", "pw", std::string(121, 'd') + "/f.bin"},
      {"path part over 255", "tester", "pw", std::string(300, 'd') + "/f.bin"},
  };
  for (const Case& c : cases) {
    ScriptedFtpServer server("x");
    server.Start();
    ScriptedBoard t;
    t.transport.SetBufferSize(128);
    const Download d = t.Get(server.Port(), c.path, nullptr, nullptr, {c.user, c.password});
    EXPECT_EQ(d.status, EFI_INVALID_PARAMETER) << c.name;
    EXPECT_TRUE(d.bufferNull) << c.name;
    EXPECT_TRUE(t.transport.Connects().empty()) << c.name;
    EXPECT_EQ(server.Sessions(), 0u) << c.name;
    EXPECT_TRUE(d.poolBalanced) << c.name;
  }
  // One character less fits.
  ScriptedFtpServer server("x");
  server.Start();
  ScriptedBoard t;
  t.transport.SetBufferSize(128);
  EXPECT_EQ(t.Get(server.Port(), "f.bin", nullptr, nullptr, {"tester", std::string(120, 'p')}).status, EFI_SUCCESS);
}

// A line break in a caller's text would let it append commands of its own
// choosing (here a DELE) to the session; the server must see nothing at all.
TEST(FtpTransferSession, TextsWithALineBreakAreRefusedBeforeConnecting) {
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    std::string path;
  };
  const Case cases[] = {
      {"CR LF in the user name", "tester\r\nDELE f.bin", "pw", "f.bin"},
      {"CR at the end of the user name", "tester\r", "pw", "f.bin"},
      {"LF in the password", "tester", "pw\nDELE f.bin", "f.bin"},
      {"CR in the folder", "tester", "pw", "pub\r/f.bin"},
      {"CR LF in the file name", "tester", "pw", "pub/f.bin\r\nDELE f.bin"},
      {"LF in a path without folder", "tester", "pw", "f.bin\n"},
  };
  for (const Case& c : cases) {
    ScriptedFtpServer server("x");
    server.Start();
    ScriptedBoard t;
    const Download d = t.Get(server.Port(), c.path, nullptr, nullptr, {c.user, c.password});
    EXPECT_EQ(d.status, EFI_INVALID_PARAMETER) << c.name;
    EXPECT_TRUE(d.bufferNull) << c.name;
    EXPECT_TRUE(t.transport.Connects().empty()) << c.name;
    EXPECT_EQ(server.Sessions(), 0u) << c.name;
    EXPECT_TRUE(server.Commands().empty()) << c.name;
    EXPECT_TRUE(d.poolBalanced) << c.name;
  }
  // The same server and board take a clean login and path.
  ScriptedFtpServer server("x");
  server.Start();
  ScriptedBoard t;
  EXPECT_EQ(t.Get(server.Port(), "pub/f.bin", nullptr, nullptr, {"tester", "pw"}).status, EFI_SUCCESS);
  EXPECT_EQ(server.Verbs().front(), "USER");
}

TEST(FtpTransferSession, ReplyLongerThanTheCommandBufferIsAnError) {
  struct Case {
    const char* name;
    const char* verb;
    std::string reply;
  };
  const std::string longName(100, 'n');
  const Case cases[] = {
      {"one reply line", "USER", "331 " + std::string(100, '.') + "\r\n"},
      {"a listing", "MLST", ScriptedFtpServer::ListingFor(longName, 1)},
  };
  for (const Case& c : cases) {
    ScriptedFtpServer server("x");
    const std::string reply = c.reply;
    server.On(c.verb, [reply](Session& s, const std::string&) { s.Reply(reply); });
    server.Start();
    ScriptedBoard t;
    t.transport.SetBufferSize(64);
    const Download d = t.Get(server.Port(), "f.bin");
    EXPECT_EQ(d.status, EFI_UNSUPPORTED) << c.name;
    EXPECT_TRUE(d.poolBalanced) << c.name;
  }
}

TEST(FtpTransferSession, ServerThatGoesQuietFailsAtTheTimeout) {
  ScriptedFtpServer server("x");
  server.On("PASS", [](Session&, const std::string&) {});  // never answers
  server.Start();
  ScriptedBoard t;
  const auto start = std::chrono::steady_clock::now();
  const Download d = t.Get(server.Port(), "f.bin");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(d.status, EFI_UNSUPPORTED);
  // The control receive waits 20 units: it did wait, and it did stop.
  EXPECT_GE(waited, 20 * kTestUnit);
  // The board's clock ran on meanwhile, as its timers would see it.
  EXPECT_GE(t.board.Nanoseconds(), uint64_t(std::chrono::nanoseconds(20 * kTestUnit).count()));
  EXPECT_TRUE(d.poolBalanced);
}

TEST(FtpTransferSession, InstanceCanDownloadAgainOnItsOpenSockets) {
  ScriptedFtpServer server(Pattern(5000));
  server.Start();
  ScriptedBoard t;
  t.board.RunInBoot([&] {
    FTP_TRANSFER_PROTOCOL* ftp = t.Protocol();
    FTP_TRANSFER_INSTANCE* instance = nullptr;
    ASSERT_EQ(ftp->CreateInstance(&instance), EFI_SUCCESS);
    const ftptest::Login login;
    instance->ServerAddress = ftptest::Loopback();
    instance->ServerPort = server.Port();
    instance->UserName = login.user.c_str();
    instance->Password = login.password.c_str();
    ASSERT_EQ(ftp->OpenSockets(instance), EFI_SUCCESS);
    for (int round = 0; round < 2; ++round) {
      void* buffer = nullptr;
      ASSERT_EQ(ftp->GetFile(instance, "a/f.bin", &buffer, nullptr, nullptr), EFI_SUCCESS) << round;
      EXPECT_EQ(std::string(static_cast<const char*>(buffer), 5000), server.File());
      t.Services()->FreePool(buffer);
    }
    ftp->CloseSockets(instance);
    ftp->DestroyInstance(instance);
  });
  EXPECT_EQ(server.Sessions(), 2u);
}

}  // namespace
