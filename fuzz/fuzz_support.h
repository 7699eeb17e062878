#pragma once
// What every fuzz target shares: the input as text, a check that stops the run with a
// message (libFuzzer then saves the input as a crash), and a private data directory for
// the parsers that read the agent's files.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace qvx::fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "invariant broken at %s:%d: %s\n", file, line, what);
  std::abort();
}

// ProgramData of this process: a fresh directory under the system's temporary one, so
// the agent's data directory is <it>/Quorvex. Made once; removed at exit.
inline const std::filesystem::path& programData() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvx-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) fail("mkdtemp", __FILE__, __LINE__);
    std::filesystem::path made(pattern);
    platform::setEnv("ProgramData", made.string());
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(programData(), ec);
    });
    return made;
  }();
  return dir;
}

}  // namespace qvx::fuzz

// Stops the run when an invariant of the parser does not hold.
#define FUZZ_CHECK(cond) ((cond) ? void(0) : ::qvx::fuzz::fail(#cond, __FILE__, __LINE__))
