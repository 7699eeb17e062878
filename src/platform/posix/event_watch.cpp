// The stand-in: winsim appends every event it logs, rendered as wevtutil prints it, to
// <state>/events.feed, one per line. The watch follows that file from its end at the start
// and hands over the complete lines of the watched identifiers.
#include "platform/event_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>

#include "platform/file_watch.h"
#include "platform/posix/sim_state.h"

namespace qvx::platform {

namespace {

constexpr const char* kFeedName = "events.feed";
constexpr size_t kMaxPieceBytes = 1 << 20;

// Follows the feed: what was appended since the previous read, whole lines only.
class FeedReader {
 public:
  FeedReader(std::string path, std::set<std::string> idTags)
      : path_(std::move(path)), idTags_(std::move(idTags)) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) offset_ = st.st_size;
  }

  std::vector<std::string> readNew() {
    std::vector<std::string> events;
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return events;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size < offset_) {
      // The feed started again: everything in it is new.
      offset_ = 0;
      partial_.clear();
    }
    char buf[65536];
    // A backlog (the handler was busy banning) is handed over a piece at a time.
    while (partial_.size() < kMaxPieceBytes) {
      ssize_t n = ::pread(fd, buf, sizeof buf, offset_);
      if (n <= 0) break;
      offset_ += n;
      partial_.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    more_ = partial_.size() >= kMaxPieceBytes;
    size_t start = 0;
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(partial_.data() + start, nl - start);
      if (watched(line)) events.emplace_back(line);
    }
    partial_.erase(0, start);
    return events;
  }
  // Whether the last reading stopped short of the end.
  bool more() const { return more_; }

 private:
  bool watched(std::string_view line) const {
    for (const auto& tag : idTags_)
      if (line.find(tag) != std::string_view::npos) return true;
    return false;
  }

  std::string path_;
  std::set<std::string> idTags_;  // "<EventID>4625</EventID>"
  off_t offset_ = 0;
  std::string partial_;
  bool more_ = false;
};

class FeedWatch : public EventWatch {
 public:
  explicit FeedWatch(std::unique_ptr<FileWatch> file) : file_(std::move(file)) {}

 private:
  std::unique_ptr<FileWatch> file_;
};

bool knownChannel(const std::string& channel) {
  return channel == "Security" ||
         channel == "Microsoft-Windows-RemoteDesktopServices-RdpCoreTS/Operational";
}

}  // namespace

std::unique_ptr<EventWatch> watchEvents(const std::vector<EventSource>& sources,
                                        EventsHandler onEvents, std::string& whyNot) {
  std::set<std::string> idTags;
  for (const auto& s : sources)
    if (knownChannel(s.channel))
      for (int id : s.ids) idTags.insert("<EventID>" + std::to_string(id) + "</EventID>");
  if (idTags.empty()) {
    whyNot = "no event log of these channels";
    return nullptr;
  }
  std::filesystem::path feed = simStateDir() / kFeedName;
  // The reader lives in the watch's callback, which only the watch's thread calls.
  auto file = watchFile(
      feed,
      [reader = std::make_shared<FeedReader>(feed.string(), std::move(idTags)),
       onEvents = std::move(onEvents)] {
        do {
          auto events = reader->readNew();
          if (!events.empty()) onEvents(events);
        } while (reader->more());
      },
      whyNot);
  if (!file) return nullptr;
  return std::make_unique<FeedWatch>(std::move(file));
}

}  // namespace qvx::platform
