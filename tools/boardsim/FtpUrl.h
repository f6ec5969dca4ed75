// ftp:// URLs as boardsim fetch takes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct FtpUrl {
  std::string user = "anonymous";
  std::optional<std::string> password;
  std::string host;
  uint32_t address = 0;  // first octet in the lowest byte, as the driver takes it
  uint16_t port = 21;
  std::string path;  // relative to the login folder unless it starts with "/"
};

// ftp://[USER[:PASSWORD]@]HOST[:PORT]/PATH; HOST is an IPv4 address or
// "localhost" (the driver speaks to an address, and the board has no DNS).
bool ParseFtpUrl(const std::string& url, FtpUrl* out, std::string* error);

// CR and LF end an FTP command line, so a name holding one would send commands
// of its own; a NUL would cut it short. ParseFtpUrl refuses either in the user
// name, the password and the path once decoded; a password given otherwise is
// checked with this.
bool FitsOneCommand(const std::string& text);
// The message for a part (named "the password", ...) that does not.
std::string HoldsLineBreak(const std::string& what);

// The URL as it may be shown: the password never is.
std::string ShownUrl(const FtpUrl& url);
