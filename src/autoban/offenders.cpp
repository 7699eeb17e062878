#include "autoban/offenders.h"

#include <algorithm>
#include <vector>

#include "platform/files.h"
#include "settings/config.h"
#include "util/json.h"

namespace qvx {

OffenderHistory::OffenderHistory(std::function<std::filesystem::path()> where)
    : where_(std::move(where)) {}

void OffenderHistory::loadLocked() {
  auto file = where_();
  if (loaded_ && file == file_) return;
  file_ = std::move(file);
  loaded_ = true;
  changed_ = false;
  records_.clear();
  if (auto text = platform::readFile(file_)) records_ = decodeOffenders(*text);
  while (records_.size() > kMostSources) dropOldestLocked();
}

void OffenderHistory::dropOldLocked(int64_t now) {
  changed_ |= std::erase_if(records_, [&](const auto& entry) {
                return now - entry.second.lastOffence >= kForgetSeconds;
              }) > 0;
}

void OffenderHistory::dropOldestLocked() {
  auto oldest = std::min_element(
      records_.begin(), records_.end(),
      [](const auto& a, const auto& b) { return a.second.lastOffence < b.second.lastOffence; });
  if (oldest == records_.end()) return;
  records_.erase(oldest);
  changed_ = true;
}

std::optional<OffenderRecord> OffenderHistory::find(const std::string& ip, int64_t now) {
  std::lock_guard lock(mu_);
  loadLocked();
  auto it = records_.find(ip);
  if (it == records_.end() || now - it->second.lastOffence >= kForgetSeconds) return std::nullopt;
  return it->second;
}

OffenderRecord OffenderHistory::recordBan(const std::string& ip, int64_t now, int64_t until) {
  std::lock_guard lock(mu_);
  loadLocked();
  auto it = records_.find(ip);
  if (it != records_.end() && now - it->second.lastOffence >= kForgetSeconds) {
    records_.erase(it);
    it = records_.end();
  }
  if (it == records_.end()) {
    // At the bound the oldest source goes; sweeping the forgotten first keeps that rare.
    if (records_.size() >= kMostSources) dropOldLocked(now);
    if (records_.size() >= kMostSources) dropOldestLocked();
    it = records_.emplace(ip, OffenderRecord{}).first;
  }
  OffenderRecord& r = it->second;
  r.bans = r.bans < INT64_MAX ? r.bans + 1 : r.bans;
  r.lastEnd = until;
  r.lastOffence = now;
  changed_ = true;
  return r;
}

bool OffenderHistory::forget(const std::string& ip) {
  std::lock_guard lock(mu_);
  loadLocked();
  bool erased = records_.erase(ip) > 0;
  changed_ |= erased;
  return erased;
}

size_t OffenderHistory::size(int64_t now) {
  std::lock_guard lock(mu_);
  loadLocked();
  return size_t(std::count_if(records_.begin(), records_.end(), [&](const auto& entry) {
    return now - entry.second.lastOffence < kForgetSeconds;
  }));
}

void OffenderHistory::saveIfChanged(int64_t now) {
  std::lock_guard lock(mu_);
  loadLocked();
  dropOldLocked(now);
  if (!changed_) return;
  (void)dataDir();
  // A failed write is tried again at the next save.
  if (platform::writeFileAtomic(file_, encodeOffenders(records_), false)) changed_ = false;
}

OffenderHistory& offenderHistory() {
  static OffenderHistory* history =
      new OffenderHistory([] { return dataDirPath() / "offenders.json"; });
  return *history;
}

std::string encodeOffenders(const std::unordered_map<std::string, OffenderRecord>& records) {
  // In address order, so the same history is the same text.
  std::vector<const std::pair<const std::string, OffenderRecord>*> sorted;
  sorted.reserve(records.size());
  for (const auto& entry : records) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out = "{";
  for (size_t i = 0; i < sorted.size(); ++i) {
    const auto& [ip, r] = *sorted[i];
    OrderedJson e;
    e["bans"] = r.bans;
    e["lastEnd"] = r.lastEnd;
    e["lastOffence"] = r.lastOffence;
    out += (i ? "," : "") + dumpCompact(OrderedJson(ip)) + ":" + dumpCompact(e);
  }
  return out + "}";
}

std::unordered_map<std::string, OffenderRecord> decodeOffenders(std::string_view text) {
  std::unordered_map<std::string, OffenderRecord> out;
  auto doc = parseJson(text);
  if (!doc || !doc->is_object()) return out;
  auto number = [](const Json& e, const char* key, int64_t& field) {
    auto it = e.find(key);
    if (it == e.end() || !it->is_number_integer()) return false;
    field = it->is_number_unsigned() ? int64_t(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX))
                                     : it->get<int64_t>();
    return true;
  };
  for (const auto& [ip, e] : doc->items()) {
    OffenderRecord r;
    if (!e.is_object() || !number(e, "bans", r.bans) || r.bans < 1 ||
        !number(e, "lastEnd", r.lastEnd) || !number(e, "lastOffence", r.lastOffence))
      continue;
    out.emplace(ip, r);
  }
  return out;
}

}  // namespace qvx
