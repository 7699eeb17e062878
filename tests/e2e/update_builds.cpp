/*
 * Finds the agent builds and the signing key for the update tests, and writes the file that tells
 * those builds which local servers to use. The paths come from the environment or the compiled-in
 * defaults.
 */
#include "e2e/update_builds.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/files.h"
#include "util/format.h"
#include "util/json.h"

namespace qvx::test {

namespace {
// From the environment, else as this test binary was built.
std::string setting(const char* name, const char* built) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as not set.
  return v && *v ? v : built;
}
}  // namespace

std::filesystem::path updateBuild(const std::string& name, bool exe) {
  return std::filesystem::path(setting("QVX_UPDATE_BUILDS", QVX_UPDATE_BUILDS)) /
         ("Quorvex-" + name + (exe ? ".exe" : ""));
}

std::filesystem::path updateKey() {
  return setting("QVX_TEST_UPDATE_KEY", QVX_TEST_UPDATE_KEY);
}

void pointBuildsAt(const std::filesystem::path& dataDir, int updatePort, int geoPort,
                   int firstCheckSeconds) {
  Json origins = Json::object();
  // A zero leaves its key out of the file altogether, so the build's own default applies.
  if (updatePort) origins["update"] = strf("https://localhost:%d", updatePort);
  if (geoPort) origins["geo"] = strf("https://localhost:%d", geoPort);
  if (firstCheckSeconds) origins["firstCheckSeconds"] = firstCheckSeconds;
  std::filesystem::create_directories(dataDir);
  ASSERT_TRUE(
      platform::writeFileAtomic(dataDir / "test-origins.json", dumpCompact(origins), false));
}

}  // namespace qvx::test
