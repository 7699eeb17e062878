#pragma once
// New events as they are logged: the auto-ban side counts each failed logon the moment it
// is written instead of scanning the log for it. On Windows a subscription to future events
// of the watched channels, each event rendered as XML in process; elsewhere the stand-ins'
// event logs are followed and their new events rendered the same way.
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
  virtual ~EventWatch() = default;  // stops watching; no call of onEvents after it returns
};

// The events, one <Event> document each in UTF-8, in the order they were logged.
using EventsHandler = std::function<void(const std::vector<std::string>& events)>;

// Starts watching the events logged from now on. onEvents runs on a thread of the watch,
// one call at a time, with the events that arrived since the previous call. nullptr, with
// the reason in whyNot, when no source can be watched (a service account without the
// right, an event API that is not implemented).
std::unique_ptr<EventWatch> watchEvents(const std::vector<EventSource>& sources,
                                        EventsHandler onEvents, std::string& whyNot);

}  // namespace qvx::platform
