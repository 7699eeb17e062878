#pragma once
// Notice of changes to one file: the firewall-log counter reads new records the moment
// they are written instead of at the next cycle. inotify on the file's directory natively,
// a change notification on it on Windows.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace qvx::platform {

class FileWatch {
 public:
  virtual ~FileWatch() = default;  // stops watching; no call of onChange after it returns
};

// Starts watching. onChange runs on a thread of the watch, one call at a time, after the
// file was written, created or replaced; changes that come while it runs lead to one more
// call. A change to another file of the directory may call it too. nullptr, with the
// reason in whyNot, when the directory cannot be watched.
std::unique_ptr<FileWatch> watchFile(const std::filesystem::path& file,
                                     std::function<void()> onChange, std::string& whyNot);

}  // namespace qvx::platform
