// The event path's rendering: an event as EvtRender gives it (UTF-16 XML with its
// terminating NUL, the buffer's byte count) reaches the same reader as wevtutil's output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events/security_log.h"
#include "platform/win32/event_render.h"
#include "platform/win32/win.h"
#include "support/fixtures.h"
#include "util/text.h"

namespace qvx {
namespace {

// Each <Event> of the fixture as EvtRender would hand it over, back in UTF-8.
std::vector<std::string> renderedEvents(const std::string& fixtureName) {
  std::vector<std::string> events;
  for (const auto& line : splitAll(test::fixture(fixtureName), '\n')) {
    if (line.find("<Event ") == std::string::npos) continue;
    std::wstring wide = platform::win::widen(line);
    // EvtRender counts the terminating NUL in the bytes it used.
    events.push_back(platform::renderedEventXml(wide.c_str(), (wide.size() + 1) * sizeof(wchar_t)));
  }
  return events;
}

TEST(EventRender, RenderedEventsReachTheEventReader) {
  auto events = renderedEvents(
      "evt_security_4625-4672-4624-4634_evtrender-style_cribl-docs_ec2-internet-bruteforce.xml");
  ASSERT_EQ(events.size(), 5u);
  LogFailures failures = failuresInEvents(events);
  // The two 4625s with their record numbers and times; the other events are not failures.
  ASSERT_EQ(failures[0].size(), 2u);
  EXPECT_EQ(failures[0][0].ip, "64.203.230.138");
  EXPECT_EQ(failures[0][0].record, 1598720);
  EXPECT_EQ(failures[0][0].time, 16052020536085960);
  EXPECT_TRUE(failures[1].empty());
}

TEST(EventRender, NonAsciiTextAndAMissingNulSurviveTheConversion) {
  std::wstring wide = L"<Event><Data Name='TargetUserName'>管理员</Data></Event>";
  EXPECT_EQ(platform::renderedEventXml(wide.c_str(), wide.size() * sizeof(wchar_t)),
            "<Event><Data Name='TargetUserName'>管理员</Data></Event>");
  EXPECT_EQ(platform::renderedEventXml(wide.c_str(), 0), "");
}

}  // namespace
}  // namespace qvx
