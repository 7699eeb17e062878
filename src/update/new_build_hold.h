#pragma once
// The last step of a swap: the new build has to prove itself before the backup of the
// old one goes. A build that reaches the service dispatcher and ends moments later passes
// the start; only watching the service and the agent's port for a while tells it from a
// good one. While the replacement process decides, the service manager's restarts after
// a failure are held back, so that it does not start the broken build (or the restored
// one) behind the replacement's back.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/service.h"

namespace qvx {

// Every wait of the replacement process goes through one of these (tests record them).
using Sleep = std::function<void(std::chrono::milliseconds)>;

struct HoldTimes {
  std::chrono::milliseconds hold{30000};  // how long the new build must keep running
  std::chrono::milliseconds poll{1000};   // how often it is looked at meanwhile
};

// Looks at the service and at the port every poll until the hold is over. Nothing when
// the service reported running and answered ping at the last look and never failed a
// look once it had answered; otherwise what went wrong, for the log. A service that
// reports stopped or cannot be queried fails at once.
std::optional<std::string> holdNewBuild(platform::Service& svc, int64_t port,
                                        const HoldTimes& times, const Sleep& sleep);

// Whether the agent on the loopback port answers ping with a reply envelope (a refusal,
// such as a source outside the allow-list, is an answer too).
bool answersPing(int64_t port);

// Switches the service's restarts after a failure off for its lifetime and back to what
// they were when it ends. Where the manager reports no restarts (or none it can tell),
// nothing is changed.
class RestartsHeldBack {
 public:
  explicit RestartsHeldBack(platform::Service& svc);
  ~RestartsHeldBack();
  RestartsHeldBack(const RestartsHeldBack&) = delete;
  RestartsHeldBack& operator=(const RestartsHeldBack&) = delete;

 private:
  platform::Service& svc_;
  std::optional<std::pair<std::vector<platform::RecoveryAction>, uint32_t>> saved_;
};

}  // namespace qvx
