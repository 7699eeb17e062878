#include "exec/native.h"

#include <chrono>
#include <optional>
#include <semaphore>
#include <unordered_map>

#include "platform/console_text.h"
#include "platform/process.h"
#include "util/format.h"
#include "util/text.h"

namespace qvx {

namespace {

constexpr std::chrono::seconds kNativeLimit{12};

platform::ProcessResult runMerged(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit = kNativeLimit) {
  platform::ProcessSpec launch{program, args};
  launch.timeout = limit;
  launch.mergeStderr = true;
  return platform::runProcess(launch);
}

}  // namespace

std::string runNative(const std::string& program, const std::vector<std::string>& args) {
  return decodeOEM(std::move(runMerged(program, args).out));
}

std::string runNativeFor(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit) {
  return decodeOEM(std::move(runMerged(program, args, limit).out));
}

Result<std::string> readNative(const std::string& program, const std::vector<std::string>& args) {
  platform::ProcessResult r = runMerged(program, args);
  switch (r.outcome) {
    case platform::ProcessOutcome::Exited:
      return decodeOEM(std::move(r.out));
    case platform::ProcessOutcome::TimedOut:
      return Error{strf("%s %d 秒内没有答复", program, kNativeLimit.count())};
    default:
      return Error{strf("%s 没能运行: %s", program, r.error)};
  }
}

std::string recordField(const RuleRecord& r, const std::string& key) {
  auto it = r.find(key);
  return it == r.end() ? "" : it->second;
}

std::string decodeOEM(std::string bytes) {
  if (bytes.empty()) return "";
  // Cut at the first NUL and trimmed in place: long outputs are not copied again.
  std::string s = platform::consoleBytesToUtf8(std::move(bytes));
  s.resize(std::min(s.size(), s.find('\0')));
  std::string_view kept = trimSpace(s);
  if (kept.empty()) return "";
  size_t front = static_cast<size_t>(kept.data() - s.data());
  s.resize(front + kept.size());
  s.erase(0, front);
  return s;
}

namespace {

struct LabelledLine {
  std::string_view label, value;
};

// A line split at its first ":" or full-width "：", both sides trimmed, without copying:
// listings of thousands of rules go through here line by line.
std::optional<LabelledLine> splitAtColon(std::string_view line) {
  size_t ascii = line.find(':');
  size_t at = std::min(ascii, line.substr(0, ascii).find("\xEF\xBC\x9A"));
  if (at == std::string_view::npos) return std::nullopt;
  return LabelledLine{trimSpace(line.substr(0, at)),
                      trimSpace(line.substr(at + (at == ascii ? 1 : 3)))};
}

}  // namespace

KeyValue kv(std::string_view line) {
  auto split = splitAtColon(line);
  if (!split) return {};
  return KeyValue{std::string(split->label), std::string(split->value), true};
}

namespace {
bool oneOf(std::string_view value, std::initializer_list<std::string_view> words) {
  std::string v = toLowerAscii(trimSpace(value));
  for (auto w : words)
    if (v == w) return true;
  return false;
}
}  // namespace

bool yesNo(std::string_view value) {
  return oneOf(value,
               {"是", "yes", "true", "1", "开启", "启用", "打开", "on", "enable", "enabled"});
}
bool netIsIn(std::string_view value) {
  return oneOf(value, {"入", "in"});
}
bool netIsAllow(std::string_view value) {
  return oneOf(value, {"允许", "allow"});
}
bool netIsAny(std::string_view value) {
  return oneOf(value, {"", "任何", "任意", "any"});
}

bool netshAddOK(std::string_view output) {
  for (const auto& raw : splitAll(output, '\n')) {
    std::string_view line = trimSpace(raw);
    if (line == "Ok." || line == "确定。" || line.starts_with("Updated ") ||
        line.starts_with("已更新"))
      return true;
  }
  return false;
}

bool netshNoMatch(std::string_view output) {
  return output.find("没有与指定条件匹配") != std::string_view::npos ||
         output.find("没有与指定标准相匹配") != std::string_view::npos ||
         toLowerAscii(output).find("no rules match") != std::string::npos;
}

namespace {

// Labels of the listing in both languages. English Windows writes the group label as
// "Grouping" and Simplified Chinese Windows the address labels with a blank between the
// words ("本地 IP"); the shorter forms are accepted as well.
// A hash table: every line of a listing of thousands of rules is looked up.
const std::unordered_map<std::string_view, std::string>& labelKeys() {
  static const std::unordered_map<std::string_view, std::string> labels{
      {"Rule Name", "name"},      {"规则名称", "name"},
      {"Enabled", "enabled"},     {"已启用", "enabled"},
      {"Direction", "dir"},       {"方向", "dir"},
      {"Profiles", "profile"},    {"配置文件", "profile"},
      {"Group", "group"},         {"Grouping", "group"},
      {"分组", "group"},          {"LocalIP", "localip"},
      {"本地IP", "localip"},      {"本地 IP", "localip"},
      {"RemoteIP", "remoteip"},   {"远程IP", "remoteip"},
      {"远程 IP", "remoteip"},    {"Protocol", "proto"},
      {"协议", "proto"},          {"LocalPort", "localport"},
      {"本地端口", "localport"},  {"RemotePort", "remoteport"},
      {"远程端口", "remoteport"}, {"Action", "action"},
      {"操作", "action"},         {"Program", "program"},
      {"程序", "program"},        {"Service", "service"},
      {"服务", "service"},
  };
  return labels;
}

}  // namespace

std::vector<std::string> netshRuleNames(std::string_view listing, std::string_view namePrefix) {
  std::vector<std::string> names;
  while (!listing.empty()) {
    size_t end = listing.find('\n');
    std::string_view line = trimSpace(listing.substr(0, end));
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    // Only the name lines count: "Rule Name:" or "规则名称:" (either colon).
    if (!line.starts_with("Rule Name") && !line.starts_with("规则名称")) continue;
    auto split = splitAtColon(line);
    if (!split) continue;
    auto it = labelKeys().find(split->label);
    if (it == labelKeys().end() || it->second != "name") continue;
    if (split->value.starts_with(namePrefix)) names.emplace_back(split->value);
  }
  return names;
}

std::vector<RuleRecord> netshParseRules(std::string_view listing, std::string_view namePrefix,
                                        bool withoutPrefix) {
  std::vector<RuleRecord> rules;
  RuleRecord current;
  bool skipping = false;  // a record whose name lacks the prefix: its lines are not kept
  auto flush = [&] {
    if (!current.empty() && !skipping) rules.push_back(std::move(current));
    current.clear();
    skipping = false;
  };
  while (!listing.empty()) {
    size_t end = listing.find('\n');
    std::string_view line = trimSpace(listing.substr(0, end));
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    if (line.empty()) {
      flush();
      continue;
    }
    // The label is looked up before anything is copied: most lines of a verbose listing
    // carry labels the record does not keep. "Ok." and underlines have no colon; wrapped
    // text has no known label.
    auto split = splitAtColon(line);
    if (!split) continue;
    auto it = labelKeys().find(split->label);
    if (it == labelKeys().end()) continue;
    if (it->second == "name") {
      flush();
      skipping = split->value.starts_with(namePrefix) == withoutPrefix;
    }
    if (!skipping) current.insert_or_assign(it->second, std::string(split->value));
  }
  flush();
  return rules;
}

namespace {

// A listing of 10,000 rules is tens of megabytes of text and records: at most two are
// read at once, whatever number of requests asks.
class ListingSlot {
 public:
  ListingSlot() { slots().acquire(); }
  ~ListingSlot() { slots().release(); }
  ListingSlot(const ListingSlot&) = delete;
  ListingSlot& operator=(const ListingSlot&) = delete;

 private:
  static std::counting_semaphore<2>& slots() {
    static std::counting_semaphore<2> free(2);
    return free;
  }
};

}  // namespace

namespace {
Result<std::string> netshListing() {
  return readNative("netsh",
                    {"advfirewall", "firewall", "show", "rule", "name=all", "dir=in", "verbose"});
}
}  // namespace

Result<std::vector<RuleRecord>> netshShowRules(std::string_view namePrefix, bool withoutPrefix) {
  ListingSlot slot;
  auto listing = netshListing();
  if (!listing) return Error{listing.error()};
  return netshParseRules(listing.value(), namePrefix, withoutPrefix);
}

Result<std::vector<std::string>> netshShowRuleNames(std::string_view namePrefix) {
  ListingSlot slot;
  auto listing = netshListing();
  if (!listing) return Error{listing.error()};
  return netshRuleNames(listing.value(), namePrefix);
}

}  // namespace qvx
