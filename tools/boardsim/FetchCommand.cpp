/*
 * Downloads one file by running an FTP driver on a simulated board. RunFetch settles the URL,
 * password and output name first, so bad input ends with 2 before any board exists. It then boots,
 * drives the protocol from inside RunInBoot and reports afterwards from status, step and written,
 * which the lambda fills by reference. While GetFile runs, the driver calls ReportProgress, which
 * feeds the output file and the bar through two globals.
 */
#include "FetchCommand.h"

#include <Protocol/FtpTransfer.h>

#include <iostream>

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

// The driver passes nothing but the progress record, hence the globals. The file catches up before
// the bar is drawn, so the bar doesn't run ahead of what was handed to the file.
void EFIAPI ReportProgress(FTP_TRANSFER_PROGRESS* progress) {
  if (progress == nullptr) return;
  if (gOutput != nullptr) gOutput->CatchUp(progress->Received);
  if (gProgressBar != nullptr) gProgressBar->Draw(progress->Received, progress->Total, false);
}

}  // namespace

int RunFetch(const FetchOptions& options) {
  FtpUrl url;
  std::string error;
  if (!ParseFtpUrl(options.url, &url, &error)) {
    std::cerr << "boardsim: " << error << "\n";
    return 2;
  }
  // Standard input wins over a password in the URL. The prompt appears only for a URL with a user
  // but no password, as a URL without a user gets the anonymous one from ParseFtpUrl.
  if (options.passwordStdin) {
    std::string line;
    std::getline(std::cin, line);
    url.password = line;
  } else if (!url.password) {
    std::string typed;
    switch (ReadPassword("Password for " + url.user + "@" + url.host + ": ", &typed)) {
      case PromptResult::kTyped: break;
      case PromptResult::kNoTerminal:
        std::cerr << "boardsim: no terminal to ask for the password; give it in the URL or with --password-stdin\n";
        return 2;
      case PromptResult::kEndOfInput: std::cerr << "boardsim: no password given (end of input)\n"; return 2;
      // Nothing has been started yet, so the signal can be raised at once.
      case PromptResult::kInterrupted: EndWithPromptSignal(); return 2;
    }
    url.password = typed;
  }
  // ParseFtpUrl checked only a password from the URL. A line from a file with CRLF endings keeps
  // its CR and is refused here.
  if (!FitsOneCommand(*url.password)) {
    std::cerr << "boardsim: " << HoldsLineBreak("the password") << "\n";
    return 2;
  }
  std::string output = options.output;
  if (output.empty()) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so "a.txt" is taken whole;
    // "pub/a.txt" gives "a.txt" and "pub/" gives nothing.
    output = url.path.substr(url.path.rfind('/') + 1);
    if (output.empty()) {
      std::cerr << "boardsim: the URL names a folder; give the file's name with -o\n";
      return 2;
    }
  }

  sim::Board board;
  if (!options.imageDirectory.empty()) board.SetImageDirectory(options.imageDirectory);
  sim::SocketTransport transport;
  if (options.bufferSize != 0) transport.SetBufferSize(options.bufferSize);
  board.BeginBoot();
  transport.Install(board.Core());
  const sim::ImageResult image = board.RunImage("FtpTransferDxe");

  EFI_STATUS status = image.status;
  // Updated before each stage, so that on failure it names the one that status belongs to.
  const char* step = "starting FtpTransferDxe";
  bool written = false;
  FTP_TRANSFER_PROGRESS progress{};
  if (!EFI_ERROR(status)) {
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
      // The strings are passed as pointers into url, which stays unchanged until the instance is
      // destroyed.
      instance->ServerAddress = url.address;
      instance->ServerPort = url.port;
      instance->UserName = url.user.c_str();
      instance->Password = url.password->c_str();
      step = "opening the sockets";
      status = ftp->OpenSockets(instance);
      if (!EFI_ERROR(status)) {
        step = "downloading";
        ProgressBar bar(!options.quiet);
        StreamedOutput out;
        if (!out.Open(output)) {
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
            // Must come before FreePool, because the output takes its bytes from the driver's
            // buffer.
            written = out.Finish(progress.Total);
            bs->FreePool(buffer);
          }
          // Both objects die at the end of this block, so the callback must not find them any
          // more.
          gProgressBar = nullptr;
          gOutput = nullptr;
        }
        if (bar.Drawn()) std::cerr << "\n";
      }
      ftp->CloseSockets(instance);
      ftp->DestroyInstance(instance);
    });
  }
  board.EndBoot();
  if (options.log) std::cout << board.Log().Text();

  if (EFI_ERROR(status)) {
    std::cerr << "boardsim: " << ShownUrl(url) << ": " << step << " failed: " << sim::StatusText(status) << "\n";
    return 1;
  }
  // The transfer succeeded but the local file did not, which status can't tell.
  if (!written) {
    std::cerr << "boardsim: cannot write " << output << "\n";
    return 1;
  }
  if (!options.quiet) {
    std::cerr << "saved " << progress.Total << " bytes from " << ShownUrl(url) << " to " << output << "\n";
  }
  return 0;
}
