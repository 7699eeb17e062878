#pragma once
// Text from outside placed into PowerShell scripts.
#include <string>
#include <string_view>

namespace qvx {

// A single-quoted PowerShell literal of the text: the shell neither expands it nor ends
// it early. Every quote character PowerShell accepts as a single quote (' and the
// typographic U+2018..U+201B) is doubled.
std::string psLiteral(std::string_view text);

}  // namespace qvx
