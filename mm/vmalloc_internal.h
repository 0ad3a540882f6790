// What the files of the kernel-virtual-area allocator share: the node of busy and lazily freed
// ranges, the purge, the vmap blocks and the deferred frees (see include/vorel/vmalloc.h).
#pragma once

#include <vorel/bitmap.h>
#include <vorel/mutex.h>
#include <vorel/rcupdate.h>
#include <vorel/spinlock.h>
#include <vorel/vmalloc.h>
#include <vorel/workqueue.h>
#include <vorel/xarray.h>

namespace vorel {

struct kmem_cache;
struct shrinker;

// Allocation flags a nested allocation inherits: the reclaim and I/O behaviour of the caller.
constexpr gfp_t GFP_RECLAIM_MASK = 0xbece0;

// ---- Nodes of the range allocator ----------------------------------------------------------------

// Ranges of exactly (index + 1) pages ready for reuse; only filled with several nodes.
constexpr unsigned MAX_VA_SIZE_PAGES = 256;

struct vmap_pool {
    list_head head;
    unsigned long len;
};

// A tree keyed by va_start and the address-ordered list beside it.
struct rb_list {
    rbtree_root root;
    list_head head;
    spinlock_t lock;
};

struct vmap_node {
    vmap_pool pool[MAX_VA_SIZE_PAGES];
    spinlock_t pool_lock;
    bool skip_populate;
    rb_list busy;
    rb_list lazy;
    list_head purge_list;
    work_item purge_work;
    unsigned long nr_purged;
};

// This build has exactly one node, and every address maps to it.
constexpr unsigned nr_vmap_nodes = 1;
extern vmap_node vmap_nodes[nr_vmap_nodes];

// The free space: a tree of free ranges keyed by start (each holding the largest free size in
// its subtree) and the address-ordered list beside it.
extern rbtree_root free_vmap_area_root;
extern list_head free_vmap_area_list;
extern mutex vmap_purge_lock;
extern bool vmap_initialized;
extern kmem_cache *vmap_area_cachep;
extern atomic_long_t vmap_lazy_nr;
// The "vmap-node" shrinker registered by vmalloc_init (NULL when it could not be allocated).
extern shrinker *vmap_node_shrinker;
// The drain of lazily freed ranges, and how many pages may wait before it is scheduled.
extern work_item drain_vmap_work;
constexpr unsigned long LAZY_MAX_PAGES = 8192;

vmap_node *addr_to_node(unsigned long addr);
unsigned int vn_decode(unsigned long flags); // the node number, or nr_vmap_nodes for none

// The busy range vm_map_ram reserved at addr (VMAP_RAM, no block, no area record), unlinked
// from its node's busy tree; NULL, with nothing changed, when there is none.
vmap_area *find_unlink_vmap_ram_area(unsigned long addr);
// The first busy record that ends above addr, over all nodes, with its node's busy lock held
// (released with spin_unlock(&(*vn)->busy.lock)); NULL with no lock held when there is none.
vmap_area *find_vmap_area_exceed_addr_lock(unsigned long addr, vmap_node **vn);
// Unlinks a busy record from its node's tree and list (a warning when it is in none).
void unlink_busy_vmap_area(vmap_area *va);
// Queues a range whose entries are already cleared for the lazy purge.
void free_vmap_area_noflush(vmap_area *va);
// Returns a busy range that was never mapped to the free space at once.
void free_vmap_area(vmap_area *va);
// The purge (the purge mutex held): flushes the kernel TLB over [start, end) widened by every
// lazily freed range, and hands those back; true when some range was purged.
bool __purge_vmap_area_lazy(unsigned long start, unsigned long end, bool full_pool_decay);

// ---- vmap blocks ----------------------------------------------------------------------------------

constexpr unsigned VMAP_BBMAP_BITS = 1024; // pages per block
constexpr unsigned long VMAP_BLOCK_SIZE = VMAP_BBMAP_BITS * 4096ul;
constexpr unsigned VMAP_MAX_ALLOC = 32;      // larger vm_map_ram requests get their own range
constexpr unsigned VMAP_PURGE_THRESHOLD = 256; // a fragmented block with fewer free pages is purged

struct vmap_block {
    spinlock_t lock;
    vmap_area *va;
    unsigned long free;  // pages never handed out, at the top of the block
    unsigned long dirty; // pages handed out and freed since
    unsigned long used_map[VMAP_BBMAP_BITS / BITS_PER_LONG];
    unsigned long dirty_min, dirty_max; // the page range not yet flushed (empty: 1024, 0)
    list_head free_list;
    rcu_head rcu;
    list_head purge;
    unsigned int cpu;
};
static_assert(sizeof(vmap_block) == 176);

// The processor's queue: blocks with never-used pages, and every block by index.
struct vmap_block_queue {
    spinlock_t lock;
    list_head free;
    xarray vmap_blocks;
};
extern vmap_block_queue vmap_block_queue_cpu;

unsigned long addr_to_vb_idx(unsigned long addr);
void vmap_block_queue_init();
// Purges every fragmented block of the free list, whatever its free count.
void purge_fragmented_blocks_allcpus();
// The alias flush: dirty block pages and lazy ranges over [start, end); flush forces a TLB
// flush of the range even when nothing was gathered.
void _vm_unmap_aliases(unsigned long start, unsigned long end, bool flush);

// ---- Deferred work of vmalloc ---------------------------------------------------------------------

void vfree_deferred_init();

} // namespace vorel
