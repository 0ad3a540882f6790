// Buffer heads: their slab cache, the limit on how many the system keeps (a tenth of the pages
// usable for buffers, counted in heads), and the release of a folio's buffers, which refuses
// while any of them is in use.
#include <asm/layout.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/buffer_head.h>
#include <vorel/cpuhotplug.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/preempt.h>
#include <vorel/slab.h>
#include <vorel/writeback.h>

namespace vorel {

static constinit kmem_cache *bh_cachep = nullptr;
constinit int max_buffer_heads = 0;

// A processor going away leaves no buffer-head state of its own behind: this kernel keeps no
// per-processor lookup cache or counters of buffer heads.
int buffer_exit_cpu_dead(unsigned int)
{
    return 0;
}

void buffer_init()
{
    bh_cachep = kmem_cache_create("buffer_head", sizeof(buffer_head), 0,
                                  SLABF_RECLAIM_ACCOUNT | SLABF_PANIC, nullptr);
    unsigned long nrpages = (nr_free_buffer_pages() * 10) / 100;
    max_buffer_heads = int(nrpages * (PAGE_SIZE / sizeof(buffer_head)));
    cpuhp_setup_state_nocalls(CPUHP_FS_BUFF_DEAD, "fs/buffer:dead", nullptr, buffer_exit_cpu_dead);
}

bool try_to_free_buffers(folio *folio)
{
    BUG_ON(!folio_test_locked(folio));
    if (folio_test_writeback(folio))
        return false;
    auto *head = folio_test_private(folio) ? reinterpret_cast<buffer_head *>(folio->p.private_) : nullptr;
    if (WARN_ON_ONCE(!head))
        return true;
    address_space *mapping = folio_file_mapping(folio);
    bool freed = true;
    {
        // The mapping's private lock: atomic lookups never see half a ring.
        preempt_guard g;
        buffer_head *bh = head;
        do {
            if (atomic_read(&bh->b_count) || test_bit(bh_dirty, &bh->b_state) || test_bit(bh_lock, &bh->b_state))
                freed = false;
            bh = bh->b_this_page;
        } while (freed && bh != head);
        if (freed) {
            bh = head;
            do {
                if (bh->b_assoc_map) {
                    list_del_init(&bh->b_assoc_buffers);
                    bh->b_assoc_map = nullptr;
                }
                bh = bh->b_this_page;
            } while (bh != head);
            folio_clear_private(folio);
            folio->p.private_ = 0;
            folio_put(folio);
            // Clean buffers on a dirty folio: the file system wrote them itself.
            if (mapping && folio_test_dirty(folio))
                __folio_cancel_dirty(folio);
        }
    }
    if (!freed)
        return false;
    buffer_head *bh = head;
    do {
        buffer_head *next = bh->b_this_page;
        kmem_cache_free(bh_cachep, bh);
        bh = next;
    } while (bh != head);
    return true;
}

} // namespace vorel
