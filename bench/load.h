#pragma once
// The client side of the bench: concurrent request loops, single exchanges and a flood
// of silent connections. Every loop is bounded in time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio.hpp>

namespace bench {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

double msSince(Clock::time_point from, Clock::time_point to = Clock::now());

// Nearest-rank percentiles of a list of samples.
struct Percentiles {
  size_t n = 0;
  double p50 = 0, p99 = 0, max = 0;
};
Percentiles percentiles(std::vector<double> samples);

struct LoadResult {
  uint64_t completed = 0;         // good replies that ended inside the window
  uint64_t failed = 0;            // failed connections, time-outs and unexpected replies
  double seconds = 0;             // the window
  std::vector<double> latencyUs;  // connect to end of reply, per completed request
  std::string firstFailure;
  double requestsPerSecond() const { return seconds > 0 ? completed / seconds : 0; }
};

// Runs `clients` client loops on one thread for `window`: each loop connects, sends the
// next line, reads until the server closes and starts over. A reply counts as good when
// it begins with replyPrefix. Requests still running when the window ends are finished
// (each is bounded by requestTimeout) but not counted.
LoadResult runLoad(const tcp::endpoint& server, int clients, std::chrono::milliseconds window,
                   const std::function<std::string()>& nextLine, std::string_view replyPrefix,
                   std::chrono::milliseconds requestTimeout = std::chrono::seconds(5));

// One connection at a time: connect, send, read until close, within a time-out.
class Exchanger {
 public:
  struct Result {
    bool ok = false;  // connected, sent and the server closed in time
    double us = 0;    // connect to close
    std::string reply;
    std::string error;
  };
  Result exchange(const tcp::endpoint& server, const std::string& line,
                  std::chrono::milliseconds timeout);

 private:
  asio::io_context io_{1};
};

// Many connections that connect and never send anything; each waits for the server to
// close it.
class Flood {
 public:
  struct Result {
    int requested = 0, connected = 0, connectFailed = 0;
    double openMs = 0;         // from the start until every connection attempt had completed
    int eof = 0;               // closed by the server with an orderly end of stream
    int eofWithinLimit = 0;    // ... within closeLimit of its connection attempt
    int reset = 0;             // ended by another error (reset and the like)
    int stillOpen = 0;         // not closed when the bench stopped waiting
    int gotBytes = 0;          // connections on which the server wrote anything
    Percentiles closeAfterMs;  // connection attempt to end of stream
    double firstEndMs = -1, lastEndMs = -1;  // relative to the start
    std::string firstError;
  };

  // At most `window` connection attempts are in flight at once.
  Flood(const tcp::endpoint& server, int count, int window, std::chrono::milliseconds closeLimit);
  ~Flood();
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  void start();
  Clock::time_point startedAt() const { return started_; }
  bool allAttempted() const { return attemptsDone_.load() >= count_; }
  bool finished() const { return finished_.load(); }
  int connectedNow() const { return connected_.load(); }
  int endedNow() const { return ended_.load(); }
  // Waits for the flood thread; it stops by itself once every connection ended, or
  // closeLimit plus a margin after the last connection attempt completed.
  Result join();

 private:
  struct Conn;
  void launch(size_t index);
  void read(size_t index);
  void run();

  tcp::endpoint server_;
  const int count_, window_;
  const std::chrono::milliseconds closeLimit_;
  asio::io_context io_{1};
  std::vector<std::unique_ptr<Conn>> conns_;
  size_t nextLaunch_ = 0;
  Clock::time_point started_, lastAttempt_;
  std::atomic<int> attemptsDone_{0}, connected_{0}, ended_{0};
  std::atomic<bool> finished_{false};
  std::thread thread_;
  std::string firstError_;
};

}  // namespace bench
