#pragma once
// The control server: one TCP port, one request line per connection, one reply.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "control/request.h"
#include "util/clock.h"

namespace qvx {

struct Config;

// The previous counter reading of one interface.
struct PrevSample {
  int64_t t = 0;  // Unix milliseconds
  uint64_t rx = 0, tx = 0;
};

// What a connection writes back: nothing (close silently) or bytes under a deadline.
struct Answer {
  std::string bytes;
  std::chrono::seconds writeDeadline{0};
};

// The answer to a control request: its reply (never empty) under the 30 s write deadline.
Answer controlAnswer(std::string reply);

class Server {
 public:
  explicit Server(int64_t port, const Clock& clock = systemClock());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 0.0.0.0:port and serves in the background; prints the listening line or
  // the failure line.
  void Start();
  // Ends accepting and closes the listener; connections in progress finish on their own.
  void Stop();
  // The port actually bound (differs from port when port is 0); 0 before Start.
  int boundPort() const { return boundPort_.load(); }

  // What to answer to one trimmed request line from host; nullopt closes silently.
  std::optional<Answer> answerLine(const std::string& host, std::string_view line);
  // The empty line and lines starting "QVX1" are legacy bandwidth requests.
  static bool isLegacyLine(std::string_view line);
  // The answer to a legacy line: the bandwidth document when the line is allowed, else
  // nullopt (the source of a refused non-empty line is then punished with punishBW).
  std::optional<Answer> legacyAnswer(std::string_view line);
  // The checks of a control line, in order: the reply when one of them refuses the line
  // (a ping is answered by them too), else the verified request for the command table.
  std::variant<std::string, ReqMsg> checkControl(const std::string& host, std::string_view line,
                                                 const Config& config);
  // Commands answered from memory and the settings alone: no child process, no waiting.
  static bool answersAtOnce(const std::string& cmd);

  bool bwAllowed(std::string_view line);
  // Bans the source of a rejected legacy request on all ports for banMinutes and records
  // the ban's expiry, unless the source is private or exempt.
  void punishBW(const std::string& host);
  std::string control(const std::string& host, std::string_view line);
  std::string dispatch(const std::string& host, const ReqMsg& request, const Config& config);
  std::string bandwidthJSON();

  // Records the nonce; true when it was seen already or there is no room for it.
  bool usedNonce(const std::string& nonce);
  void addFail(const std::string& host);
  int failCount(const std::string& host);
  // How many sources the failure table remembers.
  size_t failTableSize();

  struct Network;  // the asynchronous I/O side, defined with it

 private:
  void dropStaleFailures(int64_t now);
  void dropOldestFailures();

  const int64_t port_;
  const Clock& clock_;
  std::atomic<bool> stop_{false};
  std::atomic<int> boundPort_{0};
  std::unique_ptr<Network> net_;

  // A nonce is remembered by 128 bits of its SHA-256, so every entry has the same small
  // size however long the nonce.
  struct NonceKey {
    uint64_t hi = 0, lo = 0;
    bool operator==(const NonceKey&) const = default;
  };
  static NonceKey nonceKey(const std::string& nonce);
  void forgetExpiredNonces();
  // Whether a request with this nonce would be refused (seen, or no room), recording
  // nothing.
  bool nonceSeen(const NonceKey& key);
  bool usedNonce(const NonceKey& key);
  struct NonceKeyHash {
    size_t operator()(const NonceKey& k) const noexcept { return static_cast<size_t>(k.lo); }
  };

  std::mutex punishMu_;
  std::unordered_set<std::string> punishing_;  // sources whose penalty is under way

  std::mutex mu_;  // guards prev_, seen_, fail_
  std::map<std::string, PrevSample> prev_;
  std::unordered_set<NonceKey, NonceKeyHash> seen_;
  std::deque<std::pair<int64_t, NonceKey>> seenByExpiry_;  // in the order recorded
  std::unordered_map<std::string, std::vector<int64_t>> fail_;
  int64_t lastFailSweep_ = 0;
};

// The host part of "host:port" (IPv6 without brackets); the whole text when it does not
// split.
std::string hostOf(std::string_view address);

// The legacy bandwidth password: the first 8 bytes of SHA-256 over the build's prefix
// and the token, lower-case hex.
std::string bwPass(const Config& config);

}  // namespace qvx
