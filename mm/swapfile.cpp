// Swap areas: the table of up to 28 areas, the header of an area's first page, the extents that
// map area pages to disk pages, swapon and swapoff, the priority lists, the reference that
// keeps an area alive while one of its entries is used, /proc/swaps, and the slot counts that
// page-table entries and the swap cache hold (the clusters and their allocation are in
// mm/swap_slots.cpp).
#include <asm/ptrace.h>
#include <uapi/vorel/poll.h>
#include <vorel/bitmap.h>
#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/byteorder.h>
#include <vorel/capability.h>
#include <vorel/dcache.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/mm.h>
#include <vorel/mman.h>
#include <vorel/mmzone.h>
#include <vorel/mutex.h>
#include <vorel/namei.h>
#include <vorel/page-flags.h>
#include <vorel/pagemap.h>
#include <vorel/poll.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/seq_file.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/swap.h>
#include <vorel/sys.h>
#include <vorel/task.h>
#include <vorel/uaccess.h>
#include <vorel/wait.h>
#include <vorel/writeback.h>
#include <vorel/pgtable.h>
#include <vorel/rmap.h>

#include "swap.h"

namespace vorel {

// Lookups index this table by an entry's type without a lock. A published record is not freed:
// swapoff leaves it here with its flags at 0, and alloc_swap_info hands it out again. So a late
// reader of an old entry still reads a valid record, and then meets the flag or reference check.
swap_info_struct *swap_info[MAX_SWAPFILES];
// Raised by one when a record is added and not lowered by swapoff: it bounds the table indexes
// used so far, not the number of areas now enabled.
unsigned int nr_swapfiles;
// Where locks nest here they are taken in this order: the swap file's inode lock, swapon_mutex,
// swap_lock, the area's lock, then swap_avail_lock or mmlist_lock. swap_lock covers the growth of
// the table, the reserving and releasing of a record through SWP_USED, and the active list.
DEFINE_SPINLOCK(swap_lock);
// Keeps the available list in step with the off-list bit of used_slots: an area is on the list
// exactly while that bit is clear.
DEFINE_SPINLOCK(swap_avail_lock);
PLIST_HEAD(swap_active_head);
PLIST_HEAD(swap_avail_head);
// Areas not marked SWP_SOLIDSTATE; an area without a block device counts as one of them.
atomic_t nr_rotate_swap;
// Free slots of all enabled areas (their usable slots are total_swap_pages, mm/util_commit.cpp).
constinit atomic_long_t nr_swap_pages = {};
kmem_cache *swap_table_cachep;

// Held by a /proc/swaps reader from swap_start to swap_stop, so swapoff cannot clear an area's
// file while swap_show prints it.
static DEFINE_MUTEX(swapon_mutex);
static atomic_t proc_poll_event;
static DECLARE_WAIT_QUEUE_HEAD(proc_poll_wait);
unsigned long swap_maximum_pages;

// The open flags of swapon (read-write, exclusive, large file) and of swapoff.
constexpr int SWAPON_OPEN_FLAGS = 0x10082;
constexpr int SWAPOFF_OPEN_FLAGS = 0x10002;

// Header layout (32-bit words from byte 1024).
constexpr unsigned HDR_VERSION = 1024 / 4, HDR_LAST_PAGE = 1028 / 4, HDR_NR_BAD = 1032 / 4, HDR_BAD = 1536 / 4;
// A byte offset, unlike the word indexes above: 4086 plus the ten characters of the signature ends
// exactly at 4096.
constexpr unsigned HDR_MAGIC_OFFSET = 4086;

unsigned long generic_max_swapfile_size() { return SWAP_MAX_PAGES; }
unsigned long arch_max_swapfile_size() { return generic_max_swapfile_size(); }
unsigned long swapfile_maximum_size() { return swap_maximum_pages; }

// The count goes up before the wakeup, so a poller that wakes and compares it with the number it
// remembered finds a difference.
static void swap_events_raise()
{
    atomic_inc(&proc_poll_event);
    wake_up_interruptible(&proc_poll_wait);
}

// ---- the area table -------------------------------------------------------------------------

swap_info_struct *__swap_entry_to_info(softleaf_t entry)
{
    unsigned type = softleaf_swap_type(entry);
    // The type is taken from the entry's own bits, which may be damaged, so it is checked before
    // it is used as an index.
    if (type >= MAX_SWAPFILES || type >= READ_ONCE(nr_swapfiles))
        return nullptr;
    return READ_ONCE(swap_info[type]);
}

// Pins an area. A non-null result must be given back with put_swap_device; until then swapoff
// waits before it frees the clusters and extents. Null means an empty entry, a damaged one
// (logged), or an area that is being removed (not logged, as that can happen in normal running).
swap_info_struct *get_swap_device(softleaf_t entry)
{
    if (!entry.val)
        return nullptr;
    swap_info_struct *si = __swap_entry_to_info(entry);
    if (!si || !(READ_ONCE(si->flags) & SWP_USED)) {
        pr_err("%s: %s%08lx\n", "get_swap_device", "Bad swap file entry ", (unsigned long)entry.val);
        return nullptr;
    }
    // A dead reference: the area is being removed.
    if (!percpu_ref_tryget_live(&si->user_ref))
        return nullptr;
    // Read after the reference is held: swapoff sets slot_count to 0 once the last reference has
    // gone, and an unpinned reader could see that 0 and report a good entry as bad.
    if (softleaf_offset(entry) >= READ_ONCE(si->slot_count)) {
        pr_err("%s: %s%08lx\n", "get_swap_device", "Bad swap offset entry ", (unsigned long)entry.val);
        percpu_ref_put(&si->user_ref);
        return nullptr;
    }
    return si;
}

void put_swap_device(swap_info_struct *si) { percpu_ref_put(&si->user_ref); }

// Runs when the last reference is dropped after percpu_ref_kill, and releases the swapoff that
// waits on users_gone.
static void swap_users_ref_free(percpu_ref *ref)
{
    swap_info_struct *si = container_of(ref, swap_info_struct, user_ref);
    complete(&si->users_gone);
}

void si_swapinfo(sysinfo_rec *val)
{
    spin_lock(&swap_lock);
    // An area in the middle of swapoff has already left both global numbers. Its slots still in
    // use are added to both, so they are reported as part of the total and as free. With 1000
    // total and 400 free elsewhere, and 50 slots still to come back, the result is 1050 and 450.
    unsigned long nr_to_be_unused = 0;
    for (unsigned type = 0; type < nr_swapfiles; type++) {
        swap_info_struct *si = swap_info[type];
        if ((si->flags & SWP_USED) && !(si->flags & SWP_WRITEOK))
            nr_to_be_unused += swap_usage_in_pages(si);
    }
    val->freeswap = u32(atomic_long_read(&nr_swap_pages) + long(nr_to_be_unused));
    val->totalswap = u32(total_swap_pages + nr_to_be_unused);
    spin_unlock(&swap_lock);
}

// True when more than half of the swap is used: of 1000 slots, 499 free gives true and 500 free
// gives false.
bool vm_swap_full() { return atomic_long_read(&nr_swap_pages) * 2 < long(total_swap_pages); }

// A new record, or the free table slot's old one, reserved (used) for a swapon.
static swap_info_struct *alloc_swap_info()
{
    auto *p = static_cast<swap_info_struct *>(kzalloc(sizeof(swap_info_struct), GFP_KERNEL));
    if (!p)
        return ERR_PTR<swap_info_struct>(-ENOMEM);
    // The reference starts dead, so get_swap_device refuses the area until swapon resurrects it. A
    // reused record is in the same state, because swapoff killed its reference or an earlier
    // swapon failed before reviving it.
    if (percpu_ref_init(&p->user_ref, swap_users_ref_free, PERCPU_REF_INIT_DEAD, GFP_KERNEL)) {
        kfree(p);
        return ERR_PTR<swap_info_struct>(-ENOMEM);
    }
    // The new record had to be allocated before the spinlock was taken. If the table has an old
    // one to reuse, the new one is not needed and is freed after the unlock.
    swap_info_struct *defer = nullptr;
    spin_lock(&swap_lock);
    unsigned type;
    for (type = 0; type < nr_swapfiles; type++)
        if (!(swap_info[type]->flags & SWP_USED))
            break;
    if (type >= MAX_SWAPFILES) {
        spin_unlock(&swap_lock);
        percpu_ref_exit(&p->user_ref);
        kfree(p);
        return ERR_PTR<swap_info_struct>(-EPERM);
    }
    if (type >= nr_swapfiles) {
        p->type = s8(type);
        // The record is whole before the count that makes it visible.
        smp_wmb();
        WRITE_ONCE(swap_info[type], p);
        WRITE_ONCE(nr_swapfiles, nr_swapfiles + 1);
    } else {
        defer = p;
        p = swap_info[type];
    }
    // This flag, set under swap_lock, is the reservation: another swapon now passes over the
    // record. Without SWP_WRITEOK swapoff does not match it, and without a file /proc/swaps does
    // not list it.
    p->flags = SWP_USED;
    p->extent_tree = RB_ROOT;
    INIT_LIST_HEAD(&p->free_list);
    INIT_LIST_HEAD(&p->full_list);
    INIT_LIST_HEAD(&p->partial_list);
    INIT_LIST_HEAD(&p->fragment_list);
    INIT_LIST_HEAD(&p->discard_list);
    plist_node_init(&p->avail_node, 0);
    plist_node_init(&p->active_node, 0);
    spin_lock_init(&p->lock);
    spin_lock_init(&p->next_offset_lock);
    // used_slots holds the count of used slots and, in a bit above it, whether the area is off the
    // available list. A new area has a count of 0 and is off the list until add_to_avail_list
    // clears the bit.
    atomic_long_set(&p->used_slots, SWAP_USAGE_OFFLIST_BIT);
    init_completion(&p->users_gone);
    INIT_WORK(&p->discard_worker, swap_discard_work);
    INIT_WORK(&p->reclaim_worker, swap_reclaim_work);
    spin_unlock(&swap_lock);
    if (defer) {
        percpu_ref_exit(&defer->user_ref);
        kfree(defer);
    }
    return p;
}

// ---- the available list -----------------------------------------------------------------------

void add_to_avail_list(swap_info_struct *si, bool swapon)
{
    spin_lock(&swap_avail_lock);
    // SWP_WRITEOK is set, cleared and tested under swap_avail_lock. So once swapoff has cleared
    // it, a caller that frees a slot of the area cannot put the area back on the list.
    if (swapon) {
        si->flags |= SWP_WRITEOK;
    } else if (!(READ_ONCE(si->flags) & SWP_WRITEOK)) {
        spin_unlock(&swap_avail_lock);
        return;
    }
    // Only the updater that clears the off-list bit puts the area back; a full area stays off.
    long val = atomic_long_read(&si->used_slots);
    // A failed exchange reloads val, and both tests run again on the new value. With 999 usable
    // pages and the bit set, a count of 999 leaves the area off, while 998 clears the bit and
    // lists the area.
    for (;;) {
        if (!(val & SWAP_USAGE_OFFLIST_BIT) || (val & ~SWAP_USAGE_OFFLIST_BIT) == long(si->usable_pages))
            goto out;
        if (atomic_long_try_cmpxchg(&si->used_slots, &val, val & ~SWAP_USAGE_OFFLIST_BIT))
            break;
    }
    plist_add(&si->avail_node, &swap_avail_head);
out:
    spin_unlock(&swap_avail_lock);
}

// Swapoff takes the area off whatever its count is; the other caller takes it off only when it is
// exactly full. An area that is already off is left alone, so its node is removed from the list
// just once.
void del_from_avail_list(swap_info_struct *si, bool swapoff)
{
    spin_lock(&swap_avail_lock);
    if (swapoff) {
        si->flags &= ~SWP_WRITEOK;
        long val = atomic_long_read(&si->used_slots);
        if (val & SWAP_USAGE_OFFLIST_BIT)
            goto skip;
        // Adding the bit is the same as setting it, since it was just seen clear under the lock.
        // The atomic add also keeps any change made to the count at the same moment.
        atomic_long_add(SWAP_USAGE_OFFLIST_BIT, &si->used_slots);
    } else {
        // Only the allocator that filled the area takes it off.
        long pages = si->usable_pages;
        // Succeeds only if the count equals usable_pages and the bit is clear. A slot freed just
        // before makes the exchange fail, and the area rightly stays on the list.
        if (!atomic_long_try_cmpxchg(&si->used_slots, &pages, pages | SWAP_USAGE_OFFLIST_BIT))
            goto skip;
    }
    plist_del(&si->avail_node, &swap_avail_head);
skip:
    spin_unlock(&swap_avail_lock);
}

// Under the swap lock and the area lock: the counters grow (the free count by the slots not in
// use: an area given back by a failed swapoff still holds some), the area joins both lists and
// becomes writable.
static void _enable_swap_info(swap_info_struct *si)
{
    // A new area of 999 usable pages adds 999. If a swapoff began with 120 slots used it took out
    // 879; should it fail with 99 still used, 900 go back, the 21 slots freed meanwhile included.
    atomic_long_add(long(si->usable_pages) - long(swap_usage_in_pages(si)), &nr_swap_pages);
    total_swap_pages += si->usable_pages;
    plist_add(&si->active_node, &swap_active_head);
    add_to_avail_list(si, true);
}

static void enable_swap_info(swap_info_struct *si, int prio)
{
    si->priority = s16(prio);
    // The lists keep the highest priority first: their nodes hold its negation.
    si->active_node.priority = -prio;
    si->avail_node.priority = -prio;
    spin_lock(&swap_lock);
    spin_lock(&si->lock);
    _enable_swap_info(si);
    spin_unlock(&si->lock);
    spin_unlock(&swap_lock);
}

// ---- extents --------------------------------------------------------------------------------

int add_swap_extent(swap_info_struct *si, unsigned long first_page, unsigned long page_count, sector_t first_disk_page)
{
    // Extents must be added in rising page order without gaps, so the last one is the rightmost
    // node and a new one goes to its right. The result is 1 for a new extent, 0 when the last one
    // grew, or -ENOMEM; callers add it to their extent count.
    rbtree_node **link = &si->extent_tree.node, *parent = nullptr;
    if (*link) {
        while (*link) {
            parent = *link;
            link = &parent->right;
        }
        swap_extent *last = container_of(parent, swap_extent, rb_node);
        BUG_ON(last->first_page + last->page_count != first_page);
        // If area pages 0 to 3 lie on disk pages 100 to 103, page 4 on disk page 104 only makes
        // the extent longer. On disk page 200 it needs an extent of its own.
        if (last->first_disk_page + last->page_count == first_disk_page) {
            last->page_count += u32(page_count);
            return 0;
        }
    }
    auto *se = static_cast<swap_extent *>(kmalloc(sizeof(swap_extent), GFP_KERNEL));
    if (!se)
        return -ENOMEM;
    se->first_page = u32(first_page);
    se->page_count = u32(page_count);
    se->first_disk_page = first_disk_page;
    rb_link_node(&se->rb_node, parent, link);
    rb_insert_color(&se->rb_node, &si->extent_tree);
    return 1;
}

// The offset must lie in one of the extents. There is no "not found" result: a miss is a BUG.
static swap_extent *offset_to_swap_extent(swap_info_struct *si, unsigned long offset)
{
    rbtree_node *n = si->extent_tree.node;
    while (n) {
        swap_extent *se = container_of(n, swap_extent, rb_node);
        if (offset < se->first_page)
            n = n->left;
        else if (offset >= se->first_page + se->page_count)
            n = n->right;
        else
            return se;
    }
    BUG();
}

// The folio must be in the swap cache, since its place is taken from the entry in its private
// word. For an extent that puts area page 10 on disk page 500, offset 12 is disk page 502, and
// with 4 KiB pages that is sector 4016.
sector_t swap_folio_sector(folio *f)
{
    softleaf_t entry = {u32(f->p.private_)};
    swap_info_struct *si = __swap_entry_to_info(entry);
    unsigned long offset = softleaf_offset(entry);
    swap_extent *se = offset_to_swap_extent(si, offset);
    return (se->first_disk_page + (offset - se->first_page)) << (PAGE_SHIFT - 9);
}

// Also works on an empty tree, so swapon's failure path can call it whether or not any extent was
// made.
static void destroy_swap_extents(swap_info_struct *si)
{
    while (!RB_EMPTY_ROOT(&si->extent_tree)) {
        rbtree_node *n = si->extent_tree.node;
        swap_extent *se = container_of(n, swap_extent, rb_node);
        rb_erase(n, &si->extent_tree);
        kfree(se);
    }
    // No file system here has a detach operation: clearing the flag ends the activation.
    si->flags &= ~SWP_ACTIVATED;
}

// Walks the file's blocks in order and keeps the page-sized runs that are contiguous and
// page-aligned on disk. Area pages number the runs that were kept, so they can fall behind the
// file's own page numbers when blocks are passed over. slot_count is the upper limit on entry and
// is cut to what was found.
int generic_swapfile_activate(swap_info_struct *si, struct file *swap_file, sector_t *span)
{
    inode *ino = swap_file->f_mapping->host;
    unsigned blkbits = ino->i_blkbits;
    unsigned blocks_per_page = PAGE_SIZE >> blkbits;
    sector_t last_block = sector_t(i_size_read(ino)) >> blkbits;
    sector_t probe_block = 0;
    unsigned long page_no = 0;
    sector_t lowest = ~sector_t(0), highest = 0;
    int nr_extents = 0;
    while (probe_block + blocks_per_page <= last_block && page_no < si->slot_count) {
        sector_t block = probe_block;
        // bmap replaces the file block number with the disk block number, and 0 means that no
        // block is allocated there.
        if (bmap(ino, &block) || !block)
            goto bad_bmap;
        sector_t first_block = block;
        // With 1 KiB blocks a page needs four, starting at a multiple of 4. If file blocks 0 to 5
        // lie on disk blocks 10 to 15, the probe moves past 10 and 11, then keeps 12 to 15 as disk
        // page 3.
        if (first_block & (blocks_per_page - 1)) {
            probe_block++;
            goto reprobe;
        }
        for (unsigned i = 1; i < blocks_per_page; i++) {
            block = probe_block + i;
            if (bmap(ino, &block) || !block)
                goto bad_bmap;
            if (block != first_block + i) {
                probe_block++;
                goto reprobe;
            }
        }
        first_block >>= PAGE_SHIFT - blkbits;
        // Page 0 is the header, which takes no swapped page, so it does not count towards the
        // span.
        if (page_no) {
            if (first_block < lowest)
                lowest = first_block;
            if (first_block > highest)
                highest = first_block;
        }
        {
            int ret = add_swap_extent(si, page_no, 1, first_block);
            if (ret < 0)
                return ret;
            nr_extents += ret;
        }
        page_no++;
        probe_block += blocks_per_page;
    reprobe:
        continue;
    }
    *span = page_no > 1 ? 1 + highest - lowest : 0;
    if (page_no == 0)
        page_no = 1;
    si->slot_count = unsigned(page_no);
    si->usable_pages = unsigned(page_no - 1);
    return nr_extents;
bad_bmap:
    pr_err("swapon: swapfile has holes\n");
    return -EINVAL;
}

// Discards every extent but the header page.
static int discard_swap(swap_info_struct *si)
{
    bool first = true;
    for (rbtree_node *n = rb_first(&si->extent_tree); n; n = rb_next(n)) {
        swap_extent *se = container_of(n, swap_extent, rb_node);
        u64 start = se->first_disk_page, count = se->page_count;
        // Area page 0 comes first in the tree. Discarding it would lose the header, and the next
        // swapon would find no signature. An extent that holds the header alone is skipped.
        if (first) {
            first = false;
            start++;
            count--;
            if (!count)
                continue;
        }
        int err = blkdev_issue_discard(si->device, start << (PAGE_SHIFT - 9), count << (PAGE_SHIFT - 9), GFP_KERNEL);
        if (err)
            return err;
        cond_resched();
    }
    return 0;
}

// ---- swapon ---------------------------------------------------------------------------------

static void free_swap_cluster_info(swap_cluster *clusters, unsigned long slot_count)
{
    if (!clusters)
        return;
    // slot_count must be the value the clusters were built with. That is why swapoff saves it
    // before clearing the field, and a failed swapon clears it only after this call.
    unsigned long nr = DIV_ROUND_UP(slot_count, (unsigned long)SWAP_CLUSTER_SLOTS);
    for (unsigned long i = 0; i < nr; i++) {
        swap_cluster *ci = &clusters[i];
        if (ci->table) {
            unsigned bad = 0;
            bool other = false;
            for (unsigned j = 0; j < SWAP_CLUSTER_SLOTS; j++) {
                u32 w = ci->table[j];
                if (w == SWP_TB_BAD)
                    bad++;
                else if (w)
                    other = true;
            }
            // At this point a table may hold only the bad marks made at swapon, and these alone
            // must account for used_count. Any other word is a slot that somebody still uses.
            WARN_ON_ONCE(other || bad != ci->used_count);
            kmem_cache_free(swap_table_cachep, ci->table);
        }
        WARN_ON_ONCE(ci->overflow);
        kfree(ci->overflow);
    }
    kvfree(clusters);
}

// The header's 32-bit words, in the writer's byte order.
struct swap_header_view {
    // Points into the cached header page, so a view is valid only while that folio is held.
    const u32 *w;
    bool swapped;
    u32 get(unsigned i) const { return swapped ? swab32(w[i]) : w[i]; }
};

// Clusters for the area: the header slot, the listed bad pages and the tail slots marked bad,
// each cluster on its list.
static int setup_clusters(swap_info_struct *si, const swap_header_view &hdr, swap_cluster **out)
{
    unsigned long nr = DIV_ROUND_UP((unsigned long)si->slot_count, (unsigned long)SWAP_CLUSTER_SLOTS);
    auto *clusters = static_cast<swap_cluster *>(kvmalloc(nr * sizeof(swap_cluster), GFP_KERNEL | __GFP_ZERO));
    if (!clusters)
        return -ENOMEM;
    for (unsigned long i = 0; i < nr; i++) {
        spin_lock_init(&clusters[i].lock);
        INIT_LIST_HEAD(&clusters[i].link);
    }
    int err = -ENOMEM;
    si->next_offsets = static_cast<unsigned *>(kzalloc(sizeof(unsigned), GFP_KERNEL));
    if (!si->next_offsets)
        goto fail;
    err = swap_cluster_setup_bad_slot(si, clusters, 0, false);
    if (err)
        goto fail;
    {
        u32 last_page = hdr.get(HDR_LAST_PAGE), nr_bad = hdr.get(HDR_NR_BAD);
        for (u32 i = 0; i < nr_bad; i++) {
            u32 page_nr = hdr.get(HDR_BAD + i);
            if (page_nr == 0 || page_nr > last_page) {
                pr_warn("Bad slot offset is out of border: %d (last_page: %d)\n", int(page_nr), int(last_page));
                err = -EINVAL;
                goto fail;
            }
            err = swap_cluster_setup_bad_slot(si, clusters, page_nr, false);
            if (err)
                goto fail;
        }
    }
    // Clusters are whole, so the last one can reach past the end of the area. If a cluster had 256
    // slots, a slot_count of 1000 would give four clusters, and slots 1000 to 1023 would be marked
    // here so that they are not handed out.
    for (unsigned long i = si->slot_count; i < round_up((unsigned long)si->slot_count, (unsigned long)SWAP_CLUSTER_SLOTS); i++) {
        err = swap_cluster_setup_bad_slot(si, clusters, i, true);
        if (err)
            goto fail;
    }
    // Until now only bad marks have raised used_count. The lists are filled after the last step
    // that can fail, so the failure path has no links to undo.
    for (unsigned long i = 0; i < nr; i++) {
        swap_cluster *ci = &clusters[i];
        if (ci->used_count) {
            ci->state = CLUSTER_PARTIAL;
            list_add_tail(&ci->link, &si->partial_list);
        } else {
            ci->state = CLUSTER_FREE;
            list_add_tail(&ci->link, &si->free_list);
        }
    }
    *out = clusters;
    return 0;
fail:
    // si->clusters has not been set yet, so the clusters are freed here. next_offsets already
    // belongs to the record and is freed by ksys_swapon's failure path.
    free_swap_cluster_info(clusters, si->slot_count);
    return err;
}

// The header's checks: the slot count it gives, or -EINVAL after the message.
static long read_swap_header(const swap_header_view &hdr, const u8 *page, inode *ino)
{
    // The signature is compared as bytes and reads the same in either byte order; the numbers that
    // follow go through hdr.
    if (memcmp(page + HDR_MAGIC_OFFSET, "SWAPSPACE2", 10)) {
        pr_err("Unable to find swap-space signature\n");
        return -EINVAL;
    }
    u32 version = hdr.get(HDR_VERSION);
    if (version != 1) {
        pr_warn("Unable to handle swap header version %d\n", int(version));
        return -EINVAL;
    }
    u32 last_page = hdr.get(HDR_LAST_PAGE);
    if (!last_page) {
        pr_warn("Empty swap-file\n");
        return -EINVAL;
    }
    // last_page is an index, so the count is one more: 999 gives 1000 slots, of which 999 are
    // usable beside the header. A larger area than the limit is cut down to it with a warning, not
    // refused.
    unsigned long maxpages = swap_maximum_pages;
    if (last_page > maxpages)
        pr_warn("Truncating oversized swap area, only using %luk out of %luk\n", maxpages << (PAGE_SHIFT - 10),
                (unsigned long)last_page << (PAGE_SHIFT - 10));
    else if (last_page < maxpages)
        maxpages = last_page + 1;
    unsigned long isize = (unsigned long)(u64(i_size_read(ino)) >> PAGE_SHIFT);
    // unsigned long can be narrower than the 64-bit page count. The limit keeps a huge device from
    // appearing small after the cast.
    if (u64(i_size_read(ino)) >> PAGE_SHIFT > ~0ul)
        isize = ~0ul;
    if (isize && isize < maxpages) {
        pr_warn("Swap area shorter than signature indicates\n");
        return -EINVAL;
    }
    // The list of bad pages sits in the header page itself. A count above the limit would make
    // setup_clusters read past it, so it is refused before the list is used.
    u32 nr_bad = hdr.get(HDR_NR_BAD);
    if (nr_bad && S_ISREG(ino->i_mode))
        return -EINVAL;
    if (nr_bad > SWAP_HEADER_MAX_BAD)
        return -EINVAL;
    return long(maxpages);
}

// Reserves a record, opens and locks the file, reads the header, maps the extents and builds the
// clusters. The area is opened to allocation by enable_swap_info, after the last step that can
// fail. Earlier failures jump to the labels at the end, which look at the locals and the record to
// see what to undo. So the locals start null, and a pointer that holds an error code is reset
// before the jump.
long ksys_swapon(const char *specialfile, int swap_flags)
{
    if (u32(swap_flags) & ~SWAP_FLAGS_VALID)
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    swap_info_struct *si = alloc_swap_info();
    if (IS_ERR(si))
        return PTR_ERR(si);

    long error;
    struct file *swap_file = nullptr;
    inode *ino = nullptr;
    folio *hdr_folio = nullptr;
    swap_cluster *clusters = nullptr;
    unsigned long *zero_bitmap = nullptr;
    bool inced_nr_rotate = false;
    int nr_extents = 0;
    sector_t span = 0;
    int prio;
    filename *name = getname(specialfile);
    if (IS_ERR(name)) {
        error = PTR_ERR(name);
        name = nullptr;
        goto bad_swap;
    }
    swap_file = file_open_name(name, SWAPON_OPEN_FLAGS, 0);
    if (IS_ERR(swap_file)) {
        error = PTR_ERR(swap_file);
        swap_file = nullptr;
        goto bad_swap;
    }
    {
        address_space *mapping = swap_file->f_mapping;
        ino = mapping->host;
        if (S_ISBLK(ino->i_mode)) {
            si->device = file_bdev(swap_file);
            si->flags |= SWP_BLKDEV;
        } else if (S_ISREG(ino->i_mode)) {
            si->device = ino->i_sb->s_bdev;
        }
        // Held until the area is enabled or swapon fails. The test of INF_SWAPFILE below and its
        // setting further down are thus one step for another swapon of the same file, which then
        // gets -EBUSY.
        inode_lock(ino);
        dentry *d = swap_file->f_path.dentry;
        if (d_unlinked(d) || cant_mount(d)) {
            error = -ENOENT;
            goto bad_swap_unlock_inode;
        }
        if (ino->i_flags & INF_SWAPFILE) {
            error = -EBUSY;
            goto bad_swap_unlock_inode;
        }
        if (!mapping->aops || !mapping->aops->read_folio) {
            error = -EINVAL;
            goto bad_swap_unlock_inode;
        }
        hdr_folio = read_mapping_folio(mapping, 0, swap_file);
        if (IS_ERR(hdr_folio)) {
            error = PTR_ERR(hdr_folio);
            hdr_folio = nullptr;
            goto bad_swap_unlock_inode;
        }
        // The cached page is left as the device holds it: a header of the other byte order is
        // read through swapped words.
        const u8 *page = static_cast<const u8 *>(page_address(&hdr_folio->p));
        swap_header_view hdr = {reinterpret_cast<const u32 *>(page), false};
        if (!memcmp(page + HDR_MAGIC_OFFSET, "SWAPSPACE2", 10) && hdr.w[HDR_VERSION] == swab32(1u))
            hdr.swapped = true;
        long maxpages = read_swap_header(hdr, page, ino);
        if (maxpages < 0) {
            error = maxpages;
            goto bad_swap_unlock_inode;
        }
        // Set before the mapping step, because generic_swapfile_activate takes slot_count as its
        // limit and may lower both numbers.
        si->slot_count = unsigned(maxpages);
        si->usable_pages = unsigned(maxpages - 1);

        if (si->flags & SWP_BLKDEV) {
            // A block device is a single extent, with area page n on disk page n.
            nr_extents = add_swap_extent(si, 0, si->slot_count, 0);
            span = si->usable_pages;
        } else if (mapping->aops->swap_activate) {
            nr_extents = mapping->aops->swap_activate(si, swap_file, &span);
            if (nr_extents >= 0) {
                si->flags |= SWP_ACTIVATED;
                // Pages read and written through the file system's own I/O go in batches.
                if ((si->flags & SWP_FS_OPS) && sio_pool_init()) {
                    destroy_swap_extents(si);
                    nr_extents = -ENOMEM;
                }
            }
        } else {
            nr_extents = generic_swapfile_activate(si, swap_file, &span);
        }
        if (nr_extents < 0) {
            error = nr_extents;
            goto bad_swap_unlock_inode;
        }
        // The activation may have changed both numbers. Whatever it did, the header must still be
        // the one slot that is not usable.
        if (si->usable_pages != si->slot_count - 1) {
            pr_err("swap:%u != (max:%u - 1)\n", si->usable_pages, si->slot_count);
            error = -EINVAL;
            goto bad_swap_unlock_inode;
        }
        error = setup_clusters(si, hdr, &clusters);
        if (error)
            goto bad_swap_unlock_inode;
        si->clusters = clusters;
        zero_bitmap = static_cast<unsigned long *>(
            kvmalloc(BITS_TO_LONGS(si->slot_count) * sizeof(unsigned long), GFP_KERNEL | __GFP_ZERO));
        if (!zero_bitmap) {
            error = -ENOMEM;
            goto bad_swap_unlock_inode;
        }
        si->zero_bitmap = zero_bitmap;

        block_device *bdev = si->device;
        if (bdev && bdev_stable_writes(bdev))
            si->flags |= SWP_STABLE_WRITES;
        // Without a known device the area is treated as rotational. inced_nr_rotate lets the
        // failure path take back exactly this increment.
        if (bdev && !(bdev->bd_queue->limits.features & BLK_FEAT_ROTATIONAL)) {
            si->flags |= SWP_SOLIDSTATE;
        } else {
            atomic_inc(&nr_rotate_swap);
            inced_nr_rotate = true;
        }
        if ((swap_flags & SWAP_FLAG_DISCARD) && bdev && bdev_max_discard_sectors(bdev)) {
            // Both kinds of discard are switched on, then a narrower request removes one of them:
            // SWAP_FLAG_DISCARD_ONCE keeps the discard of the whole area made below,
            // SWAP_FLAG_DISCARD_PAGES keeps SWP_PAGE_DISCARD. With neither, both stay. A failed
            // discard is only logged, and swapon goes on.
            si->flags |= SWP_DISCARDABLE | SWP_AREA_DISCARD | SWP_PAGE_DISCARD;
            if (swap_flags & SWAP_FLAG_DISCARD_ONCE)
                si->flags &= ~SWP_PAGE_DISCARD;
            else if (swap_flags & SWAP_FLAG_DISCARD_PAGES)
                si->flags &= ~SWP_AREA_DISCARD;
            if (si->flags & SWP_AREA_DISCARD) {
                int err = discard_swap(si);
                if (err)
                    pr_err("swapon: discard_swap(%p): %d\n", static_cast<void *>(si), err);
            }
        }

        ino->i_flags |= INF_SWAPFILE;
        // Direct I/O in flight and dirty cached pages must reach the disk before the first slot is
        // handed out. Written later, they would land on disk pages that already hold swapped data.
        inode_dio_wait(ino);
        error = filemap_write_and_wait_range(mapping, 0, 0x7fffffffffffffffll);
        if (error) {
            ino->i_flags &= ~INF_SWAPFILE;
            goto bad_swap_unlock_inode;
        }

        mutex_lock(&swapon_mutex);
        // Without SWAP_FLAG_PREFER the area gets -1 and is used after areas that asked for a
        // priority of 0 or more.
        prio = (swap_flags & SWAP_FLAG_PREFER) ? int(swap_flags & SWAP_FLAG_PRIO_MASK) : -1;
        si->file = swap_file;
        // Comes before the area is enabled: as soon as slots are handed out, their entries are
        // looked up through get_swap_device, which refuses a dead reference.
        percpu_ref_resurrect(&si->user_ref);
        enable_swap_info(si, prio);
        pr_info("Adding %uk swap on %s.  Priority:%d extents:%d across:%lluk %s%s%s%s\n",
                si->usable_pages << (PAGE_SHIFT - 10), name->name, int(si->priority), nr_extents,
                (unsigned long long)span << (PAGE_SHIFT - 10), (si->flags & SWP_SOLIDSTATE) ? "SS" : "",
                (si->flags & SWP_DISCARDABLE) ? "D" : "", (si->flags & SWP_AREA_DISCARD) ? "s" : "",
                (si->flags & SWP_PAGE_DISCARD) ? "c" : "");
        mutex_unlock(&swapon_mutex);
        swap_events_raise();
        // The header folio, the inode lock and the name are released, but the file stays open in
        // si->file until swapoff.
        folio_put(hdr_folio);
        inode_unlock(ino);
        putname(name);
        return 0;
    }

bad_swap_unlock_inode:
    inode_unlock(ino);
bad_swap:
    // Steps that were not reached have left null pointers or an empty tree, which the calls below
    // accept. The order counts for slot_count: it tells how many clusters to free, so it is
    // cleared after them.
    kfree(si->next_offsets);
    si->next_offsets = nullptr;
    destroy_swap_extents(si);
    free_swap_cluster_info(si->clusters, si->slot_count);
    si->clusters = nullptr;
    kvfree(si->zero_bitmap);
    si->zero_bitmap = nullptr;
    // setup_clusters may have linked clusters that are now freed into these two lists. It fills no
    // other list.
    INIT_LIST_HEAD(&si->free_list);
    INIT_LIST_HEAD(&si->partial_list);
    si->slot_count = 0;
    si->usable_pages = 0;
    si->device = nullptr;
    spin_lock(&swap_lock);
    // From this point another swapon may take the record, so si is not touched again and the rest
    // works from the locals.
    si->flags = 0;
    spin_unlock(&swap_lock);
    if (inced_nr_rotate)
        atomic_dec(&nr_rotate_swap);
    if (swap_file)
        filp_close(swap_file, nullptr);
    if (hdr_folio)
        folio_put(hdr_folio);
    if (name)
        putname(name);
    return error;
}

long sys_swapon(const pt_regs *regs)
{
    return ksys_swapon(reinterpret_cast<const char *>(regs->gpr[3]), int(regs->gpr[4]));
}

// ---- swapoff --------------------------------------------------------------------------------

// Frees the swap of the cached folios of the area's slots: the page-return pass's last step.
static void unuse_cached_slots(swap_info_struct *si)
{
    // Starts at 1 because slot 0 is the header. The table word is read without the cluster lock,
    // just to pass over slots not worth a search. folio_free_swap decides, with the folio locked
    // and its writeback over, and goes by the entry the folio holds at that time.
    for (unsigned long off = 1; off < si->slot_count && swap_usage_in_pages(si); off++) {
        if (signal_pending(current))
            break;
        u32 w = swap_table_get(__swap_offset_to_cluster(si, off), unsigned(off % SWAP_CLUSTER_SLOTS));
        if (!w || w == SWP_TB_BAD)
            continue;
        softleaf_t entry = softleaf_mk(unsigned(si->type), u32(off));
        folio *f = swap_cache_get_folio(entry);
        if (!f)
            continue;
        folio_lock(f);
        folio_wait_writeback(f);
        folio_free_swap(f);
        folio_unlock(f);
        folio_put(f);
    }
}

// One swap entry of a page table brought back: its folio mapped in its place (or the poisoned
// marker when the read failed).  0, or -ENOMEM when a referenced entry cannot be read.
static int unuse_pte(vm_area_struct *vma, u32 *pmd, unsigned long addr, u32 orig, softleaf_t entry)
{
    mm_struct *mm = vma->mm;
    folio *f = swap_cache_get_folio(entry);
    if (!f) {
        // There is no real fault here. The record is filled in to tell readahead which address and
        // mapping the page is for.
        vm_fault vmf = {};
        vmf.vma = vma;
        vmf.address = addr;
        vmf.real_address = addr;
        vmf.pmd = pmd;
        vmf.pgoff = ((addr - vma->start) >> PAGE_SHIFT) + vma->pgoff;
        vmf.gfp_mask = GFP_HIGHUSER_MOVABLE;
        f = swapin_readahead(entry, GFP_HIGHUSER_MOVABLE, &vmf);
    }
    // A missing folio is no error if the count has dropped to 0: the last user gave up the slot
    // meanwhile, and there is nothing to bring back.
    if (!f)
        return __swap_count(entry) > 0 ? -ENOMEM : 0;
    folio_lock(f);
    folio_wait_writeback(f);
    spinlock_t *ptl;
    u32 *pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
    if (pte) {
        u32 cur = *pte;
        // The page table was not locked while the folio was read and locked, so the entry is
        // compared again. The exclusive bit is left out because it can change while the entry
        // still names the same slot; the rmap flag is then taken from cur, not from the older
        // copy.
        if (folio_matches_swap_entry(f, entry) && !pte_present(cur) &&
            (cur & ~PTE_SWP_EXCLUSIVE) == (orig & ~PTE_SWP_EXCLUSIVE)) {
            // A folio in the swap cache starts at an offset that is a multiple of its size. For 16
            // pages and offset 35, 35 & 15 is 3: the fourth page of the folio that starts at 32.
            page *pg = folio_page(f, softleaf_offset(entry) & (folio_nr_pages(f) - 1));
            if (!folio_test_uptodate(f)) {
                set_pte_at(mm, addr, pte, softleaf_to_pte(softleaf_mk(SWP_PTE_MARKER, PTE_MARKER_POISONED), false));
                dec_mm_counter(mm, MM_SWAPENTS);
                folio_put_swap(f, pg);
            } else {
                // One entry turns from swap into memory. The mm's counters follow, the new mapping
                // takes its own folio reference, and folio_put_swap gives up the slot count that
                // the page-table entry held.
                dec_mm_counter(mm, MM_SWAPENTS);
                inc_mm_counter(mm, MM_ANONPAGES);
                folio_get(f);
                unsigned flags = pte_swp_exclusive(cur) ? RMAP_EXCLUSIVE : RMAP_NONE;
                // A folio just read in is not anonymous yet, and this is its first mapping. One
                // that is already anonymous gets one more mapping, for this page alone.
                if (!folio_test_anon(f))
                    folio_add_new_anon_rmap(f, vma, addr, flags);
                else
                    folio_add_anon_rmap_pte(f, pg, vma, addr, flags);
                set_pte_at(mm, addr, pte, pfn_pte(page_to_pfn(pg), vma->page_prot));
                folio_put_swap(f, pg);
            }
        }
        pte_unmap_unlock(pte, ptl);
    }
    // Has an effect only when none of the folio's slots has a count left. If other page tables
    // still hold entries, the folio stays in the cache, and the next unuse_pte finds it there
    // without another read.
    folio_free_swap(f);
    folio_unlock(f);
    folio_put(f);
    return 0;
}

// The swap entries of type in one area's page tables, 4 MiB of them at a time.
static int unuse_vma(vm_area_struct *vma, unsigned type)
{
    mm_struct *mm = vma->mm;
    for (unsigned long addr = vma->start; addr < vma->end;) {
        unsigned long next = min((addr & PGDIR_MASK) + PGDIR_SIZE, vma->end);
        // In the top 4 MiB the sum wraps: 0xffc00000 + 0x00400000 is 0, and min picks it. Without
        // this line the walk would start again from address 0.
        if (!next)
            next = vma->end;
        u32 *pmd = pgd_offset(mm, addr);
        if (READ_ONCE(*pmd)) {
            for (; addr < next; addr += PAGE_SIZE) {
                // The table is mapped anew for each page and let go before unuse_pte, which can
                // sleep on the folio lock or a disk read. v is therefore just a copy, which
                // unuse_pte checks again under the page-table lock.
                u32 *pte = pte_offset_map(pmd, addr);
                if (!pte)
                    break;
                u32 v = READ_ONCE(*pte);
                pte_unmap(pte);
                if (pte_none(v) || pte_present(v))
                    continue;
                softleaf_t entry = softleaf_from_pte(v);
                if (!softleaf_is_swap(entry) || softleaf_swap_type(entry) != type)
                    continue;
                if (int err = unuse_pte(vma, pmd, addr, v, entry))
                    return err;
                cond_resched();
            }
        }
        addr = next;
    }
    return 0;
}

// The read lock keeps the mappings in place during a walk that can sleep. A mapping whose anon is
// null has no anonymous pages and so no swap entries of its own; tmpfs pages are handled by
// shmem_unuse.
static int unuse_mm(mm_struct *mm, unsigned type)
{
    int ret = 0;
    mmap_read_lock(mm);
    if (!(mm->flags & MMF_UNSTABLE)) {
        VMA_ITERATOR(vmi, mm, 0);
        vm_area_struct *vma;
        for_each_vma(vmi, vma) {
            if (!vma->anon)
                continue;
            ret = unuse_vma(vma, type);
            if (ret)
                break;
            cond_resched();
        }
    }
    mmap_read_unlock(mm);
    return ret;
}

// Brings every page of the area back: 0, -EINTR when a signal came first, or -ENOMEM when a
// referenced entry cannot be read.
static int try_to_unuse(swap_info_struct *si)
{
    unsigned type = unsigned(si->type);
    // One pass may not be enough, since a fork or a swap-out in progress can leave entries in
    // places already visited. Passes repeat as long as they free something.
    for (;;) {
        unsigned before = swap_usage_in_pages(si);
        if (!before)
            return 0;
        if (int err = shmem_unuse(type))
            return err;
        spin_lock(&mmlist_lock);
        list_head *p = &init_mm.mmlist;
        mm_struct *prev_mm = nullptr;
        while (swap_usage_in_pages(si) && !signal_pending(current) && (p = p->next) != &init_mm.mmlist) {
            mm_struct *mm = container_of(p, mm_struct, mmlist);
            // An address space with no users left is being torn down, and gives up its entries by
            // itself.
            if (!mmget_not_zero(mm))
                continue;
            spin_unlock(&mmlist_lock);
            // The reference on prev_mm keeps its list node in place while mmlist_lock is dropped,
            // so p->next can still be followed afterwards. It is released only when the next mm is
            // pinned, and outside the spinlock because mmput can sleep.
            if (prev_mm)
                mmput(prev_mm);
            prev_mm = mm;
            int err = unuse_mm(mm, type);
            if (err) {
                mmput(prev_mm);
                return err;
            }
            cond_resched();
            spin_lock(&mmlist_lock);
        }
        spin_unlock(&mmlist_lock);
        if (prev_mm)
            mmput(prev_mm);
        unuse_cached_slots(si);
        // Tested before the signal and the progress check, so that a pass which emptied the area
        // is not reported as a failure.
        if (!swap_usage_in_pages(si))
            return 0;
        if (signal_pending(current))
            return -EINTR;
        // Slots that no page table, tmpfs file or cached folio gives back: a pass that frees
        // nothing would only repeat.
        if (swap_usage_in_pages(si) >= before)
            return -ENOMEM;
        cond_resched();
    }
}

// The area whose own file was opened through the path given and whose name is gone (the
// device node was removed with its device): a reference to that file, or NULL.  Such an area
// cannot be opened by its path any more, yet must still be taken out of use.  Its path is
// the one /proc/swaps shows, less the " (deleted)" mark.
static struct file *swapoff_removed_file(const char *path)
{
    constexpr char mark[] = " (deleted)";
    char *buf = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
    if (!buf)
        return nullptr;
    size_t len = strlen(path);
    struct file *found = nullptr;
    mutex_lock(&swapon_mutex);
    for (unsigned type = 0; type < nr_swapfiles && !found; type++) {
        swap_info_struct *si = swap_info[type];
        if (!(si->flags & SWP_WRITEOK) || !si->file || !d_unlinked(si->file->f_path.dentry))
            continue;
        char *name = d_path(&si->file->f_path, buf, PATH_MAX);
        // For a path of 8 characters the shown name must have 18: the path, then the ten of the
        // mark. Comparing the lengths first also keeps memcmp inside the name.
        if (IS_ERR(name) || strlen(name) != len + sizeof(mark) - 1)
            continue;
        if (!memcmp(name, path, len) && !strcmp(name + len, mark))
            found = get_file(si->file);
    }
    mutex_unlock(&swapon_mutex);
    kfree(buf);
    return found;
}

// First stops allocation from the area, then brings its pages back, then waits for the remaining
// users, and only then frees its structures. If the pages cannot all be brought back, the area
// goes into service again. victim serves to find the area by its mapping; the file that swapon
// opened is a separate reference, closed near the end.
long ksys_swapoff(const char *specialfile)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    filename *name = getname(specialfile);
    if (IS_ERR(name))
        return PTR_ERR(name);
    struct file *victim = file_open_name(name, SWAPOFF_OPEN_FLAGS, 0);
    // Only a name that does not exist leads to the search among removed files; other errors are
    // returned as they are.
    if (IS_ERR(victim) && PTR_ERR(victim) == -ENOENT) {
        if (struct file *gone = swapoff_removed_file(name->name))
            victim = gone;
    }
    putname(name);
    if (IS_ERR(victim))
        return PTR_ERR(victim);

    address_space *mapping = victim->f_mapping;
    swap_info_struct *si = nullptr;
    spin_lock(&swap_lock);
    for (list_head *n : list_nodes(&swap_active_head.all_list)) {
        swap_info_struct *p = container_of(n, swap_info_struct, active_node.all_list);
        if ((p->flags & SWP_WRITEOK) && p->file->f_mapping == mapping) {
            si = p;
            break;
        }
    }
    if (!si) {
        spin_unlock(&swap_lock);
        filp_close(victim, nullptr);
        return -EINVAL;
    }
    spin_unlock(&swap_lock);
    // The pages brought back must fit the commit limit.
    if (__vm_enough_memory(current->mm, long(si->usable_pages), capable(CAP_SYS_ADMIN))) {
        filp_close(victim, nullptr);
        return -ENOMEM;
    }
    // The check charged the pages when it passed, and the charge is given back at once. What
    // limits later commitments is total_swap_pages, which is lowered below.
    vm_unacct_memory(long(si->usable_pages));

    // The free count loses the area's free slots; the slots still in use were never in it,
    // and as their pages come back they are freed without being counted (the area is no
    // longer writable), so the count never goes below the other areas' free slots.
    spin_lock(&swap_lock);
    spin_lock(&si->lock);
    del_from_avail_list(si, true);
    plist_del(&si->active_node, &swap_active_head);
    atomic_long_add(long(swap_usage_in_pages(si)) - long(si->usable_pages), &nr_swap_pages);
    total_swap_pages -= si->usable_pages;
    spin_unlock(&si->lock);
    spin_unlock(&swap_lock);

    // Allocations in flight finish under their cluster's lock.
    unsigned long nr_clusters = DIV_ROUND_UP((unsigned long)si->slot_count, (unsigned long)SWAP_CLUSTER_SLOTS);
    for (unsigned long i = 0; i < nr_clusters; i++) {
        spin_lock(&si->clusters[i].lock);
        spin_unlock(&si->clusters[i].lock);
    }

    // Bringing the pages back can take a lot of memory. The flag names this process as the origin
    // of the shortage for that time, and is cleared on success and failure alike.
    current->signal->oom_flag_origin = true;
    int err = try_to_unuse(si);
    current->signal->oom_flag_origin = false;
    if (err) {
        // Pages already brought back stay in memory. The area returns with its remaining slots at
        // its old priority, which its list nodes still hold.
        spin_lock(&swap_lock);
        spin_lock(&si->lock);
        _enable_swap_info(si);
        spin_unlock(&si->lock);
        spin_unlock(&swap_lock);
        filp_close(victim, nullptr);
        return err;
    }

    // The order is essential. Killing the reference makes new get_swap_device calls fail,
    // synchronize_rcu waits for readers that look at a table under RCU alone, as folio_free_swap
    // does, and the completion arrives with the last put. After that the extents, clusters and
    // bitmap can go.
    percpu_ref_kill(&si->user_ref);
    synchronize_rcu();
    wait_for_completion(&si->users_gone);
    // Both work items live in the record, so they have to finish before its structures are taken
    // apart.
    flush_work(&si->discard_worker);
    flush_work(&si->reclaim_worker);
    swap_forget_remembered(si);
    destroy_swap_extents(si);
    if (!(si->flags & SWP_SOLIDSTATE))
        atomic_dec(&nr_rotate_swap);

    mutex_lock(&swapon_mutex);
    spin_lock(&swap_lock);
    spin_lock(&si->lock);
    bool any_in_use = false;
    for (unsigned t = 0; t < nr_swapfiles; t++)
        if (swap_info[t] != si && (swap_info[t]->flags & SWP_USED) && swap_usage_in_pages(swap_info[t]))
            any_in_use = true;
    // init_mm.mmlist links the address spaces that try_to_unuse searches. It may be emptied only
    // when no other area has used slots; otherwise a later swapoff of that area would miss address
    // spaces that hold its entries.
    if (!any_in_use) {
        spin_lock(&mmlist_lock);
        for (list_head *p : list_nodes_safe(&init_mm.mmlist))
            list_del_init(p);
        spin_unlock(&mmlist_lock);
    }
    // The pointers are taken out of the record under the locks and released after them. old_slots
    // keeps the number that free_swap_cluster_info needs, and with file at null /proc/swaps no
    // longer shows the area.
    struct file *swap_file = si->file;
    si->file = nullptr;
    unsigned long *zero_bitmap = si->zero_bitmap;
    si->zero_bitmap = nullptr;
    unsigned long old_slots = si->slot_count;
    si->slot_count = 0;
    swap_cluster *clusters = si->clusters;
    si->clusters = nullptr;
    unsigned *next_offsets = si->next_offsets;
    si->next_offsets = nullptr;
    spin_unlock(&si->lock);
    spin_unlock(&swap_lock);
    mutex_unlock(&swapon_mutex);
    kfree(next_offsets);
    kvfree(zero_bitmap);
    free_swap_cluster_info(clusters, old_slots);
    INIT_LIST_HEAD(&si->free_list);
    INIT_LIST_HEAD(&si->full_list);
    INIT_LIST_HEAD(&si->partial_list);
    INIT_LIST_HEAD(&si->fragment_list);
    INIT_LIST_HEAD(&si->discard_list);

    inode *ino = swap_file->f_mapping->host;
    inode_lock(ino);
    // Until this flag is cleared, a swapon of the same file gets -EBUSY.
    ino->i_flags &= ~INF_SWAPFILE;
    inode_unlock(ino);
    filp_close(swap_file, nullptr);
    spin_lock(&swap_lock);
    // Makes the record free for another swapon, so it comes after its clusters, lists and file are
    // dealt with. The reference stays dead until the record is enabled again.
    si->flags = 0;
    si->device = nullptr;
    spin_unlock(&swap_lock);
    swap_events_raise();
    filp_close(victim, nullptr);
    return 0;
}

long sys_swapoff(const pt_regs *regs) { return ksys_swapoff(reinterpret_cast<const char *>(regs->gpr[3])); }

// ---- /proc/swaps ----------------------------------------------------------------------------

static void *swap_start(seq_file *swap, loff_t *pos)
{
    // Released in swap_stop, which seq_file also calls when this function returns null, so no
    // return here unlocks it.
    mutex_lock(&swapon_mutex);
    loff_t l = *pos;
    if (!l)
        return SEQ_START_TOKEN;
    // Position n means the nth area that has a file, not the table index. If only types 0 and 2
    // are enabled, position 2 passes type 0, skips type 1 and returns type 2.
    for (unsigned type = 0; type < nr_swapfiles; type++) {
        swap_info_struct *si = swap_info[type];
        if (!(si->flags & SWP_USED) || !si->file)
            continue;
        if (!--l)
            return si;
    }
    return nullptr;
}

static void *swap_next(seq_file *swap, void *v, loff_t *pos)
{
    unsigned type = v == SEQ_START_TOKEN ? 0 : unsigned(static_cast<swap_info_struct *>(v)->type) + 1;
    // Moves on even when no area follows, as seq_file expects. The search itself goes by the type
    // of the area shown last, since positions and types differ when the table has gaps.
    ++*pos;
    for (; type < nr_swapfiles; type++) {
        swap_info_struct *si = swap_info[type];
        if (!(si->flags & SWP_USED) || !si->file)
            continue;
        return si;
    }
    return nullptr;
}

static void swap_stop(seq_file *swap, void *v) { mutex_unlock(&swapon_mutex); }

static int swap_show(seq_file *swap, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(swap, "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n");
        return 0;
    }
    auto *si = static_cast<swap_info_struct *>(v);
    struct file *file = si->file;
    // Blanks, tabs, newlines and backslashes in the path are escaped, so that it stays one field
    // on one line.
    int len = seq_file_path(swap, file, " \t\n\\");
    // In spite of the name, both amounts are in KiB: 999 pages of 4 KiB are shown as 3996.
    unsigned long bytes = (unsigned long)si->usable_pages << (PAGE_SHIFT - 10);
    unsigned long inuse = (unsigned long)swap_usage_in_pages(si) << (PAGE_SHIFT - 10);
    // A path printed in 9 characters is followed by 31 blanks, up to column 40; one of 40 or more
    // gets a single blank. Amounts of up to seven digits need a further tab to keep the next
    // column in line, while eight digits already fill the tab stop.
    seq_printf(swap, "%*s%s\t%lu\t%s%lu\t%s%d\n", len < 40 ? 40 - len : 1, " ",
               S_ISBLK(file->f_mapping->host->i_mode) ? "partition" : "file\t", bytes, bytes < 10000000 ? "\t" : "",
               inuse, inuse < 10000000 ? "\t" : "", int(si->priority));
    return 0;
}

static constinit const seq_operations swaps_op = {
    .start = swap_start,
    .stop = swap_stop,
    .next = swap_next,
    .show = swap_show,
};

static int swaps_open(inode *, struct file *file)
{
    int ret = seq_open(file, &swaps_op);
    if (ret)
        return ret;
    auto *seq = static_cast<seq_file *>(file->private_data);
    // Remembers the present count, so that poll reports only changes made after the open.
    seq->poll_event = atomic_read(&proc_poll_event);
    return 0;
}

static unsigned int swaps_poll(struct file *file, poll_table_struct *wait)
{
    auto *seq = static_cast<seq_file *>(file->private_data);
    // Joins the wait queue before the count is read, so a change that comes in between still wakes
    // the caller. The file is always readable; a change adds POLLERR and POLLPRI once per open
    // file, as the new count is remembered at once.
    poll_wait(file, &proc_poll_wait, wait);
    if (seq->poll_event != atomic_read(&proc_poll_event)) {
        seq->poll_event = atomic_read(&proc_poll_event);
        return POLLIN | POLLRDNORM | POLLERR | POLLPRI;
    }
    return POLLIN | POLLRDNORM;
}

static constinit const proc_ops swaps_proc_ops = {
    .flags = PROC_ENTRY_PERMANENT,
    .open = swaps_open,
    .read = nullptr,
    .read_iter = seq_read_iter,
    .write = nullptr,
    .lseek = seq_lseek,
    .release = seq_release,
    .poll = swaps_poll,
};

int procswaps_init()
{
    proc_create("swaps", 0, nullptr, &swaps_proc_ops);
    return 0;
}
device_initcall(procswaps_init);

int swapfile_init()
{
    // Must be set before the first swapon, because read_swap_header cuts an area to this limit.
    swap_maximum_pages = arch_max_swapfile_size();
    // One object is the table of a whole cluster, a u32 per slot, aligned to its own size. With
    // SLABF_TYPESAFE_BY_RCU the memory of a freed table may become another table but nothing else
    // while an RCU reader can still look at it.
    swap_table_cachep = kmem_cache_create("swap_table", SWAP_CLUSTER_SLOTS * sizeof(u32), SWAP_CLUSTER_SLOTS * sizeof(u32),
                                          SLABF_PANIC | SLABF_TYPESAFE_BY_RCU, nullptr);
    // Migration entries keep accessed and dirty bits when their offset has room
    // (migration_entry_supports_ad).
    return 0;
}
subsys_initcall(swapfile_init);

// ---- counts ---------------------------------------------------------------------------------

u32 swap_overflow_count(swap_cluster *ci, unsigned index) { return ci->overflow ? ci->overflow[index] : 0; }

// Needs the cluster lock. The overflow table is shared by the cluster's slots, so it goes only
// when none of them has a count in it.
static void swap_overflow_free_if_empty(swap_cluster *ci)
{
    if (!ci->overflow)
        return;
    for (unsigned i = 0; i < SWAP_CLUSTER_SLOTS; i++)
        if (ci->overflow[i])
            return;
    kfree(ci->overflow);
    ci->overflow = nullptr;
}

// The count fills the bits from SWP_TB_COUNT_SHIFT up, and the bits below are kept as they are.
// count is not masked, so it must not be above SWP_TB_COUNT_MAX.
static inline u32 swp_tb_with_count(u32 w, u32 count)
{
    return (w & ((1u << SWP_TB_COUNT_SHIFT) - 1)) | (count << SWP_TB_COUNT_SHIFT);
}

// Lowers the count of one slot of a locked cluster.
static void __swap_cluster_put_entry(swap_cluster *ci, unsigned index)
{
    u32 w = ci->table[index];
    u32 count = w >> SWP_TB_COUNT_SHIFT;
    // Below SWP_TB_COUNT_MAX the word holds the count itself; at the maximum the true count is in
    // the overflow table. If the maximum were 15, a count of 17 would be 15 in the word and 17 in
    // overflow. Two puts bring overflow to 15, and the third clears it and leaves 14 in the word.
    if (count < SWP_TB_COUNT_MAX) {
        // Without this test, a slot whose count is already 0 would wrap and gain a huge count.
        if (WARN_ON_ONCE(!count || w == SWP_TB_BAD))
            return;
        ci->table[index] = swp_tb_with_count(w, count - 1);
        return;
    }
    if (WARN_ON_ONCE(!ci->overflow || ci->overflow[index] < SWP_TB_COUNT_MAX))
        return;
    if (ci->overflow[index] == SWP_TB_COUNT_MAX) {
        ci->overflow[index] = 0;
        ci->table[index] = swp_tb_with_count(w, SWP_TB_COUNT_MAX - 1);
        swap_overflow_free_if_empty(ci);
    } else {
        ci->overflow[index]--;
    }
}

// An overflow table for the cluster of entry, allocated with gfp: 0, or -ENOMEM.  A table
// installed meanwhile wins.
static int swap_extend_table_alloc(swap_info_struct *si, swap_cluster *ci, gfp_t gfp)
{
    auto *t = static_cast<u32 *>(kzalloc(SWAP_CLUSTER_SLOTS * sizeof(u32), gfp));
    if (!t)
        return -ENOMEM;
    spin_lock(&ci->lock);
    // A cluster that has lost its table has no counts to extend, so it gets no overflow table
    // either. If t is not installed it is freed below; the allocation came before the lock so that
    // gfp may allow sleeping.
    if (!ci->overflow && ci->table) {
        ci->overflow = t;
        t = nullptr;
    }
    spin_unlock(&ci->lock);
    kfree(t);
    return 0;
}

// Raises the counts of slots [offset, offset + n) of one cluster by one; all or none.
static int swap_dup_entries_cluster(swap_info_struct *si, unsigned long offset, unsigned n)
{
    swap_cluster *ci = swap_cluster_lock(si, offset);
    unsigned start = unsigned(offset % SWAP_CLUSTER_SLOTS);
    int err = 0;
    unsigned i;
    for (i = start; i < start + n; i++) {
    retry:
        u32 w = ci->table ? ci->table[i] : 0;
        if (w == SWP_TB_BAD) {
            WARN_ON_ONCE(true);
            err = -EINVAL;
            break;
        }
        u32 count = w >> SWP_TB_COUNT_SHIFT;
        // A count may rise from 0 only while the slot has a cached folio, as for the first
        // page-table entry of a folio that is being swapped out. Without one, the entry names a
        // slot that is not in use.
        if (!count) {
            if (!swp_tb_is_cached(w)) {
                WARN_ON_ONCE(true);
                err = -ENOENT;
                break;
            }
            ci->table[i] = swp_tb_with_count(w, 1);
        } else if (count < SWP_TB_COUNT_MAX - 1) {
            ci->table[i] = swp_tb_with_count(w, count + 1);
        } else if (count == SWP_TB_COUNT_MAX - 1) {
            if (!ci->overflow) {
                // The helper takes the cluster lock itself, so the lock is dropped here. The word
                // may have changed by the time it is held again, hence the retry with a fresh
                // read.
                swap_cluster_unlock(ci);
                err = swap_extend_table_alloc(si, ci, GFP_ATOMIC);
                ci = swap_cluster_lock(si, offset);
                if (err)
                    break;
                goto retry;
            }
            // The overflow entry takes over the full count, not the excess. From then on the word
            // stays at the maximum and only the overflow entry moves.
            ci->overflow[i] = SWP_TB_COUNT_MAX;
            ci->table[i] = swp_tb_with_count(w, SWP_TB_COUNT_MAX);
        } else {
            ci->overflow[i]++;
        }
    }
    if (err) {
        // i is the slot that failed and was not raised, so the undo runs from the slot before it
        // down to start.
        while (i-- > start)
            __swap_cluster_put_entry(ci, i);
        swap_overflow_free_if_empty(ci);
    }
    swap_cluster_unlock(ci);
    return err;
}

// Takes no reference on the area: the caller's own entry must keep its slot in use, which keeps
// swapoff from finishing. On -ENOMEM the overflow table could not be had without sleeping;
// swap_retry_table_alloc can get one before another try.
int swap_dup_entry_direct(softleaf_t entry)
{
    swap_info_struct *si = __swap_entry_to_info(entry);
    if (!si || !(READ_ONCE(si->flags) & SWP_USED) || softleaf_offset(entry) >= si->slot_count) {
        pr_err("%s%08lx\n", "Bad swap file entry ", (unsigned long)entry.val);
        WARN_ON_ONCE(true);
        return -EINVAL;
    }
    return swap_dup_entries_cluster(si, softleaf_offset(entry), 1);
}

int swap_retry_table_alloc(softleaf_t entry, gfp_t gfp)
{
    swap_info_struct *si = get_swap_device(entry);
    if (!si)
        return 0;
    swap_cluster *ci = __swap_offset_to_cluster(si, softleaf_offset(entry));
    // The look without the lock only saves an allocation, since the helper tests again under it. A
    // result of 0 does not promise a table, so the caller must repeat its dup and check that
    // result.
    int err = ci->overflow ? 0 : swap_extend_table_alloc(si, ci, gfp);
    put_swap_device(si);
    return err;
}

// The slots of a swap-cache folio, from the entry kept in its private word.
static softleaf_t folio_swap_entry(folio *f) { return softleaf_t{u32(f->p.private_)}; }

int folio_dup_swap(folio *f, page *pg)
{
    softleaf_t entry = folio_swap_entry(f);
    unsigned long nr = pg ? 1 : folio_nr_pages(f);
    if (pg)
        entry.val += u32(pg - &f->p);
    swap_info_struct *si = __swap_entry_to_info(entry);
    if (WARN_ON_ONCE(!si))
        return -EINVAL;
    return swap_dup_entries_cluster(si, softleaf_offset(entry), unsigned(nr));
}

// Lowers the counts of slots [offset, offset + n) of one cluster and frees those nothing holds
// any more; with reclaim_cache, cached folios left without a count may leave the cache.
static void swap_put_entries_cluster(swap_info_struct *si, unsigned long offset, unsigned n, bool reclaim_cache)
{
    swap_cluster *ci = swap_cluster_lock(si, offset);
    unsigned start = unsigned(offset % SWAP_CLUSTER_SLOTS);
    unsigned run_start = start, run = 0;
    bool need_reclaim = false;
    for (unsigned i = start; i < start + n; i++) {
        u32 w = ci->table ? ci->table[i] : 0;
        u32 count = w >> SWP_TB_COUNT_SHIFT;
        // Slots whose last count goes and that have no cached folio are freed in runs. With counts
        // 1, 1, 2, 1 and nothing cached, the first two are freed together, the third falls to 1,
        // and the fourth is freed as a run of its own.
        if (w && w != SWP_TB_BAD && count == 1 && !swp_tb_is_cached(w)) {
            if (!run)
                run_start = i;
            run++;
            continue;
        }
        if (run) {
            __swap_cluster_free_entries(si, ci, run_start, run);
            run = 0;
        }
        if (!ci->table || !w || w == SWP_TB_BAD) {
            WARN_ON_ONCE(true);
            continue;
        }
        // The count falls to 0 here, but the cached folio still holds the slot. It is noted, and
        // reclaim is tried after the cluster lock is dropped.
        if (swp_tb_is_cached(w) && count == 1)
            need_reclaim = true;
        __swap_cluster_put_entry(ci, i);
    }
    if (run)
        __swap_cluster_free_entries(si, ci, run_start, run);
    swap_cluster_unlock(ci);
    if (!need_reclaim || !reclaim_cache)
        return;
    for (unsigned long o = offset; o < offset + n;) {
        int k = __try_to_reclaim_swap(si, o, TTRS_UNMAPPED | TTRS_FULL);
        if (k) {
            // The size of k is the folio's page count, whatever its sign, and the next offset is
            // the next multiple of it. At offset 18 with 16 or -16 the folio covers 16 to 31, so
            // the loop goes on at 32.
            unsigned long step = unsigned(k < 0 ? -k : k);
            o = (o / step + 1) * step;
        } else {
            o++;
        }
    }
}

void folio_put_swap(folio *f, page *pg)
{
    softleaf_t entry = folio_swap_entry(f);
    unsigned long nr = pg ? 1 : folio_nr_pages(f);
    if (pg)
        entry.val += u32(pg - &f->p);
    swap_info_struct *si = __swap_entry_to_info(entry);
    if (WARN_ON_ONCE(!si))
        return;
    // Cached folios are left alone here: a caller such as unuse_pte has the folio locked and calls
    // folio_free_swap itself afterwards.
    swap_put_entries_cluster(si, softleaf_offset(entry), unsigned(nr), false);
}

void swap_put_entries_direct(softleaf_t entry, int nr)
{
    swap_info_struct *si = get_swap_device(entry);
    if (WARN_ON_ONCE(!si))
        return;
    unsigned long offset = softleaf_offset(entry), end = offset + unsigned(nr);
    if (WARN_ON_ONCE(nr <= 0 || end > si->slot_count)) {
        put_swap_device(si);
        return;
    }
    // The helper works under one cluster's lock, so the range is split at cluster borders. If a
    // cluster had 256 slots, 10 slots from offset 250 would go as 250 to 255 and then 256 to 259.
    while (offset < end) {
        unsigned long cluster_end = min(round_down(offset, (unsigned long)SWAP_CLUSTER_SLOTS) + SWAP_CLUSTER_SLOTS, end);
        swap_put_entries_cluster(si, offset, unsigned(cluster_end - offset), true);
        offset = cluster_end;
    }
    put_swap_device(si);
}

// Takes neither a lock nor a reference, and does not read the overflow table, so the result stops
// at SWP_TB_COUNT_MAX. That is enough to tell whether the slot is referenced, as unuse_pte needs;
// swp_swapcount gives the exact number.
int __swap_count(softleaf_t entry)
{
    swap_info_struct *si = __swap_entry_to_info(entry);
    unsigned long off = softleaf_offset(entry);
    u32 w = swap_table_get(__swap_offset_to_cluster(si, off), unsigned(off % SWAP_CLUSTER_SLOTS));
    return w == SWP_TB_BAD ? 0 : int(w >> SWP_TB_COUNT_SHIFT);
}

bool swap_entry_swapped(swap_info_struct *si, softleaf_t entry)
{
    unsigned long off = softleaf_offset(entry);
    swap_cluster *ci = swap_cluster_lock(si, off);
    u32 w = ci->table ? ci->table[off % SWAP_CLUSTER_SLOTS] : 0;
    swap_cluster_unlock(ci);
    return w != SWP_TB_BAD && (w >> SWP_TB_COUNT_SHIFT) > 0;
}

int swp_swapcount(softleaf_t entry)
{
    swap_info_struct *si = get_swap_device(entry);
    if (!si)
        return 0;
    unsigned long off = softleaf_offset(entry);
    swap_cluster *ci = swap_cluster_lock(si, off);
    unsigned idx = unsigned(off % SWAP_CLUSTER_SLOTS);
    u32 w = ci->table ? ci->table[idx] : 0;
    int count = w == SWP_TB_BAD ? 0 : int(w >> SWP_TB_COUNT_SHIFT);
    // At the maximum, the true number is in the overflow table. Both are read under the same
    // cluster lock, so the count cannot move between them in the meantime.
    if (count == int(SWP_TB_COUNT_MAX))
        count = int(swap_overflow_count(ci, idx));
    swap_cluster_unlock(ci);
    put_swap_device(si);
    return count;
}

// The callers here hold the folio lock. A folio under writeback is refused because the write still
// goes to its slots, and so is one with a count on any slot, since a page table would be left
// naming a freed slot. True means the folio has left the swap cache.
bool folio_free_swap(folio *f)
{
    if (!folio_test_swapcache(f) || folio_test_writeback(f))
        return false;
    softleaf_t entry = folio_swap_entry(f);
    swap_info_struct *si = __swap_entry_to_info(entry);
    unsigned long off = softleaf_offset(entry), nr = folio_nr_pages(f);
    // The tables are read without the cluster lock; RCU keeps their memory in use as tables
    // meanwhile.
    rcu_read_lock();
    for (unsigned long i = 0; i < nr; i++) {
        u32 w = swap_table_get(__swap_offset_to_cluster(si, off + i), unsigned((off + i) % SWAP_CLUSTER_SLOTS));
        if (w >> SWP_TB_COUNT_SHIFT) {
            rcu_read_unlock();
            return false;
        }
    }
    rcu_read_unlock();
    swap_cache_del_folio(f);
    // Its contents are now only in memory.
    folio_set_dirty(f);
    return true;
}

} // namespace vorel
