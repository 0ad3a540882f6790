// kernfs start-up: the node and attribute caches and the open-file mutexes.
#include "kernfs-internal.h"

#include <vorel/init.h>

namespace vorel {

kmem_cache *kernfs_node_cache;

void kernfs_init()
{
    kernfs_node_cache = kmem_cache_create("kernfs_node_cache", sizeof(kernfs_node), 0, SLABF_PANIC, nullptr);
    kernfs_iattrs_cache = kmem_cache_create("kernfs_iattrs_cache", sizeof(kernfs_iattrs), 0, SLABF_PANIC, nullptr);
    kernfs_init_open_mutexes();
}

} // namespace vorel
