#include "e2e/update_builds.h"

#include <cstdlib>
#include <stdexcept>

namespace qvx::test {

namespace {
std::string setting(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) throw std::runtime_error(std::string(name) + " is not set");
  return v;
}
}  // namespace

std::filesystem::path updateBuild(const std::string& name, bool exe) {
  return std::filesystem::path(setting("QVX_UPDATE_BUILDS")) / ("Quorvex-" + name + (exe ? ".exe" : ""));
}

std::filesystem::path updateKey() {
  return setting("QVX_TEST_UPDATE_KEY");
}

int updatePort() {
  return std::atoi(setting("QVX_TEST_UPDATE_PORT").c_str());
}

}  // namespace qvx::test
