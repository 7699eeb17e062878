#include "support/net.h"

#include <asio.hpp>

namespace qvx::test {

int freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

}  // namespace qvx::test
