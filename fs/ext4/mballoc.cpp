// The ext4 multi-block allocator's front: its per-volume state set up at mount and torn down at
// unmount, the group records and their block-size caches, the requests (`ext4_mb_new_blocks`:
// claim, preallocations, normalisation, the group scan, marking the space used), the one place
// where block bitmaps and descriptor counts change, direct marking, the statistics and the
// texts of its three proc files in /proc/fs/ext4/<device>/.
#include "mballoc.h"

#include <vorel/blkdev.h>
#include <vorel/irqflags.h>
#include <vorel/mutex.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/stat.h>
#include <vorel/string.h>
#include <vorel/writeback.h>

namespace vorel {

namespace {

// One cache serves one block size, from 1 KiB to 128 KiB, at index log2(block size) - 10. The name
// table and the cache array share that index, so the names must stay in ascending order of size.
constexpr unsigned NR_GRPINFO_CACHES = 8;
const char *const ext4_groupinfo_slab_names[NR_GRPINFO_CACHES] = {
    "ext4_groupinfo_1k", "ext4_groupinfo_2k", "ext4_groupinfo_4k", "ext4_groupinfo_8k",
    "ext4_groupinfo_16k", "ext4_groupinfo_32k", "ext4_groupinfo_64k", "ext4_groupinfo_128k"};
// Shared between volumes of equal block size: the first mount creates the entry, later ones reuse
// it, and it outlives an unmount until ext4_exit_mballoc. Creation happens under
// ext4_grpinfo_slab_create_mutex.
kmem_cache *ext4_groupinfo_caches[NR_GRPINFO_CACHES];
DEFINE_MUTEX(ext4_grpinfo_slab_create_mutex);
kmem_cache *ext4_ac_cachep;
kmem_cache *ext4_free_data_cachep;

// Makes sure the group record cache for this block size exists. Returns 0 if it was already there
// or could be made, -EINVAL for a size outside the table, -ENOMEM if creation failed; a failed
// slot stays null, so a later mount tries again.
int ext4_groupinfo_create_slab(size_t size)
{
    // Worked through for 4096: fls of 4095 is 12, so the index is 2, the "4k" entry. 1024 gives 10
    // and index 0; 131072 gives 17 and index 7, the last one.
    int blocksize_bits = fls_u32(u32(size - 1));
    int cache_index = blocksize_bits - 10;
    if (cache_index < 0 || cache_index >= int(NR_GRPINFO_CACHES))
        return -EINVAL;
    mutex_lock(&ext4_grpinfo_slab_create_mutex);
    if (!ext4_groupinfo_caches[cache_index]) {
        // The record is followed by one s32 free-chunk counter for each buddy order, 0 to
        // blocksize_bits + 1. That makes 14 counters for 4 KiB blocks, the same number as
        // num_orders in ext4_mb_init. The size differs by block size, hence the separate caches.
        unsigned slab_size = unsigned(sizeof(ext4_group_info) + sizeof(s32) * unsigned(blocksize_bits + 2));
        ext4_groupinfo_caches[cache_index] =
            kmem_cache_create(ext4_groupinfo_slab_names[cache_index], slab_size, 0, SLABF_RECLAIM_ACCOUNT, nullptr);
    }
    int err = ext4_groupinfo_caches[cache_index] ? 0 : -ENOMEM;
    mutex_unlock(&ext4_grpinfo_slab_create_mutex);
    if (err)
        printk(KERN_EMERG "EXT4-fs: no memory for groupinfo slab cache\n");
    return err;
}

// The allocator's own caches, made on first use and kept.
int ext4_mb_caches()
{
    // Two mounts may arrive here together; the mutex keeps them from creating the same cache
    // twice.
    mutex_lock(&ext4_grpinfo_slab_create_mutex);
    if (!ext4_pspace_cachep)
        ext4_pspace_cachep = kmem_cache_create("ext4_prealloc_space", sizeof(ext4_prealloc_space), 0,
                                               SLABF_RECLAIM_ACCOUNT, nullptr);
    if (!ext4_ac_cachep)
        ext4_ac_cachep = kmem_cache_create("ext4_allocation_context", sizeof(ext4_allocation_context), 0,
                                           SLABF_RECLAIM_ACCOUNT, nullptr);
    // If one of the two could not be made, the other is kept, and the next call fills in what is
    // still null.
    int err = ext4_pspace_cachep && ext4_ac_cachep ? 0 : -ENOMEM;
    mutex_unlock(&ext4_grpinfo_slab_create_mutex);
    return err;
}

} // namespace

kmem_cache *ext4_pspace_cachep;

// Destroys the caches at the end of the allocator's life. The volumes must be released first,
// since their records live in these caches.
void ext4_exit_mballoc()
{
    // Waits for RCU callbacks already queued, which may still hand objects back to a cache;
    // destroying the cache before they have run would leave them freeing into it.
    rcu_barrier();
    kmem_cache_destroy(ext4_pspace_cachep);
    // Nulled so that a later ext4_mb_caches sees the cache as absent and makes a new one.
    ext4_pspace_cachep = nullptr;
    kmem_cache_destroy(ext4_ac_cachep);
    ext4_ac_cachep = nullptr;
    kmem_cache_destroy(ext4_free_data_cachep);
    ext4_free_data_cachep = nullptr;
    // The loop variable is a reference to the slot, so the assignment below clears the array entry
    // itself and not a copy.
    for (kmem_cache *&c : ext4_groupinfo_caches) {
        kmem_cache_destroy(c);
        c = nullptr;
    }
}

// Reports an inconsistency found while the caller holds the group's lock, and returns with that
// lock held. Under a policy other than errors=continue the lock is dropped in between, so the
// caller must not rely on group state it read before the call.
void __ext4_grp_locked_error(const char *function, unsigned int line, super_block *sb, u32 grp, unsigned long ino,
                             u64 block, const char *fmt, ...)
{
    if (ext4_emergency_state(sb))
        return;
    ext4_sb_info *sbi = EXT4_SB(sb);
    // The rate limit covers the message alone; the recording of the error further down happens for
    // a suppressed message too.
    if (___ratelimit(&sbi->s_err_ratelimit_state, "EXT4-fs error")) {
        va_list args;
        va_start(args, fmt);
        va_format vaf = {fmt, &args};
        // Both parts fit: at most 28 characters for the inode and 27 for the block, with 20-digit
        // numbers, make 55 plus the terminator. A zero inode or block counts as "not given" and is
        // left out.
        char what[64] = "";
        size_t n = 0;
        if (ino)
            n += size_t(snprintf(what + n, sizeof what - n, "inode %llu: ", (unsigned long long)ino));
        if (block)
            snprintf(what + n, sizeof what - n, "block %llu:", (unsigned long long)block);
        printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: group %u, %s%pV\n", sb->s_id, function, int(line), grp,
               what, &vaf);
        va_end(args);
    }
    // The group's spin lock is held: nothing here may sleep.  A volume that carries on records
    // the error and leaves the superblock's update to the work item; any other policy commits
    // the superblock (it waits for the buffer) and may stop the journal, so the lock is let go
    // around it.
    if (test_opt(sb, EXT4_MOUNT_ERRORS_CONT)) {
        if (test_opt(sb, EXT4_MOUNT_WARN_ON_ERROR))
            WARN_ON_ONCE(1);
        sbi->s_mount_state |= EXT4_ERROR_FS;
        if (!bdev_read_only(sb->s_bdev)) {
            save_error_info(sb, EFSCORRUPTED, u32(ino), block, function, line);
            schedule_work(&sbi->s_sb_upd_work);
        }
        return;
    }
    ext4_unlock_group(sb, grp);
    ext4_handle_error(sb, false, EFSCORRUPTED, u32(ino), block, function, line);
    ext4_lock_group(sb, grp);
}

// ---- Group records -----------------------------------------------------------------------------

ext4_group_info *ext4_get_group_info(super_block *sb, u32 group)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_mb_state *mb = sbi->s_mb;
    // Null covers a volume whose allocator state is not set up or already gone, and a group number
    // past the end, so callers have to test the result.
    if (!mb || !mb->group_info || group >= sbi->s_groups_count)
        return nullptr;
    // The table has two levels: a row holds as many records as a descriptor block has descriptors.
    // With 64 per block, group 130 is row 2, entry 2.
    u32 dpb = EXT4_DESC_PER_BLOCK(sb);
    ext4_group_info **row = mb->group_info[group / dpb];
    return row ? row[group % dpb] : nullptr;
}

// Grows the top-level table so that it has a row slot for ngroups groups. It makes no rows and no
// records, which is the work of ext4_mb_add_groupinfo, and it does nothing if the table is already
// large enough.
int ext4_mb_alloc_groupinfo(super_block *sb, u32 ngroups)
{
    ext4_mb_state *mb = EXT4_MB(sb);
    u32 dpb = EXT4_DESC_PER_BLOCK(sb);
    // Rounded up: 200 groups at 64 per row need 4 slots.
    unsigned needed = (ngroups + dpb - 1) / dpb;
    if (needed <= mb->group_info_size)
        return 0;
    // The table's size is rounded up to a power of two, which leaves spare slots for later growth.
    // 5 slots of 8 bytes need 40 bytes, so 64 are taken and group_info_size becomes 8.
    size_t bytes = sizeof(void *);
    while (bytes < needed * sizeof(void *))
        bytes <<= 1;
    ext4_group_info ***table = static_cast<ext4_group_info ***>(kvmalloc(bytes, GFP_KERNEL | __GFP_ZERO));
    if (!table) {
        ext4_msg(sb, KERN_ERR, "can't allocate buddy meta group");
        return -ENOMEM;
    }
    // Just the row pointers are copied; the rows and the records in them stay where they are, so
    // pointers to records remain valid across the growth.
    if (mb->group_info)
        memcpy(table, mb->group_info, mb->group_info_size * sizeof(void *));
    ext4_group_info ***old = mb->group_info;
    // The new table is in place before the larger size is stored, so the size does not promise
    // slots that the current table lacks.
    mb->group_info = table;
    mb->group_info_size = unsigned(bytes / sizeof(void *));
    if (old) {
        // A reader inside an RCU read section may still be using the old table; it is freed once
        // such readers have finished. This sleeps, so the function must not be called under a spin
        // lock.
        synchronize_rcu();
        kvfree(old);
    }
    return 0;
}

// Creates the in-core record of one group from its descriptor. ext4_mb_alloc_groupinfo must have
// made the slot first, and groups must be added in ascending order, because the row is created by
// its first group and the others merely store into it.
int ext4_mb_add_groupinfo(super_block *sb, u32 group, ext4_group_desc *desc)
{
    ext4_mb_state *mb = EXT4_MB(sb);
    u32 dpb = EXT4_DESC_PER_BLOCK(sb);
    bool new_row = false;
    if (group % dpb == 0) {
        ext4_group_info **row = static_cast<ext4_group_info **>(kzalloc(dpb * sizeof(void *), GFP_NOFS));
        if (!row) {
            ext4_msg(sb, KERN_ERR, "can't allocate mem for a buddy group");
            return -ENOMEM;
        }
        mb->group_info[group / dpb] = row;
        new_row = true;
    }
    ext4_group_info *grp = static_cast<ext4_group_info *>(kmem_cache_zalloc(mb->groupinfo_cache, GFP_NOFS));
    if (!grp) {
        ext4_msg(sb, KERN_ERR, "can't allocate buddy mem");
        // A row made by this very call holds no record yet and is taken back. An older row
        // contains the records of earlier groups and must stay.
        if (new_row) {
            kfree(mb->group_info[group / dpb]);
            mb->group_info[group / dpb] = nullptr;
        }
        return -ENOMEM;
    }
    // The bitmap and buddy have not been built yet; whoever needs them first has to load the
    // buddy, as mb_seq_groups_show does. Until then bb_free, taken from the descriptor, is already
    // usable.
    set_bit(EXT4_GROUP_INFO_NEED_INIT_BIT, &grp->bb_state);
    // For a group whose bitmap was never written the free count is computed from the layout, not
    // read from the descriptor. The flag is honoured just on volumes with descriptor checksums,
    // the same test as in ext4_mb_mark_context.
    if (ext4_has_group_desc_csum(sb) && (desc->bg_flags & cpu_to_le16(EXT4_BG_BLOCK_UNINIT)))
        grp->bb_free = s32(ext4_free_clusters_after_init(sb, group, desc));
    else
        grp->bb_free = s32(ext4_free_group_clusters(sb, desc));
    INIT_LIST_HEAD(&grp->bb_prealloc_list);
    init_rwsem(&grp->alloc_sem);
    grp->bb_free_root = RB_ROOT;
    // -1 lies outside the order range 0 to num_orders - 1, so the record starts out belonging to
    // no order.
    grp->bb_largest_free_order = -1;
    grp->bb_avg_fragment_size_order = -1;
    grp->bb_group = group;
    // Stored last, so that a lookup by ext4_get_group_info finds either null or a fully
    // initialised record.
    mb->group_info[group / dpb][group % dpb] = grp;
    return 0;
}

// Frees the records, the preallocations still hanging on them, the rows and the table. It also
// runs after a mount that failed half-way, so missing records and missing rows are expected.
static void ext4_mb_free_groupinfo(super_block *sb)
{
    ext4_mb_state *mb = EXT4_MB(sb);
    if (!mb->group_info)
        return;
    u32 dpb = EXT4_DESC_PER_BLOCK(sb);
    for (u32 g = 0; g < EXT4_SB(sb)->s_groups_count; g++) {
        ext4_group_info *grp = ext4_get_group_info(sb, g);
        if (!grp)
            continue;
        ext4_lock_group(sb, g);
        while (!list_empty(&grp->bb_prealloc_list)) {
            ext4_prealloc_space *pa = container_of(grp->bb_prealloc_list.next, ext4_prealloc_space, pa_group_list);
            list_del(&pa->pa_group_list);
            // A group preallocation sits on a second list as well, that of its locality group. It
            // has to leave both before it is freed, and for that the locality groups must still
            // exist.
            if (pa->pa_type == MB_GROUP_PA)
                list_del(&pa->pa_node.lg_list);
            kmem_cache_free(ext4_pspace_cachep, pa);
        }
        ext4_unlock_group(sb, g);
        kmem_cache_free(mb->groupinfo_cache, grp);
    }
    // Rows that were never made are null, which kfree accepts.
    for (unsigned i = 0; i < (EXT4_SB(sb)->s_groups_count + dpb - 1) / dpb; i++)
        kfree(mb->group_info[i]);
    kvfree(mb->group_info);
    mb->group_info = nullptr;
    mb->group_info_size = 0;
}

// ---- Set-up and tear-down ----------------------------------------------------------------------

static void ext4_mb_free_state(super_block *sb)
{
    ext4_mb_state *mb = EXT4_MB(sb);
    if (!mb)
        return;
    ext4_mb_free_groupinfo(sb);
    // The buddy cache goes with its pages.
    if (EXT4_SB(sb)->s_buddy_cache) {
        iput(EXT4_SB(sb)->s_buddy_cache);
        EXT4_SB(sb)->s_buddy_cache = nullptr;
    }
    kfree(mb->locality_groups);
    kfree(mb->stream_goals);
    if (mb->largest_free_orders)
        for (unsigned i = 0; i < mb->num_orders; i++)
            xa_destroy(&mb->largest_free_orders[i]);
    if (mb->avg_fragment_size)
        for (unsigned i = 0; i < mb->num_orders; i++)
            xa_destroy(&mb->avg_fragment_size[i]);
    kfree(mb->largest_free_orders);
    kfree(mb->avg_fragment_size);
    kfree(mb->offsets);
    kfree(mb->maxs);
    kfree(mb);
    EXT4_SB(sb)->s_mb = nullptr;
}

// Builds the volume's allocator state at mount. s_mb is set early, because the helpers called
// below reach the state through the superblock; from then on a failure goes to out, where
// ext4_mb_free_state takes down what exists.
int ext4_mb_init(super_block *sb)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    // Order 0 is the bitmap itself, and the buddy orders run up to blocksize_bits + 1. With 4 KiB
    // blocks that is 14 orders, 0 to 13.
    unsigned num_orders = unsigned(sb->s_blocksize_bits) + 2;
    int ret = ext4_mb_caches();
    if (ret)
        return ret;
    ext4_mb_state *mb = static_cast<ext4_mb_state *>(kzalloc(sizeof(ext4_mb_state), GFP_KERNEL));
    if (!mb)
        return -ENOMEM;
    sbi->s_mb = mb;
    mb->num_orders = num_orders;
    mb->offsets = static_cast<u16 *>(kcalloc(num_orders, sizeof(u16), GFP_KERNEL));
    mb->maxs = static_cast<u32 *>(kcalloc(num_orders, sizeof(u32), GFP_KERNEL));
    if (!mb->offsets || !mb->maxs) {
        ret = -ENOMEM;
        goto out;
    }
    ret = ext4_groupinfo_create_slab(sb->s_blocksize);
    if (ret < 0)
        goto out;
    // The same index as in ext4_groupinfo_create_slab, which has just checked its range and filled
    // the slot.
    mb->groupinfo_cache = ext4_groupinfo_caches[fls_u32(u32(sb->s_blocksize - 1)) - 10];
    // Order 0 has one bit per cluster in a block-sized bitmap: 4096 bytes give 32768 bits.
    mb->maxs[0] = u32(sb->s_blocksize << 3);
    mb->offsets[0] = 0;
    {
        // The orders from 1 up are packed into one block, each half the size of the one before.
        // For 4 KiB blocks, order 1 is at byte 0 with 16384 bits, order 2 at 2048 with 8192, order
        // 3 at 3072 with 4096, and so on to order 13 with 4 bits. The braces keep these variables
        // out of the way of the jumps to out, which C++ forbids to cross an initialisation.
        unsigned offset = 0, offset_incr = 1u << (sb->s_blocksize_bits - 1), max = u32(sb->s_blocksize << 2);
        for (unsigned i = 1; i < num_orders; i++) {
            mb->offsets[i] = u16(offset);
            mb->maxs[i] = max;
            offset += offset_incr;
            offset_incr >>= 1;
            max >>= 1;
        }
    }
    mb->largest_free_orders = static_cast<xarray *>(kcalloc(num_orders, sizeof(xarray), GFP_KERNEL));
    mb->avg_fragment_size = static_cast<xarray *>(kcalloc(num_orders, sizeof(xarray), GFP_KERNEL));
    if (!mb->largest_free_orders || !mb->avg_fragment_size) {
        ret = -ENOMEM;
        goto out;
    }
    for (unsigned i = 0; i < num_orders; i++) {
        xa_init(&mb->largest_free_orders[i]);
        xa_init(&mb->avg_fragment_size[i]);
    }
    ext4_mb_init_freed(sb);
    mb->max_to_scan = MB_DEFAULT_MAX_TO_SCAN;
    mb->min_to_scan = MB_DEFAULT_MIN_TO_SCAN;
    mb->stats = 0;
    mb->order2_reqs = MB_DEFAULT_ORDER2_REQS;
    mb->stream_request = MB_DEFAULT_STREAM_THRESHOLD;
    mb->best_avail_max_trim_order = MB_DEFAULT_BEST_AVAIL_TRIM_ORDER;
    {
        // The default is given in blocks and converted to clusters, with a floor of 32. On a
        // striped volume it is rounded up to whole stripes: 32 clusters with a stripe of 24 become
        // 48.
        unsigned gp = MB_DEFAULT_GROUP_PREALLOC >> sbi->s_cluster_bits;
        if (gp < 32)
            gp = 32;
        if (sbi->s_stripe > 1) {
            unsigned s = unsigned(EXT4_NUM_B2C(sbi, sbi->s_stripe));
            gp = (gp + s - 1) / s * s;
        }
        mb->group_prealloc = gp;
    }
    // One stream goal per four groups, rounded up, but no more than there are CPUs: 10 groups on 8
    // CPUs give 3 slots. The count is kept at 1 or more so that the array is not empty.
    mb->stream_slots = min_t<unsigned>(nr_cpu_ids, (sbi->s_groups_count + 3) / 4);
    if (!mb->stream_slots)
        mb->stream_slots = 1;
    mb->stream_goals = static_cast<u32 *>(kcalloc(mb->stream_slots, sizeof(u32), GFP_KERNEL));
    mb->locality_groups = static_cast<ext4_locality_group *>(kcalloc(nr_cpu_ids, sizeof(ext4_locality_group), GFP_KERNEL));
    if (!mb->stream_goals || !mb->locality_groups) {
        ret = -ENOMEM;
        goto out;
    }
    // One locality group per possible CPU number, with its own mutex and lists. The lists must be
    // valid before a preallocation can be linked in.
    for (unsigned c = 0; c < nr_cpu_ids; c++) {
        ext4_locality_group *lg = &mb->locality_groups[c];
        mutex_init(&lg->lg_mutex);
        for (list_head &l : lg->lg_prealloc_list)
            INIT_LIST_HEAD(&l);
        spin_lock_init(&lg->lg_prealloc_lock);
    }
    // Rotational disks get a limit of groups to try in linear order, where nearness saves seeks;
    // other devices get 0.
    mb->max_linear_groups = (bdev_get_queue(sb->s_bdev)->limits.features & BLK_FEAT_ROTATIONAL) ? MB_DEFAULT_LINEAR_LIMIT : 0;
    // Starting values, capped by the number of groups; a volume with flex_bg replaces both further
    // down.
    mb->prefetch = 32;
    if (mb->prefetch > sbi->s_groups_count)
        mb->prefetch = sbi->s_groups_count;
    mb->prefetch_limit = mb->prefetch * 4;
    if (mb->prefetch_limit > sbi->s_groups_count)
        mb->prefetch_limit = sbi->s_groups_count;

    // The back end: the records of every group.
    ret = ext4_mb_alloc_groupinfo(sb, sbi->s_groups_count);
    if (ret)
        goto out;
    // The buddy cache: an inode of no file (number 1, never hashed, empty on disk) whose page
    // cache holds the groups' in-core bitmaps and buddies.
    sbi->s_buddy_cache = new_inode(sb);
    if (!sbi->s_buddy_cache) {
        ext4_msg(sb, KERN_ERR, "can't get new inode");
        ret = -ENOMEM;
        goto out;
    }
    sbi->s_buddy_cache->i_ino = EXT4_BAD_INO;
    EXT4_I(sbi->s_buddy_cache)->i_disksize = 0;
    // Ascending order, as ext4_mb_add_groupinfo requires. If a group fails, the records made so
    // far are released through out.
    for (u32 i = 0; i < sbi->s_groups_count; i++) {
        ext4_group_desc *desc = ext4_get_group_desc(sb, i, nullptr);
        if (!desc) {
            ext4_msg(sb, KERN_ERR, "can't read descriptor %u", i);
            ret = -ENOMEM;
            goto out;
        }
        ret = ext4_mb_add_groupinfo(sb, i, desc);
        if (ret)
            goto out;
    }
    if (ext4_has_feature_flex_bg(sb)) {
        unsigned log = sbi->s_es->s_log_groups_per_flex;
        // The value comes from disk, and a shift of a 32-bit number by 32 or more is undefined, so
        // it is refused before the shift.
        if (log >= 32) {
            ext4_msg(sb, KERN_ERR, "too many log groups per flexible block group");
            ret = -ENOMEM;
            goto out;
        }
        // Prefetch spans eight flex groups, with the flex group size capped by the block size. For
        // 16 groups per flex and 4 KiB blocks: a is 16, b is 65536 >> 3 = 8192, prefetch 128 and
        // its limit 512, unless the volume has fewer groups.
        unsigned a = 1u << log, b = 65536u >> (sb->s_blocksize_bits - 9);
        mb->prefetch = (a < b ? a : b) * 8;
        if (mb->prefetch > sbi->s_groups_count)
            mb->prefetch = sbi->s_groups_count;
        mb->prefetch_limit = mb->prefetch * 4;
        if (mb->prefetch_limit > sbi->s_groups_count)
            mb->prefetch_limit = sbi->s_groups_count;
    }
    return 0;
out:
    ext4_mb_free_state(sb);
    // Callers see two errors: -EINVAL for an unsupported block size, and -ENOMEM for whatever else
    // went wrong, an unreadable descriptor included.
    return ret == -EINVAL ? ret : -ENOMEM;
}

// Takes the allocator down at unmount. Pending freed extents are dealt with first, while the group
// records still exist, and the statistics are printed before the state that holds them goes.
// Without state it returns at once, so a second call does no harm.
void ext4_mb_release(super_block *sb)
{
    ext4_mb_state *mb = EXT4_MB(sb);
    if (!mb)
        return;
    ext4_mb_release_freed(sb);
    if (mb->stats) {
        ext4_msg(sb, KERN_INFO, "mballoc: %u blocks %u reqs (%u success)", atomic_read(&mb->st.allocated),
                 atomic_read(&mb->st.reqs), atomic_read(&mb->st.success));
        ext4_msg(sb, KERN_INFO,
                 "mballoc: %u extents scanned, %u groups scanned, %u goal hits, %u 2^N hits, %u breaks, %u lost",
                 atomic_read(&mb->st.ex_scanned), atomic_read(&mb->st.groups_scanned), atomic_read(&mb->st.goals),
                 atomic_read(&mb->st.two_pow_n), atomic_read(&mb->st.breaks), atomic_read(&mb->st.lost_chunks));
        ext4_msg(sb, KERN_INFO, "mballoc: %u generated and it took %llu", atomic_read(&mb->st.buddies_generated),
                 (unsigned long long)atomic64_read(&mb->st.generation_time));
        ext4_msg(sb, KERN_INFO, "mballoc: %u preallocated, %u discarded", atomic_read(&mb->st.preallocated),
                 atomic_read(&mb->st.discarded));
    }
    ext4_mb_free_state(sb);
}

// ---- Proc files --------------------------------------------------------------------------------

namespace {

super_block *seq_sb(seq_file *m) { return static_cast<super_block *>(m->private_); }

// The iterator's token is the group number plus one, because a null pointer ends the sequence and
// group 0 would otherwise look like the end.
void *mb_seq_groups_start(seq_file *m, loff_t *pos)
{
    super_block *sb = seq_sb(m);
    if (*pos < 0 || *pos >= loff_t(EXT4_SB(sb)->s_groups_count))
        return nullptr;
    return reinterpret_cast<void *>(uintptr_t(*pos + 1));
}

void *mb_seq_groups_next(seq_file *m, void *v, loff_t *pos)
{
    ++*pos;
    return mb_seq_groups_start(m, pos);
}

void mb_seq_groups_stop(seq_file *, void *) {}

int mb_seq_groups_show(seq_file *m, void *v)
{
    super_block *sb = seq_sb(m);
    u32 group = u32(uintptr_t(v) - 1);
    if (group == 0)
        seq_puts(m, "#group: free  frags first [ 2^0   2^1   2^2   2^3   2^4   2^5   2^6   2^7   2^8   2^9   2^10  "
                    "2^11  2^12  2^13  ]\n");
    ext4_group_info *grp = ext4_get_group_info(sb, group);
    if (!grp)
        return 0;
    // The counters mean nothing until the buddy has been built. Loading it builds it as a side
    // effect; the reference is dropped straight away, since the numbers are read from the group
    // record.
    if (EXT4_MB_GRP_NEED_INIT(grp)) {
        ext4_buddy e4b;
        int err = ext4_mb_load_buddy(sb, group, &e4b);
        if (err) {
            char nbuf[16];
            seq_printf(m, "#%-5u: %s\n", group, ext4_decode_error(sb, err, nbuf));
            return 0;
        }
        ext4_mb_unload_buddy(&e4b);
    }
    // A copy taken without the lock: the counts of one moment, near enough for a report.
    s32 counters[MB_NUM_ORDERS_MAX] = {};
    unsigned bits = sb->s_blocksize_bits > 16 ? 16 : sb->s_blocksize_bits;
    for (unsigned i = 0; i <= bits + 1 && i < MB_NUM_ORDERS_MAX; i++)
        counters[i] = grp->bb_counters[i];
    seq_printf(m, "#%-5u: %-5u %-5u %-5u [", group, unsigned(grp->bb_free), unsigned(grp->bb_fragments),
               unsigned(grp->bb_first_free));
    // The row has 14 fixed columns to match the heading. With 1 KiB blocks the counters end at
    // order 11, and columns 12 and 13 print 0.
    for (unsigned i = 0; i <= 13; i++)
        seq_printf(m, " %-5u", i <= bits + 1 ? unsigned(counters[i]) : 0u);
    seq_puts(m, " ]");
    if (EXT4_MB_GRP_BBITMAP_CORRUPT(grp))
        seq_puts(m, " Block bitmap corrupted!");
    seq_putc(m, '\n');
    return 0;
}

} // namespace

const seq_operations ext4_mb_seq_groups_ops = {mb_seq_groups_start, mb_seq_groups_stop, mb_seq_groups_next,
                                               mb_seq_groups_show};

namespace {

int mb_seq_stats_show(seq_file *m, void *)
{
    super_block *sb = static_cast<super_block *>(m->private_);
    ext4_mb_state *mb = EXT4_MB(sb);
    seq_puts(m, "mballoc:\n");
    // With collection switched off the counters are not kept up, so a hint is printed in place of
    // stale numbers.
    if (!mb->stats) {
        seq_puts(m, "\tmb stats collection turned off.\n");
        seq_puts(m, "\tTo enable, please write \"1\" to sysfs file mb_stats.\n");
        return 0;
    }
    ext4_mb_stats &st = mb->st;
    seq_printf(m, "\treqs: %u\n", atomic_read(&st.reqs));
    seq_printf(m, "\tsuccess: %u\n", atomic_read(&st.success));
    seq_printf(m, "\tgroups_scanned: %u\n", atomic_read(&st.groups_scanned));
    static const char *const names[EXT4_MB_NUM_CRS] = {"\tcr_p2_aligned_stats:\n", "\tcr_goal_fast_stats:\n",
                                                       "\tcr_best_avail_stats:\n", "\tcr_goal_slow_stats:\n",
                                                       "\tcr_any_free_stats:\n"};
    for (unsigned i = 0; i < EXT4_MB_NUM_CRS; i++) {
        seq_puts(m, names[i]);
        seq_printf(m, "\t\thits: %llu\n", (unsigned long long)atomic64_read(&st.cr_hits[i]));
        seq_printf(m, "\t\tgroups_considered: %llu\n", (unsigned long long)atomic64_read(&st.cr_considered[i]));
        seq_printf(m, "\t\textents_scanned: %u\n", atomic_read(&st.cr_ex_scanned[i]));
        seq_printf(m, "\t\tuseless_loops: %llu\n", (unsigned long long)atomic64_read(&st.cr_bad_suggestions[i]));
    }
    seq_printf(m, "\textents_scanned: %u\n", atomic_read(&st.ex_scanned));
    seq_printf(m, "\t\tgoal_hits: %u\n", atomic_read(&st.goals));
    seq_printf(m, "\t\tstream_goal_hits: %u\n", atomic_read(&st.stream_goals));
    seq_printf(m, "\t\tlen_goal_hits: %u\n", atomic_read(&st.len_goals));
    seq_printf(m, "\t\t2^n_hits: %u\n", atomic_read(&st.two_pow_n));
    seq_printf(m, "\t\tbreaks: %u\n", atomic_read(&st.breaks));
    seq_printf(m, "\t\tlost: %u\n", atomic_read(&st.lost_chunks));
    seq_printf(m, "\tbuddies_generated: %u/%u\n", atomic_read(&st.buddies_generated), EXT4_SB(sb)->s_groups_count);
    seq_printf(m, "\tbuddies_time_used: %llu\n", (unsigned long long)atomic64_read(&st.generation_time));
    seq_printf(m, "\tpreallocated: %u\n", atomic_read(&st.preallocated));
    seq_printf(m, "\tdiscarded: %u\n", atomic_read(&st.discarded));
    return 0;
}

// The sequence has 2 * num_orders positions: first the largest-free-order sets, then the
// average-fragment-size sets, one line for each order. Tokens are again the position plus one.
void *mb_seq_structs_summary_start(seq_file *m, loff_t *pos)
{
    super_block *sb = seq_sb(m);
    unsigned n = EXT4_MB(sb)->num_orders;
    if (*pos < 0 || *pos >= loff_t(2 * n))
        return nullptr;
    return reinterpret_cast<void *>(uintptr_t(*pos + 1));
}

void *mb_seq_structs_summary_next(seq_file *m, void *v, loff_t *pos)
{
    ++*pos;
    return mb_seq_structs_summary_start(m, pos);
}

// Counts the entries by walking the array from index 0; xa_find moves index to the next entry
// present. No count is stored, so the cost grows with the number of groups in the set.
unsigned count_xa(xarray *xa)
{
    unsigned n = 0;
    unsigned long index = 0;
    while (xa_find(xa, &index, ~0UL, XA_PRESENT)) {
        n++;
        // An entry at the highest index ends the walk: adding one would wrap to 0 and start the
        // count over.
        if (index == ~0UL)
            break;
        index++;
    }
    return n;
}

int mb_seq_structs_summary_show(seq_file *m, void *v)
{
    super_block *sb = seq_sb(m);
    ext4_mb_state *mb = EXT4_MB(sb);
    unsigned n = mb->num_orders;
    unsigned position = unsigned(uintptr_t(v));
    if (position == 1) {
        seq_printf(m, "optimize_scan: %d\n", test_opt2(sb, EXT4_MOUNT2_MB_OPTIMIZE_SCAN) ? 1 : 0);
        seq_puts(m, "max_free_order_lists:\n");
    }
    // With 14 orders, tokens 1 to 14 show orders 0 to 13 of the first set, and token 15 prints the
    // second heading and then order 0 of the second.
    if (position <= n) {
        seq_printf(m, "\tlist_order_%u_groups: %u\n", position - 1, count_xa(&mb->largest_free_orders[position - 1]));
        return 0;
    }
    if (position == n + 1)
        seq_puts(m, "avg_fragment_size_lists:\n");
    seq_printf(m, "\tlist_order_%u_groups: %u\n", position - n - 1, count_xa(&mb->avg_fragment_size[position - n - 1]));
    return 0;
}

} // namespace

const seq_operations ext4_mb_seq_structs_summary_ops = {mb_seq_structs_summary_start, mb_seq_groups_stop,
                                                        mb_seq_structs_summary_next, mb_seq_structs_summary_show};

int ext4_seq_mb_stats_show(seq_file *m, void *v) { return mb_seq_stats_show(m, v); }

// ---- Marking -----------------------------------------------------------------------------------

int ext4_mb_mark_context(ext4_handle *handle, super_block *sb, bool state, u32 group, s32 blkoff, s32 len, int flags,
                         s32 *ret_changed, inode *inode)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    buffer_head *bitmap_bh = ext4_read_block_bitmap(sb, group);
    if (IS_ERR(bitmap_bh))
        return int(PTR_ERR(bitmap_bh));
    buffer_head *gdp_bh = nullptr;
    ext4_group_desc *gdp = ext4_get_group_desc(sb, group, &gdp_bh);
    if (!gdp) {
        brelse(bitmap_bh);
        return -EIO;
    }
    // Both blocks join the handle's transaction before they change.
    if (handle) {
        int err = ext4_journal_get_write_access(handle, sb, bitmap_bh, EXT4_JTR_NONE);
        if (!err)
            err = ext4_journal_get_write_access(handle, sb, gdp_bh, EXT4_JTR_NONE);
        if (err) {
            brelse(bitmap_bh);
            return err;
        }
    }
    u8 *map = reinterpret_cast<u8 *>(bitmap_bh->b_data);
    // The bitmap, the count and both checksums change under one hold of the group lock, so that
    // another holder does not see them disagree.
    ext4_lock_group(sb, group);
    // The first change to a group whose bitmap was never written: from now on the bitmap counts,
    // so the flag goes and the free count is set to its computed start before the adjustment
    // below.
    if (ext4_has_group_desc_csum(sb) && (gdp->bg_flags & cpu_to_le16(EXT4_BG_BLOCK_UNINIT))) {
        gdp->bg_flags &= cpu_to_le16(u16(~EXT4_BG_BLOCK_UNINIT));
        ext4_free_group_clusters_set(sb, gdp, ext4_free_clusters_after_init(sb, group, gdp));
    }
    // Without the check flag the caller vouches that the whole range is in the opposite state.
    // With it, bits already in the wanted state are not counted twice: marking 8 clusters of which
    // 3 are already used changes the free count by 5.
    s32 changed = len;
    if (flags & EXT4_MB_BITMAP_MARKED_CHECK)
        changed = len - s32(mb_test_and_count(map, unsigned(blkoff), unsigned(len), state));
    if (state)
        mb_set_bits(map, unsigned(blkoff), unsigned(len));
    else
        mb_clear_bits(map, unsigned(blkoff), unsigned(len));
    u32 free = ext4_free_group_clusters(sb, gdp);
    free = state ? free - u32(changed) : free + u32(changed);
    ext4_free_group_clusters_set(sb, gdp, free);
    // The checksums come after the last change to what they cover: the bitmap's is stored in the
    // descriptor, and so the descriptor's own is computed after it.
    ext4_block_bitmap_csum_set(sb, gdp, bitmap_bh);
    ext4_group_desc_csum_set(sb, group, gdp);
    ext4_unlock_group(sb, group);
    if (ret_changed)
        *ret_changed = changed;
    // The flex group's running total follows by the same amount. It is atomic because groups under
    // different locks share it: with 16 groups per flex, groups 32 to 47 add to entry 2.
    if (sbi->s_log_groups_per_flex && sbi->s_flex_groups) {
        ext4_flex_groups *fg = sbi->s_flex_groups[group >> sbi->s_log_groups_per_flex];
        if (state)
            atomic64_sub(changed, &fg->free_clusters);
        else
            atomic64_add(changed, &fg->free_clusters);
    }
    int err = 0;
    if (handle) {
        err = ext4_handle_dirty_metadata(handle, inode, bitmap_bh);
        int e2 = ext4_handle_dirty_metadata(handle, inode, gdp_bh);
        if (!err)
            err = e2;
    } else {
        mark_buffer_dirty(bitmap_bh);
        mark_buffer_dirty(gdp_bh);
    }
    if (flags & EXT4_MB_SYNC_UPDATE) {
        err = sync_dirty_buffer(bitmap_bh);
        int e2 = sync_dirty_buffer(gdp_bh);
        if (!err)
            err = e2;
    }
    // The bitmap buffer's reference was taken by the read above and is dropped here; the
    // descriptor's buffer is merely borrowed from the volume and must not be released.
    brelse(bitmap_bh);
    return err;
}

// Marks a run of blocks that may cross group borders, outside a transaction and written out at
// once. Bits already in the wanted state are tolerated. It returns nothing: on an error the loop
// stops, and the groups already handled stay marked.
void ext4_mb_mark_bb(super_block *sb, u64 block, int len, bool state)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    while (len > 0) {
        u32 group, blkoff;
        ext4_get_group_no_and_offset(sb, block, &group, &blkoff);
        // Limits the step to the end of the group. With 32768 blocks per group, a run of 20 blocks
        // starting at offset 32760 is marked as 8 and then 12.
        int thisgrp_len = int(min_t<u64>(u64(len), sbi->s_blocks_per_group - EXT4_C2B(sbi, blkoff)));
        int clen = int(EXT4_NUM_B2C(sbi, u64(thisgrp_len)));
        if (!ext4_sb_block_valid(sb, nullptr, block, unsigned(thisgrp_len))) {
            ext4_error(sb, "Marking blocks in system zone - Block = %llu, len = %u", (unsigned long long)block,
                       unsigned(thisgrp_len));
            break;
        }
        int err = ext4_mb_mark_context(nullptr, sb, state, group, s32(blkoff), clen,
                                       EXT4_MB_BITMAP_MARKED_CHECK | EXT4_MB_SYNC_UPDATE, nullptr);
        if (err)
            break;
        block += u64(thisgrp_len);
        len -= thisgrp_len;
    }
}

// Turns the extent found by the allocator into used space on disk and in the volume's free
// counter.
static int ext4_mb_mark_diskspace_used(ext4_allocation_context *ac, ext4_handle *handle)
{
    super_block *sb = ac->ac_sb;
    ext4_sb_info *sbi = EXT4_SB(sb);
    if (!ext4_get_group_desc(sb, ac->ac_b_ex.fe_group, nullptr))
        return -EIO;
    u64 block = ext4_group_first_block_no(sb, ac->ac_b_ex.fe_group) + EXT4_C2B(sbi, u64(ac->ac_b_ex.fe_start));
    unsigned len = unsigned(EXT4_C2B(sbi, u64(ac->ac_b_ex.fe_len)));
    bool valid = ac->ac_inode ? ext4_inode_block_valid(ac->ac_inode, block, len)
                              : ext4_sb_block_valid(sb, nullptr, block, len);
    // Stays 0 if ext4_mb_mark_context fails before touching the bitmap, which is how the test
    // below tells "nothing happened" from "changed, but a later step failed".
    s32 changed = 0;
    if (!valid) {
        ext4_error(sb, "Allocating blocks %llu-%llu which overlap fs metadata", (unsigned long long)block,
                   (unsigned long long)(block + len));
        // Marked used anyway: the clusters stay out of allocation until the volume is repaired.
        int err = ext4_mb_mark_context(handle, sb, true, ac->ac_b_ex.fe_group, ac->ac_b_ex.fe_start,
                                       ac->ac_b_ex.fe_len, 0, &changed, ac->ac_inode);
        return err ? err : -EFSCORRUPTED;
    }
    int err = ext4_mb_mark_context(handle, sb, true, ac->ac_b_ex.fe_group, ac->ac_b_ex.fe_start, ac->ac_b_ex.fe_len,
                                   0, &changed, ac->ac_inode);
    if (err && changed == 0)
        return err;
    // Taken off even if a later step reported an error, since the bitmap has changed by then. The
    // request's claim on s_dirtyclusters_counter is given back afterwards by ext4_mb_new_blocks,
    // so in between the clusters are counted twice as taken and not as free.
    atomic64_sub(ac->ac_b_ex.fe_len, &sbi->s_freeclusters_counter);
    return err;
}

// ---- Requests ----------------------------------------------------------------------------------

static void ext4_mb_initialize_context(ext4_allocation_context *ac, ext4_allocation_request *ar)
{
    super_block *sb = ar->inode->i_sb;
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_super_block *es = sbi->s_es;
    unsigned len = ar->len;
    // An allocation lies within one group, so a longer request is cut to a group's size and the
    // caller receives less than it asked for.
    if (len >= sbi->s_clusters_per_group)
        len = unsigned(sbi->s_clusters_per_group);
    u64 goal = ar->goal;
    // A goal outside the volume is a mere hint gone astray, not an error: the search starts at the
    // first data block.
    if (goal < le32_to_cpu(es->s_first_data_block) || goal >= ext4_blocks_count(sb))
        goal = le32_to_cpu(es->s_first_data_block);
    u32 group, block;
    ext4_get_group_no_and_offset(sb, goal, &group, &block);
    // Rounded down to a cluster border: with 16 blocks per cluster, logical block 35 becomes 32.
    ac->ac_b_ex.fe_logical = ar->logical & ~(sbi->s_cluster_ratio - 1);
    ac->ac_status = AC_STATUS_CONTINUE;
    ac->ac_sb = sb;
    ac->ac_inode = ar->inode;
    ac->ac_o_ex.fe_logical = ac->ac_b_ex.fe_logical;
    ac->ac_o_ex.fe_group = group;
    ac->ac_o_ex.fe_start = s32(block);
    ac->ac_o_ex.fe_len = s32(len);
    ac->ac_g_ex = ac->ac_o_ex;
    ac->ac_orig_goal_len = len;
    ac->ac_flags = ar->flags;
    // Called last, with the extents and the flags already in the context.
    ext4_mb_group_or_file(ac);
}

static void ext4_mb_collect_stats(ext4_allocation_context *ac)
{
    ext4_mb_state *mb = EXT4_MB(ac->ac_sb);
    // A request satisfied from a preallocation without a goal length is not counted.
    if (!mb->stats || ac->ac_g_ex.fe_len < 1)
        return;
    atomic_inc(&mb->st.reqs);
    atomic_add(ac->ac_b_ex.fe_len, &mb->st.allocated);
    // Success means at least the length originally asked for, not the longer goal that
    // normalisation may have set.
    if (ac->ac_b_ex.fe_len >= ac->ac_o_ex.fe_len)
        atomic_inc(&mb->st.success);
    atomic_add(ac->ac_found, &mb->st.ex_scanned);
    for (unsigned i = 0; i < EXT4_MB_NUM_CRS; i++)
        atomic_add(ac->ac_cX_found[i], &mb->st.cr_ex_scanned[i]);
    atomic_add(ac->ac_groups_scanned, &mb->st.groups_scanned);
    if (ac->ac_g_ex.fe_start == ac->ac_b_ex.fe_start && ac->ac_g_ex.fe_group == ac->ac_b_ex.fe_group)
        atomic_inc(&mb->st.goals);
    if (u32(ac->ac_f_ex.fe_len) == ac->ac_orig_goal_len)
        atomic_inc(&mb->st.len_goals);
    if (ac->ac_found > mb->max_to_scan)
        atomic_inc(&mb->st.breaks);
}

// Ends a request whatever its outcome: gives back the preallocation and the folios, then the
// locality group's mutex if the request took that path. The statistics come after the unlock, as
// they use just the context and atomic counters. The context itself is freed by the caller.
static void ext4_mb_release_context(ext4_allocation_context *ac)
{
    ext4_mb_release_context_pa(ac);
    ext4_mb_ac_put_folios(ac);
    if (ac->ac_flags & EXT4_MB_HINT_GROUP_ALLOC && ac->ac_lg)
        mutex_unlock(&ac->ac_lg->lg_mutex);
    ext4_mb_collect_stats(ac);
}

// Decides whether a scan that found nothing is worth repeating. Yes if preallocations could be
// discarded; otherwise once more unconditionally, with the strict check switched on, and after
// that just if the discard sequence has moved, meaning that space was released meanwhile.
static bool ext4_mb_discard_preallocations_should_retry(super_block *sb, ext4_allocation_context *ac, u64 *seq)
{
    int freed = ext4_mb_discard_preallocations(sb, ac->ac_o_ex.fe_len);
    if (freed)
        return true;
    u64 seq_retry = u64(atomic64_read(&ext4_mb_discard_seq));
    if (!(ac->ac_flags & EXT4_MB_STRICT_CHECK) || seq_retry != *seq) {
        ac->ac_flags |= EXT4_MB_STRICT_CHECK;
        *seq = seq_retry;
        return true;
    }
    return false;
}

// The allocator of fast-commit replay: one cluster, the first free one from the goal on that
// the replayed log does not name.
static u64 ext4_mb_new_blocks_simple(ext4_allocation_request *ar, int *errp)
{
    super_block *sb = ar->inode->i_sb;
    ext4_sb_info *sbi = EXT4_SB(sb);
    u64 goal = ar->goal;
    if (goal < le32_to_cpu(sbi->s_es->s_first_data_block) || goal >= ext4_blocks_count(sb))
        goal = le32_to_cpu(sbi->s_es->s_first_data_block);
    u32 group, blkoff;
    ext4_get_group_no_and_offset(sb, goal, &group, &blkoff);
    unsigned max = unsigned(sbi->s_clusters_per_group);
    u32 i;
    // Visits each group once, wrapping from the last one to group 0. The first is searched from
    // the goal's offset, the later ones from bit 0.
    for (i = 0; i < sbi->s_groups_count; i++) {
        buffer_head *bitmap_bh = ext4_read_block_bitmap(sb, group);
        if (IS_ERR(bitmap_bh)) {
            *errp = int(PTR_ERR(bitmap_bh));
            printk(KERN_WARNING "Failed to read block bitmap\n");
            return 0;
        }
        const u8 *map = reinterpret_cast<const u8 *>(bitmap_bh->b_data);
        u64 first = ext4_group_first_block_no(sb, group);
        unsigned found = max;
        for (unsigned bit = blkoff; bit < max; bit++) {
            if (mb_test_bit(bit, map))
                continue;
            // Free in the bitmap is not enough here: a cluster named by the log still to be
            // replayed must not be handed out, or the replay would find it in use.
            if (ext4_fc_replay_check_excluded(sb, first + EXT4_C2B(sbi, bit)))
                continue;
            found = bit;
            break;
        }
        brelse(bitmap_bh);
        if (found < max) {
            u64 block = first + EXT4_C2B(sbi, found);
            // Marked at once and without a handle. The length is one block, which rounds up to the
            // one cluster found.
            ext4_mb_mark_bb(sb, block, 1, true);
            ar->len = 1;
            return block;
        }
        group = (group + 1) % sbi->s_groups_count;
        blkoff = 0;
    }
    *errp = -ENOSPC;
    return 0;
}

// Allocates up to ar->len clusters near ar->goal and returns the first block, or 0 with *errp set.
// ar->len is rewritten to what was really obtained, which may be less. The variables stand at the
// top because the jumps to out and errout may not cross an initialisation.
u64 ext4_mb_new_blocks(ext4_handle *handle, ext4_allocation_request *ar, int *errp)
{
    super_block *sb = ar->inode->i_sb;
    ext4_sb_info *sbi = EXT4_SB(sb);
    u64 block = 0;
    unsigned inquota = 0;
    unsigned reserv_clstrs = 0;
    int retries = 0;
    u64 seq = 0;
    *errp = 0;
    ext4_allocation_context *ac = nullptr;

    if (sbi->s_mount_state & EXT4_FC_REPLAY) {
        // The replay's blocks count in the inode's block count as any other allocation's do:
        // a directory that grows while names are replayed has no inode record to set it.
        block = ext4_mb_new_blocks_simple(ar, errp);
        if (block && !(ar->flags & EXT4_MB_DELALLOC_RESERVED)) {
            inode_add_bytes(ar->inode, loff_t(EXT4_C2B(sbi, ar->len)) << sb->s_blocksize_bits);
            __mark_inode_dirty(ar->inode, IST_DIRTY_SYNC);
        }
        return block;
    }
    if (!(ar->flags & EXT4_MB_DELALLOC_RESERVED)) {
        // If the volume cannot promise the full length, half is tried, and so on: 10, 5, 2, 1, and
        // at 0 the request fails. Past this point the claim is held and must be returned on each
        // way out.
        while (ar->len && ext4_claim_free_clusters(sbi, ar->len, ar->flags))
            ar->len >>= 1;
        if (!ar->len) {
            *errp = -ENOSPC;
            return 0;
        }
        reserv_clstrs = ar->len;
        inquota = ar->len;
        // The inode is charged for the whole claim in advance; the part that is not obtained is
        // refunded at out.
        inode_add_bytes(ar->inode, loff_t(EXT4_C2B(sbi, inquota)) << sb->s_blocksize_bits);
        __mark_inode_dirty(ar->inode, (ar->flags & EXT4_MB_USE_ROOT_BLOCKS) ? IST_DIRTY_SYNC : IST_DIRTY);
    }
    // Clusters reserved by delayed allocation were charged to the inode by the reservation's
    // settlement, never here: a shorter allocation gives nothing back.

    ac = static_cast<ext4_allocation_context *>(kmem_cache_zalloc(ext4_ac_cachep, GFP_NOFS));
    if (!ac) {
        // No context exists yet, so the release steps at errout are skipped; the zero length makes
        // out refund the full charge.
        ar->len = 0;
        *errp = -ENOMEM;
        goto out;
    }
    ext4_mb_initialize_context(ac, ar);
    ac->ac_op = EXT4_MB_OP_PREALLOC;
    // Read before the first search, so that a discard happening during the scan shows up as a
    // changed number when a retry is considered.
    seq = u64(atomic64_read(&ext4_mb_discard_seq));
    if (!ext4_mb_use_preallocated(ac)) {
        ac->ac_op = EXT4_MB_OP_ALLOC;
        // Normalisation may enlarge the goal beyond the request, and the surplus can become a
        // preallocation. Its record is allocated now, before the scan, so that running out of
        // memory is noticed while there is still nothing to undo.
        ext4_mb_normalize_request(ac, ar);
        ac->ac_pa = static_cast<ext4_prealloc_space *>(kmem_cache_zalloc(ext4_pspace_cachep, GFP_NOFS));
        if (!ac->ac_pa) {
            *errp = -ENOMEM;
            goto errout;
        }
        atomic_set(&ac->ac_pa->pa_count, 1);
    repeat:
        *errp = ext4_mb_regular_allocator(ac);
        if (*errp) {
            ext4_mb_pa_put_free(ac);
            ext4_discard_allocated_blocks(ac);
            goto errout;
        }
        // No longer extent than requested was found, so there is no surplus to keep and the spare
        // record goes back. With 8 clusters wanted and 32 found it stays in use.
        if (ac->ac_status == AC_STATUS_FOUND && ac->ac_o_ex.fe_len >= ac->ac_f_ex.fe_len)
            ext4_mb_pa_put_free(ac);
    }
    if (ac->ac_status == AC_STATUS_FOUND) {
        *errp = ext4_mb_mark_diskspace_used(ac, handle);
        if (*errp) {
            // The extent is already taken in the in-core buddy; without this it would stay
            // unavailable although the disk does not show it as used.
            ext4_discard_allocated_blocks(ac);
            goto errout;
        }
        block = ext4_group_first_block_no(sb, ac->ac_b_ex.fe_group) + EXT4_C2B(sbi, u64(ac->ac_b_ex.fe_start));
        ar->len = unsigned(ac->ac_b_ex.fe_len);
    } else {
        // At most two repeats, so three scans in total. The spare preallocation record is kept for
        // the repeat and given back once the attempt is abandoned.
        if (++retries < 3 && ext4_mb_discard_preallocations_should_retry(sb, ac, &seq))
            goto repeat;
        ext4_mb_pa_put_free(ac);
        *errp = -ENOSPC;
    }
errout:
    if (*errp) {
        // Zeroed before the release, so that the statistics add nothing to the allocated total.
        ac->ac_b_ex.fe_len = 0;
        ar->len = 0;
    }
    ext4_mb_release_context(ac);
    kmem_cache_free(ext4_ac_cachep, ac);
out:
    // Refunds the difference: with 8 clusters charged and 5 obtained, 3 go back; after a failure
    // ar->len is 0 and the whole charge does. For delayed allocation inquota is 0 and nothing
    // happens.
    if (inquota && ar->len < inquota) {
        inode_sub_bytes(ar->inode, loff_t(EXT4_C2B(sbi, inquota - ar->len)) << sb->s_blocksize_bits);
        __mark_inode_dirty(ar->inode, IST_DIRTY_SYNC);
    }
    // Drops the whole claim, not just the unused part: the clusters obtained have by now been
    // taken off the free counter.
    if (reserv_clstrs)
        atomic64_sub(reserv_clstrs, &sbi->s_dirtyclusters_counter);
    return block;
}

// Allocates metadata blocks through ext4_mb_new_blocks. A null count asks for one; otherwise
// *count goes in as the wish and comes back as the number obtained, 0 after a failure, so the
// caller must read it again.
u64 ext4_new_meta_blocks(ext4_handle *handle, inode *inode, u64 goal, unsigned int flags, unsigned long *count,
                         int *errp)
{
    ext4_allocation_request ar = {};
    ar.inode = inode;
    ar.goal = goal;
    ar.len = count ? unsigned(*count) : 1;
    ar.flags = flags;
    u64 ret = ext4_mb_new_blocks(handle, &ar, errp);
    if (count)
        *count = ar.len;
    // Blocks taken for the tree of delayed data were reserved by nobody: the inode is charged
    // for them here.
    if (!*errp && (flags & EXT4_MB_DELALLOC_RESERVED)) {
        inode_add_bytes(inode, loff_t(EXT4_C2B(EXT4_SB(inode->i_sb), ar.len)) << inode->i_sb->s_blocksize_bits);
        __mark_inode_dirty(inode, int(IST_DIRTY_SYNC));
    }
    return ret;
}

} // namespace vorel
