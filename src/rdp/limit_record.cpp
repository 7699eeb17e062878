/*
 * Converts the limit's record to compact JSON and back, keeps it in a file under ProgramData, and
 * words the reports for setting and lifting the limit. Setting loads the record for the names
 * switched off earlier, merges in the new ones and saves; lifting switches those names on and
 * saves an emptied list. No lock is taken here, so a load followed by a save relies on the caller
 * holding its mutex.
 */
#include "rdp/limit_record.h"

#include "platform/env.h"
#include "platform/files.h"
#include "util/format.h"
#include "util/json.h"
#include "util/text.h"

namespace qvx {

namespace fs = std::filesystem;

namespace {

// Items that are not strings are skipped singly: ["a", 5, "b"] gives a and b. The null that
// encodeLimit writes for no disabled rules comes back as an empty list.
std::vector<std::string> textList(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& item : v)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

}  // namespace

std::string encodeLimit(const RdpLimitRec& rec) {
  OrderedJson o = OrderedJson::object();
  if (!rec.IPs.empty()) o["ips"] = rec.IPs;
  if (!rec.IP.empty()) o["ip"] = rec.IP;
  o["port"] = rec.Port;
  o["disabled"] = rec.Disabled.empty() ? OrderedJson(nullptr) : OrderedJson(rec.Disabled);
  return dumpCompact(o);
}

RdpLimitRec decodeLimit(std::string_view text) {
  RdpLimitRec rec;
  auto parsed = parseJson(text);
  // Must precede the value() calls below, which throw on anything but an object.
  if (!parsed || !parsed->is_object()) return rec;
  const Json& o = *parsed;
  rec.IPs = textList(o.value("ips", Json()));
  if (o.contains("ip") && o["ip"].is_string()) rec.IP = o["ip"].get<std::string>();
  // A quoted or fractional number is ignored: "port": "3389" leaves Port at 0.
  if (o.contains("port") && o["port"].is_number_integer()) rec.Port = o["port"].get<int64_t>();
  rec.Disabled = textList(o.value("disabled", Json()));
  return rec;
}

fs::path limitPath() {
  std::string programData = platform::getEnv("ProgramData").value_or("");
  if (programData.empty()) programData = "C:\\ProgramData";
  return platform::pathFromUtf8(programData) / "Quorvex" / "rdp-limit.json";
}

RdpLimitRec loadLimit() {
  auto text = platform::readFile(limitPath());
  // An unreadable file looks like an empty record, so lifting the limit then has no remembered
  // names to switch on.
  return text ? decodeLimit(*text) : RdpLimitRec{};
}

void saveLimit(const RdpLimitRec& rec) {
  fs::path path = limitPath();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  (void)platform::writeFileAtomic(path, encodeLimit(rec), false);
}

std::string joinNames(const std::vector<std::string>& names) {
  return joinAll(names, ", ");
}

// The two counts differ when the limit is set again: one rule switched off now on top of two
// remembered ones reports 1 and 3.
std::string limitReport(const std::vector<std::string>& allowed, int64_t port,
                        size_t switchedOffNow, const std::vector<std::string>& disabled,
                        bool blockCreated, const std::vector<std::string>& notSwitchedOff) {
  std::string report = strf(
      "白名单已生效: 只允许 %d 项(%s) 访问 %d 端口; 本次停用其它放行规则 %d 条(累计记录 %d 条)",
      allowed.size(), joinNames(allowed), port, switchedOffNow, disabled.size());
  if (blockCreated)
    report += "; 兜底拦截规则已建(非白名单来源一律拒绝, 系统自动重启用内置规则也拦得住)";
  if (!notSwitchedOff.empty())
    report += strf("; ⚠ %d 条没能停用(仍放行所有人): %s", notSwitchedOff.size(),
                   joinNames(notSwitchedOff));
  return report;
}

std::string clearReport(const std::vector<std::string>& restored,
                        const std::vector<std::string>& notRestored) {
  std::string report = strf("已解除限制(删掉白名单规则), 恢复 %d 条放行规则", restored.size());
  if (!notRestored.empty())
    report += strf("; ⚠ %d 条没能恢复: %s", notRestored.size(), joinNames(notRestored));
  return report;
}

}  // namespace qvx
