#include "support/time_zone.h"

#include <cstdlib>
#include <ctime>

#include "platform/env.h"

namespace qvx::test {

namespace {
void restoreTimeZone(bool had, const std::string& value) {
#ifdef _WIN32
  platform::setEnv("TZ", had ? value : "");
#else
  if (had)
    platform::setEnv("TZ", value);
  else
    ::unsetenv("TZ");
#endif
}

void applyTimeZone() {
#ifdef _WIN32
  _tzset();
#else
  tzset();
#endif
}
}  // namespace

TimeZoneScope::TimeZoneScope(const std::string& tz) {
  auto old = platform::getEnv("TZ");
  hadOld_ = old.has_value();
  old_ = old.value_or("");
  platform::setEnv("TZ", tz);
  applyTimeZone();
}

TimeZoneScope::~TimeZoneScope() {
  restoreTimeZone(hadOld_, old_);
  applyTimeZone();
}

}  // namespace qvx::test
