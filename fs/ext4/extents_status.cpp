// The extent status cache of ext4 inodes.  Each inode keeps what is known of its logical blocks
// (written, unwritten, delayed, hole) in a tree of non-overlapping, merged entries; with
// clusters of several blocks, a second tree remembers the allocated clusters that still hold
// delayed blocks.  Entries that are not delayed are a cache: the volume's shrinker reclaims them
// round-robin over the inodes that own some, with a second chance for entries looked up since.
#include "ext4.h"

#include <vorel/bug.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/seq_file.h>
#include <vorel/shrinker.h>
#include <vorel/slab.h>
#include <vorel/timekeeping.h>

namespace vorel {

// Records the state of each inode's block ranges by clearing a range in the tree and then
// inserting its new state, both under i_es_lock held for writing. Changes that must not fail drop
// the lock when an allocation fails, allocate in a way that may sleep, and run the whole step
// again. Clearing also counts the delayed clusters it takes away, and the caller passes that count
// to the space accounting after unlocking. Lookups copy an entry out under the read lock and mark
// it referenced. Entry allocation and freeing keep the counters and the volume's inode list in
// step, and the shrinker works from these.
static kmem_cache *ext4_es_cachep;
static kmem_cache *ext4_pending_cachep;

// ---- Entries -----------------------------------------------------------------------------------

void ext4_es_store_status(extent_status *es, unsigned status)
{
    // The status shares es_pblk with the physical block, in the bits from ES_SHIFT up. Exactly one
    // type bit may be set, since the type tests and the merging rely on it; a bad status is
    // reported but still stored.
    WARN_ON_ONCE(__builtin_popcount(status & ES_TYPE_MASK) != 1);
    es->es_pblk = (u64(status) << ES_SHIFT) | (es->es_pblk & ~ES_MASK);
}

void ext4_es_store_pblock_status(extent_status *es, u64 pb, unsigned status)
{
    WARN_ON_ONCE(__builtin_popcount(status & ES_TYPE_MASK) != 1);
    // Masking pb keeps a block number with high bits set, such as a "no block" marker, from
    // spilling into the status bits.
    es->es_pblk = (u64(status) << ES_SHIFT) | (pb & ~ES_MASK);
}

static void ext4_es_set_referenced(extent_status *es) { es->es_pblk |= u64(EXTENT_STATUS_REFERENCED) << ES_SHIFT; }
static void ext4_es_clear_referenced(extent_status *es) { es->es_pblk &= ~(u64(EXTENT_STATUS_REFERENCED) << ES_SHIFT); }

// The last block of the entry, inclusive: start 10 and length 5 give 14. The check is done in 64
// bits because the 32-bit sum could wrap and hide an entry that runs past the largest block.
static u32 ext4_es_end(const extent_status *es)
{
    BUG_ON(u64(es->es_lblk) + es->es_len - 1 > u64(EXT_MAX_BLOCKS));
    return es->es_lblk + es->es_len - 1;
}

// The upper bound is computed in 64 bits so that a range ending at the top of the 32-bit block
// space does not wrap. len must not be 0: with first also 0 the bound wraps and every block would
// seem to be inside.
static bool in_range(u32 b, u32 first, u32 len) { return b >= first && u64(b) <= u64(first) + len - 1; }

static extent_status *es_of(rbtree_node *n) { return n ? rb_entry(n, &extent_status::rb_node) : nullptr; }
static pending_reservation *pr_of(rbtree_node *n) { return n ? rb_entry(n, &pending_reservation::rb_node) : nullptr; }

// While the fast commit log is replayed the cache is bypassed: changes return early and queries
// report nothing found.
static bool ext4_es_replaying(inode *inode) { return EXT4_SB(inode->i_sb)->s_mount_state & EXT4_FC_REPLAY; }

// Called with i_es_lock held for writing, after a change has fully succeeded.
// ext4_es_lookup_extent hands the number out, so a caller can tell later whether the mapping has
// changed since. Caching an extent and reclaiming entries do not advance it.
static void ext4_es_inc_seq(inode *inode)
{
    ext4_inode_info *ei = EXT4_I(inode);
    WRITE_ONCE(ei->i_es_seq, ei->i_es_seq + 1);
}

// Rounds down to the first block of the cluster, which needs a ratio that is a power of two. With
// 16 blocks per cluster, block 37 gives 32, and cluster_last gives 47.
static u32 cluster_mask(const ext4_sb_info *sbi, u32 lblk) { return lblk & ~(sbi->s_cluster_ratio - 1); }
static u32 cluster_last(const ext4_sb_info *sbi, u32 lblk) { return cluster_mask(sbi, lblk) + (sbi->s_cluster_ratio - 1); }

int ext4_init_es()
{
    // An existing cache is kept, so a second call neither leaks it nor fails.
    if (!ext4_es_cachep)
        ext4_es_cachep = kmem_cache_create("extent_status", sizeof(extent_status), 0, 0, nullptr);
    return ext4_es_cachep ? 0 : -ENOMEM;
}

void ext4_exit_es()
{
    kmem_cache_destroy(ext4_es_cachep);
    // Clearing the pointer lets a later ext4_init_es create the cache afresh.
    ext4_es_cachep = nullptr;
}

int ext4_init_pending()
{
    if (!ext4_pending_cachep)
        ext4_pending_cachep = kmem_cache_create("pending_reservation", sizeof(pending_reservation), 0, 0, nullptr);
    return ext4_pending_cachep ? 0 : -ENOMEM;
}

void ext4_exit_pending()
{
    kmem_cache_destroy(ext4_pending_cachep);
    ext4_pending_cachep = nullptr;
}

void ext4_es_init_tree(ext4_es_tree *tree)
{
    tree->root = RB_ROOT;
    tree->cache_es = nullptr;
}

void ext4_init_pending_tree(ext4_pending_tree *tree) { tree->root = RB_ROOT; }

// An entry made before the lock is taken, for a step that must not fail: zeroed, so a length of
// 0 afterwards says it was not used.
static extent_status *__es_alloc_extent(bool nofail)
{
    // The no-fail form may sleep, so it is for use before i_es_lock is taken. The atomic form is
    // the one used under the lock, and it can return null.
    return static_cast<extent_status *>(kmem_cache_zalloc(ext4_es_cachep, nofail ? GFP_KERNEL | __GFP_NOFAIL : GFP_ATOMIC));
}

static void __es_free_extent(extent_status *es) { kmem_cache_free(ext4_es_cachep, es); }

// The volume's list of inodes that own reclaimable entries.
static void ext4_es_list_add(inode *inode)
{
    ext4_inode_info *ei = EXT4_I(inode);
    ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    // This unlocked test just avoids the lock when the inode is already listed; the test that
    // decides is repeated under s_es_lock, so an inode is not linked or counted twice.
    if (!list_empty(&ei->i_es_list))
        return;
    spin_lock(&sbi->s_es_lock);
    if (list_empty(&ei->i_es_list)) {
        list_add_tail(&ei->i_es_list, &sbi->s_es_list);
        sbi->s_es_nr_inode++;
    }
    spin_unlock(&sbi->s_es_lock);
}

static void ext4_es_list_del(inode *inode)
{
    ext4_inode_info *ei = EXT4_I(inode);
    ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    spin_lock(&sbi->s_es_lock);
    if (!list_empty(&ei->i_es_list)) {
        // list_del_init leaves the node empty instead of dangling, which is what the list_empty
        // tests here and in ext4_es_list_add depend on.
        list_del_init(&ei->i_es_list);
        sbi->s_es_nr_inode--;
        WARN_ON_ONCE(sbi->s_es_nr_inode < 0);
    }
    spin_unlock(&sbi->s_es_lock);
}

// Makes an entry and accounts for it, but does not link it into the tree. A given prealloc is used
// up without fail; otherwise the allocation is atomic and null is returned with no counter
// touched.
static extent_status *ext4_es_alloc_extent(inode *inode, u32 lblk, u32 len, u64 pblk, extent_status *prealloc)
{
    extent_status *es = prealloc ? prealloc : __es_alloc_extent(false);
    if (!es)
        return nullptr;
    es->es_lblk = lblk;
    // A nonzero length also tells the owner of a preallocated entry that it now belongs to the
    // tree and must not be freed.
    es->es_len = len;
    es->es_pblk = pblk;
    ext4_inode_info *ei = EXT4_I(inode);
    ext4_es_stats *stats = &EXT4_SB(inode->i_sb)->s_es_stats;
    if (!ext4_es_must_keep(es)) {
        // The first reclaimable entry, when the count goes from 0 to 1, puts the inode on the
        // volume's list; ext4_es_free_extent takes it off when the count returns to 0.
        if (!ei->i_es_shk_nr++)
            ext4_es_list_add(inode);
        atomic64_inc(&stats->es_stats_shk_cnt);
    }
    ei->i_es_all_nr++;
    atomic64_inc(&stats->es_stats_all_cnt);
    return es;
}

// The entry must already be out of the tree. Its type must be the one it was allocated with, as
// the same test decides here which counters go down.
static void ext4_es_free_extent(inode *inode, extent_status *es)
{
    ext4_inode_info *ei = EXT4_I(inode);
    ext4_es_stats *stats = &EXT4_SB(inode->i_sb)->s_es_stats;
    ei->i_es_all_nr--;
    atomic64_dec(&stats->es_stats_all_cnt);
    if (!ext4_es_must_keep(es)) {
        BUG_ON(ei->i_es_shk_nr == 0);
        if (!--ei->i_es_shk_nr)
            ext4_es_list_del(inode);
        atomic64_dec(&stats->es_stats_shk_cnt);
    }
    __es_free_extent(es);
}

// ---- Search ------------------------------------------------------------------------------------

// The entry holding lblk, else the first one after it, else null.
static extent_status *__es_tree_search(rbtree_root *root, u32 lblk)
{
    rbtree_node *node = root->node;
    extent_status *es = nullptr;
    while (node) {
        es = es_of(node);
        if (lblk < es->es_lblk)
            node = node->left;
        else if (lblk > ext4_es_end(es))
            node = node->right;
        else
            return es;
    }
    // Without a hit the descent ends at a direct neighbour of lblk, on either side. With entries
    // 0-4 and 10-14 and lblk 7, ending at 10-14 returns it at once, while ending at 0-4 takes the
    // next entry, which is again 10-14.
    if (es && lblk < es->es_lblk)
        return es;
    if (es && lblk > ext4_es_end(es))
        return es_of(rb_next(&es->rb_node));
    // Reached only when the tree is empty.
    return nullptr;
}

// Copies to es the first matching entry that holds lblk or follows it and starts no later than
// end; a length of 0 means there was none. The copy is not cut to the range, so it may start
// before lblk or run past end. The caller holds i_es_lock.
static void __es_find_extent_range(inode *inode, bool (*match)(const extent_status *), u32 lblk, u32 end,
                                   extent_status *es)
{
    ext4_es_tree *tree = &EXT4_I(inode)->i_es_tree;
    es->es_lblk = es->es_len = 0;
    es->es_pblk = 0;
    extent_status *es1 = tree->cache_es;
    // The last entry used is tried first; the tree is searched only when it does not hold lblk.
    if (!es1 || !in_range(lblk, es1->es_lblk, es1->es_len))
        es1 = __es_tree_search(&tree->root, lblk);
    while (es1 && !match(es1)) {
        es1 = es_of(rb_next(&es1->rb_node));
        if (es1 && es1->es_lblk > end)
            es1 = nullptr;
    }
    // The search itself may land on an entry beyond end, and if that one matches, the loop never
    // compares it with end.
    if (es1 && es1->es_lblk <= end) {
        tree->cache_es = es1;
        es->es_lblk = es1->es_lblk;
        es->es_len = es1->es_len;
        es->es_pblk = es1->es_pblk;
    }
}

void ext4_es_find_extent_range(inode *inode, bool (*match)(const extent_status *), u32 lblk, u32 end,
                               extent_status *es)
{
    // A bad call is reported and leaves es as it was, unlike a search without a result, which
    // zeroes it.
    if (!es || end < lblk) {
        WARN_ON(1);
        return;
    }
    if (ext4_es_replaying(inode)) {
        es->es_lblk = es->es_len = 0;
        es->es_pblk = 0;
        return;
    }
    read_lock(&EXT4_I(inode)->i_es_lock);
    __es_find_extent_range(inode, match, lblk, end, es);
    read_unlock(&EXT4_I(inode)->i_es_lock);
}

// True when some matching entry has a block in [start, end]. The caller holds i_es_lock, as
// __revise_pending does while it is changing the trees.
static bool __es_scan_range(inode *inode, bool (*match)(const extent_status *), u32 start, u32 end)
{
    extent_status es = {};
    __es_find_extent_range(inode, match, start, end, &es);
    // The empty result must be caught here, because in_range with start 0 and length 0 would
    // answer yes.
    if (es.es_len == 0)
        return false;
    return in_range(start, es.es_lblk, es.es_len) || (start <= es.es_lblk && es.es_lblk <= end);
}

bool ext4_es_scan_range(inode *inode, bool (*match)(const extent_status *), u32 lblk, u32 end)
{
    if (ext4_es_replaying(inode))
        return false;
    read_lock(&EXT4_I(inode)->i_es_lock);
    bool ret = __es_scan_range(inode, match, lblk, end);
    read_unlock(&EXT4_I(inode)->i_es_lock);
    return ret;
}

// Widens the block to its whole cluster: with 4 blocks per cluster, block 6 checks blocks 4 to 7.
static bool __es_scan_clu(inode *inode, bool (*match)(const extent_status *), u32 lblk)
{
    ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    if (sbi->s_cluster_ratio == 1)
        return __es_scan_range(inode, match, lblk, lblk);
    return __es_scan_range(inode, match, cluster_mask(sbi, lblk), cluster_last(sbi, lblk));
}

bool ext4_es_scan_clu(inode *inode, bool (*match)(const extent_status *), u32 lblk)
{
    if (ext4_es_replaying(inode))
        return false;
    read_lock(&EXT4_I(inode)->i_es_lock);
    bool ret = __es_scan_clu(inode, match, lblk);
    read_unlock(&EXT4_I(inode)->i_es_lock);
    return ret;
}

// Returns 1 and a copy of the entry holding lblk, or 0 with es zeroed. On a hit next_lblk receives
// the start of the following entry, or 0 when there is none; on a miss next_lblk and pseq are left
// untouched, so they may be read only after a 1.
int ext4_es_lookup_extent(inode *inode, u32 lblk, u32 *next_lblk, extent_status *es, u64 *pseq)
{
    es->es_lblk = es->es_len = 0;
    es->es_pblk = 0;
    if (ext4_es_replaying(inode))
        return 0;
    ext4_inode_info *ei = EXT4_I(inode);
    ext4_es_tree *tree = &ei->i_es_tree;
    ext4_es_stats *stats = &EXT4_SB(inode->i_sb)->s_es_stats;
    read_lock(&ei->i_es_lock);
    extent_status *es1 = tree->cache_es;
    bool found = es1 && in_range(lblk, es1->es_lblk, es1->es_len);
    // Unlike __es_tree_search this descent wants an exact hit and has no use for a neighbour.
    if (!found) {
        rbtree_node *node = tree->root.node;
        while (node) {
            es1 = es_of(node);
            if (lblk < es1->es_lblk) {
                node = node->left;
            } else if (lblk > ext4_es_end(es1)) {
                node = node->right;
            } else {
                found = true;
                break;
            }
        }
    }
    if (found) {
        es->es_lblk = es1->es_lblk;
        es->es_len = es1->es_len;
        es->es_pblk = es1->es_pblk;
        // The mark earns the entry its second chance in es_do_reclaim_extents. It is set after the
        // copy was taken, so the caller's copy does not show a mark made by this very lookup.
        if (!ext4_es_is_referenced(es1))
            ext4_es_set_referenced(es1);
        atomic64_inc(&stats->es_stats_cache_hits);
        if (next_lblk) {
            extent_status *next = es_of(rb_next(&es1->rb_node));
            *next_lblk = next ? next->es_lblk : 0;
        }
        // Read under the same lock as the entry, so the number belongs to the state that was
        // copied.
        if (pseq)
            *pseq = READ_ONCE(ei->i_es_seq);
    } else {
        atomic64_inc(&stats->es_stats_cache_misses);
    }
    read_unlock(&ei->i_es_lock);
    return found ? 1 : 0;
}

// ---- Insertion ---------------------------------------------------------------------------------

static bool ext4_es_can_be_merged(const extent_status *es1, const extent_status *es2)
{
    // es1 must be the left one of the two; the order matters to the adjacency tests below.
    if (ext4_es_type(es1) != ext4_es_type(es2))
        return false;
    // Summed in 64 bits, since the merged length has to fit the 32-bit es_len.
    if (u64(es1->es_len) + es2->es_len > u64(EXT_MAX_BLOCKS)) {
        pr_warn("ES assertion failed when merging extents. The sum of lengths of es1 (%d) and es2 (%d) is bigger "
                "than allowed file size (%d)\n",
                int(es1->es_len), int(es2->es_len), int(EXT_MAX_BLOCKS));
        WARN_ON(1);
        return false;
    }
    if (u64(es1->es_lblk) + es1->es_len != es2->es_lblk)
        return false;
    // Mapped entries must also be adjacent on disk: 4 blocks at physical 100 join a right
    // neighbour at 104 but not one at 200, because one entry holds a single starting block.
    if (ext4_es_is_mapped(es1))
        return ext4_es_pblock(es1) + es1->es_len == ext4_es_pblock(es2);
    // Holes and delayed blocks have no physical place to compare, so being neighbours of one type
    // is enough.
    return ext4_es_is_hole(es1) || ext4_es_is_delayed(es1);
}

// On a merge es is freed and its left neighbour is returned, so the caller must go on with the
// returned pointer and not with es.
static extent_status *ext4_es_try_to_merge_left(inode *inode, extent_status *es)
{
    extent_status *es1 = es_of(rb_prev(&es->rb_node));
    if (es1 && ext4_es_can_be_merged(es1, es)) {
        es1->es_len += es->es_len;
        // The merged entry stays referenced if either half was, so that a recent lookup is not
        // forgotten.
        if (ext4_es_is_referenced(es))
            ext4_es_set_referenced(es1);
        rb_erase(&es->rb_node, &EXT4_I(inode)->i_es_tree.root);
        ext4_es_free_extent(inode, es);
        es = es1;
    }
    return es;
}

// Here es survives and the right neighbour is freed, the reverse of ext4_es_try_to_merge_left.
static extent_status *ext4_es_try_to_merge_right(inode *inode, extent_status *es)
{
    extent_status *es1 = es_of(rb_next(&es->rb_node));
    if (es1 && ext4_es_can_be_merged(es, es1)) {
        es->es_len += es1->es_len;
        if (ext4_es_is_referenced(es1))
            ext4_es_set_referenced(es);
        rb_erase(&es1->rb_node, &EXT4_I(inode)->i_es_tree.root);
        ext4_es_free_extent(inode, es1);
    }
    return es;
}

// Inserts newes into a range free of entries, merging it with a neighbour where it can.
static int __es_insert_extent(inode *inode, const extent_status *newes, extent_status *prealloc)
{
    ext4_es_tree *tree = &EXT4_I(inode)->i_es_tree;
    rbtree_node **p = &tree->root.node;
    rbtree_node *parent = nullptr;
    extent_status *es;
    // Both neighbours of a free slot lie on the path down to it, so testing for a merge at each
    // node on the way finds a possible partner without an extra search.
    while (*p) {
        parent = *p;
        es = es_of(parent);
        if (newes->es_lblk < es->es_lblk) {
            if (ext4_es_can_be_merged(newes, es)) {
                // The existing entry grows to the left: 8-11 at physical 108 joined by 4-7 at 104
                // becomes 4-11 at 104. Its place in the tree order is unchanged because the range
                // was free.
                es->es_lblk = newes->es_lblk;
                es->es_len += newes->es_len;
                if (ext4_es_is_mapped(es))
                    ext4_es_store_pblock(es, ext4_es_pblock(newes));
                // The new blocks may have closed the gap to the entry on the other side, which
                // then joins as well.
                es = ext4_es_try_to_merge_left(inode, es);
                goto out;
            }
            p = &(*p)->left;
        } else if (newes->es_lblk > ext4_es_end(es)) {
            if (ext4_es_can_be_merged(es, newes)) {
                es->es_len += newes->es_len;
                es = ext4_es_try_to_merge_right(inode, es);
                goto out;
            }
            p = &(*p)->right;
        } else {
            // newes starts inside an existing entry, so the caller did not clear the range first.
            BUG();
            return -EINVAL;
        }
    }
    // Only this path uses prealloc. After a merge it keeps its length of 0, and the caller frees
    // it.
    es = ext4_es_alloc_extent(inode, newes->es_lblk, newes->es_len, newes->es_pblk, prealloc);
    if (!es)
        return -ENOMEM;
    rb_link_node(&es->rb_node, parent, p);
    rb_insert_color(&es->rb_node, &tree->root);
out:
    // A merge may have freed the entry that cache_es pointed to, so the pointer is replaced on
    // every successful path.
    tree->cache_es = es;
    return 0;
}

// ---- Pending reservations ----------------------------------------------------------------------

static pending_reservation *__get_pending(inode *inode, u32 lclu)
{
    rbtree_node *node = EXT4_I(inode)->i_pending_tree.root.node;
    while (node) {
        pending_reservation *pr = pr_of(node);
        if (lclu < pr->lclu)
            node = node->left;
        else if (lclu > pr->lclu)
            node = node->right;
        else
            return pr;
    }
    return nullptr;
}

// 1 when a reservation was made, 0 when the cluster had one, -ENOMEM.
static int __insert_pending(inode *inode, u32 lblk, pending_reservation **prealloc)
{
    ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    ext4_pending_tree *tree = &EXT4_I(inode)->i_pending_tree;
    u32 lclu = u32(EXT4_B2C(sbi, lblk));
    rbtree_node **p = &tree->root.node;
    rbtree_node *parent = nullptr;
    while (*p) {
        parent = *p;
        pending_reservation *pr = pr_of(parent);
        if (lclu < pr->lclu)
            p = &(*p)->left;
        else if (lclu > pr->lclu)
            p = &(*p)->right;
        else
            return 0;
    }
    pending_reservation *pr;
    if (*prealloc) {
        // Taking the entry clears the caller's pointer; whatever is left there afterwards is
        // unused and is the caller's to free.
        pr = *prealloc;
        *prealloc = nullptr;
    } else {
        // Runs under i_es_lock, so it must not sleep. On failure the caller unlocks, preallocates
        // and tries again.
        pr = static_cast<pending_reservation *>(kmem_cache_alloc(ext4_pending_cachep, GFP_ATOMIC));
        if (!pr)
            return -ENOMEM;
    }
    pr->lclu = lclu;
    rb_link_node(&pr->rb_node, parent, p);
    rb_insert_color(&pr->rb_node, &tree->root);
    return 1;
}

// Does nothing when the cluster has no reservation, so callers need not check first. The caller
// holds i_es_lock for writing.
static void __remove_pending(inode *inode, u32 lblk)
{
    pending_reservation *pr = __get_pending(inode, u32(EXT4_B2C(EXT4_SB(inode->i_sb), lblk)));
    if (pr) {
        rb_erase(&pr->rb_node, &EXT4_I(inode)->i_pending_tree.root);
        kmem_cache_free(ext4_pending_cachep, pr);
    }
}

void ext4_remove_pending(inode *inode, u32 lblk)
{
    write_lock(&EXT4_I(inode)->i_es_lock);
    __remove_pending(inode, lblk);
    write_unlock(&EXT4_I(inode)->i_es_lock);
}

bool ext4_is_pending(inode *inode, u32 lblk)
{
    read_lock(&EXT4_I(inode)->i_es_lock);
    bool ret = __get_pending(inode, u32(EXT4_B2C(EXT4_SB(inode->i_sb), lblk))) != nullptr;
    read_unlock(&EXT4_I(inode)->i_es_lock);
    return ret;
}

// After [lblk, lblk + len) became allocated: the clusters at its ends that still hold delayed
// blocks outside the range keep a pending reservation, the others lose theirs.  The number of
// reservations made, or -ENOMEM.
static int __revise_pending(inode *inode, u32 lblk, u32 len, pending_reservation **prealloc)
{
    ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    u32 end = lblk + len - 1;
    // With 4 blocks per cluster, lblk 5 and len 6 give end 10, first 4 and last 11, so blocks 4
    // and 11 are the ones to check for delayed neighbours.
    u32 first = cluster_mask(sbi, lblk);
    u32 last = cluster_last(sbi, end);
    int ret = 0;
    // When both ends share a cluster there is at most one reservation to make, so a delayed block
    // on either side settles it. Handling the ends separately could let the second one remove what
    // the first had made.
    if (EXT4_B2C(sbi, lblk) == EXT4_B2C(sbi, end)) {
        if (first != lblk && __es_scan_range(inode, &ext4_es_is_delayed, first, lblk - 1))
            ret = __insert_pending(inode, first, prealloc);
        else if (last != end && __es_scan_range(inode, &ext4_es_is_delayed, end + 1, last))
            ret = __insert_pending(inode, last, prealloc);
        else
            __remove_pending(inode, last);
        return ret;
    }
    // The first != lblk test comes first because an aligned start has no blocks before it in the
    // cluster, and lblk - 1 would wrap at block 0.
    if (first != lblk && __es_scan_range(inode, &ext4_es_is_delayed, first, lblk - 1)) {
        ret = __insert_pending(inode, first, prealloc);
        if (ret < 0)
            return ret;
    } else {
        __remove_pending(inode, first);
    }
    if (last != end && __es_scan_range(inode, &ext4_es_is_delayed, end + 1, last)) {
        int r = __insert_pending(inode, last, prealloc);
        if (r < 0)
            return r;
        ret += r;
    } else {
        __remove_pending(inode, last);
    }
    return ret;
}

// ---- Removal -----------------------------------------------------------------------------------

// What a removal counts of the delayed blocks it takes away.
struct rsvd_count {
    // Counts clusters, or single blocks when a cluster is one block.
    int ndelayed;
    bool first_do_lblk_found;
    // The first and last delayed blocks met. get_rsvd looks around them for delayed blocks that
    // stay in the same clusters.
    u32 first_do_lblk;
    u32 last_do_lblk;
    // The entry from which get_rsvd starts looking to the left of the removed range.
    extent_status *left_es;
    // Set while a cluster, numbered lclu, has been entered but not yet counted, because the next
    // piece may lie in it too.
    bool partial;
    u32 lclu;
};

static void init_rsvd(inode *inode, u32 lblk, extent_status *es, rsvd_count *rc)
{
    rc->ndelayed = 0;
    if (EXT4_SB(inode->i_sb)->s_cluster_ratio > 1) {
        rc->first_do_lblk_found = false;
        // If the removal starts inside es, the front part of es remains and is itself the left
        // neighbour; otherwise it is the entry before. This has to be found before the tree is
        // changed.
        rc->left_es = lblk > es->es_lblk ? es : es_of(rb_prev(&es->rb_node));
        rc->partial = false;
    }
}

// Counts the clusters of the delayed piece [lblk, lblk + len) whose reservations go with it.
static void count_rsvd(inode *inode, u32 lblk, long len, const extent_status *es, rsvd_count *rc)
{
    // Blocks that are not delayed hold no reservation and add nothing.
    if (!ext4_es_is_delayed(es))
        return;
    WARN_ON(len <= 0);
    if (len <= 0)
        return;
    ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    if (sbi->s_cluster_ratio == 1) {
        rc->ndelayed += int(len);
        return;
    }
    // Worked in 64 bits, since stepping past the last cluster can exceed 32 bits. With 4 blocks
    // per cluster, piece 6-17 counts cluster 1 for blocks 6-7, then clusters 2 and 3 for 8-15, and
    // leaves cluster 4 open as partial for 16-17.
    u64 i = lblk;
    u64 end = u64(lblk) + u64(len) - 1;
    u64 ratio = sbi->s_cluster_ratio;
    if (!rc->first_do_lblk_found) {
        rc->first_do_lblk = u32(i);
        rc->first_do_lblk_found = true;
    }
    rc->last_do_lblk = u32(end);
    // The piece starts in another cluster, so nothing more can join the open one and it is counted
    // now.
    if (rc->partial && EXT4_B2C(sbi, i) != rc->lclu) {
        rc->ndelayed++;
        rc->partial = false;
    }
    // The piece starts inside a cluster and reaches its end. If that cluster was already open from
    // an earlier piece, this counts it once and closes it.
    if ((i & (ratio - 1)) != 0 && end >= (i | (ratio - 1))) {
        rc->ndelayed++;
        rc->partial = false;
        i = (i | (ratio - 1)) + 1;
    }
    if ((i & (ratio - 1)) == 0 && i <= end && end - i + 1 >= ratio) {
        u64 nclu = (end - i + 1) >> sbi->s_cluster_bits;
        rc->ndelayed += int(nclu);
        i += nclu << sbi->s_cluster_bits;
    }
    // Leftover blocks that do not finish a cluster open it without counting. Delayed pieces 4-4
    // and 6-6 in clusters of 4 thus count as one cluster, not two.
    if (!rc->partial && i <= end) {
        rc->partial = true;
        rc->lclu = u32(EXT4_B2C(sbi, i));
    }
}

// The reservations a removal releases: the counted clusters, less those still holding delayed
// blocks beside the range, plus the pending reservations of the clusters between.
static int get_rsvd(inode *inode, u32 end, extent_status *right_es, rsvd_count *rc)
{
    ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    if (sbi->s_cluster_ratio > 1) {
        // No further piece will come, so the cluster still open is counted.
        if (rc->partial)
            rc->ndelayed++;
        // Nothing delayed was removed, so first_do_lblk was never set and must not be used.
        if (rc->ndelayed == 0)
            return 0;
        // Signed 64-bit numbers, because last_lclu is lowered below and may drop from cluster 0 to
        // -1, which has to compare as less than first_lclu.
        s64 first_lclu = s64(EXT4_B2C(sbi, rc->first_do_lblk));
        s64 last_lclu = s64(EXT4_B2C(sbi, rc->last_do_lblk));
        bool left_delonly = false, right_delonly = false;
        extent_status *es = rc->left_es;
        // A delayed block left of the range in the first cluster still needs that cluster's
        // reservation. Removing 6-11 from delayed 4-11 with 4 blocks per cluster counts clusters 1
        // and 2, then takes one off for the remaining 4-5.
        while (es && ext4_es_end(es) >= cluster_mask(sbi, rc->first_do_lblk)) {
            if (ext4_es_is_delayed(es)) {
                rc->ndelayed--;
                left_delonly = true;
                break;
            }
            es = es_of(rb_prev(&es->rb_node));
        }
        // When the whole removal lies in one cluster and the left side has already kept it,
        // checking the right would take it off twice.
        if (right_es && (!left_delonly || first_lclu != last_lclu)) {
            // right_es may be the front part of a split entry, which ends before the range; the
            // piece after the range is then the next entry.
            es = end < ext4_es_end(right_es) ? right_es : es_of(rb_next(&right_es->rb_node));
            while (es && es->es_lblk <= cluster_last(sbi, rc->last_do_lblk)) {
                if (ext4_es_is_delayed(es)) {
                    rc->ndelayed--;
                    right_delonly = true;
                    break;
                }
                es = es_of(rb_next(&es->rb_node));
            }
        }
        // A cluster kept for its remaining delayed blocks must keep its pending reservation as
        // well, so it is left out of the walk below.
        if (left_delonly)
            first_lclu++;
        if (right_delonly)
            last_lclu--;
        if (first_lclu <= last_lclu) {
            ext4_pending_tree *tree = &EXT4_I(inode)->i_pending_tree;
            // The first pending cluster at or after first_lclu, then on in order.
            rbtree_node *node = tree->root.node;
            pending_reservation *pr = nullptr;
            while (node) {
                pending_reservation *p = pr_of(node);
                if (s64(p->lclu) < first_lclu) {
                    node = node->right;
                } else {
                    pr = p;
                    node = node->left;
                }
            }
            // A pending reservation marks a cluster that is already allocated and whose reserved
            // space was used at that time, so it comes off the count and is freed with the delayed
            // blocks it stood for.
            while (pr && s64(pr->lclu) <= last_lclu) {
                // The successor has to be fetched before the node is erased and freed.
                pending_reservation *next = pr_of(rb_next(&pr->rb_node));
                rc->ndelayed--;
                rb_erase(&pr->rb_node, &tree->root);
                kmem_cache_free(ext4_pending_cachep, pr);
                pr = next;
            }
        }
    }
    return rc->ndelayed;
}

// Removes [lblk, end] from the tree.  status: the types that may be removed (0: all); meeting
// another type stops with -EINVAL and a copy of the entry in res.  reserved (with delayed
// allocation): the reservations released.
static int __es_remove_extent(inode *inode, u32 lblk, u32 end, unsigned status, int *reserved, extent_status *res,
                              extent_status *prealloc)
{
    ext4_es_tree *tree = &EXT4_I(inode)->i_es_tree;
    bool count_reserved = reserved && test_opt(inode->i_sb, EXT4_MOUNT_DELALLOC);
    rsvd_count rc = {};
    // Set before any early return, so the caller finds 0 whenever nothing was counted.
    if (reserved)
        *reserved = 0;
    if (status == 0)
        status = ES_TYPE_MASK;
    extent_status *es = __es_tree_search(&tree->root, lblk);
    if (!es || es->es_lblk > end)
        return 0;
    // The first entry is checked before anything is changed, so a conflict here leaves the tree
    // untouched.
    if (!(ext4_es_type(es) & status)) {
        if (res)
            *res = *es;
        return -EINVAL;
    }
    // The entry remembered there may be freed below.
    tree->cache_es = nullptr;
    if (count_reserved)
        init_rsvd(inode, lblk, es, &rc);

    // es is cut in place, while the counting and the physical block of the right part need the old
    // values.
    extent_status orig_es = *es;
    // The blocks that stay on the left and on the right. Removing 13-15 from 10-19 gives len1 3
    // and len2 4.
    u32 len1 = lblk > es->es_lblk ? lblk - es->es_lblk : 0;
    u32 len2 = ext4_es_end(es) > end ? ext4_es_end(es) - end : 0;
    // Shortened before the right part is inserted, or the two would overlap and __es_insert_extent
    // would hit its BUG.
    if (len1 > 0)
        es->es_len = len1;
    // The removal ends inside this entry, so no later entry is affected.
    if (len2 > 0) {
        if (len1 > 0) {
            extent_status newes = {};
            newes.es_lblk = end + 1;
            newes.es_len = len2;
            u64 block = ext4_es_pblock(&orig_es);
            // In the 10-19 example the right part starts at 16, and 10 - 4 = 6 blocks are added to
            // the old physical start.
            if (ext4_es_is_mapped(&orig_es))
                block += orig_es.es_len - len2;
            ext4_es_store_pblock_status(&newes, block, ext4_es_status(&orig_es));
            int err = __es_insert_extent(inode, &newes, prealloc);
            if (err) {
                // A cache may forget the right part; a delayed entry is all there is.
                if (!ext4_es_must_keep(&newes))
                    return 0;
                // Undoing the cut gives the caller an unchanged tree to retry on, this time with a
                // preallocated entry.
                es->es_lblk = orig_es.es_lblk;
                es->es_len = orig_es.es_len;
                return err;
            }
        } else {
            // The entry keeps its tree node and only its start moves up, which cannot disturb the
            // order because the blocks passed over were its own.
            es->es_lblk = end + 1;
            es->es_len = len2;
            if (ext4_es_is_mapped(es))
                ext4_es_store_pblock(es, ext4_es_pblock(&orig_es) + orig_es.es_len - len2);
        }
        if (count_reserved)
            count_rsvd(inode, orig_es.es_lblk + len1, long(orig_es.es_len) - len1 - len2, &orig_es, &rc);
        goto out_get_reserved;
    }
    // The entry began before the range and its tail has just been cut off, so the removal goes on
    // with the next one.
    if (len1 > 0) {
        if (count_reserved)
            count_rsvd(inode, lblk, long(orig_es.es_len) - len1, &orig_es, &rc);
        es = es_of(rb_next(&es->rb_node));
    }
    while (es && ext4_es_end(es) <= end) {
        // Stops midway: the entries before this one are already gone, and reserved stays 0.
        if (!(ext4_es_type(es) & status)) {
            if (res)
                *res = *es;
            return -EINVAL;
        }
        if (count_reserved)
            count_rsvd(inode, es->es_lblk, es->es_len, es, &rc);
        extent_status *next = es_of(rb_next(&es->rb_node));
        rb_erase(&es->rb_node, &tree->root);
        ext4_es_free_extent(inode, es);
        es = next;
    }
    // The last entry sticks out past end and loses its front. With entry 18-25 and end 20, 5
    // blocks stay, starting at 21, and the physical start moves up by 8 - 5 = 3. The bound uses 64
    // bits because end + 1 may wrap.
    if (es && u64(es->es_lblk) < u64(end) + 1) {
        if (!(ext4_es_type(es) & status)) {
            if (res)
                *res = *es;
            return -EINVAL;
        }
        u32 orig_len = es->es_len;
        len1 = ext4_es_end(es) - end;
        if (count_reserved)
            count_rsvd(inode, es->es_lblk, long(orig_len) - len1, es, &rc);
        es->es_lblk = end + 1;
        es->es_len = len1;
        if (ext4_es_is_mapped(es))
            ext4_es_store_pblock(es, ext4_es_pblock(es) + orig_len - len1);
    }
out_get_reserved:
    // Counted last, when the tree shows what is left on both sides; es is the entry from which the
    // right side is searched.
    if (count_reserved)
        *reserved = get_rsvd(inode, end, es, &rc);
    return 0;
}

// ---- Public changes ----------------------------------------------------------------------------

void ext4_es_insert_extent(inode *inode, u32 lblk, u32 len, u64 pblk, unsigned status, bool delalloc_reserve_used)
{
    // Replaces whatever is known about the range. Each round of the loop either completes all
    // steps under one hold of the lock or leaves through the error label and starts over with
    // preallocated entries.
    if (ext4_es_replaying(inode) || len == 0)
        return;
    u32 end = lblk + len - 1;
    // Catches a range whose end wraps past 32 bits.
    BUG_ON(end < lblk);
    // Delayed extents go through ext4_es_insert_delayed_extent, which also takes care of their
    // pending reservations.
    if (status & EXTENT_STATUS_DELAYED) {
        WARN_ON_ONCE(1);
        return;
    }
    ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    ext4_inode_info *ei = EXT4_I(inode);
    extent_status newes = {};
    newes.es_lblk = lblk;
    newes.es_len = len;
    ext4_es_store_pblock_status(&newes, pblk, status);
    // Pending reservations matter only when a cluster can be partly delayed and the new state
    // means that its blocks are allocated.
    bool revise_pending = sbi->s_cluster_ratio > 1 && test_opt(inode->i_sb, EXT4_MOUNT_DELALLOC) &&
                          (status & (EXTENT_STATUS_WRITTEN | EXTENT_STATUS_UNWRITTEN));
    extent_status *es1 = nullptr, *es2 = nullptr;
    pending_reservation *pr = nullptr;
    int err1 = 0, err2 = 0, err3 = 0;
    int resv_used = 0, pending = 0;
    for (;;) {
        // A retry comes with entries that cannot fail to be allocated.
        if (err1 && !es1)
            es1 = __es_alloc_extent(true);
        if ((err1 || err2) && !es2)
            es2 = __es_alloc_extent(true);
        // Allocated outside the lock, since this call may sleep.
        if ((err1 || err2 || err3 < 0) && revise_pending && !pr)
            pr = static_cast<pending_reservation *>(kmem_cache_alloc(ext4_pending_cachep, GFP_KERNEL | __GFP_NOFAIL));
        // A jump to the error label skips the later steps, so results from the previous round must
        // not survive into the test at the end of the loop.
        err2 = err3 = 0;
        write_lock(&ei->i_es_lock);
        err1 = __es_remove_extent(inode, lblk, end, 0, &resv_used, nullptr, es1);
        if (err1)
            goto error;
        if (es1) {
            // Still zero length means the removal did not need it. Otherwise it is in the tree
            // now, and the pointer is simply dropped.
            if (!es1->es_len)
                __es_free_extent(es1);
            es1 = nullptr;
        }
        err2 = __es_insert_extent(inode, &newes, es2);
        // Only a cache: a range that cannot be recorded is simply not cached.
        if (err2 == -ENOMEM && !ext4_es_must_keep(&newes))
            err2 = 0;
        if (err2)
            goto error;
        if (es2) {
            if (!es2->es_len)
                __es_free_extent(es2);
            es2 = nullptr;
        }
        if (revise_pending) {
            // Must follow the removal, so that the delayed blocks it finds are ones that stay
            // beside the range.
            err3 = __revise_pending(inode, lblk, len, &pr);
            if (err3 < 0)
                goto error;
            if (pr) {
                kmem_cache_free(ext4_pending_cachep, pr);
                pr = nullptr;
            }
            pending = err3;
        }
        ext4_es_inc_seq(inode);
    error:
        write_unlock(&ei->i_es_lock);
        if (!err1 && !err2 && err3 >= 0)
            break;
    }
    // With 4 blocks per cluster and 4-7 delayed, writing 4-5 releases nothing in the removal but
    // makes a pending reservation, so 1 is used. Writing 6-7 later counts the cluster, takes it
    // off again for that pending reservation, and uses 0.
    resv_used += pending;
    // Done after the lock is dropped, with the totals of the round that succeeded.
    if (resv_used)
        ext4_da_update_reserve_space(inode, resv_used, delalloc_reserve_used);
}

void ext4_es_cache_extent(inode *inode, u32 lblk, u32 len, u64 pblk, unsigned status)
{
    // Adds knowledge without overruling any: existing entries of another type win, and i_es_seq
    // stays as it is because the mapping has not changed.
    if (ext4_es_replaying(inode) || len == 0)
        return;
    u32 end = lblk + len - 1;
    BUG_ON(end < lblk);
    extent_status newes = {};
    newes.es_lblk = lblk;
    newes.es_len = len;
    ext4_es_store_pblock_status(&newes, pblk, status);
    extent_status chkes = {};
    bool conflict = false;
    ext4_inode_info *ei = EXT4_I(inode);
    write_lock(&ei->i_es_lock);
    extent_status *es = __es_tree_search(&ei->i_es_tree.root, lblk);
    if (es && es->es_lblk <= end) {
        if (es->es_lblk <= lblk && end <= ext4_es_end(es)) {
            // Already known: the same type is nothing new, another type a conflict.
            if (ext4_es_type(es) != ext4_es_type(&newes)) {
                chkes = *es;
                conflict = true;
            }
            goto unlock;
        }
        // The range is only partly covered, so entries of the same type are cleared to let one new
        // entry span it. An entry of another type stops this, and its copy in chkes goes into the
        // warning.
        if (__es_remove_extent(inode, lblk, end, ext4_es_type(&newes), nullptr, &chkes, nullptr)) {
            conflict = true;
            goto unlock;
        }
    }
    // Insertion failures are ignored: this is only a cache.
    __es_insert_extent(inode, &newes, nullptr);
unlock:
    write_unlock(&ei->i_es_lock);
    // A hole found under delayed blocks is expected, as these have no place on disk yet. Other
    // conflicts are reported once the lock is released.
    if (conflict && !(ext4_es_is_hole(&newes) && ext4_es_is_delayed(&chkes)))
        ext4_warning_inode(inode,
                           "ES cache extent failed: add [%d,%d,%llu,0x%x] conflict with existing [%d,%d,%llu,0x%x]\n",
                           int(newes.es_lblk), int(newes.es_len), (unsigned long long)ext4_es_pblock(&newes),
                           ext4_es_status(&newes), int(chkes.es_lblk), int(chkes.es_len),
                           (unsigned long long)ext4_es_pblock(&chkes), ext4_es_status(&chkes));
}

void ext4_es_remove_extent(inode *inode, u32 lblk, u32 len)
{
    if (ext4_es_replaying(inode) || len == 0)
        return;
    u32 end = lblk + len - 1;
    BUG_ON(end < lblk);
    ext4_inode_info *ei = EXT4_I(inode);
    extent_status *es = nullptr;
    int reserved = 0;
    int err = 0;
    for (;;) {
        if (err && !es)
            es = __es_alloc_extent(true);
        write_lock(&ei->i_es_lock);
        err = __es_remove_extent(inode, lblk, end, 0, &reserved, nullptr, es);
        // Settled after each attempt, successful or not, so the spare entry is neither leaked nor
        // used twice.
        if (es) {
            if (!es->es_len)
                __es_free_extent(es);
            es = nullptr;
        }
        if (!err)
            ext4_es_inc_seq(inode);
        write_unlock(&ei->i_es_lock);
        if (!err)
            break;
    }
    // The clusters counted by the removal go back to the free space accounting, outside the lock.
    ext4_da_release_space(inode, reserved);
}

void ext4_es_insert_delayed_extent(inode *inode, u32 lblk, u32 len, bool lclu_allocated, bool end_allocated)
{
    if (ext4_es_replaying(inode) || len == 0)
        return;
    u32 end = lblk + len - 1;
    BUG_ON(end < lblk);
    ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    // If both ends lie in one cluster, lclu_allocated alone speaks for it.
    WARN_ON_ONCE(EXT4_B2C(sbi, lblk) == EXT4_B2C(sbi, end) && end_allocated);
    extent_status newes = {};
    newes.es_lblk = lblk;
    newes.es_len = len;
    ext4_es_store_pblock_status(&newes, ES_PBLK_NONE, EXTENT_STATUS_DELAYED);
    ext4_inode_info *ei = EXT4_I(inode);
    extent_status *es1 = nullptr, *es2 = nullptr;
    pending_reservation *pr1 = nullptr, *pr2 = nullptr;
    int err1 = 0, err2 = 0, err3 = 0, err4 = 0;
    for (;;) {
        if (err1 && !es1)
            es1 = __es_alloc_extent(true);
        if ((err1 || err2) && !es2)
            es2 = __es_alloc_extent(true);
        if ((err1 || err2 || err3 < 0) && lclu_allocated && !pr1)
            pr1 = static_cast<pending_reservation *>(kmem_cache_alloc(ext4_pending_cachep, GFP_KERNEL | __GFP_NOFAIL));
        // Each end that lies in an allocated cluster needs its own reservation, so a retry must
        // bring one for each.
        if ((err1 || err2 || err3 < 0 || err4 < 0) && end_allocated && !pr2)
            pr2 = static_cast<pending_reservation *>(kmem_cache_alloc(ext4_pending_cachep, GFP_KERNEL | __GFP_NOFAIL));
        err2 = err3 = err4 = 0;
        write_lock(&ei->i_es_lock);
        // Passing null for reserved skips the counting, so no reservations are released here.
        err1 = __es_remove_extent(inode, lblk, end, 0, nullptr, nullptr, es1);
        if (err1)
            goto error;
        if (es1) {
            if (!es1->es_len)
                __es_free_extent(es1);
            es1 = nullptr;
        }
        err2 = __es_insert_extent(inode, &newes, es2);
        // Unlike in ext4_es_insert_extent, running out of memory is not ignored: a delayed entry
        // is the only record of its blocks, so the step is repeated until it succeeds.
        if (err2)
            goto error;
        if (es2) {
            if (!es2->es_len)
                __es_free_extent(es2);
            es2 = nullptr;
        }
        if (lclu_allocated) {
            err3 = __insert_pending(inode, lblk, &pr1);
            if (err3 < 0)
                goto error;
            // Still set when the cluster already had a reservation and the spare was not needed.
            if (pr1) {
                kmem_cache_free(ext4_pending_cachep, pr1);
                pr1 = nullptr;
            }
        }
        if (end_allocated) {
            err4 = __insert_pending(inode, end, &pr2);
            if (err4 < 0)
                goto error;
            if (pr2) {
                kmem_cache_free(ext4_pending_cachep, pr2);
                pr2 = nullptr;
            }
        }
        ext4_es_inc_seq(inode);
    error:
        write_unlock(&ei->i_es_lock);
        if (!err1 && !err2 && err3 >= 0 && err4 >= 0)
            break;
    }
}

// ---- Reclaim -----------------------------------------------------------------------------------

// Frees the reclaimable entries from the resume block up to end while the budget lasts.  True
// when the budget ran out.
static bool es_do_reclaim_extents(ext4_inode_info *ei, u32 end, long *nr_to_scan, int *nr_shrunk)
{
    inode *inode = &ei->vfs_inode;
    ext4_es_tree *tree = &ei->i_es_tree;
    // Starts where the last scan stopped. That entry may be gone by now, in which case the next
    // one after the block is taken.
    extent_status *es = __es_tree_search(&tree->root, ei->i_es_shrink_lblk);
    if (!es)
        goto out_wrap;
    // Every entry looked at costs budget, including those that are kept, so the time spent under
    // the lock stays bounded.
    while (*nr_to_scan > 0) {
        if (es->es_lblk > end) {
            ei->i_es_shrink_lblk = end + 1;
            return false;
        }
        (*nr_to_scan)--;
        // Taken first, because es may be freed below.
        rbtree_node *node = rb_next(&es->rb_node);
        if (ext4_es_must_keep(es)) {
            // kept
        } else if (ext4_es_is_referenced(es)) {
            ext4_es_clear_referenced(es); // a second chance
        } else {
            rb_erase(&es->rb_node, &tree->root);
            ext4_es_free_extent(inode, es);
            (*nr_shrunk)++;
        }
        if (!node)
            goto out_wrap;
        es = es_of(node);
    }
    // es has not been looked at yet, so the next scan begins with it.
    ei->i_es_shrink_lblk = es->es_lblk;
    return true;
out_wrap:
    // The end of the tree was reached, so the next scan begins at block 0.
    ei->i_es_shrink_lblk = 0;
    return false;
}

static int es_reclaim_extents(ext4_inode_info *ei, long *nr_to_scan)
{
    static DEFINE_RATELIMIT_STATE(precached_rs, 5 * HZ, 10);
    inode *inode = &ei->vfs_inode;
    int nr_shrunk = 0;
    u32 start = ei->i_es_shrink_lblk;
    // Saves walking a tree in which nothing could be freed.
    if (ei->i_es_shk_nr == 0)
        return 0;
    if (test_bit(EXT4_STATE_EXT_PRECACHED, &ei->i_state_flags) && __ratelimit(&precached_rs))
        ext4_warning(inode->i_sb, "forced shrink of precached extents");
    // Goes from the resume block to the end of the tree and then, if budget is left, from block 0
    // up to the one before the start. With start 100 the second pass covers 0-99, so no entry is
    // visited twice.
    if (!es_do_reclaim_extents(ei, EXT_MAX_BLOCKS, nr_to_scan, &nr_shrunk) && start != 0)
        es_do_reclaim_extents(ei, start - 1, nr_to_scan, &nr_shrunk);
    // The remembered entry may be among those just freed.
    ei->i_es_tree.cache_es = nullptr;
    return nr_shrunk;
}

static int __es_shrink(ext4_sb_info *sbi, long nr_to_scan)
{
    ext4_es_stats *stats = &sbi->s_es_stats;
    u64 start_time = ktime_get_ns();
    int nr_shrunk = 0, nr_skipped = 0;
    bool retried = false;
retry:
    spin_lock(&sbi->s_es_lock);
    // The list is rotated and has no natural end, so the number of inodes at the start limits the
    // walk to about one round.
    for (int nr_to_walk = sbi->s_es_nr_inode; nr_to_walk > 0; nr_to_walk--) {
        if (list_empty(&sbi->s_es_list)) {
            spin_unlock(&sbi->s_es_lock);
            goto out;
        }
        ext4_inode_info *ei = list_first_entry(&sbi->s_es_list, &ext4_inode_info::i_es_list);
        // Moved before it is scanned, so the next call starts with a different inode.
        list_move_tail(&ei->i_es_list, &sbi->s_es_list);
        // Precached inodes give their entries back only when nothing else could.
        if (!retried && test_bit(EXT4_STATE_EXT_PRECACHED, &ei->i_state_flags)) {
            nr_skipped++;
            continue;
        }
        // Holders of an inode's lock run with preemption off on this one processor, so the
        // lock is always free here: taking it never waits.
        write_lock(&ei->i_es_lock);
        // Has to be released before reclaiming: freeing an inode's last reclaimable entry calls
        // ext4_es_list_del, which takes s_es_lock itself.
        spin_unlock(&sbi->s_es_lock);
        nr_shrunk += es_reclaim_extents(ei, &nr_to_scan);
        write_unlock(&ei->i_es_lock);
        // At this point neither lock is held, as the code after out expects.
        if (nr_to_scan <= 0)
            goto out;
        spin_lock(&sbi->s_es_lock);
    }
    spin_unlock(&sbi->s_es_lock);
    if (nr_shrunk == 0 && nr_skipped && !retried) {
        retried = true;
        goto retry;
    }
out:
    u64 scan_time = ktime_get_ns() - start_time;
    // A running average in which the new sample weighs a quarter: an old 400 and a new 800 give
    // (800 + 1200) / 4 = 500. While the average is 0 the sample is taken as it is.
    stats->es_stats_scan_time = stats->es_stats_scan_time ? (scan_time + 3 * stats->es_stats_scan_time) / 4 : scan_time;
    if (scan_time > stats->es_stats_max_scan_time)
        stats->es_stats_max_scan_time = scan_time;
    stats->es_stats_shrunk = stats->es_stats_shrunk ? (static_cast<unsigned long>(nr_shrunk) + 3 * stats->es_stats_shrunk) / 4
                                                    : static_cast<unsigned long>(nr_shrunk);
    return nr_shrunk;
}

static unsigned long ext4_es_count(shrinker *s, shrink_control *)
{
    ext4_sb_info *sbi = static_cast<ext4_sb_info *>(s->private_data);
    s64 nr = atomic64_read(&sbi->s_es_stats.es_stats_shk_cnt);
    // A count that is not positive is reported as 0, since a negative value would turn into a huge
    // unsigned one.
    return nr > 0 ? static_cast<unsigned long>(nr) : 0;
}

static unsigned long ext4_es_scan(shrinker *s, shrink_control *sc)
{
    ext4_sb_info *sbi = static_cast<ext4_sb_info *>(s->private_data);
    return static_cast<unsigned long>(__es_shrink(sbi, long(sc->nr_to_scan)));
}

int ext4_es_register_shrinker(ext4_sb_info *sbi)
{
    // The list, the lock and the counters must be ready before the first entry is allocated on
    // this volume, since ext4_es_alloc_extent uses them all.
    INIT_LIST_HEAD(&sbi->s_es_list);
    sbi->s_es_nr_inode = 0;
    spin_lock_init(&sbi->s_es_lock);
    ext4_es_stats *stats = &sbi->s_es_stats;
    stats->es_stats_shrunk = 0;
    atomic64_set(&stats->es_stats_cache_hits, 0);
    atomic64_set(&stats->es_stats_cache_misses, 0);
    stats->es_stats_scan_time = 0;
    stats->es_stats_max_scan_time = 0;
    atomic64_set(&stats->es_stats_all_cnt, 0);
    atomic64_set(&stats->es_stats_shk_cnt, 0);
    sbi->s_es_shrinker = shrinker_alloc(0, "ext4-es:%s", sbi->s_sb->s_id);
    if (!sbi->s_es_shrinker)
        return -ENOMEM;
    // Callbacks and private_data are filled in before registering, because the shrinker may be
    // called from then on.
    sbi->s_es_shrinker->scan_objects = ext4_es_scan;
    sbi->s_es_shrinker->count_objects = ext4_es_count;
    sbi->s_es_shrinker->private_data = sbi;
    shrinker_register(sbi->s_es_shrinker);
    return 0;
}

void ext4_es_unregister_shrinker(ext4_sb_info *sbi)
{
    shrinker_free(sbi->s_es_shrinker);
    sbi->s_es_shrinker = nullptr;
}

void ext4_clear_inode_es(inode *inode)
{
    ext4_inode_info *ei = EXT4_I(inode);
    write_lock(&ei->i_es_lock);
    ei->i_es_tree.cache_es = nullptr;
    rbtree_node *node = rb_first(&ei->i_es_tree.root);
    while (node) {
        extent_status *es = es_of(node);
        node = rb_next(node);
        // Entries that must be kept stay, so the tree may not be empty afterwards.
        if (!ext4_es_must_keep(es)) {
            rb_erase(&es->rb_node, &ei->i_es_tree.root);
            ext4_es_free_extent(inode, es);
        }
    }
    // The precached entries are gone, so the shrinker need no longer pass over this inode.
    clear_bit(EXT4_STATE_EXT_PRECACHED, &ei->i_state_flags);
    write_unlock(&ei->i_es_lock);
}

int ext4_seq_es_shrinker_info_show(seq_file *seq, void *v)
{
    // The statistics are printed once, for the start token; other positions print nothing.
    if (v != SEQ_START_TOKEN)
        return 0;
    ext4_sb_info *sbi = EXT4_SB(static_cast<super_block *>(seq->private_));
    ext4_es_stats *stats = &sbi->s_es_stats;
    int inode_cnt = 0;
    unsigned long long max_ino = 0;
    u32 max_all = 0, max_shk = 0;
    bool have_max = false;
    spin_lock(&sbi->s_es_lock);
    for (ext4_inode_info *ei : list_entries(&sbi->s_es_list, &ext4_inode_info::i_es_list)) {
        inode_cnt++;
        // Finds the listed inode with the most entries; on a tie the first one stays. The counts
        // are read without the inode's own lock, so they are a snapshot.
        if (!have_max || ei->i_es_all_nr > max_all) {
            have_max = true;
            max_ino = ei->vfs_inode.i_ino;
            max_all = ei->i_es_all_nr;
            max_shk = ei->i_es_shk_nr;
        }
    }
    spin_unlock(&sbi->s_es_lock);
    seq_printf(seq, "stats:\n  %lld objects\n  %lld reclaimable objects\n",
               (long long)atomic64_read(&stats->es_stats_all_cnt), (long long)atomic64_read(&stats->es_stats_shk_cnt));
    seq_printf(seq, "  %lld/%lld cache hits/misses\n", (long long)atomic64_read(&stats->es_stats_cache_hits),
               (long long)atomic64_read(&stats->es_stats_cache_misses));
    if (inode_cnt)
        seq_printf(seq, "  %d inodes on list\n", inode_cnt);
    // Times are kept in nanoseconds and shown in microseconds.
    seq_printf(seq, "average:\n  %llu us scan time\n", (unsigned long long)(stats->es_stats_scan_time / 1000));
    seq_printf(seq, "  %lu shrunk objects\n", stats->es_stats_shrunk);
    if (inode_cnt)
        seq_printf(seq, "maximum:\n  %llu inode (%u objects, %u reclaimable)\n  %llu us max scan time\n", max_ino,
                   max_all, max_shk, (unsigned long long)(stats->es_stats_max_scan_time / 1000));
    return 0;
}

} // namespace vorel
