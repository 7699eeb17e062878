// Subscriptions to future events through the Windows event log API: the service signals
// an event object when new matching events are logged; they are taken (and released) and
// the caller is told.
#include "platform/event_watch.h"

#include <windows.h>

#include <winevt.h>

#include <thread>

#include "platform/win32/win.h"

namespace qvx::platform {

namespace {

// "*[System[(EventID=4625 or EventID=140)]]"
std::wstring queryOf(const std::vector<int>& ids) {
  std::wstring q = L"*[System[(";
  for (size_t i = 0; i < ids.size(); ++i)
    q += (i ? L" or EventID=" : L"EventID=") + std::to_wstring(ids[i]);
  return q + L")]]";
}

class EvtWatch : public EventWatch {
 public:
  EvtWatch(win::Handle signal, win::Handle stop, std::vector<EVT_HANDLE> subscriptions,
           std::function<void()> onEvent)
      : signal_(std::move(signal)),
        stop_(std::move(stop)),
        subscriptions_(std::move(subscriptions)) {
    thread_ = std::thread([this, onEvent = std::move(onEvent)] { run(onEvent); });
  }
  ~EvtWatch() override {
    SetEvent(stop_.get());
    thread_.join();
    for (EVT_HANDLE s : subscriptions_) EvtClose(s);
  }

 private:
  void run(const std::function<void()>& onEvent) {
    HANDLE waits[2] = {stop_.get(), signal_.get()};
    for (;;) {
      DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (r != WAIT_OBJECT_0 + 1) return;
      // The results must be taken, or the signal stays set.
      for (EVT_HANDLE s : subscriptions_) {
        EVT_HANDLE events[64];
        DWORD got = 0;
        while (EvtNext(s, 64, events, 0, 0, &got) && got > 0) {
          for (DWORD i = 0; i < got; ++i) EvtClose(events[i]);
          got = 0;
        }
      }
      onEvent();
    }
  }

  win::Handle signal_, stop_;
  std::vector<EVT_HANDLE> subscriptions_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<EventWatch> watchEvents(const std::vector<EventSource>& sources,
                                        std::function<void()> onEvent, std::string& whyNot) {
  win::Handle signal(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  win::Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!signal || !stop) {
    whyNot = "CreateEvent: " + win::errorText(GetLastError());
    return nullptr;
  }
  std::vector<EVT_HANDLE> subscriptions;
  for (const auto& s : sources) {
    SetLastError(0);
    EVT_HANDLE h =
        EvtSubscribe(nullptr, signal.get(), win::widen(s.channel).c_str(), queryOf(s.ids).c_str(),
                     nullptr, nullptr, nullptr, EvtSubscribeToFutureEvents);
    if (h) {
      subscriptions.push_back(h);
      continue;
    }
    // Wine's event log API answers NULL without an error code.
    DWORD code = GetLastError();
    whyNot = "EvtSubscribe(" + s.channel +
             "): " + (code ? win::errorText(code) : std::string("not available"));
  }
  if (subscriptions.empty()) return nullptr;
  return std::make_unique<EvtWatch>(std::move(signal), std::move(stop), std::move(subscriptions),
                                    std::move(onEvent));
}

}  // namespace qvx::platform
