/*
 * Builds two JSON reports from the inbound TCP and UDP records of the log: one sums them per
 * source, the other lists single records, the last in the log first. Both take the column map from
 * the header, pass at most the final 8 MiB through one line loop and filter by port and action
 * while reading. Excluded sources are removed only after the loop, because the server's own
 * addresses are learned from the destinations of the same records. A log that cannot be opened
 * gives exists false and an empty item array.
 */
#include "reports/fwlog_reports.h"

#include <algorithm>
#include <unordered_map>

#include "platform/files.h"
#include "platform/shared_file.h"
#include "reports/fwlog.h"
#include "reports/fwlog_lines.h"
#include "reports/fwlog_reader.h"

namespace qvx {

namespace {

// Records of one source in the aggregate report.
struct SourceAgg {
  int64_t n = 0, drop = 0;
  std::string last;
  std::vector<std::pair<std::string, int64_t>> ports;  // in order of first appearance

  // last is overwritten by each record, so it holds the time of the one furthest down the log, not
  // the greatest time.
  void add(const FwLogRecord& r) {
    ++n;
    if (r.action() == "DROP") ++drop;
    std::string_view port = r.dport();
    auto it =
        std::find_if(ports.begin(), ports.end(), [&](const auto& p) { return p.first == port; });
    if (it == ports.end())
      ports.emplace_back(port, 1);
    else
      ++it->second;
    r.copyDateTime(last);
  }

  // Up to four ports, most records first.
  std::string topPorts() const {
    // Sorts a copy, so ports keeps its order; equal counts stay in order of first appearance.
    // Counts of 5 for 3389, 7 for 80 and 5 for 22 give "80,3389,22".
    auto order = ports;
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string out;
    for (size_t i = 0; i < order.size() && i < 4; ++i) out += (i ? "," : "") + order[i].first;
    return out;
  }
};

struct RawRow {
  std::string time, action, src, proto, dport;
};

// Calls fn for each line a report reads: from the start, or after the first (cut) line of
// the last 8 MiB of a larger file, up to the end. A line longer than 1 MiB is no record (a
// run of NUL bytes that an unclean shutdown left, say) and is passed over.
template <typename Fn>
void forEachReportLine(const platform::SharedReadFile& file, LogStart start, Fn&& fn) {
  LogLines lines(file, start.offset);
  bool skip = start.cut;
  for (;;) {
    auto next = lines.next();
    if (next.kind == LogLines::Kind::TooLong) {
      if (!lines.skipLongLine()) return;
      // If the cut first line was itself too long, it is gone now and the next line is whole.
      skip = false;
      continue;
    }
    // An unterminated last line still reaches fn, whereas the drop counter waits for its line
    // feed.
    if (next.kind != LogLines::Kind::Line) return;
    if (skip) {
      skip = false;
      continue;
    }
    fn(next.text);
  }
}

}  // namespace

OrderedJson fwLogGet(int64_t port, int64_t limit, bool dropOnly) {
  return fwLogGetAt(fwLogPath(), port, limit, dropOnly);
}

OrderedJson fwLogGetAt(const std::string& path, int64_t port, int64_t limit, bool dropOnly) {
  // Keys in ascending order, as for every object the agent composes.
  OrderedJson report{{"exists", false}};
  auto finish = [&](OrderedJson items, int64_t lines, std::optional<size_t> ips) {
    if (ips) report["ips"] = *ips;
    report["items"] = std::move(items);
    report["lines"] = lines;
    report["path"] = path;
    report["port"] = port;
    return report;
  };
  auto file = platform::SharedReadFile::open(platform::pathFromUtf8(path));
  if (!file) return finish(OrderedJson::array(), 0, std::nullopt);
  const FwLogColumns cols = fwLogHeader(*file);
  report["exists"] = true;
  const std::string portText = portFilterText(port);

  std::unordered_map<std::string, SourceAgg, TextHash, std::equal_to<>> bySource;
  OwnAddresses own;
  LogFields fields;
  std::string lastDst;
  decltype(bySource)::iterator agg = bySource.end();
  int64_t counted = 0;
  forEachReportLine(*file, reportStart(*file), [&](std::string_view line) {
    if (!fields.split(line)) return;
    FwLogRecord r{fields, cols};
    if (!r.inbound()) return;
    // Consecutive records mostly share their addresses: look them up only when they change.
    if (r.dst() != lastDst) {
      lastDst.assign(r.dst());
      // Collected ahead of the port and drop filters, so the destinations of records they reject
      // count as own addresses too.
      own.insert(lastDst);
    }
    if (!r.passes(portText, dropOnly)) return;
    // agg stays valid between records, because the map grows only where agg is set to the new
    // entry at once.
    if (agg == bySource.end() || agg->first != r.src()) {
      agg = bySource.find(r.src());
      if (agg == bySource.end()) agg = bySource.emplace(r.src(), SourceAgg{}).first;
    }
    agg->second.add(r);
    // Includes records of sources that are excluded below, so lines can exceed the sum of the
    // items' n.
    ++counted;
  });

  std::vector<std::pair<const std::string*, const SourceAgg*>> rows;
  const SourceExclusion exclusion(own);
  for (const auto& [ip, a] : bySource)
    if (!exclusion.excluded(ip)) rows.emplace_back(&ip, &a);
  // last compares as text, which is time order for year-first dates of fixed width. The address
  // settles remaining ties, so the result does not depend on hash order.
  std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) {
    if (x.second->last != y.second->last) return x.second->last > y.second->last;
    if (x.second->n != y.second->n) return x.second->n > y.second->n;
    return *x.first < *y.first;
  });
  // Out of range means the default, not the nearest bound: 2000 is kept, while 0 and 2001 become
  // 500.
  size_t keep = limit >= 1 && limit <= 2000 ? size_t(limit) : 500;
  if (rows.size() > keep) rows.resize(keep);
  OrderedJson items = OrderedJson::array();
  for (const auto& [ip, a] : rows)
    items.push_back(OrderedJson{
        {"ip", *ip}, {"n", a->n}, {"drop", a->drop}, {"last", a->last}, {"ports", a->topPorts()}});
  return finish(std::move(items), counted, rows.size());
}

OrderedJson fwLogRaw(int64_t port, bool dropOnly, int64_t max) {
  return fwLogRawAt(fwLogPath(), port, dropOnly, max);
}

OrderedJson fwLogRawAt(const std::string& path, int64_t port, bool dropOnly, int64_t max) {
  if (max < 1 || max > 5000) max = 2000;
  OrderedJson report{{"exists", false}};
  auto finish = [&](OrderedJson items, int64_t lines, bool truncated) {
    report["items"] = std::move(items);
    report["lines"] = lines;
    report["path"] = path;
    report["port"] = port;
    report["truncated"] = truncated;
    return report;
  };
  auto file = platform::SharedReadFile::open(platform::pathFromUtf8(path));
  if (!file) return finish(OrderedJson::array(), 0, false);
  const FwLogColumns cols = fwLogHeader(*file);
  const LogStart start = reportStart(*file);
  report["exists"] = true;
  const std::string portText = portFilterText(port);

  std::vector<RawRow> rows;
  OwnAddresses own;
  LogFields fields;
  forEachReportLine(*file, start, [&](std::string_view line) {
    if (!fields.split(line)) return;
    FwLogRecord r{fields, cols};
    if (!r.inbound() || !r.passes(portText, dropOnly)) return;
    // Here only records that pass the filters contribute own addresses.
    own.emplace(r.dst());
    RawRow& row = rows.emplace_back(RawRow{{},
                                           std::string(r.action()),
                                           std::string(r.src()),
                                           std::string(r.protocol()),
                                           std::string(r.dport())});
    r.copyDateTime(row.time);
  });
  const int64_t matched = int64_t(rows.size());
  // With no match items is null; when every match is excluded below, it is an empty array instead.
  if (rows.empty()) return finish(nullptr, 0, start.cut);

  const SourceExclusion exclusion(own);
  // Done before the cut to max, so excluded records take up none of its places.
  std::erase_if(rows, [&](const RawRow& row) { return exclusion.excluded(row.src); });
  // With 2500 rows and max 2000, from is 500 and the loop visits index 2499 down to 500. It
  // compares i before decreasing it, so a from of 0 ends the loop without wrapping.
  size_t from = rows.size() > size_t(max) ? rows.size() - size_t(max) : 0;
  OrderedJson items = OrderedJson::array();
  for (size_t i = rows.size(); i-- > from;) {
    const RawRow& row = rows[i];
    items.push_back(OrderedJson{{"time", row.time},
                                {"action", row.action},
                                {"src", row.src},
                                {"proto", row.proto},
                                {"dport", row.dport}});
  }
  // truncated tells that reading began at the 8 MiB tail; the cut to max does not set it.
  return finish(std::move(items), matched, start.cut);
}

}  // namespace qvx
