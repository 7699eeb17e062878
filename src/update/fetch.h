#pragma once
// Downloads from the update server: the version document and the files of a build.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qvx {

// The overall limit of a download that names none (or one of 180 s and more).
inline constexpr std::chrono::seconds kDownloadLimit{180};

// The body of a GET that answered 200, cut after limit + 1 bytes, so that the caller's
// own checks fail on a longer one. timeLimit covers the whole exchange; 0 (or more than
// kDownloadLimit) means kDownloadLimit. Failures: the transport's text, or
// "HTTP <status>: <address>".
Result<std::string> fetchUpdateBytes(const std::string& address, size_t limit,
                                     std::chrono::seconds timeLimit);

// The version document: its text fields "version", "url" and "note"; other keys are
// ignored.
struct VersionInfo {
  std::string version, url, note;
};

// A document that is not a JSON object, or holds one of the three keys with another
// type than text, fails with "版本信息格式不对: " and the reason.
Result<VersionInfo> decodeVersionInfo(std::string_view body);

// "/dl/quorvex-version.json" of the server at origin, at most 64 KiB within 20 s.
Result<VersionInfo> fetchLatestVersion(std::string_view origin);

}  // namespace qvx
