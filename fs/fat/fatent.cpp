// FAT table entries: reading and writing single entries of the 12-, 16- and 32-bit tables
// through one operations table per width, keeping the backup copies identical to the first,
// and allocating, freeing, counting and trimming clusters.
#include <vorel/backing-dev.h>
#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/string.h>

#include "fat.h"

namespace vorel {

namespace {

// The two half-bytes of a shared FAT12 byte belong to different entries.
DEFINE_SPINLOCK(fat12_entry_lock);

// FAT12 packs two entries into three bytes, so an entry starts at one and a half times its number,
// rounded down. With 512-byte blocks, entry 3 starts at byte 4, and entry 341 at byte 341 + 170 =
// 511, the last of its block, so that its second half lies in the next one.
void fat12_ent_blocknr(super_block *sb, int entry, int *offset, u64 *blocknr)
{
    fat_sb_info *sbi = FAT_SB(sb);
    u32 bytes = u32(entry) + (u32(entry) >> 1);
    WARN_ON(!fat_valid_entry(sbi, entry));
    *offset = int(bytes & (sb->s_blocksize - 1));
    *blocknr = sbi->fat_start + (bytes >> sb->s_blocksize_bits);
}

// Serves both fixed-width tables through the shift set at mount. A 32-bit entry 200 lies at byte
// 200 << 2 = 800, which with 512-byte blocks is offset 288 of the second FAT block. The masks rely
// on the block size being a power of two.
void fat_ent_blocknr(super_block *sb, int entry, int *offset, u64 *blocknr)
{
    fat_sb_info *sbi = FAT_SB(sb);
    u32 bytes = u32(entry) << sbi->fat_entry_shift;
    WARN_ON(!fat_valid_entry(sbi, entry));
    *offset = int(bytes & (sb->s_blocksize - 1));
    *blocknr = sbi->fat_start + (bytes >> sb->s_blocksize_bits);
}

// Needs buffer_count and the buffers set beforehand, since the count decides where the second byte
// is. One buffer means that both bytes are adjacent; two mean that the entry starts on the last
// byte of the first block.
void fat12_ent_set_ptr(fat_entry_cursor *fatent, int offset)
{
    buffer_head **bhs = fatent->buffers;
    if (fatent->buffer_count == 1) {
        WARN_ON(u32(offset) >= bhs[0]->b_size - 1);
        fatent->u.ent12_p[0] = reinterpret_cast<u8 *>(bhs[0]->b_data + offset);
        fatent->u.ent12_p[1] = reinterpret_cast<u8 *>(bhs[0]->b_data + offset + 1);
    } else {
        WARN_ON(u32(offset) != bhs[0]->b_size - 1);
        fatent->u.ent12_p[0] = reinterpret_cast<u8 *>(bhs[0]->b_data + offset);
        fatent->u.ent12_p[1] = reinterpret_cast<u8 *>(bhs[1]->b_data);
    }
}

void fat16_ent_set_ptr(fat_entry_cursor *fatent, int offset)
{
    WARN_ON(offset & (2 - 1));
    fatent->u.ent16_p = reinterpret_cast<le16 *>(fatent->buffers[0]->b_data + offset);
}

void fat32_ent_set_ptr(fat_entry_cursor *fatent, int offset)
{
    WARN_ON(offset & (4 - 1));
    fatent->u.ent32_p = reinterpret_cast<le32 *>(fatent->buffers[0]->b_data + offset);
}

// On success the cursor holds one or two buffer references and its pointers are set. On failure it
// returns -EIO and holds no reference taken here.
int fat12_ent_bread(super_block *sb, fat_entry_cursor *fatent, int offset, u64 blocknr)
{
    buffer_head **bhs = fatent->buffers;
    WARN_ON(blocknr < FAT_SB(sb)->fat_start);
    fatent->fat_inode = FAT_SB(sb)->fat_inode;

    bhs[0] = sb_bread(sb, blocknr);
    if (!bhs[0])
        goto err;
    // An offset of 510 in a 512-byte block still has room for its second byte (511 < 512); an
    // offset of 511 does not.
    if (u32(offset) + 1 < sb->s_blocksize) {
        fatent->buffer_count = 1;
    } else {
        // The entry's second byte is the first of the next block.
        blocknr++;
        bhs[1] = sb_bread(sb, blocknr);
        if (!bhs[1])
            goto err_brelse;
        fatent->buffer_count = 2;
    }
    fat12_ent_set_ptr(fatent, offset);
    return 0;

// The first buffer is dropped and its slot cleared, so that a later release of the cursor cannot
// drop it twice. blocknr was already advanced, so the message names the block that really failed.
err_brelse:
    brelse(bhs[0]);
    bhs[0] = nullptr;
err:
    fat_msg_ratelimit(sb, KERN_ERR, "FAT read failed (blocknr %llu)", static_cast<unsigned long long>(blocknr));
    return -EIO;
}

// Shared by the 16- and 32-bit tables, whose aligned entries never cross a block. Only the pointer
// type differs, hence the call through the operations table.
int fat_ent_bread(super_block *sb, fat_entry_cursor *fatent, int offset, u64 blocknr)
{
    const fatent_operations *ops = FAT_SB(sb)->fat_entry_ops;
    WARN_ON(blocknr < FAT_SB(sb)->fat_start);
    fatent->fat_inode = FAT_SB(sb)->fat_inode;
    fatent->buffers[0] = sb_bread(sb, blocknr);
    if (!fatent->buffers[0]) {
        fat_msg_ratelimit(sb, KERN_ERR, "FAT read failed (blocknr %llu)", static_cast<unsigned long long>(blocknr));
        return -EIO;
    }
    fatent->buffer_count = 1;
    ops->ent_set_ptr(fatent, offset);
    return 0;
}

int fat12_ent_get(fat_entry_cursor *fatent)
{
    u8 **ent12_p = fatent->u.ent12_p;
    int next;
    // An entry is read from two separate bytes, so without the lock a concurrent put could yield
    // half of the old value and half of the new one.
    spin_lock(&fat12_entry_lock);
    // An odd entry has its low four bits in the upper half of the first byte: bytes 0x30 and 0x12
    // give 0x3 | 0x120 = 0x123. An even entry has its low eight bits in the first byte, and the
    // final mask drops the neighbour's half-byte from the second.
    if (fatent->entry & 1)
        next = (*ent12_p[0] >> 4) | (*ent12_p[1] << 4);
    else
        next = (*ent12_p[1] << 8) | *ent12_p[0];
    spin_unlock(&fat12_entry_lock);
    next &= 0x0fff;
    if (next >= 0x0ff7) // bad cluster and end-of-chain values
        next = FAT_ENT_EOF;
    return next;
}

int fat16_ent_get(fat_entry_cursor *fatent)
{
    int next = le16_to_cpu(*fatent->u.ent16_p);
    WARN_ON(reinterpret_cast<uintptr_t>(fatent->u.ent16_p) & (2 - 1));
    // The bad-cluster mark and all end-of-chain values above it collapse into FAT_ENT_EOF, so
    // callers compare against one constant whatever the table width.
    if (next >= 0xfff7)
        next = FAT_ENT_EOF;
    return next;
}

int fat32_ent_get(fat_entry_cursor *fatent)
{
    // Only the low 28 bits form the entry's value. Masking before the comparisons keeps the upper
    // four from hiding a free or end-of-chain entry.
    int next = int(le32_to_cpu(*fatent->u.ent32_p) & 0x0fffffff);
    WARN_ON(reinterpret_cast<uintptr_t>(fatent->u.ent32_p) & (4 - 1));
    if (next >= 0x0ffffff7)
        next = FAT_ENT_EOF;
    return next;
}

// Marks a changed FAT buffer dirty on the FAT inode's list, so that a sync of it writes it.
void fat_mark_fat_buffer_dirty(buffer_head *bh, inode *fat_inode)
{
    mmb_mark_buffer_dirty(bh, &FAT_I(fat_inode)->i_metadata_bhs);
}

// The cursor must already point at the entry. Its bytes change under the lock; the buffers are
// marked dirty after it is released, both of them if the entry crosses a block.
void fat12_ent_put(fat_entry_cursor *fatent, int new_value)
{
    u8 **ent12_p = fatent->u.ent12_p;
    if (new_value == FAT_ENT_EOF)
        new_value = 0x0fff;
    spin_lock(&fat12_entry_lock);
    // Each branch puts back the half-byte owned by the neighbour. Writing 0x123 to an odd entry
    // makes the first byte 0x3 plus the old low half and the second 0x12; to an even entry it
    // makes 0x23, then the old high half plus 0x1.
    if (fatent->entry & 1) {
        *ent12_p[0] = u8((new_value << 4) | (*ent12_p[0] & 0x0f));
        *ent12_p[1] = u8(new_value >> 4);
    } else {
        *ent12_p[0] = u8(new_value & 0xff);
        *ent12_p[1] = u8((*ent12_p[1] & 0xf0) | (new_value >> 8));
    }
    spin_unlock(&fat12_entry_lock);
    fat_mark_fat_buffer_dirty(fatent->buffers[0], fatent->fat_inode);
    if (fatent->buffer_count == 2)
        fat_mark_fat_buffer_dirty(fatent->buffers[1], fatent->fat_inode);
}

void fat16_ent_put(fat_entry_cursor *fatent, int new_value)
{
    if (new_value == FAT_ENT_EOF)
        new_value = 0xffff;
    *fatent->u.ent16_p = cpu_to_le16(u16(new_value));
    fat_mark_fat_buffer_dirty(fatent->buffers[0], fatent->fat_inode);
}

void fat32_ent_put(fat_entry_cursor *fatent, int new_value)
{
    // The top four bits of the stored word are kept.
    u32 word = u32(new_value) & 0x0fffffff;
    // These bits come from the word in the buffer, so this read must come before the store.
    // Freeing an entry therefore clears only its low 28 bits.
    word |= le32_to_cpu(*fatent->u.ent32_p) & ~0x0fffffffu;
    *fatent->u.ent32_p = cpu_to_le32(word);
    fat_mark_fat_buffer_dirty(fatent->buffers[0], fatent->fat_inode);
}

// Steps to the next entry without reading from disk. It returns 0 when the held buffers cannot
// serve it, with the pointers cleared but the entry number already advanced, so a caller can go on
// by reading the block of fatent->entry.
int fat12_ent_next(fat_entry_cursor *fatent)
{
    u8 **ent12_p = fatent->u.ent12_p;
    buffer_head **bhs = fatent->buffers;
    // Address of the next entry's second byte. From an even entry the next pair begins on the
    // shared byte, one further on; from an odd entry it begins on a fresh byte, two further on. It
    // must be computed before entry is incremented, as the parity is that of the old entry.
    u8 *nextp = ent12_p[1] + 1 + (fatent->entry & 1);

    fatent->entry++;
    if (fatent->buffer_count == 1) {
        WARN_ON(ent12_p[0] > reinterpret_cast<u8 *>(bhs[0]->b_data + (bhs[0]->b_size - 2)));
        WARN_ON(ent12_p[1] > reinterpret_cast<u8 *>(bhs[0]->b_data + (bhs[0]->b_size - 1)));
        // A pair whose second byte would be the very last of the block also takes the 0 path. That
        // costs a repeated read of the block, not a skipped entry.
        if (nextp < reinterpret_cast<u8 *>(bhs[0]->b_data + (bhs[0]->b_size - 1))) {
            ent12_p[0] = nextp - 1;
            ent12_p[1] = nextp;
            return 1;
        }
    } else {
        // With two buffers the next pair lies wholly in the second block.
        WARN_ON(ent12_p[0] != reinterpret_cast<u8 *>(bhs[0]->b_data + (bhs[0]->b_size - 1)));
        WARN_ON(ent12_p[1] != reinterpret_cast<u8 *>(bhs[1]->b_data));
        ent12_p[0] = nextp - 1;
        ent12_p[1] = nextp;
        // The second buffer's reference moves into slot 0 rather than being taken again, and slot
        // 1 is cleared so that the cursor owns it once.
        brelse(bhs[0]);
        bhs[0] = bhs[1];
        bhs[1] = nullptr;
        fatent->buffer_count = 1;
        return 1;
    }
    ent12_p[0] = nullptr;
    ent12_p[1] = nullptr;
    return 0;
}

int fat16_ent_next(fat_entry_cursor *fatent)
{
    const buffer_head *bh = fatent->buffers[0];
    fatent->entry++;
    // The limit is the block's last entry: at b_size - 2 there is nothing further to step to. The
    // entry number advances in either case, which lets the outer loops resume in the next block.
    if (reinterpret_cast<char *>(fatent->u.ent16_p) < bh->b_data + (bh->b_size - 2)) {
        fatent->u.ent16_p++;
        return 1;
    }
    fatent->u.ent16_p = nullptr;
    return 0;
}

int fat32_ent_next(fat_entry_cursor *fatent)
{
    const buffer_head *bh = fatent->buffers[0];
    fatent->entry++;
    if (reinterpret_cast<char *>(fatent->u.ent32_p) < bh->b_data + (bh->b_size - 4)) {
        fatent->u.ent32_p++;
        return 1;
    }
    fatent->u.ent32_p = nullptr;
    return 0;
}

// The initialisers are positional, so their order has to match the members of fatent_operations.
// The FAT12 row has its own block lookup and read because of entries that cross blocks; the other
// two rows share theirs.
constexpr fatent_operations fat12_ops = {
    fat12_ent_blocknr, fat12_ent_set_ptr, fat12_ent_bread, fat12_ent_get, fat12_ent_put, fat12_ent_next,
};
constexpr fatent_operations fat16_ops = {
    fat_ent_blocknr, fat16_ent_set_ptr, fat_ent_bread, fat16_ent_get, fat16_ent_put, fat16_ent_next,
};
constexpr fatent_operations fat32_ops = {
    fat_ent_blocknr, fat32_ent_set_ptr, fat_ent_bread, fat32_ent_get, fat32_ent_put, fat32_ent_next,
};

// Whether the held buffers serve the entry at (offset, blocknr).
bool fat_ent_update_ptr(super_block *sb, fat_entry_cursor *fatent, int offset, u64 blocknr)
{
    fat_sb_info *sbi = FAT_SB(sb);
    const fatent_operations *ops = sbi->fat_entry_ops;
    buffer_head **bhs = fatent->buffers;

    // An empty cursor is rejected first, as its buffer slots cannot be looked at. A false result
    // leaves the caller to release the cursor and read the block.
    if (!fatent->buffer_count || bhs[0]->b_blocknr != blocknr)
        return false;
    if (is_fat12(sbi)) {
        if (u32(offset) + 1 < sb->s_blocksize) {
            // A held second buffer is not needed.
            if (fatent->buffer_count == 2) {
                brelse(bhs[1]);
                bhs[1] = nullptr;
                fatent->buffer_count = 1;
            }
        } else {
            // The next block must be held too.
            if (fatent->buffer_count != 2)
                return false;
            if (bhs[1]->b_blocknr != blocknr + 1)
                return false;
        }
    }
    // Same block but perhaps another entry, so the pointers are always recomputed from the new
    // offset.
    ops->ent_set_ptr(fatent, offset);
    return true;
}

// Copies the changed blocks of the first FAT into every other copy.
int fat_mirror_bhs(super_block *sb, buffer_head **bhs, int nr_bhs)
{
    fat_sb_info *sbi = FAT_SB(sb);
    int err = 0;
    for (int copy = 1; copy < sbi->fat_count; copy++) {
        for (int n = 0; n < nr_bhs; n++) {
            // The copies lie one after the other, fat_length blocks apart, so a block of the first
            // table plus copy * fat_length is the same block in that copy.
            u64 backup_fat = u64(sbi->fat_length) * u64(copy);
            // The block is obtained without being read, since all of it is overwritten below; that
            // is also why it can be marked up to date right after the copy.
            buffer_head *c_bh = sb_getblk(sb, backup_fat + bhs[n]->b_blocknr);
            if (!c_bh) {
                err = -ENOMEM;
                goto error;
            }
            // Readers of the raw device never see half a copy.
            lock_buffer(c_bh);
            memcpy(c_bh->b_data, bhs[n]->b_data, sb->s_blocksize);
            set_buffer_uptodate(c_bh);
            unlock_buffer(c_bh);
            fat_mark_fat_buffer_dirty(c_bh, sbi->fat_inode);
            if (sb->s_flags & SBF_SYNCHRONOUS)
                err = sync_dirty_buffer(c_bh);
            brelse(c_bh);
            if (err)
                goto error;
        }
    }
error:
    return err;
}

// Takes a reference on each of the cursor's buffers not yet collected.
void fat_collect_bhs(buffer_head **bhs, int *nr_bhs, fat_entry_cursor *fatent)
{
    for (int n = 0; n < fatent->buffer_count; n++) {
        int i;
        // Neighbouring entries usually share a block, so duplicates are looked for by buffer
        // pointer. Each buffer is then referenced, synced and mirrored once, and the caller drops
        // one reference per array slot. The caller also guarantees room in the array.
        for (i = 0; i < *nr_bhs; i++) {
            if (fatent->buffers[n] == bhs[i])
                break;
        }
        if (i == *nr_bhs) {
            get_bh(fatent->buffers[n]);
            bhs[i] = fatent->buffers[n];
            (*nr_bhs)++;
        }
    }
}

// Reads the block of the cursor's entry (which the caller has set).
int fat_ent_read_block(super_block *sb, fat_entry_cursor *fatent)
{
    const fatent_operations *ops = FAT_SB(sb)->fat_entry_ops;
    u64 blocknr;
    int offset;
    // Buffers of the previous block are dropped first; otherwise the read would overwrite the
    // slots and lose their references.
    fatent_brelse(fatent);
    ops->ent_blocknr(sb, fatent->entry, &offset, &blocknr);
    return ops->ent_bread(sb, fatent, offset, blocknr);
}

// Sequential read-ahead of the FAT blocks a walk from entry to entry + count covers.
struct fat_readahead_window {
    u64 cur;          // the block the walk is in
    u64 limit;        // one past the last block of the walk
    u64 ra_blocks;    // the window, in blocks
    u64 ra_advance;   // the block at which the next read-ahead starts
    u64 ra_next;      // the next block to read ahead
    u64 ra_limit;     // one past the last block read ahead so far
};

// Twice the device's read-ahead size, in blocks, after rounding it down to a multiple of its I/O
// size. With 32 read-ahead pages, 10 I/O pages and 512-byte blocks: 30 * 8 * 2 = 480. The result
// is at least 1, also without a backing device or with blocks above 4096 bytes.
u64 fat_ra_window(super_block *sb)
{
    backing_dev_info *bdi = sb->s_bdi;
    unsigned long ra_pages = bdi ? bdi->ra_pages : 0;
    unsigned long io_pages = bdi ? bdi->io_pages : 0;
    if (io_pages && ra_pages > io_pages)
        ra_pages -= ra_pages % io_pages;
    u64 blocks = u64(ra_pages) * (4096 / sb->s_blocksize) * 2;
    return blocks ? blocks : 1;
}

// ent_limit is exclusive and must be above the cursor's entry. The advance point starts at the
// first block, so the first call to fat_ent_reada already issues requests.
void fat_ra_init(super_block *sb, fat_readahead_window *ra, fat_entry_cursor *fatent, int ent_limit)
{
    const fatent_operations *ops = FAT_SB(sb)->fat_entry_ops;
    u64 first, last;
    int offset;

    ops->ent_blocknr(sb, fatent->entry, &offset, &first);
    ops->ent_blocknr(sb, ent_limit - 1, &offset, &last);
    u64 window = fat_ra_window(sb);
    ra->cur = first;
    ra->limit = last + 1;
    ra->ra_blocks = window / 2 ? window / 2 : 1;
    ra->ra_advance = first;
    ra->ra_next = first;
    ra->ra_limit = first + window < ra->limit ? first + window : ra->limit;
}

// At the advance point, requests the blocks up to the read-ahead limit without waiting, then
// moves both by half a window (never past the walk's end).
void fat_ent_reada(super_block *sb, fat_readahead_window *ra, fat_entry_cursor *fatent)
{
    if (ra->ra_next >= ra->ra_limit)
        return;
    // With a window of 8 from block 100, the first call requests 100 to 107 and sets the next
    // advance point to 104. On reaching 104 it requests 108 to 111, so requests stay ahead of the
    // walk.
    if (ra->cur >= ra->ra_advance) {
        blk_plug plug;
        blk_start_plug(&plug);
        for (u64 b = ra->ra_next; b < ra->ra_limit; b++)
            sb_breadahead(sb, b);
        blk_finish_plug(&plug);
        ra->ra_next = ra->ra_limit;
        ra->ra_advance += ra->ra_blocks;
        ra->ra_limit += ra->ra_blocks;
        if (ra->ra_limit > ra->limit)
            ra->ra_limit = ra->limit;
    }
    // Counts calls rather than looking at the cursor, so a walk has to call this once before each
    // block it reads.
    ra->cur++;
}

} // namespace

// Has to run before any other function here that uses fat_lock or the operations table. With an
// unknown width it reports an error and leaves the table pointer unset.
void fat_ent_access_init(super_block *sb)
{
    fat_sb_info *sbi = FAT_SB(sb);
    mutex_init(&sbi->fat_lock);
    if (is_fat32(sbi)) {
        sbi->fat_entry_shift = 2;
        sbi->fat_entry_ops = &fat32_ops;
    } else if (is_fat16(sbi)) {
        sbi->fat_entry_shift = 1;
        sbi->fat_entry_ops = &fat16_ops;
    } else if (is_fat12(sbi)) {
        // One and a half bytes cannot be written as a shift; the FAT12 block lookup does its own
        // arithmetic and does not use this field.
        sbi->fat_entry_shift = -1;
        sbi->fat_entry_ops = &fat12_ops;
    } else {
        fat_fs_error(sb, "invalid FAT variant, %u bits", unsigned(sbi->fat_bits));
    }
}

void mark_fsinfo_dirty(super_block *sb)
{
    fat_sb_info *sbi = FAT_SB(sb);
    // Without a FAT32 table or on a read-only mount there is nothing to write back, so callers may
    // call this unconditionally.
    if ((sb->s_flags & SBF_RDONLY) || !is_fat32(sbi))
        return;
    __mark_inode_dirty(sbi->fsinfo_inode, IST_DIRTY_SYNC);
}

// Returns the entry's value (the next cluster, FAT_ENT_FREE or FAT_ENT_EOF) or a negative error.
// The cursor stays positioned on the entry with its buffers held, so that it can be written next;
// the caller releases it. Reusing one cursor along a chain saves a block lookup while the links
// stay in the same block.
int fat_ent_read(inode *inode, fat_entry_cursor *fatent, int entry)
{
    super_block *sb = inode->i_sb;
    fat_sb_info *sbi = FAT_SB(inode->i_sb);
    const fatent_operations *ops = sbi->fat_entry_ops;

    if (!fat_valid_entry(sbi, entry)) {
        fatent_brelse(fatent);
        fat_fs_error_ratelimit(sb, "invalid access to FAT (entry 0x%08x)", unsigned(entry));
        return -EIO;
    }
    fatent_set_entry(fatent, entry);
    u64 blocknr;
    int offset;
    ops->ent_blocknr(sb, entry, &offset, &blocknr);
    if (!fat_ent_update_ptr(sb, fatent, offset, blocknr)) {
        fatent_brelse(fatent);
        int err = ops->ent_bread(sb, fatent, offset, blocknr);
        if (err)
            return err;
    }
    return ops->ent_get(fatent);
}

// All writes are started before any is waited for, so the device can work on them together. Every
// buffer is waited for even after a failure, and any failure is reported as -EIO.
int fat_sync_bhs(buffer_head **bhs, int nr_bhs)
{
    int err = 0;
    for (int i = 0; i < nr_bhs; i++)
        write_dirty_buffer(bhs[i], 0);
    for (int i = 0; i < nr_bhs; i++) {
        wait_on_buffer(bhs[i]);
        if (!err && !buffer_uptodate(bhs[i]))
            err = -EIO;
    }
    return err;
}

// The cursor must come from a successful fat_ent_read, as the value is stored through its
// pointers. With wait set, the first table is on disk before the copies are touched, and a failed
// write returns without mirroring.
int fat_ent_write(inode *inode, fat_entry_cursor *fatent, int new_value, int wait)
{
    super_block *sb = inode->i_sb;
    const fatent_operations *ops = FAT_SB(inode->i_sb)->fat_entry_ops;
    ops->ent_put(fatent, new_value);
    if (wait) {
        int err = fat_sync_bhs(fatent->buffers, fatent->buffer_count);
        if (err)
            return err;
    }
    return fat_mirror_bhs(sb, fatent->buffers, fatent->buffer_count);
}

// One step of a walk: 1 while the next entry is below max_cluster and the step stayed inside
// the held buffers.
static int fat_ent_next(fat_sb_info *sbi, fat_entry_cursor *fatent)
{
    // A 0 can mean the end of the held buffers or the end of the table. The walks tell them apart
    // by testing fatent.entry in their outer loop.
    if (sbi->fat_entry_ops->ent_next(fatent)) {
        if (u32(fatent->entry) < sbi->max_cluster)
            return 1;
    }
    return 0;
}

int fat_alloc_clusters(inode *inode, int *cluster, int nr_cluster)
{
    super_block *sb = inode->i_sb;
    fat_sb_info *sbi = FAT_SB(sb);
    const fatent_operations *ops = sbi->fat_entry_ops;
    fat_entry_cursor fatent, prev_ent;
    buffer_head *bhs[MAX_BUF_PER_PAGE];
    int i, count, err, nr_bhs, idx_clus;

    // An entry touches at most two buffers, so half of MAX_BUF_PER_PAGE clusters can never
    // overflow bhs.
    BUG_ON(nr_cluster > (MAX_BUF_PER_PAGE / 2)); // fixed limit

    mutex_lock(&sbi->fat_lock);
    // Fails early only if the count is both known and marked valid; otherwise the table itself is
    // searched.
    if (sbi->free_clusters != 0xffffffff && sbi->free_clusters_valid &&
        sbi->free_clusters < u32(nr_cluster)) {
        mutex_unlock(&sbi->fat_lock);
        return -ENOSPC;
    }

    err = nr_bhs = idx_clus = 0;
    count = FAT_START_ENT;
    fatent_init(&prev_ent);
    fatent_init(&fatent);
    // The search starts just after the last cluster handed out and wraps to FAT_START_ENT at the
    // table's end. count, not the entry number, ends the loop, so each entry is looked at no more
    // than once.
    fatent_set_entry(&fatent, int(sbi->next_free_hint) + 1);
    while (u32(count) < sbi->max_cluster) {
        if (u32(fatent.entry) >= sbi->max_cluster)
            fatent.entry = FAT_START_ENT;
        fatent_set_entry(&fatent, fatent.entry);
        err = fat_ent_read_block(sb, &fatent);
        if (err)
            goto out;

        // Every entry of the block.
        do {
            if (ops->ent_get(&fatent) == int(FAT_ENT_FREE)) {
                int entry = fatent.entry;
                // End of chain into the new one, and its number into the one before.
                ops->ent_put(&fatent, FAT_ENT_EOF);
                if (prev_ent.buffer_count)
                    ops->ent_put(&prev_ent, entry);
                // Only the new entry's buffers are collected here. Those of the previous entry,
                // changed just above, were collected when that entry was allocated.
                fat_collect_bhs(bhs, &nr_bhs, &fatent);
                sbi->next_free_hint = u32(entry);
                if (sbi->free_clusters != 0xffffffff)
                    sbi->free_clusters--;
                cluster[idx_clus] = entry;
                idx_clus++;
                if (idx_clus == nr_cluster)
                    goto out;
                // The previous entry's pointers stay valid: its buffers are collected.
                prev_ent = fatent;
            }
            count++;
            if (u32(count) == sbi->max_cluster)
                break;
        } while (fat_ent_next(sbi, &fatent));
    }

    // Nothing left anywhere.
    sbi->free_clusters = 0;
    // A full pass found too few free entries, so zero is now an exact count. Clusters taken in
    // this pass are added back when the partial chain is freed below.
    sbi->free_clusters_valid = 1;
    err = -ENOSPC;

out:
    mutex_unlock(&sbi->fat_lock);
    mark_fsinfo_dirty(sb);
    fatent_brelse(&fatent);
    if (!err) {
        // The first table is synced before the copies are changed. On an error neither is done
        // here; freeing the partial chain mirrors the blocks it changes.
        if (inode_needs_sync(inode))
            err = fat_sync_bhs(bhs, nr_bhs);
        if (!err)
            err = fat_mirror_bhs(sb, bhs, nr_bhs);
    }
    for (i = 0; i < nr_bhs; i++)
        brelse(bhs[i]);
    // The clusters taken so far are already linked into a terminated chain, so the first one is
    // enough to release them all. This must come after the unlock, because fat_free_clusters takes
    // fat_lock itself.
    if (err && idx_clus)
        fat_free_clusters(inode, cluster[0]);
    return err;
}

// Frees the chain from cluster to its end. Each link is read before its entry is cleared;
// afterwards cluster holds the next one while fatent.entry is still the current one. Reaching an
// already free entry means a damaged chain and gives -EIO.
int fat_free_clusters(inode *inode, int cluster)
{
    super_block *sb = inode->i_sb;
    fat_sb_info *sbi = FAT_SB(sb);
    const fatent_operations *ops = sbi->fat_entry_ops;
    fat_entry_cursor fatent;
    buffer_head *bhs[MAX_BUF_PER_PAGE];
    int i, err, nr_bhs;
    int first_cl = cluster, dirty_fsinfo = 0;

    nr_bhs = 0;
    fatent_init(&fatent);
    mutex_lock(&sbi->fat_lock);
    do {
        cluster = fat_ent_read(inode, &fatent, cluster);
        if (cluster < 0) {
            err = cluster;
            goto error;
        } else if (cluster == int(FAT_ENT_FREE)) {
            fat_fs_error(sb, "%s: deleting FAT entry beyond EOF", "fat_free_clusters");
            err = -EIO;
            goto error;
        }

        if (sbi->options.discard) {
            // A run of contiguous clusters ends here: discard it.
            if (cluster != fatent.entry + 1) {
                int nr_clus = fatent.entry - first_cl + 1;
                u64 shift = u64(sb->s_blocksize_bits - 9);
                blkdev_issue_discard(sb->s_bdev, fat_clus_to_blknr(sbi, first_cl) << shift,
                                     (u64(nr_clus) * sbi->sectors_per_cluster) << shift, GFP_NOFS);
                first_cl = cluster;
            }
        }

        ops->ent_put(&fatent, int(FAT_ENT_FREE));
        if (sbi->free_clusters != 0xffffffff) {
            sbi->free_clusters++;
            dirty_fsinfo = 1;
        }

        // A chain can touch more blocks than bhs holds. When the next entry might not fit, the
        // collected blocks are synced if needed, mirrored and released, and collecting starts
        // afresh. The test assumes that none of the entry's buffers is in the array yet.
        if (nr_bhs + fatent.buffer_count > MAX_BUF_PER_PAGE) {
            if (sb->s_flags & SBF_SYNCHRONOUS) {
                err = fat_sync_bhs(bhs, nr_bhs);
                if (err)
                    goto error;
            }
            err = fat_mirror_bhs(sb, bhs, nr_bhs);
            if (err)
                goto error;
            for (i = 0; i < nr_bhs; i++)
                brelse(bhs[i]);
            nr_bhs = 0;
        }
        fat_collect_bhs(bhs, &nr_bhs, &fatent);
    } while (cluster != FAT_ENT_EOF);

    if (sb->s_flags & SBF_SYNCHRONOUS) {
        err = fat_sync_bhs(bhs, nr_bhs);
        if (err)
            goto error;
    }
    err = fat_mirror_bhs(sb, bhs, nr_bhs);
error:
    // The entries freed before a failure reach the other copies too, so that they stay equal.
    if (err && nr_bhs) {
        // Results are ignored here so that the caller gets the error that stopped the loop.
        if (sb->s_flags & SBF_SYNCHRONOUS)
            fat_sync_bhs(bhs, nr_bhs);
        fat_mirror_bhs(sb, bhs, nr_bhs);
    }
    fatent_brelse(&fatent);
    for (i = 0; i < nr_bhs; i++)
        brelse(bhs[i]);
    mutex_unlock(&sbi->fat_lock);
    if (dirty_fsinfo)
        mark_fsinfo_dirty(sb);
    return err;
}

// Returns 0 or an error; the count itself goes into sbi->free_clusters. A known, valid count ends
// the call at once, and a read failure leaves the stored count as it was.
int fat_count_free_clusters(super_block *sb)
{
    fat_sb_info *sbi = FAT_SB(sb);
    const fatent_operations *ops = sbi->fat_entry_ops;
    fat_entry_cursor fatent;
    fat_readahead_window ra;
    int err = 0, free;

    mutex_lock(&sbi->fat_lock);
    if (sbi->free_clusters != 0xffffffff && sbi->free_clusters_valid)
        goto out;

    free = 0;
    fatent_init(&fatent);
    fatent_set_entry(&fatent, FAT_START_ENT);
    fat_ra_init(sb, &ra, &fatent, int(sbi->max_cluster));
    while (u32(fatent.entry) < sbi->max_cluster) {
        fat_ent_reada(sb, &ra, &fatent);
        err = fat_ent_read_block(sb, &fatent);
        if (err)
            goto out;
        do {
            if (ops->ent_get(&fatent) == int(FAT_ENT_FREE))
                free++;
        } while (fat_ent_next(sbi, &fatent));
        cond_resched();
    }
    // Stored while fat_lock is still held, so no allocation or free can slip in between the walk
    // and the new count.
    sbi->free_clusters = u32(free);
    sbi->free_clusters_valid = 1;
    mark_fsinfo_dirty(sb);
    fatent_brelse(&fatent);
out:
    mutex_unlock(&sbi->fat_lock);
    return err;
}

static int fat_trim_clusters(super_block *sb, u32 clus, u32 nr_clus)
{
    fat_sb_info *sbi = FAT_SB(sb);
    // A device that cannot discard trims nothing (its discard call would report success).
    if (!bdev_max_discard_sectors(sb->s_bdev))
        return -EOPNOTSUPP;
    // Discards are given in 512-byte sectors, not file system blocks. With 4096-byte blocks the
    // shift is 12 - 9 = 3, so block 10 becomes sector 80.
    u64 shift = u64(sb->s_blocksize_bits - 9);
    return blkdev_issue_discard(sb->s_bdev, fat_clus_to_blknr(sbi, int(clus)) << shift,
                                (u64(nr_clus) * sbi->sectors_per_cluster) << shift, GFP_NOFS);
}

// Discards the free runs of at least minlen within a byte range, and reports the bytes discarded
// in range->len, also after an error in the walk. The range is turned into cluster numbers
// directly, so byte 0 stands for cluster 0 and the start is raised to FAT_START_ENT.
int fat_trim_fs(inode *inode, fat_trim_range *range)
{
    super_block *sb = inode->i_sb;
    fat_sb_info *sbi = FAT_SB(sb);
    const fatent_operations *ops = sbi->fat_entry_ops;
    fat_entry_cursor fatent;
    fat_readahead_window ra;
    u64 ent_start, ent_end, minlen, trimmed = 0;
    u32 free = 0;
    int err = 0;

    ent_start = range->start >> sbi->cluster_bits;
    if (ent_start < FAT_START_ENT)
        ent_start = FAT_START_ENT;
    ent_end = ent_start + (range->len >> sbi->cluster_bits) - 1;
    minlen = range->minlen >> sbi->cluster_bits;

    // A length below one cluster would have put ent_end before ent_start. Both refusals come
    // before the lock is taken and leave range->len unchanged.
    if (ent_start >= sbi->max_cluster || range->len < sbi->cluster_size)
        return -EINVAL;
    if (ent_end >= sbi->max_cluster)
        ent_end = sbi->max_cluster - 1;

    fatent_init(&fatent);
    mutex_lock(&sbi->fat_lock);
    fatent_set_entry(&fatent, int(ent_start));
    fat_ra_init(sb, &ra, &fatent, int(ent_end + 1));
    while (u64(fatent.entry) <= ent_end) {
        fat_ent_reada(sb, &ra, &fatent);
        err = fat_ent_read_block(sb, &fatent);
        if (err)
            goto error;
        do {
            if (ops->ent_get(&fatent) == int(FAT_ENT_FREE)) {
                free++;
            } else if (free) {
                if (free >= minlen) {
                    // The cursor is on the first used entry after the run. If 10, 11 and 12 are
                    // free and 13 is not, the run starts at 13 - 3 = 10.
                    u32 clus = u32(fatent.entry) - free;
                    err = fat_trim_clusters(sb, clus, free);
                    // A device without discard support does not stop the walk; its runs are just
                    // not counted, and the call succeeds with a length of 0.
                    if (err && err != -EOPNOTSUPP)
                        goto error;
                    if (!err)
                        trimmed += free;
                    err = 0;
                }
                free = 0;
            }
        } while (fat_ent_next(sbi, &fatent) && u64(fatent.entry) <= ent_end);

        if (fatal_signal_pending(current)) {
            err = -ERESTARTSYS;
            goto error;
        }
        if (need_resched()) {
            fatent_brelse(&fatent);
            mutex_unlock(&sbi->fat_lock);
            cond_resched();
            mutex_lock(&sbi->fat_lock);
        }
    }
    // A run reaching the last cluster.
    if (free && free >= minlen) {
        u32 clus = u32(fatent.entry) - free;
        err = fat_trim_clusters(sb, clus, free);
        if (err && err != -EOPNOTSUPP)
            goto error;
        if (!err)
            trimmed += free;
        err = 0;
    }

error:
    mutex_unlock(&sbi->fat_lock);
    fatent_brelse(&fatent);
    range->len = trimmed << sbi->cluster_bits;
    return err;
}

// Copies the in-memory free count and allocation hint into the FAT32 information sector. It only
// marks the buffer dirty and does not wait for the write.
int fat_clusters_flush(super_block *sb)
{
    fat_sb_info *sbi = FAT_SB(sb);
    if (!is_fat32(sbi))
        return 0;
    buffer_head *bh = sb_bread(sb, sbi->fsinfo_sector);
    if (!bh) {
        fat_msg(sb, KERN_ERR, "bread failed in fat_clusters_flush");
        return -EIO;
    }
    auto *fsinfo = reinterpret_cast<fat_boot_fsinfo *>(bh->b_data);
    // With a wrong signature the sector is left untouched. That is logged but still returns 0;
    // only a failed read is an error.
    if (le32_to_cpu(fsinfo->signature1) != FAT_FSINFO_SIG1 || le32_to_cpu(fsinfo->signature2) != FAT_FSINFO_SIG2) {
        fat_msg(sb, KERN_ERR, "Invalid FSINFO signature: 0x%08x, 0x%08x (sector = %lu)",
                unsigned(le32_to_cpu(fsinfo->signature1)), unsigned(le32_to_cpu(fsinfo->signature2)),
                static_cast<unsigned long>(sbi->fsinfo_sector));
    } else {
        // The all-ones value means unknown in memory, and then the field on disk keeps its old
        // content.
        if (sbi->free_clusters != 0xffffffff)
            fsinfo->free_clusters = cpu_to_le32(sbi->free_clusters);
        if (sbi->next_free_hint != 0xffffffff)
            fsinfo->next_cluster = cpu_to_le32(sbi->next_free_hint);
        mark_buffer_dirty(bh);
    }
    brelse(bh);
    return 0;
}

} // namespace vorel
