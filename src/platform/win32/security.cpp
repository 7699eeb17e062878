/*
 * Builds an access list, then a descriptor that points to it, and sets ok_ only after the last
 * step succeeds. The descriptor refers to the object's own buffer, so the object must outlive any
 * use of it.
 */
#include "platform/win32/security.h"

namespace qvx::platform::win {

PrivateSecurity::PrivateSecurity(bool inheritable, bool usersMayRun) {
  BYTE system[SECURITY_MAX_SID_SIZE];
  BYTE admins[SECURITY_MAX_SID_SIZE];
  BYTE users[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof system, adminsSize = sizeof admins, usersSize = sizeof users;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize) ||
      !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &adminsSize) ||
      !CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &usersSize))
    return;
  // Each entry's SidStart DWORD is already part of its SID, hence the subtraction: 8 + 3 * (12 -
  // 4) + 12 + 16 + 16 = 76 bytes, or 19 DWORDs. Room for Users is reserved even when that entry is
  // left out.
  DWORD aclSize = sizeof(ACL) + 3 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) +
                  GetLengthSid(system) + GetLengthSid(admins) + GetLengthSid(users);
  aclBuffer_.assign((aclSize + sizeof(DWORD) - 1) / sizeof(DWORD), 0);
  PACL acl = this->acl();
  DWORD flags = inheritable ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
  if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, flags, FILE_ALL_ACCESS, system) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, flags, FILE_ALL_ACCESS, admins))
    return;
  if (usersMayRun && !AddAccessAllowedAceEx(acl, ACL_REVISION, flags,
                                            FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, users))
    return;
  if (!InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return;
  ok_ = true;
}

}  // namespace qvx::platform::win
