// The block allocator's private records: the volume's allocator state, the buddy handle, the
// free extents and the per-call allocation context, shared by the allocator's files.
#pragma once

#include "ext4.h"

#include <vorel/err.h>
#include <vorel/list.h>
#include <vorel/mm.h>
#include <vorel/proc_fs.h>
#include <vorel/rcupdate.h>
#include <vorel/seq_file.h>
#include <vorel/workqueue.h>
#include <vorel/xarray.h>

namespace vorel {

// Tunable defaults.
constexpr unsigned MB_DEFAULT_MAX_TO_SCAN = 200;
constexpr unsigned MB_DEFAULT_MIN_TO_SCAN = 10;
constexpr unsigned MB_DEFAULT_ORDER2_REQS = 2;
constexpr unsigned MB_DEFAULT_STREAM_THRESHOLD = 16;
constexpr unsigned MB_DEFAULT_GROUP_PREALLOC = 512;
constexpr unsigned MB_DEFAULT_LINEAR_LIMIT = 4;
constexpr unsigned MB_DEFAULT_BEST_AVAIL_TRIM_ORDER = 3;
constexpr unsigned MB_NUM_ORDERS_MAX = 16 + 2;
constexpr unsigned MB_PREALLOC_LISTS = 10;

// Criteria of the group scan.
enum criteria : u8 { CR_POWER2_ALIGNED = 0, CR_GOAL_LEN_FAST, CR_BEST_AVAIL_LEN, CR_GOAL_LEN_SLOW, CR_ANY_FREE, EXT4_MB_NUM_CRS };

struct ext4_mb_stats {
    atomic_t allocated, reqs, success, ex_scanned, cr_ex_scanned[EXT4_MB_NUM_CRS], groups_scanned, goals,
        stream_goals, len_goals, breaks, two_pow_n, lost_chunks, preallocated, discarded, buddies_generated;
    atomic64_t cr_considered[EXT4_MB_NUM_CRS], cr_hits[EXT4_MB_NUM_CRS], cr_bad_suggestions[EXT4_MB_NUM_CRS],
        generation_time;
};

struct ext4_locality_group {
    mutex lg_mutex;
    list_head lg_prealloc_list[MB_PREALLOC_LISTS];
    spinlock_t lg_prealloc_lock;
};

// The volume's allocator state.
struct ext4_mb_state {
    u16 *offsets;         // buddy bitmap byte offset of each order
    u32 *maxs;            // bit count of each order
    ext4_group_info ***group_info;
    unsigned group_info_size; // entries of group_info
    unsigned num_orders;
    // Tunables.
    unsigned stats, max_to_scan, min_to_scan, order2_reqs, stream_request, group_prealloc, max_linear_groups,
        best_avail_max_trim_order, prefetch, prefetch_limit;
    unsigned long last_trim_minblks;
    u32 *stream_goals;
    unsigned stream_slots;
    ext4_locality_group *locality_groups;
    ext4_mb_stats st;
    // Freed ranges waiting for their transaction, and discard.
    list_head freed_data_list[2];
    list_head discard_list;
    spinlock_t freed_lock;
    atomic_t free_pending;
    work_item discard_work;
    atomic_t waiting_for_discard;
    kmem_cache *groupinfo_cache;
    super_block *sb;
    // Per order: the groups whose largest free order is that order, and those whose average
    // free fragment falls in it (kept only with the optimised scan).
    xarray *largest_free_orders;
    xarray *avg_fragment_size;
};

inline ext4_mb_state *EXT4_MB(super_block *sb) { return EXT4_SB(sb)->s_mb; }

struct ext4_free_extent {
    u32 fe_logical;
    s32 fe_start; // cluster within the group
    u32 fe_group;
    s32 fe_len; // clusters
};

// A loaded group: a reference on each of the buddy-cache pages holding its buddy and its in-core
// bitmap, and the addresses of the two blocks in them.
struct ext4_buddy {
    folio *bd_buddy_folio;
    u8 *bd_buddy;
    folio *bd_bitmap_folio;
    u8 *bd_bitmap;
    ext4_group_info *bd_info;
    super_block *bd_sb;
    u16 bd_blkbits;
    u32 bd_group;
};

struct ext4_prealloc_space {
    union {
        rbtree_node inode_node;
        list_head lg_list;
    } pa_node;
    list_head pa_group_list;
    list_head pa_tmp_list;
    rcu_head pa_rcu;
    spinlock_t pa_lock;
    atomic_t pa_count;
    unsigned pa_deleted;
    u64 pa_pstart;
    u32 pa_lstart;
    s32 pa_len;
    s32 pa_free;
    u16 pa_type;
    void *pa_node_lock;
    inode *pa_inode;
};
constexpr u16 MB_INODE_PA = 0;
constexpr u16 MB_GROUP_PA = 1;

constexpr u8 AC_STATUS_CONTINUE = 1, AC_STATUS_FOUND = 2, AC_STATUS_BREAK = 3;
constexpr u8 EXT4_MB_OP_ALLOC = 1, EXT4_MB_OP_PREALLOC = 2;

struct ext4_allocation_context {
    inode *ac_inode;
    super_block *ac_sb;
    ext4_free_extent ac_o_ex; // as asked
    ext4_free_extent ac_g_ex; // normalised goal
    ext4_free_extent ac_b_ex; // best found
    ext4_free_extent ac_f_ex; // final copy
    u32 ac_orig_goal_len;
    u32 ac_prefetch_grp;
    unsigned ac_prefetch_ios;
    unsigned ac_prefetch_nr;
    s32 ac_first_err;
    u32 ac_flags;
    u16 ac_groups_scanned;
    u16 ac_found;
    u16 ac_cX_found[EXT4_MB_NUM_CRS];
    u16 ac_tail;
    u16 ac_buddy;
    u8 ac_status;
    u8 ac_criteria;
    u8 ac_2order;
    u8 ac_op;
    ext4_buddy *ac_e4b;
    // The pages of the group allocated from, held until the context is released: until then
    // the extent taken is marked in the buddy but maybe not yet on disk.
    folio *ac_bitmap_folio;
    folio *ac_buddy_folio;
    ext4_prealloc_space *ac_pa;
    ext4_locality_group *ac_lg;
    // Clusters the scan saw under each criterion (for tests that follow a call's path).
    u8 ac_first_criteria;
};

// Extra references on a loaded group's two buddy-cache pages, for in-core state the disk does
// not show yet; and their release.
inline void ext4_mb_pin_buddy_folios(const ext4_buddy *e4b)
{
    folio_get(e4b->bd_buddy_folio);
    folio_get(e4b->bd_bitmap_folio);
}
inline void ext4_mb_unpin_buddy_folios(const ext4_buddy *e4b)
{
    folio_put(e4b->bd_buddy_folio);
    folio_put(e4b->bd_bitmap_folio);
}
// Drops the context's hold on the pages of the group it allocated from, if it has one.
inline void ext4_mb_ac_put_folios(ext4_allocation_context *ac)
{
    if (ac->ac_bitmap_folio)
        folio_put(ac->ac_bitmap_folio);
    if (ac->ac_buddy_folio)
        folio_put(ac->ac_buddy_folio);
    ac->ac_bitmap_folio = ac->ac_buddy_folio = nullptr;
}

// Walks over the links of a list (the _safe form allows removing the current one).
#define mb_list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define mb_list_for_each_safe(pos, n, head) for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)

// Byte-addressed bitmap helpers: bit n is bit (n mod 8) of byte (n div 8).
inline bool mb_test_bit(unsigned bit, const u8 *map) { return (map[bit >> 3] >> (bit & 7)) & 1; }
inline void mb_set_bit(unsigned bit, u8 *map) { map[bit >> 3] = u8(map[bit >> 3] | (1u << (bit & 7))); }
inline void mb_clear_bit(unsigned bit, u8 *map) { map[bit >> 3] = u8(map[bit >> 3] & ~(1u << (bit & 7))); }
void mb_set_bits(u8 *map, unsigned cur, unsigned len);
// Room for the records of ngroups groups; the record of one group from its descriptor.
int ext4_mb_alloc_groupinfo(super_block *sb, u32 ngroups);
int ext4_mb_add_groupinfo(super_block *sb, u32 group, ext4_group_desc *desc);
void mb_clear_bits(u8 *map, unsigned cur, unsigned len);
unsigned mb_find_next_zero_bit(const u8 *map, unsigned max, unsigned start);
unsigned mb_find_next_bit(const u8 *map, unsigned max, unsigned start);
unsigned mb_test_and_count(const u8 *map, unsigned start, unsigned len, bool state);

// mballoc-buddy.cpp
u8 *mb_find_buddy(ext4_buddy *e4b, int order, int *max);
int ext4_mb_init_group(super_block *sb, u32 group, gfp_t gfp);
int ext4_mb_load_buddy_gfp(super_block *sb, u32 group, ext4_buddy *e4b, gfp_t gfp);
int ext4_mb_load_buddy(super_block *sb, u32 group, ext4_buddy *e4b);
void ext4_mb_unload_buddy(ext4_buddy *e4b);
int mb_find_extent(ext4_buddy *e4b, int block, int needed, ext4_free_extent *ex);
int mb_mark_used(ext4_buddy *e4b, ext4_free_extent *ex);
void mb_free_blocks(inode *inode, ext4_buddy *e4b, int first, int count);
void ext4_mb_generate_buddy(super_block *sb, u8 *buddy, u8 *bitmap, u32 group, ext4_group_info *grp);
void ext4_mb_mark_free_simple(super_block *sb, u8 *buddy, unsigned first, int len, ext4_group_info *grp);
int mb_avg_fragment_size_order(super_block *sb, unsigned len);
extern atomic64_t ext4_mb_discard_seq;

// mballoc-scan.cpp
int ext4_mb_regular_allocator(ext4_allocation_context *ac);
bool ext4_mb_good_group(ext4_allocation_context *ac, u32 group, int cr);
void ext4_mb_use_best_found(ext4_allocation_context *ac, ext4_buddy *e4b);
u32 ext4_mb_prefetch(super_block *sb, u32 group, unsigned nr, unsigned *cnt);
void ext4_mb_prefetch_fini(super_block *sb, u32 group, unsigned nr);

// mballoc-pa.cpp
void ext4_mb_normalize_request(ext4_allocation_context *ac, ext4_allocation_request *ar);
bool ext4_mb_use_preallocated(ext4_allocation_context *ac);
void ext4_mb_new_preallocation(ext4_allocation_context *ac);
void ext4_mb_put_pa(ext4_allocation_context *ac, super_block *sb, ext4_prealloc_space *pa);
int ext4_mb_discard_preallocations(super_block *sb, int needed);
void ext4_discard_allocated_blocks(ext4_allocation_context *ac);
void ext4_mb_pa_put_free(ext4_allocation_context *ac);
void ext4_mb_release_context_pa(ext4_allocation_context *ac);
void ext4_mb_group_or_file(ext4_allocation_context *ac);
extern kmem_cache *ext4_pspace_cachep;

// mballoc.cpp: the proc files' texts (the sequence's private data is the super block).
extern const seq_operations ext4_mb_seq_groups_ops;
extern const seq_operations ext4_mb_seq_structs_summary_ops;
int ext4_seq_mb_stats_show(seq_file *m, void *v);
// inode: the inode the change is made for (none for the volume's own), whose list of metadata
// buffers takes the two buffers on a volume without a journal.
int ext4_mb_mark_context(ext4_handle *handle, super_block *sb, bool state, u32 group, s32 blkoff, s32 len,
                         int flags, s32 *ret_changed, inode *inode = nullptr);
constexpr int EXT4_MB_BITMAP_MARKED_CHECK = 0x0001;
constexpr int EXT4_MB_SYNC_UPDATE = 0x0002;
inline int fls_u32(u32 x) { return x ? 32 - __builtin_clz(x) : 0; }

// mballoc-free.cpp
struct ext4_free_data {
    list_head efd_list;
    rbtree_node efd_node;
    u32 efd_group;
    s32 efd_start_cluster;
    s32 efd_count;
    u32 efd_tid;
};
void ext4_mb_init_freed(super_block *sb);
void ext4_mb_release_freed(super_block *sb);
int ext4_mb_free_metadata(super_block *sb, ext4_buddy *e4b, ext4_free_data *new_entry);
// Defers a freed range of a group to the commit of transaction tid (the journal's path).
int ext4_mb_defer_free(super_block *sb, u32 group, s32 start, s32 count, u32 tid);

} // namespace vorel
