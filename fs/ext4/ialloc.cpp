// Inode numbers of an ext4 volume: the inode bitmaps (read, synthesised for groups whose table
// was never used, checked), the choice of a group for a new inode (the Orlov spread for
// directories, a group near the parent for everything else), the claim of a free bit and the
// filling of a new in-memory inode, the return of an evicted inode's number, the marking of a
// number during replay, the fetch of an orphan, and the zeroing of an unused inode table.
#include "acl.h"
#include "ext4.h"
#include "xattr.h"

#include <vorel/blkdev.h>
#include <vorel/buffer_head.h>
#include <vorel/user_namespace.h>
#include <vorel/crc.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/printk.h>
#include <vorel/random.h>
#include <vorel/string.h>
#include <vorel/time.h>

namespace vorel {

namespace {

// Little-endian bit order of the on-disk bitmaps.
inline bool bm_test(const u8 *map, unsigned bit) { return (map[bit >> 3] >> (bit & 7)) & 1; }
// The former value tells a claimer whether it won the bit or found it taken. The test and the
// store are two plain accesses, not one atomic step, so racing claimers need the group lock around
// the call, as __ext4_new_inode takes it.
inline bool bm_test_and_set(u8 *map, unsigned bit)
{
    bool was = bm_test(map, bit);
    map[bit >> 3] = u8(map[bit >> 3] | (1u << (bit & 7)));
    return was;
}
// False means the bit was already clear; ext4_free_inode takes that as a number freed twice and
// marks the group's bitmap corrupt.
inline bool bm_test_and_clear(u8 *map, unsigned bit)
{
    bool was = bm_test(map, bit);
    map[bit >> 3] = u8(map[bit >> 3] & ~(1u << (bit & 7)));
    return was;
}
// A byte of a group's bitmap whose eight inodes are all in use is passed over at once.
unsigned bm_next_zero(const u8 *map, unsigned size, unsigned from)
{
    // The byte skip applies at byte boundaries alone. From bit 5 with bytes ff fb, bits 5 to 7 are
    // tested singly, bits 8 and 9 are found set, and bit 10 is returned.
    unsigned bit = from;
    while (bit < size) {
        if (!(bit & 7) && map[bit >> 3] == 0xff) {
            // The jump may pass size when size is not a multiple of 8: with size 20 and a third
            // byte of ff, bit goes from 16 to 24, the loop ends and 20 is returned. Callers
            // therefore compare the result with size to see a full map.
            bit += 8;
            continue;
        }
        if (!bm_test(map, bit))
            return bit;
        bit++;
    }
    return size;
}

// While this holds, the code below does without the in-memory group info and the bitmap checksum
// test, and __ext4_new_inode starts no handle of its own.
bool in_replay(super_block *sb) { return EXT4_SB(sb)->s_mount_state & EXT4_FC_REPLAY; }

// Null when the volume keeps no flexible group counters, so callers test the result before they
// touch it. With 16 groups to a flexible group (shift 4), group 37 has its counters at index 2.
ext4_flex_groups *flex_of(ext4_sb_info *sbi, u32 group)
{
    return sbi->s_flex_groups ? sbi->s_flex_groups[group >> sbi->s_log_groups_per_flex] : nullptr;
}

// The counts of one candidate in the directory search: a single block group, or a whole flexible
// group when the volume has them.
struct orlov_stats {
    u32 free_inodes;
    u64 free_clusters;
    u32 used_dirs;
};

// The meaning of g follows flex_size: an index of flexible groups when it is above 1, a block
// group number otherwise. The counters are read one by one without the group lock, so they may not
// agree with each other. That is enough for choosing a group, since the bit itself is claimed
// later under the lock.
void get_orlov_stats(super_block *sb, u32 g, int flex_size, orlov_stats *stats)
{
    if (flex_size > 1) {
        ext4_flex_groups *fg = EXT4_SB(sb)->s_flex_groups[g];
        stats->free_inodes = u32(atomic_read(&fg->free_inodes));
        stats->free_clusters = u64(atomic64_read(&fg->free_clusters));
        stats->used_dirs = u32(atomic_read(&fg->used_dirs));
        return;
    }
    ext4_group_desc *desc = ext4_get_group_desc(sb, g, nullptr);
    if (desc) {
        stats->free_inodes = ext4_free_inodes_count(sb, desc);
        stats->free_clusters = ext4_free_group_clusters(sb, desc);
        stats->used_dirs = ext4_used_dirs_count(sb, desc);
    } else {
        // A group without a descriptor looks full. Both searches of find_group_orlov then pass it
        // over, as each asks for at least one free inode.
        stats->free_inodes = 0;
        stats->free_clusters = 0;
        stats->used_dirs = 0;
    }
}

// The group for a new directory: top-level directories are spread over the volume, others stay
// near their parent while its groups are not crowded.  0 with the group, or -1.
int find_group_orlov(super_block *sb, inode *parent, u32 *group, umode_t mode, const hashed_name *qstr)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    u32 parent_group = EXT4_I(parent)->i_block_group;
    u32 real_ngroups = sbi->s_groups_count;
    u32 ngroups = real_ngroups;
    int inodes_per_group = int(EXT4_INODES_PER_GROUP(sb));
    int flex_size = sbi->s_log_groups_per_flex ? 1 << sbi->s_log_groups_per_flex : 1;
    orlov_stats stats;
    u32 g;

    if (flex_size > 1) {
        // Candidates are now flexible groups, rounded up so that a partial last one counts too:
        // 100 groups at 16 apiece give (100 + 15) >> 4 = 7. From here to the fallback,
        // parent_group and g are indices in the same unit.
        ngroups = (real_ngroups + u32(flex_size) - 1) >> sbi->s_log_groups_per_flex;
        parent_group >>= sbi->s_log_groups_per_flex;
    }
    u32 freei = u32(atomic64_read(&sbi->s_freeinodes_counter));
    // The averages are per candidate, thus per flexible group when there are such. The fallback
    // works on single groups and has to compute its own.
    u32 avefreei = freei / ngroups;
    u64 freec = u64(atomic64_read(&sbi->s_freeclusters_counter));
    u64 avefreec = freec / ngroups;
    u32 ndirs = u32(atomic64_read(&sbi->s_dirs_counter));

    if (S_ISDIR(mode) && (parent == d_inode(sb->s_root) || (EXT4_I(parent)->i_flags & EXT4_TOPDIR_FL))) {
        // A candidate must have strictly fewer directories than the best so far, so of equal ones
        // the first in probe order wins. ret stays -1 if no candidate passes the tests.
        int best_ndir = inodes_per_group;
        int ret = -1;
        // A name gives a repeatable start: the same name, seed and number of candidates lead to
        // the same group. The half-MD4 version is fixed here and does not depend on the hash the
        // directory itself uses; that case of ext4fs_dirhash returns 0, so its result needs no
        // test. Without a name the start is random.
        if (qstr) {
            dx_hash_request hinfo = {};
            hinfo.hash_version = DX_HASH_HALF_MD4;
            hinfo.seed = sbi->s_hash_seed;
            ext4fs_dirhash(parent, reinterpret_cast<const char *>(qstr->name), int(qstr->len), &hinfo);
            parent_group = hinfo.hash % ngroups;
        } else {
            parent_group = get_random_u32_below(ngroups);
        }
        u32 best_group = 0;
        for (u32 i = 0; i < ngroups; i++) {
            g = (parent_group + i) % ngroups;
            get_orlov_stats(sb, g, flex_size, &stats);
            if (!stats.free_inodes)
                continue;
            if (int(stats.used_dirs) >= best_ndir)
                continue;
            // Groups below the average in free inodes or free clusters are left out, so a new
            // top-level directory lands where its future contents have room.
            if (stats.free_inodes < avefreei)
                continue;
            if (stats.free_clusters < avefreec)
                continue;
            best_group = g;
            best_ndir = int(stats.used_dirs);
            ret = 0;
        }
        if (ret)
            goto fallback;
        g = best_group;
        goto found_flex_bg;
    }

    {
        // The limits allow some slack around the average. With 8192 inodes per group and flexible
        // groups of 16, a candidate may hold up to 8192 * 16 / 16 = 8192 directories more than the
        // mean.
        int max_dirs = int(ndirs / ngroups) + inodes_per_group * flex_size / 16;
        // The floor is the average less a quarter of a candidate's inodes. With the same sizes the
        // quarter is 32768: an average of 100000 asks for 67232 free inodes, an average of 20000
        // goes negative and is raised to 1, so a full candidate is still refused.
        int min_inodes = int(avefreei) - inodes_per_group * flex_size / 4;
        if (min_inodes < 1)
            min_inodes = 1;
        // Signed, because a quarter of the candidate's clusters can exceed the average; a negative
        // floor becomes 0.
        s64 min_clusters = s64(avefreec) - s64(EXT4_SB(sb)->s_clusters_per_group) * flex_size / 4;
        if (min_clusters < 0)
            min_clusters = 0;
        min_clusters = s32(min_clusters);

        // The search resumes where the parent's last child went, which keeps siblings together.
        // The field holds a block group number, with ~0 for none yet, so it needs the shift to
        // become a flexible group index.
        if (EXT4_I(parent)->i_last_alloc_group != ~0u) {
            parent_group = EXT4_I(parent)->i_last_alloc_group;
            if (flex_size > 1)
                parent_group >>= sbi->s_log_groups_per_flex;
        }
        // Unlike the search for top-level directories, this one takes the first candidate within
        // the limits rather than the best, so closeness to the start decides.
        for (u32 i = 0; i < ngroups; i++) {
            g = (parent_group + i) % ngroups;
            get_orlov_stats(sb, g, flex_size, &stats);
            if (int(stats.used_dirs) >= max_dirs)
                continue;
            if (int(stats.free_inodes) < min_inodes)
                continue;
            if (s64(stats.free_clusters) < min_clusters)
                continue;
            goto found_flex_bg;
        }
    }

// From here on the unit is the single block group, whatever was used above, so the count, the
// average and the start are set anew. The code also gets here from found_flex_bg, when the
// counters promised a free inode that no member's descriptor confirms.
fallback:
    {
        ngroups = real_ngroups;
        avefreei = freei / ngroups;
        parent_group = EXT4_I(parent)->i_block_group;
        for (;;) {
            for (u32 i = 0; i < ngroups; i++) {
                u32 grp = (parent_group + i) % ngroups;
                ext4_group_desc *desc = ext4_get_group_desc(sb, grp, nullptr);
                if (desc) {
                    u32 grp_free = ext4_free_inodes_count(sb, desc);
                    // The test for a non-zero count stands on its own because the average may be
                    // 0, and a full group would then pass the comparison.
                    if (grp_free && grp_free >= avefreei) {
                        *group = grp;
                        return 0;
                    }
                }
            }
            // With an average of 0 the pass just finished has already accepted a group with any
            // free inode, so nothing is left. This also bounds the loop to two passes.
            if (!avefreei)
                return -1;
            // Every group is below the average: take any group with a free inode.
            avefreei = 0;
        }
    }

// Here g is the chosen candidate; a flexible group still has to be narrowed to one of its members.
found_flex_bg:
    if (flex_size == 1) {
        *group = g;
        return 0;
    }
    // The first member group of the flexible group with a free inode.
    for (u32 i = g << sbi->s_log_groups_per_flex; i < (g + 1) << sbi->s_log_groups_per_flex; i++) {
        // The last flexible group may be partial: with 100 groups at 16 apiece, index 6 spans 96
        // to 111, of which 96 to 99 exist.
        if (i >= real_ngroups)
            break;
        ext4_group_desc *desc = ext4_get_group_desc(sb, i, nullptr);
        if (desc && ext4_free_inodes_count(sb, desc)) {
            *group = i;
            return 0;
        }
    }
    // The flexible group's counter and its members' descriptors are not read together, so the
    // members may turn out full.
    goto fallback;
}

// The group for a new inode that is not a directory: the parent's (flexible) group, then a
// quadratic probe and a linear scan.  0 with the group, or -1.
int find_group_other(super_block *sb, inode *parent, u32 *group, umode_t mode)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    u32 parent_group = EXT4_I(parent)->i_block_group;
    u32 ngroups = sbi->s_groups_count;
    int flex_size = sbi->s_log_groups_per_flex ? 1 << sbi->s_log_groups_per_flex : 1;
    ext4_group_desc *desc;

    if (flex_size > 1) {
        bool retry = false;
        for (;;) {
            // Rounds down to the first member of the flexible group; the mask works because
            // flex_size is a power of two. Group 37 with size 16 gives 32, and the scan covers 32
            // to 47, cut short at the end of the volume.
            parent_group &= ~(u32(flex_size) - 1);
            u32 last = parent_group + u32(flex_size);
            if (last > ngroups)
                last = ngroups;
            for (u32 i = parent_group; i < last; i++) {
                desc = ext4_get_group_desc(sb, i, nullptr);
                if (desc && ext4_free_inodes_count(sb, desc)) {
                    *group = i;
                    return 0;
                }
            }
            // One more round, at the flexible group where the parent's last child was placed. The
            // retry flag keeps a full group there from looping for ever.
            if (!retry && EXT4_I(parent)->i_last_alloc_group != ~0u) {
                retry = true;
                parent_group = EXT4_I(parent)->i_last_alloc_group;
                continue;
            }
            break;
        }
        // Every group of the flexible group is full: look elsewhere as a directory would.
        return find_group_orlov(sb, parent, group, mode, nullptr);
    }

    *group = parent_group;
    desc = ext4_get_group_desc(sb, *group, nullptr);
    // Free clusters are wanted as well as a free inode, so that the file's data can lie near its
    // inode. The final linear scan drops this wish.
    if (desc && ext4_free_inodes_count(sb, desc) && ext4_free_group_clusters(sb, desc))
        return 0;

    // Spread files of one directory over groups by the parent's number.
    *group = u32((u64(*group) + parent->i_ino) % ngroups);
    // The step doubles, so the offsets from the hashed start are 1, 3, 7, 15 and so on, modulo the
    // group count. Both *group and i are below ngroups, so a single subtraction is enough to wrap.
    for (u32 i = 1; i < ngroups; i <<= 1) {
        *group += i;
        if (*group >= ngroups)
            *group -= ngroups;
        desc = ext4_get_group_desc(sb, *group, nullptr);
        if (desc && ext4_free_inodes_count(sb, desc) && ext4_free_group_clusters(sb, desc))
            return 0;
    }

    // Any group with a free inode, blocks or not.
    *group = parent_group;
    // The increment comes before the test, so the scan starts just after the parent's group and
    // ends on it: parent 3 of 5 groups gives 4, 0, 1, 2, 3.
    for (u32 i = 0; i < ngroups; i++) {
        if (++*group >= ngroups)
            *group = 0;
        desc = ext4_get_group_desc(sb, *group, nullptr);
        if (desc && ext4_free_inodes_count(sb, desc))
            return 0;
    }
    return -1;
}

// Without a journal an inode freed a moment ago may still be on its way to the disk; reusing
// it at once could leave a crashed volume with two names for one inode.  Whether bit's inode
// was deleted within the last 60 seconds (360 while its table block is not yet written).
bool recently_deleted(super_block *sb, u32 group, unsigned ino)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_group_desc *gdp = ext4_get_group_desc(sb, group, nullptr);
    int inodes_per_block = int(sbi->s_inodes_per_block);
    if (!gdp)
        return false;
    // A table that was never used, or the part of it beyond the used entries, holds no deletion
    // time to read. The descriptor can tell this without touching the table.
    if (ext4_has_group_desc_csum(sb)) {
        if (gdp->bg_flags & cpu_to_le16(EXT4_BG_INODE_UNINIT))
            return false;
        if (ino >= EXT4_INODES_PER_GROUP(sb) - ext4_itable_unused_count(sb, gdp))
            return false;
    }
    // Here ino is the bit within the group, counted from 0. With 16 inodes of 256 bytes to a
    // block, bit 35 lies in the third table block (35 / 16 = 2) at byte 3 * 256 = 768.
    int offset = int(ino % u32(inodes_per_block)) * int(sbi->s_inode_size);
    u64 block = ext4_inode_table(sb, gdp) + ino / u32(inodes_per_block);
    // Looks in the buffer cache without reading the disk. If the table block is not cached, the
    // inode counts as not recently deleted, which keeps the search for a bit free of I/O.
    buffer_head *bh = __find_get_block(sb->s_bdev, block, unsigned(sb->s_blocksize));
    if (!bh)
        return false;
    bool ret = false;
    if (buffer_uptodate(bh)) {
        auto *raw = reinterpret_cast<ext4_inode *>(bh->b_data + offset);
        u32 dtime = le32_to_cpu(raw->i_dtime);
        u32 now = u32(ktime_get_real_seconds());
        u32 recentcy = buffer_dirty(bh) ? 360 : 60;
        // The signed differences keep the order right when the 32-bit seconds wrap. With a
        // deletion 30 seconds ago and a limit of 60, both differences are -30 and the inode is
        // recent; at 90 seconds the second one is 30 and it is not. A zero deletion time means the
        // slot records no deletion.
        if (dtime && s32(dtime - now) < 0 && s32(now - (dtime + recentcy)) < 0)
            ret = true;
    }
    brelse(bh);
    return ret;
}

// A free bit from *ino on; without a journal a recently freed one only when nothing else is
// free.  1 with *ino set, or 0.
int find_inode_bit(super_block *sb, u32 group, buffer_head *bitmap, unsigned *ino)
{
    bool check_recently_deleted = EXT4_SB(sb)->s_journal == nullptr;
    // The group's inode count is one past the last valid bit, and so serves as the mark for no
    // recent bit seen.
    unsigned recently_deleted_ino = EXT4_INODES_PER_GROUP(sb);
    const u8 *map = reinterpret_cast<const u8 *>(bitmap->b_data);
    for (;;) {
        *ino = bm_next_zero(map, EXT4_INODES_PER_GROUP(sb), *ino);
        if (*ino >= EXT4_INODES_PER_GROUP(sb))
            break;
        if (check_recently_deleted && recently_deleted(sb, group, *ino)) {
            // Each recent bit replaces the one before. If bits 5 and 9 are free but both recent,
            // the search runs to the end and 9 is handed out rather than failing the group.
            recently_deleted_ino = *ino;
            *ino = *ino + 1;
            if (*ino < EXT4_INODES_PER_GROUP(sb))
                continue;
            break;
        }
        return 1;
    }
    if (recently_deleted_ino >= EXT4_INODES_PER_GROUP(sb))
        return 0;
    *ino = recently_deleted_ino;
    return 1;
}

// The group's block bitmap, written for the first time: the never-initialised mark goes and
// the free count becomes what the bitmap now says.
void clear_block_uninit(super_block *sb, u32 group, ext4_group_desc *gdp, buffer_head *block_bitmap_bh)
{
    // Callers test the flag without the lock, so it is tested again here; a second caller then
    // leaves a count that may have changed since alone. The descriptor's checksum comes last
    // because it covers the flags, the free count and the bitmap's checksum set just before.
    ext4_lock_group(sb, group);
    if (gdp->bg_flags & cpu_to_le16(EXT4_BG_BLOCK_UNINIT)) {
        gdp->bg_flags = cpu_to_le16(u16(le16_to_cpu(gdp->bg_flags) & ~EXT4_BG_BLOCK_UNINIT));
        ext4_free_group_clusters_set(sb, gdp, ext4_free_clusters_after_init(sb, group, gdp));
        ext4_block_bitmap_csum_set(sb, gdp, block_bitmap_bh);
        ext4_group_desc_csum_set(sb, group, gdp);
    }
    ext4_unlock_group(sb, group);
}

} // namespace

// Returns a referenced buffer that the caller releases, or an error pointer, never null. Three
// marks on the buffer carry the state: buffer uptodate (contents read or made), bitmap uptodate
// (the contents are fit to use as a bitmap) and verified (the checksum was tested). Later calls
// for the same group take the short way through them.
buffer_head *ext4_read_inode_bitmap(super_block *sb, u32 block_group)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_group_desc *desc = ext4_get_group_desc(sb, block_group, nullptr);
    if (!desc)
        return ERR_PTR<buffer_head>(-EFSCORRUPTED);
    u64 bitmap_blk = ext4_inode_bitmap(sb, desc);
    // A bitmap block outside the volume can only come from a damaged descriptor. Marking the group
    // makes __ext4_new_inode pass it over from then on.
    if (bitmap_blk <= le32_to_cpu(sbi->s_es->s_first_data_block) || bitmap_blk >= ext4_blocks_count(sb)) {
        ext4_error(sb, "Invalid inode bitmap blk %llu in block_group %u", (unsigned long long)bitmap_blk, block_group);
        ext4_mark_group_bitmap_corrupted(sb, block_group, EXT4_GROUP_INFO_IBITMAP_CORRUPT);
        return ERR_PTR<buffer_head>(-EFSCORRUPTED);
    }
    buffer_head *bh = bdev_getblk(sb->s_bdev, bitmap_blk, unsigned(sb->s_blocksize), GFP_NOFS | __GFP_MOVABLE);
    if (!bh) {
        ext4_warning(sb, "Cannot read inode bitmap - block_group = %u, inode_bitmap = %llu", block_group,
                     (unsigned long long)bitmap_blk);
        return ERR_PTR<buffer_head>(-ENOMEM);
    }
    if (bitmap_uptodate(bh) && buffer_uptodate(bh))
        goto verify;
    lock_buffer(bh);
    // The test is repeated under the buffer lock, since another caller may have read or made the
    // bitmap while this one waited.
    if (bitmap_uptodate(bh) && buffer_uptodate(bh)) {
        unlock_buffer(bh);
        goto verify;
    }
    // __ext4_new_inode clears the never-used flag under this lock. Without it the flag could
    // change between the test and the zeroing, and the zeroing could wipe a bit just claimed.
    ext4_lock_group(sb, block_group);
    if (ext4_has_group_desc_csum(sb) && (desc->bg_flags & cpu_to_le16(EXT4_BG_INODE_UNINIT))) {
        // Group 0 holds the reserved inodes, so its table cannot be unused, and an all-free bitmap
        // for it would offer those numbers to new files.
        if (block_group == 0) {
            ext4_unlock_group(sb, block_group);
            unlock_buffer(bh);
            ext4_error(sb, "Inode bitmap for bg 0 marked uninitialized");
            brelse(bh);
            return ERR_PTR<buffer_head>(-EFSCORRUPTED);
        }
        // A group whose table was never used: every inode is free.
        memset(bh->b_data, 0, (EXT4_INODES_PER_GROUP(sb) + 7) / 8);
        // The block has more bits than the group has inodes: with 8192 inodes and 4096-byte
        // blocks, the memset clears 1024 bytes and bits 8192 to 32767 are marked used, so they
        // never look free.
        ext4_mark_bitmap_end(int(EXT4_INODES_PER_GROUP(sb)), int(sb->s_blocksize * 8), bh->b_data);
        set_bitmap_uptodate(bh);
        set_buffer_uptodate(bh);
        // The contents were made here from the descriptor, not read, so there is no stored
        // checksum to hold them against.
        set_buffer_verified(bh);
        ext4_unlock_group(sb, block_group);
        unlock_buffer(bh);
        return bh;
    }
    ext4_unlock_group(sb, block_group);
    if (buffer_uptodate(bh)) {
        // Read through another path: only the bitmap mark is missing.
        set_bitmap_uptodate(bh);
        unlock_buffer(bh);
        goto verify;
    }
    bh->b_end_io = ext4_end_bitmap_read;
    // The read gets a reference of its own beside the one this function returns. Completion also
    // releases the buffer lock taken above, which is what wait_on_buffer waits for.
    get_bh(bh);
    submit_bh(REQ_OP_READ | REQ_META | REQ_PRIO, bh);
    wait_on_buffer(bh);
    if (!buffer_uptodate(bh)) {
        put_bh(bh);
        ext4_error_err(sb, EIO, "Cannot read inode bitmap - block_group = %u, inode_bitmap = %llu", block_group,
                       (unsigned long long)bitmap_blk);
        ext4_mark_group_bitmap_corrupted(sb, block_group, EXT4_GROUP_INFO_IBITMAP_CORRUPT);
        return ERR_PTR<buffer_head>(-EIO);
    }

verify:
    if (in_replay(sb) || buffer_verified(bh))
        return bh;
    {
        ext4_group_info *grp = ext4_get_group_info(sb, block_group);
        if (!grp || EXT4_MB_GRP_IBITMAP_CORRUPT(grp)) {
            brelse(bh);
            return ERR_PTR<buffer_head>(-EFSCORRUPTED);
        }
        ext4_lock_group(sb, block_group);
        // Tested again under the group lock, because the bitmap and its checksum in the descriptor
        // change together under it; a check in the middle of a claim could see one without the
        // other and report a false mismatch.
        if (!buffer_verified(bh)) {
            if (!ext4_inode_bitmap_csum_verify(sb, desc, bh)) {
                ext4_unlock_group(sb, block_group);
                ext4_error(sb, "Corrupt inode bitmap - block_group = %u, inode_bitmap = %llu", block_group,
                           (unsigned long long)bitmap_blk);
                ext4_mark_group_bitmap_corrupted(sb, block_group, EXT4_GROUP_INFO_IBITMAP_CORRUPT);
                brelse(bh);
                return ERR_PTR<buffer_head>(-EFSBADCRC);
            }
            set_buffer_verified(bh);
        }
        ext4_unlock_group(sb, block_group);
    }
    return bh;
}

// Gives an inode's number back: it clears the bit in the group's bitmap, then corrects the counts
// of the descriptor, the volume and the flexible group. It runs when the last reference goes and
// no link is left; the checks at the top turn other calls away. Errors go to the file system's
// error handling, as nothing is returned.
void ext4_free_inode(ext4_handle *handle, inode *inode)
{
    super_block *sb = inode->i_sb;
    if (!sb) {
        printk(KERN_ERR "EXT4-fs: %s:%d: inode on nonexistent device\n", __func__, __LINE__);
        return;
    }
    if (atomic_read(&inode->i_count) > 1) {
        ext4_msg(sb, KERN_ERR, "%s:%d: inode #%llu: count=%d", __func__, __LINE__, (unsigned long long)inode->i_ino,
                 atomic_read(&inode->i_count));
        return;
    }
    if (inode_nlink(inode)) {
        ext4_msg(sb, KERN_ERR, "%s:%d: inode #%llu: nlink=%d\n", __func__, __LINE__, (unsigned long long)inode->i_ino,
                 int(inode_nlink(inode)));
        return;
    }
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_super_block *es = sbi->s_es;
    unsigned long ino = (unsigned long)inode->i_ino;
    // Read before the in-memory inode is cleared, since the accounting below still needs to know
    // whether a directory goes away.
    bool is_directory = S_ISDIR(inode->i_mode);
    // Must come before the bit is cleared: from that moment another creator may take the number,
    // and state of the old inode still in memory would clash with the new one.
    ext4_clear_inode(inode);

    buffer_head *bitmap_bh = nullptr;
    buffer_head *bh2;
    ext4_group_desc *gdp;
    int fatal = 0, err;
    bool cleared = false;
    u32 block_group, bit;
    if (ino < unsigned(sbi->s_first_ino) || ino > le32_to_cpu(es->s_inodes_count)) {
        ext4_error(sb, "reserved or nonexistent inode %lu", ino);
        goto error_return;
    }
    // Inode numbers start at 1 and bits at 0. With 8192 inodes per group, inode 8192 is bit 8191
    // of group 0 and inode 8193 is bit 0 of group 1.
    block_group = u32((ino - 1) / EXT4_INODES_PER_GROUP(sb));
    bit = u32((ino - 1) % EXT4_INODES_PER_GROUP(sb));
    bitmap_bh = ext4_read_inode_bitmap(sb, block_group);
    if (IS_ERR(bitmap_bh)) {
        fatal = int(PTR_ERR(bitmap_bh));
        bitmap_bh = nullptr;
        goto error_return;
    }
    if (!in_replay(sb)) {
        ext4_group_info *grp = ext4_get_group_info(sb, block_group);
        if (!grp || EXT4_MB_GRP_IBITMAP_CORRUPT(grp)) {
            fatal = -EFSCORRUPTED;
            goto error_return;
        }
    }
    // The journal has to know of a metadata block before it is changed, so write access to the
    // bitmap and to the descriptor block is obtained ahead of the lock and the edits.
    fatal = ext4_journal_get_write_access(handle, sb, bitmap_bh, EXT4_JTR_NONE);
    if (fatal)
        goto error_return;
    // Stays in force when the group has no descriptor; otherwise the result of the write access
    // request replaces it.
    fatal = -ESRCH;
    gdp = ext4_get_group_desc(sb, block_group, &bh2);
    if (gdp)
        fatal = ext4_journal_get_write_access(handle, sb, bh2, EXT4_JTR_NONE);
    ext4_lock_group(sb, block_group);
    cleared = bm_test_and_clear(reinterpret_cast<u8 *>(bitmap_bh->b_data), bit);
    // The bit may have been cleared although the descriptor cannot be changed. The counts are then
    // left alone, but the code at out still writes the bitmap.
    if (fatal || !cleared) {
        ext4_unlock_group(sb, block_group);
        goto out;
    }
    ext4_free_inodes_set(sb, gdp, ext4_free_inodes_count(sb, gdp) + 1);
    if (is_directory) {
        ext4_used_dirs_set(sb, gdp, ext4_used_dirs_count(sb, gdp) - 1);
        atomic64_dec(&sbi->s_dirs_counter);
    }
    // The bitmap's checksum is stored in the descriptor, so it is set before the descriptor's own
    // checksum, and both follow the count changes within the same hold of the lock.
    ext4_inode_bitmap_csum_set(sb, gdp, bitmap_bh);
    ext4_group_desc_csum_set(sb, block_group, gdp);
    ext4_unlock_group(sb, block_group);
    atomic64_inc(&sbi->s_freeinodes_counter);
    if (ext4_flex_groups *fg = flex_of(sbi, block_group)) {
        atomic_inc(&fg->free_inodes);
        if (is_directory)
            atomic_dec(&fg->used_dirs);
    }
    fatal = ext4_handle_dirty_metadata(handle, nullptr, bh2);
out:
    if (cleared) {
        // The first error is kept: a failure to dirty the bitmap is reported only if nothing
        // failed before it.
        err = ext4_handle_dirty_metadata(handle, nullptr, bitmap_bh);
        if (!fatal)
            fatal = err;
    } else {
        ext4_error(sb, "bit already cleared for inode %lu", ino);
        // A clear bit for an inode that existed in memory means the bitmap cannot be relied on, so
        // the group is closed to further allocation.
        ext4_mark_group_bitmap_corrupted(sb, block_group, EXT4_GROUP_INFO_IBITMAP_CORRUPT);
    }
error_return:
    brelse(bitmap_bh);
    if (fatal)
        ext4_std_error(sb, fatal);
}

// Chooses a group, claims a bit there, updates the descriptor and counters, fills the in-memory
// inode and inserts it into the inode cache. goal is an inode number to try first, 0 for none. On
// success the inode comes back referenced and still locked as new, so the caller must unlock it;
// on failure an error pointer comes back. If no handle is passed, one is started on the way, and
// it is left open on return in either case.
inode *__ext4_new_inode(mnt_idmap *idmap, ext4_handle *handle, inode *dir, umode_t mode, const hashed_name *qstr,
                        u32 goal, const u32 *owner, u32 i_flags, int handle_type, unsigned int line_no, int nblocks)
{
    super_block *sb;
    buffer_head *inode_bitmap_bh = nullptr;
    buffer_head *group_desc_bh;
    u32 ngroups, group = 0;
    unsigned long ino = 0;
    inode *inode;
    ext4_group_desc *gdp = nullptr;
    ext4_inode_info *ei;
    ext4_sb_info *sbi;
    int ret2, err;
    u32 i;
    ext4_group_info *grp = nullptr;

    // A directory whose last link is gone takes no new entries.
    if (!dir || !inode_nlink(dir))
        return ERR_PTR<struct inode>(-EPERM);
    sb = dir->i_sb;
    sbi = EXT4_SB(sb);
    ret2 = ext4_emergency_state(sb);
    if (ret2)
        return ERR_PTR<struct inode>(ret2);
    ngroups = sbi->s_groups_count;
    inode = new_inode(sb);
    if (!inode)
        return ERR_PTR<struct inode>(-ENOMEM);
    ei = EXT4_I(inode);

    // Given ids replace the caller's identity: owner[0] is the user and owner[1] the group, both
    // read in the volume's user namespace.
    if (owner) {
        inode->i_mode = mode;
        inode->i_uid = make_kuid(sb->s_user_ns, owner[0]);
        inode->i_gid = make_kgid(sb->s_user_ns, owner[1]);
    } else if (test_opt(sb, EXT4_MOUNT_GRPID)) {
        inode->i_mode = mode;
        inode->i_uid = from_vfsuid(idmap, sb->s_user_ns, vfsuid_t{current_fsuid()});
        inode->i_gid = dir->i_gid;
    } else {
        inode_init_owner(idmap, inode, dir, mode);
    }

    if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_PROJECT) && (EXT4_I(dir)->i_flags & EXT4_PROJINHERIT_FL))
        ei->i_projid = EXT4_I(dir)->i_projid;
    else
        ei->i_projid = 0;

    if (!(i_flags & EXT4_EA_INODE_FL) && (EXT4_I(dir)->i_flags & EXT4_ENCRYPT_FL)) {
        err = -EOPNOTSUPP;
        goto out;
    }
    // The directory's default list is copied to the new inode (as its access list, and for a
    // directory also as its default list): the handle started below carries the credits of
    // creating those attributes.
    if (!handle && sbi->s_journal && !(i_flags & EXT4_EA_INODE_FL)) {
        posix_acl *p = get_inode_acl(dir, ACL_TYPE_DEFAULT);
        if (IS_ERR(p)) {
            err = int(PTR_ERR(p));
            goto out;
        }
        if (p) {
            size_t acl_size = p->a_count * sizeof(ext4_acl_entry);
            nblocks += (S_ISDIR(mode) ? 2 : 1) * __ext4_xattr_set_credits(sb, nullptr, nullptr, acl_size, true);
            posix_acl_release(p);
        }
    }

    if (!goal)
        goal = sbi->s_inode_goal;
    // A goal past the last inode is ignored and the normal group search runs. With 8192 inodes per
    // group, goal 8193 gives group 1, bit 0.
    if (goal && goal <= le32_to_cpu(sbi->s_es->s_inodes_count)) {
        group = (goal - 1) / EXT4_INODES_PER_GROUP(sb);
        ino = (goal - 1) % EXT4_INODES_PER_GROUP(sb);
        ret2 = 0;
        goto got_group;
    }
    if (S_ISDIR(mode))
        ret2 = find_group_orlov(sb, dir, &group, mode, qstr);
    else
        ret2 = find_group_other(sb, dir, &group, mode);

got_group:
    // Read back by find_group_orlov and find_group_other as a later starting point. It records the
    // group first chosen, even if the loop below has to move on to another.
    EXT4_I(dir)->i_last_alloc_group = group;
    err = -ENOSPC;
    if (ret2 == -1)
        goto out;

    // The search starts in the chosen group at the goal's bit, then every other group from 0.
    for (i = 0; i < ngroups; i++, ino = 0) {
        err = -EIO;
        gdp = ext4_get_group_desc(sb, group, &group_desc_bh);
        if (!gdp)
            goto out;
        // Read without the lock, so merely a quick way past full groups; the claim under the lock
        // is what decides.
        if (ext4_free_inodes_count(sb, gdp) == 0)
            goto next_group;
        if (!in_replay(sb)) {
            grp = ext4_get_group_info(sb, group);
            if (!grp || EXT4_MB_GRP_IBITMAP_CORRUPT(grp))
                goto next_group;
        }
        // Releases the bitmap of the group tried before, so at most one is held and a single
        // brelse at the end is enough.
        brelse(inode_bitmap_bh);
        inode_bitmap_bh = ext4_read_inode_bitmap(sb, group);
        if (IS_ERR(inode_bitmap_bh)) {
            inode_bitmap_bh = nullptr;
            goto next_group;
        }
        // Reading the bitmap may itself have marked the group corrupt, so the mark is looked at
        // again.
        if (!in_replay(sb) && (!grp || EXT4_MB_GRP_IBITMAP_CORRUPT(grp)))
            goto next_group;
        {
            unsigned bit = unsigned(ino);
            for (;;) {
                if (!find_inode_bit(sb, group, inode_bitmap_bh, &bit))
                    goto next_group;
                ino = bit;
                // ino + 1 is the inode number in group 0. With a first ordinary inode of 11, bit 9
                // (inode 10) is refused and bit 10 (inode 11) is allowed. A free reserved number
                // means a damaged bitmap, so the group is marked and left.
                if (group == 0 && ino + 1 < unsigned(sbi->s_first_ino)) {
                    ext4_error(sb, "reserved inode found cleared - inode=%lu", ino + 1);
                    ext4_mark_group_bitmap_corrupted(sb, group, EXT4_GROUP_INFO_IBITMAP_CORRUPT);
                    goto next_group;
                }
                // The handle is started once a free bit has been seen, so a search through full
                // groups costs no transaction. It is kept if the loop goes on to further groups.
                if (!handle && !in_replay(sb)) {
                    handle = __ext4_journal_start_sb(dir, sb, line_no, handle_type,
                                                     nblocks + 4 + 2 * int(sbi->s_cluster_ratio), 0,
                                                     int(sbi->s_cluster_ratio) * 8);
                    if (IS_ERR(handle)) {
                        err = int(PTR_ERR(handle));
                        ext4_std_error(sb, err);
                        handle = nullptr;
                        goto out;
                    }
                }
                err = ext4_journal_get_write_access(handle, sb, inode_bitmap_bh, EXT4_JTR_NONE);
                if (err) {
                    ext4_std_error(sb, err);
                    goto out;
                }
                ext4_lock_group(sb, group);
                // The search ran without the lock, and getting the handle and write access may
                // sleep, so the bit may be gone by now. This test-and-set is the actual claim.
                bool was_set = bm_test_and_set(reinterpret_cast<u8 *>(inode_bitmap_bh->b_data), bit);
                if (was_set) {
                    // Someone else took the bit: one more search under the lock.
                    bit = bm_next_zero(reinterpret_cast<u8 *>(inode_bitmap_bh->b_data), EXT4_INODES_PER_GROUP(sb), bit);
                    if (bit < EXT4_INODES_PER_GROUP(sb)) {
                        // No result to check: the bit was found clear under the same hold of the
                        // lock.
                        bm_test_and_set(reinterpret_cast<u8 *>(inode_bitmap_bh->b_data), bit);
                        was_set = false;
                        ino = bit;
                    }
                }
                ext4_unlock_group(sb, group);
                if (!was_set)
                    goto got;
                goto next_group;
            }
        }
    next_group:
        if (++group == ngroups)
            group = 0;
    }
    err = -ENOSPC;
    goto out;

got:
    ino++; // the bit's number is one below the inode's
    // The bitmaps and the descriptor are dirtied for the new inode: without a journal they are
    // then on its list of metadata buffers, so that its fsync writes them with it.
    err = ext4_handle_dirty_metadata(handle, inode, inode_bitmap_bh);
    if (err) {
        ext4_std_error(sb, err);
        goto out;
    }
    // Descriptor changes start below, so write access comes first here as well.
    err = ext4_journal_get_write_access(handle, sb, group_desc_bh, EXT4_JTR_NONE);
    if (err) {
        ext4_std_error(sb, err);
        goto out;
    }

    // The first inode of a group whose block bitmap was never written: write it now.
    if (ext4_has_group_desc_csum(sb) && (gdp->bg_flags & cpu_to_le16(EXT4_BG_BLOCK_UNINIT))) {
        buffer_head *block_bitmap_bh = ext4_read_block_bitmap(sb, group);
        if (IS_ERR(block_bitmap_bh)) {
            err = int(PTR_ERR(block_bitmap_bh));
            goto out;
        }
        err = ext4_journal_get_write_access(handle, sb, block_bitmap_bh, EXT4_JTR_NONE);
        if (err) {
            brelse(block_bitmap_bh);
            ext4_std_error(sb, err);
            goto out;
        }
        // The error is looked at after clear_block_uninit and the brelse, so the flag is brought
        // up to date and the buffer released on both paths.
        err = ext4_handle_dirty_metadata(handle, inode, block_bitmap_bh);
        clear_block_uninit(sb, group, gdp, block_bitmap_bh);
        brelse(block_bitmap_bh);
        if (err) {
            ext4_std_error(sb, err);
            goto out;
        }
    }

    // The unused count shrinks from the table's end as numbers past it are taken.
    if (ext4_has_group_desc_csum(sb)) {
        ext4_group_info *gi = in_replay(sb) ? nullptr : ext4_get_group_info(sb, group);
        // Shuts out ext4_init_inode_table, which holds this semaphore for writing while it works
        // out the used part of the table and zeroes the rest. Without it, that zeroing could cover
        // the table block of the inode being claimed.
        if (gi)
            down_read(&gi->alloc_sem);
        ext4_lock_group(sb, group);
        u32 free = 0;
        if (gdp->bg_flags & cpu_to_le16(EXT4_BG_INODE_UNINIT)) {
            gdp->bg_flags = cpu_to_le16(u16(le16_to_cpu(gdp->bg_flags) & ~EXT4_BG_INODE_UNINIT));
            free = 0;
        } else {
            // ino is already counted from 1 here. With 8192 inodes and 8000 unused, free is 192:
            // taking inode 200 sets the unused count to 7992, while taking inode 150 leaves it as
            // it is. A group never used before starts at 0, so its first inode sets the count in
            // any case.
            free = EXT4_INODES_PER_GROUP(sb) - ext4_itable_unused_count(sb, gdp);
        }
        if (ino > free)
            ext4_itable_unused_set(sb, gdp, u32(EXT4_INODES_PER_GROUP(sb) - ino));
        ext4_unlock_group(sb, group);
        if (gi)
            up_read(&gi->alloc_sem);
    }

    ext4_lock_group(sb, group);
    // The claim set the bit under an earlier hold of this lock; the count and both checksums
    // follow here in one hold, the checksums last since they cover the bitmap and the count.
    ext4_free_inodes_set(sb, gdp, ext4_free_inodes_count(sb, gdp) - 1);
    if (S_ISDIR(mode)) {
        ext4_used_dirs_set(sb, gdp, ext4_used_dirs_count(sb, gdp) + 1);
        if (ext4_flex_groups *fg = flex_of(sbi, group))
            atomic_inc(&fg->used_dirs);
    }
    if (ext4_has_group_desc_csum(sb)) {
        ext4_inode_bitmap_csum_set(sb, gdp, inode_bitmap_bh);
        ext4_group_desc_csum_set(sb, group, gdp);
    }
    ext4_unlock_group(sb, group);

    err = ext4_handle_dirty_metadata(handle, inode, group_desc_bh);
    if (err) {
        ext4_std_error(sb, err);
        goto out;
    }
    atomic64_dec(&sbi->s_freeinodes_counter);
    if (S_ISDIR(mode))
        atomic64_inc(&sbi->s_dirs_counter);
    if (ext4_flex_groups *fg = flex_of(sbi, group))
        atomic_dec(&fg->free_inodes);

    // The inverse of the split in ext4_free_inode: group 1 and ino 1 give 8193 with 8192 inodes
    // per group.
    inode->i_ino = u64(ino) + u64(group) * EXT4_INODES_PER_GROUP(sb);
    inode->i_blocks = 0;
    {
        timespec64 now = inode_set_ctime_current(inode);
        inode_set_mtime_to_ts(inode, now);
        inode_set_atime_to_ts(inode, now);
        ei->i_crtime_sec = now.tv_sec;
        ei->i_crtime_nsec = u32(now.tv_nsec);
    }
    memset(ei->i_data, 0, sizeof(ei->i_data));
    ei->i_dir_start_lookup = 0;
    ei->i_disksize = 0;
    // A new inode inherits the directory's flags that make sense for its type.
    {
        u32 inherited = EXT4_I(dir)->i_flags;
        if (S_ISDIR(mode))
            inherited &= EXT4_FL_INHERITED_DIR;
        else if (S_ISREG(mode))
            inherited &= EXT4_FL_INHERITED_REG;
        else
            inherited &= EXT4_FL_INHERITED_OTHER;
        ei->i_flags = inherited | i_flags;
    }
    ei->i_file_acl = 0;
    ei->i_dtime = 0;
    ei->i_block_group = group;
    // Means that no child has been placed yet; the group searches then start from the directory's
    // own group.
    ei->i_last_alloc_group = ~0u;
    ext4_set_inode_flags(inode, true);
    // A directory with synchronous updates makes the whole transaction synchronous, so the new
    // inode is on disk when the handle is stopped.
    if (ext4_inode_dirsync(inode))
        ext4_handle_sync(handle);
    // Makes the inode visible to lookups by number, locked as new, so others wait until it is
    // unlocked. The number has to be set before. Failures after this point leave through
    // fail_drop, since the inode now owns its number.
    if (insert_inode_locked(inode) < 0) {
        // A number of the bitmap that an inode in memory still holds.
        err = -EIO;
        ext4_error(sb, "failed to insert inode %llu: doubly allocated?", (unsigned long long)inode->i_ino);
        ext4_mark_group_bitmap_corrupted(sb, group, EXT4_GROUP_INFO_IBITMAP_CORRUPT);
        goto out;
    }
    inode->i_generation = get_random_u32();
    // The seed of the inode's checksums depends on its number and generation, so both are set
    // first.
    ext4_reset_inode_seed(inode);
    ei->i_state_flags = 0;
    set_bit(EXT4_STATE_NEW, &ei->i_state_flags);
    ei->i_extra_isize = u16(sbi->s_want_extra_isize);
    ei->i_inline_off = 0;
    // A directory may keep its entries inside the inode whatever its flags say; for other types
    // the DAX and EA-inode flags rule that out.
    if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_INLINE_DATA) &&
        (S_ISDIR(mode) || !(ei->i_flags & (EXT4_DAX_FL | EXT4_EA_INODE_FL))))
        set_bit(EXT4_STATE_MAY_INLINE_DATA, &ei->i_state_flags);

    // The lists inherited from the directory; an EA inode carries none.
    if (!(ei->i_flags & EXT4_EA_INODE_FL)) {
        err = ext4_init_acl(handle, inode, dir);
        if (err)
            goto fail_drop;
    }

    if (ext4_has_feature_extents(sb) && (S_ISDIR(mode) || S_ISREG(mode) || S_ISLNK(mode))) {
        ei->i_flags |= EXT4_EXTENTS_FL;
        ext4_ext_tree_init(handle, inode);
    }
    if (ext4_handle_valid(handle)) {
        ei->i_sync_tid = 0;
        ei->i_datasync_tid = 0;
    }
    // Copies the in-memory fields to the inode's table block, so it comes after the flags, the
    // lists and the extent root have been set.
    err = ext4_mark_inode_dirty(handle, inode);
    if (err) {
        ext4_std_error(sb, err);
        goto fail_drop;
    }
    brelse(inode_bitmap_bh);
    return inode;

fail_drop:
    clear_nlink(inode);
    unlock_new_inode(inode);
out:
    // An inode never inserted keeps its link and is only released; one inserted has none and
    // gives its number back when evicted.
    iput(inode);
    brelse(inode_bitmap_bh);
    return ERR_PTR<struct inode>(err);
}

// Sets the bit of a number that replay found in use. There is no handle here: each changed block
// is marked dirty and written out at once. A bit already set returns 0 with nothing changed, so
// repeating the call does no harm to the counts.
int ext4_mark_inode_used(super_block *sb, int ino)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    unsigned long max_ino = le32_to_cpu(sbi->s_es->s_inodes_count);
    if (ino < int(sbi->s_first_ino) || (unsigned long)ino > max_ino)
        return -EFSCORRUPTED;
    u32 group = u32(ino - 1) / EXT4_INODES_PER_GROUP(sb);
    unsigned bit = u32(ino - 1) % EXT4_INODES_PER_GROUP(sb);
    buffer_head *inode_bitmap_bh = ext4_read_inode_bitmap(sb, group);
    if (IS_ERR(inode_bitmap_bh))
        return int(PTR_ERR(inode_bitmap_bh));
    int err = 0;
    buffer_head *group_desc_bh;
    ext4_group_desc *gdp;
    if (bm_test(reinterpret_cast<u8 *>(inode_bitmap_bh->b_data), bit))
        goto out;
    gdp = ext4_get_group_desc(sb, group, &group_desc_bh);
    if (!gdp || !group_desc_bh) {
        err = -EINVAL;
        goto out;
    }
    bm_test_and_set(reinterpret_cast<u8 *>(inode_bitmap_bh->b_data), bit);
    mark_buffer_dirty(inode_bitmap_bh);
    // The inode bitmap is written first, then the block bitmap if needed, and the descriptor with
    // the new count and checksums last.
    err = sync_dirty_buffer(inode_bitmap_bh);
    if (err)
        goto out;
    if (ext4_has_group_desc_csum(sb) && (gdp->bg_flags & cpu_to_le16(EXT4_BG_BLOCK_UNINIT))) {
        buffer_head *block_bitmap_bh = ext4_read_block_bitmap(sb, group);
        if (IS_ERR(block_bitmap_bh)) {
            err = int(PTR_ERR(block_bitmap_bh));
            goto out;
        }
        mark_buffer_dirty(block_bitmap_bh);
        err = sync_dirty_buffer(block_bitmap_bh);
        clear_block_uninit(sb, group, gdp, block_bitmap_bh);
        brelse(block_bitmap_bh);
        if (err)
            goto out;
    }
    ext4_lock_group(sb, group);
    if (ext4_has_group_desc_csum(sb)) {
        u32 free = 0;
        if (gdp->bg_flags & cpu_to_le16(EXT4_BG_INODE_UNINIT))
            gdp->bg_flags = cpu_to_le16(u16(le16_to_cpu(gdp->bg_flags) & ~EXT4_BG_INODE_UNINIT));
        else
            free = EXT4_INODES_PER_GROUP(sb) - ext4_itable_unused_count(sb, gdp);
        // bit is counted from 0 here, unlike ino in __ext4_new_inode. With 8192 inodes and 8000
        // unused, bit 199 sets the count to 8192 - 199 - 1 = 7992, the same as inode 200 there.
        if (bit >= free)
            ext4_itable_unused_set(sb, gdp, EXT4_INODES_PER_GROUP(sb) - bit - 1);
    }
    ext4_free_inodes_set(sb, gdp, ext4_free_inodes_count(sb, gdp) - 1);
    if (ext4_has_group_desc_csum(sb)) {
        ext4_inode_bitmap_csum_set(sb, gdp, inode_bitmap_bh);
        ext4_group_desc_csum_set(sb, group, gdp);
    }
    ext4_unlock_group(sb, group);
    mark_buffer_dirty(group_desc_bh);
    err = sync_dirty_buffer(group_desc_bh);
out:
    brelse(inode_bitmap_bh);
    return err;
}

// Fetches an inode named by the orphan list, which comes from the disk and may be damaged, so the
// number, its bitmap bit and the inode itself are checked in turn. Returns a referenced inode or
// an error pointer.
inode *ext4_orphan_get(super_block *sb, unsigned long ino)
{
    unsigned long max_ino = le32_to_cpu(EXT4_SB(sb)->s_es->s_inodes_count);
    buffer_head *bitmap_bh = nullptr;
    inode *inode = nullptr;
    // The result for each jump to bad_orphan; a failed bitmap read or inode read returns its own
    // error instead.
    int err = -EFSCORRUPTED;
    u32 block_group;
    unsigned bit;
    if (ino < unsigned(EXT4_SB(sb)->s_first_ino) || ino > max_ino)
        goto bad_orphan;
    block_group = u32((ino - 1) / EXT4_INODES_PER_GROUP(sb));
    bit = u32((ino - 1) % EXT4_INODES_PER_GROUP(sb));
    bitmap_bh = ext4_read_inode_bitmap(sb, block_group);
    if (IS_ERR(bitmap_bh))
        return ERR_CAST<struct inode>(bitmap_bh);
    // A clear bit means the number belongs to no inode, so it is refused before the table is read.
    if (!bm_test(reinterpret_cast<u8 *>(bitmap_bh->b_data), bit))
        goto bad_orphan;
    inode = ext4_iget(sb, ino, EXT4_IGET_NORMAL);
    if (IS_ERR(inode)) {
        err = int(PTR_ERR(inode));
        ext4_error_err(sb, -err, "couldn't read orphan inode %lu (err %d)", ino, err);
        brelse(bitmap_bh);
        return inode;
    }
    // The next orphan's number lives in the deletion-time field.
    if ((inode_nlink(inode) && !ext4_can_truncate(inode)) || is_bad_inode(inode) || EXT4_I(inode)->i_dtime > max_ino)
        goto bad_orphan;
    brelse(bitmap_bh);
    return inode;

bad_orphan:
    ext4_error(sb, "bad orphan inode %lu", ino);
    // Null here when the number was out of range, as no bitmap had been read by then; the inode is
    // likewise null unless it was fetched before a check failed.
    if (bitmap_bh)
        printk(KERN_ERR "ext4_test_bit(bit=%d, block=%llu) = %d\n", int(bit), (unsigned long long)bitmap_bh->b_blocknr,
               int(bm_test(reinterpret_cast<u8 *>(bitmap_bh->b_data), bit)));
    if (inode) {
        printk(KERN_ERR "is_bad_inode(inode)=%d\n", int(is_bad_inode(inode)));
        printk(KERN_ERR "NEXT_ORPHAN(inode)=%u\n", EXT4_I(inode)->i_dtime);
        printk(KERN_ERR "max_ino=%lu\n", max_ino);
        printk(KERN_ERR "i_nlink=%u\n", inode_nlink(inode));
        // Nothing of an unlinked inode is freed when it is dropped here.
        if (inode_nlink(inode) == 0)
            inode->i_blocks = 0;
        iput(inode);
    }
    brelse(bitmap_bh);
    return ERR_PTR<struct inode>(err);
}

// Zeroes the part of a group's inode table that no inode has used and records it in the
// descriptor. Returns 0 when done or when there is nothing to do, 1 when the group's counts make
// no sense, and a negative error otherwise. A non-zero barrier asks for a device flush after the
// zeroing.
int ext4_init_inode_table(super_block *sb, u32 group, int barrier)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_group_info *grp = ext4_get_group_info(sb, group);
    ext4_group_desc *gdp;
    buffer_head *group_desc_bh;
    ext4_handle *handle;
    int num, ret = 0, used_blks = 0;
    unsigned long used_inos = 0;

    gdp = ext4_get_group_desc(sb, group, &group_desc_bh);
    if (!gdp || !grp)
        return 0;
    if (gdp->bg_flags & cpu_to_le16(EXT4_BG_INODE_ZEROED))
        return 0;
    // One credit suffices because the descriptor block is the one block that goes through the
    // journal; the zeroes are written straight to the device.
    handle = ext4_journal_start_sb(sb, EXT4_HT_MISC, 1);
    if (IS_ERR(handle))
        return int(PTR_ERR(handle));
    // Keeps __ext4_new_inode from moving the unused count until the zeroing is over, so the
    // boundary worked out next stays true.
    down_write(&grp->alloc_sem);
    if (!(gdp->bg_flags & cpu_to_le16(EXT4_BG_INODE_UNINIT))) {
        used_inos = EXT4_INODES_PER_GROUP(sb) - ext4_itable_unused_count(sb, gdp);
        // Rounded up, so a block that holds even one used inode is spared: 193 used inodes at 16
        // to a block give (193 + 15) / 16 = 13 blocks, and zeroing starts at the fourteenth. For a
        // group never used both values stay 0 and the whole table is zeroed.
        used_blks = int((used_inos + sbi->s_inodes_per_block - 1) / sbi->s_inodes_per_block);
        if (used_blks < 0 || used_blks > int(sbi->s_itb_per_group)) {
            ext4_error(sb, "Something is wrong with group %u: used itable blocks: %d; itable unused count: %u",
                       group, used_blks, ext4_itable_unused_count(sb, gdp));
            ret = 1;
            goto err_out;
        }
        used_inos += u64(group) * EXT4_INODES_PER_GROUP(sb);
        // With the group's offset added, used_inos is the last used number on the volume's scale.
        // If it falls short of the first ordinary inode while blocks remain to be zeroed, reserved
        // inodes could lie in the part about to be wiped.
        if (used_blks != int(sbi->s_itb_per_group) && used_inos < unsigned(sbi->s_first_ino)) {
            ext4_error(sb, "Something is wrong with group %u: itable unused count: %u; itables initialized count: %ld",
                       group, ext4_itable_unused_count(sb, gdp), long(used_inos));
            ret = 1;
            goto err_out;
        }
    }
    // Zero when the table is in use to its last block; nothing is written then, but the group is
    // still marked as zeroed, so later calls return early.
    num = int(sbi->s_itb_per_group) - used_blks;
    ret = ext4_journal_get_write_access(handle, sb, group_desc_bh, EXT4_JTR_NONE);
    if (ret)
        goto err_out;
    if (num > 0) {
        u64 blk = ext4_inode_table(sb, gdp) + u64(used_blks);
        // The device call counts in sectors of 512 bytes: 4096-byte blocks have 12 size bits, so
        // the shift is 3 and each block is 8 sectors.
        unsigned shift = sb->s_blocksize_bits - 9;
        ret = blkdev_issue_zeroout(sb->s_bdev, blk << shift, u64(num) << shift, GFP_NOFS, 0);
        if (ret < 0)
            goto err_out;
        // The zeroes have to be on stable storage before the descriptor claims them; after a crash
        // the mark could otherwise stand over a table with old contents.
        if (barrier)
            blkdev_issue_flush(sb->s_bdev);
    }
    ext4_lock_group(sb, group);
    // The flags are read and changed under the group lock, so that an allocation clearing another
    // flag of the same word is not lost.
    gdp->bg_flags = cpu_to_le16(u16(le16_to_cpu(gdp->bg_flags) | EXT4_BG_INODE_ZEROED));
    ext4_group_desc_csum_set(sb, group, gdp);
    ext4_unlock_group(sb, group);
    ret = ext4_handle_dirty_metadata(handle, nullptr, group_desc_bh);
err_out:
    // Released in the reverse order of taking. The errors after the handle was started pass
    // through here too, so neither the semaphore nor the handle stays behind.
    up_write(&grp->alloc_sem);
    ext4_journal_stop(handle);
    return ret;
}

} // namespace vorel
