#pragma once
// Sets the process's local time zone (a POSIX TZ text such as "CST-8", which the C
// runtimes of both systems read) for the life of the object.
#include <string>

namespace qvx::test {

class TimeZoneScope {
 public:
  explicit TimeZoneScope(const std::string& tz);
  ~TimeZoneScope();
  TimeZoneScope(const TimeZoneScope&) = delete;
  TimeZoneScope& operator=(const TimeZoneScope&) = delete;

 private:
  std::string old_;
  bool hadOld_ = false;
};

}  // namespace qvx::test
