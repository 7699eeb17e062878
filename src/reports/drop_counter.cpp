/*
 * Counts the inbound TCP records of the firewall log per source without rereading the whole log on
 * each call. Both query methods take the mutex, let update read the lines added since the stored
 * offset and prune old hits, then filter the shared series into their own result. Offset and hits
 * belong together: a log that shrank clears both, as does reset. The free functions at the end use
 * the one process-wide counter, except the last-time lookup, which reads the log's tail by itself
 * and touches no shared state.
 */
#include "reports/drop_counter.h"

#include <algorithm>

#include "platform/files.h"
#include "platform/shared_file.h"
#include "reports/fwlog.h"
#include "reports/fwlog_reader.h"
#include "util/saturate.h"
#include "util/timefmt.h"

namespace qvx {

namespace {

constexpr int64_t kFutureMarginSeconds = 5 * 60;

// Local record times, converted once per hour of the log: the time zone's offset does
// not change within an hour, while a record arrives every few microseconds in a flood.
class LocalTimes {
 public:
  // A time in the cached hour needs only its minutes and seconds: with 14:00:00 stored, 14:05:09
  // gives hourStart_ + 309. Anything else, including minutes or seconds outside 0 to 59, goes to
  // the full parser, whose failure leaves the cached hour as it was.
  std::optional<int64_t> parse(std::string_view date, std::string_view time) {
    if (time.size() == 8 && time[5] == ':' && date == hourDate_ &&
        time.substr(0, 3) == hourPrefix_) {
      int mi = twoDigits(time, 3), s = twoDigits(time, 6);
      if (mi >= 0 && mi <= 59 && s >= 0 && s <= 59) return hourStart_ + mi * 60 + s;
    }
    auto exact = parseLocalDateTime(std::string(date) + " " + std::string(time));
    if (!exact) return std::nullopt;
    hourDate_.assign(date);
    hourPrefix_.assign(time.substr(0, 3));
    hourStart_ = *exact - twoDigits(time, 3) * 60 - twoDigits(time, 6);
    return exact;
  }

 private:
  static int twoDigits(std::string_view t, size_t at) {
    char a = t[at], b = t[at + 1];
    return a >= '0' && a <= '9' && b >= '0' && b <= '9' ? (a - '0') * 10 + (b - '0') : -1;
  }

  std::string hourDate_, hourPrefix_;  // "YYYY-MM-DD" and "hh:" of the hour converted last
  int64_t hourStart_ = 0;
};

}  // namespace

DropCounter& dropCounter() {
  static DropCounter counter;
  return counter;
}

// Expects mu_ to be held. It leaves lastSize_ alone, which update overwrites after reading and
// reset clears itself.
void DropCounter::forgetRecords() {
  offset_ = 0;
  skipLine_ = false;
  series_.clear();
  own_.clear();
}

void DropCounter::reset() {
  std::lock_guard lock(mu_);
  forgetRecords();
  lastSize_ = 0;
}

bool DropCounter::update(const std::filesystem::path& log, int64_t port, int64_t windowMin,
                         const Clock& clock) {
  auto file = platform::SharedReadFile::open(log);
  if (!file) return false;
  auto size = file->size();
  if (!size) return false;
  // A smaller log was rotated or emptied.
  if (*size < lastSize_) forgetRecords();
  // The offset can exceed lastSize_, because lines appended during the read loop are consumed too,
  // so it needs its own check against the size.
  if (*size < offset_) offset_ = 0;
  if (offset_ == 0 && *size > kLogTailBytes) {
    offset_ = *size - kLogTailBytes;
    // The tail normally begins inside a line: a 10 MiB log is read from 2 MiB on. The flag is a
    // member because the end of that line may only arrive in a later call.
    skipLine_ = true;
  }
  const FwLogColumns cols = fwLogHeader(*file);
  const std::string portText = std::to_string(port);

  // Records dated further ahead than clocks drift apart would never leave the window.
  const int64_t latest = saturatingAdd(clock.unixSeconds(), kFutureMarginSeconds);
  LogLines lines(*file, offset_);
  LocalTimes times;
  LogFields fields;
  std::string lastDst;
  for (;;) {
    auto next = lines.next();
    if (next.kind == LogLines::Kind::TooLong) {
      // No record is that long: consumed and skipped once it is complete.
      if (!lines.skipLongLine()) break;
      offset_ = lines.consumed();
      skipLine_ = false;
      continue;
    }
    // A line the firewall is still writing is read again in full by a later call.
    if (next.kind == LogLines::Kind::End || !next.terminated) break;
    // Advanced before any filter, so a rejected record is not read again.
    offset_ = lines.consumed();
    if (skipLine_) {
      skipLine_ = false;
      continue;
    }
    if (!fields.split(next.text)) continue;
    FwLogRecord r{fields, cols};
    if (!r.complete() || r.protocol() != "TCP" || r.direction() != "RECEIVE" ||
        r.dport() != portText)
      continue;
    auto when = times.parse(fields[0], fields[1]);
    if (!when || *when > latest) continue;
    // own_ gathers destinations across calls; comparing with the previous one saves a set lookup
    // for each further record of a run.
    if (r.dst() != lastDst) {
      lastDst.assign(r.dst());
      own_.insert(lastDst);
    }
    auto it = series_.find(r.src());
    if (it == series_.end()) it = series_.emplace(r.src(), std::vector<Hit>()).first;
    it->second.push_back(Hit{*when, r.action() == "DROP"});
  }
  lastSize_ = *size;

  // A window of any length, however large the setting.
  const int64_t cutoff = saturatingAdd(clock.unixSeconds(), -saturatingMul(windowMin, 60));
  for (auto it = series_.begin(); it != series_.end();) {
    // A hit exactly at the cutoff stays: with the clock at 1000000 and a window of 10 minutes,
    // that is 999400. This runs even when the log gained nothing, since hits age with the clock.
    std::erase_if(it->second, [&](const Hit& h) { return h.time < cutoff; });
    it = it->second.empty() ? series_.erase(it) : std::next(it);
  }
  return true;
}

std::map<std::string, int64_t> DropCounter::count(const std::filesystem::path& log, int64_t port,
                                                  int64_t windowMin, bool dropOnly,
                                                  const Clock& clock) {
  if (port <= 0 || windowMin <= 0) return {};
  std::lock_guard lock(mu_);
  if (!update(log, port, windowMin, clock)) return {};
  std::map<std::string, int64_t> result;
  // Built after update, which may have added to own_, and under the lock, since it keeps a
  // reference to that set.
  const SourceExclusion exclusion(own_);
  for (const auto& [src, hits] : series_) {
    int64_t n =
        dropOnly ? std::count_if(hits.begin(), hits.end(), [](const Hit& h) { return h.dropped; })
                 : int64_t(hits.size());
    // With dropOnly, a source that has only allowed records is absent rather than listed with
    // zero.
    if (n > 0 && !exclusion.excluded(src)) result[src] = n;
  }
  return result;
}

RecordTimes DropCounter::times(const std::filesystem::path& log, int64_t port, int64_t windowMin,
                               const Clock& clock) {
  if (port <= 0 || windowMin <= 0) return {};
  std::lock_guard lock(mu_);
  if (!update(log, port, windowMin, clock)) return {};
  RecordTimes result;
  const SourceExclusion exclusion(own_);
  for (const auto& [src, hits] : series_) {
    if (exclusion.excluded(src)) continue;
    auto& list = result[src];
    for (const Hit& h : hits) list.push_back(h.time);
  }
  return result;
}

std::map<std::string, int64_t> fwLogRateEx(int64_t port, int64_t windowMin, bool dropOnly,
                                           const Clock& clock) {
  if (port <= 0 || windowMin <= 0) return {};
  return dropCounter().count(platform::pathFromUtf8(fwLogPath()), port, windowMin, dropOnly, clock);
}

RecordTimes fwLogRecordTimes(int64_t port, int64_t windowMin, const Clock& clock) {
  if (port <= 0 || windowMin <= 0) return {};
  return dropCounter().times(platform::pathFromUtf8(fwLogPath()), port, windowMin, clock);
}

std::string fwLogLastTimeAt(const std::filesystem::path& log) {
  auto file = platform::SharedReadFile::open(log);
  if (!file) return "";
  constexpr int64_t kTail = 256 * 1024;
  auto size = file->size();
  LogLines lines(*file, size && *size > kTail ? *size - kTail : 0);
  LogFields fields;
  const FwLogColumns cols;
  std::string last;
  for (;;) {
    auto next = lines.next();
    if (next.kind != LogLines::Kind::Line) break;
    // Each line with two fields or more overwrites last, so the final one wins, even if its line
    // feed is not written yet.
    if (fields.split(next.text) && fields.size() >= 2) FwLogRecord{fields, cols}.copyDateTime(last);
  }
  return last;
}

std::string fwLogLastTime() {
  return fwLogLastTimeAt(platform::pathFromUtf8(fwLogPath()));
}

}  // namespace qvx
