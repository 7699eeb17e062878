#include "reports/fwlog_path.h"

#include "exec/native.h"
#include "platform/env.h"
#include "reports/fwlog.h"
#include "util/text.h"

namespace qvx {

namespace {

// The text after a file-name label, or nullopt when the line has none. The label must
// stand alone: blanks or a colon follow it.
std::optional<std::string_view> afterLabel(std::string_view line) {
  std::string_view rest;
  if (line.size() >= 8 && equalFoldAscii(line.substr(0, 8), "filename"))
    rest = line.substr(8);
  else if (line.starts_with("文件名"))
    rest = line.substr(std::string_view("文件名").size());
  else
    return std::nullopt;
  std::string_view value = trimSpace(rest);
  bool blankFirst = value.data() != rest.data();
  if (!rest.empty() && !blankFirst && !rest.starts_with(":") && !rest.starts_with("："))
    return std::nullopt;
  if (value.starts_with(":"))
    value = value.substr(1);
  else if (value.starts_with("："))
    value = value.substr(std::string_view("：").size());
  return trimSpace(value);
}

}  // namespace

std::string logFileNameValue(std::string_view netshOutput) {
  for (const auto& raw : splitAll(netshOutput, '\n')) {
    auto value = afterLabel(trimSpace(raw));
    if (value && !value->empty()) return std::string(*value);
  }
  return "";
}

std::string defaultFwLogPath() {
  std::string root = platform::getEnv("SystemRoot").value_or("");
  if (root.empty()) root = "C:\\Windows";
  return root + "\\system32\\LogFiles\\Firewall\\pfirewall.log";
}

std::string fwLogPath() {
  std::string value =
      logFileNameValue(runNative("netsh", {"advfirewall", "show", "allprofiles", "logging"}));
  // netsh prints the setting as stored, usually with %systemroot% in it.
  return value.empty() ? defaultFwLogPath() : platform::expandEnvironment(value);
}

}  // namespace qvx
