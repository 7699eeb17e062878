#pragma once
// Notice of new events: the auto-ban loop runs a cycle early when a failed logon is
// logged, instead of waiting for its next period. On Windows a subscription to future
// events of the watched channels; elsewhere the stand-ins' event logs are watched.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qvx::platform {

struct EventSource {
  std::string channel;  // "Security", "Microsoft-Windows-...-RdpCoreTS/Operational"
  std::vector<int> ids;
};

class EventWatch {
 public:
  virtual ~EventWatch() = default;  // stops watching; no call of onEvent after it returns
};

// Starts watching. onEvent runs on a thread of the watch whenever events of the sources
// may have arrived (more than once for a burst is possible). nullptr, with the reason in
// whyNot, when no source can be watched (a service account without the right, an event
// API that is not implemented).
std::unique_ptr<EventWatch> watchEvents(const std::vector<EventSource>& sources,
                                        std::function<void()> onEvent, std::string& whyNot);

}  // namespace qvx::platform
