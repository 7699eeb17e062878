#pragma once
// Windows command lines. Pure text functions, kept apart from the runner so that they
// can be tested on their own.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::platform {

// Joins a program and its arguments into one command line that CommandLineToArgvW and
// the C runtime split back into the same strings. An argument that is empty or holds a
// blank, tab, line break or double quote is put in double quotes, with every quote
// escaped by a backslash and the backslashes that precede a quote (or the closing
// quote) doubled; other arguments are copied as they are. The first element is the
// program path, which the system splits off without escapes: it must hold no quote.
std::wstring buildCommandLine(const std::vector<std::wstring>& args);

// The full path of a system tool named without a directory (netsh, reg, sc, net, cmd,
// wevtutil, auditpol, clip, fltmc, powershell; any letter case, ".exe" optional) inside the given
// system directory; nullopt for every other name. The tools are run from there only, so
// a file of the same name in the current or the application directory is never run.
std::optional<std::wstring> systemToolPath(std::wstring_view name, std::wstring_view systemDir);

}  // namespace qvx::platform
