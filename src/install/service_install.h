#pragma once
// The operator's switches that set up, remove and inspect the service on this server.
// Output is console lines; nothing is reported through the exit status. The switches
// that change the system first make sure of administrator rights (requireAdmin), which
// needs the whole command line (args, program name first).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qvx {

// Where the service's executable is installed: "Quorvex" in the ProgramFiles folder, a
// folder only administrators may change, so that no one else can replace the program or
// put a library beside it that Windows would load first. Empty when ProgramFiles is unset.
std::filesystem::path programDirPath();

// Claims the data directory (a new token when another user had a hand in it), copies this
// executable to programDirPath(), registers the service "Quorvex" to run it with
// "--service" and the port (replacing an installed one), registers the Application log's
// event source "Quorvex" with that executable (a failure is a warning), opens the port,
// switches on logon auditing, starts the service and shows the port and the token.
void doInstall(const std::vector<std::string>& args, int64_t port);

// Stops and deletes the service, removes its event source and its firewall opening, and
// deletes the installed executable unless it is the one running.
void doUninstall(const std::vector<std::string>& args);

// The service state, the settings and the bans.
void doStatus();

// Re-creates the firewall rule "Quorvex" for the port and reads it back.
void doAddFw(const std::vector<std::string>& args, int64_t port);

}  // namespace qvx
