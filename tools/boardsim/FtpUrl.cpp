#include "FtpUrl.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace {

// %XX escapes, as URLs carry reserved characters in names and passwords.
bool PercentDecode(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    // Both digits must be there: in "a%2" the index i + 2 is already the size, 3. Checking them
    // first also keeps stoi from throwing or taking a sign or a space.
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return false;
    }
    // "%41" becomes 'A'. The result is not decoded again, so "%2541" gives "%41".
    out->push_back(char(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
    i += 2;
  }
  return true;
}

}  // namespace

bool FitsOneCommand(const std::string& text) {
  // The length 3 is needed, or the set would end at its NUL.
  return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

std::string HoldsLineBreak(const std::string& what) {
  return what + " holds a CR, LF or NUL character (%0D, %0A or %00), which an FTP command cannot carry";
}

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
  // The last '@' ends the login, so a password may hold a bare one; a '/' must be written %2F, as
  // the first slash has already cut the authority off.
  if (const size_t at = authority.rfind('@'); at != std::string::npos) {
    const std::string login = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const size_t colon = login.find(':');
    std::string decoded;
    if (!PercentDecode(login.substr(0, colon), &decoded) || decoded.empty()) {
      *error = "bad user name in the URL";
      return false;
    }
    if (!FitsOneCommand(decoded)) {
      *error = HoldsLineBreak("the user name in the URL");
      return false;
    }
    out->user = decoded;
    // Without a colon the password stays unset and RunFetch looks for it elsewhere; "user:@" sets
    // an empty one.
    if (colon != std::string::npos) {
      if (!PercentDecode(login.substr(colon + 1), &decoded)) {
        *error = "bad password escape in the URL";
        return false;
      }
      if (!FitsOneCommand(decoded)) {
        *error = HoldsLineBreak("the password in the URL");
        return false;
      }
      out->password = decoded;
    }
  } else {
    out->password = "anonymous@";
  }
  // The driver speaks TCP over IPv4 only.
  if (authority.find('[') != std::string::npos || std::count(authority.begin(), authority.end(), ':') > 1) {
    *error = "IPv6 addresses are not supported (the driver speaks TCP over IPv4 only): '" + authority + "'";
    return false;
  }
  if (const size_t colon = authority.rfind(':'); colon != std::string::npos) {
    try {
      size_t used = 0;
      const unsigned long port = std::stoul(authority.substr(colon + 1), &used, 10);
      // Refuses trailing text, as in "21x". The throw shares the handler with stoul's own
      // exceptions, such as the one for an empty port.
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
  // The slash after the host is dropped: "//pub/a" gives the absolute "/pub/a".
  if (!PercentDecode(rest.substr(slash + 1), &out->path)) {
    *error = "bad escape in the URL's path";
    return false;
  }
  if (!FitsOneCommand(out->path)) {
    *error = HoldsLineBreak("the path in the URL");
    return false;
  }
  return true;
}

std::string ShownUrl(const FtpUrl& url) {
  // User and path appear decoded, and the port even when it is the default.
  return "ftp://" + url.user + (url.password ? ":***" : "") + "@" + url.host + ":" + std::to_string(url.port) + "/" +
         url.path;
}
