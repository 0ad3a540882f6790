// POSIX access control lists: the release of a cached record.
#include <vorel/posix_acl.h>
#include <vorel/slab.h>

namespace vorel {

void posix_acl_release(posix_acl *acl)
{
    if (acl && refcount_dec_and_test(&acl->a_refcount))
        kvfree_call_rcu(&acl->a_rcu, acl);
}

} // namespace vorel
