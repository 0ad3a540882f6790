// Swap areas (mm/swapfile.cpp): the area records and their table, the clusters of slots and
// their tables of slot words (mm/swap_slots.cpp), the slot counts, the system calls that bring
// an area into use and take it out, and the services the unmapping code calls; the swap cache's
// side (mm/swap_state.cpp).
#pragma once

#include <vorel/completion.h>
#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/list.h>
#include <vorel/percpu-refcount.h>
#include <vorel/plist.h>
#include <vorel/rbtree.h>
#include <vorel/softleaf.h>
#include <vorel/spinlock_types.h>
#include <vorel/types.h>
#include <vorel/workqueue.h>

namespace vorel {

struct block_device;
struct encoded_page;
struct folio;
struct page;
struct pt_regs;
struct seq_file;
struct sysinfo_rec;
struct swap_info_struct;
struct kmem_cache;
using sector_t = u64;

// ---- areas --------------------------------------------------------------------------------

constexpr unsigned SWAP_CLUSTER_SLOTS = 256;
constexpr unsigned SWAP_HEADER_MAX_BAD = 637;
constexpr unsigned long SWAP_MAX_PAGES = 1ul << 24;

// Area flags.
constexpr u32 SWP_USED = 0x0001;
constexpr u32 SWP_WRITEOK = 0x0002;
constexpr u32 SWP_DISCARDABLE = 0x0004;
constexpr u32 SWP_SOLIDSTATE = 0x0010;
constexpr u32 SWP_BLKDEV = 0x0040;
constexpr u32 SWP_ACTIVATED = 0x0080;
constexpr u32 SWP_FS_OPS = 0x0100;
constexpr u32 SWP_AREA_DISCARD = 0x0200;
constexpr u32 SWP_PAGE_DISCARD = 0x0400;
constexpr u32 SWP_STABLE_WRITES = 0x0800;
constexpr u32 SWP_SYNCHRONOUS_IO = 0x1000;

// swapon's flag word.
constexpr u32 SWAP_FLAG_PRIO_MASK = 0x7fff;
constexpr u32 SWAP_FLAG_PREFER = 0x8000;
constexpr u32 SWAP_FLAG_DISCARD = 0x10000;
constexpr u32 SWAP_FLAG_DISCARD_ONCE = 0x20000;
constexpr u32 SWAP_FLAG_DISCARD_PAGES = 0x40000;
constexpr u32 SWAP_FLAGS_VALID = 0x7ffff;

// The off-list bit of used_slots: set while the area is not on the available list.
constexpr long SWAP_USAGE_OFFLIST_BIT = 0x40000000;

// One run of area pages contiguous on disk.
struct swap_extent {
    rbtree_node rb_node;
    u32 first_page;
    u32 page_count;
    u64 first_disk_page;
};

// Cluster states.
enum : u8 {
    CLUSTER_NONE = 0,
    CLUSTER_FREE = 1,
    CLUSTER_PARTIAL = 2,
    CLUSTER_FRAGMENT = 3,
    CLUSTER_FULL = 4,
    CLUSTER_DISCARD = 5,
};

// 256 slots of an area.  The cluster lock guards every field and the table's words.
struct swap_cluster {
    u16 used_count; // allocated or bad slots
    u8 state;
    u8 order;
    u32 *table;    // the slot words (cache "swap_table"), null while the cluster is free
    u32 *overflow; // counts above 14, one per slot, or null
    list_head link;
    spinlock lock;
};

// Slot words of a cluster's table.
constexpr u32 SWP_TB_BAD = 0xfffffff8;
constexpr unsigned SWP_TB_COUNT_SHIFT = 28;
constexpr u32 SWP_TB_COUNT_MAX = 15;
inline bool swp_tb_is_cached(u32 w) { return (w & 3) == 2; }
inline bool swp_tb_is_shadow(u32 w) { return w != SWP_TB_BAD && (w & 1); }
// A cached or swapped-out word's count field (0 for a free word); -EINVAL for a bad slot.
inline int swp_tb_get_count(u32 w) { return w == SWP_TB_BAD ? -EINVAL : int(w >> SWP_TB_COUNT_SHIFT); }

// The area record.
struct swap_info_struct {
    percpu_ref user_ref;
    u32 flags;
    s16 priority;
    plist_node active_node;
    s8 type;
    unsigned int slot_count;
    unsigned long *zero_bitmap;
    swap_cluster *clusters;
    list_head free_list, full_list, partial_list, fragment_list;
    unsigned int usable_pages;
    atomic_long_t used_slots;
    unsigned int *next_offsets; // one next offset per order (order 0 only here)
    rbtree_root extent_tree;
    block_device *device;
    struct file *file;
    completion users_gone;
    spinlock lock;            // the cluster lists
    spinlock next_offset_lock;
    work_item discard_worker, reclaim_worker;
    list_head discard_list;
    plist_node avail_node;
};

// The area table and its counters (mm/swapfile.cpp).
extern swap_info_struct *swap_info[MAX_SWAPFILES];
extern unsigned int nr_swapfiles;
extern spinlock swap_lock;
extern spinlock swap_avail_lock;
extern plist_head swap_active_head, swap_avail_head;
extern atomic_t nr_rotate_swap;

inline unsigned swap_usage_in_pages(swap_info_struct *si)
{
    return unsigned(atomic_long_read(&si->used_slots) & ~SWAP_USAGE_OFFLIST_BIT);
}

// The system calls (numbers 87 and 115).
long sys_swapon(const pt_regs *regs);
long sys_swapoff(const pt_regs *regs);
long ksys_swapon(const char *specialfile, int swap_flags);
long ksys_swapoff(const char *specialfile);

// Appends pages [first_page, first_page + page_count) at disk page first_disk_page to the area's
// extents: 1 when a record was added, 0 when the previous record grew, -ENOMEM.  Runs come in
// ascending page order, each starting where the previous one ended.
int add_swap_extent(swap_info_struct *si, unsigned long first_page, unsigned long page_count, sector_t first_disk_page);
// The extents of a swap file from its file system's block map: their number or a negative
// error; the disk span in pages through span.
int generic_swapfile_activate(swap_info_struct *si, struct file *file, sector_t *span);
// The 512-byte sector of the folio's first slot.
sector_t swap_folio_sector(folio *f);
// Free and total swap pages into the system-information record.
void si_swapinfo(sysinfo_rec *val);
// Whether less than half the swap space is free.
bool vm_swap_full();
unsigned long generic_max_swapfile_size();
unsigned long arch_max_swapfile_size();
unsigned long swapfile_maximum_size();
// The largest area in pages, stored at boot.
extern unsigned long swap_maximum_pages;

// The area of an entry by its type (no reference), or null.
swap_info_struct *__swap_entry_to_info(softleaf_t entry);
inline swap_cluster *__swap_offset_to_cluster(swap_info_struct *si, unsigned long offset)
{
    return &si->clusters[offset / SWAP_CLUSTER_SLOTS];
}
swap_cluster *swap_cluster_lock(swap_info_struct *si, unsigned long offset);
void swap_cluster_unlock(swap_cluster *ci);
// The word of slot index of a cluster (0 when it has no table).
u32 swap_table_get(swap_cluster *ci, unsigned index);
extern kmem_cache *swap_table_cachep;

// Start-up: the maximum size and the "swap_table" cache; /proc/swaps.
int swapfile_init();
int procswaps_init();

// ---- slot allocation (mm/swap_slots.cpp) --------------------------------------------------

// Reclaim flags of __try_to_reclaim_swap.
constexpr unsigned TTRS_ANYWAY = 0x1;
constexpr unsigned TTRS_UNMAPPED = 0x2;
constexpr unsigned TTRS_FULL = 0x4;

unsigned int alloc_swap_scan_cluster(swap_info_struct *si, swap_cluster *ci, folio *f, unsigned long offset);
unsigned int alloc_swap_scan_list(swap_info_struct *si, list_head *list, folio *f, bool scan_all);
swap_cluster *isolate_lock_cluster(swap_info_struct *si, list_head *list);
void relocate_cluster(swap_info_struct *si, swap_cluster *ci);
void free_cluster(swap_info_struct *si, swap_cluster *ci);
void __swap_cluster_free_entries(swap_info_struct *si, swap_cluster *ci, unsigned int index, unsigned int n);
int swap_cluster_setup_bad_slot(swap_info_struct *si, swap_cluster *clusters, unsigned long offset, bool tail);
bool swap_do_scheduled_discard(swap_info_struct *si);
void swap_discard_work(work_item *work);
void swap_reclaim_work(work_item *work);
void swap_reclaim_full_clusters(swap_info_struct *si, bool force);
int __try_to_reclaim_swap(swap_info_struct *si, unsigned long offset, unsigned long flags);
// Forgets the remembered allocation area if it is si.
void swap_forget_remembered(swap_info_struct *si);
// Puts the area on (leaves) the available list; with swapon (swapoff) also sets (clears) writable.
void add_to_avail_list(swap_info_struct *si, bool swapon);
void del_from_avail_list(swap_info_struct *si, bool swapoff);

// ---- counts ---------------------------------------------------------------------------------

int swap_retry_table_alloc(softleaf_t entry, gfp_t gfp);
int __swap_count(softleaf_t entry);
bool swap_entry_swapped(swap_info_struct *si, softleaf_t entry);
int swp_swapcount(softleaf_t entry);
// The overflow count of a slot (0 without an overflow table).
u32 swap_overflow_count(swap_cluster *ci, unsigned index);

// Guards the list of address spaces that hold swap entries (from init_mm.mmlist).
extern struct spinlock mmlist_lock;

// Lowers by one the counts of nr consecutive swap entries from entry, referenced directly
// from page tables, freeing the slots nothing refers to any more; an entry of no area, or a
// range past its end, warns once and does nothing.
void swap_put_entries_direct(softleaf_t entry, int nr);
// Raises by one the count of the swap entry a copied page-table entry names: 0, -ENOMEM (an
// overflow table could not be had without sleeping: swap_retry_table_alloc, then again), or
// -EINVAL for an entry of no area.
int swap_dup_entry_direct(softleaf_t entry);
// Drops the references of an array of encoded page pointers (an entry with bit 1 is followed
// by one holding its count), after freeing their unneeded swap-cache copies.
// The swap-cache folio's slot counts: raised (lowered) by one for the page, or for every page
// of the folio when page is null; 0 or -ENOMEM.
int folio_dup_swap(folio *f, page *pg);
void folio_put_swap(folio *f, page *pg);
void free_pages_and_swap_cache(encoded_page **pages, int nr);

// The swap area of an entry with a user reference that keeps swapoff from freeing it, or null
// (no such area, or the area is being removed); put_swap_device drops the reference.
swap_info_struct *get_swap_device(softleaf_t entry);
void put_swap_device(swap_info_struct *si);

// Swap slots for the locked anonymous folio, which enters the swap cache: 0, -EAGAIN for a
// large folio (split it first), or -ENOMEM when no slot is free.
int folio_alloc_swap(folio *f);
// Frees the slots of a locked swap-cache folio that no page table names any more, the folio
// leaving the swap cache: true when done; false for a folio outside the swap cache or whose
// slots are still in use (mm/swapfile.cpp).
bool folio_free_swap(folio *f);

// The swap cache (mm/swap_state.cpp).  The folio cached for the entry with a reference, or
// null.
folio *swap_cache_get_folio(softleaf_t entry);
// Starts the read of the entry into a new swap-cache folio (under the caller's plug, may be
// null) and returns it with a reference; the folio already cached, or null when the entry's
// area is gone or no folio can be had.
struct swap_iocb;
folio *read_swap_cache_async(softleaf_t entry, gfp_t gfp, swap_iocb **plug);
// The cluster of entry locked: its slot words become cached words of the folio (counts kept);
// the folio gets a reference per slot, the swap-cache flag and the entry.
void __swap_cache_add_folio(swap_cluster *ci, folio *f, softleaf_t entry);
// The cluster locked: the folio leaves the cache; slots without a count are freed, the others
// keep their counts.  The caller drops the folio's cache references.
void __swap_cache_del_folio(swap_cluster *ci, folio *f, softleaf_t entry);
// The above under the cluster lock, then the references dropped.
void swap_cache_del_folio(folio *f);

} // namespace vorel
