// A change notification on the file's directory: Windows signals it when a file there is
// written, grows, or is created, renamed or deleted.
#include "platform/file_watch.h"

#include <windows.h>

#include <thread>

#include "platform/win32/win.h"

namespace qvx::platform {

namespace {

class ChangeWatch : public FileWatch {
 public:
  ChangeWatch(HANDLE change, win::Handle stop, std::function<void()> onChange)
      : change_(change), stop_(std::move(stop)) {
    thread_ = std::thread([this, onChange = std::move(onChange)] { run(onChange); });
  }
  ~ChangeWatch() override {
    SetEvent(stop_.get());
    thread_.join();
    FindCloseChangeNotification(change_);
  }

 private:
  void run(const std::function<void()>& onChange) {
    HANDLE waits[2] = {stop_.get(), change_};
    for (;;) {
      DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (r != WAIT_OBJECT_0 + 1) return;
      // Asked for again before the call, so that a change during the call is not lost.
      if (!FindNextChangeNotification(change_)) return;
      onChange();
    }
  }

  HANDLE change_;
  win::Handle stop_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<FileWatch> watchFile(const std::filesystem::path& file,
                                     std::function<void()> onChange, std::string& whyNot) {
  std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : L".";
  HANDLE change = FindFirstChangeNotificationW(
      dir.c_str(), FALSE,
      FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE);
  if (change == INVALID_HANDLE_VALUE) {
    whyNot = "FindFirstChangeNotification(" + win::narrow(dir.wstring()) +
             "): " + win::errorText(GetLastError());
    return nullptr;
  }
  win::Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop) {
    whyNot = "CreateEvent: " + win::errorText(GetLastError());
    FindCloseChangeNotification(change);
    return nullptr;
  }
  return std::make_unique<ChangeWatch>(change, std::move(stop), std::move(onChange));
}

}  // namespace qvx::platform
