// The Linux stand-in for the Application log: events and the source's registration in
// winsim's state directory, read back as files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "platform/app_event_log.h"
#include "platform/env.h"
#include "platform/files.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace qvx {
namespace {

namespace fs = std::filesystem;
using platform::AppEventKind;

// A state directory of the test's own (not made yet: the stand-in makes what it needs).
class AppEventStandIn : public ::testing::Test {
 protected:
  void SetUp() override { platform::setEnv("WINSIM_STATE", state_.string()); }
  void TearDown() override {
    if (saved_)
      platform::setEnv("WINSIM_STATE", *saved_);
    else
      ::unsetenv("WINSIM_STATE");
  }
  std::string events() const {
    return platform::readFile(state_ / "application.events").value_or("(none)");
  }
  fs::path registration() const { return state_ / "event-sources" / "Quorvex.json"; }

  std::optional<std::string> saved_ = platform::getEnv("WINSIM_STATE");
  test::TempDir temp_;
  fs::path state_ = temp_ / "winsim";
};

TEST_F(AppEventStandIn, EventsAreKeptWithOrWithoutARegistration) {
  EXPECT_TRUE(platform::reportAppEvent(1004, AppEventKind::Information, "lift  a  b  -"));
  EXPECT_EQ(events(), "1004\tInformation\tQuorvex\tlift  a  b  -\n") << "unregistered source";

  ASSERT_TRUE(platform::registerAppEventSource("/opt/Quorvex/Quorvex"));
  EXPECT_TRUE(platform::reportAppEvent(1005, AppEventKind::Warning, "lift-failed  封禁"));
  ASSERT_TRUE(platform::removeAppEventSource());
  EXPECT_TRUE(platform::reportAppEvent(1000, AppEventKind::Error, "x"));
  EXPECT_EQ(events(),
            "1004\tInformation\tQuorvex\tlift  a  b  -\n"
            "1005\tWarning\tQuorvex\tlift-failed  封禁\n"
            "1000\tError\tQuorvex\tx\n");
}

TEST_F(AppEventStandIn, RegistrationHoldsTheRegistryValuesUntilRemoved) {
  ASSERT_TRUE(platform::registerAppEventSource("/opt/Program Files/Quorvex/Quorvex.exe"));
  auto doc = parseJson(platform::readFile(registration()).value_or(""));
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, (Json{{"EventMessageFile", "/opt/Program Files/Quorvex/Quorvex.exe"},
                        {"TypesSupported", 7}}));

  // Registered again with another executable: the values are replaced.
  ASSERT_TRUE(platform::registerAppEventSource("/usr/local/Quorvex"));
  doc = parseJson(platform::readFile(registration()).value_or(""));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["EventMessageFile"], "/usr/local/Quorvex");

  Status removed = platform::removeAppEventSource();
  EXPECT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(registration()));
  removed = platform::removeAppEventSource();
  EXPECT_TRUE(removed) << "no registration is no failure: " << removed.error();
}

TEST_F(AppEventStandIn, RegistrationThatCannotBeWrittenFails) {
  // A file where the directory of registrations would be.
  fs::create_directories(state_);
  ASSERT_TRUE(platform::writeFileAtomic(state_ / "event-sources", "", false));
  Status s = platform::registerAppEventSource("/opt/Quorvex/Quorvex");
  EXPECT_FALSE(s);
  EXPECT_NE(s.error().find("event-sources"), std::string::npos) << s.error();
}

}  // namespace
}  // namespace qvx
