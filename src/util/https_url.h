#pragma once
// Addresses the HTTPS clients accept, and the head of an HTTP/1.1 response.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qvx {

struct HttpsUrl {
  std::string host;  // without the brackets of an IPv6 literal
  uint16_t port = 443;
  std::string target;      // path and query, "/" at least; the fragment is dropped
  std::string hostHeader;  // host, bracketed for IPv6, with ":port" unless it is 443
  bool ipLiteral = false;
};

// Only "https://" addresses, without user information; a target holding blanks or
// control characters is refused, so nothing from outside can add to the request.
Result<HttpsUrl> parseHttpsUrl(std::string_view url);

// Where a redirect's Location leads from base: an absolute https address, or a path
// on the same origin. A redirect to any other scheme is refused.
Result<HttpsUrl> redirectTarget(const HttpsUrl& base, std::string_view location);

// 301, 302, 303, 307 and 308: the statuses whose Location is followed.
bool isRedirectStatus(int status);

// Percent-encodes everything but the unreserved characters (letters, digits, "-._~").
std::string percentEncode(std::string_view text);

struct HttpHead {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased, values trimmed
};
// The status line and header fields up to the blank line; nullopt when malformed.
std::optional<HttpHead> parseHttpHead(std::string_view head);

}  // namespace qvx
