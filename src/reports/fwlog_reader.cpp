/*
 * Splits a file into lines through one fixed buffer. next searches the unread bytes for a line
 * feed and calls fill for more, which moves the remainder to the front and so invalidates earlier
 * views; after TooLong the caller must use skipLongLine before asking again. consumed_ moves only
 * past complete lines, so a later object can resume from there.
 */
#include "reports/fwlog_reader.h"

#include <cstring>

namespace qvx {

namespace {
// A line of the longest kind and its line feed.
constexpr size_t kBufferSize = kMaxLogLine + 1;
}  // namespace

LogLines::LogLines(const platform::SharedReadFile& file, int64_t offset)
    : file_(file), buf_(new char[kBufferSize]), readTo_(offset), consumed_(offset) {}

// Needs free room behind end_: next reports TooLong for a full buffer before it would call this.
bool LogLines::fill() {
  if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  auto got = file_.readAt(readTo_, buf_.get() + end_, kBufferSize - end_);
  if (!got || *got == 0) return false;
  end_ += *got;
  readTo_ += int64_t(*got);
  return true;
}

LogLines::Next LogLines::next() {
  size_t searched = begin_;
  for (;;) {
    if (done_) return {};
    const char* from = buf_.get() + searched;
    auto* lf = static_cast<const char*>(std::memchr(from, '\n', end_ - searched));
    if (lf) {
      size_t at = size_t(lf - buf_.get());
      std::string_view line(buf_.get() + begin_, at - begin_);
      consumed_ += int64_t(at - begin_ + 1);
      begin_ = at + 1;
      return {Kind::Line, line, true};
    }
    if (end_ - begin_ >= kBufferSize) return {Kind::TooLong, {}, false};
    size_t pending = end_ - begin_;
    if (!fill()) {
      // Stays set, so next returns End from now on even if the file grows.
      done_ = true;
      if (pending == 0) return {};
      return {Kind::Line, std::string_view(buf_.get() + begin_, pending), false};
    }
    searched = begin_ + pending;  // only the new bytes can hold the line feed
  }
}

bool LogLines::skipLongLine() {
  // Added to consumed_ only once the line feed is found, so a line still being written is met
  // again from its start.
  int64_t dropped = int64_t(end_ - begin_);
  begin_ = end_ = 0;
  for (;;) {
    if (!fill()) {
      done_ = true;
      return false;
    }
    auto* lf = static_cast<const char*>(std::memchr(buf_.get(), '\n', end_));
    if (lf) {
      size_t at = size_t(lf - buf_.get());
      consumed_ += dropped + int64_t(at + 1);
      begin_ = at + 1;
      return true;
    }
    dropped += int64_t(end_);
    begin_ = end_ = 0;
  }
}

LogStart reportStart(const platform::SharedReadFile& file) {
  auto size = file.size();
  if (!size || *size <= kLogTailBytes) return {};
  return {*size - kLogTailBytes, true};
}

}  // namespace qvx
