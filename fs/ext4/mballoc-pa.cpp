// ext4 preallocation and request normalisation: data requests are enlarged to a window chosen by
// the file's size before the search, and the surplus of what is found is kept as a preallocation:
// per inode (files open for writing or growing, keyed by logical block) or in the per-processor
// locality group (small files, placed one after the other). Using, creating, re-filing,
// releasing and discarding them.
#include "mballoc.h"

#include <vorel/delay.h>
#include <vorel/dump_stack.h>
#include <vorel/printk.h>
#include <vorel/slab.h>

namespace vorel {

namespace {

// A null node gives a null preallocation, so the results of rb_prev and rb_next can be passed
// straight in at either end of the tree.
ext4_prealloc_space *pa_of(rbtree_node *n) { return n ? container_of(n, ext4_prealloc_space, pa_node.inode_node) : nullptr; }

// Both ends are exclusive. pa_len counts clusters while the starts count blocks, hence the
// conversion: with 16 blocks per cluster, a start of 1000 and a pa_len of 4 end at 1064.
u64 pa_pend(ext4_sb_info *sbi, const ext4_prealloc_space *pa) { return pa->pa_pstart + EXT4_C2B(sbi, u64(pa->pa_len)); }
u32 pa_lend(ext4_sb_info *sbi, const ext4_prealloc_space *pa) { return pa->pa_lstart + u32(EXT4_C2B(sbi, u64(pa->pa_len))); }

// Called with pa_lock held. Setting pa_deleted claims the entry: the caller that sets it must
// unlink and free it, and the other paths skip it or wait for it to go.
void ext4_mb_mark_pa_deleted(super_block *sb, ext4_prealloc_space *pa)
{
    if (pa->pa_deleted) {
        ext4_warning(sb, "deleted pa, type:%d, pblk:%llu, lblk:%u, len:%d\n", pa->pa_type,
                     (unsigned long long)pa->pa_pstart, pa->pa_lstart, pa->pa_len);
        return;
    }
    // The early return above keeps i_prealloc_active from being decremented twice for one entry.
    // The matching increment is at the end of ext4_mb_new_preallocation.
    pa->pa_deleted = 1;
    if (pa->pa_type == MB_INODE_PA)
        atomic_dec(&EXT4_I(pa->pa_inode)->i_prealloc_active);
}

void ext4_mb_pa_callback(rcu_head *head)
{
    ext4_prealloc_space *pa = container_of(head, ext4_prealloc_space, pa_rcu);
    kmem_cache_free(ext4_pspace_cachep, pa);
}

// Locality-group entries go through here because ext4_mb_use_preallocated walks their lists under
// rcu_read_lock alone. Inode entries are reached under i_prealloc_lock and are freed directly once
// erased from the tree.
void ext4_mb_pa_free(ext4_prealloc_space *pa) { call_rcu(&pa->pa_rcu, ext4_mb_pa_callback); }

// The last node met walking toward logical block L, and the left and right candidates of L.
void pa_neighbours(rbtree_root *root, u32 L, ext4_prealloc_space **left, ext4_prealloc_space **right)
{
    rbtree_node *n = root->node, *last = nullptr;
    while (n) {
        last = n;
        n = L < pa_of(n)->pa_lstart ? n->left : n->right;
    }
    *left = *right = nullptr;
    // An empty tree leaves both candidates null.
    if (!last)
        return;
    // The last node of the descent is next to L in key order, so the other neighbour is one step
    // away. With starts 0, 100 (root) and 200 and L = 150, the walk ends at 200: right is 200 and
    // left is 100.
    if (pa_of(last)->pa_lstart < L) {
        *left = pa_of(last);
        *right = pa_of(rb_next(last));
    } else {
        *right = pa_of(last);
        *left = pa_of(rb_prev(last));
    }
}

// Shrinks the half-open logical window to the gap between the nearest live preallocations, so that
// the new one does not overlap them. A window of 0 to 512 around block 100, with a left entry
// ending at 64 and a right one starting at 256, becomes 64 to 256.
void ext4_mb_pa_adjust_overlap(ext4_allocation_context *ac, u32 *start, u32 *end)
{
    ext4_inode_info *ei = EXT4_I(ac->ac_inode);
    ext4_sb_info *sbi = EXT4_SB(ac->ac_sb);
    u32 new_start = *start, new_end = *end;
    read_lock(&ei->i_prealloc_lock);
    ext4_prealloc_space *left, *right;
    pa_neighbours(&ei->i_prealloc_node, ac->ac_o_ex.fe_logical, &left, &right);
    // Entries marked deleted stay in the tree until their owner erases them. They no longer
    // reserve anything, so the search steps past them in both directions.
    while (left && left->pa_deleted)
        left = pa_of(rb_prev(&left->pa_node.inode_node));
    while (right && right->pa_deleted)
        right = pa_of(rb_next(&right->pa_node.inode_node));
    if (left) {
        u32 left_end = pa_lend(sbi, left);
        if (left_end > new_start)
            new_start = left_end;
    }
    if (right && right->pa_lstart < new_end)
        new_end = right->pa_lstart;
    read_unlock(&ei->i_prealloc_lock);
    *start = new_start;
    *end = new_end;
}

// Serves the request from the middle of an inode preallocation at the same distance from the start
// physically as logically. The caller holds pa_lock, or the entry is not yet reachable by others.
// pa_pstart and pa_len stay fixed here and only pa_free falls.
void ext4_mb_use_inode_pa(ext4_allocation_context *ac, ext4_prealloc_space *pa)
{
    ext4_sb_info *sbi = EXT4_SB(ac->ac_sb);
    u64 start = pa->pa_pstart + (ac->ac_o_ex.fe_logical - pa->pa_lstart);
    // The grant stops at the end of the preallocation and may be shorter than asked. With lstart
    // 100, pstart 5000, length 50 and one block per cluster, a request for 20 at block 140 gets
    // 5040 to 5050, which is 10.
    u64 end = min_t<u64>(pa_pend(sbi, pa), start + EXT4_C2B(sbi, u64(ac->ac_o_ex.fe_len)));
    s32 len = s32(EXT4_NUM_B2C(sbi, end - start));
    u32 g, off;
    ext4_get_group_no_and_offset(ac->ac_sb, start, &g, &off);
    ac->ac_b_ex.fe_group = g;
    ac->ac_b_ex.fe_start = s32(off);
    ac->ac_b_ex.fe_len = len;
    ac->ac_status = AC_STATUS_FOUND;
    ac->ac_pa = pa;
    pa->pa_free -= len;
}

// Grants the front of a locality-group preallocation. Nothing is deducted here:
// ext4_mb_release_context_pa moves the start and lowers the counts once the allocation is
// finished, so until then pa_free still includes the granted clusters.
void ext4_mb_use_group_pa(ext4_allocation_context *ac, ext4_prealloc_space *pa)
{
    u32 g, off;
    ext4_get_group_no_and_offset(ac->ac_sb, pa->pa_pstart, &g, &off);
    ac->ac_b_ex.fe_group = g;
    ac->ac_b_ex.fe_start = s32(off);
    ac->ac_b_ex.fe_len = ac->ac_o_ex.fe_len;
    ac->ac_status = AC_STATUS_FOUND;
    ac->ac_pa = pa;
}

// Returns the clusters of an inode preallocation that are still clear on disk to the buddy.
int ext4_mb_release_inode_pa(ext4_buddy *e4b, buffer_head *bitmap_bh, ext4_prealloc_space *pa)
{
    super_block *sb = e4b->bd_sb;
    ext4_sb_info *sbi = EXT4_SB(sb);
    u32 group, bit;
    // The group lock is held by the callers. The buddy already counts the whole range as taken,
    // while the on-disk bitmap has bits set only for the parts really used, so the clear runs are
    // what must go back.
    ext4_get_group_no_and_offset(sb, pa->pa_pstart, &group, &bit);
    unsigned end = bit + unsigned(pa->pa_len);
    const u8 *map = reinterpret_cast<const u8 *>(bitmap_bh->b_data);
    unsigned free = 0;
    while (bit < end) {
        bit = mb_find_next_zero_bit(map, end, bit);
        if (bit >= end)
            break;
        // Finds the end of the clear run. For bits 100 to 110 with 100 to 103 set on disk, the run
        // starts at 104 and ends at 110, so 6 clusters are freed.
        unsigned next = mb_find_next_bit(map, end, bit);
        free += next - bit;
        mb_free_blocks(pa->pa_inode, e4b, int(bit), int(next - bit));
        // Bit next is either set or the end of the range, so the search can resume one past it.
        bit = next + 1;
    }
    // pa_free was lowered on each use, so it should equal the clear bits just counted. A
    // difference means that the bitmap and the preallocation disagree, and it is reported as a
    // group error.
    if (free != unsigned(pa->pa_free)) {
        printk(KERN_CRIT "pa %p: logic %lu, phys. %lu, len %d\n", static_cast<void *>(pa),
               (unsigned long)pa->pa_lstart, (unsigned long)pa->pa_pstart, pa->pa_len);
        ext4_grp_locked_error(sb, group, 0, 0, "free %u, pa_free %u", free, unsigned(pa->pa_free));
    }
    atomic_add(int(free), &EXT4_MB(sb)->st.discarded);
    (void)sbi;
    return 0;
}

void ext4_mb_release_group_pa(ext4_buddy *e4b, ext4_prealloc_space *pa)
{
    super_block *sb = e4b->bd_sb;
    u32 group, bit;
    // No bitmap is needed here: group preallocations are used strictly from the front, with
    // pa_pstart moved up and pa_len cut each time, so what remains is one unused run.
    ext4_get_group_no_and_offset(sb, pa->pa_pstart, &group, &bit);
    // An entry with nothing left may have its start just past the end of its group, and so in the
    // next one, which is why zero length is exempt from the check.
    if (group != e4b->bd_group && pa->pa_len != 0) {
        ext4_warning(sb, "bad group: expected %u, group %u, pa_start %llu", e4b->bd_group, group,
                     (unsigned long long)pa->pa_pstart);
        return;
    }
    mb_free_blocks(pa->pa_inode, e4b, int(bit), pa->pa_len);
    atomic_add(pa->pa_len, &EXT4_MB(sb)->st.discarded);
}

// Gives back one group's unused preallocations; the clusters freed.
int ext4_mb_discard_group_preallocations(super_block *sb, u32 group, int *busy)
{
    ext4_group_info *grp = ext4_get_group_info(sb, group);
    if (!grp || list_empty(&grp->bb_prealloc_list))
        return 0;
    // The bitmap and the buddy are loaded before the group lock is taken, because loading them can
    // sleep.
    buffer_head *bitmap_bh = ext4_read_block_bitmap(sb, group);
    if (IS_ERR(bitmap_bh)) {
        int err = int(PTR_ERR(bitmap_bh));
        ext4_error_err(sb, -err, "Error %d reading block bitmap for %u", err, group);
        return 0;
    }
    ext4_buddy e4b;
    int err = ext4_mb_load_buddy(sb, group, &e4b);
    if (err) {
        ext4_warning(sb, "Error %d loading buddy information for %u", err, group);
        brelse(bitmap_bh);
        return 0;
    }
    LIST_HEAD(list);
    int free = 0;
    bool bumped = false;
    ext4_lock_group(sb, group);
    list_head *cur, *tmp;
    mb_list_for_each_safe(cur, tmp, &grp->bb_prealloc_list) {
        ext4_prealloc_space *pa = container_of(cur, ext4_prealloc_space, pa_group_list);
        spin_lock(&pa->pa_lock);
        // A non-zero count means that an allocation is using the entry. It is left alone, and busy
        // tells ext4_mb_discard_preallocations that another sweep may find more.
        if (atomic_read(&pa->pa_count)) {
            spin_unlock(&pa->pa_lock);
            *busy = 1;
            continue;
        }
        // Another path has claimed this entry and will take it off the group list itself once it
        // gets the group lock.
        if (pa->pa_deleted) {
            spin_unlock(&pa->pa_lock);
            continue;
        }
        ext4_mb_mark_pa_deleted(sb, pa);
        // The global sequence moves once per call, when the first entry is claimed, however many
        // follow.
        if (!bumped) {
            irq_save_guard irq;
            atomic64_inc(&ext4_mb_discard_seq);
            bumped = true;
        }
        free += pa->pa_free;
        spin_unlock(&pa->pa_lock);
        // The claimed entries move to a private list and are finished in a second pass. That pass
        // takes the tree or locality-group lock, which other paths here hold while taking pa_lock,
        // so taking it with pa_lock held would invert the order.
        list_del(&pa->pa_group_list);
        list_add(&pa->pa_tmp_list, &list);
    }
    mb_list_for_each_safe(cur, tmp, &list) {
        ext4_prealloc_space *pa = container_of(cur, ext4_prealloc_space, pa_tmp_list);
        list_del(&pa->pa_tmp_list);
        if (pa->pa_type == MB_GROUP_PA) {
            spin_lock(static_cast<spinlock_t *>(pa->pa_node_lock));
            // Readers may be standing on this node under RCU, so it is unlinked with the RCU form
            // and its memory is released only after a grace period.
            list_del_rcu(&pa->pa_node.lg_list);
            spin_unlock(static_cast<spinlock_t *>(pa->pa_node_lock));
            ext4_mb_release_group_pa(&e4b, pa);
            ext4_mb_pa_free(pa);
        } else {
            ext4_inode_info *ei = EXT4_I(pa->pa_inode);
            write_lock(&ei->i_prealloc_lock);
            // The entry must leave the tree before it is freed below. After the erase, no lookup
            // under i_prealloc_lock can find it.
            rb_erase(&pa->pa_node.inode_node, &ei->i_prealloc_node);
            write_unlock(&ei->i_prealloc_lock);
            ext4_mb_release_inode_pa(&e4b, bitmap_bh, pa);
            kmem_cache_free(ext4_pspace_cachep, pa);
        }
    }
    ext4_unlock_group(sb, group);
    ext4_mb_unload_buddy(&e4b);
    brelse(bitmap_bh);
    return free;
}

// Keeps a locality group's list short: its unused entries go until 5 are counted.
void ext4_mb_discard_lg_preallocations(super_block *sb, ext4_locality_group *lg, int order, int total_entries)
{
    LIST_HEAD(discard_list);
    spin_lock(&lg->lg_prealloc_lock);
    list_head *cur, *tmp;
    mb_list_for_each_safe(cur, tmp, &lg->lg_prealloc_list[order]) {
        ext4_prealloc_space *pa = container_of(cur, ext4_prealloc_space, pa_node.lg_list);
        spin_lock(&pa->pa_lock);
        // Entries in use, or already claimed by another path, are passed over, so the list may
        // stay longer than the target.
        if (atomic_read(&pa->pa_count) || pa->pa_deleted) {
            spin_unlock(&pa->pa_lock);
            continue;
        }
        ext4_mb_mark_pa_deleted(sb, pa);
        spin_unlock(&pa->pa_lock);
        list_del_rcu(&pa->pa_node.lg_list);
        list_add(&pa->pa_tmp_list, &discard_list);
        // With 9 entries counted, the loop stops after removing 4, which leaves 5.
        total_entries--;
        if (total_entries <= 5)
            break;
    }
    spin_unlock(&lg->lg_prealloc_lock);
    // The locality-group lock has been dropped by now, because
    // ext4_mb_discard_group_preallocations takes it while holding the group lock. Taking the group
    // lock under it would be the opposite order.
    mb_list_for_each_safe(cur, tmp, &discard_list) {
        ext4_prealloc_space *pa = container_of(cur, ext4_prealloc_space, pa_tmp_list);
        u32 group;
        ext4_get_group_no_and_offset(sb, pa->pa_pstart, &group, nullptr);
        ext4_buddy e4b;
        // The entries are already marked deleted and off their list, so no other path would
        // release them. The buddy load is therefore asked not to fail for lack of memory.
        int err = ext4_mb_load_buddy_gfp(sb, group, &e4b, GFP_NOFS | __GFP_NOFAIL);
        list_del(&pa->pa_tmp_list);
        if (err) {
            ext4_error_err(sb, -err, "Error %d loading buddy information for %u", err, group);
            continue;
        }
        ext4_lock_group(sb, group);
        // bb_prealloc_list is guarded by the group lock, so this link is removed here and not in
        // the first loop.
        list_del(&pa->pa_group_list);
        ext4_mb_release_group_pa(&e4b, pa);
        ext4_unlock_group(sb, group);
        ext4_mb_unload_buddy(&e4b);
        ext4_mb_pa_free(pa);
    }
}

// Files a locality-group preallocation on the list of its free count's order.
void ext4_mb_add_n_trim(ext4_allocation_context *ac)
{
    super_block *sb = ac->ac_sb;
    ext4_locality_group *lg = ac->ac_lg;
    ext4_prealloc_space *pa = ac->ac_pa;
    // The order is the base-two logarithm rounded down: 100 free clusters give order 6, the list
    // for 64 to 127. pa_free must not be zero, which the caller checks. The last list also takes
    // everything larger.
    int order = fls_u32(u32(pa->pa_free)) - 1;
    if (order > int(MB_PREALLOC_LISTS) - 1)
        order = MB_PREALLOC_LISTS - 1;
    int lg_prealloc_count = 0;
    bool added = false;
    spin_lock(&lg->lg_prealloc_lock);
    list_head *cur;
    mb_list_for_each(cur, &lg->lg_prealloc_list[order]) {
        ext4_prealloc_space *tmp = container_of(cur, ext4_prealloc_space, pa_node.lg_list);
        spin_lock(&tmp->pa_lock);
        // Entries being deleted are about to leave the list, so they neither count toward its
        // length nor serve as an insertion point.
        if (tmp->pa_deleted) {
            spin_unlock(&tmp->pa_lock);
            continue;
        }
        // Inserting before the first live entry with more free space keeps the list ascending by
        // free count.
        if (!added && pa->pa_free < tmp->pa_free) {
            list_add_tail_rcu(&pa->pa_node.lg_list, &tmp->pa_node.lg_list);
            added = true;
        }
        spin_unlock(&tmp->pa_lock);
        lg_prealloc_count++;
    }
    if (!added)
        list_add_tail_rcu(&pa->pa_node.lg_list, &lg->lg_prealloc_list[order]);
    // The list now holds the new entry too.
    lg_prealloc_count++;
    spin_unlock(&lg->lg_prealloc_lock);
    // Trimming starts above 8 entries and aims for 5, so it does not run on each insertion. It
    // takes lg_prealloc_lock itself, so the lock has to be released first.
    if (lg_prealloc_count > 8)
        ext4_mb_discard_lg_preallocations(sb, lg, order, lg_prealloc_count);
}

} // namespace

// Chooses between a per-inode preallocation, the shared locality group and none at all. When the
// locality group is chosen, the function returns with lg_mutex held, and otherwise it takes no
// lock.
void ext4_mb_group_or_file(ext4_allocation_context *ac)
{
    ext4_sb_info *sbi = EXT4_SB(ac->ac_sb);
    ext4_mb_state *mb = EXT4_MB(ac->ac_sb);
    int bsbits = int(ac->ac_sb->s_blocksize_bits);
    if (!(ac->ac_flags & EXT4_MB_HINT_DATA) || (ac->ac_flags & EXT4_MB_HINT_GOAL_ONLY))
        return;
    bool group_pa_eligible = mb->group_prealloc > 0;
    bool inode_pa_eligible = true;
    // Compared in blocks: size is where the request ends, and isize is the file size rounded up to
    // whole blocks.
    loff_t size = loff_t(ac->ac_o_ex.fe_logical) + loff_t(EXT4_C2B(sbi, u64(ac->ac_o_ex.fe_len)));
    loff_t isize = (i_size_read(ac->ac_inode) + loff_t(ac->ac_sb->s_blocksize) - 1) >> bsbits;
    // A request that ends exactly at the end of a file no one has open for writing is likely its
    // last, so a surplus kept for the inode would go unused. The busy limit restricts this to
    // quiet times.
    if (size == isize && atomic_read(&sbi->s_lock_busy) <= 2 && atomic_read(&ac->ac_inode->i_writecount) <= 0)
        inode_pa_eligible = false;
    if (isize > size)
        size = isize;
    // The larger of file size and request end decides. With a stream_request of 16 blocks, a file
    // of 40 blocks does not use the locality group.
    if (size > loff_t(mb->stream_request))
        group_pa_eligible = false;
    // Inode eligibility matters only once the locality group is ruled out. A small file that fails
    // the inode test still goes to the group.
    if (!group_pa_eligible) {
        if (inode_pa_eligible)
            ac->ac_flags |= EXT4_MB_STREAM_ALLOC;
        else
            ac->ac_flags |= EXT4_MB_HINT_NOPREALLOC;
        return;
    }
    // Group requests choose the same locality group here, and its mutex makes them take turns.
    ac->ac_lg = &mb->locality_groups[0];
    ac->ac_flags |= EXT4_MB_HINT_GROUP_ALLOC;
    mutex_lock(&ac->ac_lg->lg_mutex);
}

// Widens the goal in ac_g_ex and leaves the original request in ac_o_ex as it was. The window is
// first sized in bytes, then cut in blocks so that it avoids allocated neighbours and existing
// preallocations, and is accepted only if it still contains the requested block.
void ext4_mb_normalize_request(ext4_allocation_context *ac, ext4_allocation_request *ar)
{
    super_block *sb = ac->ac_sb;
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_mb_state *mb = EXT4_MB(sb);
    if (!(ac->ac_flags & EXT4_MB_HINT_DATA))
        return;
    if (ac->ac_flags & (EXT4_MB_HINT_GOAL_ONLY | EXT4_MB_HINT_NOPREALLOC))
        return;
    // Locality-group requests have no window in the file, only a fixed length to search for.
    if (ac->ac_flags & EXT4_MB_HINT_GROUP_ALLOC) {
        ac->ac_g_ex.fe_len = s32(mb->group_prealloc);
        return;
    }
    int bsbits = int(sb->s_blocksize_bits);
    u64 size = (u64(ac->ac_o_ex.fe_logical) + EXT4_C2B(sbi, u64(ac->ac_o_ex.fe_len))) << bsbits;
    u64 isize = u64(i_size_read(ac->ac_inode));
    if (size < isize)
        size = isize;
    // This limit, two blocks in bytes, caps the window by block size. Above 1 MiB, 1 KiB blocks
    // always get 2 MiB, and 2 KiB blocks get at most 4 MiB. With 4 KiB blocks the last branch is
    // not reached, so 8 MiB is the most.
    u64 max = 2ull << bsbits;
    u64 start_off;
    constexpr u64 KiB = 1024, MiB = 1024 * 1024;
    u64 logical_bytes = u64(ac->ac_o_ex.fe_logical) << bsbits;
    if (size <= 16 * KiB) {
        size = 16 * KiB;
        start_off = 0;
    } else if (size <= MiB) {
        // Rounds up to a power of two, with the window starting at the beginning of the file: 100
        // KiB becomes 128 KiB.
        u64 p = 1;
        while (p < size)
            p <<= 1;
        size = p;
        start_off = 0;
    } else if (size <= 4 * MiB || max <= 2 * KiB) {
        // Larger files get a window aligned to its own size. A request at 3 MiB in a file of 3.5
        // MiB gets 2 MiB to 4 MiB.
        start_off = logical_bytes / (2 * MiB) * (2 * MiB);
        size = 2 * MiB;
    } else if (size <= 8 * MiB || max <= 4 * KiB) {
        start_off = logical_bytes / (4 * MiB) * (4 * MiB);
        size = 4 * MiB;
    } else if ((EXT4_C2B(sbi, u64(ac->ac_o_ex.fe_len)) << bsbits) <= 8 * MiB || max <= 8 * KiB) {
        start_off = logical_bytes / (8 * MiB) * (8 * MiB);
        size = 8 * MiB;
    } else {
        start_off = logical_bytes;
        size = EXT4_C2B(sbi, u64(ac->ac_o_ex.fe_len)) << bsbits;
    }
    u64 start = start_off >> bsbits;
    size >>= bsbits;
    // Together with the length cap of one group below, this floor ensures that the cap cannot cut
    // off the requested block, which lies less than s_blocks_per_group beyond the floor.
    u64 group_floor = u64(ac->ac_o_ex.fe_logical) / sbi->s_blocks_per_group * sbi->s_blocks_per_group;
    if (start < group_floor)
        start = group_floor;
    if (start + size > EXT_MAX_BLOCKS)
        size = EXT_MAX_BLOCKS - start;
    // lleft is the last logical block already allocated to the left, and the window must start
    // after it. A start of 0 and size of 512 with lleft at 99 become 100 and 412.
    if (ar->pleft && start <= ar->lleft) {
        size -= ar->lleft + 1 - start;
        start = ar->lleft + 1;
    }
    // lright is the first allocated block to the right, so the window ends just before it. From
    // start 100, an lright of 300 leaves 200 blocks.
    if (ar->pright && start + size - 1 >= ar->lright)
        size = ar->lright - start;
    if (size > sbi->s_blocks_per_group)
        size = sbi->s_blocks_per_group;
    u32 s32start = u32(start), end = u32(start + size);
    ext4_mb_pa_adjust_overlap(ac, &s32start, &end);
    start = s32start;
    size = end - s32start;
    // After all the cuts the window must still cover the requested block, or the space found would
    // not serve the request.
    if (start > ac->ac_o_ex.fe_logical || start + size <= ac->ac_o_ex.fe_logical) {
        ext4_msg(sb, KERN_ERR, "start %lu, size %lu, fe_logical %lu", (unsigned long)start, (unsigned long)size,
                 (unsigned long)ac->ac_o_ex.fe_logical);
        // The window is not used: the request goes on as asked.
        return;
    }
    ac->ac_g_ex.fe_logical = u32(start);
    ac->ac_g_ex.fe_len = s32(EXT4_NUM_B2C(sbi, size));
    // ext4_mb_new_preallocation compares this with the length found, to decide where a shorter
    // find should sit inside the window.
    ac->ac_orig_goal_len = u32(ac->ac_g_ex.fe_len);
    auto aim = [&](u64 goal) {
        u32 g, off;
        ext4_get_group_no_and_offset(sb, goal, &g, &off);
        ac->ac_g_ex.fe_group = g;
        ac->ac_g_ex.fe_start = s32(off);
        ac->ac_flags |= EXT4_MB_HINT_TRY_GOAL;
    };
    // When the window touches the right neighbour, the goal is placed so that the new extent would
    // end where that neighbour begins physically. With pright 10000 and size 512, the goal is
    // 9488. The comparison with size comes first so that the subtraction cannot wrap.
    if (ar->pright && ar->lright == u32(start + size) && ar->pright >= size &&
        ar->pright - size >= le32_to_cpu(sbi->s_es->s_first_data_block))
        aim(ar->pright - size);
    // Runs second, so when both neighbours touch the window, continuing directly after the left
    // one wins.
    if (ar->pleft && ar->lleft + 1 == u32(start) && ar->pleft + 1 < ext4_blocks_count(sb))
        aim(ar->pleft + 1);
}

// Tries the file's own preallocations first and then, for group requests, the locality group. On
// success ac_b_ex holds the grant and ac_pa the entry, with a reference taken that
// ext4_mb_release_context_pa later drops.
bool ext4_mb_use_preallocated(ext4_allocation_context *ac)
{
    ext4_sb_info *sbi = EXT4_SB(ac->ac_sb);
    if (!(ac->ac_flags & EXT4_MB_HINT_DATA))
        return false;
    ext4_inode_info *ei = EXT4_I(ac->ac_inode);
    u32 L = ac->ac_o_ex.fe_logical;
    read_lock(&ei->i_prealloc_lock);
    if (ei->i_prealloc_node.node) {
        rbtree_node *n = ei->i_prealloc_node.node, *last = nullptr;
        while (n) {
            last = n;
            n = L < pa_of(n)->pa_lstart ? n->left : n->right;
        }
        // Live preallocations of one inode do not overlap, so only the nearest live one starting
        // at or before L can cover it. If the descent ended to the right of L, that one is a step
        // back.
        ext4_prealloc_space *pa = pa_of(last);
        if (pa->pa_lstart > L)
            pa = pa_of(rb_prev(last));
        // When this loop stops on a live entry, pa_lock is still held, so the entry cannot be
        // claimed while it is examined and used.
        while (pa) {
            spin_lock(&pa->pa_lock);
            if (!pa->pa_deleted)
                break;
            spin_unlock(&pa->pa_lock);
            pa = pa_of(rb_prev(&pa->pa_node.inode_node));
        }
        if (pa) {
            // Files without extents store block numbers in 32 bits, so a preallocation reaching
            // beyond that range cannot serve them.
            bool usable = L < pa_lend(sbi, pa) &&
                          ((ei->i_flags & EXT4_EXTENTS_FL) || pa_pend(sbi, pa) <= 0xFFFFFFFFull);
            // A goal-only request accepts nothing but its exact physical block. With lstart 100
            // and pstart 5000, block 110 maps to 5010, which must equal the goal, and the wanted
            // length must fit in the clusters from there to the end.
            if (usable && pa->pa_free > 0 && (ac->ac_flags & EXT4_MB_HINT_GOAL_ONLY)) {
                u64 goal = ext4_group_first_block_no(ac->ac_sb, ac->ac_g_ex.fe_group) +
                           EXT4_C2B(sbi, u64(ac->ac_g_ex.fe_start));
                u64 would = pa->pa_pstart + (L - pa->pa_lstart);
                s32 before = s32(EXT4_B2C(sbi, L - pa->pa_lstart));
                usable = would == goal && ac->ac_g_ex.fe_len <= pa->pa_len - before;
            }
            if (usable && pa->pa_free > 0) {
                // The reference is taken under pa_lock, the same lock under which the discarding
                // paths test pa_count, so an entry is either claimed by them or in use, not both.
                atomic_inc(&pa->pa_count);
                ext4_mb_use_inode_pa(ac, pa);
                spin_unlock(&pa->pa_lock);
                read_unlock(&ei->i_prealloc_lock);
                return true;
            }
            if (usable && pa->pa_free == 0)
                WARN_ON_ONCE(1);
            spin_unlock(&pa->pa_lock);
        }
    }
    read_unlock(&ei->i_prealloc_lock);

    if (!(ac->ac_flags & EXT4_MB_HINT_GROUP_ALLOC) || !ac->ac_lg)
        return false;
    // Lists below this order hold entries too small for the request. A request for 10 starts at
    // order 3, whose list spans 8 to 15, so pa_free must still be checked for each entry.
    int order = fls_u32(u32(ac->ac_o_ex.fe_len)) - 1;
    if (order > int(MB_PREALLOC_LISTS) - 1)
        order = MB_PREALLOC_LISTS - 1;
    u64 goal_block = ext4_group_first_block_no(ac->ac_sb, ac->ac_g_ex.fe_group) + EXT4_C2B(sbi, u64(ac->ac_g_ex.fe_start));
    ext4_prealloc_space *cpa = nullptr;
    rcu_read_lock();
    for (int i = order; i < int(MB_PREALLOC_LISTS); i++) {
        list_head *cur;
        mb_list_for_each(cur, &ac->ac_lg->lg_prealloc_list[i]) {
            ext4_prealloc_space *pa = container_of(cur, ext4_prealloc_space, pa_node.lg_list);
            spin_lock(&pa->pa_lock);
            if (!pa->pa_deleted && pa->pa_free >= ac->ac_o_ex.fe_len) {
                auto dist = [&](ext4_prealloc_space *p) {
                    return p->pa_pstart > goal_block ? p->pa_pstart - goal_block : goal_block - p->pa_pstart;
                };
                // Among the entries large enough, the one physically nearest the goal wins. The
                // reference moves with the choice, and it keeps the chosen entry from being
                // discarded after both pa_lock and the RCU section have ended.
                if (!cpa || dist(pa) < dist(cpa)) {
                    if (cpa)
                        atomic_dec(&cpa->pa_count);
                    atomic_inc(&pa->pa_count);
                    cpa = pa;
                }
            }
            spin_unlock(&pa->pa_lock);
        }
    }
    rcu_read_unlock();
    if (cpa) {
        ext4_mb_use_group_pa(ac, cpa);
        return true;
    }
    return false;
}

// Turns the extent found into a preallocation and immediately grants the requested part from it.
// The group's list is changed here without taking a lock, so the caller must already hold the
// group lock.
void ext4_mb_new_preallocation(ext4_allocation_context *ac)
{
    super_block *sb = ac->ac_sb;
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_prealloc_space *pa = ac->ac_pa;
    if (!pa)
        return;
    ext4_group_info *grp = ext4_get_group_info(sb, ac->ac_b_ex.fe_group);
    u64 pstart = ext4_group_first_block_no(sb, ac->ac_b_ex.fe_group) + EXT4_C2B(sbi, u64(ac->ac_b_ex.fe_start));
    if (ac->ac_flags & EXT4_MB_HINT_GROUP_ALLOC) {
        pa->pa_pstart = pstart;
        // A locality group serves many files, so there is no file offset to record and the
        // physical start stands in for it.
        pa->pa_lstart = u32(pstart);
        pa->pa_len = ac->ac_b_ex.fe_len;
        pa->pa_free = pa->pa_len;
        spin_lock_init(&pa->pa_lock);
        // The entry joins a locality-group list only later, in ext4_mb_add_n_trim. Until then the
        // node points at itself, so the list_del_rcu on the release path works even though it is
        // on no list.
        INIT_LIST_HEAD(&pa->pa_node.lg_list);
        INIT_LIST_HEAD(&pa->pa_group_list);
        pa->pa_deleted = 0;
        pa->pa_type = MB_GROUP_PA;
        ext4_mb_use_group_pa(ac, pa);
        atomic_add(pa->pa_free, &EXT4_MB(sb)->st.preallocated);
        pa->pa_node_lock = &ac->ac_lg->lg_prealloc_lock;
        pa->pa_inode = nullptr;
        list_add(&pa->pa_group_list, &grp->bb_prealloc_list);
        return;
    }
    if (!S_ISREG(ac->ac_inode->i_mode)) {
        // Only regular files keep inode preallocations: the surplus goes back at once.
        return;
    }
    if (u32(ac->ac_b_ex.fe_len) < ac->ac_orig_goal_len) {
        // The first choice is the tail of the goal window. With a window of 0 to 512 and 128
        // blocks found, that is 384 to 512, which suits a request at block 400.
        u32 new_bex_end = ac->ac_g_ex.fe_logical + u32(EXT4_C2B(sbi, ac->ac_orig_goal_len));
        u32 new_bex_start = new_bex_end - u32(EXT4_C2B(sbi, u64(ac->ac_b_ex.fe_len)));
        if (ac->ac_o_ex.fe_logical >= new_bex_start) {
        } else {
            // Otherwise the head of the window is tried. A request for 8 blocks at 10 fits in 0 to
            // 128, but one at 200 does not, so there the extent starts at the requested block
            // itself.
            new_bex_start = ac->ac_g_ex.fe_logical;
            new_bex_end = new_bex_start + u32(EXT4_C2B(sbi, u64(ac->ac_b_ex.fe_len)));
            if (ac->ac_o_ex.fe_logical + u32(EXT4_C2B(sbi, u64(ac->ac_o_ex.fe_len))) > new_bex_end)
                new_bex_start = ac->ac_o_ex.fe_logical;
        }
        ac->ac_b_ex.fe_logical = new_bex_start;
    }
    pa->pa_lstart = ac->ac_b_ex.fe_logical;
    pa->pa_pstart = pstart;
    // The length must be copied before ext4_mb_use_inode_pa runs, because that call overwrites
    // ac_b_ex with just the part granted to the request.
    pa->pa_len = ac->ac_b_ex.fe_len;
    pa->pa_free = pa->pa_len;
    spin_lock_init(&pa->pa_lock);
    INIT_LIST_HEAD(&pa->pa_group_list);
    pa->pa_deleted = 0;
    pa->pa_type = MB_INODE_PA;
    // No pa_lock is needed: the entry is not yet on the group list or in the tree, so no other
    // path can reach it.
    ext4_mb_use_inode_pa(ac, pa);
    atomic_add(pa->pa_free, &EXT4_MB(sb)->st.preallocated);
    ext4_inode_info *ei = EXT4_I(ac->ac_inode);
    pa->pa_node_lock = &ei->i_prealloc_lock;
    pa->pa_inode = ac->ac_inode;
    list_add(&pa->pa_group_list, &grp->bb_prealloc_list);
    write_lock(&ei->i_prealloc_lock);
    rbtree_node **link = &ei->i_prealloc_node.node, *parent = nullptr;
    while (*link) {
        parent = *link;
        // The tree is ordered by logical start, which the lookups rely on when they descend and
        // step between neighbours.
        link = pa->pa_lstart < pa_of(parent)->pa_lstart ? &parent->left : &parent->right;
    }
    rb_link_node(&pa->pa_node.inode_node, parent, link);
    rb_insert_color(&pa->pa_node.inode_node, &ei->i_prealloc_node);
    write_unlock(&ei->i_prealloc_lock);
    atomic_inc(&ei->i_prealloc_active);
}

// Drops one reference. The entry is destroyed only by the last user, and only when it is used up
// and not already claimed. One with space left stays available for later requests.
void ext4_mb_put_pa(ext4_allocation_context *ac, super_block *sb, ext4_prealloc_space *pa)
{
    spin_lock(&pa->pa_lock);
    // The decrement stands first so that it happens whatever the other tests say.
    if (!atomic_dec_and_test(&pa->pa_count) || pa->pa_free != 0 || pa->pa_deleted) {
        spin_unlock(&pa->pa_lock);
        return;
    }
    ext4_mb_mark_pa_deleted(sb, pa);
    spin_unlock(&pa->pa_lock);
    // pa_lock is released before the group lock is taken, since the group discard nests them the
    // other way round. Meanwhile pa_deleted makes that discard skip the entry.
    u64 grp_blk = pa->pa_pstart;
    // A used-up group entry has had its start moved just past its last block, which may be the
    // next group. With 32768 blocks per group counted from block 0, an entry ending at 32767 now
    // starts at 32768, and stepping back finds group 0 again. Inode entries keep their start.
    if (pa->pa_type == MB_GROUP_PA)
        grp_blk--;
    u32 grp = ext4_get_group_number(sb, grp_blk);
    ext4_lock_group(sb, grp);
    list_del(&pa->pa_group_list);
    ext4_unlock_group(sb, grp);
    if (pa->pa_type == MB_INODE_PA) {
        ext4_inode_info *ei = EXT4_I(pa->pa_inode);
        write_lock(&ei->i_prealloc_lock);
        rb_erase(&pa->pa_node.inode_node, &ei->i_prealloc_node);
        write_unlock(&ei->i_prealloc_lock);
        kmem_cache_free(ext4_pspace_cachep, pa);
    } else {
        spin_lock(static_cast<spinlock_t *>(pa->pa_node_lock));
        list_del_rcu(&pa->pa_node.lg_list);
        spin_unlock(static_cast<spinlock_t *>(pa->pa_node_lock));
        ext4_mb_pa_free(pa);
    }
    (void)ac;
}

// Finishes an allocation's use of its preallocation. For a locality-group entry this is where the
// granted clusters are actually deducted, while inode entries were charged when granted.
void ext4_mb_release_context_pa(ext4_allocation_context *ac)
{
    super_block *sb = ac->ac_sb;
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_prealloc_space *pa = ac->ac_pa;
    if (!pa)
        return;
    if (pa->pa_type == MB_GROUP_PA) {
        spin_lock(&pa->pa_lock);
        // Start and length move together so that the entry describes only what is left: 10
        // clusters taken from 512 at block 1000 leave 502 at 1010, with one block per cluster.
        pa->pa_pstart += EXT4_C2B(sbi, u64(ac->ac_b_ex.fe_len));
        pa->pa_lstart += u32(EXT4_C2B(sbi, u64(ac->ac_b_ex.fe_len)));
        pa->pa_free -= ac->ac_b_ex.fe_len;
        pa->pa_len -= ac->ac_b_ex.fe_len;
        spin_unlock(&pa->pa_lock);
        // A smaller free count may belong to a lower order, so the entry is taken off its list and
        // filed again. The reference is still held, so the trimming this can trigger passes over
        // it.
        if (pa->pa_free) {
            spin_lock(static_cast<spinlock_t *>(pa->pa_node_lock));
            list_del_rcu(&pa->pa_node.lg_list);
            INIT_LIST_HEAD(&pa->pa_node.lg_list);
            spin_unlock(static_cast<spinlock_t *>(pa->pa_node_lock));
            ext4_mb_add_n_trim(ac);
        }
    }
    ext4_mb_put_pa(ac, sb, pa);
    ac->ac_pa = nullptr;
}

// Frees an entry that was allocated for this context but not put to use. It must be on no list or
// tree and have no other holder, which is why it can be freed without unlinking or a grace period.
void ext4_mb_pa_put_free(ext4_allocation_context *ac)
{
    ext4_prealloc_space *pa = ac->ac_pa;
    if (!pa)
        return;
    ac->ac_pa = nullptr;
    WARN_ON(!atomic_dec_and_test(&pa->pa_count));
    pa->pa_deleted = 1;
    kmem_cache_free(ext4_pspace_cachep, pa);
}

// Sweeps the groups in order until enough clusters are freed, and returns the number freed, which
// may be less than needed.
int ext4_mb_discard_preallocations(super_block *sb, int needed)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    int freed = 0, busy = 0, retry = 0;
    // Zero asks for a large reclaim: more than one whole group's worth of clusters.
    if (needed == 0)
        needed = int(sbi->s_clusters_per_group) + 1;
    do {
        busy = 0;
        for (u32 i = 0; i < sbi->s_groups_count && needed > 0; i++) {
            int ret = ext4_mb_discard_group_preallocations(sb, i, &busy);
            freed += ret;
            needed -= ret;
        }
    } while (needed > 0 && busy && ++retry < 3);
    return freed;
}

// Undoes a grant after a later step of the allocation has failed, according to where the clusters
// came from.
void ext4_discard_allocated_blocks(ext4_allocation_context *ac)
{
    ext4_prealloc_space *pa = ac->ac_pa;
    if (!pa) {
        // No clusters were taken from the buddy, so there is nothing to return.
        if (ac->ac_f_ex.fe_len == 0)
            return;
        ext4_buddy e4b;
        int err = ext4_mb_load_buddy(ac->ac_sb, ac->ac_f_ex.fe_group, &e4b);
        if (err) {
            printk_ratelimited(KERN_WARNING "ext4: mb_load_buddy failed (%d)", err);
            dump_stack();
            return;
        }
        ext4_lock_group(ac->ac_sb, ac->ac_f_ex.fe_group);
        mb_free_blocks(ac->ac_inode, &e4b, ac->ac_f_ex.fe_start, ac->ac_f_ex.fe_len);
        ext4_unlock_group(ac->ac_sb, ac->ac_f_ex.fe_group);
        ext4_mb_unload_buddy(&e4b);
        return;
    }
    // Reverses the deduction made by ext4_mb_use_inode_pa. A group entry needs nothing here,
    // because its counts are lowered only when the context is released.
    if (pa->pa_type == MB_INODE_PA) {
        spin_lock(&pa->pa_lock);
        pa->pa_free += ac->ac_b_ex.fe_len;
        spin_unlock(&pa->pa_lock);
    }
}

// Empties the inode's preallocation tree and returns the unused clusters to their groups. It can
// sleep and retry, so it must not be called in atomic context.
void ext4_discard_preallocations(inode *inode)
{
    super_block *sb = inode->i_sb;
    ext4_inode_info *ei = EXT4_I(inode);
    if (!S_ISREG(inode->i_mode) || (EXT4_SB(sb)->s_mount_state & EXT4_FC_REPLAY))
        return;
    LIST_HEAD(list);
repeat:
    write_lock(&ei->i_prealloc_lock);
    for (rbtree_node *iter = rb_first(&ei->i_prealloc_node); iter;) {
        ext4_prealloc_space *pa = pa_of(iter);
        // The iterator moves on before the current node can be erased from the tree.
        iter = rb_next(iter);
        spin_lock(&pa->pa_lock);
        if (atomic_read(&pa->pa_count)) {
            spin_unlock(&pa->pa_lock);
            write_unlock(&ei->i_prealloc_lock);
            printk(KERN_ERR "uh-oh! used pa while discarding\n");
            WARN_ON(1);
            // An entry still in use cannot be taken away, so both locks are dropped and the walk
            // starts again after a second. Entries already collected are out of the tree and stay
            // on the private list.
            schedule_timeout_uninterruptible(HZ);
            goto repeat;
        }
        if (!pa->pa_deleted) {
            ext4_mb_mark_pa_deleted(sb, pa);
            spin_unlock(&pa->pa_lock);
            rb_erase(&pa->pa_node.inode_node, &ei->i_prealloc_node);
            list_add(&pa->pa_tmp_list, &list);
            continue;
        }
        spin_unlock(&pa->pa_lock);
        // Another path has claimed this entry and needs i_prealloc_lock to erase it. Waiting for
        // that matters because the other path still reaches the inode through pa_inode, so this
        // function should not return before it has finished.
        write_unlock(&ei->i_prealloc_lock);
        schedule_timeout_uninterruptible(HZ);
        goto repeat;
    }
    write_unlock(&ei->i_prealloc_lock);
    list_head *cur, *tmp;
    // The group work happens after i_prealloc_lock is released, because the group discard takes
    // that lock while holding the group lock.
    mb_list_for_each_safe(cur, tmp, &list) {
        ext4_prealloc_space *pa = container_of(cur, ext4_prealloc_space, pa_tmp_list);
        u32 group = ext4_get_group_number(sb, pa->pa_pstart);
        list_del(&pa->pa_tmp_list);
        ext4_buddy e4b;
        int err = ext4_mb_load_buddy_gfp(sb, group, &e4b, GFP_NOFS | __GFP_NOFAIL);
        if (err) {
            ext4_error_err(sb, -err, "Error %d loading buddy information for %u", err, group);
            continue;
        }
        buffer_head *bitmap_bh = ext4_read_block_bitmap(sb, group);
        if (IS_ERR(bitmap_bh)) {
            err = int(PTR_ERR(bitmap_bh));
            ext4_error_err(sb, -err, "Error %d reading block bitmap for %u", err, group);
            ext4_mb_unload_buddy(&e4b);
            continue;
        }
        ext4_lock_group(sb, group);
        // Leaving the group list and returning the clusters happen under one hold of the group
        // lock, so a group discard cannot see the entry half released.
        list_del(&pa->pa_group_list);
        ext4_mb_release_inode_pa(&e4b, bitmap_bh, pa);
        ext4_unlock_group(sb, group);
        ext4_mb_unload_buddy(&e4b);
        brelse(bitmap_bh);
        kmem_cache_free(ext4_pspace_cachep, pa);
    }
}

} // namespace vorel
