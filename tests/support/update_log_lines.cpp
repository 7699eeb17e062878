#include "support/update_log_lines.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/files.h"
#include "util/text.h"

namespace qvx::test {

std::vector<std::string> updateLogMessages(const std::filesystem::path& log) {
  static const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  (.*)\r)");
  std::vector<std::string> messages;
  for (const auto& l : splitAll(platform::readFile(log).value_or(""), '\n')) {
    if (l.empty()) continue;
    std::smatch m;
    if (std::regex_match(l, m, line))
      messages.push_back(m[1]);
    else
      ADD_FAILURE() << "not an update log line: " << l;
  }
  return messages;
}

}  // namespace qvx::test
