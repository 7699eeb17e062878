#include "e2e/update_builds.h"

#include <cstdlib>

namespace qvx::test {

namespace {
// From the environment, else as this test binary was built.
std::string setting(const char* name, const char* built) {
  const char* v = std::getenv(name);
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

int updatePort() {
  return std::atoi(setting("QVX_TEST_UPDATE_PORT", QVX_TEST_UPDATE_PORT).c_str());
}

int geoPort() {
  return std::atoi(setting("QVX_TEST_GEO_PORT", QVX_TEST_GEO_PORT).c_str());
}

}  // namespace qvx::test
