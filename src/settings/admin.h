#pragma once
// Administrator rights for the switches that change the system.
#include <string>
#include <vector>

namespace qvx {

// Elevated token, else membership of Administrators, else fltmc succeeding.
bool isAdmin();

// True when the caller must stop without doing its work: either this process asked for
// an elevated copy of itself (which repeats the work), or it is that copy and still
// lacks rights. args is the whole command line, program name first.
bool requireAdmin(const std::vector<std::string>& args);

}  // namespace qvx
