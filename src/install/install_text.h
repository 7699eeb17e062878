#pragma once
// Texts of the installer's console lines, kept apart from the work so they can be tested.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.h"

namespace qvx {

// The service's description for the port.
std::string serviceDescription(int64_t port);

// Whether auditpol reported success: some output, and no error word in it, Chinese
// ("错误") or English ("error", any letter case).
bool auditpolReportsSuccess(std::string_view output);

// Ban rows as "[map[ip:1.2.3.4 name:RdpBlock-1.2.3.4] ...]", each row's pairs in key
// order; "[]" for none (null included).
std::string banRowsText(const Json& rows);

}  // namespace qvx
