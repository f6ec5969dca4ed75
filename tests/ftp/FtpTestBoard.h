// A simulated board in the middle of a boot with FtpTransferDxe started and,
// unless a test leaves it out, the socket transport stand-in installed. A
// download goes through the protocol exactly as another firmware module would
// call it: CreateInstance, the four caller fields, OpenSockets, GetFile,
// CloseSockets, DestroyInstance.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <Protocol/FtpTransfer.h>
#include <Protocol/SocketTransport.h>
#include "board/Board.h"
#include "support/BoardFacts.h"
#include "support/BoardHarness.h"
#include "modules/SocketTransport.h"

namespace ftptest {

// 127.0.0.1 as the instance holds it: the first octet in the lowest byte.
inline UINT32 Loopback() {
  const UINT8 octets[4] = {127, 0, 0, 1};
  UINT32 address;
  std::memcpy(&address, octets, sizeof address);
  return address;
}

struct Login {
  std::string user = "tester";
  std::string password = "Pa55-word.for.tests";
};

struct Download {
  EFI_STATUS status = EFI_NOT_STARTED;
  std::vector<uint8_t> bytes;                   // the file, on success
  bool bufferNull = true;                       // the caller's buffer pointer after GetFile
  size_t poolBlockSize = 0;                     // size of the pool block handed back
  EFI_STATUS transferStatus = EFI_NOT_STARTED;  // the instance's field after GetFile
  bool poolBalanced = false;                    // every block the operations took was given back
};

class FtpTestBoard : public boardtest::BoardHarness {
 public:
  explicit FtpTestBoard(bool withTransport = true) {
    board.BeginBoot();
    if (withTransport) transport.Install(board.Core());
    image = board.RunImage("FtpTransferDxe");
  }
  ~FtpTestBoard() { board.EndBoot(); }

  EFI_BOOT_SERVICES* Services() { return board.Core().BootServices(); }

  FTP_TRANSFER_PROTOCOL* Protocol() {
    void* interface = nullptr;
    if (EFI_ERROR(Services()->LocateProtocol(&facts::kFtpTransferGuid, nullptr, &interface))) return nullptr;
    return static_cast<FTP_TRANSFER_PROTOCOL*>(interface);
  }

  // One whole download through a fresh instance. afterGetFile runs between
  // GetFile and CloseSockets, with the instance as GetFile left it.
  Download Get(uint16_t port, const std::string& path, FTP_TRANSFER_PROGRESS* progress = nullptr,
               FTP_TRANSFER_PROGRESS_CALLBACK callback = nullptr, const Login& login = Login{},
               const std::function<void(FTP_TRANSFER_INSTANCE*)>& afterGetFile = nullptr) {
    Download result;
    board.RunInBoot([&] {
      FTP_TRANSFER_PROTOCOL* ftp = Protocol();
      if (ftp == nullptr) return;
      const size_t blocksBefore = board.Core().Pool().size();
      FTP_TRANSFER_INSTANCE* instance = nullptr;
      if (EFI_ERROR(ftp->CreateInstance(&instance))) return;
      instance->ServerAddress = Loopback();
      instance->ServerPort = port;
      instance->UserName = login.user.c_str();
      instance->Password = login.password.c_str();
      if (EFI_ERROR(ftp->OpenSockets(instance))) return;
      if (beforeGetFile) beforeGetFile(instance);
      void* buffer = reinterpret_cast<void*>(1);  // GetFile must overwrite it
      result.status = ftp->GetFile(instance, path.c_str(), &buffer, progress, callback);
      result.transferStatus = instance->TransferStatus;
      result.bufferNull = buffer == nullptr;
      if (afterGetFile) afterGetFile(instance);
      if (!EFI_ERROR(result.status) && buffer != nullptr) {
        auto block = board.Core().Pool().find(buffer);
        if (block != board.Core().Pool().end()) result.poolBlockSize = block->second.size;
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        result.bytes.assign(bytes, bytes + result.poolBlockSize);
        Services()->FreePool(buffer);
      }
      ftp->CloseSockets(instance);
      ftp->DestroyInstance(instance);
      result.poolBalanced = board.Core().Pool().size() == blocksBefore;
    });
    return result;
  }

  sim::SocketTransport transport;
  sim::ImageResult image;
  // Runs in Get between OpenSockets and GetFile, with the instance ready.
  std::function<void(FTP_TRANSFER_INSTANCE*)> beforeGetFile;
};

}  // namespace ftptest
