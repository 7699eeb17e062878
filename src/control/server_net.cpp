// The network side of the control server. Connections are accepted on a thread of their
// own; a request that arrives whole with its connection and needs no child process is
// answered there with plain calls on the socket. Slower peers get asynchronous reads and
// writes with deadlines on one event-loop thread, and commands that run child processes
// go to the worker pool, so they never hold up other connections.
#include <thread>
#include <utility>
#include <variant>

#include <asio.hpp>

#include "control/server.h"
#include "platform/env.h"
#include "platform/listen.h"
#include "platform/process.h"
#include "settings/config.h"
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
  explicit Network(std::unique_ptr<platform::Listener> l) : listener(std::move(l)) {}

  const std::unique_ptr<platform::Listener> listener;
  asio::io_context io{1};
  // Made with the loop, so that its reactor (the descriptors it waits with) exists before a
  // flood can use up the descriptors; connections handed over later only register with it.
  tcp::socket unopened{io};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Requested by the stop: tools that commands still run are ended, and none start.
  std::stop_source stopping;
  WorkerPool pool;
  std::thread ioThread, acceptThread;

  // Runs a task on the worker pool; the tools it runs end with the stop.
  void post(std::function<void()> task) {
    pool.post([token = stopping.get_token(), task = std::move(task)] {
      platform::ChildStopScope children(token);
      task();
      // A command may have read a listing of thousands of rules.
      platform::returnFreedMemory();
    });
  }

  // Ends accepting and the event loop (connections still in it are closed unanswered),
  // then waits for the commands under way, whose tools the stop has ended. Nothing is left
  // running that could touch what the process tears down after it.
  ~Network() {
    stopping.request_stop();
    listener->shutdown();
    if (acceptThread.joinable()) acceptThread.join();
    work.reset();
    io.stop();
    if (ioThread.joinable()) ioThread.join();
  }
};

namespace {

// Bytes taken with the connection: a request line is far shorter.
constexpr size_t kFirstRead = 4096;
// How long the accepting thread waits for the request of a connection that came without
// it before the event loop takes the connection over. Another connection waiting ends the
// wait at once.
constexpr auto kFirstDataWait = std::chrono::milliseconds(10);

// Takes what arrived with a connection just accepted. Under load the request is there by
// the time its connection is accepted. With one client at a time it follows the accept by
// a few microseconds: receiving again for a moment catches it without the thread going to
// sleep in the wait and being woken for it, which costs more than the receives.
constexpr auto kFirstDataSpin = std::chrono::microseconds(20);

size_t receiveFirst(const platform::Listener& listener, std::uintptr_t socket, char* buffer,
                    size_t size) {
  const auto spinUntil = std::chrono::steady_clock::now() + kFirstDataSpin;
  do {
    if (size_t n = platform::receiveNow(socket, buffer, size)) return n;
  } while (std::chrono::steady_clock::now() < spinUntil);
  if (!listener.waitForData(socket, kFirstDataWait)) return 0;
  return platform::receiveNow(socket, buffer, size);
}

// Computes an answer on the worker pool.
using Deferred = std::function<std::optional<Answer>(Server&, const std::string&)>;
// What a request line needs: an answer at once (none: close without one), or the pool.
using LineHandling = std::variant<std::optional<Answer>, Deferred>;

// The checks, the bandwidth document and the commands that need no child process are
// answered on the I/O thread: a hand-off to a worker and back would cost more than the
// answer.
LineHandling handleLine(Server& server, Server::Network& net, const std::string& host,
                        const std::string& line) {
  try {
    if (Server::isLegacyLine(line)) {
      auto answer = server.legacyAnswer(line);
      // The source of a refused legacy request is banned on the worker pool; the
      // connection is closed at once without waiting for the firewall.
      if (!answer && !line.empty()) {
        net.post([&server, host] {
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

// A connection in the event loop: one whose request has not arrived whole, whose answer
// comes from the worker pool, or whose reply did not fit the send buffer at once. Its
// socket is non-blocking.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::string host, Server& server, Server::Network& net)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        server_(server),
        net_(net),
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
    net_.post([self, compute = std::move(compute)] {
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
      auto now = platform::sendNow(socket_.native_handle(), std::string_view(reply_).substr(sent));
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
    auto next = handleLine(server_, net_, host_, line);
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
  Server::Network& net_;
  const std::string host_;
  std::string buffer_, reply_;
};

// A socket accepted and not yet handed to the event loop: closed when dropped.
class OwnedSocket {
 public:
  explicit OwnedSocket(std::uintptr_t handle) : handle_(handle) {}
  OwnedSocket(OwnedSocket&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
  OwnedSocket& operator=(OwnedSocket&&) = delete;
  ~OwnedSocket() {
    if (handle_ != kNone) platform::closeSocket(handle_);
  }
  std::uintptr_t get() const { return handle_; }
  std::uintptr_t release() { return std::exchange(handle_, kNone); }

 private:
  static constexpr std::uintptr_t kNone = ~std::uintptr_t{0};
  std::uintptr_t handle_;
};

// Hands a connection to the event loop, where `then` starts what it still needs.
template <class Then>
void handOff(Server& server, Server::Network& net, OwnedSocket socket, std::string host,
             Then then) {
  asio::post(net.io, [&server, &net, socket = std::move(socket), host = std::move(host),
                      then = std::move(then)]() mutable {
    tcp::socket looped(net.io);
    std::error_code ec;
    looped.assign(tcp::v4(), socket.get(), ec);
    if (ec) return;  // closed with `socket`
    socket.release();
    auto connection = std::make_shared<Connection>(std::move(looped), std::move(host), server, net);
    then(*connection);
  });
}

// Serves a connection just accepted, on the accepting thread. A request that arrived whole
// with it and is answered at once takes a receive, a send and a close, without a deadline
// timer or a wait for readiness; anything else goes on in the event loop.
void serveAccepted(Server& server, Server::Network& net, platform::AcceptedSocket accepted) {
  OwnedSocket socket(accepted.handle);
  std::string host = std::move(accepted.peer);
  char first[kFirstRead];
  std::string_view arrived(first, receiveFirst(*net.listener, socket.get(), first, sizeof first));
  size_t lineFeed = arrived.find('\n');
  if (lineFeed == std::string_view::npos) {
    // Not whole yet, or the peer already closed, which the read there reports.
    handOff(server, net, std::move(socket), std::move(host),
            [arrived = std::string(arrived)](Connection& c) mutable {
              c.readRest(std::move(arrived));
            });
    return;
  }
  std::string line(trimSpace(arrived.substr(0, lineFeed + 1)));
  auto next = handleLine(server, net, host, line);
  if (auto* answer = std::get_if<std::optional<Answer>>(&next)) {
    if (!*answer) return;  // closed with the socket
    auto sent = platform::sendNow(socket.get(), (*answer)->bytes);
    if (!sent || *sent == (*answer)->bytes.size()) return;
    handOff(server, net, std::move(socket), std::move(host),
            [answer = std::move(*answer), sent = *sent](Connection& c) mutable {
              c.write(std::move(answer), sent);
            });
    return;
  }
  handOff(server, net, std::move(socket), std::move(host),
          [compute = std::move(std::get<Deferred>(next))](Connection& c) mutable {
            c.defer(std::move(compute));
          });
}

void acceptLoop(Server& server, Server::Network& net, const std::atomic<bool>& stop) {
  for (;;) {
    platform::AcceptFailure why{};
    auto accepted = net.listener->accept(why);
    if (stop.load()) {
      if (accepted) platform::closeSocket(accepted->handle);
      return;
    }
    if (accepted) {
      try {
        serveAccepted(server, net, std::move(*accepted));
      } catch (...) {  // out of memory: that connection is closed, the next one is taken
      }
      continue;
    }
    if (why == platform::AcceptFailure::shut) return;
    // Out of descriptors under a flood: wait for idle connections to reach their deadline
    // instead of spinning, and take the next connection then.
    if (why == platform::AcceptFailure::outOfResources)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

Server::Server(int64_t port, const Clock& clock) : port_(port), clock_(clock) {}

Server::~Server() {
  Stop();
  net_.reset();
}

void Server::Start() {
  std::error_code ec;
  std::string addr = strf("0.0.0.0:%d", port_);
  std::unique_ptr<platform::Listener> listener;
  if (port_ < 0 || port_ > 65535)
    ec = asio::error::invalid_argument;
  else
    listener = std::make_unique<platform::Listener>(static_cast<uint16_t>(port_), ec);
  if (ec) {
    println("❌ 启动监听失败: listen tcp " + addr + ": " + ec.message());
    return;
  }
  boundPort_ = listener->port();
  println(strf("监听端口 %d ...", port_));
  net_ = std::make_unique<Network>(std::move(listener));
  net_->ioThread = std::thread([io = &net_->io] {
    // A fault in one connection's handler (out of memory) ends that handler, not the loop.
    for (;;) {
      try {
        io->run();
        return;
      } catch (...) {
      }
    }
  });
  net_->acceptThread = std::thread([this, net = net_.get()] { acceptLoop(*this, *net, stop_); });
}

void Server::Stop() {
  stop_ = true;
  if (net_) {
    net_->stopping.request_stop();
    net_->listener->shutdown();
  }
}

}  // namespace qvx
