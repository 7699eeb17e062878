#pragma once
// Where the running executable is, for the service's command line and self-update.
#include <filesystem>
#include <string>

namespace qvx {

// Records the program name of the command line, the fallback of ownExecutablePath.
void rememberStartedAs(const std::string& programName);

// The path the system reports for the running executable; if it cannot tell, the path
// the program was started by.
std::filesystem::path ownExecutablePath();

}  // namespace qvx
