// Subscriptions to future events through the Windows event log API: the service signals
// an event object when new matching events are logged; they are taken, rendered as XML and
// handed over.
#include "platform/event_watch.h"

#include <windows.h>

#include <winevt.h>

#include <thread>

#include "platform/win32/event_render.h"
#include "platform/win32/win.h"

namespace qvx::platform {

std::string renderedEventXml(const wchar_t* text, size_t bytes) {
  size_t chars = bytes / sizeof(wchar_t);
  while (chars > 0 && text[chars - 1] == L'\0') --chars;
  return win::narrow(std::wstring_view(text, chars));
}

namespace {

constexpr size_t kMaxPieceEvents = 512;

// One event as XML; empty when it cannot be rendered.
std::string renderXml(EVT_HANDLE event, std::vector<wchar_t>& buffer) {
  DWORD used = 0, properties = 0;
  DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  if (!EvtRender(nullptr, event, EvtRenderEventXml, size, buffer.data(), &used, &properties)) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return "";
    buffer.resize(used / sizeof(wchar_t) + 1);
    size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    if (!EvtRender(nullptr, event, EvtRenderEventXml, size, buffer.data(), &used, &properties))
      return "";
  }
  return renderedEventXml(buffer.data(), used);
}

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
           EventsHandler onEvents)
      : signal_(std::move(signal)),
        stop_(std::move(stop)),
        subscriptions_(std::move(subscriptions)) {
    thread_ = std::thread([this, onEvents = std::move(onEvents)] { run(onEvents); });
  }
  ~EvtWatch() override {
    SetEvent(stop_.get());
    thread_.join();
    for (EVT_HANDLE s : subscriptions_) EvtClose(s);
  }

 private:
  void run(const EventsHandler& onEvents) {
    HANDLE waits[2] = {stop_.get(), signal_.get()};
    std::vector<wchar_t> buffer(8192);
    for (;;) {
      DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (r != WAIT_OBJECT_0 + 1) return;
      // The results must be taken, or the signal stays set.
      std::vector<std::string> rendered;
      for (EVT_HANDLE s : subscriptions_) {
        EVT_HANDLE events[64];
        DWORD got = 0;
        while (EvtNext(s, 64, events, 0, 0, &got) && got > 0) {
          for (DWORD i = 0; i < got; ++i) {
            if (std::string xml = renderXml(events[i], buffer); !xml.empty())
              rendered.push_back(std::move(xml));
            EvtClose(events[i]);
          }
          got = 0;
          // A backlog (the handler was busy banning) is handed over a piece at a time.
          if (rendered.size() >= kMaxPieceEvents) {
            onEvents(rendered);
            rendered.clear();
          }
        }
      }
      if (!rendered.empty()) onEvents(rendered);
    }
  }

  win::Handle signal_, stop_;
  std::vector<EVT_HANDLE> subscriptions_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<EventWatch> watchEvents(const std::vector<EventSource>& sources,
                                        EventsHandler onEvents, std::string& whyNot) {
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
                                    std::move(onEvents));
}

}  // namespace qvx::platform
