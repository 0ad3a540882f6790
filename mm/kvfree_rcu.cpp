// Deferred freeing after an RCU grace period, in its head-chained form: the object's own
// rcu_head goes to call_rcu, and the callback frees the block that holds the head's address.
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/vmalloc.h>

#include "slab.h"

namespace vorel {

// Frees the block containing address: a vmalloc area from its page boundary, a large kmalloc
// block, or the slab object whose slot holds the address.
static void kvfree_rcu_cb(rcu_head *head)
{
    void *address = head;
    if (is_vmalloc_addr(address)) {
        vfree(reinterpret_cast<void *>(reinterpret_cast<unsigned long>(address) & ~(SLAB_PAGE_SIZE - 1)));
        return;
    }
    page *pg = compound_head(virt_to_page(address));
    slab *sl = page_slab(pg);
    if (!sl) {
        kfree(page_address(pg));
        return;
    }
    kmem_cache *s = sl->cache;
    void *object = static_cast<char *>(slab_address(sl)) + obj_to_index(s, sl, address) * s->size;
    if (s->flags & SLABF_KMALLOC)
        kfree(object);
    else
        kmem_cache_free(s, object);
}

void kvfree_call_rcu(rcu_head *head, void *ptr)
{
    if (head) {
        call_rcu(head, kvfree_rcu_cb);
        return;
    }
    rcu_barrier();
    kvfree(ptr);
}

} // namespace vorel
