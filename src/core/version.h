#pragma once
// The build's identity as the manager and the operator see it.
#include <string_view>

namespace qvx {

inline constexpr std::string_view agentVersion = "131";

// "1" in the build for old machines, which has online update switched off.
inline constexpr std::string_view legacyBuild = QVX_LEGACY_BUILD;

}  // namespace qvx
