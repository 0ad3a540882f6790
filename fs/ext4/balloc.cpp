// ext4 block groups: where each group's superblock backup and descriptor blocks lie, the group
// descriptor accessors for the 32- and 64-byte forms, their checksums, the check run at mount,
// the flexible-group counters, the volume's free-space totals and the free-cluster test; and
// the block bitmaps: reading them, building them in memory for groups never initialised on disk,
// and validating them once per buffer.
#include "ext4.h"

#include <vorel/bitmap.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/irqflags.h>
#include <vorel/capability.h>
#include <vorel/crc.h>
#include <vorel/err.h>
#include <vorel/cred.h>
#include <vorel/math64.h>
#include <vorel/preempt.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

u64 ext4_blocks_count(const super_block *sb)
{
    return ext4_blocks_count(EXT4_SB(sb)->s_es, ext4_has_feature_64bit(sb));
}

u64 ext4_r_blocks_count(const super_block *sb)
{
    return ext4_r_blocks_count(EXT4_SB(sb)->s_es, ext4_has_feature_64bit(sb));
}

// Without the 64-bit feature the high word is left untouched and the bits of blk above 32 are
// dropped.
void ext4_free_blocks_count_set(super_block *sb, u64 blk)
{
    ext4_super_block *es = EXT4_SB(sb)->s_es;
    es->s_free_blocks_count_lo = cpu_to_le32(u32(blk));
    if (ext4_has_feature_64bit(sb))
        es->s_free_blocks_count_hi = cpu_to_le32(u32(blk >> 32));
}

// ---- Descriptor accessors ----------------------------------------------------------------------

static bool wide(super_block *sb) { return EXT4_SB(sb)->s_desc_size >= EXT4_MIN_DESC_SIZE_64BIT; }

// The descriptor size decides whether the high half exists. In the 32-byte form that field would
// lie beyond the descriptor, in the next group's, so reading it would mix in foreign data. The
// cast to u64 has to come before the shift, or the high bits would be lost.
u64 ext4_block_bitmap(super_block *sb, const ext4_group_desc *bg)
{
    return le32_to_cpu(bg->bg_block_bitmap_lo) | (wide(sb) ? u64(le32_to_cpu(bg->bg_block_bitmap_hi)) << 32 : 0);
}
u64 ext4_inode_bitmap(super_block *sb, const ext4_group_desc *bg)
{
    return le32_to_cpu(bg->bg_inode_bitmap_lo) | (wide(sb) ? u64(le32_to_cpu(bg->bg_inode_bitmap_hi)) << 32 : 0);
}
u64 ext4_inode_table(super_block *sb, const ext4_group_desc *bg)
{
    return le32_to_cpu(bg->bg_inode_table_lo) | (wide(sb) ? u64(le32_to_cpu(bg->bg_inode_table_hi)) << 32 : 0);
}
// The counts are split into 16-bit halves: a high half of 1 and a low half of 0x0010 give 65552.
// The unit is clusters, although the field is named for blocks.
u32 ext4_free_group_clusters(super_block *sb, const ext4_group_desc *bg)
{
    return le16_to_cpu(bg->bg_free_blocks_count_lo) | (wide(sb) ? u32(le16_to_cpu(bg->bg_free_blocks_count_hi)) << 16 : 0);
}
u32 ext4_free_inodes_count(super_block *sb, const ext4_group_desc *bg)
{
    return le16_to_cpu(bg->bg_free_inodes_count_lo) | (wide(sb) ? u32(le16_to_cpu(bg->bg_free_inodes_count_hi)) << 16 : 0);
}
u32 ext4_used_dirs_count(super_block *sb, const ext4_group_desc *bg)
{
    return le16_to_cpu(bg->bg_used_dirs_count_lo) | (wide(sb) ? u32(le16_to_cpu(bg->bg_used_dirs_count_hi)) << 16 : 0);
}
u32 ext4_itable_unused_count(super_block *sb, const ext4_group_desc *bg)
{
    return le16_to_cpu(bg->bg_itable_unused_lo) | (wide(sb) ? u32(le16_to_cpu(bg->bg_itable_unused_hi)) << 16 : 0);
}
// The setters change only the descriptor in memory and leave bg_checksum stale;
// ext4_group_desc_csum_set has to run after the last of them.
void ext4_block_bitmap_set(super_block *sb, ext4_group_desc *bg, u64 blk)
{
    bg->bg_block_bitmap_lo = cpu_to_le32(u32(blk));
    if (wide(sb))
        bg->bg_block_bitmap_hi = cpu_to_le32(u32(blk >> 32));
}
void ext4_inode_bitmap_set(super_block *sb, ext4_group_desc *bg, u64 blk)
{
    bg->bg_inode_bitmap_lo = cpu_to_le32(u32(blk));
    if (wide(sb))
        bg->bg_inode_bitmap_hi = cpu_to_le32(u32(blk >> 32));
}
void ext4_inode_table_set(super_block *sb, ext4_group_desc *bg, u64 blk)
{
    bg->bg_inode_table_lo = cpu_to_le32(u32(blk));
    if (wide(sb))
        bg->bg_inode_table_hi = cpu_to_le32(u32(blk >> 32));
}
// On the narrow form only the low 16 bits are kept, so a count above 65535 can't be represented
// there.
void ext4_free_group_clusters_set(super_block *sb, ext4_group_desc *bg, u32 count)
{
    bg->bg_free_blocks_count_lo = cpu_to_le16(u16(count));
    if (wide(sb))
        bg->bg_free_blocks_count_hi = cpu_to_le16(u16(count >> 16));
}
void ext4_free_inodes_set(super_block *sb, ext4_group_desc *bg, u32 count)
{
    bg->bg_free_inodes_count_lo = cpu_to_le16(u16(count));
    if (wide(sb))
        bg->bg_free_inodes_count_hi = cpu_to_le16(u16(count >> 16));
}
void ext4_used_dirs_set(super_block *sb, ext4_group_desc *bg, u32 count)
{
    bg->bg_used_dirs_count_lo = cpu_to_le16(u16(count));
    if (wide(sb))
        bg->bg_used_dirs_count_hi = cpu_to_le16(u16(count >> 16));
}
void ext4_itable_unused_set(super_block *sb, ext4_group_desc *bg, u32 count)
{
    bg->bg_itable_unused_lo = cpu_to_le16(u16(count));
    if (wide(sb))
        bg->bg_itable_unused_hi = cpu_to_le16(u16(count >> 16));
}

// ---- Descriptor checksums ----------------------------------------------------------------------

u16 ext4_group_desc_csum(super_block *sb, u32 block_group, const ext4_group_desc *gdp)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    const u8 *p = reinterpret_cast<const u8 *>(gdp);
    constexpr size_t offset = __builtin_offsetof(ext4_group_desc, bg_checksum);
    le32 le_group = cpu_to_le32(block_group);
    // This form wins when both checksum features are set. It computes a 32-bit CRC but keeps only
    // the low 16 bits, the width of the field.
    if (ext4_has_metadata_csum(sb)) {
        u16 zero = 0;
        // The group number goes into the sum, so an intact descriptor found in another group's
        // slot still fails verification.
        u32 c = crc32c(sbi->s_csum_seed, reinterpret_cast<const u8 *>(&le_group), sizeof(le_group));
        c = crc32c(c, p, offset);
        // The checksum field itself is summed as two zero bytes. The result thus doesn't depend on
        // the checksum stored there, and setting and verifying compute the same value.
        c = crc32c(c, reinterpret_cast<const u8 *>(&zero), sizeof(zero));
        if (sbi->s_desc_size > offset + sizeof(zero))
            c = crc32c(c, p + offset + sizeof(zero), sbi->s_desc_size - offset - sizeof(zero));
        return u16(c & 0xFFFF);
    }
    if (!ext4_has_feature_gdt_csum(sb))
        return 0;
    // The older form starts from the volume's UUID and leaves the checksum field out altogether
    // instead of counting it as zeros, so the two forms can't share the code for the middle part.
    u16 crc = crc16(0xFFFF, sbi->s_es->s_uuid, sizeof(sbi->s_es->s_uuid));
    crc = crc16(crc, reinterpret_cast<const u8 *>(&le_group), sizeof(le_group));
    crc = crc16(crc, p, offset);
    size_t after = offset + sizeof(gdp->bg_checksum);
    if (ext4_has_feature_64bit(sb) && sbi->s_desc_size > after)
        crc = crc16(crc, p + after, sbi->s_desc_size - after);
    return crc;
}

// Returns 1 for a match and also when the volume has no descriptor checksums, 0 for a mismatch; it
// is a truth value, not an error code.
int ext4_group_desc_csum_verify(super_block *sb, u32 block_group, const ext4_group_desc *gdp)
{
    if (ext4_has_group_desc_csum(sb) && gdp->bg_checksum != cpu_to_le16(ext4_group_desc_csum(sb, block_group, gdp)))
        return 0;
    return 1;
}

void ext4_group_desc_csum_set(super_block *sb, u32 block_group, ext4_group_desc *gdp)
{
    if (!ext4_has_group_desc_csum(sb))
        return;
    gdp->bg_checksum = cpu_to_le16(ext4_group_desc_csum(sb, block_group, gdp));
}

// ---- Group arithmetic --------------------------------------------------------------------------

void ext4_get_group_no_and_offset(super_block *sb, u64 blocknr, u32 *blockgrpp, u32 *offsetp)
{
    ext4_super_block *es = EXT4_SB(sb)->s_es;
    // Groups are counted from the first data block, not from block 0. With first data block 1 and
    // 8192 blocks per group, block 8192 is group 0, offset 8191, and block 8193 is group 1, offset
    // 0.
    u64 rel = blocknr - le32_to_cpu(es->s_first_data_block);
    u32 bpg = u32(EXT4_SB(sb)->s_blocks_per_group);
    u64 group = div_u64(rel, bpg);
    u32 offset = u32(rel - group * bpg);
    // The offset is handed back in clusters, ready to use as a bit number in the group's bitmap.
    // Either output pointer may be null.
    if (offsetp)
        *offsetp = offset >> EXT4_SB(sb)->s_cluster_bits;
    if (blockgrpp)
        *blockgrpp = u32(group);
}

u32 ext4_get_group_number(super_block *sb, u64 block)
{
    // A standard group is as large as one bitmap block can map, eight clusters per byte, so a
    // shift replaces the division: 4 KiB blocks without bigger clusters give 12 + 0 + 3 = 15, or
    // 32768 blocks per group.
    if (test_opt2(sb, EXT4_MOUNT2_STD_GROUP_SIZE))
        return u32((block - le32_to_cpu(EXT4_SB(sb)->s_es->s_first_data_block)) >>
                   (sb->s_blocksize_bits + EXT4_SB(sb)->s_cluster_bits + 3));
    u32 group;
    ext4_get_group_no_and_offset(sb, block, &group, nullptr);
    return group;
}

unsigned num_clusters_in_group(super_block *sb, u32 block_group)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    unsigned blocks;
    // The last group may be short: 100000 blocks in groups of 32768 from block 0 leave 100000 -
    // 98304 = 1696 for group 3. Using only the low 32 bits of the totals is enough, since the
    // subtraction wraps modulo 2^32 and the result is no larger than a group.
    if (block_group == sbi->s_groups_count - 1)
        blocks = le32_to_cpu(sbi->s_es->s_blocks_count_lo) - u32((sbi->s_groups_count - 1) * sbi->s_blocks_per_group) -
                 le32_to_cpu(sbi->s_es->s_first_data_block);
    else
        blocks = unsigned(sbi->s_blocks_per_group);
    return unsigned(EXT4_NUM_B2C(sbi, blocks));
}

// Whether a is a positive power of b: divide while it divides evenly.
static bool test_root(u32 a, u32 b)
{
    for (;;) {
        if (a < b)
            return false;
        if (a == b)
            return true;
        if (a % b)
            return false;
        a /= b;
    }
}

int ext4_bg_has_super(super_block *sb, u32 group)
{
    ext4_super_block *es = EXT4_SB(sb)->s_es;
    if (group == 0)
        return 1;
    // With sparse_super2 the two stored group numbers are the whole answer beyond group 0, which
    // was settled above because it holds the primary superblock.
    if (ext4_has_feature_sparse_super2(sb))
        return group == le32_to_cpu(es->s_backup_bgs[0]) || group == le32_to_cpu(es->s_backup_bgs[1]);
    if (group <= 1 || !ext4_has_feature_sparse_super(sb))
        return 1;
    // Powers of 3, 5 and 7 are odd, so even groups are ruled out without dividing. The groups left
    // are 1, 3, 5, 7, 9, 25, 27, 49 and so on, besides group 0.
    if (!(group & 1))
        return 0;
    return test_root(group, 3) || test_root(group, 5) || test_root(group, 7);
}

// The next group after the previous answer that holds a backup on a sparse_super volume: the
// smallest of the three running powers of 3, 5 and 7 (each starting at 1), which is then
// advanced.  Group 1 comes once, from the three powers all starting at 1.
u32 ext4_list_backups(super_block *sb, u32 *three, u32 *five, u32 *seven)
{
    ext4_super_block *es = EXT4_SB(sb)->s_es;
    if (ext4_has_feature_sparse_super2(sb)) {
        // The two named groups, in the order they are stored; *three counts the calls.
        u32 n = *three;
        if (n > 1)
            return ~0u;
        (*three)++;
        return le32_to_cpu(es->s_backup_bgs[n]);
    }
    if (!ext4_has_feature_sparse_super(sb)) {
        // Without sparse_super every group holds a backup, so *three is a plain counter and the
        // other two cursors stay unused.
        u32 ret = *three;
        *three += 1;
        return ret;
    }
    // The cursors hold the caller's position between calls, and just the one returned moves on.
    // With 9, 5 and 7 the answer is 5 and the second cursor becomes 25; the next calls give 7 and
    // then 9.
    u32 *min = three;
    u32 mult = 3;
    if (*five < *min) {
        min = five;
        mult = 5;
    }
    if (*seven < *min) {
        min = seven;
        mult = 7;
    }
    u32 ret = *min;
    *min *= mult;
    return ret;
}

// Under meta_bg the groups described by one descriptor block form a meta group, and that block is
// kept in its first, second and last group. With 64 descriptors per block, groups 64, 65 and 127
// each hold one.
static unsigned long ext4_bg_num_gdb_meta(super_block *sb, u32 group)
{
    unsigned long metagroup = group / EXT4_DESC_PER_BLOCK(sb);
    u32 first = u32(metagroup * EXT4_DESC_PER_BLOCK(sb));
    u32 last = first + EXT4_DESC_PER_BLOCK(sb) - 1;
    if (group == first || group == first + 1 || group == last)
        return 1;
    return 0;
}

// In the classic layout the descriptor table sits behind each superblock copy, so a group without
// a copy has none. With meta_bg only the blocks before s_first_meta_bg still follow this layout.
static unsigned long ext4_bg_num_gdb_nometa(super_block *sb, u32 group)
{
    if (!ext4_bg_has_super(sb, group))
        return 0;
    if (ext4_has_feature_meta_bg(sb))
        return le32_to_cpu(EXT4_SB(sb)->s_es->s_first_meta_bg);
    return EXT4_SB(sb)->s_gdb_count;
}

unsigned long ext4_bg_num_gdb(super_block *sb, u32 group)
{
    unsigned long first_meta_bg = le32_to_cpu(EXT4_SB(sb)->s_es->s_first_meta_bg);
    unsigned long metagroup = group / EXT4_DESC_PER_BLOCK(sb);
    // s_first_meta_bg counts meta groups, so the group is divided down before the comparison.
    if (!ext4_has_feature_meta_bg(sb) || metagroup < first_meta_bg)
        return ext4_bg_num_gdb_nometa(sb, group);
    return ext4_bg_num_gdb_meta(sb, group);
}

// Counts the blocks at the start of the group taken by the superblock copy, descriptor blocks and
// reserved descriptor blocks. The bitmaps and inode table are not included, as they may lie
// elsewhere.
unsigned ext4_num_base_meta_blocks(super_block *sb, u32 block_group)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    unsigned num = unsigned(ext4_bg_has_super(sb, block_group));
    if (!ext4_has_feature_meta_bg(sb) ||
        block_group < le32_to_cpu(sbi->s_es->s_first_meta_bg) * sbi->s_desc_per_block) {
        // Reserved blocks exist only in the classic layout and next to a superblock copy: 1
        // superblock, 1 descriptor block and 256 reserved ones make 258, while a group with no
        // copy gives 0.
        if (num) {
            num += unsigned(ext4_bg_num_gdb_nometa(sb, block_group));
            num += le16_to_cpu(sbi->s_es->s_reserved_gdt_blocks);
        }
    } else {
        num += unsigned(ext4_bg_num_gdb_meta(sb, block_group));
    }
    return num;
}

// ---- Descriptor table --------------------------------------------------------------------------

ext4_group_desc *ext4_get_group_desc(super_block *sb, u32 block_group, buffer_head **bh)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    if (block_group >= sbi->s_groups_count) {
        ext4_error(sb, "block_group >= groups_count - block_group = %u, groups_count = %u", block_group,
                   sbi->s_groups_count);
        return nullptr;
    }
    // The group number splits into a block of the table and a slot in it: with 64 descriptors per
    // block, group 130 is slot 2 of block 2.
    unsigned group_desc = block_group >> EXT4_SB(sb)->s_desc_per_block_bits;
    unsigned offset = block_group & (EXT4_DESC_PER_BLOCK(sb) - 1);
    // The array of buffer pointers may be replaced while it is being read, so it is only
    // dereferenced inside the RCU section; the buffer pointer taken from it is used afterwards.
    rcu_read_lock();
    buffer_head *bh_p = rcu_dereference(sbi->s_group_desc)[group_desc];
    rcu_read_unlock();
    if (!bh_p) {
        ext4_error(sb, "Group descriptor not loaded - block_group = %u, group_desc = %u, desc = %u", block_group,
                   group_desc, offset);
        return nullptr;
    }
    // Slots are spaced by the volume's descriptor size, not by the size of the C structure, which
    // is why the address is computed in bytes.
    ext4_group_desc *desc = reinterpret_cast<ext4_group_desc *>(bh_p->b_data + offset * sbi->s_desc_size);
    // No reference is taken for the caller, so the buffer handed out here must not be released by
    // it.
    if (bh)
        *bh = bh_p;
    return desc;
}

u64 descriptor_loc(super_block *sb, u64 logical_sb_block, int nr)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    u32 first_meta_bg = le32_to_cpu(sbi->s_es->s_first_meta_bg);
    if (!ext4_has_feature_meta_bg(sb) || u32(nr) < first_meta_bg)
        return logical_sb_block + u64(nr) + 1;
    // Descriptor block nr belongs to the first group of meta group nr: with 64 descriptors per
    // block, block 2 lies in group 128, one block further in if that group starts with a
    // superblock copy.
    u32 bg = u32(sbi->s_desc_per_block * u32(nr));
    int has_super = 0;
    if (ext4_bg_has_super(sb, bg))
        has_super = 1;
    // A 1 KiB-block volume whose first data block is 0 (clusters larger than a block) keeps
    // the superblock in block 1 of group 0: the descriptors of meta group 0 start one later.
    if (sb->s_blocksize == 1024 && nr == 0 && le32_to_cpu(sbi->s_es->s_first_data_block) == 0)
        has_super++;
    return u64(bg) * sbi->s_blocks_per_group + le32_to_cpu(sbi->s_es->s_first_data_block) + has_super;
}

void ext4_lock_group(super_block *sb, u32 group)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    // Groups share a smaller set of locks by remainder: with 32 locks, groups 3 and 35 use the
    // same one. Code holding one group's lock must therefore not take another's, or it may
    // deadlock on itself.
    spinlock_t *lock = &sbi->s_blockgroup_lock[group % sbi->s_blockgroup_locks];
    if (spin_trylock(lock)) {
        // s_lock_busy is a gauge of recent contention kept between 0 and 8: a lock taken at once
        // lowers it, one that had to be waited for raises it.
        atomic_add_unless(&sbi->s_lock_busy, -1, 0);
        return;
    }
    atomic_add_unless(&sbi->s_lock_busy, 1, 8);
    spin_lock(lock);
}

void ext4_unlock_group(super_block *sb, u32 group)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    spin_unlock(&sbi->s_blockgroup_lock[group % sbi->s_blockgroup_locks]);
}

// One of the three places of a group's metadata against the superblock, the descriptor
// blocks and the group's range: 0 fine, 1 overlap (fatal only on a read-write mount), 2 out of
// range (always fatal).
static int check_place(super_block *sb, u32 i, u64 blk, u64 len, u64 sb_block, u64 last_bg_block, u64 first_block,
                       u64 last_block, const char *what)
{
    if (blk == sb_block) {
        ext4_msg(sb, KERN_ERR, "ext4_check_descriptors: %s for group %u overlaps superblock", what, i);
        return 1;
    }
    if (blk >= sb_block + 1 && blk <= last_bg_block) {
        ext4_msg(sb, KERN_ERR, "ext4_check_descriptors: %s for group %u overlaps block group descriptors", what, i);
        return 1;
    }
    // The last comparison catches a block number so large that adding the length wraps past zero,
    // which the range test alone would let through.
    if (blk < first_block || blk + len - 1 > last_block || blk + len - 1 < blk) {
        ext4_msg(sb, KERN_ERR, "ext4_check_descriptors: %s for group %u not in group (block %llu)!", what, i,
                 (unsigned long long)blk);
        return 2;
    }
    return 0;
}

// Returns 1 when the descriptors are acceptable and 0 when the mount has to be refused, not an
// error code. The descriptor table has to be loaded already.
int ext4_check_descriptors(super_block *sb, u64 sb_block, u32 *first_not_zeroed)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    u64 first_block = le32_to_cpu(sbi->s_es->s_first_data_block);
    u64 last_bg_block = sb_block + ext4_bg_num_gdb(sb, 0);
    u32 grp = sbi->s_groups_count;
    bool rdonly = sb->s_flags & SBF_RDONLY;
    for (u32 i = 0; i < sbi->s_groups_count; i++) {
        ext4_group_desc *gdp = ext4_get_group_desc(sb, i, nullptr);
        if (!gdp)
            return 0;
        u64 last_block;
        // With flex_bg a group's metadata may lie anywhere in the volume, so the range runs to its
        // last block and first_block is not advanced below. Without it, each group's metadata must
        // lie inside the group.
        if (i == sbi->s_groups_count - 1 || ext4_has_feature_flex_bg(sb))
            last_block = ext4_blocks_count(sb) - 1;
        else
            last_block = first_block + (sbi->s_blocks_per_group - 1);
        // Remembers the first group whose inode table isn't marked as zeroed. If all are marked,
        // grp stays at the group count.
        if (grp == sbi->s_groups_count && !(gdp->bg_flags & cpu_to_le16(EXT4_BG_INODE_ZEROED)))
            grp = i;
        struct {
            u64 blk;
            u64 len;
            const char *what;
        } places[] = {
            {ext4_block_bitmap(sb, gdp), 1, "Block bitmap"},
            {ext4_inode_bitmap(sb, gdp), 1, "Inode bitmap"},
            {ext4_inode_table(sb, gdp), sbi->s_itb_per_group, "Inode table"},
        };
        for (auto &pl : places) {
            int r = check_place(sb, i, pl.blk, pl.len, sb_block, last_bg_block, first_block, last_block, pl.what);
            if (r == 2 || (r == 1 && !rdonly))
                return 0;
        }
        // The lock keeps the descriptor and its checksum from changing between the computation and
        // the comparison.
        ext4_lock_group(sb, i);
        if (!ext4_group_desc_csum_verify(sb, i, gdp)) {
            ext4_msg(sb, KERN_ERR, "ext4_check_descriptors: Checksum for group %u failed (%u!=%u)", i,
                     unsigned(ext4_group_desc_csum(sb, i, gdp)), unsigned(le16_to_cpu(gdp->bg_checksum)));
            // A bad checksum is only reported on a read-only mount and the loop goes on to the
            // remaining groups.
            if (!rdonly) {
                ext4_unlock_group(sb, i);
                return 0;
            }
        }
        ext4_unlock_group(sb, i);
        if (!ext4_has_feature_flex_bg(sb))
            first_block += sbi->s_blocks_per_group;
    }
    if (first_not_zeroed)
        *first_not_zeroed = grp;
    return 1;
}

void ext4_group_desc_free(ext4_sb_info *sbi)
{
    buffer_head **group_desc = sbi->s_group_desc;
    if (!group_desc)
        return;
    // The table owns one reference to each descriptor buffer; these go before the array that holds
    // the pointers.
    for (unsigned long i = 0; i < sbi->s_gdb_count; i++)
        brelse(group_desc[i]);
    kvfree(group_desc);
    sbi->s_group_desc = nullptr;
}

// ---- Flexible groups ---------------------------------------------------------------------------

int ext4_alloc_flex_bg_array(super_block *sb, u32 ngroups)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    if (!sbi->s_log_groups_per_flex)
        return 0;
    // Rounds up to whole flexible groups: 100 groups at 16 per flexible group give (99 >> 4) + 1 =
    // 7.
    unsigned size = ((ngroups - 1) >> sbi->s_log_groups_per_flex) + 1;
    if (size <= sbi->s_flex_groups_allocated)
        return 0;
    // Rounds the array up to a power of two: 7 pointers of 8 bytes are 56 bytes, fls(55) is 6, and
    // 64 bytes are allocated.
    size_t bytes = size_t(1) << (fls(u32(size * sizeof(void *)) - 1));
    ext4_flex_groups **new_groups = static_cast<ext4_flex_groups **>(kzalloc(bytes, GFP_KERNEL));
    if (!new_groups) {
        ext4_msg(sb, KERN_ERR, "not enough memory for %d flex group pointers", int(size));
        return -ENOMEM;
    }
    // Only the added slots get new counters. Until the copy below, the lower slots are null, so a
    // failure frees just what this loop allocated and leaves the published array as it was.
    for (unsigned i = sbi->s_flex_groups_allocated; i < size; i++) {
        new_groups[i] = static_cast<ext4_flex_groups *>(kzalloc(sizeof(ext4_flex_groups), GFP_KERNEL));
        if (!new_groups[i]) {
            for (unsigned j = sbi->s_flex_groups_allocated; j < i; j++)
                kfree(new_groups[j]);
            kfree(new_groups);
            ext4_msg(sb, KERN_ERR, "not enough memory for %d flex groups", int(size));
            return -ENOMEM;
        }
    }
    ext4_flex_groups **old = sbi->s_flex_groups;
    if (old)
        memcpy(new_groups, old, sbi->s_flex_groups_allocated * sizeof(*old));
    // The array is complete before it is published, so a reader finds either the old array or a
    // fully filled new one.
    rcu_assign_pointer(sbi->s_flex_groups, new_groups);
    sbi->s_flex_groups_allocated = size;
    if (old) {
        // Readers may still be using the old array, so it is freed only after a grace period. The
        // counters it pointed to live on in the new array.
        synchronize_rcu();
        kfree(old);
    }
    return 0;
}

void ext4_flex_groups_free(ext4_sb_info *sbi)
{
    if (!sbi->s_flex_groups)
        return;
    for (unsigned i = 0; i < sbi->s_flex_groups_allocated; i++)
        kfree(sbi->s_flex_groups[i]);
    kfree(sbi->s_flex_groups);
    sbi->s_flex_groups = nullptr;
    sbi->s_flex_groups_allocated = 0;
}

// ---- Block bitmaps -----------------------------------------------------------------------------

u64 ext4_group_first_block_no(super_block *sb, u32 group_no)
{
    return u64(group_no) * EXT4_SB(sb)->s_blocks_per_group + le32_to_cpu(EXT4_SB(sb)->s_es->s_first_data_block);
}

void ext4_mark_bitmap_end(int start_bit, int end_bit, char *bitmap)
{
    if (start_bit >= end_bit)
        return;
    int i;
    // Sets single bits up to the next byte boundary, then whole bytes. From 100 to 32768 that is
    // bits 100 to 103, then 4083 bytes from byte 13 on. end_bit has to be a multiple of 8, as
    // leftover bits would not be set.
    for (i = start_bit; i < ((start_bit + 7) & ~7); i++)
        bitmap[i >> 3] = char(u8(bitmap[i >> 3]) | (1u << (i & 7)));
    if (i < end_bit)
        memset(bitmap + (i >> 3), 0xff, size_t((end_bit - i) >> 3));
}

void ext4_mark_group_bitmap_corrupted(super_block *sb, u32 block_group, unsigned flags)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_group_info *grp = ext4_get_group_info(sb, block_group);
    ext4_group_desc *gdp = ext4_get_group_desc(sb, block_group, nullptr);
    if (!grp || !gdp)
        return;
    if (flags & EXT4_GROUP_INFO_BBITMAP_CORRUPT) {
        // Only the call that turns the flag on takes the group's free clusters out of the volume
        // total, so repeated reports of the same group don't subtract them again.
        if (!test_and_set_bit(EXT4_GROUP_INFO_BBITMAP_CORRUPT_BIT, &grp->bb_state)) {
            irq_save_guard irq;
            atomic64_sub(grp->bb_free, &sbi->s_freeclusters_counter);
        }
    }
    if (flags & EXT4_GROUP_INFO_IBITMAP_CORRUPT) {
        if (!test_and_set_bit(EXT4_GROUP_INFO_IBITMAP_CORRUPT_BIT, &grp->bb_state)) {
            irq_save_guard irq;
            // The inode side takes its count from the descriptor, while the cluster side above
            // uses the in-memory bb_free.
            atomic64_sub(s64(ext4_free_inodes_count(sb, gdp)), &sbi->s_freeinodes_counter);
        }
    }
}

// Whether a block lies in the given group.
static bool ext4_block_in_group(super_block *sb, u64 block, u32 block_group)
{
    return ext4_get_group_number(sb, block) == block_group;
}

// Works out how many clusters would be free in a group whose bitmap has yet to be built, counting
// the same metadata that ext4_init_block_bitmap marks. With large clusters several pieces may
// share one cluster, which must be counted once.
unsigned ext4_free_clusters_after_init(super_block *sb, u32 block_group, ext4_group_desc *gdp)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    u64 start = ext4_group_first_block_no(sb, block_group);
    u64 end = start + sbi->s_blocks_per_group - 1;
    auto c = [&](u64 b) { return s64((b - start) >> sbi->s_cluster_bits); };
    s64 base = s64(EXT4_NUM_B2C(sbi, ext4_num_base_meta_blocks(sb, block_group)));
    s64 overhead = base;
    s64 itbl_first = -1, itbl_last = -1;
    u64 itbl = ext4_inode_table(sb, gdp);
    u64 itbl_end = itbl + sbi->s_itb_per_group - 1;
    // Only the part of the inode table inside this group counts; with flex_bg the table may lie
    // wholly elsewhere, and then itbl_first stays -1.
    if (itbl <= end && itbl_end >= start) {
        u64 f = itbl < start ? start : itbl;
        u64 l = itbl_end > end ? end : itbl_end;
        itbl_first = c(f);
        itbl_last = c(l);
        overhead += itbl_last - itbl_first + 1;
        // The table may begin in the last cluster of the base metadata. With 16-block clusters, 20
        // base blocks fill clusters 0 and 1; a table starting at block 24 begins in cluster 1,
        // which was counted twice.
        if (itbl_first == base - 1)
            overhead--;
    }
    auto outside_itbl = [&](s64 x) { return itbl_first < 0 || x < itbl_first || x > itbl_last; };
    u64 bb = ext4_block_bitmap(sb, gdp), ib = ext4_inode_bitmap(sb, gdp);
    s64 bbc = -1;
    if (ext4_block_in_group(sb, bb, block_group) && bb >= start) {
        bbc = c(bb);
        if (bbc >= base && outside_itbl(bbc))
            overhead++;
    }
    if (ext4_block_in_group(sb, ib, block_group) && ib >= start) {
        s64 ibc = c(ib);
        // The inode bitmap adds a cluster only if the block bitmap, the base metadata and the
        // inode table haven't claimed it already.
        if (ibc != bbc && ibc >= base && outside_itbl(ibc))
            overhead++;
    }
    return unsigned(s64(num_clusters_in_group(sb, block_group)) - overhead);
}

// Builds the bitmap of a group whose bitmap was never written (group lock and buffer lock held).
static int ext4_init_block_bitmap(super_block *sb, buffer_head *bh, u32 block_group, ext4_group_desc *gdp)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    if (!buffer_locked(bh)) {
        printk(KERN_EMERG "Assertion failure in %s() at %s:%d: '%s'\n", "ext4_init_block_bitmap", "fs/ext4/balloc",
               __LINE__, "buffer_locked(bh)");
        BUG();
    }
    // The bitmap is about to be derived from the descriptor, so a descriptor with a bad checksum
    // can't be used; both bitmaps of the group are marked corrupt.
    if (!ext4_group_desc_csum_verify(sb, block_group, gdp)) {
        ext4_mark_group_bitmap_corrupted(sb, block_group,
                                         EXT4_GROUP_INFO_BBITMAP_CORRUPT | EXT4_GROUP_INFO_IBITMAP_CORRUPT);
        return -EFSBADCRC;
    }
    memset(bh->b_data, 0, sb->s_blocksize);
    unsigned n = unsigned(EXT4_NUM_B2C(sbi, ext4_num_base_meta_blocks(sb, block_group)));
    // Keeps the loop below inside the buffer when the superblock's numbers give more base metadata
    // than one bitmap block can map.
    if ((n >> 3) >= bh->b_size)
        return -EFSCORRUPTED;
    u8 *map = reinterpret_cast<u8 *>(bh->b_data);
    auto set = [&](u64 bit) { map[bit >> 3] = u8(map[bit >> 3] | (1u << (bit & 7))); };
    for (unsigned bit = 0; bit < n; bit++)
        set(bit);
    u64 start = ext4_group_first_block_no(sb, block_group);
    u64 tmp = ext4_block_bitmap(sb, gdp);
    // With flex_bg the bitmaps and the inode table may belong to this group but lie in another, so
    // only blocks really inside it are marked. Setting a bit twice does no harm.
    if (ext4_block_in_group(sb, tmp, block_group))
        set((tmp - start) >> sbi->s_cluster_bits);
    tmp = ext4_inode_bitmap(sb, gdp);
    if (ext4_block_in_group(sb, tmp, block_group))
        set((tmp - start) >> sbi->s_cluster_bits);
    tmp = ext4_inode_table(sb, gdp);
    for (u64 b = tmp; b < tmp + sbi->s_itb_per_group; b++)
        if (ext4_block_in_group(sb, b, block_group))
            set((b - start) >> sbi->s_cluster_bits);
    // Bits past the group's last cluster are set, so the allocator never sees them as free.
    ext4_mark_bitmap_end(int(num_clusters_in_group(sb, block_group)), int(sb->s_blocksize * 8), bh->b_data);
    return 0;
}

int ext4_validate_block_bitmap(super_block *sb, ext4_group_desc *desc, u32 block_group, buffer_head *bh)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    // During fast-commit replay the check is skipped and the buffer isn't marked as verified, so
    // it is checked on a later use.
    if (sbi->s_mount_state & EXT4_FC_REPLAY)
        return 0;
    if (buffer_verified(bh))
        return 0;
    ext4_group_info *grp = ext4_get_group_info(sb, block_group);
    if (!grp || EXT4_MB_GRP_BBITMAP_CORRUPT(grp))
        return -EFSCORRUPTED;
    ext4_lock_group(sb, block_group);
    // Another thread may have finished the check while this one waited for the lock.
    if (buffer_verified(bh)) {
        ext4_unlock_group(sb, block_group);
        return 0;
    }
    if (!ext4_block_bitmap_csum_verify(sb, desc, bh)) {
        ext4_unlock_group(sb, block_group);
        ext4_error(sb, "bg %u: bad block bitmap checksum", block_group);
        ext4_mark_group_bitmap_corrupted(sb, block_group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
        return -EFSBADCRC;
    }
    const u8 *map = reinterpret_cast<const u8 *>(bh->b_data);
    auto test = [&](u64 bit) { return (map[bit >> 3] >> (bit & 7)) & 1; };
    u64 bad = 0;
    // With flex_bg the metadata blocks may lie in other groups, so their bits can't be looked up
    // in this bitmap and the test is left out.
    if (!ext4_has_feature_flex_bg(sb)) {
        u64 start = ext4_group_first_block_no(sb, block_group);
        u64 max = sbi->s_clusters_per_group;
        auto bad_single = [&](u64 blk) {
            if (blk < start)
                return true;
            // The range test comes before the bit test, as a block beyond the group would index
            // past the bitmap.
            u64 off = (blk - start) >> sbi->s_cluster_bits;
            return off >= max || !test(off);
        };
        u64 blk = ext4_block_bitmap(sb, desc);
        if (bad_single(blk))
            bad = blk;
        if (!bad) {
            blk = ext4_inode_bitmap(sb, desc);
            if (bad_single(blk))
                bad = blk;
        }
        if (!bad) {
            blk = ext4_inode_table(sb, desc);
            u64 last = blk + sbi->s_itb_per_group - 1;
            if (blk < start || ((last - start) >> sbi->s_cluster_bits) >= max) {
                bad = blk;
            } else {
                for (u64 b = blk; b <= last; b++)
                    if (!test((b - start) >> sbi->s_cluster_bits)) {
                        bad = b;
                        break;
                    }
            }
        }
    }
    if (bad) {
        ext4_unlock_group(sb, block_group);
        ext4_error(sb, "bg %u: block %llu: invalid block bitmap", block_group, (unsigned long long)bad);
        ext4_mark_group_bitmap_corrupted(sb, block_group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
        return -EFSCORRUPTED;
    }
    unsigned clusters = num_clusters_in_group(sb, block_group);
    unsigned bits = unsigned(sb->s_blocksize * 8);
    // A short last group must have its unused tail set: with 20000 clusters and 32768 bits, bits
    // 20000 to 32767 have to be ones, and the first zero among them is reported.
    if (clusters < bits) {
        unsigned long next = _find_next_zero_bit_le(bh->b_data, bits, clusters);
        if (next < bits && next != 0) {
            ext4_unlock_group(sb, block_group);
            ext4_error(sb, "bg %u: block %llu: padding at end of block bitmap is not set", block_group,
                       (unsigned long long)next);
            ext4_mark_group_bitmap_corrupted(sb, block_group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
            return -EFSCORRUPTED;
        }
    }
    // Marked while the group lock is still held, so a thread waiting above finds the flag and
    // skips the work.
    set_buffer_verified(bh);
    ext4_unlock_group(sb, block_group);
    return 0;
}

void ext4_end_bitmap_read(buffer_head *bh, int uptodate)
{
    // After a failed read both flags stay clear, which is how ext4_wait_block_bitmap learns of the
    // error. The reference dropped below is the one taken just before the read was submitted.
    if (uptodate) {
        set_buffer_uptodate(bh);
        set_bitmap_uptodate(bh);
    }
    unlock_buffer(bh);
    put_bh(bh);
}

// Returns a referenced buffer, an error pointer, or null if ignore_locked is set and the buffer is
// locked. The buffer may still have a read under way; ext4_wait_block_bitmap has to be called
// before its contents are used.
buffer_head *ext4_read_block_bitmap_nowait(super_block *sb, u32 block_group, bool ignore_locked)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_group_desc *desc = ext4_get_group_desc(sb, block_group, nullptr);
    if (!desc)
        return static_cast<buffer_head *>(ERR_PTR(-EFSCORRUPTED));
    u64 bitmap_blk = ext4_block_bitmap(sb, desc);
    // The first data block can't hold a bitmap, so it is refused along with everything below it
    // and past the end of the volume.
    if (bitmap_blk <= le32_to_cpu(sbi->s_es->s_first_data_block) || bitmap_blk >= ext4_blocks_count(sb)) {
        ext4_error(sb, "Invalid block bitmap block %llu in block_group %u", (unsigned long long)bitmap_blk,
                   block_group);
        ext4_mark_group_bitmap_corrupted(sb, block_group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
        return static_cast<buffer_head *>(ERR_PTR(-EFSCORRUPTED));
    }
    buffer_head *bh = bdev_getblk(sb->s_bdev, bitmap_blk, unsigned(sb->s_blocksize), GFP_NOFS | __GFP_MOVABLE);
    if (!bh) {
        ext4_warning(sb, "Cannot get buffer for block bitmap - block_group = %u, block_bitmap = %llu", block_group,
                     (unsigned long long)bitmap_blk);
        return static_cast<buffer_head *>(ERR_PTR(-ENOMEM));
    }
    if (ignore_locked && buffer_locked(bh)) {
        put_bh(bh);
        return nullptr;
    }
    if (!bitmap_uptodate(bh)) {
        lock_buffer(bh);
        // Looks again under the buffer lock, since another thread may have read or built the
        // bitmap while this one waited.
        if (bitmap_uptodate(bh)) {
            unlock_buffer(bh);
        } else {
            ext4_lock_group(sb, block_group);
            // The flag says the on-disk bitmap was never written, so its contents mean nothing and
            // it is built in memory. The group lock is held so the flag and the descriptor fields
            // stay put meanwhile.
            if (ext4_has_group_desc_csum(sb) && (desc->bg_flags & cpu_to_le16(EXT4_BG_BLOCK_UNINIT))) {
                if (block_group == 0) {
                    ext4_unlock_group(sb, block_group);
                    unlock_buffer(bh);
                    ext4_error(sb, "Block bitmap for bg 0 marked uninitialized");
                    put_bh(bh);
                    return static_cast<buffer_head *>(ERR_PTR(-EFSCORRUPTED));
                }
                int err = ext4_init_block_bitmap(sb, bh, block_group, desc);
                if (err) {
                    ext4_unlock_group(sb, block_group);
                    unlock_buffer(bh);
                    ext4_error(sb, "Failed to init block bitmap for group %u: %d", block_group, err);
                    put_bh(bh);
                    return static_cast<buffer_head *>(ERR_PTR(err));
                }
                // A bitmap built here needs no read and no validation, so it is marked up to date
                // and verified before the locks go.
                set_bitmap_uptodate(bh);
                set_buffer_uptodate(bh);
                set_buffer_verified(bh);
                ext4_unlock_group(sb, block_group);
                unlock_buffer(bh);
                return bh;
            }
            ext4_unlock_group(sb, block_group);
            if (buffer_uptodate(bh)) {
                set_bitmap_uptodate(bh);
                unlock_buffer(bh);
            } else {
                // The new flag tells ext4_wait_block_bitmap that a read was started. The extra
                // reference belongs to the completion handler, which also unlocks the buffer.
                set_buffer_new(bh);
                get_bh(bh);
                bh->b_end_io = ext4_end_bitmap_read;
                submit_bh(REQ_OP_READ | REQ_META | REQ_PRIO | (ignore_locked ? REQ_RAHEAD : 0), bh);
                return bh;
            }
        }
    }
    int err = ext4_validate_block_bitmap(sb, desc, block_group, bh);
    if (err) {
        put_bh(bh);
        return static_cast<buffer_head *>(ERR_PTR(err));
    }
    return bh;
}

int ext4_wait_block_bitmap(super_block *sb, u32 block_group, buffer_head *bh)
{
    // Without the flag there is no read to wait for, and the nowait call has already validated or
    // built the bitmap.
    if (!buffer_new(bh))
        return 0;
    ext4_group_desc *desc = ext4_get_group_desc(sb, block_group, nullptr);
    if (!desc)
        return -EFSCORRUPTED;
    wait_on_buffer(bh);
    if (!buffer_uptodate(bh)) {
        ext4_error_err(sb, EIO, "Cannot read block bitmap - block_group = %u, block_bitmap = %llu", block_group,
                       (unsigned long long)ext4_block_bitmap(sb, desc));
        ext4_mark_group_bitmap_corrupted(sb, block_group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
        return -EIO;
    }
    // Cleared only after a successful read, and the contents are validated here since the nowait
    // call returned before they had arrived.
    clear_buffer_new(bh);
    return ext4_validate_block_bitmap(sb, desc, block_group, bh);
}

buffer_head *ext4_read_block_bitmap(super_block *sb, u32 block_group)
{
    // With ignore_locked false the call doesn't return null, so testing for an error pointer is
    // enough.
    buffer_head *bh = ext4_read_block_bitmap_nowait(sb, block_group, false);
    if (IS_ERR(bh))
        return bh;
    int err = ext4_wait_block_bitmap(sb, block_group, bh);
    if (err) {
        put_bh(bh);
        return static_cast<buffer_head *>(ERR_PTR(err));
    }
    return bh;
}

// ---- Volume totals and the free-cluster test ---------------------------------------------------

u64 ext4_count_free_clusters(super_block *sb)
{
    // Sums the descriptors' own counts without locks, so the total may be slightly off while
    // groups are changing. Groups without a readable descriptor are left out.
    u64 count = 0;
    for (u32 i = 0; i < EXT4_SB(sb)->s_groups_count; i++) {
        ext4_group_desc *gdp = ext4_get_group_desc(sb, i, nullptr);
        if (!gdp)
            continue;
        count += ext4_free_group_clusters(sb, gdp);
    }
    return count;
}

unsigned long ext4_count_free_inodes(super_block *sb)
{
    unsigned long count = 0;
    for (u32 i = 0; i < EXT4_SB(sb)->s_groups_count; i++) {
        ext4_group_desc *gdp = ext4_get_group_desc(sb, i, nullptr);
        if (!gdp)
            continue;
        count += ext4_free_inodes_count(sb, gdp);
    }
    return count;
}

unsigned long ext4_count_dirs(super_block *sb)
{
    unsigned long count = 0;
    for (u32 i = 0; i < EXT4_SB(sb)->s_groups_count; i++) {
        ext4_group_desc *gdp = ext4_get_group_desc(sb, i, nullptr);
        if (!gdp)
            continue;
        count += ext4_used_dirs_count(sb, gdp);
    }
    return count;
}

// Tries three limits in turn, each letting the caller dig deeper. With 1000 free, 300 dirty, 500
// kept for root and 100 reserved, an ordinary request for 150 needs 1050 and fails; a privileged
// one needs 550 and passes.
bool ext4_has_free_clusters(ext4_sb_info *sbi, s64 nclusters, unsigned int flags)
{
    s64 free_clusters = atomic64_read(&sbi->s_freeclusters_counter);
    // Dirty clusters are promised to earlier callers but not yet allocated, so they count as used
    // in all three tests.
    s64 dirty_clusters = atomic64_read(&sbi->s_dirtyclusters_counter);
    s64 resv_clusters = atomic64_read(&sbi->s_resv_clusters);
    s64 rsv = s64(EXT4_B2C(sbi, ext4_r_blocks_count(sbi->s_sb))) + resv_clusters;
    if (free_clusters >= rsv + nclusters + dirty_clusters)
        return true;
    if (sbi->s_resuid == current_fsuid() || (sbi->s_resgid != GLOBAL_ROOT_GID && in_group_p(sbi->s_resgid)) ||
        (flags & EXT4_MB_USE_ROOT_BLOCKS) || capable(CAP_SYS_RESOURCE)) {
        if (free_clusters >= nclusters + dirty_clusters + resv_clusters)
            return true;
    }
    // Only this flag opens the reserved clusters: with the same numbers a privileged request for
    // 650 needs 1050 and fails, while here it needs 950 and passes.
    if (flags & EXT4_MB_USE_RESERVED) {
        if (free_clusters >= nclusters + dirty_clusters)
            return true;
    }
    return false;
}

int ext4_claim_free_clusters(ext4_sb_info *sbi, s64 nclusters, unsigned int flags)
{
    if (ext4_has_free_clusters(sbi, nclusters, flags)) {
        // The claim is only a count and picks no blocks; from now on it lowers what other callers
        // see as available.
        atomic64_add(nclusters, &sbi->s_dirtyclusters_counter);
        return 0;
    }
    return -ENOSPC;
}

int ext4_should_retry_alloc(super_block *sb, int *retries)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    // Without a journal nothing is waiting to be freed at a commit: no retry.
    if (!sbi->s_journal)
        return 0;
    // *retries belongs to the caller and has to start at 0. The first three calls may allow a
    // retry; from the fourth on the answer is no and the statistic is raised.
    if (++(*retries) > 3) {
        atomic64_add(1, &sbi->s_sra_exceeded_retry_limit);
        return 0;
    }
    // Retrying makes sense only if at least one cluster is now free to an ordinary caller, without
    // the root or reserved ones.
    return ext4_has_free_clusters(sbi, 1, 0);
}

} // namespace vorel
