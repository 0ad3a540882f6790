// Buffer heads: their slab cache and the limit on how many the system keeps (a tenth of the
// pages usable for buffers, counted in heads).
#include <asm/layout.h>
#include <vorel/buffer_head.h>
#include <vorel/mmzone.h>
#include <vorel/slab.h>

namespace vorel {

static constinit kmem_cache *bh_cachep = nullptr;
constinit int max_buffer_heads = 0;

void buffer_init()
{
    bh_cachep = kmem_cache_create("buffer_head", sizeof(buffer_head), 0,
                                  SLABF_RECLAIM_ACCOUNT | SLABF_PANIC, nullptr);
    unsigned long nrpages = (nr_free_buffer_pages() * 10) / 100;
    max_buffer_heads = int(nrpages * (PAGE_SIZE / sizeof(buffer_head)));
}

} // namespace vorel
