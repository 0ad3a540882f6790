// Compaction on the console: a page type with movable operations (type 0xf1) owns test pages
// whose contents name them.  Memory is fragmented by taking every free page as a test page and
// giving back about half of them, irregularly, so that no block of order 9 is left.  kcompactd,
// woken for order 9, then makes one; memory is fragmented again, "compact_memory" compacts it
// and an order-9 allocation succeeds without waiting.  Every test page keeps its contents
// through the moves, and nothing stays isolated.
#include "image_test.h"

#include <asm/page.h>
#include "wq_online.h"

#include <vorel/compaction.h>
#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/migrate.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/sched.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/vmstat.h>

namespace vorel {

namespace {

constinit LIST_HEAD(ct_pages);
constinit DEFINE_SPINLOCK(ct_lock);
constinit unsigned long ct_owned, ct_isolated, ct_moved, ct_putbacks;

u32 ct_word(unsigned long serial, unsigned i) { return u32(serial * 0x9e3779b1u) ^ (i * 0x01000193u); }

// Sixteen words spread over the page, the last one included, keep the test short.
constexpr unsigned CT_STRIDE = 67;

void ct_fill(page *p)
{
    u32 *w = static_cast<u32 *>(page_address(p));
    w[PAGE_SIZE / 4 - 1] = ct_word(p->index, PAGE_SIZE / 4 - 1);
    for (unsigned i = 0; i < PAGE_SIZE / 4; i += CT_STRIDE)
        w[i] = ct_word(p->index, i);
}

bool ct_intact(page *p)
{
    const u32 *w = static_cast<const u32 *>(page_address(p));
    if (w[PAGE_SIZE / 4 - 1] != ct_word(p->index, PAGE_SIZE / 4 - 1))
        return false;
    for (unsigned i = 0; i < PAGE_SIZE / 4; i += CT_STRIDE)
        if (w[i] != ct_word(p->index, i))
            return false;
    return true;
}

bool ct_isolate(page *p, unsigned)
{
    spin_lock(&ct_lock);
    list_del_init(&p->lru);
    ct_isolated++;
    spin_unlock(&ct_lock);
    return true;
}

int ct_migrate(page *dst, page *src, int)
{
    memcpy(page_address(dst), page_address(src), PAGE_SIZE);
    dst->index = src->index;
    page_type_set(dst, PGTY_offline);
    SetPageMovableOps(dst);
    get_page(dst); // the owner's reference to the new page
    spin_lock(&ct_lock);
    list_add(&dst->lru, &ct_pages);
    ct_moved++;
    spin_unlock(&ct_lock);
    // The owner lets go of the old page; migration drops the isolation reference.
    put_page_testzero(src);
    return 0;
}

void ct_putback(page *p)
{
    spin_lock(&ct_lock);
    list_add(&p->lru, &ct_pages);
    ct_putbacks++;
    spin_unlock(&ct_lock);
}

constexpr movable_ops_table ct_ops = {.isolate = ct_isolate, .migrate = ct_migrate, .putback = ct_putback};

void ct_release(page *p)
{
    ClearPageMovableOps(p);
    page_type_clear(p);
    __free_pages(p, 0);
}

// Takes every free page as a test page, then gives back about half of this round.
unsigned long ct_fragment(unsigned long *serial)
{
    LIST_HEAD(round);
    unsigned long n = 0;
    for (;;) {
        page *p = alloc_pages(GFP_NOWAIT | __GFP_MOVABLE | __GFP_NOWARN, 0);
        if (!p)
            break;
        p->index = (*serial)++;
        ct_fill(p);
        page_type_set(p, PGTY_offline);
        SetPageMovableOps(p);
        list_add_tail(&p->lru, &round);
        n++;
    }
    unsigned long kept = 0, i = 0;
    while (!list_empty(&round)) {
        page *p = container_of(round.next, page, lru);
        list_del(&p->lru);
        // An irregular half, so that no stride of the free scanner misses every free page.
        if ((u32(i++) * 2654435761u) & 0x10000) {
            ct_release(p);
        } else {
            spin_lock(&ct_lock);
            list_add_tail(&p->lru, &ct_pages);
            ct_owned++;
            spin_unlock(&ct_lock);
            kept++;
        }
    }
    drain_all_pages(nullptr);
    printk(KERN_INFO "compaction-test: took %lu pages, kept %lu\n", n, kept);
    return kept;
}

bool order9_free()
{
    zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
    for (unsigned o = 9; o < NR_PAGE_ORDERS; o++)
        if (z->free_area[o].nr_free)
            return true;
    return false;
}

int ct_body()
{
    IMAGE_CHECK(set_movable_ops(&ct_ops, PGTY_offline) == 0);
    IMAGE_CHECK(set_movable_ops(&ct_ops, PGTY_offline) == -EBUSY);
    IMAGE_CHECK(set_movable_ops(&ct_ops, PGTY_table) == -EINVAL);

    // The compaction thread, as its initcall starts it.
    IMAGE_CHECK(kcompactd_init() == 0);
    auto *kc = static_cast<task_struct *>(contig_page_data.kcompactd);
    IMAGE_CHECK(kc);
    printk(KERN_INFO "compaction-test: %s runs as pid %d\n", kc->comm, kc->pid);
    for (int i = 0; i < 100 && !wq_has_sleeper(&contig_page_data.kcompactd_wait); i++)
        schedule_timeout_uninterruptible(1);
    IMAGE_CHECK(wq_has_sleeper(&contig_page_data.kcompactd_wait));

    unsigned long free0 = global_zone_page_state(NR_FREE_PAGES), serial = 0;
    IMAGE_CHECK(ct_fragment(&serial) > 64);
    IMAGE_CHECK(!order9_free());
    printk(KERN_INFO "compaction-test: fragmented, order-9 block free: %d\n", int(order9_free()));

    // kcompactd, woken for order 3.
    unsigned long wakes = vm_event_states.event[KCOMPACTD_WAKE];
    wakeup_kcompactd(&contig_page_data, 9, ZONE_NORMAL);
    for (int i = 0; i < 500 && !(vm_event_states.event[KCOMPACTD_WAKE] > wakes && order9_free() &&
                                 wq_has_sleeper(&contig_page_data.kcompactd_wait));
         i++)
        schedule_timeout_uninterruptible(1);
    IMAGE_CHECK(vm_event_states.event[KCOMPACTD_WAKE] == wakes + 1);
    IMAGE_CHECK(order9_free());
    printk(KERN_INFO "compaction-test: kcompactd made an order-9 block, moved %lu pages\n", ct_moved);

    // "compact_memory": every zone compacted, then an order-9 block allocated without waiting.
    IMAGE_CHECK(ct_fragment(&serial) > 64);
    IMAGE_CHECK(!order9_free());
    IMAGE_CHECK(!alloc_pages(GFP_NOWAIT | __GFP_MOVABLE | __GFP_NOWARN, 9));
    unsigned long moved = ct_moved;
    {
        char text[] = "1";
        size_t len = 1;
        loff_t pos = 0;
        IMAGE_CHECK(vm_compaction[0].proc_handler(&vm_compaction[0], 1, text, &len, &pos) == 0);
    }
    page *big = alloc_pages(GFP_NOWAIT | __GFP_MOVABLE | __GFP_NOWARN, 9);
    IMAGE_CHECK(big);
    printk(KERN_INFO "compaction-test: order-9 allocation after compact_memory, moved %lu pages\n",
           ct_moved - moved);
    memset(page_address(big), 0x5a, PAGE_SIZE << 9);
    __free_pages(big, 9);

    // Every test page intact; nothing left isolated.
    unsigned long checked = 0, bad = 0;
    spin_lock(&ct_lock);
    for (list_head *pos = ct_pages.next; pos != &ct_pages; pos = pos->next) {
        page *p = container_of(pos, page, lru);
        checked++;
        if (!ct_intact(p) || page_movable_ops_isolated(p))
            bad++;
    }
    spin_unlock(&ct_lock);
    IMAGE_CHECK(checked == ct_owned && !bad);
    IMAGE_CHECK(ct_isolated == ct_moved + ct_putbacks);
    printk(KERN_INFO "compaction-test: %lu pages intact, %lu isolated = %lu moved + %lu put back\n", checked,
           ct_isolated, ct_moved, ct_putbacks);

    while (!list_empty(&ct_pages)) {
        page *p = container_of(ct_pages.next, page, lru);
        list_del(&p->lru);
        ct_release(p);
    }
    drain_all_pages(nullptr);
    unsigned long free1 = global_zone_page_state(NR_FREE_PAGES);
    IMAGE_CHECK(free1 + 64 >= free0);
    IMAGE_CHECK(set_movable_ops(nullptr, PGTY_offline) == 0);
    return 0;
}

} // namespace

IMAGE_TEST(compaction)
{
    int rc = image_run_as_process1(ct_body, "compact-test", false);
    printk(KERN_INFO "compaction-test: process 1 finished with %d\n", rc);
    return rc;
}

} // namespace vorel
