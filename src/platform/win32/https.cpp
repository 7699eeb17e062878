#include "platform/https.h"

#include <windows.h>

#include <winhttp.h>

#include "platform/win32/win.h"
#include "util/https_url.h"

namespace qvx::platform {

namespace {

using Clock = std::chrono::steady_clock;

class InternetHandle {
 public:
  explicit InternetHandle(HINTERNET h) : h_(h) {}
  ~InternetHandle() {
    if (h_) WinHttpCloseHandle(h_);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_;
};

// WinHTTP's errors have no system message text; name the ones a caller meets.
std::string failure(const char* step, DWORD code) {
  const char* what = "";
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // what Wine reports for a time-out
      what = "time-out";
      break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      what = "host name not resolved";
      break;
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
      what = "cannot connect";
      break;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      what = "certificate or TLS failure";
      break;
    default:
      break;
  }
  return std::string(step) + ": " + (*what ? std::string(what) + " " : "") + "(error " +
         std::to_string(code) + ")";
}

// The time left, at least 1 ms, for WinHTTP's per-step limits.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long long>(1, left.count()));
}

// Every step of WinHTTP has its own limit; each is set to what remains of the whole.
// The response wait needs its own option, which the time-outs call does not set.
void limitSteps(HINTERNET request, Clock::time_point deadline) {
  int ms = remainingMs(deadline);
  WinHttpSetTimeouts(request, ms, ms, ms, ms);
  DWORD wait = static_cast<DWORD>(ms);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &wait, sizeof wait);
}

}  // namespace

Result<HttpsResponse> httpsGet(const std::string& url, std::chrono::milliseconds limit,
                               size_t maxBody) {
  auto deadline = Clock::now() + limit;
  auto parsed = parseHttpsUrl(url);
  if (!parsed) return Error{parsed.error()};
  const HttpsUrl& u = parsed.value();

  InternetHandle session(WinHttpOpen(L"Quorvex", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                     WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return Error{failure("WinHttpOpen", GetLastError())};
  int ms = remainingMs(deadline);
  WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);
  InternetHandle connection(WinHttpConnect(session.get(), win::widen(u.host).c_str(),
                                           static_cast<INTERNET_PORT>(u.port), 0));
  if (!connection) return Error{failure("WinHttpConnect", GetLastError())};
  InternetHandle request(WinHttpOpenRequest(connection.get(), L"GET", win::widen(u.target).c_str(),
                                            nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!request) return Error{failure("WinHttpOpenRequest", GetLastError())};
  // Redirects are followed, but never from https to http.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);

  limitSteps(request.get(), deadline);
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                          0, 0, 0))
    return Error{failure("WinHttpSendRequest", GetLastError())};
  limitSteps(request.get(), deadline);
  if (!WinHttpReceiveResponse(request.get(), nullptr))
    return Error{failure("WinHttpReceiveResponse", GetLastError())};

  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return Error{failure("WinHttpQueryHeaders", GetLastError())};
  // A redirect that is still the answer is one WinHTTP would not follow (to plain http).
  if (isRedirectStatus(static_cast<int>(status)))
    return Error{"redirect refused: only https is allowed"};

  HttpsResponse response{static_cast<int>(status), {}};
  while (response.body.size() < maxBody) {
    if (Clock::now() >= deadline) return Error{"reading the body: time-out"};
    limitSteps(request.get(), deadline);
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request.get(), &available))
      return Error{failure("WinHttpQueryDataAvailable", GetLastError())};
    if (available == 0) break;
    size_t want = std::min<size_t>(available, maxBody - response.body.size());
    size_t at = response.body.size();
    response.body.resize(at + want);
    DWORD got = 0;
    if (!WinHttpReadData(request.get(), response.body.data() + at, static_cast<DWORD>(want), &got))
      return Error{failure("WinHttpReadData", GetLastError())};
    response.body.resize(at + got);
    if (got == 0) break;
  }
  return response;
}

}  // namespace qvx::platform
