#pragma once
// The scriptable PowerShell double (tests/tools/psdouble.cpp) as a test sees it: it finds
// the NetSecurity cmdlets, answers script runs in the given order, and records the scripts.
#include <string>
#include <vector>

#include "firewall/way_in.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace qvx::test {

class PsDouble {
 public:
  // Points PSDOUBLE_DIR at a fresh directory for the life of the object.
  PsDouble();
  ~PsDouble();

  // The probe finds the cmdlets; script runs take the answers in order, then print nothing.
  // Forgets the scripts run so far.
  void answer(const std::vector<Json>& runs);
  // The scripts run since the last answer(), without the common prefix.
  std::vector<std::string> scripts() const;
  const std::filesystem::path& path() const { return dir_.path(); }

  // Answers: printed text; the base64 of a JSON text; names as a printed name list.
  static Json out(const std::string& text);
  static Json printsJson(const std::string& json);
  static Json printsNames(const std::vector<std::string>& names);

 private:
  TempDir dir_;
};

// Short forms for the tables of answers.
inline Json out(const std::string& text) {
  return PsDouble::out(text);
}
inline Json printsJson(const std::string& json) {
  return PsDouble::printsJson(json);
}
inline Json names(const std::vector<std::string>& list) {
  return PsDouble::printsNames(list);
}

// A manager asking from outside, its agent on 12345.
inline const WayIn kWay{{12345}, "203.0.113.9", "Quorvex.exe"};

}  // namespace qvx::test
