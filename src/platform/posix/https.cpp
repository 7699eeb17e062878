#include "platform/https.h"

#include <openssl/ssl.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <future>
#include <optional>
#include <thread>

#include "util/https_url.h"
#include "util/text.h"

namespace qvx::platform {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using SslStream = asio::ssl::stream<tcp::socket>;

constexpr int kMaxRedirects = 10;
constexpr size_t kMaxHead = 64 * 1024;

// Name resolution runs on a thread of its own, so a resolver that hangs cannot hold the
// caller past its limit (the thread is left to finish on its own).
Result<tcp::resolver::results_type> resolve(const HttpsUrl& u, Clock::time_point deadline) {
  auto task = std::make_shared<std::packaged_task<tcp::resolver::results_type()>>([u] {
    asio::io_context io;
    tcp::resolver resolver(io);
    return resolver.resolve(u.host, std::to_string(u.port));
  });
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_until(deadline) != std::future_status::ready)
    return Error{"lookup " + u.host + ": time-out"};
  try {
    return result.get();
  } catch (const std::system_error& e) {
    return Error{"lookup " + u.host + ": " + e.code().message()};
  }
}

// One request on a connected, handshaken stream; the response head and body.
struct Exchange {
  SslStream& stream;
  asio::streambuf buf;
  size_t maxBody;
  HttpHead head{};
  std::string body{};

  asio::awaitable<void> readHead() {
    for (;;) {
      size_t n = co_await asio::async_read_until(stream, buf, "\r\n\r\n", asio::use_awaitable);
      std::string text(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
      buf.consume(n);
      auto parsed = parseHttpHead(text);
      if (!parsed) throw std::system_error(asio::error::invalid_argument, "malformed response");
      head = std::move(*parsed);
      if (head.status >= 200) co_return;  // 1xx answers come before the real one
    }
  }

  // Moves up to n bytes from what was read ahead into the body.
  void takeBuffered(size_t n) {
    n = std::min({n, buf.size(), maxBody - body.size()});
    body.append(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    buf.consume(n);
  }

  asio::awaitable<void> readExactly(size_t n) {
    while (n > 0 && body.size() < maxBody) {
      if (buf.size() == 0)
        buf.commit(co_await stream.async_read_some(buf.prepare(16384), asio::use_awaitable));
      size_t before = body.size();
      takeBuffered(n);
      n -= body.size() - before;
    }
  }

  asio::awaitable<void> readBody() {
    const auto& h = head.headers;
    auto te = h.find("transfer-encoding");
    if (te != h.end() && toLowerAscii(te->second).find("chunked") != std::string::npos) {
      for (;;) {
        size_t n = co_await asio::async_read_until(stream, buf, "\r\n", asio::use_awaitable);
        std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
        buf.consume(n);
        size_t size = std::stoul(line.substr(0, line.find_first_of(";\r")), nullptr, 16);
        if (size == 0 || body.size() >= maxBody) co_return;
        co_await readExactly(size);
        if (body.size() >= maxBody) co_return;
        co_await asio::async_read_until(stream, buf, "\r\n", asio::use_awaitable);
        buf.consume(2);
      }
    }
    auto cl = h.find("content-length");
    if (cl != h.end()) {
      long long n = 0;
      if (!parseInt64(cl->second, n) || n < 0)
        throw std::system_error(asio::error::invalid_argument, "bad Content-Length");
      co_await readExactly(static_cast<size_t>(n));
      co_return;
    }
    // Until the server closes.
    try {
      co_await readExactly(SIZE_MAX);
    } catch (const std::system_error& e) {
      if (e.code() != asio::error::eof && e.code() != asio::ssl::error::stream_truncated) throw;
    }
  }
};

// One hop: connect, handshake, request, response. A redirect comes back as its status
// with the Location header and no body.
struct Hop {
  HttpHead head{};
  std::string body{};
};

asio::awaitable<void> runHop(SslStream& stream, tcp::resolver::results_type endpoints,
                             const HttpsUrl& u, size_t maxBody, Hop& out) {
  co_await asio::async_connect(stream.lowest_layer(), endpoints, asio::use_awaitable);
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  std::string request = "GET " + u.target + " HTTP/1.1\r\nHost: " + u.hostHeader +
                        "\r\nUser-Agent: Quorvex\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(stream, asio::buffer(request), asio::use_awaitable);
  Exchange ex{stream, asio::streambuf(kMaxHead), maxBody};
  co_await ex.readHead();
  out.head = ex.head;
  if (!isRedirectStatus(ex.head.status)) co_await ex.readBody();
  out.body = std::move(ex.body);
}

Result<Hop> fetchHop(const HttpsUrl& u, Clock::time_point deadline, size_t maxBody) {
  tcp::resolver::results_type endpoints;
  std::error_code ec;
  if (u.ipLiteral) {
    auto address = asio::ip::make_address(u.host, ec);
    if (ec) return Error{"bad address " + u.host};
    endpoints = tcp::resolver::results_type::create(tcp::endpoint(address, u.port), u.host,
                                                    std::to_string(u.port));
  } else {
    auto resolved = resolve(u, deadline);
    if (!resolved) return Error{resolved.error()};
    endpoints = resolved.value();
  }

  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_default_verify_paths(ec);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::io_context io;
  SslStream stream(io, ctx);
  stream.set_verify_callback(asio::ssl::host_name_verification(u.host));
  if (!u.ipLiteral) SSL_set_tlsext_host_name(stream.native_handle(), u.host.c_str());

  Hop hop;
  std::optional<std::string> failure;
  bool done = false;
  asio::co_spawn(io, runHop(stream, endpoints, u, maxBody, hop), [&](std::exception_ptr e) {
    done = true;
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::system_error& se) {
      failure = se.code() == asio::error::eof ? std::string("connection closed early")
                                              : std::string(se.what());
    } catch (const std::exception& other) {
      failure = other.what();
    }
  });
  io.run_until(deadline);
  if (!done) return Error{"https://" + u.hostHeader + u.target + ": time-out"};
  if (failure) return Error{"https://" + u.hostHeader + u.target + ": " + *failure};
  return hop;
}

}  // namespace

Result<HttpsResponse> httpsGet(const std::string& url, std::chrono::milliseconds limit,
                               size_t maxBody) {
  auto deadline = Clock::now() + limit;
  auto u = parseHttpsUrl(url);
  if (!u) return Error{u.error()};
  HttpsUrl current = u.value();
  for (int hops = 0;; ++hops) {
    auto hop = fetchHop(current, deadline, maxBody);
    if (!hop) return Error{hop.error()};
    const HttpHead& head = hop.value().head;
    auto location = head.headers.find("location");
    if (!isRedirectStatus(head.status) || location == head.headers.end())
      return HttpsResponse{head.status, std::move(hop.value().body)};
    if (hops == kMaxRedirects) return Error{"stopped after 10 redirects"};
    auto next = redirectTarget(current, location->second);
    if (!next) return Error{next.error()};
    current = next.value();
  }
}

}  // namespace qvx::platform
