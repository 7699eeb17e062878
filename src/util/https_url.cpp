#include "util/https_url.h"

#include <cctype>

#include "util/text.h"

namespace qvx {

namespace {

bool hostCharOk(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool targetCharOk(unsigned char c) {
  return c > 0x20 && c != 0x7f;
}

std::string withPort(const HttpsUrl& u) {
  std::string h = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return u.port == 443 ? h : h + ":" + std::to_string(u.port);
}

Result<std::string> checkedTarget(std::string_view rest) {
  rest = rest.substr(0, rest.find('#'));
  std::string target = rest.empty() || rest[0] == '?' ? "/" + std::string(rest) : std::string(rest);
  for (unsigned char c : target)
    if (!targetCharOk(c)) return Error{"invalid URL: the path holds blanks or control characters"};
  return target;
}

}  // namespace

Result<HttpsUrl> parseHttpsUrl(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return Error{"only https:// addresses are allowed"};
  std::string_view rest = url.substr(kScheme.size());
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos)
    return Error{"invalid URL: user information is not allowed"};

  HttpsUrl u;
  std::string_view portText;
  bool hasPort = false;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error{"invalid URL: unclosed IPv6 address"};
    u.host = std::string(authority.substr(1, close - 1));
    u.ipLiteral = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return Error{"invalid URL: bad port"};
    hasPort = !after.empty();
    if (hasPort) portText = after.substr(1);
    for (char c : u.host)
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
        return Error{"invalid URL: bad IPv6 address"};
  } else {
    size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    hasPort = colon != std::string_view::npos;
    if (hasPort) portText = authority.substr(colon + 1);
    for (char c : u.host)
      if (!hostCharOk(c)) return Error{"invalid URL: bad host name"};
    u.ipLiteral = !u.host.empty() && u.host.find_first_not_of("0123456789.") == std::string::npos;
  }
  if (u.host.empty()) return Error{"invalid URL: no host"};
  if (hasPort) {
    long long p = 0;
    if (portText.find_first_not_of("0123456789") != std::string_view::npos ||
        !parseInt64(portText, p) || p < 1 || p > 65535)
      return Error{"invalid URL: bad port"};
    u.port = static_cast<uint16_t>(p);
  }
  auto target = checkedTarget(rest);
  if (!target) return Error{target.error()};
  u.target = target.value();
  u.hostHeader = withPort(u);
  return u;
}

Result<HttpsUrl> redirectTarget(const HttpsUrl& base, std::string_view location) {
  location = trimSpace(location);
  if (location.starts_with("//")) return parseHttpsUrl("https:" + std::string(location));
  if (location.starts_with("/")) {
    auto target = checkedTarget(location);
    if (!target) return Error{target.error()};
    HttpsUrl u = base;
    u.target = target.value();
    return u;
  }
  if (location.find("://") != std::string_view::npos) {
    if (!location.starts_with("https://"))
      return Error{"redirect to " + std::string(location.substr(0, location.find("://"))) +
                   " refused: only https is allowed"};
    return parseHttpsUrl(location);
  }
  // A relative path: beside the last segment of the current path.
  std::string dir = base.target.substr(0, base.target.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  auto target = checkedTarget(dir + std::string(location));
  if (!target) return Error{target.error()};
  HttpsUrl u = base;
  u.target = target.value();
  return u;
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<HttpHead> parseHttpHead(std::string_view head) {
  HttpHead h;
  size_t eol = head.find("\r\n");
  std::string_view status = head.substr(0, eol);
  // HTTP/1.x NNN reason
  if (!status.starts_with("HTTP/1.") || status.size() < 12 || status[8] != ' ') return std::nullopt;
  long long code = 0;
  if (!parseInt64(status.substr(9, 3), code) || code < 100 || code > 999) return std::nullopt;
  if (status.size() > 12 && status[12] != ' ') return std::nullopt;
  h.status = static_cast<int>(code);
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view line = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    h.headers[toLowerAscii(line.substr(0, colon))] = std::string(trimSpace(line.substr(colon + 1)));
  }
  return h;
}

}  // namespace qvx
