#include "responder.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <asio.hpp>

namespace bench {

using asio::ip::tcp;

const std::string_view kResponderReply =
    R"({"ok":true,"data":{"app":"responder","autoBan":false,"canUpdate":true,"os":"linux",)"
    R"("port":0,"version":"0"}})";

namespace {

constexpr size_t kMaxLine = 64 * 1024;

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  explicit Exchange(tcp::socket socket) : socket_(std::move(socket)) {}

  void start() {
    auto self = shared_from_this();
    asio::async_read_until(
        socket_, asio::dynamic_buffer(line_, kMaxLine), '\n', [self](std::error_code ec, size_t) {
          if (ec) return self->close();
          asio::async_write(self->socket_,
                            asio::buffer(kResponderReply.data(), kResponderReply.size()),
                            [self](std::error_code, size_t) { self->close(); });
        });
  }

 private:
  void close() {
    std::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  tcp::socket socket_;
  std::string line_;
};

void acceptLoop(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](std::error_code ec, tcp::socket s) {
    if (!ec) std::make_shared<Exchange>(std::move(s))->start();
    if (acceptor.is_open()) acceptLoop(acceptor);
  });
}

}  // namespace

int runResponder(int port) {
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  std::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::printf("error %s\n", ec.message().c_str());
    std::fflush(stdout);
    return 1;
  }
  std::printf("port %d\n", acceptor.local_endpoint().port());
  std::fflush(stdout);

  // The end of standard input (the bench closed it, or ended) stops the server.
  asio::posix::stream_descriptor input(io, ::dup(0));
  char sink[256];
  std::function<void()> watchInput = [&] {
    input.async_read_some(asio::buffer(sink), [&](std::error_code e, size_t) {
      if (e) {
        acceptor.close(e);
        io.stop();
        return;
      }
      watchInput();
    });
  };
  watchInput();
  acceptLoop(acceptor);
  io.run();
  return 0;
}

}  // namespace bench
