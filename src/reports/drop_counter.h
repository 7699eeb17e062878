#pragma once
// The firewall-log counter of the auto-ban side: it reads what the log gained since its
// previous call and keeps, per source, the times of inbound TCP records to the port
// within the window.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "reports/fwlog.h"
#include "reports/fwlog_lines.h"
#include "util/clock.h"

namespace qvx {

class DropCounter {
 public:
  // Reads the log at path from where the previous call stopped (the last 8 MiB on the
  // first call and after a rotation; records dated more than five minutes ahead of the
  // clock are skipped), drops times older than windowMin minutes, and
  // returns per source the records within the window (only dropped ones with dropOnly),
  // own, noise and whitelisted sources left out. Every record read enters the shared
  // series whatever the caller's filter, so each caller sees all the evidence it asks
  // for. Empty for a port or window below 1 (without touching the log) and when the log
  // cannot be read.
  std::map<std::string, int64_t> count(const std::filesystem::path& log, int64_t port,
                                       int64_t windowMin, bool dropOnly, const Clock& clock);
  // The same reading, as the times of each source's records (allowed and dropped).
  RecordTimes times(const std::filesystem::path& log, int64_t port, int64_t windowMin,
                    const Clock& clock);
  // Forgets everything, as after emptying the log.
  void reset();

 private:
  struct Hit {
    int64_t time;  // Unix seconds
    bool dropped;
  };
  // Reads what the log gained and drops the times older than the window, under the lock;
  // false when the log cannot be read.
  bool update(const std::filesystem::path& log, int64_t port, int64_t windowMin,
              const Clock& clock);
  void forgetRecords();

  std::mutex mu_;
  int64_t offset_ = 0;    // where the next read starts
  int64_t lastSize_ = 0;  // the log's size at the previous read
  bool skipLine_ = false;
  std::unordered_map<std::string, std::vector<Hit>, TextHash, std::equal_to<>>
      series_;  // oldest first
  OwnAddresses own_;
};

// The one counter of the process, behind fwLogRateEx and reset by fwLogClear.
DropCounter& dropCounter();

// fwLogLastTime of the log at a path.
std::string fwLogLastTimeAt(const std::filesystem::path& log);

}  // namespace qvx
