#pragma once
// Lines of a log file read from a byte offset on through a buffer of 1 MiB, and where the
// reports start reading a large log.
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/shared_file.h"

namespace qvx {

// The reports and the drop counter read at most this much of the end of a log.
inline constexpr int64_t kLogTailBytes = 8 * 1024 * 1024;
// The longest line the readers hold.
inline constexpr size_t kMaxLogLine = 1024 * 1024;

class LogLines {
 public:
  LogLines(const platform::SharedReadFile& file, int64_t offset);

  enum class Kind { Line, End, TooLong };
  struct Next {
    Kind kind = Kind::End;
    std::string_view text;    // without its line feed; valid until the next call
    bool terminated = false;  // it ended with a line feed (only the last line may not)
  };
  // The next line. A line that does not end within kMaxLogLine bytes is TooLong; a read
  // error counts as the end of the file.
  Next next();
  // After TooLong: drops the rest of that line through its line feed; false (and nothing
  // consumed) when the file ends first.
  bool skipLongLine();
  // The offset just past the last terminated line returned or skipped.
  int64_t consumed() const { return consumed_; }

 private:
  bool fill();  // false at the end of the file

  const platform::SharedReadFile& file_;
  std::unique_ptr<char[]> buf_;  // a line of kMaxLogLine bytes and its line feed
  size_t begin_ = 0, end_ = 0;   // the unread bytes
  int64_t readTo_;               // the file offset of buf_[end_]
  int64_t consumed_;
  bool done_ = false;
};

// Where a report starts reading: the last kLogTailBytes of a larger file, whose first
// (normally cut) line is then skipped.
struct LogStart {
  int64_t offset = 0;
  bool cut = false;
};
LogStart reportStart(const platform::SharedReadFile& file);

}  // namespace qvx
