#pragma once
// Text from outside placed into PowerShell scripts.
#include <string>
#include <string_view>

namespace qvx {

// A single-quoted PowerShell literal of the text: the shell neither expands it nor ends
// it early. Every quote character PowerShell accepts as a single quote (' and the
// typographic U+2018..U+201B) is doubled.
std::string psLiteral(std::string_view text);

// A -DisplayName argument that matches exactly the name: its literal with the wildcard
// characters * ? [ ] and the escape character ` each escaped by a backtick. (Windows
// PowerShell 5.1's [WildcardPattern]::Escape leaves the backtick alone, so a name holding
// one would never match.)
std::string psNamePattern(std::string_view name);

}  // namespace qvx
