// The extent status cache of ext4 inodes: per inode, a red-black tree of non-overlapping ranges
// of logical blocks known to be written, unwritten, delayed or holes, and (for volumes whose
// clusters hold several blocks) a tree of clusters with pending reservations; per volume, the
// list of inodes with reclaimable entries, the shrinker that reclaims them and its statistics.
#pragma once

#include <vorel/atomic64.h>
#include <vorel/list.h>
#include <vorel/rbtree.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>

namespace vorel {

struct inode;
struct seq_file;
struct shrinker;
struct ext4_sb_info;

// Status bits, kept in the top five bits of an entry's physical block word.
constexpr unsigned ES_SHIFT = 59;
constexpr u64 ES_MASK = ~((u64(1) << ES_SHIFT) - 1);
constexpr unsigned EXTENT_STATUS_WRITTEN = 0x01;
constexpr unsigned EXTENT_STATUS_UNWRITTEN = 0x02;
constexpr unsigned EXTENT_STATUS_DELAYED = 0x04;
constexpr unsigned EXTENT_STATUS_HOLE = 0x08;
constexpr unsigned EXTENT_STATUS_REFERENCED = 0x10;
constexpr unsigned ES_TYPE_MASK = EXTENT_STATUS_WRITTEN | EXTENT_STATUS_UNWRITTEN | EXTENT_STATUS_DELAYED | EXTENT_STATUS_HOLE;
// The physical block of delayed and hole entries: no block.
constexpr u64 ES_PBLK_NONE = ~ES_MASK;

// Inode state bit: every leaf of the inode's tree has been read into the cache.
constexpr unsigned EXT4_STATE_EXT_PRECACHED = 7;

struct extent_status {
    rbtree_node rb_node;
    u32 es_lblk; // first logical block
    u32 es_len;  // blocks, never 0 in a tree
    u64 es_pblk; // physical block (bits 0-58) and status (bits 59-63)
};

struct ext4_es_tree {
    rbtree_root root;
    extent_status *cache_es; // the entry found last, or null
};

struct pending_reservation {
    rbtree_node rb_node;
    u32 lclu;
};

struct ext4_pending_tree {
    rbtree_root root;
};

// A volume's cache statistics (plain 64-bit atomics: exact at every read on one processor).
struct ext4_es_stats {
    unsigned long es_stats_shrunk; // running average of entries freed per scan
    atomic64_t es_stats_cache_hits;
    atomic64_t es_stats_cache_misses;
    u64 es_stats_scan_time; // running average, nanoseconds
    u64 es_stats_max_scan_time;
    atomic64_t es_stats_all_cnt;
    atomic64_t es_stats_shk_cnt;
};

inline unsigned ext4_es_status(const extent_status *es) { return unsigned(es->es_pblk >> ES_SHIFT); }
inline unsigned ext4_es_type(const extent_status *es) { return ext4_es_status(es) & ES_TYPE_MASK; }
inline bool ext4_es_is_written(const extent_status *es) { return ext4_es_type(es) & EXTENT_STATUS_WRITTEN; }
inline bool ext4_es_is_unwritten(const extent_status *es) { return ext4_es_type(es) & EXTENT_STATUS_UNWRITTEN; }
inline bool ext4_es_is_delayed(const extent_status *es) { return ext4_es_type(es) & EXTENT_STATUS_DELAYED; }
inline bool ext4_es_is_hole(const extent_status *es) { return ext4_es_type(es) & EXTENT_STATUS_HOLE; }
inline bool ext4_es_is_mapped(const extent_status *es) { return ext4_es_is_written(es) || ext4_es_is_unwritten(es); }
inline bool ext4_es_is_referenced(const extent_status *es) { return ext4_es_status(es) & EXTENT_STATUS_REFERENCED; }
// Delayed entries are the only record of their blocks: never reclaimed.
inline bool ext4_es_must_keep(const extent_status *es) { return ext4_es_is_delayed(es); }
inline u64 ext4_es_pblock(const extent_status *es) { return es->es_pblk & ~ES_MASK; }
inline void ext4_es_store_pblock(extent_status *es, u64 pb) { es->es_pblk = (pb & ~ES_MASK) | (es->es_pblk & ES_MASK); }
void ext4_es_store_status(extent_status *es, unsigned status);
void ext4_es_store_pblock_status(extent_status *es, u64 pb, unsigned status);

int ext4_init_es();
void ext4_exit_es();
int ext4_init_pending();
void ext4_exit_pending();

void ext4_es_init_tree(ext4_es_tree *tree);
void ext4_init_pending_tree(ext4_pending_tree *tree);

int ext4_es_lookup_extent(inode *inode, u32 lblk, u32 *next_lblk, extent_status *es, u64 *pseq);
void ext4_es_find_extent_range(inode *inode, bool (*match)(const extent_status *), u32 lblk, u32 end,
                               extent_status *es);
bool ext4_es_scan_range(inode *inode, bool (*match)(const extent_status *), u32 lblk, u32 end);
bool ext4_es_scan_clu(inode *inode, bool (*match)(const extent_status *), u32 lblk);
void ext4_es_insert_extent(inode *inode, u32 lblk, u32 len, u64 pblk, unsigned status, bool delalloc_reserve_used);
void ext4_es_cache_extent(inode *inode, u32 lblk, u32 len, u64 pblk, unsigned status);
void ext4_es_remove_extent(inode *inode, u32 lblk, u32 len);
void ext4_es_insert_delayed_extent(inode *inode, u32 lblk, u32 len, bool lclu_allocated, bool end_allocated);
bool ext4_is_pending(inode *inode, u32 lblk);
void ext4_remove_pending(inode *inode, u32 lblk);

int ext4_es_register_shrinker(ext4_sb_info *sbi);
void ext4_es_unregister_shrinker(ext4_sb_info *sbi);
void ext4_clear_inode_es(inode *inode);
int ext4_seq_es_shrinker_info_show(seq_file *seq, void *v);

} // namespace vorel
