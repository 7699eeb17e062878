// The values of version.h, from the definitions this one file is compiled with.
#include "settings/version.h"

#ifdef QVX_TEST_ORIGINS
#include <string>

#include "platform/files.h"
#include "settings/config.h"
#include "util/json.h"
#endif

namespace qvx {

#ifdef QVX_TEST_ORIGINS
namespace {
// Builds made for the self-update and region tests only: they take their origins from
// "test-origins.json" in the data directory when it names them, so that the test servers
// listen on whatever port the system gives them, and the delay of their first update
// check ("firstCheckSeconds"), so that a test of that check need not wait two minutes.
// No other build reads that file.
Json readTestSettings() {
  auto text = platform::readFile(dataDirPath() / "test-origins.json");
  auto doc = text ? parseJson(*text) : std::nullopt;
  return doc && doc->is_object() ? *doc : Json::object();
}
const Json testSettings = readTestSettings();
std::string testOrigin(const char* key, const char* built) {
  auto it = testSettings.find(key);
  return it != testSettings.end() && it->is_string() ? it->get<std::string>() : built;
}
std::chrono::seconds testFirstCheckDelay() {
  auto it = testSettings.find("firstCheckSeconds");
  return std::chrono::seconds(
      it != testSettings.end() && it->is_number_unsigned() ? it->get<int64_t>() : 120);
}
const std::string testUpdateOrigin = testOrigin("update", QVX_UPDATE_ORIGIN);
const std::string testGeoOrigin = testOrigin("geo", QVX_GEO_ORIGIN);
}  // namespace
#define QVX_UPDATE_ORIGIN_VALUE testUpdateOrigin
#define QVX_GEO_ORIGIN_VALUE testGeoOrigin
#define QVX_FIRST_CHECK_DELAY testFirstCheckDelay()
#else
#define QVX_UPDATE_ORIGIN_VALUE QVX_UPDATE_ORIGIN
#define QVX_GEO_ORIGIN_VALUE QVX_GEO_ORIGIN
#define QVX_FIRST_CHECK_DELAY std::chrono::seconds(120)
#endif

extern const std::string_view agentVersion = QVX_AGENT_VERSION;
extern const std::string_view legacyBuild = QVX_LEGACY_BUILD;
extern const std::string_view updateOrigin = QVX_UPDATE_ORIGIN_VALUE;
extern const std::string_view updatePublicKey = QVX_UPDATE_PUBKEY;
extern const std::string_view geoOrigin = QVX_GEO_ORIGIN_VALUE;
extern const std::chrono::seconds firstUpdateCheckDelay = QVX_FIRST_CHECK_DELAY;

}  // namespace qvx
