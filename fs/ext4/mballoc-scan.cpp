// ext4 group scanning for one allocation: the goal first, then the groups under five criteria
// from cheap and demanding to exhaustive and lax, in order or (with the optimised scan) from
// the per-order lists, keeping the best extent within the scan limits; and bitmap prefetching.
#include "mballoc.h"

#include <vorel/blk_plug.h>
#include <vorel/blkdev.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>

namespace vorel {

namespace {

// Inodes that don't use extents map blocks with 32-bit numbers, so they are held to the first
// s_blockfile_groups groups. An allocation without an inode may use the whole filesystem.
u32 ext4_get_allocation_groups_count(ext4_allocation_context *ac)
{
    ext4_sb_info *sbi = EXT4_SB(ac->ac_sb);
    if (ac->ac_inode && !(EXT4_I(ac->ac_inode)->i_flags & EXT4_EXTENTS_FL))
        return sbi->s_blockfile_groups;
    return sbi->s_groups_count;
}

// Decides after a measured extent, or at the end of a group, whether to go on. Both callers hold
// the group lock, which ext4_mb_use_best_found needs to mark the extent.
void ext4_mb_check_limits(ext4_allocation_context *ac, ext4_buddy *e4b, bool finish_group)
{
    ext4_mb_state *mb = EXT4_MB(ac->ac_sb);
    if (ac->ac_status == AC_STATUS_FOUND)
        return;
    // Too many extents seen ends the search without taking one here; ext4_mb_regular_allocator
    // then sees AC_STATUS_BREAK and tries the best extent remembered so far. With
    // EXT4_MB_HINT_FIRST this limit does not apply, since the first extent is taken anyway.
    if (ac->ac_found > mb->max_to_scan && !(ac->ac_flags & EXT4_MB_HINT_FIRST)) {
        ac->ac_status = AC_STATUS_BREAK;
        return;
    }
    if (ac->ac_b_ex.fe_len < ac->ac_g_ex.fe_len)
        return;
    // The best extent covers the goal. It is taken at once when the group is exhausted; before
    // that the scan goes on until more than min_to_scan extents were seen, in the hope of a closer
    // fit.
    if (finish_group || ac->ac_found > mb->min_to_scan)
        ext4_mb_use_best_found(ac, e4b);
}

// Keeps the best candidate in ac_b_ex: while it is too short a longer one wins, and once it
// exceeds the goal a shorter one that still exceeds it wins. With a goal of 8, finds of 3, 5, 20,
// 12 and 6 leave 3, 5, 20, 12 and 12. A length of exactly 8 ends the search on the spot.
void ext4_mb_measure_extent(ext4_allocation_context *ac, ext4_free_extent *ex, ext4_buddy *e4b)
{
    ext4_free_extent *bex = &ac->ac_b_ex, *gex = &ac->ac_g_ex;
    ac->ac_found++;
    ac->ac_cX_found[ac->ac_criteria]++;
    if (ac->ac_flags & EXT4_MB_HINT_FIRST || ex->fe_len == gex->fe_len) {
        *bex = *ex;
        ext4_mb_use_best_found(ac, e4b);
        return;
    }
    if (bex->fe_len == 0) {
        *bex = *ex;
    } else if (bex->fe_len < gex->fe_len) {
        if (ex->fe_len > bex->fe_len)
            *bex = *ex;
    } else if (ex->fe_len > gex->fe_len) {
        if (ex->fe_len < bex->fe_len)
            *bex = *ex;
    }
    ext4_mb_check_limits(ac, e4b, false);
}

// Tries the exact place the caller asked for before any group is scanned. A return of 0 does not
// mean success: the caller has to look at ac_status, because a full group or a missing hint also
// gives 0.
int ext4_mb_find_by_goal(ext4_allocation_context *ac, ext4_buddy *e4b)
{
    super_block *sb = ac->ac_sb;
    ext4_sb_info *sbi = EXT4_SB(sb);
    u32 group = ac->ac_g_ex.fe_group;
    if (!(ac->ac_flags & (EXT4_MB_HINT_TRY_GOAL | EXT4_MB_HINT_GOAL_ONLY)))
        return 0;
    ext4_group_info *grp = ext4_get_group_info(sb, group);
    if (!grp)
        return -EFSCORRUPTED;
    if (grp->bb_free == 0)
        return 0;
    int err = ext4_mb_load_buddy(sb, group, e4b);
    if (err) {
        // A corrupt bitmap in the goal group is no reason to fail while other groups can still
        // serve the request, so the error is passed on only when the goal is the sole place
        // allowed.
        if (EXT4_MB_GRP_BBITMAP_CORRUPT(grp) && !(ac->ac_flags & EXT4_MB_HINT_GOAL_ONLY))
            return 0;
        return err;
    }
    ext4_lock_group(sb, group);
    // Tested again under the lock, as the group may have been marked corrupt after the buddy was
    // loaded.
    if (!EXT4_MB_GRP_BBITMAP_CORRUPT(grp)) {
        ext4_free_extent ex = {};
        int max = mb_find_extent(e4b, ac->ac_g_ex.fe_start, ac->ac_g_ex.fe_len, &ex);
        ex.fe_logical = 0xDEADFA11; // the logical block is set when the extent is used
        unsigned long stripe_c = sbi->s_stripe ? EXT4_NUM_B2C(sbi, sbi->s_stripe) : 0;
        bool take;
        // A goal of exactly one stripe is taken only if its absolute first block is a multiple of
        // the stripe. The group's first block has to be added, since a group need not begin on a
        // stripe boundary.
        if (max >= ac->ac_g_ex.fe_len && stripe_c && u32(ac->ac_g_ex.fe_len) == stripe_c) {
            u64 start = ext4_group_first_block_no(sb, e4b->bd_group) + EXT4_C2B(sbi, u64(ex.fe_start));
            take = start % sbi->s_stripe == 0;
        } else {
            // With EXT4_MB_HINT_MERGE even a shorter run is accepted, because it starts where the
            // caller wants to continue; otherwise the whole goal length must be free.
            take = max >= ac->ac_g_ex.fe_len || (max > 0 && (ac->ac_flags & EXT4_MB_HINT_MERGE));
        }
        if (take) {
            ac->ac_found++;
            ac->ac_b_ex = ex;
            ext4_mb_use_best_found(ac, e4b);
        }
    }
    ext4_unlock_group(sb, group);
    ext4_mb_unload_buddy(e4b);
    return 0;
}

// Serves power-of-two goals from the buddy bitmaps without walking clusters. It starts at the
// goal's own order and moves up, so the first order with a free chunk gives the smallest chunk
// that fits; ext4_mb_use_best_found trims a larger one to the goal.
void ext4_mb_simple_scan_group(ext4_allocation_context *ac, ext4_buddy *e4b)
{
    super_block *sb = ac->ac_sb;
    ext4_group_info *grp = e4b->bd_info;
    for (int i = ac->ac_2order; i <= int(sb->s_blocksize_bits) + 1; i++) {
        if (grp->bb_counters[i] == 0)
            continue;
        int max;
        u8 *buddy = mb_find_buddy(e4b, i, &max);
        if (!buddy) {
            printk_ratelimited(KERN_WARNING "ext4: mb_simple_scan_group: mb_find_buddy failed, (%d)\n", i);
            continue;
        }
        unsigned k = mb_find_next_zero_bit(buddy, unsigned(max), 0);
        // The counter promised a free chunk of this order but its bitmap shows none, so the two
        // disagree and the group is marked corrupt to keep later scans out of it.
        if (k >= unsigned(max)) {
            ext4_mark_group_bitmap_corrupted(sb, e4b->bd_group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
            ext4_grp_locked_error(sb, e4b->bd_group, 0, 0, "%d free clusters of order %d. But found 0",
                                  grp->bb_counters[i], i);
            break;
        }
        ac->ac_found++;
        ac->ac_cX_found[ac->ac_criteria]++;
        ac->ac_b_ex.fe_len = 1 << i;
        // Bit k of the order i bitmap stands for the clusters from k << i on. With order 3 and k =
        // 5 the chunk is clusters 40 to 47.
        ac->ac_b_ex.fe_start = s32(k << i);
        ac->ac_b_ex.fe_group = e4b->bd_group;
        ext4_mb_use_best_found(ac, e4b);
        if (EXT4_MB(sb)->stats)
            atomic_inc(&EXT4_MB(sb)->st.two_pow_n);
        break;
    }
}

// Tests just the stripe-aligned positions of the group and takes the first with a whole stripe
// free. If it finds none, ac_status is unchanged and ext4_mb_scan_group goes on with the complex
// scan.
void ext4_mb_scan_aligned(ext4_allocation_context *ac, ext4_buddy *e4b)
{
    super_block *sb = ac->ac_sb;
    ext4_sb_info *sbi = EXT4_SB(sb);
    u8 *bitmap = e4b->bd_bitmap;
    // Rounds the group's first block up to a stripe boundary and turns it into an offset within
    // the group. With a group starting at block 32768, a stripe of 24 and one block per cluster,
    // 32791 is cut to 32784 and the scan starts at cluster 16.
    u64 a = ext4_group_first_block_no(sb, e4b->bd_group) + sbi->s_stripe - 1;
    a -= a % sbi->s_stripe;
    u32 i = u32(EXT4_B2C(sbi, a - ext4_group_first_block_no(sb, e4b->bd_group)));
    u32 stripe = u32(EXT4_NUM_B2C(sbi, sbi->s_stripe));
    while (i < sbi->s_clusters_per_group) {
        if (!mb_test_bit(i, bitmap)) {
            ext4_free_extent ex = {};
            int max = mb_find_extent(e4b, int(i), int(stripe), &ex);
            if (max >= int(stripe)) {
                ac->ac_found++;
                ac->ac_cX_found[ac->ac_criteria]++;
                ex.fe_logical = 0xDEADF00D;
                ac->ac_b_ex = ex;
                ext4_mb_use_best_found(ac, e4b);
                break;
            }
        }
        i += stripe;
    }
}

// Walks the free runs of the cluster bitmap in order and hands them to ext4_mb_measure_extent. The
// local free starts at the group's count and shrinks with each run passed, so the loop can stop
// before the end of the bitmap and can check the count against the bits.
void ext4_mb_complex_scan_group(ext4_allocation_context *ac, ext4_buddy *e4b)
{
    super_block *sb = ac->ac_sb;
    u8 *bitmap = e4b->bd_bitmap;
    int free = e4b->bd_info->bb_free;
    unsigned max = unsigned(EXT4_SB(sb)->s_clusters_per_group);
    unsigned i = unsigned(e4b->bd_info->bb_first_free);
    while (free && ac->ac_status == AC_STATUS_CONTINUE) {
        i = mb_find_next_zero_bit(bitmap, max, i);
        if (i >= max) {
            ext4_mark_group_bitmap_corrupted(sb, e4b->bd_group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
            ext4_grp_locked_error(sb, e4b->bd_group, 0, 0, "%d free clusters as per group info. But bitmap says 0",
                                  free);
            break;
        }
        // The quicker criteria want the full goal length, so shorter runs are passed over without
        // a buddy lookup and without counting towards the scan limits. With a goal of 8 and a free
        // run from 100 up to 103, free drops by 3 and the search resumes at 103.
        if (ac->ac_criteria < CR_GOAL_LEN_SLOW) {
            unsigned j = mb_find_next_bit(bitmap, max, i);
            if (int(j - i) < ac->ac_g_ex.fe_len) {
                free -= int(j - i);
                i = j;
                continue;
            }
        }
        ext4_free_extent ex = {};
        mb_find_extent(e4b, int(i), ac->ac_g_ex.fe_len, &ex);
        // A run longer than the clusters still unaccounted for means that the group's count and
        // its bitmap contradict each other.
        if (free < ex.fe_len) {
            ext4_mark_group_bitmap_corrupted(sb, e4b->bd_group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
            ext4_grp_locked_error(sb, e4b->bd_group, 0, 0, "%d free clusters as per group info. But got %d blocks",
                                  free, ex.fe_len);
            break;
        }
        ex.fe_logical = 0xDEADC0DE;
        ext4_mb_measure_extent(ac, &ex, e4b);
        i += unsigned(ex.fe_len);
        free -= ex.fe_len;
    }
    // The group is done: an extent that covers the goal is now taken even if few were seen. If one
    // was already taken, this returns at once.
    ext4_mb_check_limits(ac, e4b, true);
}

// The pre-check of a group, before the lock (or under it with strict check).
int ext4_mb_good_group_nolock(ext4_allocation_context *ac, u32 group, int cr)
{
    super_block *sb = ac->ac_sb;
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_group_info *grp = ext4_get_group_info(sb, group);
    bool should_lock = ac->ac_flags & EXT4_MB_STRICT_CHECK;
    if (!grp)
        return -EFSCORRUPTED;
    if (EXT4_MB(sb)->stats)
        atomic64_inc(&EXT4_MB(sb)->st.cr_considered[ac->ac_criteria]);
    if (should_lock)
        ext4_lock_group(sb, group);
    s32 free = grp->bb_free;
    bool skip = free == 0 || (cr < CR_ANY_FREE && free < ac->ac_g_ex.fe_len) || EXT4_MB_GRP_BBITMAP_CORRUPT(grp);
    // The lock is dropped here and taken again further down because ext4_mb_init_group may sleep,
    // which is not allowed under a spinlock.
    if (should_lock)
        ext4_unlock_group(sb, group);
    if (skip)
        return 0;
    if (EXT4_MB_GRP_NEED_INIT(grp)) {
        ext4_group_desc *gdp = ext4_get_group_desc(sb, group, nullptr);
        bool first_of_flex = sbi->s_log_groups_per_flex && (group & ((1u << sbi->s_log_groups_per_flex) - 1)) == 0;
        bool uninit = gdp && ext4_has_group_desc_csum(sb) && (gdp->bg_flags & cpu_to_le16(EXT4_BG_BLOCK_UNINIT));
        // Setting up a group can mean reading its bitmap from disk, so the quicker criteria leave
        // such groups alone. Exceptions are the first group of a flex group (with 16 per flex: 0,
        // 16, 32) and groups flagged uninitialised, whose bitmap needs no read.
        if (cr < CR_GOAL_LEN_SLOW && !first_of_flex && !uninit)
            return 0;
        int ret = ext4_mb_init_group(sb, group, GFP_NOFS);
        if (ret)
            return ret;
    }
    if (should_lock)
        ext4_lock_group(sb, group);
    bool good = ext4_mb_good_group(ac, group, cr);
    if (should_lock)
        ext4_unlock_group(sb, group);
    return good ? 1 : 0;
}

// Starts a batch of bitmap reads when the scan arrives at ac_prefetch_grp. ext4_mb_prefetch
// returns the group after the batch, which becomes the next trigger: a batch of 32 from group 0 is
// followed by one at group 32.
void ext4_mb_scan_group_prefetch(ext4_allocation_context *ac, u32 group)
{
    super_block *sb = ac->ac_sb;
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_mb_state *mb = EXT4_MB(sb);
    if (ac->ac_prefetch_grp != group)
        return;
    // The quicker criteria may start only a bounded number of reads; from CR_GOAL_LEN_SLOW on the
    // limit is ignored, as those groups will need their bitmaps.
    if (ac->ac_criteria < CR_GOAL_LEN_SLOW && ac->ac_prefetch_ios >= mb->prefetch_limit)
        return;
    unsigned nr = mb->prefetch;
    if (sbi->s_log_groups_per_flex) {
        unsigned per_flex = 1u << sbi->s_log_groups_per_flex;
        // The batch stops at the end of the flex group. With 16 groups per flex and group 13, at
        // most 3 groups are read.
        unsigned left = per_flex - (group & (per_flex - 1));
        if (nr > left)
            nr = left;
    }
    ac->ac_prefetch_nr = nr;
    ac->ac_prefetch_grp = ext4_mb_prefetch(sb, group, nr, &ac->ac_prefetch_ios);
}

// Scans one group under the current criterion: 0 or an error that ends the scan.
int ext4_mb_scan_group(ext4_allocation_context *ac, u32 group)
{
    super_block *sb = ac->ac_sb;
    ext4_sb_info *sbi = EXT4_SB(sb);
    int cr = ac->ac_criteria;
    ext4_mb_scan_group_prefetch(ac, group);
    int ret = ext4_mb_good_group_nolock(ac, group, cr);
    if (ret <= 0) {
        // A group that cannot be checked is skipped rather than ending the scan. Its error is
        // kept, and ext4_mb_regular_allocator reports the first one if nothing is found anywhere.
        if (!ac->ac_first_err)
            ac->ac_first_err = ret;
        return 0;
    }
    ext4_buddy e4b;
    ret = ext4_mb_load_buddy(sb, group, &e4b);
    if (ret)
        return ret;
    if (cr == CR_ANY_FREE) {
        ext4_lock_group(sb, group);
    } else if (!spin_trylock(&sbi->s_blockgroup_lock[group % sbi->s_blockgroup_locks])) {
        ext4_mb_unload_buddy(&e4b);
        return 0;
    }
    if (!ext4_mb_good_group(ac, group, cr)) {
        ext4_unlock_group(sb, group);
        ext4_mb_unload_buddy(&e4b);
        return 0;
    }
    ac->ac_groups_scanned++;
    if (cr == CR_POWER2_ALIGNED) {
        ext4_mb_simple_scan_group(ac, &e4b);
    } else {
        unsigned long stripe_c = sbi->s_stripe ? EXT4_NUM_B2C(sbi, sbi->s_stripe) : 0;
        // The aligned scan is worthwhile only if the goal is a multiple of the stripe in clusters;
        // for other lengths the group goes straight to the complex scan.
        if ((cr == CR_GOAL_LEN_FAST || cr == CR_BEST_AVAIL_LEN) && sbi->s_stripe &&
            sbi->s_stripe >= sbi->s_cluster_ratio && stripe_c && !(ac->ac_g_ex.fe_len % long(stripe_c)))
            ext4_mb_scan_aligned(ac, &e4b);
        if (ac->ac_status == AC_STATUS_CONTINUE)
            ext4_mb_complex_scan_group(ac, &e4b);
    }
    ext4_unlock_group(sb, group);
    ext4_mb_unload_buddy(&e4b);
    return 0;
}

void bad_suggestion(ext4_allocation_context *ac, int cr)
{
    ext4_mb_state *mb = EXT4_MB(ac->ac_sb);
    if (mb->stats)
        atomic64_inc(&mb->st.cr_bad_suggestions[cr]);
}

// Scans c groups from *start in order; a full pass raises the criterion.
int ext4_mb_scan_groups_linear(ext4_allocation_context *ac, u32 ngroups, u32 *start, u32 count)
{
    u32 group = *start;
    int ret = 0;
    for (u32 i = 0; i < count; i++) {
        ret = ext4_mb_scan_group(ac, group);
        if (ret || ac->ac_status != AC_STATUS_CONTINUE)
            break;
        group = group + 1 >= ngroups ? 0 : group + 1;
    }
    *start = group;
    if (!ret && ac->ac_status == AC_STATUS_CONTINUE && count == ngroups) {
        bad_suggestion(ac, ac->ac_criteria);
        ac->ac_criteria++;
    }
    return ret;
}

// Scans the groups entered in one array with indexes from start up to but not including end.
// xa_find takes an inclusive upper bound, hence end - 1, and moves index to the entry it found.
int ext4_mb_scan_xa_range(ext4_allocation_context *ac, xarray *xa, u32 start, u32 end)
{
    unsigned long index = start;
    while (index < end) {
        void *entry = xa_find(xa, &index, end - 1, XA_PRESENT);
        if (!entry)
            break;
        ext4_group_info *grp = static_cast<ext4_group_info *>(entry);
        if (EXT4_MB(ac->ac_sb)->stats)
            atomic64_inc(&EXT4_MB(ac->ac_sb)->st.cr_considered[ac->ac_criteria]);
        int ret = ext4_mb_scan_group(ac, grp->bb_group);
        if (ret || ac->ac_status != AC_STATUS_CONTINUE)
            return ret;
        index++;
    }
    return 0;
}

// Goes through the orders twice to wrap around at the start: with start 40 and 100 groups, first
// 40 to 99 in every order from first_order up, then 0 to 39. Groups near the goal thus come before
// a better fitting order further away.
int scan_lists(ext4_allocation_context *ac, xarray *lists, int first_order, u32 start, u32 ngroups)
{
    int last = int(ac->ac_sb->s_blocksize_bits) + 1;
    for (int pass = 0; pass < 2; pass++) {
        u32 from = pass ? 0 : start, to = pass ? start : ngroups;
        if (pass && start == 0)
            break;
        for (int i = first_order; i <= last; i++) {
            int ret = ext4_mb_scan_xa_range(ac, &lists[i], from, to);
            if (ret || ac->ac_status != AC_STATUS_CONTINUE)
                return ret;
        }
    }
    return 0;
}

// Shortens the goal step by step and looks for groups whose average fragment fits the shorter
// length. With a goal of 1024 and a trim limit of 3 it tries 1024, 512, 256 and 128, unless the
// stripe or the original request sets a higher floor.
int ext4_mb_scan_groups_best_avail(ext4_allocation_context *ac, u32 start, u32 ngroups)
{
    super_block *sb = ac->ac_sb;
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_mb_state *mb = EXT4_MB(sb);
    int order = fls_u32(u32(ac->ac_g_ex.fe_len)) - 1;
    int min_order = order - int(mb->best_avail_max_trim_order);
    if (min_order < 0)
        min_order = 0;
    unsigned long num_stripe_clusters = 0;
    if (sbi->s_stripe > 0) {
        num_stripe_clusters = EXT4_NUM_B2C(sbi, sbi->s_stripe);
        if ((1ul << min_order) < num_stripe_clusters)
            min_order = fls_u32(u32(num_stripe_clusters)) - 1;
    }
    // The trimmed goal must still cover what was originally asked for: a request of 300 lifts a
    // floor of 128 to 512. If the floor ends up above order, no length is tried and the next
    // criterion takes over.
    if ((1 << min_order) < ac->ac_o_ex.fe_len)
        min_order = fls_u32(u32(ac->ac_o_ex.fe_len));
    int ret = 0;
    for (int pass = 0; pass < 2 && !ret && ac->ac_status == AC_STATUS_CONTINUE; pass++) {
        u32 from = pass ? 0 : start, to = pass ? start : ngroups;
        if (pass && start == 0)
            break;
        for (int i = order; i >= min_order; i--) {
            ac->ac_g_ex.fe_len = 1 << i;
            // Rounds the length up to whole stripes: 128 with a stripe of 24 clusters becomes 144.
            if (num_stripe_clusters > 0)
                ac->ac_g_ex.fe_len = s32((u64(ac->ac_g_ex.fe_len) + num_stripe_clusters - 1) / num_stripe_clusters *
                                         num_stripe_clusters);
            int frag_order = mb_avg_fragment_size_order(sb, unsigned(ac->ac_g_ex.fe_len));
            ret = ext4_mb_scan_xa_range(ac, &mb->avg_fragment_size[frag_order], from, to);
            if (ret || ac->ac_status != AC_STATUS_CONTINUE)
                break;
        }
    }
    // Nothing was found, so the full goal length comes back for the next criterion to judge groups
    // and extents by. After a hit the trimmed length stays.
    if (ac->ac_status == AC_STATUS_CONTINUE)
        ac->ac_g_ex.fe_len = s32(ac->ac_orig_goal_len);
    if (!ret && ac->ac_status == AC_STATUS_CONTINUE) {
        bad_suggestion(ac, CR_BEST_AVAIL_LEN);
        ac->ac_criteria = CR_GOAL_LEN_SLOW;
    }
    return ret;
}

// Runs one round for the current criterion. A round that finds nothing has to raise ac_criteria,
// or the loop in ext4_mb_regular_allocator would not end.
int ext4_mb_scan_groups(ext4_allocation_context *ac)
{
    super_block *sb = ac->ac_sb;
    ext4_mb_state *mb = EXT4_MB(sb);
    u32 ngroups = ext4_get_allocation_groups_count(ac);
    // The goal group can lie beyond the groups this inode may use, in which case the scan starts
    // at group 0.
    u32 start = ac->ac_g_ex.fe_group < ngroups ? ac->ac_g_ex.fe_group : 0;
    ac->ac_prefetch_grp = start;
    ac->ac_prefetch_nr = 0;
    if (!test_opt2(sb, EXT4_MOUNT2_MB_OPTIMIZE_SCAN) || ac->ac_criteria >= CR_GOAL_LEN_SLOW)
        return ext4_mb_scan_groups_linear(ac, ngroups, &start, ngroups);
    // A few neighbours of the goal are scanned in order first, to stay close to it; the lists take
    // over from the group where that stopped.
    if (mb->max_linear_groups) {
        int ret = ext4_mb_scan_groups_linear(ac, ngroups, &start, mb->max_linear_groups);
        if (ret || ac->ac_status != AC_STATUS_CONTINUE)
            return ret;
    }
    int ret;
    switch (ac->ac_criteria) {
    case CR_POWER2_ALIGNED:
        ret = scan_lists(ac, mb->largest_free_orders, ac->ac_2order, start, ngroups);
        if (!ret && ac->ac_status == AC_STATUS_CONTINUE) {
            bad_suggestion(ac, CR_POWER2_ALIGNED);
            ac->ac_criteria = CR_GOAL_LEN_FAST;
        }
        return ret;
    case CR_GOAL_LEN_FAST:
        ret = scan_lists(ac, mb->avg_fragment_size, mb_avg_fragment_size_order(sb, unsigned(ac->ac_g_ex.fe_len)),
                         start, ngroups);
        if (!ret && ac->ac_status == AC_STATUS_CONTINUE) {
            bad_suggestion(ac, CR_GOAL_LEN_FAST);
            // Trimming the goal is tried for data only; other allocations go straight on to
            // CR_GOAL_LEN_SLOW.
            ac->ac_criteria = (ac->ac_flags & EXT4_MB_HINT_DATA) ? CR_BEST_AVAIL_LEN : CR_GOAL_LEN_SLOW;
        }
        return ret;
    default:
        return ext4_mb_scan_groups_best_avail(ac, start, ngroups);
    }
}

} // namespace

bool ext4_mb_good_group(ext4_allocation_context *ac, u32 group, int cr)
{
    super_block *sb = ac->ac_sb;
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_group_info *grp = ext4_get_group_info(sb, group);
    if (!grp || EXT4_MB_GRP_BBITMAP_CORRUPT(grp))
        return false;
    s32 free = grp->bb_free, fragments = grp->bb_fragments;
    // Besides skipping full groups, this keeps the division by fragments below from dividing by
    // zero.
    if (free == 0 || fragments == 0)
        return false;
    switch (cr) {
    case CR_POWER2_ALIGNED:
        // Data stays out of the first group of a flex group of four or more groups, under this
        // criterion only; later ones may still use it.
        if ((ac->ac_flags & EXT4_MB_HINT_DATA) && sbi->s_log_groups_per_flex >= 2 &&
            (group & ((1u << sbi->s_log_groups_per_flex) - 1)) == 0)
            return false;
        if (free < ac->ac_g_ex.fe_len)
            return false;
        if (ac->ac_2order >= sb->s_blocksize_bits + 2)
            return true;
        if (grp->bb_largest_free_order < ac->ac_2order)
            return false;
        return true;
    case CR_GOAL_LEN_FAST:
    case CR_BEST_AVAIL_LEN:
        // Judges by the average free run: 1000 free clusters in 10 fragments pass for a goal of
        // 100 but not for 101. CR_GOAL_LEN_SLOW compares the total instead, so such a group can
        // pass there without one run that long.
        return free / fragments >= ac->ac_g_ex.fe_len;
    case CR_GOAL_LEN_SLOW:
        return free >= ac->ac_g_ex.fe_len;
    default:
        return true;
    }
}

// Turns the best candidate into the allocation. The group must be locked and its buddy loaded in
// e4b, as mb_mark_used changes both bitmaps and counts. Setting AC_STATUS_FOUND is what stops the
// scan loops.
void ext4_mb_use_best_found(ext4_allocation_context *ac, ext4_buddy *e4b)
{
    ac->ac_b_ex.fe_len = min(ac->ac_b_ex.fe_len, ac->ac_g_ex.fe_len);
    // Replaces the placeholder logical block that the scan functions put into the extent.
    ac->ac_b_ex.fe_logical = ac->ac_g_ex.fe_logical;
    int ret = mb_mark_used(e4b, &ac->ac_b_ex);
    ac->ac_f_ex = ac->ac_b_ex;
    ac->ac_status = AC_STATUS_FOUND;
    ac->ac_tail = u16(ret & 0xffff);
    ac->ac_buddy = u16(ret >> 16);
    // The extent is in the buddy but not yet on disk: the pages stay until the context is
    // released, so that reclaim cannot drop them and a rebuild from disk forget it.
    ext4_mb_ac_put_folios(ac);
    ext4_mb_pin_buddy_folios(e4b);
    ac->ac_bitmap_folio = e4b->bd_bitmap_folio;
    ac->ac_buddy_folio = e4b->bd_buddy_folio;
    if (ac->ac_flags & EXT4_MB_STREAM_ALLOC) {
        ext4_mb_state *mb = EXT4_MB(ac->ac_sb);
        // Remembers the group for the next streaming allocation. Inodes whose numbers are equal
        // modulo stream_slots share a slot.
        mb->stream_goals[ac->ac_inode->i_ino % mb->stream_slots] = ac->ac_f_ex.fe_group;
    }
    // More was taken than originally asked for, for example 8 clusters for a request of 3, and the
    // surplus goes into a preallocation.
    if (ac->ac_o_ex.fe_len < ac->ac_b_ex.fe_len)
        ext4_mb_new_preallocation(ac);
}

// Tries the goal, then the criteria in rising order, then the best extent left over when the
// limits cut the scan short. A return of 0 can also mean that no space was found, so the caller
// has to check ac_status.
int ext4_mb_regular_allocator(ext4_allocation_context *ac)
{
    super_block *sb = ac->ac_sb;
    ext4_mb_state *mb = EXT4_MB(sb);
    ext4_buddy e4b;
    int err = ext4_mb_find_by_goal(ac, &e4b);
    if (err || ac->ac_status == AC_STATUS_FOUND)
        goto out;
    if (ac->ac_flags & EXT4_MB_HINT_GOAL_ONLY)
        goto out;
    {
        int i = fls_u32(u32(ac->ac_g_ex.fe_len));
        ac->ac_2order = 0;
        // Only powers of two within the buddy orders qualify: 64 gives i = 7 and ac_2order 6,
        // while 48 leaves it 0 and the scan starts at CR_GOAL_LEN_FAST.
        if (i >= int(mb->order2_reqs) && i <= int(sb->s_blocksize_bits) + 2 &&
            (ac->ac_g_ex.fe_len & (ac->ac_g_ex.fe_len - 1)) == 0)
            ac->ac_2order = u8(i - 1);
    }
    if (ac->ac_flags & EXT4_MB_STREAM_ALLOC) {
        // The search moves to the group last used through this slot, so the old offset within the
        // group no longer has a meaning and is cleared.
        ac->ac_g_ex.fe_group = mb->stream_goals[ac->ac_inode->i_ino % mb->stream_slots];
        ac->ac_g_ex.fe_start = -1;
        ac->ac_flags &= ~EXT4_MB_HINT_TRY_GOAL;
    }
    ac->ac_prefetch_ios = 0;
    ac->ac_first_err = 0;
    ac->ac_criteria = ac->ac_2order ? CR_POWER2_ALIGNED : CR_GOAL_LEN_FAST;
    ac->ac_first_criteria = ac->ac_criteria;
repeat:
    while (ac->ac_criteria < EXT4_MB_NUM_CRS) {
        err = ext4_mb_scan_groups(ac);
        if (err)
            goto out;
        if (ac->ac_status != AC_STATUS_CONTINUE)
            break;
    }
    if (ac->ac_b_ex.fe_len > 0 && ac->ac_status != AC_STATUS_FOUND && !(ac->ac_flags & EXT4_MB_HINT_FIRST)) {
        // Try the best extent again: another task may have taken it meanwhile.
        ext4_free_extent ex = ac->ac_b_ex;
        err = ext4_mb_load_buddy(sb, ex.fe_group, &e4b);
        if (err)
            goto out;
        ext4_lock_group(sb, ex.fe_group);
        if (!EXT4_MB_GRP_BBITMAP_CORRUPT(e4b.bd_info)) {
            ext4_free_extent cur = {};
            int max = mb_find_extent(&e4b, ex.fe_start, ex.fe_len, &cur);
            if (max > 0) {
                ac->ac_b_ex = cur;
                ext4_mb_use_best_found(ac, &e4b);
            }
        }
        ext4_unlock_group(sb, ex.fe_group);
        ext4_mb_unload_buddy(&e4b);
        // The extent is gone. The best is reset and one more round starts under the laxest
        // criterion, taking the first free extent it meets. EXT4_MB_HINT_FIRST also keeps this
        // block from running again, so the retry happens once at most.
        if (ac->ac_status != AC_STATUS_FOUND) {
            atomic_inc(&mb->st.lost_chunks);
            ac->ac_b_ex.fe_group = 0;
            ac->ac_b_ex.fe_start = 0;
            ac->ac_b_ex.fe_len = 0;
            ac->ac_status = AC_STATUS_CONTINUE;
            ac->ac_flags |= EXT4_MB_HINT_FIRST;
            ac->ac_criteria = CR_ANY_FREE;
            goto repeat;
        }
    }
out:
    if (mb->stats && ac->ac_status == AC_STATUS_FOUND) {
        // The loop can run past the last criterion before the best extent is taken, so the index
        // is capped to stay within cr_hits.
        atomic64_inc(&mb->st.cr_hits[ac->ac_criteria < EXT4_MB_NUM_CRS ? unsigned(ac->ac_criteria) : unsigned(CR_ANY_FREE)]);
        if ((ac->ac_flags & EXT4_MB_STREAM_ALLOC) && ac->ac_b_ex.fe_group == ac->ac_g_ex.fe_group)
            atomic_inc(&mb->st.stream_goals);
    }
    if (!err && ac->ac_status != AC_STATUS_FOUND && ac->ac_first_err)
        err = ac->ac_first_err;
    if (ac->ac_prefetch_nr)
        ext4_mb_prefetch_fini(sb, ac->ac_prefetch_grp, ac->ac_prefetch_nr);
    return err;
}

// Starts bitmap reads for nr groups, wrapping after the last one, and returns the group that
// follows. The plug collects the requests so that the block layer can merge them.
u32 ext4_mb_prefetch(super_block *sb, u32 group, unsigned nr, unsigned *cnt)
{
    u32 ngroups = EXT4_SB(sb)->s_groups_count;
    blk_plug plug;
    blk_start_plug(&plug);
    while (nr-- > 0) {
        ext4_group_desc *gdp = ext4_get_group_desc(sb, group, nullptr);
        ext4_group_info *grp = ext4_get_group_info(sb, group);
        // The read bit is set atomically, so two tasks scanning the same groups don't both start
        // the read.
        if (gdp && grp && !test_and_set_bit(EXT4_GROUP_INFO_BBITMAP_READ_BIT, &grp->bb_state) &&
            EXT4_MB_GRP_NEED_INIT(grp) && ext4_free_group_clusters(sb, gdp) > 0) {
            buffer_head *bh = ext4_read_block_bitmap_nowait(sb, group, true);
            if (bh && !IS_ERR(bh)) {
                // Only bitmaps not yet in memory count as I/O, which is what prefetch_limit is
                // compared with. The reference is dropped without waiting for the read.
                if (!buffer_uptodate(bh) && cnt)
                    (*cnt)++;
                brelse(bh);
            }
        }
        if (++group >= ngroups)
            group = 0;
    }
    blk_finish_plug(&plug);
    return group;
}

// Sets up the buddy data of a prefetched batch. The argument is the group after the batch, as
// ext4_mb_prefetch returned it, so the walk goes backwards: group 20 with nr 4 handles 19, 18, 17
// and 16, and group 0 wraps to the last one.
void ext4_mb_prefetch_fini(super_block *sb, u32 group, unsigned nr)
{
    u32 ngroups = EXT4_SB(sb)->s_groups_count;
    while (nr-- > 0) {
        group = group == 0 ? ngroups - 1 : group - 1;
        ext4_group_desc *gdp = ext4_get_group_desc(sb, group, nullptr);
        ext4_group_info *grp = ext4_get_group_info(sb, group);
        if (grp && gdp && EXT4_MB_GRP_NEED_INIT(grp) && ext4_free_group_clusters(sb, gdp) > 0) {
            // This work only prepares later scans, so a failure ends it without being reported.
            if (ext4_mb_init_group(sb, group, GFP_NOFS))
                break;
        }
    }
}

} // namespace vorel
