#pragma once
// The security descriptor of private files and directories.
#include <windows.h>

#include <vector>

namespace qvx::platform::win {

// Full control for SYSTEM (S-1-5-18) and the local Administrators group (S-1-5-32-544),
// nothing else, in a security descriptor that marks the list protected, so that no entry
// is inherited from the parent directory. For a directory the two entries are inherited
// by the files and subdirectories made inside it. With usersMayRun the local Users group
// (S-1-5-32-545) may also read and run, as in Program Files: a program that the service runs
// as SYSTEM, which only SYSTEM and Administrators may change. ok() is false when the system
// could not build it.
class PrivateSecurity {
 public:
  explicit PrivateSecurity(bool inheritable, bool usersMayRun = false);
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;

  bool ok() const { return ok_; }
  PACL acl() { return reinterpret_cast<PACL>(aclBuffer_.data()); }
  SECURITY_DESCRIPTOR* descriptor() { return &sd_; }

 private:
  std::vector<DWORD> aclBuffer_;  // DWORD elements keep the list aligned
  SECURITY_DESCRIPTOR sd_{};
  bool ok_ = false;
};

}  // namespace qvx::platform::win
