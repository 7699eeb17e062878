#include "platform/env.h"

#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>

#include "util/text.h"

extern char** environ;

namespace qvx::platform {

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void setEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

namespace {

// Windows matches variable names ignoring case; the stand-in does the same.
std::optional<std::string> getEnvAnyCase(const std::string& name) {
  if (auto v = getEnv(name)) return v;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string_view::npos && equalFoldAscii(entry.substr(0, eq), name))
      return std::string(entry.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace

std::string expandEnvironment(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('%', i);
    size_t close = open == std::string::npos ? open : text.find('%', open + 1);
    if (close == std::string::npos) break;
    out.append(text, i, open - i);
    std::string name = text.substr(open + 1, close - open - 1);
    auto value = name.empty() ? std::nullopt : getEnvAnyCase(name);
    if (value) {
      out += *value;
      i = close + 1;
    } else {
      // The closing sign may open the next name.
      out.append(text, open, close - open);
      i = close;
    }
  }
  out.append(text, i);
  return out;
}

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::filesystem::path> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

void prepareConsole() {}

void limitHeapGrowth() {
  // A fixed threshold: glibc would otherwise raise it after the first large buffer is freed,
  // and later ones would stay in the heap.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  ::mallopt(M_ARENA_MAX, 2);
}

void returnFreedMemory() {
  ::malloc_trim(0);
}

void raiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

std::string runtimeDescription() {
  return "C++20, g++ " __VERSION__ ", Linux";
}

}  // namespace qvx::platform

// In sanitizer builds: OpenSSL keeps per-thread random-generator state that worker
// threads still running at exit never free; that is not a leak of ours. It sits here
// because every program links this file.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\n";
}
#endif
