// The network side of the control server: asynchronous accept, read and write with
// deadlines on one I/O thread. Checks and quick commands are answered on that thread;
// commands that run child processes go to the worker pool, so they never hold up other
// connections.
#include <thread>

#include <asio.hpp>

#include "control/server.h"
#include "core/config.h"
#include "platform/listen.h"
#include "util/format.h"
#include "util/print.h"
#include "util/text.h"
#include "util/worker_pool.h"

namespace qvx {

using asio::ip::tcp;

namespace {
constexpr size_t kMaxLine = 64 * 1024;
constexpr auto kReadDeadline = std::chrono::milliseconds(1500);
constexpr auto kFaultWriteDeadline = std::chrono::seconds(5);
}  // namespace

struct Server::Network {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  tcp::endpoint peer;  // filled by the one accept in progress
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  WorkerPool pool;
  std::thread ioThread;

  ~Network() {
    work.reset();
    io.stop();
    if (ioThread.joinable()) ioThread.join();
  }
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::string host, Server& server, WorkerPool& pool)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        server_(server),
        pool_(pool),
        host_(std::move(host)) {}

  void start() {
    // Non-blocking from the start: the asynchronous read needs it anyway, and the reply
    // is first tried with a plain write (see write).
    std::error_code ec;
    socket_.non_blocking(true, ec);
    nonBlocking_ = !ec;
    auto self = shared_from_this();
    timer_.expires_after(kReadDeadline);
    timer_.async_wait([self](std::error_code ec) {
      if (!ec) self->socket_.cancel(ec);
    });
    asio::async_read_until(socket_, asio::dynamic_buffer(buffer_, kMaxLine), '\n',
                           [self](std::error_code ec, size_t n) { self->onRead(ec, n); });
  }

 private:
  void onRead(std::error_code ec, size_t n) {
    timer_.cancel();
    // A read error, the deadline included, is not reported: what arrived is the line.
    if (!ec) buffer_.resize(n);
    std::string line(trimSpace(buffer_));
    buffer_.clear();
    buffer_.shrink_to_fit();
    // The checks, the bandwidth document and the commands that need no child process are
    // answered here: a hand-off to a worker and back would cost more than the answer.
    try {
      if (Server::isLegacyLine(line)) {
        auto answer = server_.legacyAnswer(line);
        if (!answer && !line.empty()) punish();
        return write(std::move(answer));
      }
      Config config = loadConfig();
      auto checked = server_.checkControl(host_, line, config);
      if (auto* reply = std::get_if<std::string>(&checked))
        return write(controlAnswer(std::move(*reply)));
      ReqMsg& request = std::get<ReqMsg>(checked);
      if (Server::answersAtOnce(request.cmd))
        return write(controlAnswer(server_.dispatch(host_, request, config)));
      defer([request = std::move(request), config = std::move(config)](
                Server& server, const std::string& host) -> std::optional<Answer> {
        return controlAnswer(server.dispatch(host, request, config));
      });
    } catch (...) {
      write(Answer{std::string(kReplyCaughtFault), kFaultWriteDeadline});
    }
  }

  // Bans the source of a refused legacy request on the worker pool; the connection is
  // closed at once without waiting for the firewall.
  void punish() {
    pool_.post([&server = server_, host = host_] {
      try {
        server.punishBW(host);
      } catch (...) {
      }
    });
  }

  // Computes the answer on the worker pool and writes it back on the I/O side.
  template <typename Compute>
  void defer(Compute compute) {
    auto self = shared_from_this();
    pool_.post([self, compute = std::move(compute)] {
      std::optional<Answer> answer;
      try {
        answer = compute(self->server_, self->host_);
      } catch (...) {
        answer = Answer{std::string(kReplyCaughtFault), kFaultWriteDeadline};
      }
      asio::post(self->socket_.get_executor(),
                 [self, answer = std::move(answer)]() mutable { self->write(std::move(answer)); });
    });
  }

  void write(std::optional<Answer> answer) {
    if (!answer) return close();
    reply_ = std::move(answer->bytes);
    // A reply almost always fits the socket's send buffer at once; the deadline and the
    // asynchronous write are only needed for what does not.
    std::error_code ec;
    size_t sent = 0;
    // A blocking socket would hold up the I/O thread: it only writes asynchronously.
    if (nonBlocking_) sent = socket_.write_some(asio::buffer(reply_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec.clear();
    if (ec || sent == reply_.size()) return close();
    auto self = shared_from_this();
    timer_.expires_after(answer->writeDeadline);
    timer_.async_wait([self](std::error_code ec) {
      if (!ec) self->close();
    });
    asio::async_write(socket_, asio::buffer(reply_) + sent, [self](std::error_code, size_t) {
      self->timer_.cancel();
      self->close();
    });
  }

  void close() {
    std::error_code ec;
    socket_.close(ec);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  Server& server_;
  WorkerPool& pool_;
  const std::string host_;
  std::string buffer_, reply_;
  bool nonBlocking_ = false;
};

// Errors after which accepting can go on once resources free up.
bool transientAcceptError(const std::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::connection_aborted || ec == asio::error::no_memory ||
         ec == asio::error::connection_reset;
}

void acceptLoop(Server& server, Server::Network& net, std::atomic<bool>& stop,
                std::shared_ptr<asio::steady_timer> backoff) {
  auto handler = [&server, &net, &stop, backoff](std::error_code ec, tcp::socket s) {
    if (stop.load()) return;
    if (!ec) {
      std::make_shared<Connection>(std::move(s), net.peer.address().to_string(), server, net.pool)
          ->start();
      return acceptLoop(server, net, stop, backoff);
    }
    if (!transientAcceptError(ec)) return;  // the listener is closed: the loop ends
    // Out of descriptors under a flood: wait for idle connections to reach their deadline
    // instead of giving up the port for good.
    backoff->expires_after(std::chrono::milliseconds(50));
    backoff->async_wait([&server, &net, &stop, backoff](std::error_code) {
      if (!stop.load()) acceptLoop(server, net, stop, backoff);
    });
  };
  // One thread runs every handler, so connections need no strands of their own.
  net.acceptor.async_accept(net.io, net.peer, std::move(handler));
}

}  // namespace

Server::Server(int64_t port, const Clock& clock) : port_(port), clock_(clock) {}

Server::~Server() {
  Stop();
  net_.reset();
}

void Server::Start() {
  auto net = std::make_unique<Network>();
  std::error_code ec;
  std::string addr = strf("0.0.0.0:%d", port_);
  if (port_ < 0 || port_ > 65535) {
    ec = asio::error::invalid_argument;
  } else {
    tcp::endpoint ep(asio::ip::address_v4::any(), static_cast<unsigned short>(port_));
    net->acceptor.open(ep.protocol(), ec);
    if (!ec) platform::prepareListenSocket(net->acceptor.native_handle());
    if (!ec) net->acceptor.bind(ep, ec);
    if (!ec) net->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    println("❌ 启动监听失败: listen tcp " + addr + ": " + ec.message());
    return;
  }
  boundPort_ = net->acceptor.local_endpoint(ec).port();
  println(strf("监听端口 %d ...", port_));
  net_ = std::move(net);
  acceptLoop(*this, *net_, stop_, std::make_shared<asio::steady_timer>(net_->io));
  net_->ioThread = std::thread([io = &net_->io] { io->run(); });
}

void Server::Stop() {
  stop_ = true;
  if (!net_) return;
  asio::post(net_->io, [net = net_.get()] {
    std::error_code ec;
    net->acceptor.close(ec);
  });
}

}  // namespace qvx
