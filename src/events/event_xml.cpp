#include "events/event_xml.h"

#include <algorithm>

#include "util/timefmt.h"

namespace qvx {

namespace {

int64_t floorSeconds(int64_t ticks) {
  return ticks / kTicksPerSecond - (ticks % kTicksPerSecond < 0);
}

bool isQuote(char c) {
  return c == '"' || c == '\'';
}

// Where the next "</Data>" and the next line feed stand. Matches are tried at increasing
// positions, so each is searched for again only once passed: one event costs time in
// proportion to its length, however many unclosed elements it holds.
class NextMarks {
 public:
  explicit NextMarks(std::string_view ev) : ev_(ev) {}
  size_t close(size_t from) { return next(close_, from, "</Data>"); }
  size_t lineFeed(size_t from) { return next(lineFeed_, from, "\n"); }

 private:
  struct Mark {
    size_t from = 0, at = 0;
    bool known = false;
  };
  size_t next(Mark& m, size_t from, std::string_view what) {
    if (!m.known || from < m.from || (m.at != std::string_view::npos && m.at < from)) {
      m.from = from;
      m.at = ev_.find(what, from);
      m.known = true;
    }
    return m.at;
  }
  std::string_view ev_;
  Mark close_, lineFeed_;
};

// <Data Name=["']([^"']+)["']>(.*?)</Data> at pos: the name and value, and where the
// match ends.
struct DataMatch {
  std::string_view name, value;
  size_t end = 0;
};
std::optional<DataMatch> matchData(std::string_view ev, size_t pos, NextMarks& marks) {
  static constexpr std::string_view kOpen = "<Data Name=", kClose = "</Data>";
  size_t i = pos + kOpen.size();
  if (i >= ev.size() || !isQuote(ev[i])) return std::nullopt;
  size_t nameStart = ++i;
  while (i < ev.size() && !isQuote(ev[i])) ++i;
  if (i == nameStart || i >= ev.size()) return std::nullopt;
  size_t nameEnd = i++;
  if (i >= ev.size() || ev[i] != '>') return std::nullopt;
  size_t valueStart = ++i;
  size_t close = marks.close(valueStart);
  if (close == std::string_view::npos) return std::nullopt;
  if (marks.lineFeed(valueStart) < close) return std::nullopt;
  return DataMatch{ev.substr(nameStart, nameEnd - nameStart),
                   ev.substr(valueStart, close - valueStart), close + kClose.size()};
}

// The first SystemTime=["']([^"']+)["'] of the event.
std::optional<std::string_view> systemTime(std::string_view ev) {
  static constexpr std::string_view kAttr = "SystemTime=";
  for (size_t at = ev.find(kAttr); at != std::string_view::npos; at = ev.find(kAttr, at + 1)) {
    size_t i = at + kAttr.size();
    if (i >= ev.size() || !isQuote(ev[i])) continue;
    size_t start = ++i;
    while (i < ev.size() && !isQuote(ev[i])) ++i;
    if (i > start && i < ev.size()) return ev.substr(start, i - start);
  }
  return std::nullopt;
}

// The digits of the event's <EventRecordID>, if that is all the element holds.
std::optional<std::string_view> recordId(std::string_view ev) {
  static constexpr std::string_view kOpen = "<EventRecordID>", kClose = "</EventRecordID>";
  size_t at = ev.find(kOpen);
  if (at == std::string_view::npos) return std::nullopt;
  size_t start = at + kOpen.size(), end = ev.find(kClose, start);
  if (end == std::string_view::npos || end == start) return std::nullopt;
  std::string_view id = ev.substr(start, end - start);
  for (char c : id)
    if (c < '0' || c > '9') return std::nullopt;
  return id;
}

// The digits of the event's <EventID> (which may carry a Qualifiers attribute), if that is
// all the element holds.
std::optional<std::string_view> eventId(std::string_view ev) {
  static constexpr std::string_view kOpen = "<EventID", kClose = "</EventID>";
  for (size_t at = ev.find(kOpen); at != std::string_view::npos; at = ev.find(kOpen, at + 1)) {
    size_t i = at + kOpen.size();
    if (i >= ev.size() || (ev[i] != '>' && ev[i] != ' ')) continue;
    size_t start = ev.find('>', i);
    if (start == std::string_view::npos) return std::nullopt;
    size_t end = ev.find(kClose, ++start);
    if (end == std::string_view::npos || end == start) return std::nullopt;
    std::string_view id = ev.substr(start, end - start);
    for (char c : id)
      if (c < '0' || c > '9') return std::nullopt;
    return id;
  }
  return std::nullopt;
}

bool wanted(std::span<const std::string_view> names, std::string_view name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// Local times of one parse: events of one second share their text.
class LocalTimes {
 public:
  const std::string& of(int64_t t) {
    if (t != last_ || text_.empty()) {
      last_ = t;
      text_ = formatLocalDateTime(t);
    }
    return text_;
  }

 private:
  int64_t last_ = 0;
  std::string text_;
};

EventRecord parseEvent(std::string_view ev, std::span<const std::string_view> names,
                       LocalTimes& times) {
  EventRecord rec;
  static constexpr std::string_view kOpen = "<Data Name=";
  NextMarks marks(ev);
  for (size_t at = ev.find(kOpen); at != std::string_view::npos;) {
    if (auto m = matchData(ev, at, marks)) {
      if (wanted(names, m->name)) rec[std::string(m->name)] = std::string(m->value);
      at = ev.find(kOpen, m->end);
    } else {
      at = ev.find(kOpen, at + 1);
    }
  }
  if (wanted(names, "_time") || wanted(names, "_ticks")) {
    if (auto st = systemTime(ev)) {
      if (auto ticks = parseRfc3339Ticks(*st)) {
        if (wanted(names, "_time")) rec["_time"] = times.of(floorSeconds(*ticks));
        if (wanted(names, "_ticks")) rec["_ticks"] = std::to_string(*ticks);
      }
    }
  }
  if (wanted(names, "_record"))
    if (auto id = recordId(ev)) rec["_record"] = std::string(*id);
  if (wanted(names, "_id"))
    if (auto id = eventId(ev)) rec["_id"] = std::string(*id);
  return rec;
}

// Digits at s[i..i+n) as a number, or -1.
int digits(std::string_view s, size_t i, size_t n) {
  if (i + n > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return -1;
    v = v * 10 + (s[k] - '0');
  }
  return v;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<int64_t> parseRfc3339(std::string_view s) {
  auto ticks = parseRfc3339Ticks(s);
  if (!ticks) return std::nullopt;
  return floorSeconds(*ticks);
}

std::optional<int64_t> parseRfc3339Ticks(std::string_view s) {
  // YYYY-MM-DDThh:mm:ss[.frac](Z|+hh:mm|-hh:mm)
  int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  int h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 ||
      se > 59 || d > daysInMonth(y, mo))
    return std::nullopt;
  size_t i = 19;
  int64_t fraction = 0;  // in 100 ns
  if (s[i] == '.') {
    size_t start = ++i;
    for (int64_t unit = kTicksPerSecond / 10; i < s.size() && s[i] >= '0' && s[i] <= '9';
         ++i, unit /= 10)
      fraction += (s[i] - '0') * unit;
    if (i == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59 || i + 3 >= s.size() || s[i + 3] != ':')
      return std::nullopt;
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  int64_t seconds = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  return seconds * kTicksPerSecond + fraction;
}

std::vector<EventRecord> parseEventsXml(std::string_view text,
                                        std::span<const std::string_view> names) {
  static constexpr std::string_view kOpen = "<Event", kClose = "</Event>";
  std::vector<EventRecord> out;
  LocalTimes times;
  size_t pos = 0;
  while (true) {
    size_t start = text.find(kOpen, pos);
    if (start == std::string_view::npos) break;
    size_t close = text.find(kClose, start + kOpen.size());
    if (close == std::string_view::npos) break;
    size_t end = close + kClose.size();
    EventRecord rec = parseEvent(text.substr(start, end - start), names, times);
    if (!rec.empty()) out.push_back(std::move(rec));
    pos = end;
  }
  return out;
}

}  // namespace qvx
