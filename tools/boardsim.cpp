// boardsim: boots driver images on the simulated board and prints the boot log.
//
//   boardsim boot                                  every driver, default board
//   boardsim boot CaseOpenDxe --profile case-open=1 --setup 422=1
//   boardsim boot --nvram build/nvram.bin ...      NVRAM kept between runs
//   boardsim fetch ftp://user:password@127.0.0.1:2121/pub/image.bin -o image.bin
//                                                  one file through FtpTransferDxe
#include <CLI/CLI.hpp>
#include <arpa/inet.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <Protocol/FtpTransfer.h>
#include <Protocol/SocketTransport.h>
#include "core/Board.h"
#include "core/Guid.h"
#include "core/StatusText.h"
#include "modules/SocketTransport.h"

namespace {

// "OFFSET=BYTE", both decimal or 0x-hexadecimal.
bool ParseSetupByte(const std::string& text, size_t* offset, uint8_t* value, std::string* error) {
  const size_t eq = text.find('=');
  try {
    if (eq == std::string::npos) throw std::invalid_argument("");
    size_t used = 0;
    const unsigned long o = std::stoul(text.substr(0, eq), &used, 0);
    if (used != eq) throw std::invalid_argument("");
    const std::string v = text.substr(eq + 1);
    const unsigned long b = std::stoul(v, &used, 0);
    if (used != v.size() || b > 0xFF || o >= 482) throw std::out_of_range("");
    *offset = o;
    *value = uint8_t(b);
    return true;
  } catch (const std::exception&) {
    *error = "--setup takes OFFSET=BYTE with an offset below 482, not '" + text + "'";
    return false;
  }
}

bool ParseHex(const std::string& hex, std::vector<uint8_t>* out) {
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(hex[i])) || !std::isxdigit(static_cast<unsigned char>(hex[i + 1]))) {
      return false;
    }
    out->push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return true;
}

// "NAME:GUID[:ATTRIBUTES]=HEX" or "...=@FILE".
bool ParseVariable(const std::string& text, sim::VariableStore& store, std::string* error) {
  const size_t eq = text.find('=');
  const size_t colon = text.find(':');
  if (eq == std::string::npos || colon == std::string::npos || colon > eq) {
    *error = "--var takes NAME:GUID[:ATTRIBUTES]=HEX or =@FILE, not '" + text + "'";
    return false;
  }
  const std::string name = text.substr(0, colon);
  std::string guidText = text.substr(colon + 1, eq - colon - 1);
  uint32_t attributes = kVariablePersistent;
  if (const size_t second = guidText.find(':'); second != std::string::npos) {
    try {
      attributes = uint32_t(std::stoul(guidText.substr(second + 1), nullptr, 0));
    } catch (const std::exception&) {
      *error = "bad attributes in --var '" + text + "'";
      return false;
    }
    guidText.resize(second);
  }
  const auto guid = sim::ParseGuid(guidText);
  if (!guid) {
    *error = "bad GUID '" + guidText + "' in --var";
    return false;
  }
  const std::string value = text.substr(eq + 1);
  std::vector<uint8_t> data;
  if (!value.empty() && value[0] == '@') {
    std::ifstream file(value.substr(1), std::ios::binary);
    if (!file) {
      *error = "cannot read " + value.substr(1);
      return false;
    }
    data.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  } else if (!ParseHex(value, &data)) {
    *error = "bad hex data in --var '" + text + "'";
    return false;
  }
  store.Put(sim::ToUtf16(name), *guid, attributes, std::move(data));
  return true;
}

// The build's driver list; a CMake list (";") or a comma-separated one, which
// survives being passed as one compile definition.
std::vector<std::string> DefaultImages() {
  std::vector<std::string> images;
  std::string list = SIM_DEFAULT_IMAGES;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t end = list.find_first_of(";,", start);
    const std::string item = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!item.empty()) images.push_back(item);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return images;
}

int Boot(const std::vector<std::string>& imagesIn, const std::vector<std::string>& profileValues,
         const std::vector<std::string>& setupBytes, const std::vector<std::string>& variables,
         const std::string& nvram, const std::string& imageDirectory, bool trace, const std::string& acpiDirectory,
         const std::string& picturePath) {
  sim::BoardProfile profile = sim::BoardProfile::Default();
  std::string error;
  for (const std::string& kv : profileValues) {
    const size_t eq = kv.find('=');
    if (eq == std::string::npos || !profile.Set(kv.substr(0, eq), kv.substr(eq + 1), &error)) {
      std::cerr << "boardsim: " << (error.empty() ? "--profile takes KEY=VALUE, not '" + kv + "'" : error) << "\n";
      return 2;
    }
  }
  sim::Board board(profile);
  if (!imageDirectory.empty()) board.SetImageDirectory(imageDirectory);
  if (!nvram.empty() && !board.UseNvramFile(nvram, &error)) {
    std::cerr << "boardsim: " << error << "\n";
    return 2;
  }
  for (const std::string& v : variables) {
    if (!ParseVariable(v, board.Variables(), &error)) {
      std::cerr << "boardsim: " << error << "\n";
      return 2;
    }
  }
  for (const std::string& s : setupBytes) {
    size_t offset;
    uint8_t value;
    if (!ParseSetupByte(s, &offset, &value, &error)) {
      std::cerr << "boardsim: " << error << "\n";
      return 2;
    }
    board.SetSetupByte(offset, value);
  }

  const std::vector<std::string> images = imagesIn.empty() ? DefaultImages() : imagesIn;
  const sim::BootResult result = board.Boot(images);
  std::cout << board.Log().Text();
  // What a person would see besides the log: the tables the OS gets, the picture
  // beside the logo.
  if (!acpiDirectory.empty()) {
    std::vector<std::string> paths;
    if (!board.AcpiTables().WriteFiles(acpiDirectory, &paths, &error)) {
      std::cerr << "boardsim: " << error << "\n";
      return 1;
    }
    for (const std::string& path : paths) std::cout << "ACPI table written to " << path << "\n";
  }
  if (!picturePath.empty()) {
    if (board.Logo().Pictures().empty()) {
      std::cout << "no badging picture this boot: " << picturePath << " not written\n";
    } else {
      const std::vector<uint8_t>& bytes = board.Logo().Pictures().front().bytes;
      std::ofstream file(picturePath, std::ios::binary);
      file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
      if (!file) {
        std::cerr << "boardsim: cannot write " << picturePath << "\n";
        return 1;
      }
      std::cout << "badging picture (" << bytes.size() << " bytes) written to " << picturePath << "\n";
    }
  }
  if (trace) {
    std::cout << "-- port trace --\n";
    for (const sim::PortAccess& a : board.Ports().Trace()) std::cout << "  " << sim::Describe(a) << "\n";
  }
  for (const sim::ImageResult& r : result.images) {
    if (r.status == EFI_LOAD_ERROR) return 1;
  }
  return 0;
}

// --- fetch: one file from an FTP server through FtpTransferDxe -------------------------------

struct FtpUrl {
  std::string user = "anonymous";
  std::optional<std::string> password;
  std::string host;
  UINT32 address = 0;  // first octet in the lowest byte, as the driver takes it
  uint16_t port = 21;
  std::string path;  // relative to the login folder unless it starts with "/"
};

// %XX escapes, as URLs carry reserved characters in names and passwords.
bool PercentDecode(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return false;
    }
    out->push_back(char(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
    i += 2;
  }
  return true;
}

// ftp://[USER[:PASSWORD]@]HOST[:PORT]/PATH; HOST is an IPv4 address or
// "localhost" (the driver speaks to an address, and the board has no DNS).
bool ParseFtpUrl(const std::string& url, FtpUrl* out, std::string* error) {
  const std::string scheme = "ftp://";
  if (url.rfind(scheme, 0) != 0) {
    *error = "the URL must start with ftp://";
    return false;
  }
  const std::string rest = url.substr(scheme.size());
  const size_t slash = rest.find('/');
  if (slash == std::string::npos || slash + 1 >= rest.size()) {
    *error = "the URL names no file";
    return false;
  }
  std::string authority = rest.substr(0, slash);
  if (const size_t at = authority.rfind('@'); at != std::string::npos) {
    const std::string login = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const size_t colon = login.find(':');
    std::string decoded;
    if (!PercentDecode(login.substr(0, colon), &decoded) || decoded.empty()) {
      *error = "bad user name in the URL";
      return false;
    }
    out->user = decoded;
    if (colon != std::string::npos) {
      if (!PercentDecode(login.substr(colon + 1), &decoded)) {
        *error = "bad password escape in the URL";
        return false;
      }
      out->password = decoded;
    }
  } else {
    out->password = "anonymous@";
  }
  if (const size_t colon = authority.rfind(':'); colon != std::string::npos) {
    try {
      size_t used = 0;
      const unsigned long port = std::stoul(authority.substr(colon + 1), &used, 10);
      if (used != authority.size() - colon - 1 || port == 0 || port > 65535) throw std::out_of_range("");
      out->port = uint16_t(port);
    } catch (const std::exception&) {
      *error = "bad port in the URL";
      return false;
    }
    authority.resize(colon);
  }
  out->host = authority;
  in_addr address{};
  if (::inet_pton(AF_INET, authority == "localhost" ? "127.0.0.1" : authority.c_str(), &address) != 1) {
    *error = "the host must be an IPv4 address or localhost, not '" + authority + "'";
    return false;
  }
  std::memcpy(&out->address, &address, sizeof out->address);
  if (!PercentDecode(rest.substr(slash + 1), &out->path)) {
    *error = "bad escape in the URL's path";
    return false;
  }
  return true;
}

// The URL as it may be shown: the password never is.
std::string ShownUrl(const FtpUrl& url) {
  return "ftp://" + url.user + (url.password ? ":***" : "") + "@" + url.host + ":" + std::to_string(url.port) + "/" +
         url.path;
}

// Asks on the terminal with echo off.
bool ReadPassword(const std::string& prompt, std::string* password) {
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return false;
  termios saved{};
  const bool isTerminal = ::tcgetattr(tty, &saved) == 0;
  if (isTerminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    ::tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  (void)!::write(tty, prompt.data(), prompt.size());
  password->clear();
  char c;
  while (::read(tty, &c, 1) == 1 && c != '\n') password->push_back(c);
  if (isTerminal) ::tcsetattr(tty, TCSAFLUSH, &saved);
  (void)!::write(tty, "\n", 1);
  ::close(tty);
  return true;
}

std::string Mebibytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / (1024.0 * 1024.0));
  return text;
}

// The progress bar the driver's callback draws on standard error.
struct ProgressBar {
  bool enabled = true;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastDrawn{};
  bool drawn = false;

  void Draw(const FTP_TRANSFER_PROGRESS& p, bool final) {
    const auto now = std::chrono::steady_clock::now();
    if (!enabled || (!final && drawn && now - lastDrawn < std::chrono::milliseconds(100))) return;
    lastDrawn = now;
    drawn = true;
    constexpr int kWidth = 32;
    const double fraction = p.Total == 0 ? 1.0 : double(p.Received) / double(p.Total);
    const int filled = int(fraction * kWidth);
    const double seconds = std::chrono::duration<double>(now - start).count();
    char line[160];
    std::snprintf(line, sizeof line, "\r[%-*s] %3d%%  %s / %s  %.1f MiB/s", kWidth,
                  std::string(size_t(filled), '#').c_str(), int(fraction * 100), Mebibytes(p.Received).c_str(),
                  Mebibytes(p.Total).c_str(), seconds > 0 ? double(p.Received) / 1048576.0 / seconds : 0.0);
    std::cerr << line << std::flush;
  }
};
ProgressBar gProgressBar;

void EFIAPI DrawProgress(FTP_TRANSFER_PROGRESS* progress) {
  if (progress != nullptr) gProgressBar.Draw(*progress, false);
}

struct FetchOptions {
  std::string url;
  std::string output;
  std::string imageDirectory;
  bool passwordStdin = false;
  bool quiet = false;
  bool log = false;
  uint32_t bufferSize = sim::SocketTransport::kDefaultBufferSize;
};

int Fetch(const FetchOptions& options) {
  FtpUrl url;
  std::string error;
  if (!ParseFtpUrl(options.url, &url, &error)) {
    std::cerr << "boardsim: " << error << "\n";
    return 2;
  }
  if (options.passwordStdin) {
    std::string line;
    std::getline(std::cin, line);
    url.password = line;
  } else if (!url.password) {
    std::string typed;
    if (!ReadPassword("Password for " + url.user + "@" + url.host + ": ", &typed)) {
      std::cerr << "boardsim: no terminal to ask for the password; give it in the URL or with --password-stdin\n";
      return 2;
    }
    url.password = typed;
  }
  std::string output = options.output;
  if (output.empty()) {
    output = url.path.substr(url.path.rfind('/') + 1);
    if (output.empty()) {
      std::cerr << "boardsim: the URL names a folder; give the file's name with -o\n";
      return 2;
    }
  }

  sim::Board board;
  if (!options.imageDirectory.empty()) board.SetImageDirectory(options.imageDirectory);
  sim::SocketTransport transport;
  transport.SetBufferSize(options.bufferSize);
  board.BeginBoot();
  transport.Install(board.Core());
  const sim::ImageResult image = board.RunImage("FtpTransferDxe");

  EFI_STATUS status = image.status;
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
      instance->ServerAddress = url.address;
      instance->ServerPort = url.port;
      instance->UserName = url.user.c_str();
      instance->Password = url.password->c_str();
      step = "opening the sockets";
      status = ftp->OpenSockets(instance);
      if (!EFI_ERROR(status)) {
        step = "downloading";
        gProgressBar = ProgressBar{};
        gProgressBar.enabled = !options.quiet;
        void* buffer = nullptr;
        status = ftp->GetFile(instance, url.path.c_str(), &buffer, &progress, DrawProgress);
        if (!EFI_ERROR(status)) {
          gProgressBar.Draw(progress, true);
          // Straight from the driver's buffer: the file may be large.
          std::ofstream out(output, std::ios::binary | std::ios::trunc);
          out.write(static_cast<const char*>(buffer), std::streamsize(progress.Total));
          out.close();
          written = bool(out);
          bs->FreePool(buffer);
        }
        if (gProgressBar.drawn) std::cerr << "\n";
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
  if (!written) {
    std::cerr << "boardsim: cannot write " << output << "\n";
    return 1;
  }
  if (!options.quiet) {
    std::cerr << "saved " << progress.Total << " bytes from " << ShownUrl(url) << " to " << output << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Boots UEFI driver images on the simulated board and prints what happened."};
  app.require_subcommand(1);

  CLI::App* boot = app.add_subcommand("boot", "Boot driver images (default: every driver) and print the boot log");
  std::vector<std::string> images, profileValues, setupBytes, variables;
  std::string nvram, imageDirectory;
  bool trace = false;
  boot->add_option("images", images, "Driver images to start in order: names or paths to .so files");
  std::string profileHelp = "Board profile value KEY=VALUE (repeatable):";
  for (const auto& [key, help] : sim::BoardProfile::Keys()) profileHelp += "\n  " + key + "  " + help;
  boot->add_option("--profile,-p", profileValues, profileHelp)->take_all();
  boot->add_option("--setup,-s", setupBytes, "Set one Setup byte before the boot: OFFSET=BYTE (repeatable)");
  boot->add_option("--var", variables,
                   "Preset a variable: NAME:GUID[:ATTRIBUTES]=HEX or NAME:GUID[:ATTRIBUTES]=@FILE (repeatable)");
  boot->add_option("--nvram", nvram, "NVRAM file that keeps non-volatile variables between runs");
  boot->add_option("--images-dir", imageDirectory, "Directory of the host-built driver images");
  boot->add_flag("--trace", trace, "Print every port access after the log");
  std::string acpiDirectory;
  boot->add_option("--acpi-dir", acpiDirectory, "Write the ACPI tables installed this boot into this directory");
  std::string picturePath;
  boot->add_option("--picture", picturePath, "Write the picture the boot-logo code got from a badging protocol here");

  CLI::App* fetch =
      app.add_subcommand("fetch", "Download one file from an FTP server through FtpTransferDxe on the simulated board");
  FetchOptions fetchOptions;
  fetch
      ->add_option("url", fetchOptions.url,
                   "ftp://[USER[:PASSWORD]@]HOST[:PORT]/PATH; HOST is an IPv4 address or localhost. Without a\n"
                   "user: anonymous. A user without a password is asked for it on the terminal (not echoed).\n"
                   "PATH is taken from the login folder; a second slash (ftp://host//pub/x) makes it absolute.")
      ->required();
  fetch->add_option("--output,-o", fetchOptions.output, "File to write (default: the file name of the path)");
  fetch->add_flag("--password-stdin", fetchOptions.passwordStdin, "Read the password from the first line of stdin");
  fetch->add_option("--images-dir", fetchOptions.imageDirectory, "Directory of the host-built driver images");
  fetch
      ->add_option("--buffer-size", fetchOptions.bufferSize,
                   "Command buffer size the socket transport announces to the driver")
      ->check(CLI::Range(16u, 65536u));
  fetch->add_flag("--quiet,-q", fetchOptions.quiet, "No progress bar and no summary line");
  fetch->add_flag("--log", fetchOptions.log, "Print the boot log afterwards");

  CLI11_PARSE(app, argc, argv);

  if (boot->parsed()) {
    return Boot(images, profileValues, setupBytes, variables, nvram, imageDirectory, trace, acpiDirectory, picturePath);
  }
  if (fetch->parsed()) {
    return Fetch(fetchOptions);
  }
  return 0;
}
