// Path names: the cache of the name records that the path walk reads.
#include <vorel/kernel.h>
#include <vorel/namei.h>
#include <vorel/slab.h>

namespace vorel {

constinit kmem_cache *names_cachep = nullptr;

void filename_init()
{
    cache_create_args args = {};
    args.user_offset = offsetof(filename, iname);
    args.user_size = FILENAME_INLINE_LEN;
    names_cachep = __kmem_cache_create_args("names_cache", sizeof(filename), &args, SLABF_HWCACHE_ALIGN | SLABF_PANIC);
}

} // namespace vorel
