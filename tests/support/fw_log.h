#pragma once
// Firewall-log text for tests, in the form Windows writes pfirewall.log.
#include <filesystem>
#include <string>

namespace qvx::test {

// The header lines of a new log (CR LF ended, as the firewall writes them).
std::string fwLogHeader();

// One record in the standard columns: "when" is "YYYY-MM-DD hh:mm:ss".
std::string fwLogLine(const std::string& when, const std::string& action, const std::string& proto,
                      const std::string& src, const std::string& dst, int dport,
                      const std::string& direction = "RECEIVE");

// Writes or appends bytes to a file.
void writeText(const std::filesystem::path& path, const std::string& text);
void appendText(const std::filesystem::path& path, const std::string& text);

}  // namespace qvx::test
