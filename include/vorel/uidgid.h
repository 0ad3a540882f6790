// User and group ids as the kernel holds them (in the initial user namespace's numbering), and
// the ids of the initial namespace's root.
#pragma once

#include <vorel/types.h>

namespace vorel {

using kuid_t = u32;
using kgid_t = u32;
constexpr kuid_t GLOBAL_ROOT_UID = 0;
constexpr kgid_t GLOBAL_ROOT_GID = 0;

} // namespace vorel
