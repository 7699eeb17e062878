#include "platform/tcp_exchange.h"

#include <asio.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace qvx {

using asio::ip::tcp;

namespace {
// Splits "host:port" and "[v6]:port".
bool splitAddress(const std::string& address, std::string& host, std::string& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return true;
}
// Name resolution may block for long in the system resolver, which cannot be cancelled:
// it runs on a thread of its own that is left behind when the limit passes.
tcp::resolver::results_type resolveWithin(const std::string& host, const std::string& port,
                                          std::chrono::milliseconds limit, std::error_code& ec) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::error_code ec;
    tcp::resolver::results_type found;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, host, port] {
    asio::io_context io;
    tcp::resolver resolver(io);
    std::error_code e;
    auto found = resolver.resolve(host, port, e);
    std::lock_guard lock(shared->mu);
    shared->ec = e;
    shared->found = std::move(found);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  if (!shared->cv.wait_for(lock, limit, [&] { return shared->done; })) {
    ec = asio::error::timed_out;
    return {};
  }
  ec = shared->ec;
  return shared->found;
}

}  // namespace

Result<std::string> tcpExchange(const std::string& address, const std::string& payload,
                                std::chrono::milliseconds connectTimeout,
                                std::chrono::milliseconds deadline, size_t maxReply) {
  std::string host, port;
  if (!splitAddress(address, host, port)) return Error{"dial tcp " + address + ": missing port"};
  const auto connectBy = std::chrono::steady_clock::now() + connectTimeout;
  std::error_code ec;
  auto endpoints = resolveWithin(host, port, connectTimeout, ec);
  if (ec) return Error{"dial tcp " + address + ": " + ec.message()};

  asio::io_context io;
  tcp::socket socket(io);
  std::error_code connectEc = asio::error::timed_out;
  asio::async_connect(socket, endpoints,
                      [&](std::error_code e, const tcp::endpoint&) { connectEc = e; });
  io.run_until(connectBy);
  if (!io.stopped()) {
    socket.close(ec);
    io.run();
  }
  if (connectEc) return Error{"dial tcp " + address + ": " + connectEc.message()};

  io.restart();
  std::string received;
  asio::async_write(socket, asio::buffer(payload), [&](std::error_code e, size_t) {
    if (e) return;
    asio::async_read(socket, asio::dynamic_buffer(received, maxReply),
                     [](std::error_code, size_t) {});
  });
  io.run_for(deadline);
  if (!io.stopped()) {
    socket.close(ec);
    io.run();
  }
  return received;
}

}  // namespace qvx
