#include "load.h"

#include <algorithm>
#include <cmath>

namespace bench {

namespace {
constexpr size_t kMaxReply = 256 * 1024;
}  // namespace

double msSince(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

Percentiles percentiles(std::vector<double> samples) {
  Percentiles p;
  p.n = samples.size();
  if (samples.empty()) return p;
  std::sort(samples.begin(), samples.end());
  auto rank = [&](double q) {
    size_t r = static_cast<size_t>(std::ceil(q * static_cast<double>(samples.size())));
    return samples[std::clamp<size_t>(r, 1, samples.size()) - 1];
  };
  p.p50 = rank(0.50);
  p.p99 = rank(0.99);
  p.max = samples.back();
  return p;
}

// ---- concurrent request loops ----

namespace {

class LoadRun {
 public:
  LoadRun(const tcp::endpoint& server, int clients, std::chrono::milliseconds window,
          const std::function<std::string()>& nextLine, std::string_view replyPrefix,
          std::chrono::milliseconds requestTimeout)
      : server_(server),
        window_(window),
        nextLine_(nextLine),
        prefix_(replyPrefix),
        requestTimeout_(requestTimeout) {
    for (int i = 0; i < clients; ++i) slots_.push_back(std::make_unique<Slot>(io_));
  }

  LoadResult run() {
    result_.latencyUs.reserve(1 << 16);
    start_ = Clock::now();
    end_ = start_ + window_;
    for (auto& s : slots_) begin(*s);
    // Bounded even if the server stops answering: every request has its own time-out,
    // and the loop gives up a little after the last of them could have ended.
    io_.run_for(window_ + requestTimeout_ + std::chrono::seconds(1));
    if (!io_.stopped()) {
      for (auto& s : slots_) {
        std::error_code ec;
        s->socket.close(ec);
        s->timer.cancel();
      }
      io_.run_for(std::chrono::seconds(1));
    }
    result_.seconds = std::chrono::duration<double>(window_).count();
    return std::move(result_);
  }

 private:
  struct Slot {
    explicit Slot(asio::io_context& io) : socket(io), timer(io) {}
    tcp::socket socket;
    asio::steady_timer timer;
    std::string out, in;
    Clock::time_point t0;
    uint64_t generation = 0;
  };

  void begin(Slot& s) {
    if (Clock::now() >= end_) return;
    s.out = nextLine_();
    s.in.clear();
    uint64_t gen = ++s.generation;
    s.t0 = Clock::now();
    s.timer.expires_after(requestTimeout_);
    s.timer.async_wait([&s, gen](std::error_code ec) {
      if (!ec && s.generation == gen) s.socket.close(ec);
    });
    s.socket.async_connect(server_, [this, &s, gen](std::error_code ec) {
      if (ec) return finish(s, gen, "connect: " + ec.message());
      asio::async_write(s.socket, asio::buffer(s.out), [this, &s, gen](std::error_code ec, size_t) {
        if (ec) return finish(s, gen, "write: " + ec.message());
        asio::async_read(s.socket, asio::dynamic_buffer(s.in, kMaxReply),
                         [this, &s, gen](std::error_code ec, size_t) {
                           if (ec && ec != asio::error::eof)
                             return finish(s, gen, "read: " + ec.message());
                           if (s.in.compare(0, prefix_.size(), prefix_) != 0)
                             return finish(s, gen, "unexpected reply: " + s.in.substr(0, 120));
                           finish(s, gen, "");
                         });
      });
    });
  }

  void finish(Slot& s, uint64_t gen, const std::string& failure) {
    auto now = Clock::now();
    ++s.generation;  // a late timer expiry no longer touches the socket
    s.timer.cancel();
    std::error_code ec;
    s.socket.close(ec);
    if (!failure.empty()) {
      ++result_.failed;
      if (result_.firstFailure.empty()) result_.firstFailure = failure;
    } else if (now <= end_) {
      ++result_.completed;
      result_.latencyUs.push_back(std::chrono::duration<double, std::micro>(now - s.t0).count());
    }
    begin(s);
  }

  asio::io_context io_{1};
  tcp::endpoint server_;
  std::chrono::milliseconds window_;
  const std::function<std::string()>& nextLine_;
  std::string prefix_;
  std::chrono::milliseconds requestTimeout_;
  std::vector<std::unique_ptr<Slot>> slots_;
  Clock::time_point start_, end_;
  LoadResult result_;
};

}  // namespace

LoadResult runLoad(const tcp::endpoint& server, int clients, std::chrono::milliseconds window,
                   const std::function<std::string()>& nextLine, std::string_view replyPrefix,
                   std::chrono::milliseconds requestTimeout) {
  return LoadRun(server, clients, window, nextLine, replyPrefix, requestTimeout).run();
}

// ---- single exchanges ----

Exchanger::Result Exchanger::exchange(const tcp::endpoint& server, const std::string& line,
                                      std::chrono::milliseconds timeout) {
  Result r;
  io_.restart();
  tcp::socket socket(io_);
  std::error_code result = asio::error::timed_out;
  auto t0 = Clock::now();
  socket.async_connect(server, [&](std::error_code ec) {
    if (ec) {
      result = ec;
      return;
    }
    asio::async_write(socket, asio::buffer(line), [&](std::error_code ec, size_t) {
      if (ec) {
        result = ec;
        return;
      }
      asio::async_read(socket, asio::dynamic_buffer(r.reply, kMaxReply),
                       [&](std::error_code ec, size_t) {
                         result = ec == asio::error::eof ? std::error_code() : ec;
                       });
    });
  });
  io_.run_for(timeout);
  auto t1 = Clock::now();
  if (!io_.stopped()) {
    std::error_code ec;
    socket.close(ec);
    io_.run_for(std::chrono::seconds(1));
    result = asio::error::timed_out;
  }
  r.us = std::chrono::duration<double, std::micro>(t1 - t0).count();
  r.ok = !result;
  if (result) r.error = result.message();
  return r;
}

// ---- flood of silent connections ----

struct Flood::Conn {
  explicit Conn(asio::io_context& io) : socket(io) {}
  enum State { Waiting, Connecting, Open, Eof, Failed, ConnectFailed } state = Waiting;
  tcp::socket socket;
  Clock::time_point attempted, ended;
  size_t bytes = 0;
  char buf[64];
};

Flood::Flood(const tcp::endpoint& server, int count, int window,
             std::chrono::milliseconds closeLimit)
    : server_(server), count_(count), window_(window), closeLimit_(closeLimit) {
  conns_.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) conns_.push_back(std::make_unique<Conn>(io_));
}

Flood::~Flood() {
  if (thread_.joinable()) thread_.join();
}

void Flood::start() {
  started_ = Clock::now();
  for (int i = 0; i < window_ && nextLaunch_ < conns_.size(); ++i) launch(nextLaunch_++);
  thread_ = std::thread([this] { run(); });
}

void Flood::launch(size_t index) {
  Conn& c = *conns_[index];
  c.state = Conn::Connecting;
  c.attempted = Clock::now();
  c.socket.async_connect(server_, [this, index](std::error_code ec) {
    Conn& c = *conns_[index];
    if (ec) {
      c.state = Conn::ConnectFailed;
      if (firstError_.empty()) firstError_ = "connect: " + ec.message();
    } else {
      c.state = Conn::Open;
      ++connected_;
      read(index);
    }
    lastAttempt_ = Clock::now();
    ++attemptsDone_;
    if (nextLaunch_ < conns_.size()) launch(nextLaunch_++);
  });
}

void Flood::read(size_t index) {
  Conn& c = *conns_[index];
  c.socket.async_read_some(asio::buffer(c.buf), [this, index](std::error_code ec, size_t n) {
    Conn& c = *conns_[index];
    c.bytes += n;
    if (!ec) return read(index);
    c.ended = Clock::now();
    if (ec == asio::error::eof) {
      c.state = Conn::Eof;
    } else {
      c.state = Conn::Failed;
      if (firstError_.empty()) firstError_ = "read: " + ec.message();
    }
    ++ended_;
    std::error_code ignored;
    c.socket.close(ignored);
  });
}

void Flood::run() {
  // Bounded: attempts get at most 10 s, the closing at most closeLimit plus a second after
  // the last attempt completed.
  auto attemptBound = started_ + std::chrono::seconds(10);
  for (;;) {
    io_.run_for(std::chrono::milliseconds(20));
    auto now = Clock::now();
    bool attempted = attemptsDone_.load() >= count_;
    if (attempted && ended_.load() >= connected_.load()) break;
    if (attempted && now > lastAttempt_ + closeLimit_ + std::chrono::seconds(1)) break;
    if (!attempted && now > attemptBound) break;
  }
  for (auto& c : conns_) {
    std::error_code ec;
    c->socket.close(ec);
  }
  io_.run_for(std::chrono::seconds(1));
  finished_ = true;
}

Flood::Result Flood::join() {
  if (thread_.joinable()) thread_.join();
  Result r;
  r.requested = count_;
  r.firstError = firstError_;
  std::vector<double> closeAfter;
  Clock::time_point lastConnect = started_;
  for (auto& cp : conns_) {
    Conn& c = *cp;
    if (c.state == Conn::ConnectFailed || c.state == Conn::Waiting || c.state == Conn::Connecting) {
      ++r.connectFailed;
      continue;
    }
    ++r.connected;
    lastConnect = std::max(lastConnect, c.attempted);
    if (c.bytes) ++r.gotBytes;
    if (c.state == Conn::Open) {
      ++r.stillOpen;
      continue;
    }
    double endMs = msSince(started_, c.ended);
    if (r.firstEndMs < 0 || endMs < r.firstEndMs) r.firstEndMs = endMs;
    r.lastEndMs = std::max(r.lastEndMs, endMs);
    if (c.state == Conn::Failed) {
      ++r.reset;
      continue;
    }
    ++r.eof;
    double after = msSince(c.attempted, c.ended);
    closeAfter.push_back(after);
    if (after <= static_cast<double>(closeLimit_.count())) ++r.eofWithinLimit;
  }
  r.openMs = msSince(started_, lastAttempt_ > started_ ? lastAttempt_ : lastConnect);
  r.closeAfterMs = percentiles(std::move(closeAfter));
  return r;
}

}  // namespace bench
