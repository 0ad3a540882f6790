// ext4 bitmap checksums and free-bit counting: the CRC32C of a block or inode bitmap, seeded
// with the volume's checksum seed and covering only the bits that stand for clusters or inodes,
// kept as two 16-bit halves in the group descriptor (the high half only in descriptors long
// enough to hold it).
#include "ext4.h"

#include <vorel/bitmap.h>
#include <vorel/crc.h>

namespace vorel {

unsigned int ext4_count_free(const char *bitmap, unsigned numchars)
{
    return numchars * 8 - unsigned(memweight(bitmap, numchars));
}

namespace {

constexpr unsigned EXT4_BG_INODE_BITMAP_CSUM_HI_END = 0x3C; // descriptors of at least 60 bytes
constexpr unsigned EXT4_BG_BLOCK_BITMAP_CSUM_HI_END = 0x3A; // descriptors of at least 58 bytes

u32 bitmap_csum(super_block *sb, buffer_head *bh, unsigned bytes)
{
    return crc32c(EXT4_SB(sb)->s_csum_seed, reinterpret_cast<const u8 *>(bh->b_data), bytes);
}

// Compares all 32 bits when the descriptor holds the high half (it is at least hi_end bytes
// long), else the low 16.
int csum_verify(super_block *sb, buffer_head *bh, unsigned bytes, const le16 *lo, const le16 *hi, unsigned hi_end)
{
    if (!ext4_has_metadata_csum(sb))
        return 1;
    u32 provided = le16_to_cpu(*lo);
    u32 calculated = bitmap_csum(sb, bh, bytes);
    if (EXT4_SB(sb)->s_desc_size >= hi_end)
        provided |= u32(le16_to_cpu(*hi)) << 16;
    else
        calculated &= 0xFFFF;
    return provided == calculated;
}

void csum_set(super_block *sb, buffer_head *bh, unsigned bytes, le16 *lo, le16 *hi, unsigned hi_end)
{
    if (!ext4_has_metadata_csum(sb))
        return;
    u32 csum = bitmap_csum(sb, bh, bytes);
    *lo = cpu_to_le16(u16(csum & 0xFFFF));
    if (EXT4_SB(sb)->s_desc_size >= hi_end)
        *hi = cpu_to_le16(u16(csum >> 16));
}

unsigned block_bitmap_bytes(super_block *sb) { return unsigned(EXT4_SB(sb)->s_clusters_per_group / 8); }

} // namespace

int ext4_inode_bitmap_csum_verify(super_block *sb, ext4_group_desc *gdp, buffer_head *bh)
{
    return csum_verify(sb, bh, EXT4_INODES_PER_GROUP(sb) >> 3, &gdp->bg_inode_bitmap_csum_lo,
                       &gdp->bg_inode_bitmap_csum_hi, EXT4_BG_INODE_BITMAP_CSUM_HI_END);
}

void ext4_inode_bitmap_csum_set(super_block *sb, ext4_group_desc *gdp, buffer_head *bh)
{
    csum_set(sb, bh, EXT4_INODES_PER_GROUP(sb) >> 3, &gdp->bg_inode_bitmap_csum_lo, &gdp->bg_inode_bitmap_csum_hi,
             EXT4_BG_INODE_BITMAP_CSUM_HI_END);
}

int ext4_block_bitmap_csum_verify(super_block *sb, ext4_group_desc *gdp, buffer_head *bh)
{
    return csum_verify(sb, bh, block_bitmap_bytes(sb), &gdp->bg_block_bitmap_csum_lo, &gdp->bg_block_bitmap_csum_hi,
                       EXT4_BG_BLOCK_BITMAP_CSUM_HI_END);
}

void ext4_block_bitmap_csum_set(super_block *sb, ext4_group_desc *gdp, buffer_head *bh)
{
    csum_set(sb, bh, block_bitmap_bytes(sb), &gdp->bg_block_bitmap_csum_lo, &gdp->bg_block_bitmap_csum_hi,
             EXT4_BG_BLOCK_BITMAP_CSUM_HI_END);
}

} // namespace vorel
