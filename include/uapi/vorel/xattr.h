// Extended attributes as user programs see them: the flags of the set calls, the name spaces'
// prefixes and the two ACL names, the limits on names, values and name lists, and the argument
// record of setxattrat and getxattrat.
#pragma once

// Flags of the set calls (no flag: create or replace).
#define XATTR_CREATE_ONLY 0x1
#define XATTR_REPLACE_ONLY 0x2

// A name is at most 255 bytes; a value and a name list at most 65536.
#define XATTR_NAME_MAX 255
#define XATTR_SIZE_MAX 65536
#define XATTR_LIST_MAX 65536

#define XATTR_USER_PREFIX "user."
#define XATTR_TRUSTED_PREFIX "trusted."
#define XATTR_SECURITY_PREFIX "security."
#define XATTR_SYSTEM_PREFIX "system."
#define XATTR_NAME_POSIX_ACL_ACCESS "system.posix_acl_access"
#define XATTR_NAME_POSIX_ACL_DEFAULT "system.posix_acl_default"
#define XATTR_NAME_CAPS "security.capability"

// The argument record of setxattrat and getxattrat, in the processor's byte order: the value's
// address (its low 32 bits are used), its size and the set flags (0 for getxattrat).  Version 0
// is 16 bytes; a larger record, up to 4096 bytes, is accepted when every byte past these is zero.
struct xattr_call_args {
    unsigned long long value;
    unsigned int size;
    unsigned int flags;
};
#define XATTR_ARGS_SIZE_VER0 16
