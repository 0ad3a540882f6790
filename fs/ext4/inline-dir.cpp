// Directories kept inside the inode.  The contents start with the parent's inode number (4
// bytes; "." is not stored), then one chain of entries covering the rest of the 60-byte
// block-map area and, once the directory has grown, a second chain covering the whole value of
// the "system.data" attribute.  Record lengths inside an area are read with the area's size
// standing for the block size.  Listing positions: "." at 0, ".." at 12, and the entry at
// contents offset o at o + 20.
#include "ext4.h"
#include "xattr.h"

#include <vorel/buffer_head.h>
#include <vorel/err.h>
#include <vorel/file.h>
#include <vorel/rwsem.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// The two chains never share a record: the first takes the 56 bytes left once the parent number is
// taken from the 60-byte block area, and the second starts at contents offset 60. Any code that
// walks entries has to switch area at that boundary.
constexpr unsigned INLINE_BLOCK_AREA = EXT4_MIN_INLINE_DATA_SIZE;
constexpr unsigned INLINE_PARENT_SIZE = EXT4_INLINE_DOTDOT_SIZE;
constexpr unsigned INLINE_FIRST_AREA = INLINE_BLOCK_AREA - INLINE_PARENT_SIZE;
// Listing positions of "." and "..", and the shift from contents offsets to positions.
constexpr unsigned INLINE_DOT_POS = 0;
constexpr unsigned INLINE_DOTDOT_POS = 12;
// "." and ".." are each given 12 positions although neither has a stored record, so the first real
// entry, at contents offset 4, is listed at 24.
constexpr unsigned INLINE_ENTRIES_POS = 24;
constexpr unsigned INLINE_POS_SHIFT = INLINE_ENTRIES_POS - INLINE_PARENT_SIZE;

} // namespace

// The area holding contents offset off (4 .. 59: the block-map chain; 60 on: the value chain).
static void inline_area_of(unsigned off, unsigned inline_size, unsigned *start, unsigned *size)
{
    // For example, with inline_size 160, offset 16 gives start 4 and size 56, while offset 76
    // gives start 60 and size 100. The total size matters only for the second chain.
    if (off < INLINE_BLOCK_AREA) {
        *start = INLINE_PARENT_SIZE;
        *size = INLINE_FIRST_AREA;
    } else {
        *start = INLINE_BLOCK_AREA;
        *size = inline_size - INLINE_BLOCK_AREA;
    }
}

// The inode's location in *iloc and a heap copy of the whole inline contents (xattr_sem shared
// while copying).  Null with *has_inline cleared when the directory is not inline any more, or
// an error pointer; then *iloc holds no buffer.
static char *read_inline_dir_contents(inode *dir, ext4_iloc *iloc, unsigned *inline_size, int *has_inline)
{
    // On success the buffer reference stays with the caller along with the copy, so the caller
    // must kfree the contents and brelse iloc->bh when done.
    int ret = ext4_get_inode_loc(dir, iloc);
    if (ret)
        return ERR_PTR<char>(ret);
    char *buf = nullptr;
    down_read(&EXT4_I(dir)->xattr_sem);
    if (!ext4_has_inline_data(dir)) {
        *has_inline = 0;
    } else {
        // The size is read under the same lock as the copy, so the allocation and the bytes read
        // belong to one state of the directory.
        unsigned size = EXT4_I(dir)->i_inline_size;
        // GFP_NOFS keeps memory reclaim from re-entering the filesystem while xattr_sem is held.
        buf = static_cast<char *>(kmalloc(size, GFP_NOFS));
        ret = buf ? ext4_read_inline_data(dir, buf, size, iloc) : -ENOMEM;
        if (ret < 0) {
            kfree(buf);
            buf = ERR_PTR<char>(ret);
        } else {
            *inline_size = size;
        }
    }
    up_read(&EXT4_I(dir)->xattr_sem);
    // Both the error result and the "not inline" result drop the buffer here, so callers can
    // return at once without any cleanup.
    if (IS_ERR_OR_NULL(buf)) {
        brelse(iloc->bh);
        iloc->bh = nullptr;
    }
    return buf;
}

// Checks the entry at contents offset off against its own area (1 after the report when bad).
static int check_inline_entry(inode *dir, struct file *file, buffer_head *bh, char *buf, unsigned off,
                              unsigned inline_size, unsigned pos)
{
    unsigned start, size;
    inline_area_of(off, inline_size, &start, &size);
    // Passing the start and size of the entry's own area, not of the whole buffer, lets the check
    // catch a record in the first chain that would run past offset 60 into the value.
    return ext4_check_dir_entry(dir, file, reinterpret_cast<ext4_dir_entry_2 *>(buf + off), bh, buf + start,
                                int(size), pos);
}

// The record length is decoded without being checked. Callers either run check_inline_entry first
// or test the result themselves, as the walk in ext4_read_inline_dir does.
static unsigned inline_rec_len(char *buf, unsigned off, unsigned inline_size)
{
    unsigned start, size;
    inline_area_of(off, inline_size, &start, &size);
    return ext4_rec_len_from_disk(reinterpret_cast<ext4_dir_entry_2 *>(buf + off)->rec_len, size);
}

// ---- Listing --------------------------------------------------------------------------------------

int ext4_read_inline_dir(struct file *file, dir_context *ctx, int *has_inline)
{
    inode *dir = file->f_inode;
    super_block *sb = dir->i_sb;
    auto *info = static_cast<ext4_dir_cursor *>(file->private_data);
    ext4_iloc iloc = {};
    unsigned inline_size = 0;
    char *buf = read_inline_dir_contents(dir, &iloc, &inline_size, has_inline);
    if (IS_ERR_OR_NULL(buf))
        return buf ? int(PTR_ERR(buf)) : 0;
    unsigned parent = le32_to_cpu(*reinterpret_cast<le32 *>(buf));
    // Positions run 20 ahead of contents offsets, so the listing ends at inline_size + 20: a
    // directory of 60 bytes ends at position 80.
    unsigned end = inline_size + INLINE_POS_SHIFT;

    // The directory changed since the position was handed out: walk to the first entry at or
    // after it.
    if ((u64(atomic64_read(&dir->i_version)) >> 1) != info->cookie) {
        unsigned i = 0;
        while (i < end && i < u64(ctx->pos)) {
            if (i == INLINE_DOT_POS) {
                i = INLINE_DOTDOT_POS;
                continue;
            }
            if (i == INLINE_DOTDOT_POS) {
                i = INLINE_ENTRIES_POS;
                continue;
            }
            // Suppose ctx->pos is 30 and the first entry is 16 bytes long. The walk goes 0, 12,
            // 24, then reads the entry at offset 4 and steps to 40, which becomes the new
            // position. Without this step the listing could resume in the middle of a record.
            unsigned off = i - INLINE_POS_SHIFT;
            // The eight bytes of the fixed entry header must lie inside the copy before rec_len is
            // read.
            if (off + 8 > inline_size)
                break;
            unsigned rlen = inline_rec_len(buf, off, inline_size);
            // No valid record is shorter than one with a one-letter name, 12 bytes. Stopping here
            // also keeps a zero length from looping forever.
            if (rlen < ext4_dir_rec_len(1, nullptr))
                break;
            i += rlen;
        }
        ctx->pos = loff_t(i);
        // The cookie now matches the version this position was computed for, so a later call skips
        // the walk until the directory changes again.
        info->cookie = inode_query_iversion(dir);
    }

    // ctx->pos moves on only after an entry has been accepted. When dir_emit refuses one, the loop
    // ends with the position still on it, and the next call offers it again.
    while (ctx->pos < loff_t(end)) {
        if (ctx->pos == INLINE_DOT_POS) {
            if (!dir_emit(ctx, ".", 1, dir->i_ino, get_dtype(sb, EXT4_FT_DIR)))
                break;
            ctx->pos = INLINE_DOTDOT_POS;
            continue;
        }
        if (ctx->pos == INLINE_DOTDOT_POS) {
            if (!dir_emit(ctx, "..", 2, parent, get_dtype(sb, EXT4_FT_DIR)))
                break;
            ctx->pos = INLINE_ENTRIES_POS;
            continue;
        }
        unsigned off = unsigned(ctx->pos) - INLINE_POS_SHIFT;
        // A bad record ends the listing, since its length can't be used to find the next one. The
        // call still returns 0, and entries emitted before it stand.
        if (check_inline_entry(dir, file, iloc.bh, buf, off, inline_size, unsigned(ctx->pos)))
            break;
        auto *de = reinterpret_cast<ext4_dir_entry_2 *>(buf + off);
        // An inode number of zero marks an unused record, which is stepped over without being
        // emitted. The mask lets the low four bits, the file type, through in all cases, and
        // higher flag bits only if the context asks for them.
        if (le32_to_cpu(de->inode) &&
            !dir_emit(ctx, de->name, de->name_len, le32_to_cpu(de->inode),
                      get_dtype(sb, de->file_type) & (ctx->dt_flags_mask | 0xf)))
            break;
        ctx->pos += loff_t(inline_rec_len(buf, off, inline_size));
    }
    kfree(buf);
    brelse(iloc.bh);
    return 0;
}

// ---- Hash collection ------------------------------------------------------------------------------

int ext4_inlinedir_to_tree(struct file *dir_file, inode *dir, u32, dx_hash_request *hinfo, u32 start_hash,
                           u32 start_minor_hash, int *has_inline)
{
    ext4_iloc iloc = {};
    unsigned inline_size = 0;
    int count = 0;
    char *buf = read_inline_dir_contents(dir, &iloc, &inline_size, has_inline);
    if (IS_ERR_OR_NULL(buf))
        return buf ? int(PTR_ERR(buf)) : 0;
    int ret = 0;

    // "." and ".." are not stored: stand-in records carry them into the cache.
    struct {
        ext4_dir_entry_2 de;
        char name[4];
    } fake = {};
    unsigned parent = le32_to_cpu(*reinterpret_cast<le32 *>(buf));
    unsigned pos = 0;
    // Here pos is a contents offset except for 0 and 2, which fall inside the parent field and
    // serve as markers for "." and "..". From 4 on, real records follow.
    while (pos < inline_size) {
        ext4_dir_entry_2 *de;
        if (pos == 0) {
            fake.de.inode = cpu_to_le32(u32(dir->i_ino));
            fake.de.name_len = 1;
            fake.de.name[0] = '.';
            fake.de.rec_len = ext4_rec_len_to_disk(ext4_dir_rec_len(1, nullptr), INLINE_BLOCK_AREA);
            fake.de.file_type = ext4_has_incompat(dir->i_sb, EXT4_FEATURE_INCOMPAT_FILETYPE) ? EXT4_FT_DIR : 0;
            de = &fake.de;
            pos = 2;
        } else if (pos == 2) {
            fake.de.inode = cpu_to_le32(parent);
            fake.de.name_len = 2;
            fake.de.name[0] = '.';
            fake.de.name[1] = '.';
            fake.de.rec_len = ext4_rec_len_to_disk(ext4_dir_rec_len(2, nullptr), INLINE_BLOCK_AREA);
            de = &fake.de;
            pos = INLINE_PARENT_SIZE;
        } else {
            // A damaged record ends the collection, and the entries stored so far are still
            // counted in the result.
            if (check_inline_entry(dir, dir_file, iloc.bh, buf, pos, inline_size, pos))
                break;
            de = reinterpret_cast<ext4_dir_entry_2 *>(buf + pos);
            // The offset is advanced before the filters below, so their continue statements go on
            // to the next record and do not repeat this one.
            pos += inline_rec_len(buf, pos, inline_size);
        }
        if (ext4_hash_in_dirent(dir)) {
            hinfo->hash = 0;
            hinfo->minor_hash = 0;
            if (de != &fake.de && de->name_len && de->inode) {
                auto *h = reinterpret_cast<ext4_dir_entry_hash *>(
                    reinterpret_cast<char *>(de) + ((8 + de->name_len + EXT4_DIR_ROUND) & ~EXT4_DIR_ROUND));
                hinfo->hash = le32_to_cpu(h->hash);
                hinfo->minor_hash = le32_to_cpu(h->minor_hash);
            }
        } else {
            ret = ext4fs_dirhash(dir, de->name, de->name_len, hinfo);
            if (ret < 0) {
                // A failure replaces the count, so the caller gets either a number of stored
                // entries or a negative error, never a partial count along with an error.
                count = ret;
                goto out;
            }
        }
        // Entries ordered before the requested hash pair are skipped. The minor hash decides only
        // when the major hashes are equal.
        if (hinfo->hash < start_hash || (hinfo->hash == start_hash && hinfo->minor_hash < start_minor_hash))
            continue;
        if (!de->inode)
            continue;
        ret = ext4_htree_store_dirent(dir_file, hinfo->hash, hinfo->minor_hash, de, de->name, de->name_len);
        if (ret) {
            count = ret;
            goto out;
        }
        count++;
    }
out:
    kfree(buf);
    brelse(iloc.bh);
    return count;
}

// ---- Lookup ---------------------------------------------------------------------------------------

buffer_head *ext4_find_inline_entry(inode *dir, ext4_lookup_name *fname, ext4_dir_entry_2 **res_dir,
                                    int *has_inline)
{
    ext4_iloc iloc = {};
    int ret;
    if (ext4_get_inode_loc(dir, &iloc) != 0)
        return nullptr;
    // The lock is held across both searches, so the directory can't be converted to a block, nor
    // its value moved, between looking at the size and reading the entries.
    down_read(&EXT4_I(dir)->xattr_sem);
    ret = ext4_find_inline_data_nolock(dir);
    if (ret)
        goto out;
    if (!ext4_has_inline_data(dir)) {
        *has_inline = 0;
        goto out;
    }
    {
        void *first = reinterpret_cast<char *>(ext4_raw_inode(&iloc)->i_block) + INLINE_PARENT_SIZE;
        ret = ext4_search_dir(iloc.bh, static_cast<char *>(first), int(INLINE_FIRST_AREA), dir, fname, 0, res_dir);
        // The search gives 1 for a match, with *res_dir set, 0 for no match and a negative error.
        // Only 0 goes on to the value chain.
        if (ret == 1)
            goto found;
        if (ret < 0)
            goto out;
        unsigned inline_size = EXT4_I(dir)->i_inline_size;
        // A size of exactly 60 means there is no value chain yet, so the name isn't here. ret is 0
        // at this point and the result is null.
        if (inline_size <= INLINE_BLOCK_AREA)
            goto out;
        void *value = ext4_get_inline_xattr_pos(dir, &iloc);
        ret = ext4_search_dir(iloc.bh, static_cast<char *>(value), int(inline_size - INLINE_BLOCK_AREA), dir, fname,
                              0, res_dir);
        if (ret == 1)
            goto found;
    }
out:
    brelse(iloc.bh);
    up_read(&EXT4_I(dir)->xattr_sem);
    return ret < 0 ? ERR_PTR<buffer_head>(ret) : nullptr;
// The buffer isn't released on this path: *res_dir points into it, and the reference passes to the
// caller, who must brelse it.
found:
    up_read(&EXT4_I(dir)->xattr_sem);
    return iloc.bh;
}

// ---- Adding ---------------------------------------------------------------------------------------

void ext4_update_final_de(void *area, int old_size, int new_size)
{
    // Stretches the last record over the space gained when the area grows. With old_size 40,
    // new_size 80 and records of 16 and 24 bytes, the walk stops with prev at 16, whose length
    // becomes 24 + 40 = 64, so the chain ends at 80 again.
    auto *de = static_cast<ext4_dir_entry_2 *>(area);
    if (old_size) {
        void *limit = static_cast<char *>(area) + old_size;
        ext4_dir_entry_2 *prev = de;
        while (reinterpret_cast<void *>(de) < limit) {
            prev = de;
            // Existing lengths are decoded with the old size, since that was the area's size when
            // they were written. The new length is encoded with the new size.
            unsigned rlen = ext4_rec_len_from_disk(de->rec_len, unsigned(old_size));
            if (!rlen)
                break;
            de = reinterpret_cast<ext4_dir_entry_2 *>(reinterpret_cast<char *>(de) + rlen);
        }
        unsigned last = ext4_rec_len_from_disk(prev->rec_len, unsigned(old_size));
        prev->rec_len = ext4_rec_len_to_disk(last + unsigned(new_size - old_size), unsigned(new_size));
    } else {
        // An area that was empty has no record to stretch, so one unused record is made to cover
        // it all.
        de->inode = cpu_to_le32(0);
        de->rec_len = ext4_rec_len_to_disk(unsigned(new_size), unsigned(new_size));
    }
}

// Returns 1 once the entry is in place, so that callers can tell it from 0. A full area gives
// -ENOSPC from the search for room, before the journal or the buffer is touched.
static int ext4_add_dirent_to_inline(ext4_handle *handle, ext4_lookup_name *fname, inode *dir, inode *inode,
                                     ext4_iloc *iloc, void *area, int area_size)
{
    ext4_dir_entry_2 *de;
    int err = ext4_find_dest_de(dir, iloc->bh, static_cast<char *>(area), area_size, fname, &de);
    if (err)
        return err;
    // The journal must be given the buffer before it is modified, so this comes ahead of the
    // insertion.
    err = ext4_journal_get_write_access(handle, dir->i_sb, iloc->bh, EXT4_JTR_NONE);
    if (err)
        return err;
    ext4_insert_dentry(dir, inode, de, area_size, fname);
    inode_set_mtime_to_ts(dir, inode_set_ctime_current(dir));
    ext4_update_dx_flag(dir);
    inode_maybe_inc_iversion(dir, false);
    return 1;
}

// Grows an empty attribute value to the largest the inode allows, when that gains more than one
// least-sized record; the new bytes become one unused entry.
static int ext4_grow_inline_dir(ext4_handle *handle, inode *dir, ext4_iloc *iloc, int max_inline)
{
    int old_size = int(EXT4_I(dir)->i_inline_size) - int(INLINE_BLOCK_AREA);
    int new_size = max_inline ? max_inline - int(INLINE_BLOCK_AREA) : 0;
    // With a 60-byte directory and max_inline 72, the gain is 12 bytes, which is not more than the
    // least record of 12, so growth is refused. With max_inline 160 the value gets 100 bytes. A
    // max_inline of 0 means no gain at all.
    if (new_size - old_size <= int(ext4_dir_rec_len(1, nullptr)))
        return -ENOSPC;
    int err = ext4_update_inline_data(handle, dir, unsigned(new_size) + INLINE_BLOCK_AREA);
    if (err)
        return err;
    // The value's address is looked up after the update, because resizing the attribute can move
    // it.
    ext4_update_final_de(ext4_get_inline_xattr_pos(dir, iloc), old_size, new_size);
    // The directory's size follows the inline contents, both in memory and in the size kept for
    // disk.
    dir->i_size = EXT4_I(dir)->i_inline_size;
    EXT4_I(dir)->i_disksize = dir->i_size;
    return 0;
}

// Tries the block-area chain, then the value chain, then conversion to a block. A result of 1
// means the entry was added; 0 means the directory is not inline and the caller must add the entry
// to a block; a negative value is an error.
int ext4_try_add_inline_entry(ext4_handle *handle, ext4_lookup_name *fname, inode *dir, inode *inode)
{
    ext4_iloc iloc = {};
    int no_expand;
    // Measured before the attribute lock, which the measure takes itself; the directory's
    // lock, held by the caller, keeps the attribute area as it is.
    int max_inline = ext4_get_max_inline_size(dir);
    int ret = ext4_get_inode_loc(dir, &iloc);
    if (ret)
        return ret;
    ext4_write_lock_xattr(dir, &no_expand);
    if (!ext4_has_inline_data(dir))
        goto out;
    {
        void *first = reinterpret_cast<char *>(ext4_raw_inode(&iloc)->i_block) + INLINE_PARENT_SIZE;
        ret = ext4_add_dirent_to_inline(handle, fname, dir, inode, &iloc, first, int(INLINE_FIRST_AREA));
        // Only lack of room leads on to the next place. Success and other errors both leave here.
        if (ret != -ENOSPC)
            goto out;
        // Growth is tried only while there is no value chain, because it takes all the room the
        // inode allows in one go.
        if (EXT4_I(dir)->i_inline_size == INLINE_BLOCK_AREA) {
            ret = ext4_grow_inline_dir(handle, dir, &iloc, max_inline);
            if (ret && ret != -ENOSPC)
                goto out;
        }
        // The size is read again because the step above may have changed it. If growth was refused
        // it is still 60, and control falls through to the conversion.
        if (EXT4_I(dir)->i_inline_size > INLINE_BLOCK_AREA) {
            ret = ext4_add_dirent_to_inline(handle, fname, dir, inode, &iloc, ext4_get_inline_xattr_pos(dir, &iloc),
                                            int(EXT4_I(dir)->i_inline_size - INLINE_BLOCK_AREA));
            if (ret != -ENOSPC)
                goto out;
        }
        // No room inside the inode: the directory moves to a block and the caller adds there.
        ret = ext4_convert_inline_data_nolock(handle, dir, &iloc);
    }
out:
    ext4_write_unlock_xattr(dir, &no_expand);
    int err = ext4_mark_inode_dirty(handle, dir);
    // A failure to write back the inode replaces a result of 0 or 1, but an earlier error is kept,
    // as it came first.
    if (!ret && err)
        ret = err;
    if (ret > 0 && err)
        ret = err;
    brelse(iloc.bh);
    return ret;
}

// ---- Deleting -------------------------------------------------------------------------------------

int ext4_delete_inline_entry(ext4_handle *handle, inode *dir, ext4_dir_entry_2 *de_del, buffer_head *bh,
                             int *has_inline)
{
    ext4_iloc iloc = {};
    int no_expand;
    int err = ext4_get_inode_loc(dir, &iloc);
    if (err)
        return err;
    ext4_write_lock_xattr(dir, &no_expand);
    // With *has_inline cleared, the result is 0 although nothing was deleted, so the caller must
    // look at the flag before taking 0 as success.
    if (!ext4_has_inline_data(dir)) {
        *has_inline = 0;
        goto out;
    }
    {
        char *block_area = reinterpret_cast<char *>(ext4_raw_inode(&iloc)->i_block);
        char *p = reinterpret_cast<char *>(de_del);
        char *area;
        int area_size;
        // The entry's address tells which chain holds it, so de_del must point into the inode's
        // buffer and not into a copy such as the one the listing uses.
        if (p >= block_area && p < block_area + INLINE_BLOCK_AREA) {
            area = block_area + INLINE_PARENT_SIZE;
            area_size = int(INLINE_FIRST_AREA);
        } else {
            area = static_cast<char *>(ext4_get_inline_xattr_pos(dir, &iloc));
            area_size = int(EXT4_I(dir)->i_inline_size - INLINE_BLOCK_AREA);
        }
        err = ext4_journal_get_write_access(handle, dir->i_sb, bh, EXT4_JTR_NONE);
        if (err)
            goto out;
        // The deletion walks the chain from its start to find the entry and the record before it,
        // so it has to be given the chain that contains de_del.
        err = ext4_generic_delete_entry(dir, de_del, bh, area, area_size, 0);
        if (err)
            goto out;
        err = ext4_mark_inode_dirty(handle, dir);
    }
out:
    ext4_write_unlock_xattr(dir, &no_expand);
    brelse(iloc.bh);
    // A missing entry is returned to the caller without being reported as a filesystem error.
    if (err && err != -ENOENT)
        ext4_std_error(dir->i_sb, err);
    return err;
}

// ---- Emptiness ------------------------------------------------------------------------------------

bool empty_inline_dir(inode *dir, int *has_inline)
{
    ext4_iloc iloc = {};
    bool empty = false;
    int err = ext4_get_inode_loc(dir, &iloc);
    if (err) {
        ext4_error_inode_err(dir, __func__, __LINE__, 0, -err, "error %d getting inode %lu block", err,
                             (unsigned long)dir->i_ino);
        return false;
    }
    down_read(&EXT4_I(dir)->xattr_sem);
    if (!ext4_has_inline_data(dir)) {
        *has_inline = 0;
        // True here says nothing about the contents: the caller must check *has_inline first and,
        // if it was cleared, examine the directory's blocks.
        empty = true;
        goto out;
    }
    {
        char *block_area = reinterpret_cast<char *>(ext4_raw_inode(&iloc)->i_block);
        // A zero parent number means the contents are damaged. The directory is then reported as
        // not empty, as it is for a bad record below.
        if (!le32_to_cpu(*reinterpret_cast<le32 *>(block_area))) {
            ext4_warning(dir->i_sb, "bad inline directory (dir #%lu) - no `..'", (unsigned long)dir->i_ino);
            goto out;
        }
        unsigned inline_size = EXT4_I(dir)->i_inline_size;
        char *value = inline_size > INLINE_BLOCK_AREA ? static_cast<char *>(ext4_get_inline_xattr_pos(dir, &iloc))
                                                      : nullptr;
        unsigned off = INLINE_PARENT_SIZE;
        while (off < inline_size) {
            char *area;
            unsigned area_off;
            int area_size;
            if (off < INLINE_BLOCK_AREA) {
                // Unlike inline_area_of, this takes the block area from its very start, with size
                // 60 and offsets that include the parent field. The end is the same: a record at
                // offset 44 with length 16 still ends at 60.
                area = block_area;
                area_off = off;
                area_size = int(INLINE_BLOCK_AREA);
            } else {
                area = value;
                area_off = off - INLINE_BLOCK_AREA;
                area_size = int(inline_size - INLINE_BLOCK_AREA);
            }
            auto *de = reinterpret_cast<ext4_dir_entry_2 *>(area + area_off);
            if (ext4_check_dir_entry(dir, nullptr, de, iloc.bh, area, area_size, off)) {
                ext4_warning(dir->i_sb,
                             "bad inline directory (dir #%lu) - inode %u, rec_len %u, name_len %d"
                             "inline size %d",
                             (unsigned long)dir->i_ino, le32_to_cpu(de->inode), unsigned(le16_to_cpu(de->rec_len)),
                             int(de->name_len), int(inline_size));
                goto out;
            }
            // One used record settles the answer, and empty is still false.
            if (le32_to_cpu(de->inode))
                goto out;
            // In a new directory the single unused record moves off from 4 to 60, which equals
            // inline_size, so the loop ends and the directory is empty.
            off += ext4_rec_len_from_disk(de->rec_len, unsigned(area_size));
        }
        empty = true;
    }
out:
    up_read(&EXT4_I(dir)->xattr_sem);
    brelse(iloc.bh);
    return empty;
}

// ---- Creation and the parent field ------------------------------------------------------------------

int ext4_try_create_inline_dir(ext4_handle *handle, inode *parent, inode *inode)
{
    ext4_iloc iloc = {};
    int ret = ext4_get_inode_loc(inode, &iloc);
    if (ret)
        return ret;
    // Inline storage has to be set up before the block area is filled, and a failure here leaves
    // the link count and sizes below untouched.
    ret = ext4_prepare_inline_data(handle, inode, INLINE_BLOCK_AREA);
    if (ret)
        goto out;
    {
        char *block_area = reinterpret_cast<char *>(ext4_raw_inode(&iloc)->i_block);
        *reinterpret_cast<le32 *>(block_area) = cpu_to_le32(u32(parent->i_ino));
        // One unused record of 56 bytes covers the whole first chain, which gives later additions
        // a record to split and lets walks end exactly at 60.
        auto *de = reinterpret_cast<ext4_dir_entry_2 *>(block_area + INLINE_PARENT_SIZE);
        de->inode = cpu_to_le32(0);
        de->rec_len = ext4_rec_len_to_disk(INLINE_FIRST_AREA, INLINE_FIRST_AREA);
        // The two links are the entry in the parent and the directory's own ".", which counts even
        // though it is not stored.
        set_nlink(inode, 2);
        inode->i_size = INLINE_BLOCK_AREA;
        EXT4_I(inode)->i_disksize = INLINE_BLOCK_AREA;
    }
out:
    brelse(iloc.bh);
    return ret;
}

// Gives access to the parent number as if it were a directory entry. Only the inode field of
// *parent_de is meaningful, since the bytes after it already belong to the first chain. On success
// the caller owns the buffer reference and must keep it while using *parent_de.
buffer_head *ext4_get_first_inline_block(inode *inode, ext4_dir_entry_2 **parent_de, int *retval)
{
    ext4_iloc iloc = {};
    *retval = ext4_get_inode_loc(inode, &iloc);
    if (*retval)
        return nullptr;
    *parent_de = reinterpret_cast<ext4_dir_entry_2 *>(ext4_raw_inode(&iloc)->i_block);
    return iloc.bh;
}

} // namespace vorel
