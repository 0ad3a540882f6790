// User, group and project ids as the kernel holds them: in the initial user namespace's
// numbering (kernel ids).  All ones is the invalid id, what a translation gives for an id
// without a mapping.
#pragma once

#include <vorel/types.h>

namespace vorel {

using kuid_t = u32;
using kgid_t = u32;
using kprojid_t = u32;
constexpr kuid_t GLOBAL_ROOT_UID = 0;
constexpr kgid_t GLOBAL_ROOT_GID = 0;
constexpr kuid_t INVALID_UID = ~0u;
constexpr kgid_t INVALID_GID = ~0u;
constexpr kprojid_t INVALID_PROJID = ~0u;

constexpr bool uid_valid(kuid_t uid) { return uid != INVALID_UID; }
constexpr bool gid_valid(kgid_t gid) { return gid != INVALID_GID; }
constexpr bool projid_valid(kprojid_t projid) { return projid != INVALID_PROJID; }

} // namespace vorel
