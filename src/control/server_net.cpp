// The network side of the control server, on one I/O thread. A request that arrives whole
// with its connection and needs no child process is answered there with plain calls on
// the socket; slower peers get asynchronous reads and writes with deadlines, and commands
// that run child processes go to the worker pool, so they never hold up other
// connections.
#include <thread>
#include <variant>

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

// Bytes taken with the connection: a request line is far shorter.
constexpr size_t kFirstRead = 4096;

// Computes an answer on the worker pool.
using Deferred = std::function<std::optional<Answer>(Server&, const std::string&)>;
// What a request line needs: an answer at once (none: close without one), or the pool.
using LineHandling = std::variant<std::optional<Answer>, Deferred>;

// The checks, the bandwidth document and the commands that need no child process are
// answered on the I/O thread: a hand-off to a worker and back would cost more than the
// answer.
LineHandling handleLine(Server& server, WorkerPool& pool, const std::string& host,
                        const std::string& line) {
  try {
    if (Server::isLegacyLine(line)) {
      auto answer = server.legacyAnswer(line);
      // The source of a refused legacy request is banned on the worker pool; the
      // connection is closed at once without waiting for the firewall.
      if (!answer && !line.empty()) {
        pool.post([&server, host] {
          try {
            server.punishBW(host);
          } catch (...) {
          }
        });
      }
      return answer;
    }
    Config config = loadConfig();
    auto checked = server.checkControl(host, line, config);
    if (auto* reply = std::get_if<std::string>(&checked))
      return std::optional<Answer>(controlAnswer(std::move(*reply)));
    ReqMsg& request = std::get<ReqMsg>(checked);
    if (Server::answersAtOnce(request.cmd))
      return std::optional<Answer>(controlAnswer(server.dispatch(host, request, config)));
    return Deferred([request = std::move(request), config = std::move(config)](
                        Server& server, const std::string& host) -> std::optional<Answer> {
      return controlAnswer(server.dispatch(host, request, config));
    });
  } catch (...) {
    return std::optional<Answer>(Answer{std::string(kReplyCaughtFault), kFaultWriteDeadline});
  }
}

// Writes what the socket's send buffer takes at once: the bytes written, none when the
// buffer is full, nullopt when the connection failed.
std::optional<size_t> writeWhatFits(tcp::socket& socket, std::string_view bytes) {
  std::error_code ec;
  size_t n = socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return 0;
  if (ec) return std::nullopt;
  return n;
}

// A connection in the event loop: one whose request has not arrived whole, whose answer
// comes from the worker pool, or whose reply did not fit the send buffer at once. Its
// socket is non-blocking.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::string host, Server& server, WorkerPool& pool)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        server_(server),
        pool_(pool),
        host_(std::move(host)) {}

  // Reads the rest of the request line after what already arrived, within the deadline.
  void readRest(std::string arrived) {
    buffer_ = std::move(arrived);
    auto self = shared_from_this();
    timer_.expires_after(kReadDeadline);
    timer_.async_wait([self](std::error_code ec) {
      if (!ec) self->socket_.cancel(ec);
    });
    asio::async_read_until(socket_, asio::dynamic_buffer(buffer_, kMaxLine), '\n',
                           [self](std::error_code ec, size_t n) { self->onRead(ec, n); });
  }

  // Computes the answer on the worker pool and writes it back on the I/O side.
  void defer(Deferred compute) {
    auto self = shared_from_this();
    pool_.post([self, compute = std::move(compute)] {
      std::optional<Answer> answer;
      try {
        answer = compute(self->server_, self->host_);
      } catch (...) {
        answer = Answer{std::string(kReplyCaughtFault), kFaultWriteDeadline};
      }
      asio::post(self->socket_.get_executor(), [self, answer = std::move(answer)]() mutable {
        self->write(std::move(answer), 0);
      });
    });
  }

  // Writes the reply from byte `sent` on: what fits at once, the rest asynchronously
  // within the answer's deadline.
  void write(std::optional<Answer> answer, size_t sent) {
    if (!answer) return close();
    reply_ = std::move(answer->bytes);
    if (sent < reply_.size()) {
      auto now = writeWhatFits(socket_, std::string_view(reply_).substr(sent));
      if (!now) return close();
      sent += *now;
    }
    if (sent >= reply_.size()) return close();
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

 private:
  void onRead(std::error_code ec, size_t n) {
    timer_.cancel();
    // A read error, the deadline included, is not reported: what arrived is the line.
    if (!ec) buffer_.resize(n);
    std::string line(trimSpace(buffer_));
    buffer_.clear();
    buffer_.shrink_to_fit();
    auto next = handleLine(server_, pool_, host_, line);
    if (auto* answer = std::get_if<std::optional<Answer>>(&next))
      return write(std::move(*answer), 0);
    defer(std::move(std::get<Deferred>(next)));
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
};

// Serves a connection just accepted. A request that arrived whole with it and is answered
// at once takes plain calls on the non-blocking socket, without a deadline timer or a
// wait for readiness; anything else goes on in the event loop.
void serve(Server& server, Server::Network& net, tcp::socket socket, std::string host) {
  std::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return;  // closed with the socket
  char first[kFirstRead];
  size_t n = socket.receive(asio::buffer(first), 0, ec);
  std::string_view arrived(first, ec ? 0 : n);
  size_t lineFeed = arrived.find('\n');
  if (lineFeed == std::string_view::npos) {
    // Not whole yet, or the peer already closed, which the read there reports.
    std::make_shared<Connection>(std::move(socket), std::move(host), server, net.pool)
        ->readRest(std::string(arrived));
    return;
  }
  std::string line(trimSpace(arrived.substr(0, lineFeed + 1)));
  auto next = handleLine(server, net.pool, host, line);
  if (auto* answer = std::get_if<std::optional<Answer>>(&next)) {
    if (!*answer) return;  // closed with the socket
    auto sent = writeWhatFits(socket, (*answer)->bytes);
    if (!sent || *sent == (*answer)->bytes.size()) return;
    std::make_shared<Connection>(std::move(socket), std::move(host), server, net.pool)
        ->write(std::move(*answer), *sent);
    return;
  }
  std::make_shared<Connection>(std::move(socket), std::move(host), server, net.pool)
      ->defer(std::move(std::get<Deferred>(next)));
}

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
      serve(server, net, std::move(s), net.peer.address().to_string());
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
