#pragma once
// The offender history: the sources the agent has banned before, so that a repeat offender
// is banned sooner and for longer. Kept in offenders.json of the data directory, bounded in
// size and age; rewritten only when it changed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace qvx {

struct OffenderRecord {
  int64_t bans = 0;         // automatic bans so far
  int64_t lastEnd = 0;      // the last ban's end (Unix seconds)
  int64_t lastOffence = 0;  // when it was last banned (Unix seconds)
  bool operator==(const OffenderRecord&) const = default;
};

class OffenderHistory {
 public:
  static constexpr size_t kMostSources = 100'000;
  static constexpr int64_t kForgetSeconds = 30 * 86400;

  // where() names the file; the history is read again when the name changes (the data
  // directory moved with ProgramData).
  explicit OffenderHistory(std::function<std::filesystem::path()> where);

  // The source's record, if it is remembered at `now` (forgotten 30 days after its last
  // offence).
  std::optional<OffenderRecord> find(const std::string& ip, int64_t now);
  // One more ban of the source, ending at until; the record as it is now.
  OffenderRecord recordBan(const std::string& ip, int64_t now, int64_t until);
  // Forgets the source (an operator's unban); true when it was remembered.
  bool forget(const std::string& ip);
  // How many sources are remembered at `now`.
  size_t size(int64_t now);
  // Writes the file when the history changed since it was read or last written; the
  // sources forgotten by age go first.
  void saveIfChanged(int64_t now);

 private:
  void loadLocked();
  void dropOldLocked(int64_t now);
  void dropOldestLocked();

  const std::function<std::filesystem::path()> where_;
  std::filesystem::path file_;
  std::mutex mu_;
  bool loaded_ = false, changed_ = false;
  std::unordered_map<std::string, OffenderRecord> records_;
};

// The history of the data directory's offenders.json, shared by everything that bans.
OffenderHistory& offenderHistory();

// The record's text and back: {"<ip>":{"bans":n,"lastEnd":t,"lastOffence":t},...}; entries
// that are not of that form are dropped.
std::string encodeOffenders(const std::unordered_map<std::string, OffenderRecord>& records);
std::unordered_map<std::string, OffenderRecord> decodeOffenders(std::string_view text);

}  // namespace qvx
