// Page-table pages and the page-table caches.  A PTE table is one whole page here: typed as a
// page table and counted in the page-table statistics while in use, with a fragment count of
// 1.  A user table may still be walked by a lock-less reader (the fast user-page look-up)
// when it is taken out, so one that was marked active is freed only after a grace period; a
// kernel table goes at once.
#include <asm/layout.h>
#include <asm/pgtable.h>
#include <vorel/atomic.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/gfp.h>
#include <vorel/mm_types.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/panic.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/kasprintf.h>
#include <vorel/string.h>
#include <vorel/vmstat.h>

namespace vorel {

namespace {

// The fragment count lives in the page's private word; the grace-period callback's head in
// its list link, free while the page is a table.
atomic_t *frag_refcount(page *p) { return reinterpret_cast<atomic_t *>(&p->private_); }
rcu_head *table_rcu(page *p) { return reinterpret_cast<rcu_head *>(&p->lru); }
page *rcu_table(rcu_head *h) { return reinterpret_cast<page *>(reinterpret_cast<char *>(h) - offsetof(page, lru)); }

void account_table(page *p, long pages)
{
    __mod_node_page_state(NODE_DATA(0), NR_PAGETABLE, pages);
}

} // namespace

u32 *pte_fragment_alloc(mm_struct *, int kernel)
{
    gfp_t gfp = GFP_KERNEL | __GFP_ZERO | __GFP_COMP;
    if (!kernel)
        gfp |= __GFP_ACCOUNT;
    page *p = alloc_pages(gfp, 0);
    if (!p)
        return nullptr;
    page_type_set(p, PGTY_table);
    account_table(p, 1);
    atomic_set(frag_refcount(p), 1);
    return static_cast<u32 *>(page_address(p));
}

void pagetable_free(page *p) { __free_pages(p, 0); }

void pte_free_now(rcu_head *head)
{
    page *p = rcu_table(head);
    page_type_clear(p);
    account_table(p, -1);
    pagetable_free(p);
}

void pte_fragment_free(u32 *table, int kernel)
{
    page *p = virt_to_page(table);
    if (PageReserved(p)) {
        free_reserved_page(p);
        return;
    }
    BUG_ON(atomic_read(frag_refcount(p)) <= 0);
    if (!atomic_dec_and_test(frag_refcount(p)))
        return;
    if (kernel || !test_and_clear_bit(PG_active, &p->flags))
        pte_free_now(table_rcu(p));
    else
        call_rcu(table_rcu(p), pte_free_now);
}

void pte_frag_destroy(void *frag)
{
    page *p = virt_to_page(frag);
    // The references of the fragments never handed out.
    int count = int((PAGE_SIZE - (reinterpret_cast<unsigned long>(frag) & ~PAGE_MASK)) / PAGE_SIZE);
    if (atomic_sub_and_test(count, frag_refcount(p)))
        pte_free_now(table_rcu(p));
}

// ---- The page-table caches ---------------------------------------------------------------

constinit kmem_cache *pgtable_cache[MAX_PGTABLE_INDEX_SIZE + 1] = {};

namespace {

// One constructor per cache: each zeroes an object of its cache's size.
#define PGTABLE_CTOR(shift)                                                                        \
    void ctor_##shift(void *obj) { memset(obj, 0, 4u << (shift)); }
PGTABLE_CTOR(0) PGTABLE_CTOR(1) PGTABLE_CTOR(2) PGTABLE_CTOR(3) PGTABLE_CTOR(4) PGTABLE_CTOR(5)
PGTABLE_CTOR(6) PGTABLE_CTOR(7) PGTABLE_CTOR(8) PGTABLE_CTOR(9) PGTABLE_CTOR(10) PGTABLE_CTOR(11)
PGTABLE_CTOR(12) PGTABLE_CTOR(13) PGTABLE_CTOR(14) PGTABLE_CTOR(15)
#undef PGTABLE_CTOR

} // namespace

void pgtable_cache_add(unsigned shift)
{
    static constexpr void (*ctors[])(void *) = {ctor_0,  ctor_1,  ctor_2,  ctor_3,  ctor_4,  ctor_5,
                                                 ctor_6,  ctor_7,  ctor_8,  ctor_9,  ctor_10, ctor_11,
                                                 ctor_12, ctor_13, ctor_14, ctor_15};
    BUG_ON(shift > MAX_PGTABLE_INDEX_SIZE);
    if (pgtable_cache[shift])
        return;
    unsigned size = 4u << shift;
    unsigned align = size > 16 ? size : 16;
    char *name = kasprintf(GFP_KERNEL, "pgtable-2^%d", int(shift));
    kmem_cache *c = name ? kmem_cache_create(name, size, align, 0, ctors[shift]) : nullptr;
    if (!c)
        panic("Could not allocate pgtable cache for order %d", int(shift));
    pgtable_cache[shift] = c;
}

} // namespace vorel
