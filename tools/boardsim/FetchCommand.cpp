/*
 * Downloads one file from an FTP server by running FtpTransferDxe on the simulated board, with
 * real sockets beneath it. RunFetch settles the URL, password, buffer size and output name before
 * it builds the board, so a bad option costs no connection. Then it boots the driver and lets
 * GetFile report through a callback that feeds the progress bar and the output file. The transport
 * records the control connection; Dialogue cuts that record into commands and replies, which serve
 * both the log and Diagnose. Diagnose turns a failed download into a sentence about the step that
 * broke.
 */
#include "FetchCommand.h"

#include <Protocol/FtpTransfer.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <string>
#include <vector>

#include "FtpUrl.h"
#include "PasswordPrompt.h"
#include "ProgressBar.h"
#include "StreamedOutput.h"
#include "board/Board.h"
#include "core/StatusText.h"
#include "modules/SocketTransport.h"

namespace {

// The bar and the output file of the download in progress, for the driver's
// callback.
ProgressBar* gProgressBar = nullptr;
StreamedOutput* gOutput = nullptr;

// The callback gets nothing but the progress record, so the bar and the file reach it through the
// two globals. They are set only around GetFile, and either may be null.
void EFIAPI ReportProgress(FTP_TRANSFER_PROGRESS* progress) {
  if (progress == nullptr) return;
  if (gOutput != nullptr) gOutput->CatchUp(progress->Received);
  if (gProgressBar != nullptr) gProgressBar->Draw(progress->Received, progress->Total, false);
}

// One command on the control connection and what the server said to it, as
// the board's TCP stand-in carried them; the greeting has no command.
struct Exchange {
  std::string command;             // without its CR LF
  std::vector<std::string> lines;  // the reply's lines, without their line ends
  bool complete = false;           // its final line ("ddd ") is among them
};

std::string WithoutLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// Asks for a fourth character as well, so that callers may read line[3], which is a space on a
// final line and '-' on one with more to follow. A bare "220" does not count.
bool StartsWithCode(const std::string& line) {
  return line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
         std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2]));
}

// Without a space, find gives npos and the whole command is the verb. Upper case makes the
// comparisons independent of how it was sent: "retr a.bin" gives "RETR".
std::string Verb(const std::string& command) {
  std::string verb = command.substr(0, command.find(' '));
  for (char& c : verb) c = char(std::toupper(static_cast<unsigned char>(c)));
  return verb;
}

// The control connection's traffic cut into exchanges: every line sent opens
// one, every line received belongs to the last one opened.
std::vector<Exchange> Dialogue(const std::vector<sim::SocketTransport::TrafficPiece>& traffic) {
  // Starts with one exchange without a command, for the greeting. So back() is valid from the
  // first piece on, and the result is never empty.
  std::vector<Exchange> exchanges(1);
  std::string received;  // of the current exchange, lines not yet split off
  // Moves lines from received into the current exchange. With all false an unfinished tail waits
  // for the next piece: "220 Rea" and then "dy\r\n" become one line. With all true the tail is
  // taken as it is.
  auto takeLines = [&](bool all) {
    size_t lf;
    while ((lf = received.find('\n')) != std::string::npos || (all && !received.empty())) {
      const size_t end = lf == std::string::npos ? received.size() : lf + 1;
      Exchange& e = exchanges.back();
      e.lines.push_back(WithoutLineEnd(received.substr(0, end)));
      received.erase(0, end);
      const std::string& line = e.lines.back();
      const std::string& first = e.lines.front();
      // A reply is complete at a line with a code and a space, if it is the first line or closes a
      // multi-line reply with the same code: "250-Listing" ends at "250 End", not at "226 Done". A
      // line cut off before its LF never completes a reply.
      if (lf != std::string::npos && StartsWithCode(line) && line[3] == ' ' &&
          (e.lines.size() == 1 || (first[3] == '-' && line.compare(0, 3, first, 0, 3) == 0))) {
        e.complete = true;
      }
    }
  };
  for (const auto& piece : traffic) {
    if (!piece.sent) {
      received += piece.bytes;
      takeLines(false);
      continue;
    }
    // What is left of the old reply must be taken before the next exchange is opened, or it would
    // be counted as an answer to the new command.
    takeLines(true);
    std::string sent = piece.bytes;
    size_t lf;
    // One piece may carry several commands, and each opens its own exchange; a tail without LF
    // opens one too.
    while ((lf = sent.find('\n')) != std::string::npos || !sent.empty()) {
      const size_t end = lf == std::string::npos ? sent.size() : lf + 1;
      exchanges.push_back({WithoutLineEnd(sent.substr(0, end)), {}, false});
      sent.erase(0, end);
    }
  }
  // Keeps a last line that was cut off, so that the log and the diagnosis can show it, though it
  // leaves the exchange incomplete.
  takeLines(true);
  return exchanges;
}

// A line as --log shows it: the password never.
std::string Shown(const std::string& command) {
  // The first five characters are the verb and its space: "PASS abc" is shown as "PASS ****". The
  // stars do not tell the length.
  return Verb(command) == "PASS" ? command.substr(0, 5) + "****" : command;
}

// Searches from the end, because one command can draw several replies: after "150 Opening" and
// "226 Done" it gives the 226 line. If no line is final it gives the last one, or an empty string
// when nothing came.
std::string LastFinalLine(const Exchange& e) {
  for (auto it = e.lines.rbegin(); it != e.lines.rend(); ++it) {
    if (StartsWithCode(*it) && (*it)[3] == ' ') return *it;
  }
  return e.lines.empty() ? std::string() : e.lines.back();
}

// Empty for a line without a code, so it matches none of the codes Diagnose compares with.
std::string Code(const std::string& line) { return StartsWithCode(line) ? line.substr(0, 3) : std::string(); }

// Starts from the general status text and puts plainer words in its place for the three usual
// network failures.
std::string ConnectFailure(const sim::SocketTransport::ConnectRecord& c) {
  std::string why = sim::StatusText(c.status);
  if (c.status == EFI_CONNECTION_REFUSED) why = "connection refused";
  if (c.status == EFI_TIMEOUT) why = "no answer";
  if (c.status == EFI_NOT_FOUND) why = "no route to the host";
  return c.address + ":" + std::to_string(c.port) + ": " + why;
}

// What went wrong, named as the step that failed and the server's last reply,
// from what the transport saw.
std::string Diagnose(const sim::SocketTransport& transport, const std::vector<Exchange>& dialogue, uint32_t bufferSize,
                     const FTP_TRANSFER_PROGRESS& progress) {
  const auto& connects = transport.Connects();
  // This return also guards the index below: RunFetch leaves the dialogue empty when nothing
  // connected, and size() - 1 would wrap around.
  if (connects.empty()) return "the download did not start";
  if (EFI_ERROR(connects[0].status)) return "cannot connect to the server at " + ConnectFailure(connects[0]);
  // After a refusal the driver says QUIT: the step that failed is the one before.
  size_t at = dialogue.size() - 1;
  if (at > 0 && Verb(dialogue[at].command) == "QUIT") --at;
  const Exchange& e = dialogue[at];
  const std::string verb = e.command.empty() ? "" : Verb(e.command);
  const std::string reply = LastFinalLine(e);
  const std::string code = Code(reply);
  const std::string what = verb.empty() ? "the greeting" : "the reply to " + verb;
  // The first connection is the control connection and the second carries the data. The data
  // connection is looked at before the reply, as its failure explains more than what the server
  // said to RETR.
  if (verb == "RETR" && connects.size() >= 2 && EFI_ERROR(connects[1].status)) {
    return "cannot open the data connection to " + ConnectFailure(connects[1]);
  }
  if (!e.complete) {
    size_t bytes = 0;
    // The stored lines have lost their CR LF, so two bytes are added for each to get back the size
    // the reply took in the buffer.
    for (const std::string& line : e.lines) bytes += line.size() + 2;
    if (bytes + 1 >= bufferSize) {
      return what + " does not fit the command buffer of " + std::to_string(bufferSize) +
             " bytes; give a larger --buffer-size";
    }
    if (verb == "RETR" && (code == "150" || code == "125")) {
      return "the transfer ended without the server's final reply after " + std::to_string(progress.Received) + " of " +
             std::to_string(progress.Total) + " bytes";
    }
    // Tells a server that kept silent from one that hung up: only a receive that timed out on the
    // control socket counts as silence.
    const bool silent = std::any_of(transport.TimedOutReceives().begin(), transport.TimedOutReceives().end(),
                                    [&](const auto& r) { return r.socket == connects[0].socket; });
    if (verb.empty()) return silent ? "the server sent no greeting in time" : "the server closed the connection";
    return std::string(silent ? "the server did not answer " : "the server closed the connection at ") + verb;
  }
  if (verb.empty()) return "the server refused the connection: " + reply;
  if (verb == "USER" && code == "230")
    return "the server logged in without a password, which the driver refuses: " + reply;
  if (verb == "USER" || verb == "PASS") return "the server refused the login: " + reply;
  if (verb == "CWD") return "the server has no such folder: " + reply;
  if (verb == "MLST") {
    if (code == "550") return "the server has no such file: " + reply;
    if (code == "500" || code == "502") {
      return "the server does not support MLST, which tells the driver the file's size: " + reply;
    }
    // The server accepted MLST, yet the driver stopped there, so what it lacked was in the listing
    // itself.
    if (code == "250") return "the server's listing gives no size for the file: " + reply;
    return "the server refused to list the file: " + reply;
  }
  if (verb == "TYPE") return "the server refused binary mode: " + reply;
  if (verb == "PASV") {
    if (code == "227") return "the server's passive reply holds no address: " + reply;
    return "the server refused passive mode: " + reply;
  }
  if (verb == "RETR") {
    const std::string first = Code(e.lines.front());
    if (code == "550") return "the server has no such file: " + reply;
    // The latest final line is still the preliminary reply, so no closing one followed it, and the
    // byte counts are the best account of what happened.
    if (code == "150" || code == "125") {
      return "the data connection ended after " + std::to_string(progress.Received) + " of " +
             std::to_string(progress.Total) + " bytes";
    }
    // The transfer was announced and then ended in another reply, both in the RETR exchange: "150
    // Opening" followed by "426 Aborted" is reported with the 426 line.
    if (first == "150" || first == "125") {
      return "the transfer failed after " + std::to_string(progress.Received) + " of " +
             std::to_string(progress.Total) + " bytes: " + reply;
    }
    return "the server refused the download: " + reply;
  }
  return "the server's last reply: " + reply;
}

// The longest command the driver will send for this URL, with its CR LF and
// NUL: the command buffer must hold it.
size_t LongestCommand(const FtpUrl& url) {
  const size_t slash = url.path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : url.path.substr(0, slash + 1);
  const std::string file = slash == std::string::npos ? url.path : url.path.substr(slash + 1);
  // For user anonymous, password "anonymous@" and path pub/a.bin the lengths are 14, 15, 8 ("CWD
  // pub/"), 10 and 6, so the result is 15 + 3 = 18. The password must be set before the call. RETR
  // needs no entry, being as long a word as MLST.
  const size_t longest =
      std::max({std::string("USER ").size() + url.user.size(), std::string("PASS ").size() + url.password->size(),
                folder.empty() ? 0 : std::string("CWD ").size() + folder.size(),
                std::string("MLST ").size() + file.size(), std::string("TYPE I").size()});
  return longest + 3;
}

}  // namespace

int RunFetch(const FetchOptions& options) {
  FtpUrl url;
  std::string error;
  if (!ParseFtpUrl(options.url, &url, &error)) {
    std::cerr << "boardsim: " << error << "\n";
    return 2;
  }
  if (options.passwordStdin) {
    std::string line;
    std::getline(std::cin, line);
    // Replaces a password from the URL. Empty input gives an empty password, which is still a set
    // one, so no prompt follows.
    url.password = line;
  } else if (!url.password) {
    std::string typed;
    switch (ReadPassword("Password for " + url.user + "@" + url.host + ": ", &typed)) {
      case PromptResult::kTyped: break;
      case PromptResult::kNoTerminal:
        std::cerr << "boardsim: no terminal to ask for the password; give it in the URL or with --password-stdin\n";
        return 2;
      case PromptResult::kEndOfInput: std::cerr << "boardsim: no password given (end of input)\n"; return 2;
      // Raises the caught signal again, so the parent sees a death by signal; the return serves
      // only if that does not end the process.
      case PromptResult::kInterrupted: EndWithPromptSignal(); return 2;
    }
    url.password = typed;
  }
  // ParseFtpUrl has checked only a password from the URL; this covers standard input and the
  // prompt too.
  if (!FitsOneCommand(*url.password)) {
    std::cerr << "boardsim: " << HoldsLineBreak("the password") << "\n";
    return 2;
  }
  const uint32_t bufferSize = options.bufferSize != 0 ? options.bufferSize : sim::SocketTransport::kDefaultBufferSize;
  if (bufferSize < LongestCommand(url)) {
    std::cerr << "boardsim: --buffer-size " << bufferSize << " is too small: the command buffer must hold "
              << LongestCommand(url) << " bytes for this URL's login and path\n";
    return 2;
  }
  std::string output = options.output;
  if (output.empty()) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
    // "pub/a.bin" gives "a.bin", and "pub/" gives nothing.
    output = url.path.substr(url.path.rfind('/') + 1);
    if (output.empty()) {
      std::cerr << "boardsim: the URL names a folder; give the file's name with -o\n";
      return 2;
    }
  }

  sim::Board board;
  if (!options.imageDirectory.empty()) board.SetImageDirectory(options.imageDirectory);
  sim::SocketTransport transport;
  transport.SetBufferSize(bufferSize);
  // What the control connection carried tells a person why a download failed.
  transport.KeepTraffic(true);
  board.BeginBoot();
  transport.Install(board.Core());
  const sim::ImageResult image = board.RunImage("FtpTransferDxe");

  EFI_STATUS status = image.status;
  const char* step = "starting FtpTransferDxe";
  bool written = false;
  FTP_TRANSFER_PROGRESS progress{};
  if (!EFI_ERROR(status)) {
    // step is set before each call, so whichever return is taken, step and status together name
    // what failed once the boot is over.
    board.RunInBoot([&] {
      EFI_BOOT_SERVICES* bs = board.Core().BootServices();
      void* interface = nullptr;
      step = "locating the FTP transfer protocol";
      status = bs->LocateProtocol(&FTP_TRANSFER_PROTOCOL_GUID, nullptr, &interface);
      if (EFI_ERROR(status)) return;
      auto* ftp = static_cast<FTP_TRANSFER_PROTOCOL*>(interface);
      FTP_TRANSFER_INSTANCE* instance = nullptr;
      step = "creating the instance";
      status = ftp->CreateInstance(&instance);
      if (EFI_ERROR(status)) return;
      instance->ServerAddress = url.address;
      instance->ServerPort = url.port;
      // The instance gets pointers into url, which must stay unchanged until DestroyInstance.
      instance->UserName = url.user.c_str();
      instance->Password = url.password->c_str();
      step = "opening the sockets";
      status = ftp->OpenSockets(instance);
      if (!EFI_ERROR(status)) {
        step = "downloading";
        ProgressBar bar(!options.quiet);
        StreamedOutput out;
        if (!out.Open(output)) {
          // Moving step away from "downloading" keeps this failure out of Diagnose, which would
          // blame the server.
          step = "creating the output file";
          status = EFI_ACCESS_DENIED;
        } else {
          gProgressBar = &bar;
          gOutput = &out;
          // GetFile puts its buffer's address here before the first byte comes.
          void* buffer = nullptr;
          out.Watch(&buffer);
          status = ftp->GetFile(instance, url.path.c_str(), &buffer, &progress, ReportProgress);
          if (!EFI_ERROR(status)) {
            bar.Draw(progress.Received, progress.Total, true);
            // Finish must come before FreePool, since out is still watching the driver's buffer.
            written = out.Finish(progress.Total);
            bs->FreePool(buffer);
          }
          // The bar and the file are locals of this block, so the callback must lose its pointers
          // before they go.
          gProgressBar = nullptr;
          gOutput = nullptr;
        }
        if (bar.Drawn()) std::cerr << "\n";
      }
      // Runs after a failed OpenSockets as well as after a download; only a failed CreateInstance
      // leaves nothing to undo.
      ftp->CloseSockets(instance);
      ftp->DestroyInstance(instance);
    });
  }
  board.EndBoot();
  std::vector<Exchange> dialogue;
  if (!transport.Connects().empty()) dialogue = Dialogue(transport.Traffic(transport.Connects()[0].socket));
  if (options.log) {
    std::cout << board.Log().Text();
    if (!dialogue.empty()) {
      std::cout << "FTP control connection:\n";
      for (const Exchange& e : dialogue) {
        if (!e.command.empty()) std::cout << "  > " << Shown(e.command) << "\n";
        for (const std::string& line : e.lines) std::cout << "  < " << line << "\n";
      }
    }
  }

  if (EFI_ERROR(status)) {
    std::cerr << "boardsim: " << ShownUrl(url) << ": ";
    // Decided from the status alone, before the dialogue is consulted.
    if (std::string(step) == "downloading" && status == EFI_INVALID_PARAMETER) {
      std::cerr << "the driver refused the path: a folder or file name holds at most 255 characters";
    } else if (std::string(step) == "downloading") {
      std::cerr << Diagnose(transport, dialogue, bufferSize, progress);
    } else {
      std::cerr << step << " failed";
    }
    std::cerr << " (" << sim::StatusText(status) << ")\n";
    return 1;
  }
  // The download itself succeeded here; written is false because Finish reported failure.
  if (!written) {
    std::cerr << "boardsim: cannot write " << output << "\n";
    return 1;
  }
  if (!options.quiet) {
    std::cerr << "saved " << progress.Total << " bytes from " << ShownUrl(url) << " to " << output << "\n";
  }
  return 0;
}
