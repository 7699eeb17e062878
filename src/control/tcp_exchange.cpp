#include "control/tcp_exchange.h"

#include <asio.hpp>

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
}  // namespace

Result<std::string> tcpExchange(const std::string& address, const std::string& payload,
                                std::chrono::milliseconds connectTimeout,
                                std::chrono::milliseconds deadline) {
  std::string host, port;
  if (!splitAddress(address, host, port)) return Error{"dial tcp " + address + ": missing port"};
  asio::io_context io;
  std::error_code ec;
  tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return Error{"dial tcp " + address + ": " + ec.message()};

  tcp::socket socket(io);
  std::error_code connectEc = asio::error::timed_out;
  asio::async_connect(socket, endpoints,
                      [&](std::error_code e, const tcp::endpoint&) { connectEc = e; });
  io.run_for(connectTimeout);
  if (!io.stopped()) {
    socket.close(ec);
    io.run();
  }
  if (connectEc) return Error{"dial tcp " + address + ": " + connectEc.message()};

  io.restart();
  std::string received;
  asio::async_write(socket, asio::buffer(payload), [&](std::error_code e, size_t) {
    if (e) return;
    asio::async_read(socket, asio::dynamic_buffer(received), [](std::error_code, size_t) {});
  });
  io.run_for(deadline);
  if (!io.stopped()) {
    socket.close(ec);
    io.run();
  }
  return received;
}

}  // namespace qvx
