#pragma once
// Administrator rights of the current process.
#include <optional>
#include <string>
#include <vector>

namespace qvx::platform {

// Whether the process token is elevated (Windows) or the user is root (Linux);
// nullopt when the question cannot be answered.
std::optional<bool> tokenElevated();

// Whether the token is a member of the local Administrators group (Windows) or of group
// root (Linux); nullopt when the check fails.
std::optional<bool> tokenInAdministrators();

// Starts the running executable again with administrator rights and the given
// arguments joined by single spaces; true when the request was made. Linux has no
// elevation prompt and reports false.
bool elevateSelf(const std::vector<std::string>& args);

}  // namespace qvx::platform
