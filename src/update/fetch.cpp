/*
 * Downloads a body over HTTPS within a size and a time limit, and decodes the version document
 * from such a body. fetchLatestVersion chains the two and hands on the first error. An oversized
 * body is no error here, so callers must check the content they get.
 */
#include "update/fetch.h"

#include "platform/https.h"
#include "util/format.h"
#include "util/json.h"

namespace qvx {

Result<std::string> fetchUpdateBytes(const std::string& address, size_t limit,
                                     std::chrono::seconds timeLimit) {
  // Zero, a negative value or 200 s gives 180 s here; 20 s stays 20 s.
  auto overall = timeLimit.count() > 0 && timeLimit < kDownloadLimit ? timeLimit : kDownloadLimit;
  auto r = platform::httpsGet(address, overall, limit + 1);
  if (!r) return Error{r.error()};
  if (r.value().status != 200) return Error{strf("HTTP %d: %s", r.value().status, address)};
  return std::move(r.value().body);
}

Result<VersionInfo> decodeVersionInfo(std::string_view body) {
  auto fail = [](const std::string& why) { return Error{"版本信息格式不对: " + why}; };
  auto doc = parseJson(body);
  if (!doc) return fail("not valid JSON");
  // JSON null decodes to an empty document, as an absent one would.
  if (doc->is_null()) return VersionInfo{};
  if (!doc->is_object()) return fail(std::string("a JSON ") + doc->type_name() + ", not an object");
  VersionInfo info;
  for (auto [key, field] : {std::pair{"version", &info.version}, std::pair{"url", &info.url},
                            std::pair{"note", &info.note}}) {
    auto it = doc->find(key);
    // A missing or null key leaves its field empty, so callers can't tell either from "".
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string()) return fail(strf("\"%s\" is a JSON %s, not text", key, it->type_name()));
    *field = it->get<std::string>();
  }
  return info;
}

Result<VersionInfo> fetchLatestVersion(std::string_view origin) {
  auto body = fetchUpdateBytes(std::string(origin) + "/dl/quorvex-version.json", 65536,
                               std::chrono::seconds(20));
  if (!body) return Error{body.error()};
  return decodeVersionInfo(body.value());
}

}  // namespace qvx
