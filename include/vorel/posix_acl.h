// POSIX access control lists: the reference-counted record that inodes cache in their two ACL
// slots (fs/posix_acl.cpp).
#pragma once

#include <vorel/rcupdate.h>
#include <vorel/refcount.h>
#include <vorel/types.h>

namespace vorel {

struct posix_acl_entry {
    s16 e_tag;
    u16 e_perm;
    u32 e_id; // global user or group id for ACL_USER and ACL_GROUP entries
};

struct posix_acl {
    refcount_t a_refcount;
    unsigned int a_count;
    rcu_head a_rcu;
    posix_acl_entry a_entries[];
};

// Drops a reference (NULL accepted); the last one frees the record after an RCU grace period.
void posix_acl_release(posix_acl *acl);

} // namespace vorel
