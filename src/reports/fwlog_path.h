#pragma once
// Where netsh says the firewall writes its log.
#include <string>
#include <string_view>

namespace qvx {

// The value of the first file-name line ("FileName", in any letter case, or "文件名")
// of "netsh advfirewall show allprofiles logging": the text after the label and its
// blanks or colon, as printed (variables not expanded); "" when no line has a value.
std::string logFileNameValue(std::string_view netshOutput);

// The default when netsh names no file: %SystemRoot% (or C:\Windows) and the firewall's
// log folder.
std::string defaultFwLogPath();

}  // namespace qvx
