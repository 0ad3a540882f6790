// What the sysfs files share: the page size of attribute buffers, the path buffer size and
// the lock that orders reading a kobject's directory against its removal.
#pragma once

#include <vorel/kernfs.h>
#include <vorel/spinlock.h>
#include <vorel/sysfs.h>

namespace vorel {

// The buffer a show method fills, and the room a sysfs_emit call may use.
constexpr size_t SYSFS_PAGE = 4096;
constexpr size_t SYSFS_PATH_MAX = 4096;

extern spinlock_t sysfs_symlink_target_lock;

int sysfs_kn_change_owner(kernfs_node *kn, kuid_t kuid, kgid_t kgid);

} // namespace vorel
