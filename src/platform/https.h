#pragma once
// One HTTPS GET: the platform's own client on Windows (WinHTTP), OpenSSL through Asio
// elsewhere. The peer's certificate is checked against the system's trusted roots and
// the host name; redirects are followed, never to anything but https.
#include <chrono>
#include <cstddef>
#include <string>

#include "util/result.h"

namespace qvx::platform {

struct HttpsResponse {
  int status = 0;
  std::string body;  // at most the caller's maxBody bytes
};

// The limit covers the whole exchange: resolving, connecting, the handshake, redirects
// and reading the body. A body longer than maxBody comes back cut to maxBody bytes. Any
// failure (address, network, certificate, time-out) is an error with a short text.
Result<HttpsResponse> httpsGet(const std::string& url, std::chrono::milliseconds limit,
                               size_t maxBody);

}  // namespace qvx::platform
