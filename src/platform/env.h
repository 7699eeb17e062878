#pragma once
// The process's environment, command line and console.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qvx::platform {

// An environment variable as UTF-8; nullopt when unset.
std::optional<std::string> getEnv(const std::string& name);
void setEnv(const std::string& name, const std::string& value);

// Replaces each %NAME% by the value of the environment variable NAME, as Windows does:
// names match whatever their letter case, and an unknown name stays as written.
std::string expandEnvironment(const std::string& text);

// The program's arguments as UTF-8, program name first. On Windows they are read from
// GetCommandLineW; argc/argv are used elsewhere.
std::vector<std::string> commandLineArgs(int argc, char** argv);

// The running executable's full path.
std::optional<std::filesystem::path> executablePath();

// Makes the console take UTF-8 output (Windows); nothing elsewhere.
void prepareConsole();

// Keeps the heap from holding on to what large transient buffers (a firewall listing of
// thousands of rules) used: such buffers come from the system and go back to it when freed,
// and few per-thread heaps are kept. Called once at start.
void limitHeapGrowth();
// Gives memory that is free in the heap back to the system, after work that used much.
void returnFreedMemory();

// Raises the open-file limit to the hard limit where the system allows it.
void raiseOpenFileLimit();

// A short description of the toolchain and runtime this build was made with.
std::string runtimeDescription();

}  // namespace qvx::platform
