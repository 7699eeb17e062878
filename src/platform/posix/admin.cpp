#include "platform/admin.h"

#include <grp.h>
#include <unistd.h>

#include <vector>

namespace qvx::platform {

std::optional<bool> tokenElevated() {
  return ::geteuid() == 0;
}

std::optional<bool> tokenInAdministrators() {
  if (::getegid() == 0) return true;
  int n = ::getgroups(0, nullptr);
  if (n < 0) return std::nullopt;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  if (::getgroups(n, groups.data()) < 0) return std::nullopt;
  for (gid_t g : groups)
    if (g == 0) return true;
  return false;
}

bool elevateSelf(const std::vector<std::string>&) {
  return false;
}

}  // namespace qvx::platform
