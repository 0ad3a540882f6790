// ext4 freeing: blocks given back by `ext4_free_blocks` are cleared on disk at once; inside a
// journal transaction they wait in their group's tree of freed ranges and their transaction's
// list until the commit makes them allocatable (and, with discard, discarded), without a journal
// they return to the buddy immediately. Also FITRIM, adding blocks to a group, and the walk over
// a group's free ranges.
#include "mballoc.h"

#include <vorel/blkdev.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/stat.h>
#include <vorel/writeback.h>

namespace vorel {

namespace {

// The slab cache is created on the first call and kept in a static for later ones. Range entries
// are both allocated from it and freed to it, so an entry must never go to a plain kfree.
kmem_cache *free_data_cache()
{
    static kmem_cache *cache;
    if (!cache)
        cache = kmem_cache_create("ext4_free_data", sizeof(ext4_free_data), 0, SLABF_RECLAIM_ACCOUNT, nullptr);
    return cache;
}

// Null maps to null, so an empty tree and the missing neighbour at either end of the tree need no
// special case in the callers.
ext4_free_data *fd_of(rbtree_node *n) { return n ? container_of(n, ext4_free_data, efd_node) : nullptr; }

// The argument order matters: a must end exactly where b begins. Starts 40 and 50 merge if a has
// 10 clusters, not with 9. Ranges of different transactions stay apart even when they touch,
// because they become allocatable at different commits.
bool can_merge(const ext4_free_data *a, const ext4_free_data *b)
{
    return a->efd_tid == b->efd_tid && a->efd_group == b->efd_group && a->efd_start_cluster + a->efd_count == b->efd_start_cluster;
}

// Removes an entry whose clusters the caller has already added to its neighbour's count, so the
// number of pending clusters does not change here. The tree is covered by the group lock, which
// the caller holds, while the transaction lists are shared by the groups and need freed_lock.
void absorb(super_block *sb, ext4_group_info *grp, ext4_free_data *gone)
{
    ext4_mb_state *mb = EXT4_MB(sb);
    spin_lock(&mb->freed_lock);
    list_del(&gone->efd_list);
    spin_unlock(&mb->freed_lock);
    rb_erase(&gone->efd_node, &grp->bb_free_root);
    kmem_cache_free(free_data_cache(), gone);
}

int ext4_issue_discard(super_block *sb, u32 block_group, s32 cluster, s32 count)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    u64 discard_block = ext4_group_first_block_no(sb, block_group) + EXT4_C2B(sbi, u64(cluster));
    u64 len = EXT4_C2B(sbi, u64(count));
    // Block numbers become 512-byte sectors: with 4 KiB blocks the shift is 12 - 9 = 3, so block
    // 100 is sector 800. The length is converted the same way.
    unsigned shift = sb->s_blocksize_bits - 9;
    return blkdev_issue_discard(sb->s_bdev, discard_block << shift, len << shift, GFP_NOFS);
}

// Trims the free runs of [start, max] of a group (group lock held); the clusters trimmed.
s32 ext4_try_to_trim_range(super_block *sb, ext4_buddy *e4b, u32 start, u32 max, u32 minblocks)
{
    // The group lock is held on entry and on return but is dropped around each discard and when
    // rescheduling, so callers must not rely on group state read before the call. The range limits
    // where a free run may begin, not where it ends: a run beginning at or before max is trimmed
    // whole, up to the group's last cluster.
    ext4_sb_info *sbi = EXT4_SB(sb);
    u32 group = e4b->bd_group;
    if (EXT4_MB_GRP_BBITMAP_CORRUPT(e4b->bd_info))
        return 0;
    u32 last = u32(sbi->s_clusters_per_group - 1);
    // The last group may be short. With one-block clusters, a volume of 100000 blocks and a group
    // starting at block 98304, 1696 clusters remain and last is 1695.
    if (group == sbi->s_groups_count - 1)
        last = u32(EXT4_B2C(sbi, ext4_blocks_count(sb) - ext4_group_first_block_no(sb, group))) - 1;
    // Both flags must be taken before start is moved up to the first free cluster, since skipping
    // clusters in use still counts as covering the group from its beginning.
    bool set_trimmed = start == 0 && max >= last;
    bool began_at_zero = start == 0;
    if (start < u32(e4b->bd_info->bb_first_free))
        start = u32(e4b->bd_info->bb_first_free);
    s32 count = 0;
    u32 free_count = 0;
    u8 *bitmap = e4b->bd_bitmap;
    while (start <= max) {
        start = mb_find_next_zero_bit(bitmap, max + 1, start);
        if (start > max)
            break;
        u32 next = mb_find_next_bit(bitmap, last + 1, start);
        // The run just found reaches the group's end, so together with a start at 0 the whole
        // group has been walked even if max lies before last.
        if (began_at_zero && next >= last)
            set_trimmed = true;
        if (next - start >= minblocks) {
            ext4_free_extent ex = {};
            ex.fe_start = s32(start);
            ex.fe_group = group;
            ex.fe_len = s32(next - start);
            // The run is marked used before the lock is dropped, so that no allocation can take
            // clusters whose contents are being discarded. After the discard it is given back
            // whatever the result was; returning before that would leave it used in the buddy
            // while free on disk.
            mb_mark_used(e4b, &ex);
            ext4_unlock_group(sb, group);
            int ret = ext4_issue_discard(sb, group, s32(start), s32(next - start));
            ext4_lock_group(sb, group);
            mb_free_blocks(nullptr, e4b, s32(start), ex.fe_len);
            // A device without discard support does not stop the walk, and its runs are still
            // counted. Other errors end it early, without setting the trimmed flag, so a later
            // FITRIM visits the group again.
            if (ret && ret != -EOPNOTSUPP)
                return count;
            count += s32(next - start);
        }
        free_count += next - start;
        // The cluster at next is in use or past the group's end, so the search can resume one
        // further on: a run from 10 to 24 gives next 25 and continues at 26.
        start = next + 1;
        if (fatal_signal_pending(current))
            return count;
        if (need_resched()) {
            ext4_unlock_group(sb, group);
            cond_resched();
            ext4_lock_group(sb, group);
        }
        // Stops when the free clusters not yet walked are too few to form a long enough run. With
        // 100 free, 90 already passed and a minimum of 20, the remaining 10 cannot qualify.
        // Leaving here still allows the group to be marked as trimmed.
        if (s32(e4b->bd_info->bb_free) - s32(free_count) < s32(minblocks))
            break;
    }
    if (set_trimmed)
        set_bit(EXT4_GROUP_INFO_WAS_TRIMMED_BIT, &e4b->bd_info->bb_state);
    return count;
}

// Takes the whole list in one step, so that commits can queue more entries while the slow discards
// run without freed_lock. From then on the entries belong to this function, which frees each one
// whether or not its range was discarded.
void ext4_discard_work(work_item *work)
{
    ext4_mb_state *mb = container_of(work, ext4_mb_state, discard_work);
    super_block *sb = mb->sb;
    LIST_HEAD(freed);
    spin_lock(&mb->freed_lock);
    list_splice_init(&mb->discard_list, &freed);
    spin_unlock(&mb->freed_lock);
    ext4_buddy e4b = {};
    bool loaded = false, failed = false;
    u32 loaded_group = 0;
    list_head *cur, *tmp;
    mb_list_for_each_safe(cur, tmp, &freed) {
        ext4_free_data *entry = container_of(cur, ext4_free_data, efd_list);
        list_del(&entry->efd_list);
        // Tested again for every entry: once the mount is no longer active, a buddy load has
        // failed or waiting_for_discard is raised, the entries are just freed, which lets the work
        // finish quickly. A skipped discard loses no space, as the clusters are already back in
        // the buddy.
        if (!failed && (sb->s_flags & SBF_ACTIVE) && !atomic_read(&mb->waiting_for_discard)) {
            // The buddy stays loaded across neighbouring entries of one group and is exchanged
            // only when the group changes.
            if (!loaded || loaded_group != entry->efd_group) {
                if (loaded)
                    ext4_mb_unload_buddy(&e4b);
                loaded = false;
                if (ext4_mb_load_buddy(sb, entry->efd_group, &e4b)) {
                    failed = true;
                } else {
                    loaded = true;
                    loaded_group = entry->efd_group;
                }
            }
            if (loaded) {
                ext4_lock_group(sb, entry->efd_group);
                // The entry only says where to look. The clusters have been allocatable since the
                // commit, so the trim goes by the current bitmap and passes over those taken
                // again. The end is inclusive: start 100 with count 8 gives 100 to 107.
                ext4_try_to_trim_range(sb, &e4b, u32(entry->efd_start_cluster),
                                       u32(entry->efd_start_cluster + entry->efd_count - 1), 1);
                ext4_unlock_group(sb, entry->efd_group);
            }
        }
        kmem_cache_free(free_data_cache(), entry);
    }
    if (loaded)
        ext4_mb_unload_buddy(&e4b);
}

} // namespace

void ext4_mb_init_freed(super_block *sb)
{
    ext4_mb_state *mb = EXT4_MB(sb);
    // The discard work receives only its work item, from which it reaches this state and then,
    // through this pointer, the superblock.
    mb->sb = sb;
    INIT_LIST_HEAD(&mb->freed_data_list[0]);
    INIT_LIST_HEAD(&mb->freed_data_list[1]);
    INIT_LIST_HEAD(&mb->discard_list);
    spin_lock_init(&mb->freed_lock);
    atomic_set(&mb->free_pending, 0);
    INIT_WORK(&mb->discard_work, ext4_discard_work);
    atomic_set(&mb->waiting_for_discard, 0);
}

void ext4_mb_release_freed(super_block *sb)
{
    ext4_mb_state *mb = EXT4_MB(sb);
    // The work uses this state and the superblock, so it has to finish before either goes away. As
    // it empties the list when it runs, anything left afterwards was queued without a work to
    // handle it.
    flush_work(&mb->discard_work);
    WARN_ON(!list_empty(&mb->discard_list));
}

// Called with the group lock held and takes ownership of new_entry: it is linked into the tree, or
// freed after being merged or refused. The caller must not touch it afterwards, whatever is
// returned.
int ext4_mb_free_metadata(super_block *sb, ext4_buddy *e4b, ext4_free_data *new_entry)
{
    ext4_group_info *db = e4b->bd_info;
    ext4_mb_state *mb = EXT4_MB(sb);
    // While frees wait for their commit the buddy shows them used and the disk free: the pages
    // stay until the tree is empty again, so that no rebuild from disk hands them out early.
    if (RB_EMPTY_ROOT(&db->bb_free_root))
        ext4_mb_pin_buddy_folios(e4b);
    // The descent keeps the ranges ordered by start cluster. It ends with parent as the last node
    // visited and n as the empty link where the new node would go. A start that falls inside a
    // waiting range is a double free and is refused before anything is counted.
    rbtree_node **n = &db->bb_free_root.node, *parent = nullptr;
    while (*n) {
        parent = *n;
        ext4_free_data *entry = fd_of(parent);
        if (new_entry->efd_start_cluster < entry->efd_start_cluster) {
            n = &(*n)->left;
        } else if (new_entry->efd_start_cluster >= entry->efd_start_cluster + entry->efd_count) {
            n = &(*n)->right;
        } else {
            ext4_grp_locked_error(sb, db->bb_group, 0,
                                  ext4_group_first_block_no(sb, db->bb_group) +
                                      EXT4_C2B(EXT4_SB(sb), u64(new_entry->efd_start_cluster)),
                                  "Block already on to-be-freed list");
            kmem_cache_free(free_data_cache(), new_entry);
            return -EEXIST;
        }
    }
    atomic_add(new_entry->efd_count, &mb->free_pending);
    ext4_free_data *entry = fd_of(parent);
    // The new range ends where the entry begins, so the entry grows downwards in place, which
    // keeps the tree's order. Waiting 50 to 59 plus new 40 to 49 becomes 40 to 59; if 30 to 39 of
    // the same transaction also waits, closing the gap joins all three and the later entry is
    // dropped.
    if (entry && can_merge(new_entry, entry)) {
        entry->efd_start_cluster = new_entry->efd_start_cluster;
        entry->efd_count += new_entry->efd_count;
        kmem_cache_free(free_data_cache(), new_entry);
        ext4_free_data *prev = fd_of(rb_prev(&entry->efd_node));
        if (prev && can_merge(prev, entry)) {
            prev->efd_count += entry->efd_count;
            absorb(sb, db, entry);
        }
        return 0;
    }
    // The mirror case: the new range continues the entry, which grows upwards and may now touch
    // its successor.
    if (entry && can_merge(entry, new_entry)) {
        entry->efd_count += new_entry->efd_count;
        kmem_cache_free(free_data_cache(), new_entry);
        ext4_free_data *next = fd_of(rb_next(&entry->efd_node));
        if (next && can_merge(entry, next)) {
            entry->efd_count += next->efd_count;
            absorb(sb, db, next);
        }
        return 0;
    }
    rb_link_node(&new_entry->efd_node, parent, n);
    rb_insert_color(&new_entry->efd_node, &db->bb_free_root);
    // The tid's lowest bit picks the list. The journal has at most one running and one committing
    // transaction, with consecutive tids, so their frees never mix: tid 7 uses list 1 while tid 8
    // uses list 0. A merged range needs no list change, since its surviving entry is already on
    // the list of the same tid.
    spin_lock(&mb->freed_lock);
    list_add_tail(&new_entry->efd_list, &mb->freed_data_list[new_entry->efd_tid & 1]);
    spin_unlock(&mb->freed_lock);
    return 0;
}

// Allocation and buddy load come before the group lock because both may sleep. The entry is freed
// here only if the load fails; after that ext4_mb_free_metadata owns it. The buddy reference can
// be dropped at the end, as a non-empty tree holds its own pin on the pages.
int ext4_mb_defer_free(super_block *sb, u32 group, s32 start, s32 count, u32 tid)
{
    ext4_free_data *entry = static_cast<ext4_free_data *>(kmem_cache_zalloc(free_data_cache(), GFP_NOFS | __GFP_NOFAIL));
    if (!entry)
        return -ENOMEM;
    entry->efd_group = group;
    entry->efd_start_cluster = start;
    entry->efd_count = count;
    entry->efd_tid = tid;
    ext4_buddy e4b;
    int err = ext4_mb_load_buddy(sb, group, &e4b);
    if (err) {
        kmem_cache_free(free_data_cache(), entry);
        return err;
    }
    ext4_lock_group(sb, group);
    err = ext4_mb_free_metadata(sb, &e4b, entry);
    ext4_unlock_group(sb, group);
    ext4_mb_unload_buddy(&e4b);
    return err;
}

// Runs once the transaction's commit makes its frees final. The first pass returns the ranges to
// the buddy, and only then are the entries handed to the discard work or freed.
void ext4_process_freed_data(super_block *sb, u32 commit_tid)
{
    ext4_mb_state *mb = EXT4_MB(sb);
    LIST_HEAD(freed);
    spin_lock(&mb->freed_lock);
    list_splice_init(&mb->freed_data_list[commit_tid & 1], &freed);
    spin_unlock(&mb->freed_lock);
    list_head *cur;
    mb_list_for_each(cur, &freed) {
        ext4_free_data *entry = container_of(cur, ext4_free_data, efd_list);
        ext4_buddy e4b;
        int err = ext4_mb_load_buddy(sb, entry->efd_group, &e4b);
        if (err)
            continue;
        atomic_sub(entry->efd_count, &mb->free_pending);
        ext4_lock_group(sb, entry->efd_group);
        // The range leaves the tree and enters the buddy under one hold of the group lock, so
        // nobody sees it in both or in neither. mb_free_blocks expects the bits to be still set,
        // which the pinned pages ensure: a bitmap rebuilt from disk would show them clear and be
        // taken for a double free.
        rb_erase(&entry->efd_node, &e4b.bd_info->bb_free_root);
        mb_free_blocks(nullptr, &e4b, entry->efd_start_cluster, entry->efd_count);
        // The group now has free space that no trim has seen, so the next FITRIM must not skip it.
        clear_bit(EXT4_GROUP_INFO_WAS_TRIMMED_BIT, &e4b.bd_info->bb_state);
        // The last waiting range is gone and the disk agrees with the buddy again, so the pin can
        // go. The pages remain usable until the unload below because e4b has its own references.
        if (RB_EMPTY_ROOT(&e4b.bd_info->bb_free_root))
            ext4_mb_unpin_buddy_folios(&e4b);
        ext4_unlock_group(sb, entry->efd_group);
        ext4_mb_unload_buddy(&e4b);
    }
    if (test_opt(sb, EXT4_MOUNT_DISCARD)) {
        spin_lock(&mb->freed_lock);
        // A list that is not empty already has a work on its way to collect it. The worker empties
        // it under the same lock, so an entry is either taken by that run or finds the list empty
        // and queues a new one.
        bool wake = list_empty(&mb->discard_list);
        list_splice_tail_init(&freed, &mb->discard_list);
        spin_unlock(&mb->freed_lock);
        if (wake)
            queue_work(system_unbound_wq, &mb->discard_work);
        return;
    }
    list_head *tmp;
    mb_list_for_each_safe(cur, tmp, &freed) {
        ext4_free_data *entry = container_of(cur, ext4_free_data, efd_list);
        list_del(&entry->efd_list);
        kmem_cache_free(free_data_cache(), entry);
    }
}

// Widens or narrows the range to whole clusters, then clears it group by group. The caller gets no
// return value: failures are reported through the filesystem's error functions and leave the rest
// of the range allocated. If only bh is given, block is taken from it.
void ext4_free_blocks(ext4_handle *handle, inode *inode, buffer_head *bh, u64 block, unsigned long count, int flags)
{
    super_block *sb = inode->i_sb;
    ext4_sb_info *sbi = EXT4_SB(sb);
    if (bh) {
        if (block)
            WARN_ON(block != bh->b_blocknr);
        else
            block = bh->b_blocknr;
    }
    // During fast-commit replay only the marking step runs; the buddy, the quota and the
    // free-cluster counter are not touched from here.
    if (sbi->s_mount_state & EXT4_FC_REPLAY) {
        u32 group, off;
        ext4_get_group_no_and_offset(sb, block, &group, &off);
        ext4_mb_mark_context(nullptr, sb, false, group, s32(off), s32(EXT4_NUM_B2C(sbi, count)),
                             EXT4_MB_BITMAP_MARKED_CHECK | EXT4_MB_SYNC_UPDATE, nullptr);
        return;
    }
    if (!(flags & EXT4_FREE_BLOCKS_VALIDATED) && !ext4_inode_block_valid(inode, block, unsigned(count))) {
        ext4_error(sb, "Freeing blocks not in datazone - block = %llu, count = %lu", (unsigned long long)block, count);
        return;
    }
    // The flag means the current block and count have been checked. Each later step that alters
    // either one clears it again, so that the range is checked anew before it is used.
    flags |= EXT4_FREE_BLOCKS_VALIDATED;
    int is_metadata = flags & EXT4_FREE_BLOCKS_METADATA;
    if (bh && (flags & EXT4_FREE_BLOCKS_FORGET)) {
        WARN_ON(count > 1);
        ext4_forget(handle, is_metadata, inode, bh, block);
    }
    // The offset of block within its cluster. With 16 blocks per cluster, block 35 and count 40
    // give 3: normally the range grows to block 32 and count 43, but if the first cluster must be
    // kept it shrinks by 13 to block 48 and count 27. Nothing is freed when the range ends within
    // that kept cluster.
    unsigned overflow = unsigned(EXT4_C2B(sbi, EXT4_B2C(sbi, block)) == block ? 0 : block - EXT4_C2B(sbi, EXT4_B2C(sbi, block)));
    if (overflow) {
        if (flags & EXT4_FREE_BLOCKS_NOFREE_FIRST_CLUSTER) {
            overflow = sbi->s_cluster_ratio - overflow;
            block += overflow;
            if (count > overflow)
                count -= overflow;
            else
                return;
        } else {
            block -= overflow;
            count += overflow;
        }
        flags &= ~EXT4_FREE_BLOCKS_VALIDATED;
    }
    // The start is aligned by now, so the remainder of count is the part in the last cluster.
    // Continuing the example, count 43 leaves 11 and is rounded up to 48, three clusters; keeping
    // the last cluster cuts it to 32 instead.
    overflow = unsigned(count & (sbi->s_cluster_ratio - 1));
    if (overflow) {
        if (flags & EXT4_FREE_BLOCKS_NOFREE_LAST_CLUSTER) {
            if (count > overflow)
                count -= overflow;
            else
                return;
        } else {
            count += sbi->s_cluster_ratio - overflow;
        }
        flags &= ~EXT4_FREE_BLOCKS_VALIDATED;
    }
    if (!bh && (flags & EXT4_FREE_BLOCKS_FORGET)) {
        for (unsigned long i = 0; i < count; i++) {
            buffer_head *tbh = __find_get_block_nonatomic(sb->s_bdev, block + i, unsigned(sb->s_blocksize));
            ext4_forget(handle, is_metadata, inode, tbh, block + i);
        }
    }
    // Clearing the clusters, one group at a time.
    for (;;) {
        if (!(flags & EXT4_FREE_BLOCKS_VALIDATED) && !ext4_inode_block_valid(inode, block, unsigned(count))) {
            ext4_error(sb, "Freeing blocks in system zone - Block = %llu, count = %lu", (unsigned long long)block,
                       count);
            return;
        }
        u32 block_group, bit;
        ext4_get_group_no_and_offset(sb, block, &block_group, &bit);
        ext4_group_info *grp = ext4_get_group_info(sb, block_group);
        // A group with a corrupt bitmap is left as it is: its clusters, and those of the range in
        // later groups, stay allocated, which wastes space but cannot give a cluster two owners.
        if (!grp || EXT4_MB_GRP_BBITMAP_CORRUPT(grp))
            return;
        unsigned long excess = 0;
        // Cuts the range at the group's end and leaves the rest for the next pass. With 32768
        // one-block clusters per group, bit 32760 and count 20 give an excess of 12, so 8 are
        // freed now.
        if (EXT4_C2B(sbi, bit) + count > sbi->s_blocks_per_group) {
            excess = (unsigned long)(EXT4_C2B(sbi, bit) + count - sbi->s_blocks_per_group);
            count -= excess;
            flags &= ~EXT4_FREE_BLOCKS_VALIDATED;
        }
        s32 count_clusters = s32(EXT4_NUM_B2C(sbi, count));
        ext4_buddy e4b;
        // The buddy has to be loaded before the disk bitmap is cleared. Built afterwards, it would
        // show the clusters free at once, ahead of the commit, and freeing them later would look
        // like a double free. A failed load also leaves the disk unchanged.
        int err = ext4_mb_load_buddy_gfp(sb, block_group, &e4b, GFP_NOFS | __GFP_NOFAIL);
        if (err) {
            ext4_std_error(sb, err);
            return;
        }
        if (!(flags & EXT4_FREE_BLOCKS_VALIDATED) && !ext4_inode_block_valid(inode, block, unsigned(count))) {
            ext4_error(sb, "Freeing blocks in system zone - Block = %llu, count = %lu", (unsigned long long)block,
                       count);
            ext4_mb_unload_buddy(&e4b);
            return;
        }
        s32 changed = 0;
        err = ext4_mb_mark_context(handle, sb, false, block_group, s32(bit), count_clusters, 0, &changed, inode);
        // An error gives up only if no bit was changed. Otherwise the disk already shows clusters
        // as free, so the in-core side has to follow, and the error is reported at the end of the
        // pass.
        if (err && changed == 0) {
            ext4_mb_unload_buddy(&e4b);
            ext4_std_error(sb, err);
            return;
        }
        // Inside a transaction, metadata and ordered or journalled data stay allocated until the
        // commit: before it, a crash would bring back the old owner of the clusters.
        if (ext4_handle_valid(handle) && (is_metadata || !ext4_should_writeback_data(inode))) {
            int derr = ext4_mb_defer_free(sb, block_group, s32(bit), count_clusters, handle->h_transaction->t_tid);
            if (derr && !err)
                err = derr;
        } else {
            // Nothing waits for a commit, so the clusters are free at once.
            if (test_opt(sb, EXT4_MOUNT_DISCARD)) {
                int derr = ext4_issue_discard(sb, block_group, s32(bit), count_clusters);
                if (derr && derr != -EOPNOTSUPP)
                    ext4_msg(sb, KERN_WARNING, "discard request in group:%u block:%d count:%lu failed with %d",
                             block_group, int(bit), count, derr);
            }
            clear_bit(EXT4_GROUP_INFO_WAS_TRIMMED_BIT, &e4b.bd_info->bb_state);
            ext4_lock_group(sb, block_group);
            mb_free_blocks(inode, &e4b, s32(bit), count_clusters);
            ext4_unlock_group(sb, block_group);
        }
        // With EXT4_FREE_BLOCKS_RERESERVE_CLUSTER neither the inode's byte count nor the
        // free-cluster counter is changed here.
        if (!(flags & EXT4_FREE_BLOCKS_RERESERVE_CLUSTER)) {
            if (!(flags & EXT4_FREE_BLOCKS_NO_QUOT_UPDATE)) {
                inode_sub_bytes(inode, loff_t(EXT4_C2B(sbi, u64(count_clusters))) << sb->s_blocksize_bits);
                __mark_inode_dirty(inode, IST_DIRTY_SYNC);
            }
            // Deferred clusters are counted as free here too, although the buddy hands them out
            // only after the commit; free_pending holds how many are in that state.
            atomic64_add(count_clusters, &sbi->s_freeclusters_counter);
        }
        ext4_mb_unload_buddy(&e4b);
        if (err)
            ext4_std_error(sb, err);
        if (!excess || err)
            return;
        block += count;
        count = excess;
        flags &= ~EXT4_FREE_BLOCKS_VALIDATED;
    }
}

// Walks the groups from the one holding start to the one holding end. On return range->len is the
// number of bytes trimmed, also when a fatal signal ended the walk early with a result of 0.
int ext4_trim_fs(super_block *sb, fstrim_range *range)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_mb_state *mb = EXT4_MB(sb);
    unsigned granularity = bdev_get_queue(sb->s_bdev)->limits.discard_granularity;
    u64 start = range->start >> sb->s_blocksize_bits;
    u64 end = start + (range->len >> sb->s_blocksize_bits) - 1;
    u64 minlen = EXT4_NUM_B2C(sbi, range->minlen >> sb->s_blocksize_bits);
    u64 trimmed = 0;
    int ret = 0;
    // The length check also protects end: a length below one block makes the subtraction above
    // yield start - 1, or wrap around when start is 0.
    if (minlen > sbi->s_clusters_per_group || start >= ext4_blocks_count(sb) || range->len < sb->s_blocksize)
        return -EINVAL;
    // Runs shorter than the device's granularity are not worth sending, so the minimum is raised
    // to it: 1 MiB with 4 KiB one-block clusters gives 256 clusters. If that exceeds a whole
    // group, no run can qualify and the call succeeds with nothing trimmed.
    if (range->minlen < granularity) {
        minlen = EXT4_NUM_B2C(sbi, granularity >> sb->s_blocksize_bits);
        if (minlen > sbi->s_clusters_per_group)
            goto out;
    }
    if (end >= ext4_blocks_count(sb))
        end = ext4_blocks_count(sb) - 1;
    if (end <= le32_to_cpu(sbi->s_es->s_first_data_block))
        goto out;
    if (start < le32_to_cpu(sbi->s_es->s_first_data_block))
        start = le32_to_cpu(sbi->s_es->s_first_data_block);
    {
        u32 group, last_group, first_cluster, last_cluster;
        ext4_get_group_no_and_offset(sb, start, &group, &first_cluster);
        ext4_get_group_no_and_offset(sb, end, &last_group, &last_cluster);
        u32 cend = u32(sbi->s_clusters_per_group - 1);
        for (; group <= last_group; group++) {
            if (fatal_signal_pending(current))
                break;
            ext4_group_info *grp = ext4_get_group_info(sb, group);
            if (!grp)
                continue;
            // bb_free is compared below before any buddy is loaded, so a group not yet built is
            // built first.
            if (EXT4_MB_GRP_NEED_INIT(grp)) {
                ret = ext4_mb_init_group(sb, group, GFP_NOFS);
                if (ret)
                    break;
            }
            if (group == last_group)
                cend = last_cluster;
            if (u64(grp->bb_free) >= minlen) {
                ext4_buddy e4b;
                ret = ext4_mb_load_buddy(sb, group, &e4b);
                if (ret) {
                    ext4_warning(sb, "Error %d loading buddy information for %u", ret, group);
                    break;
                }
                ext4_lock_group(sb, group);
                s32 cnt = 0;
                // A group already trimmed is skipped unless this call accepts shorter runs than
                // the last one did. After a trim with minimum 256, a repeat with 256 skips the
                // group, while one with 16 walks it again.
                if (!test_bit(EXT4_GROUP_INFO_WAS_TRIMMED_BIT, &grp->bb_state) || minlen < mb->last_trim_minblks)
                    cnt = ext4_try_to_trim_range(sb, &e4b, first_cluster, cend, u32(minlen));
                ext4_unlock_group(sb, group);
                ext4_mb_unload_buddy(&e4b);
                trimmed += u64(cnt);
            }
            ret = 0;
            first_cluster = 0;
        }
        // Remembered only without an error, since the groups' trimmed flags are judged against
        // this value.
        if (!ret)
            mb->last_trim_minblks = (unsigned long)minlen;
    }
out:
    range->len = EXT4_C2B(sbi, trimmed) << sb->s_blocksize_bits;
    return ret;
}

int ext4_group_add_blocks(ext4_handle *handle, super_block *sb, u64 block, unsigned long count)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    // Counts the clusters touched, not count divided by the ratio: with 16 blocks per cluster,
    // blocks 30 to 33 lie in clusters 1 and 2, giving 2. A count of 0 at the start of a cluster
    // gives 0 and returns at once.
    u64 last_cluster = EXT4_B2C(sbi, block + count - 1);
    unsigned long cluster_count = (unsigned long)(last_cluster - EXT4_B2C(sbi, block) + 1);
    if (cluster_count == 0)
        return 0;
    u32 block_group, bit;
    ext4_get_group_no_and_offset(sb, block, &block_group, &bit);
    // The range must lie within one group, because one buddy and one bitmap are updated; unlike
    // ext4_free_blocks, this function does not split it.
    if (bit + cluster_count > sbi->s_clusters_per_group) {
        ext4_warning(sb, "too many blocks added to group %u", block_group);
        return -EINVAL;
    }
    ext4_buddy e4b;
    int err = ext4_mb_load_buddy(sb, block_group, &e4b);
    if (err)
        return err;
    if (!ext4_sb_block_valid(sb, nullptr, block, unsigned(count))) {
        ext4_error(sb, "Adding blocks in system zones - Block = %llu, count = %lu", (unsigned long long)block, count);
        err = -EINVAL;
        goto out;
    }
    {
        s32 changed = 0;
        err = ext4_mb_mark_context(handle, sb, false, block_group, s32(bit), s32(cluster_count),
                                   EXT4_MB_BITMAP_MARKED_CHECK, &changed);
        // As when freeing, an error after some bits were changed does not stop the in-core update;
        // it is still reported and returned at the end.
        if (err && changed == 0)
            goto out;
        if (changed != s32(cluster_count))
            ext4_error(sb, "bit already cleared in group %u", block_group);
        ext4_lock_group(sb, block_group);
        mb_free_blocks(nullptr, &e4b, s32(bit), s32(cluster_count));
        ext4_unlock_group(sb, block_group);
        // Adds only the bits that really changed, as clusters that were free before are already in
        // the counter.
        atomic64_add(changed, &sbi->s_freeclusters_counter);
    }
out:
    ext4_mb_unload_buddy(&e4b);
    if (err)
        ext4_std_error(sb, err);
    return err;
}

// The group lock is dropped around each callback, so the callbacks may sleep, but the group can
// change between them and the result is no snapshot. The bitmap pointer stays valid because e4b
// keeps its page referenced. A non-zero callback result ends the walk and is returned.
int ext4_mballoc_query_range(super_block *sb, u32 group, s32 first, s32 end, ext4_mballoc_query_range_fn meta_formatter,
                             ext4_mballoc_query_range_fn formatter, void *priv)
{
    ext4_buddy e4b;
    int error = ext4_mb_load_buddy(sb, group, &e4b);
    if (error)
        return error;
    u8 *bitmap = e4b.bd_bitmap;
    ext4_lock_group(sb, group);
    // No cluster before bb_first_free is free, so the search can skip them. Runs are cut at end,
    // which is itself limited to the group's last cluster.
    s32 start = max(e4b.bd_info->bb_first_free, first);
    s32 maxc = s32(EXT4_SB(sb)->s_clusters_per_group) - 1;
    if (end >= maxc)
        end = maxc;
    // The skipped stretch from first up to the first free cluster is reported separately, for
    // callers that also want to hear about the space in front of the free runs.
    if (meta_formatter && start != first) {
        if (start > end)
            start = end;
        ext4_unlock_group(sb, group);
        error = meta_formatter(sb, group, first, start - first, priv);
        if (error)
            goto out_unload;
        ext4_lock_group(sb, group);
    }
    while (start <= end) {
        start = s32(mb_find_next_zero_bit(bitmap, unsigned(end + 1), unsigned(start)));
        if (start > end)
            break;
        s32 next = s32(mb_find_next_bit(bitmap, unsigned(end + 1), unsigned(start)));
        ext4_unlock_group(sb, group);
        error = formatter(sb, group, start, next - start, priv);
        if (error)
            goto out_unload;
        ext4_lock_group(sb, group);
        start = next + 1;
    }
    ext4_unlock_group(sb, group);
// The error paths jump here with the group lock already dropped for the callback, so only the
// buddy is left to release.
out_unload:
    ext4_mb_unload_buddy(&e4b);
    return error;
}

} // namespace vorel
