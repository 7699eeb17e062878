#pragma once
// Names of the Remote Desktop rules: the access limit's own, and the built-in group.
#include <string_view>

namespace qvx {

// The access limit's allow rules (TCP and UDP); every rule whose name begins with the
// first counts as one of them.
inline constexpr std::string_view kLimitAllowRule = "Tavimor-RDP-Allow";
inline constexpr std::string_view kLimitAllowUdpRule = "Tavimor-RDP-Allow-UDP";
// The block rule for every source outside the allowed list.
inline constexpr std::string_view kBlockOthersRule = "Tavimor-RDP-Block-Others";

// The display group of the built-in Remote Desktop rules on Chinese and English systems.
inline constexpr std::string_view kRdpGroupZh = "远程桌面";
inline constexpr std::string_view kRdpGroupEn = "Remote Desktop";

// Rules of the agent that are never switched off as members of the built-in group.
inline constexpr std::string_view kOwnAllowPrefix = "Tavimor";

}  // namespace qvx
