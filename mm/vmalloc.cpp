// Kernel virtual areas: reservation of page-aligned ranges of kernel address space and their
// lazy release.
//
// Free space is one red-black tree of free ranges keyed by start address, each node also
// holding the largest free size in its subtree, so that the lowest range that fits a request
// is found without entering subtrees too small for it; an address-ordered list runs beside it.
// Free ranges never overlap and never touch (neighbours are merged).  Reserved ranges live in
// the busy tree of their node; a freed range (page-table entries cleared, TLB possibly stale)
// moves to the node's lazy tree and goes back to the free space only in a purge, which flushes
// the TLB once for all of them: when more than 8192 pages wait, when an allocation finds no
// space, or on an alias flush.
//
// Locks: the purge mutex before any of the spin locks; the busy, lazy and pool locks and the
// free-space lock are never held together.
//
// Also the reads of kernel virtual memory into an iterator, which walk the busy ranges.
#include <asm/barrier.h>
#include <asm/layout.h>
#include <asm/page.h>
#include <asm/tlbflush.h>
#include <vorel/bitmap.h>
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/kernel.h>
#include <vorel/memblock.h>
#include <vorel/mmzone.h>
#include <vorel/notifier.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/rbtree_augmented.h>
#include <vorel/seq_file.h>
#include <vorel/shrinker.h>
#include <vorel/slab.h>
#include <vorel/uio.h>

#include "vmalloc_internal.h"

namespace vorel {

constinit vmap_node vmap_nodes[nr_vmap_nodes] = {};
constinit DEFINE_MUTEX(vmap_purge_lock);
constinit bool vmap_initialized = false;
constinit kmem_cache *vmap_area_cachep = nullptr;
constinit atomic_long_t vmap_lazy_nr = ATOMIC_LONG_INIT(0);
constinit shrinker *vmap_node_shrinker = nullptr;

constinit rbtree_root free_vmap_area_root = {nullptr};
constinit list_head free_vmap_area_list = LIST_HEAD_INIT(free_vmap_area_list);

namespace {

constinit DEFINE_SPINLOCK(free_vmap_area_lock);

// The processor's spare record for a split of a free range, filled before the free-space lock
// is taken and consumed under it.
constinit vmap_area *ne_fit_preload_node = nullptr;

BLOCKING_NOTIFIER_HEAD(vmap_notify_list);

// Early areas registered before vmalloc_init, sorted by address.
constinit vm_area *vmlist = nullptr;

unsigned long va_size(const vmap_area *va) { return va->va_end - va->va_start; }

vmap_area *va_of(rbtree_node *n) { return rb_entry(n, &vmap_area::rb_node); }

unsigned long get_subtree_max_size(rbtree_node *n) { return n ? va_of(n)->subtree_max_size : 0; }

struct free_va_traits : rb_member<vmap_area, &vmap_area::rb_node> {
    using node_type = vmap_area;
    using value_type = unsigned long;
    static unsigned long &augmented(vmap_area *va) { return va->subtree_max_size; }
    static unsigned long value(const vmap_area *va) { return va_size(va); }
};
using free_va_augment = rb_augment_max<free_va_traits>;
constexpr const rb_augment_callbacks *free_va_cb = &free_va_augment::callbacks;

// The largest free size below a node changed: bring the subtree maxima up to date, stopping at
// the first node whose value stays.
void augment_tree_propagate_from(vmap_area *va) { free_va_augment::propagate(&va->rb_node, nullptr); }

// Where va belongs in a tree ordered by address, or NULL (after the warning) when it overlaps
// a range already there.
rbtree_node **find_va_links(vmap_area *va, rbtree_root *root, rbtree_node **parent)
{
    rbtree_node **link = &root->node;
    *parent = nullptr;
    while (*link) {
        vmap_area *tmp = va_of(*link);
        *parent = *link;
        if (va->va_end <= tmp->va_start) {
            link = &(*link)->left;
        } else if (va->va_start >= tmp->va_end) {
            link = &(*link)->right;
        } else {
            WARN(1, "vmalloc bug: 0x%lx-0x%lx overlaps with 0x%lx-0x%lx\n", va->va_start, va->va_end,
                 tmp->va_start, tmp->va_end);
            return nullptr;
        }
    }
    return link;
}

// The list position that follows the new node in address order.
list_head *get_va_next_sibling(rbtree_node *parent, rbtree_node **link, list_head *head)
{
    if (!parent)
        return head;
    vmap_area *p = va_of(parent);
    return link == &parent->left ? &p->list : p->list.next;
}

void link_va(vmap_area *va, rbtree_root *root, rbtree_node *parent, rbtree_node **link, list_head *next)
{
    rb_link_node(&va->rb_node, parent, link);
    rb_insert_color(&va->rb_node, root);
    list_add_tail(&va->list, next);
}

// The free tree's form: the new leaf's size is made part of its ancestors' maxima before the
// rebalancing rotates them.
void link_va_augment(vmap_area *va, rbtree_root *root, rbtree_node *parent, rbtree_node **link, list_head *next)
{
    va->subtree_max_size = va_size(va);
    rb_link_node(&va->rb_node, parent, link);
    if (parent)
        free_va_augment::propagate(parent, nullptr);
    rb_insert_augmented(&va->rb_node, root, free_va_cb);
    list_add_tail(&va->list, next);
}

void unlink_va(vmap_area *va, rbtree_root *root)
{
    if (WARN_ON(RB_EMPTY_NODE(&va->rb_node)))
        return;
    rb_erase(&va->rb_node, root);
    list_del_init(&va->list);
    RB_CLEAR_NODE(&va->rb_node);
}

void unlink_va_augment(vmap_area *va, rbtree_root *root)
{
    if (WARN_ON(RB_EMPTY_NODE(&va->rb_node)))
        return;
    rb_erase_augmented(&va->rb_node, root, free_va_cb);
    list_del_init(&va->list);
    RB_CLEAR_NODE(&va->rb_node);
}

// Into a busy or lazy tree (no merging); false when it overlaps.
bool insert_vmap_area(vmap_area *va, rbtree_root *root, list_head *head)
{
    rbtree_node *parent;
    rbtree_node **link = find_va_links(va, root, &parent);
    if (!link)
        return false;
    link_va(va, root, parent, link, get_va_next_sibling(parent, link, head));
    return true;
}

void insert_vmap_area_augment(vmap_area *va, rbtree_root *root, list_head *head)
{
    rbtree_node *parent;
    rbtree_node **link = find_va_links(va, root, &parent);
    if (link)
        link_va_augment(va, root, parent, link, get_va_next_sibling(parent, link, head));
}

// Gives [va_start, va_end) back to a free tree, merged with the free neighbours it touches (the
// record of a merged range is freed).  Returns the record that now holds the range, or NULL
// when the range overlapped free space (the range is dropped).
vmap_area *merge_or_add_vmap_area(vmap_area *va, rbtree_root *root, list_head *head, bool augment)
{
    rbtree_node *parent;
    rbtree_node **link = find_va_links(va, root, &parent);
    if (!link) {
        kmem_cache_free(vmap_area_cachep, va);
        return nullptr;
    }
    list_head *next = get_va_next_sibling(parent, link, head);
    bool merged = false;
    if (next != head) {
        vmap_area *sibling = list_entry(next, &vmap_area::list);
        if (sibling->va_start == va->va_end) {
            sibling->va_start = va->va_start;
            kmem_cache_free(vmap_area_cachep, va);
            va = sibling;
            merged = true;
        }
    }
    if (next->prev != head) {
        vmap_area *sibling = list_entry(next->prev, &vmap_area::list);
        if (sibling->va_end == va->va_start) {
            // Both neighbours touch: the next one's record goes, the previous one takes it all.
            if (merged) {
                if (augment)
                    unlink_va_augment(va, root);
                else
                    unlink_va(va, root);
            }
            sibling->va_end = va->va_end;
            kmem_cache_free(vmap_area_cachep, va);
            va = sibling;
            merged = true;
        }
    }
    if (!merged) {
        if (augment)
            link_va_augment(va, root, parent, link, next);
        else
            link_va(va, root, parent, link, next);
    }
    if (augment)
        augment_tree_propagate_from(va);
    return va;
}

vmap_area *merge_or_add_vmap_area_augment(vmap_area *va, rbtree_root *root, list_head *head)
{
    return merge_or_add_vmap_area(va, root, head, true);
}

// Does [align-up(max(start of va, vstart)), + size) fit in va?
bool is_within_this_va(const vmap_area *va, unsigned long size, unsigned long align, unsigned long vstart)
{
    unsigned long nva_start = va->va_start > vstart ? ALIGN(va->va_start, align) : ALIGN(vstart, align);
    if (nva_start + size < nva_start || nva_start < vstart)
        return false;
    return nva_start + size <= va->va_end;
}

// The lowest free range that holds size bytes aligned to align at or above vstart.  Subtrees
// whose largest free range is below length are never entered.
vmap_area *find_vmap_lowest_match(rbtree_root *root, unsigned long size, unsigned long align,
                                  unsigned long vstart, unsigned long length)
{
    rbtree_node *node = root->node;
    while (node) {
        vmap_area *va = va_of(node);
        if (get_subtree_max_size(node->left) >= length && vstart < va->va_start) {
            node = node->left;
            continue;
        }
        if (is_within_this_va(va, size, align, vstart))
            return va;
        if (get_subtree_max_size(node->right) >= length) {
            node = node->right;
            continue;
        }
        // Nothing below: climb, and enter a right subtree not searched yet.
        while ((node = rb_parent(node))) {
            va = va_of(node);
            if (is_within_this_va(va, size, align, vstart))
                return va;
            if (get_subtree_max_size(node->right) >= length && vstart <= va->va_start) {
                vstart = va->va_start + 1;
                node = node->right;
                break;
            }
        }
    }
    return nullptr;
}

// Takes [nva_start, nva_start + size) out of the free range va.
int va_clip(rbtree_root *root, vmap_area *va, unsigned long nva_start, unsigned long size)
{
    unsigned long nva_end = nva_start + size;
    if (nva_start == va->va_start && nva_end == va->va_end) {
        unlink_va_augment(va, root);
        kmem_cache_free(vmap_area_cachep, va);
        return 0;
    }
    if (nva_start == va->va_start) {
        va->va_start = nva_end;
    } else if (nva_end == va->va_end) {
        va->va_end = nva_start;
    } else {
        // Inside: the free range splits in two and needs one more record.
        vmap_area *lva = ne_fit_preload_node;
        ne_fit_preload_node = nullptr;
        if (!lva)
            lva = static_cast<vmap_area *>(kmem_cache_alloc(vmap_area_cachep, GFP_NOWAIT));
        if (WARN_ON_ONCE(!lva))
            return -ENOMEM;
        lva->va_start = va->va_start;
        lva->va_end = nva_start;
        va->va_start = nva_end;
        augment_tree_propagate_from(va);
        insert_vmap_area_augment(lva, root, &free_vmap_area_list);
        return 0;
    }
    augment_tree_propagate_from(va);
    return 0;
}

// The free-space search under the free-space lock: the start of the range taken, or an error
// (-ENOENT no fit, -ERANGE no fit below vend, -ENOMEM no record for a split).
long __alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend,
                       unsigned long *addr)
{
    unsigned long length = size;
    if (align > PAGE_SIZE && vend - vstart != size) {
        length = size + align - 1;
        if (length < size)
            return -ENOENT;
    }
    vmap_area *va = find_vmap_lowest_match(&free_vmap_area_root, size, align, vstart, length);
    if (!va)
        return -ENOENT;
    unsigned long nva_start = va->va_start > vstart ? ALIGN(va->va_start, align) : ALIGN(vstart, align);
    if (nva_start + size > vend)
        return -ERANGE;
    int err = va_clip(&free_vmap_area_root, va, nva_start, size);
    if (err)
        return err;
    *addr = nva_start;
    return 0;
}

// Fills the spare-record slot (outside the lock, with the caller's flags), then takes lock.
void preload_this_cpu_lock(spinlock_t *lock, gfp_t gfp_mask, int node)
{
    vmap_area *va = nullptr;
    if (!READ_ONCE(ne_fit_preload_node))
        va = static_cast<vmap_area *>(kmem_cache_alloc_node_noprof(vmap_area_cachep, gfp_mask, node));
    spin_lock(lock);
    if (va) {
        if (!ne_fit_preload_node)
            ne_fit_preload_node = va;
        else
            kmem_cache_free(vmap_area_cachep, va);
    }
}

// Moves the whole list of a local tree into the free space.
void reclaim_list_global(list_head *head)
{
    if (list_empty(head))
        return;
    spin_lock(&free_vmap_area_lock);
    for (auto *va : list_entries_safe(head, &vmap_area::list)) {
        list_del_init(&va->list);
        merge_or_add_vmap_area_augment(va, &free_vmap_area_root, &free_vmap_area_list);
    }
    spin_unlock(&free_vmap_area_lock);
}

// Releases a quarter (or, decaying fully, all) of each pool's ranges into the free space.
void decay_va_pool_node(vmap_node *vn, bool full_decay)
{
    LIST_HEAD(decay_list);
    rbtree_root decay_root = RB_ROOT;
    for (unsigned i = 0; i < MAX_VA_SIZE_PAGES; i++) {
        LIST_HEAD(tmp_list);
        if (list_empty(&vn->pool[i].head))
            continue;
        spin_lock(&vn->pool_lock);
        list_replace_init(&vn->pool[i].head, &tmp_list);
        unsigned long pool_len = vn->pool[i].len, n_decay = pool_len;
        WRITE_ONCE(vn->pool[i].len, 0);
        spin_unlock(&vn->pool_lock);
        if (!full_decay)
            n_decay >>= 2;
        pool_len -= n_decay;
        for (auto *va : list_entries_safe(&tmp_list, &vmap_area::list)) {
            if (!n_decay--)
                break;
            list_del_init(&va->list);
            merge_or_add_vmap_area(va, &decay_root, &decay_list, false);
        }
        if (!list_empty(&tmp_list)) {
            spin_lock(&vn->pool_lock);
            list_replace_init(&tmp_list, &vn->pool[i].head);
            WRITE_ONCE(vn->pool[i].len, pool_len);
            spin_unlock(&vn->pool_lock);
        }
    }
    reclaim_list_global(&decay_list);
}

bool node_pool_add_va(vmap_node *vn, vmap_area *va)
{
    unsigned long size = va_size(va);
    if (size > MAX_VA_SIZE_PAGES * PAGE_SIZE)
        return false;
    vmap_pool *vp = &vn->pool[size / PAGE_SIZE - 1];
    spin_lock(&vn->pool_lock);
    list_add(&va->list, &vp->head);
    WRITE_ONCE(vp->len, vp->len + 1);
    spin_unlock(&vn->pool_lock);
    return true;
}

// One node's part of a purge: its purge list goes to its pools or to the free space.
void purge_vmap_node(work_item *work)
{
    vmap_node *vn = container_of(work, vmap_node, purge_work);
    unsigned long nr_purged_pages = 0;
    LIST_HEAD(local_list);
    vn->nr_purged = 0;
    for (auto *va : list_entries_safe(&vn->purge_list, &vmap_area::list)) {
        unsigned long nr = va_size(va) >> PAGE_SHIFT;
        unsigned int vn_id = vn_decode(va->flags);
        list_del_init(&va->list);
        nr_purged_pages += nr;
        vn->nr_purged++;
        if (vn_id < nr_vmap_nodes && !vn->skip_populate && node_pool_add_va(vn, va))
            continue;
        list_add(&va->list, &local_list);
    }
    atomic_long_add(-long(nr_purged_pages), &vmap_lazy_nr);
    reclaim_list_global(&local_list);
}

void drain_vmap_area_work(work_item *)
{
    mutex_lock(&vmap_purge_lock);
    __purge_vmap_area_lazy(~0ul, 0, false);
    mutex_unlock(&vmap_purge_lock);
}

// Everything lazily freed and every fragmented block, before an allocation searches again.
void reclaim_and_purge_vmap_areas()
{
    mutex_lock(&vmap_purge_lock);
    purge_fragmented_blocks_allcpus();
    __purge_vmap_area_lazy(~0ul, 0, true);
    mutex_unlock(&vmap_purge_lock);
}

vmap_area *__find_vmap_area(unsigned long addr, rbtree_root *root)
{
    rbtree_node *n = root->node;
    while (n) {
        vmap_area *va = va_of(n);
        if (addr < va->va_start)
            n = n->left;
        else if (addr >= va->va_end)
            n = n->right;
        else
            return va;
    }
    return nullptr;
}

// The shrinker "vmap-node": what the pools hold, and their full decay.
unsigned long vmap_node_shrink_count(shrinker *, shrink_control *)
{
    unsigned long count = 0;
    for (auto &vn : vmap_nodes)
        for (auto &p : vn.pool)
            count += READ_ONCE(p.len);
    return count ? count : SHRINK_EMPTY;
}

unsigned long vmap_node_shrink_scan(shrinker *, shrink_control *)
{
    mutex_lock(&vmap_purge_lock);
    for (auto &vn : vmap_nodes)
        decay_va_pool_node(&vn, true);
    mutex_unlock(&vmap_purge_lock);
    return SHRINK_STOP;
}

void vmap_init_nodes()
{
    for (auto &vn : vmap_nodes) {
        vn.busy.root = RB_ROOT;
        INIT_LIST_HEAD(&vn.busy.head);
        vn.lazy.root = RB_ROOT;
        INIT_LIST_HEAD(&vn.lazy.head);
        for (auto &p : vn.pool) {
            INIT_LIST_HEAD(&p.head);
            p.len = 0;
        }
        INIT_LIST_HEAD(&vn.purge_list);
        INIT_WORK(&vn.purge_work, purge_vmap_node);
    }
}

// One free record for each gap around the early areas: from address 1 to the first, between
// them, and from the last to the top of the address space.
void vmap_init_free_space()
{
    unsigned long vmap_start = 1;
    auto add_gap = [](unsigned long start, unsigned long end) {
        auto *free = static_cast<vmap_area *>(kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT));
        if (WARN_ON_ONCE(!free))
            return;
        free->va_start = start;
        free->va_end = end;
        insert_vmap_area_augment(free, &free_vmap_area_root, &free_vmap_area_list);
    };
    for (vm_area *busy = vmlist; busy; busy = busy->next) {
        unsigned long start = reinterpret_cast<unsigned long>(busy->addr);
        if (start > vmap_start)
            add_gap(vmap_start, start);
        vmap_start = start + busy->size;
    }
    if (~0ul > vmap_start)
        add_gap(vmap_start, ~0ul);
}

} // namespace

constinit DECLARE_WORK(drain_vmap_work, drain_vmap_area_work);

// ---- windows and nodes --------------------------------------------------------------------------

bool is_vmalloc_addr(const void *x)
{
    auto addr = reinterpret_cast<unsigned long>(x);
    return addr >= VMALLOC_START && addr < VMALLOC_END;
}

bool is_vmalloc_or_module_addr(const void *x)
{
    auto addr = reinterpret_cast<unsigned long>(x);
    if (addr >= MODULES_VADDR && addr < MODULES_END)
        return true;
    return is_vmalloc_addr(x);
}

vmap_node *addr_to_node(unsigned long) { return &vmap_nodes[0]; }

unsigned int vn_decode(unsigned long flags)
{
    unsigned int node_id = unsigned(flags >> VMAP_NODE_SHIFT) - 1;
    if (node_id < nr_vmap_nodes)
        return node_id;
    // 0 decodes to "no node" silently.
    if (node_id != ~0u)
        WARN_ONCE(1, "Decode wrong node id (%d)\n", int(node_id));
    return nr_vmap_nodes;
}

// ---- reserving ranges -------------------------------------------------------------------------

vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend,
                           int node, gfp_t gfp_mask, unsigned long va_flags, vm_area *vm)
{
    if (unlikely(!size || (size & ~PAGE_MASK) || !is_power_of_2(align)))
        return static_cast<vmap_area *>(ERR_PTR(-EINVAL));
    if (unlikely(!vmap_initialized))
        return static_cast<vmap_area *>(ERR_PTR(-EBUSY));

    gfp_mask &= GFP_RECLAIM_MASK;
    auto *va = static_cast<vmap_area *>(kmem_cache_alloc_node_noprof(vmap_area_cachep, gfp_mask, node));
    if (unlikely(!va))
        return static_cast<vmap_area *>(ERR_PTR(-ENOMEM));

    bool purged = false;
    for (;;) {
        unsigned long addr = 0;
        preload_this_cpu_lock(&free_vmap_area_lock, gfp_mask, node);
        long err = __alloc_vmap_area(size, align, vstart, vend, &addr);
        spin_unlock(&free_vmap_area_lock);
        if (!err) {
            va->va_start = addr;
            va->va_end = addr + size;
            va->vm = nullptr;
            // The node code names the pool a range came from; with one node no pool is used.
            va->flags = va_flags;
            if (vm) {
                vm->addr = reinterpret_cast<void *>(va->va_start);
                vm->size = va_size(va);
                va->vm = vm;
            }
            vmap_node *vn = addr_to_node(va->va_start);
            spin_lock(&vn->busy.lock);
            insert_vmap_area(va, &vn->busy.root, &vn->busy.head);
            spin_unlock(&vn->busy.lock);
            BUG_ON(!IS_ALIGNED(va->va_start, align));
            BUG_ON(va->va_start < vstart);
            BUG_ON(va->va_end > vend);
            return va;
        }
        if (!gfpflags_allow_blocking(gfp_mask))
            break;
        if (!purged) {
            reclaim_and_purge_vmap_areas();
            purged = true;
            continue;
        }
        unsigned long freed = 0;
        blocking_notifier_call_chain(&vmap_notify_list, 0, &freed);
        if (freed > 0) {
            purged = false;
            continue;
        }
        if (!(gfp_mask & __GFP_NOWARN) && printk_ratelimit())
            pr_warn("vmalloc_node_range for size %lu failed: Address range restricted to %#lx - %#lx\n", size,
                    vstart, vend);
        break;
    }
    kmem_cache_free(vmap_area_cachep, va);
    return static_cast<vmap_area *>(ERR_PTR(-EBUSY));
}

int register_vmap_purge_notifier(notifier_block *nb)
{
    return blocking_notifier_chain_register(&vmap_notify_list, nb);
}

int unregister_vmap_purge_notifier(notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&vmap_notify_list, nb);
}

vm_area *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long shift, unsigned long flags,
                            unsigned long start, unsigned long end, int node, gfp_t gfp_mask, const void *caller)
{
    BUG_ON(in_hardirq() || in_nmi());
    unsigned long requested_size = size;
    size = ALIGN(size, 1ul << shift);
    if (unlikely(!size))
        return nullptr;
    // An I/O mapping is aligned to its size rounded up to a power of two, 4 KiB to 512 KiB.
    if (flags & VM_IOREMAP)
        align = 1ul << clamp_t<int>(order_base_2(size), int(PAGE_SHIFT), 19);
    auto *area = static_cast<vm_area *>(kmalloc(sizeof(vm_area), (gfp_mask & GFP_RECLAIM_MASK) | __GFP_ZERO));
    if (unlikely(!area))
        return nullptr;
    if (!(flags & VM_NO_GUARD))
        size += PAGE_SIZE;
    area->flags = flags;
    area->caller = caller;
    area->requested_size = requested_size;
    vmap_area *va = alloc_vmap_area(size, align, start, end, node, gfp_mask, 0, area);
    if (IS_ERR(va)) {
        kfree(area);
        return nullptr;
    }
    return area;
}

vm_area *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start, unsigned long end,
                              const void *caller)
{
    return __get_vm_area_node(size, 1, PAGE_SHIFT, flags, start, end, NUMA_NO_NODE, GFP_KERNEL, caller);
}

vm_area *get_vm_area(unsigned long size, unsigned long flags)
{
    return __get_vm_area_node(size, 1, PAGE_SHIFT, flags, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL,
                              __builtin_return_address(0));
}

vm_area *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller)
{
    return __get_vm_area_node(size, 1, PAGE_SHIFT, flags, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL,
                              caller);
}

vmap_area *find_vmap_area(unsigned long addr)
{
    if (unlikely(!vmap_initialized))
        return nullptr;
    vmap_node *vn = addr_to_node(addr);
    spin_lock(&vn->busy.lock);
    vmap_area *va = __find_vmap_area(addr, &vn->busy.root);
    spin_unlock(&vn->busy.lock);
    return va;
}

vm_area *find_vm_area(const void *addr)
{
    vmap_area *va = find_vmap_area(reinterpret_cast<unsigned long>(addr));
    return va ? va->vm : nullptr;
}

vmap_area *find_unlink_vmap_ram_area(unsigned long addr)
{
    vmap_node *vn = addr_to_node(addr);
    spin_lock(&vn->busy.lock);
    vmap_area *va = __find_vmap_area(addr, &vn->busy.root);
    if (va && (va->va_start != addr || va->vm || (va->flags & (VMAP_RAM | VMAP_BLOCK)) != VMAP_RAM))
        va = nullptr;
    if (va)
        unlink_va(va, &vn->busy.root);
    spin_unlock(&vn->busy.lock);
    return va;
}

void unlink_busy_vmap_area(vmap_area *va)
{
    vmap_node *vn = addr_to_node(va->va_start);
    spin_lock(&vn->busy.lock);
    unlink_va(va, &vn->busy.root);
    spin_unlock(&vn->busy.lock);
}

vmap_area *find_vmap_area_exceed_addr_lock(unsigned long addr, vmap_node **out)
{
    // One node: its busy tree is searched for the first range whose end lies above addr.
    for (auto &vn : vmap_nodes) {
        spin_lock(&vn.busy.lock);
        vmap_area *found = nullptr;
        rbtree_node *n = vn.busy.root.node;
        while (n) {
            vmap_area *va = va_of(n);
            if (va->va_end > addr) {
                found = va;
                if (va->va_start <= addr)
                    break;
                n = n->left;
            } else {
                n = n->right;
            }
        }
        if (found) {
            *out = &vn;
            return found;
        }
        spin_unlock(&vn.busy.lock);
    }
    return nullptr;
}

void free_vmap_area_noflush(vmap_area *va)
{
    if (WARN_ON_ONCE(!list_empty(&va->list)))
        return;
    unsigned long nr_lazy = u32(atomic_long_add_return(long(va_size(va) >> PAGE_SHIFT), &vmap_lazy_nr));
    unsigned int vn_id = vn_decode(va->flags);
    vmap_node *vn = vn_id < nr_vmap_nodes ? &vmap_nodes[vn_id] : addr_to_node(va->va_start);
    va->vm = nullptr;
    spin_lock(&vn->lazy.lock);
    insert_vmap_area(va, &vn->lazy.root, &vn->lazy.head);
    spin_unlock(&vn->lazy.lock);
    if (unlikely(nr_lazy > LAZY_MAX_PAGES))
        schedule_work(&drain_vmap_work);
}

void free_vmap_area(vmap_area *va)
{
    unlink_busy_vmap_area(va);
    spin_lock(&free_vmap_area_lock);
    merge_or_add_vmap_area_augment(va, &free_vmap_area_root, &free_vmap_area_list);
    spin_unlock(&free_vmap_area_lock);
}

bool __purge_vmap_area_lazy(unsigned long start, unsigned long end, bool full_pool_decay)
{
    bool purge_nodes[nr_vmap_nodes] = {};
    unsigned nr_purge_nodes = 0;
    for (unsigned i = 0; i < nr_vmap_nodes; i++) {
        vmap_node *vn = &vmap_nodes[i];
        INIT_LIST_HEAD(&vn->purge_list);
        vn->skip_populate = full_pool_decay;
        decay_va_pool_node(vn, full_pool_decay);
        if (RB_EMPTY_ROOT(&vn->lazy.root))
            continue;
        spin_lock(&vn->lazy.lock);
        WRITE_ONCE(vn->lazy.root.node, nullptr);
        list_replace_init(&vn->lazy.head, &vn->purge_list);
        spin_unlock(&vn->lazy.lock);
        start = min(start, list_first_entry(&vn->purge_list, &vmap_area::list)->va_start);
        end = max(end, list_last_entry(&vn->purge_list, &vmap_area::list)->va_end);
        purge_nodes[i] = true;
        nr_purge_nodes++;
    }
    if (!nr_purge_nodes)
        return false;

    flush_tlb_kernel_range(start, end);

    // With several nodes, up to vmap_lazy_nr / 8192 of them would purge in parallel; with one
    // the node purge runs here.
    unsigned long nr_purged_areas = 0;
    for (unsigned i = 0; i < nr_vmap_nodes; i++) {
        if (!purge_nodes[i])
            continue;
        purge_vmap_node(&vmap_nodes[i].purge_work);
        nr_purged_areas += vmap_nodes[i].nr_purged;
    }
    return nr_purged_areas > 0;
}

vm_area *remove_vm_area(const void *addr)
{
    auto a = reinterpret_cast<unsigned long>(addr);
    if (WARN(a & ~PAGE_MASK, "Trying to vfree() bad address (%p)\n", addr))
        return nullptr;
    if (unlikely(!vmap_initialized))
        return nullptr;
    // A range without an area record (vm_map_ram, a vmap block) is not this caller's to free:
    // it stays where it is.
    vmap_node *vn = addr_to_node(a);
    spin_lock(&vn->busy.lock);
    vmap_area *va = __find_vmap_area(a, &vn->busy.root);
    if (!va || !va->vm) {
        spin_unlock(&vn->busy.lock);
        return nullptr;
    }
    unlink_va(va, &vn->busy.root);
    spin_unlock(&vn->busy.lock);
    vm_area *vm = va->vm;
    vunmap_range_noflush(va->va_start, va->va_end);
    free_vmap_area_noflush(va);
    return vm;
}

void free_vm_area(vm_area *area)
{
    vm_area *ret = remove_vm_area(area->addr);
    BUG_ON(ret != area);
    kfree(area);
}

// ---- boot ------------------------------------------------------------------------------------------

void vm_area_add_early(vm_area *vm)
{
    BUG_ON(vmap_initialized);
    vm_area **p, *tmp;
    for (p = &vmlist; (tmp = *p) != nullptr; p = &tmp->next) {
        auto t = reinterpret_cast<unsigned long>(tmp->addr), v = reinterpret_cast<unsigned long>(vm->addr);
        if (t >= v) {
            BUG_ON(t < v + vm->size);
            break;
        }
        BUG_ON(t + tmp->size > v);
    }
    vm->next = *p;
    *p = vm;
}

void vm_area_register_early(vm_area *vm, size_t align)
{
    BUG_ON(vmap_initialized);
    unsigned long addr = ALIGN(VMALLOC_START, align);
    vm_area **p, *cur;
    for (p = &vmlist; (cur = *p) != nullptr; p = &cur->next) {
        auto s = reinterpret_cast<unsigned long>(cur->addr);
        if (s >= addr && s - addr >= vm->size)
            break;
        unsigned long e = ALIGN(s + cur->size, align);
        if (e > addr)
            addr = e;
    }
    BUG_ON(addr > VMALLOC_END - vm->size);
    vm->addr = reinterpret_cast<void *>(addr);
    vm->next = *p;
    *p = vm;
}

void vmalloc_init()
{
    vmap_area_cachep = kmem_cache_create("vmap_area", sizeof(vmap_area), 0, SLABF_PANIC, nullptr);
    vmap_block_queue_init();
    vfree_deferred_init();
    vmap_init_nodes();
    for (vm_area *tmp = vmlist; tmp; tmp = tmp->next) {
        auto *va = static_cast<vmap_area *>(kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT));
        if (WARN_ON_ONCE(!va))
            continue;
        va->va_start = reinterpret_cast<unsigned long>(tmp->addr);
        va->va_end = va->va_start + tmp->size;
        va->vm = tmp;
        vmap_node *vn = addr_to_node(va->va_start);
        insert_vmap_area(va, &vn->busy.root, &vn->busy.head);
    }
    vmap_init_free_space();
    vmap_initialized = true;

    vmap_node_shrinker = shrinker_alloc(0, "vmap-node");
    if (!vmap_node_shrinker) {
        pr_err("Failed to allocate vmap-node shrinker!\n");
        return;
    }
    vmap_node_shrinker->count_objects = vmap_node_shrink_count;
    vmap_node_shrinker->scan_objects = vmap_node_shrink_scan;
    shrinker_register(vmap_node_shrinker);
}

// ---- Reads through kernel virtual mappings -------------------------------------------------------

// Zeros from the zero page, at most a page at a time: the bytes produced.
static size_t zero_iter(iov_iter *iter, size_t count)
{
    page *zero = virt_to_page(zero_page_address());
    size_t remains = count;
    while (remains) {
        size_t n = min(remains, size_t(PAGE_SIZE));
        size_t copied = copy_page_to_iter_nofault(zero, 0, n, iter);
        remains -= copied;
        if (copied < n)
            break;
    }
    return count - remains;
}

// Page by page through the page tables, pages not mapped reading as zeros.
static size_t aligned_vread_iter(iov_iter *iter, unsigned long addr, size_t count)
{
    size_t remains = count;
    while (remains) {
        size_t offset = addr & (PAGE_SIZE - 1);
        size_t length = min(PAGE_SIZE - offset, remains);
        page *p = vmalloc_to_page(reinterpret_cast<void *>(addr));
        size_t copied = p ? copy_page_to_iter_nofault(p, unsigned(offset), length, iter) : zero_iter(iter, length);
        addr += copied;
        remains -= copied;
        if (copied != length)
            break;
    }
    return count - remains;
}

// A vm_map_ram range: a block's runs of pages in use are copied, the rest reads as zeros.
static size_t vmap_ram_vread_iter(iov_iter *iter, unsigned long addr, size_t count, unsigned long flags)
{
    if (!(flags & VMAP_BLOCK))
        return aligned_vread_iter(iter, addr, count);
    auto *vb = static_cast<vmap_block *>(xa_load(&vmap_block_queue_cpu.vmap_blocks, addr_to_vb_idx(addr)));
    if (!vb)
        return zero_iter(iter, count);
    size_t remains = count;
    spin_lock(&vb->lock);
    unsigned long rs, re;
    for_each_set_bitrange(rs, re, vb->used_map, VMAP_BBMAP_BITS) {
        if (!remains)
            break;
        unsigned long start = vb->va->va_start + rs * PAGE_SIZE, end = vb->va->va_start + re * PAGE_SIZE;
        if (addr >= end)
            continue;
        if (addr < start) {
            size_t n = min(size_t(start - addr), remains), z = zero_iter(iter, n);
            addr += z;
            remains -= z;
            if (z != n) {
                spin_unlock(&vb->lock);
                return count - remains;
            }
            if (!remains)
                break;
        }
        size_t n = min(size_t(end - addr), remains), copied = aligned_vread_iter(iter, addr, n);
        addr += copied;
        remains -= copied;
        if (copied != n) {
            spin_unlock(&vb->lock);
            return count - remains;
        }
    }
    spin_unlock(&vb->lock);
    // The rest of the range, after the last run in use.
    return count - remains + zero_iter(iter, remains);
}

size_t vread_iter(iov_iter *iter, const char *addr, size_t count)
{
    auto a = reinterpret_cast<unsigned long>(addr);
    if (a + count < a)
        count = -a; // up to the end of the address space
    size_t remains = count;
    vmap_node *vn = nullptr;
    vmap_area *va = remains ? find_vmap_area_exceed_addr_lock(a, &vn) : nullptr;
    while (va) {
        vm_area *vm = va->vm;
        unsigned long flags = va->flags & (VMAP_RAM | VMAP_BLOCK);
        WARN_ON(flags == VMAP_BLOCK);
        unsigned long next = va->va_end;
        bool skip = (!vm && !(flags & VMAP_RAM)) || (vm && (READ_ONCE(vm->flags) & VM_UNINITIALIZED));
        if (!skip) {
            smp_rmb();
            unsigned long vaddr = vm ? reinterpret_cast<unsigned long>(vm->addr) : va->va_start;
            unsigned long size = vm ? get_vm_area_size(vm) : va_size(va);
            if (a < vaddr + size) {
                if (a < vaddr) {
                    size_t n = min(size_t(vaddr - a), remains), z = zero_iter(iter, n);
                    a += z;
                    remains -= z;
                    if (z != n || !remains) {
                        spin_unlock(&vn->busy.lock);
                        return count - remains;
                    }
                }
                size_t n = min(size_t(vaddr + size - a), remains), copied;
                if (flags & VMAP_RAM)
                    copied = vmap_ram_vread_iter(iter, a, n, flags);
                else if (vm->flags & (VM_IOREMAP | VM_SPARSE))
                    copied = zero_iter(iter, n);
                else
                    copied = aligned_vread_iter(iter, a, n);
                a += copied;
                remains -= copied;
                if (copied != n || !remains) {
                    spin_unlock(&vn->busy.lock);
                    return count - remains;
                }
            }
        }
        spin_unlock(&vn->busy.lock);
        va = next ? find_vmap_area_exceed_addr_lock(next, &vn) : nullptr;
    }
    // Past the last area: zeros.
    return count - remains + zero_iter(iter, remains);
}

// ---- reports ----------------------------------------------------------------------------------------

int vmalloc_info_show(seq_file *m, void *)
{
    for (auto &vn : vmap_nodes) {
        spin_lock(&vn.busy.lock);
        for (auto *va : list_entries(&vn.busy.head, &vmap_area::list)) {
            if (!va->vm) {
                if (va->flags & VMAP_RAM)
                    seq_printf(m, "0x%pK-0x%pK %7ld vm_map_ram\n", reinterpret_cast<void *>(va->va_start),
                               reinterpret_cast<void *>(va->va_end), long(va_size(va)));
                continue;
            }
            vm_area *v = va->vm;
            if (READ_ONCE(v->flags) & VM_UNINITIALIZED)
                continue;
            smp_rmb();
            seq_printf(m, "0x%pK-0x%pK %7ld", v->addr, static_cast<char *>(v->addr) + v->size, long(v->size));
            if (v->caller)
                seq_printf(m, " %pS", v->caller);
            if (v->nr_pages)
                seq_printf(m, " pages=%d", int(v->nr_pages));
            if (v->phys_addr)
                seq_printf(m, " phys=%pa", &v->phys_addr);
            if (v->flags & VM_IOREMAP)
                seq_puts(m, " ioremap");
            if (v->flags & VM_SPARSE)
                seq_puts(m, " sparse");
            if (v->flags & VM_ALLOC)
                seq_puts(m, " vmalloc");
            if (v->flags & VM_MAP)
                seq_puts(m, " vmap");
            if (v->flags & VM_USERMAP)
                seq_puts(m, " user");
            if (v->flags & VM_DMA_COHERENT)
                seq_puts(m, " dma-coherent");
            if (is_vmalloc_addr(v->pages))
                seq_puts(m, " vpages");
            seq_putc(m, '\n');
        }
        spin_unlock(&vn.busy.lock);
    }
    for (auto &vn : vmap_nodes) {
        spin_lock(&vn.lazy.lock);
        for (auto *va : list_entries(&vn.lazy.head, &vmap_area::list))
            seq_printf(m, "0x%pK-0x%pK %7ld unpurged vm_area\n", reinterpret_cast<void *>(va->va_start),
                       reinterpret_cast<void *>(va->va_end), long(va_size(va)));
        spin_unlock(&vn.lazy.lock);
    }
    return 0;
}

bool vmalloc_dump_obj(void *object)
{
    unsigned long addr = ALIGN(reinterpret_cast<unsigned long>(object), PAGE_SIZE);
    vmap_node *vn = addr_to_node(addr);
    if (!spin_trylock(&vn->busy.lock))
        return false;
    vmap_area *va = __find_vmap_area(addr, &vn->busy.root);
    if (!va || !va->vm) {
        spin_unlock(&vn->busy.lock);
        return false;
    }
    vm_area *vm = va->vm;
    const void *start = vm->addr, *caller = vm->caller;
    unsigned int nr_pages = vm->nr_pages;
    spin_unlock(&vn->busy.lock);
    pr_cont(" %u-page vmalloc region starting at %#lx allocated at %pS\n", nr_pages,
            reinterpret_cast<unsigned long>(start), caller);
    return true;
}

// /proc/vmallocinfo, readable by its owner only.
int proc_vmalloc_init()
{
    proc_create_single("vmallocinfo", 0400, nullptr, vmalloc_info_show);
    return 0;
}
device_initcall(proc_vmalloc_init);

} // namespace vorel
