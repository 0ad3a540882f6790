// ext4 inline data: the contents of small files, directories and symbolic links kept inside the
// inode.  Bytes 0..59 live in the 60-byte block-map area of the on-disk inode, the rest in the
// value of the in-inode attribute "system.data".  This file reads and writes those contents,
// keeps the attribute sized to the data, and moves an inode to block storage when its data no
// longer fits.
#include "ext4.h"
#include "extents_status.h"
#include "xattr.h"

#include <asm/cacheflush.h>
#include <vorel/buffer_head.h>
#include <vorel/mmzone.h>
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/iomap.h>
#include <vorel/pagemap.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// The prefix "system." is not part of the name, because the name index carries it.
constexpr char EXT4_INLINE_DATA_NAME[] = "data";

// Builds the request passed to the in-inode attribute calls. With the default null value,
// ext4_xattr_ibody_find ignores the value and ext4_xattr_ibody_set removes the attribute, which is
// how ext4_destroy_inline_data_nolock uses it.
ext4_xattr_info inline_xattr_info(const void *value = nullptr, size_t value_len = 0)
{
    ext4_xattr_info i = {};
    i.name_index = EXT4_XATTR_INDEX_SYSTEM;
    i.name = EXT4_INLINE_DATA_NAME;
    i.value = value;
    i.value_len = value_len;
    return i;
}

// The attribute area begins after the fixed part of the raw inode and its i_extra_isize bytes, so
// the result is meaningful only while i_extra_isize is nonzero.
ext4_xattr_ibody_header *inline_ibody_header(inode *inode, ext4_inode *raw)
{
    return reinterpret_cast<ext4_xattr_ibody_header *>(reinterpret_cast<char *>(raw) + EXT4_GOOD_OLD_INODE_SIZE +
                                                       EXT4_I(inode)->i_extra_isize);
}

// Entries follow the header directly. This address is also the base from which each in-inode
// e_value_offs is counted.
ext4_xattr_entry *inline_ibody_first(inode *inode, ext4_inode *raw)
{
    return reinterpret_cast<ext4_xattr_entry *>(inline_ibody_header(inode, raw) + 1);
}

// The flag can be clear while the inode still holds inline data, so it answers whether new data
// may go inline, not whether data is inline now. Use ext4_has_inline_data for the latter.
bool may_inline(inode *inode) { return test_bit(EXT4_STATE_MAY_INLINE_DATA, &EXT4_I(inode)->i_state_flags); }
void set_may_inline(inode *inode) { set_bit(EXT4_STATE_MAY_INLINE_DATA, &EXT4_I(inode)->i_state_flags); }
void clear_may_inline(inode *inode) { clear_bit(EXT4_STATE_MAY_INLINE_DATA, &EXT4_I(inode)->i_state_flags); }

// Journal credits of one conversion or truncation: one chunk of extent changes and the inode.
int inline_chunk_credits(inode *inode) { return ext4_chunk_trans_blocks(inode, 1) + 1; }

char *folio_data(folio *f) { return static_cast<char *>(page_address(&f->p)); }

// The largest value "data" may have in the in-inode attribute area.
int get_max_inline_xattr_value_size(inode *inode, ext4_iloc *iloc)
{
    ext4_inode_info *ei = EXT4_I(inode);
    int inode_size = EXT4_SB(inode->i_sb)->s_inode_size;
    int extra = ei->i_extra_isize;
    // Without extra space there is no attribute area, and a result of 0 tells the caller that
    // nothing fits.
    if (!extra || inode_size < int(EXT4_GOOD_OLD_INODE_SIZE) + extra + 8)
        return 0;
    ext4_inode *raw = ext4_raw_inode(iloc);
    // Header, one entry of a four-byte name, and the terminator.
    if (!test_bit(EXT4_STATE_XATTR, &ei->i_state_flags))
        return int(unsigned(inode_size - extra - int(EXT4_GOOD_OLD_INODE_SIZE) - 4 - int(EXT4_XATTR_LEN(4)) - 4) &
                   ~EXT4_XATTR_ROUND);

    // Entries grow upward from here while values are packed down from the end of the inode, so the
    // free space is the gap between the last entry and the lowest value.
    ext4_xattr_entry *first = inline_ibody_first(inode, raw);
    char *end = reinterpret_cast<char *>(raw) + inode_size;
    // Starts at the end of the area, counted from the first entry like e_value_offs, so an area
    // without values counts as free down to the entries.
    int min_offs = inode_size - int(EXT4_GOOD_OLD_INODE_SIZE) - extra - 4;
    ext4_xattr_entry *entry = first;
    for (; !IS_LAST_ENTRY(entry); entry = EXT4_XATTR_NEXT(entry)) {
        // The following entry's first four bytes must lie inside the inode, because the loop
        // condition reads them to recognise the terminator.
        if (reinterpret_cast<char *>(EXT4_XATTR_NEXT(entry)) + sizeof(u32) > end) {
            ext4_error_inode(inode, __func__, __LINE__, 0, "corrupt xattr in inline inode");
            return 0;
        }
        // An entry whose value is empty or lives in another inode takes no value space here, so
        // its offset must not lower the limit.
        if (!entry->e_value_inum && entry->e_value_size) {
            int offs = le16_to_cpu(entry->e_value_offs);
            if (offs < min_offs)
                min_offs = offs;
        }
    }
    // Four bytes stay reserved for the terminator that ends the entry list.
    int free = min_offs - int(reinterpret_cast<char *>(entry) - reinterpret_cast<char *>(first)) - int(sizeof(u32));
    // An existing value can be replaced, so its rounded size counts as available. In a 256-byte
    // inode with 32 extra bytes and only a 40-byte "data" value, min_offs is 92 - 40 = 52, free is
    // 52 - 20 - 4 = 28, and the result is 68, the same as for an empty area.
    if (ei->i_inline_off) {
        auto *data = reinterpret_cast<ext4_xattr_entry *>(reinterpret_cast<char *>(raw) + ei->i_inline_off);
        return free + int(EXT4_XATTR_SIZE(le32_to_cpu(data->e_value_size)));
    }
    // No entry exists yet, so its header and name must come out of the free space as well.
    free -= int(EXT4_XATTR_LEN(sizeof(EXT4_INLINE_DATA_NAME) - 1));
    // Rounds down to the four-byte unit of values, so 30 free bytes give 28, and 3 or fewer give
    // 0.
    return free > int(EXT4_XATTR_ROUND) ? int(unsigned(free) & ~EXT4_XATTR_ROUND) : 0;
}

// Puts the saved contents back after ext4_destroy_inline_data_nolock has removed them and a later
// step has failed. It returns nothing because its callers are already reporting the first error; a
// failure here can only be logged.
void restore_inline_data(ext4_handle *handle, inode *inode, ext4_iloc *iloc, void *buf, int inline_size)
{
    int ret = ext4_create_inline_data(handle, inode, unsigned(inline_size));
    if (ret) {
        ext4_msg(inode->i_sb, KERN_EMERG,
                 "error restoring inline_data for inode -- potential data loss! (inode %llu, error %d)",
                 (unsigned long long)inode->i_ino, ret);
        return;
    }
    // The attribute was just created with inline_size, so the bounds check in
    // ext4_write_inline_data holds.
    ext4_write_inline_data(inode, iloc, buf, 0, unsigned(inline_size));
    // Destroying the inline data cleared this flag, and without it ext4_prepare_inline_data would
    // refuse further inline writes.
    set_may_inline(inode);
    ext4_mark_inode_dirty(handle, inode);
}

} // namespace

// ---- Contents access ----------------------------------------------------------------------------

int ext4_get_inline_size(inode *inode)
{
    // The size is the capacity of the inline area, at least 60 while data is inline, and can
    // exceed the file size. A 5-byte file still reports 60.
    ext4_inode_info *ei = EXT4_I(inode);
    return ei->i_inline_off ? ei->i_inline_size : 0;
}

// Returns the largest file size that could stay inline. It takes xattr_sem for reading, so it must
// not be called with that semaphore held for writing.
int ext4_get_max_inline_size(inode *inode)
{
    if (!EXT4_I(inode)->i_extra_isize)
        return 0;
    ext4_iloc iloc = {};
    int error = ext4_get_inode_loc(inode, &iloc);
    if (error) {
        ext4_error_inode_err(inode, __func__, __LINE__, 0, error, "can't get inode location %llu",
                             (unsigned long long)inode->i_ino);
        return 0;
    }
    down_read(&EXT4_I(inode)->xattr_sem);
    int max = get_max_inline_xattr_value_size(inode, &iloc);
    up_read(&EXT4_I(inode)->xattr_sem);
    brelse(iloc.bh);
    // A value size of 0 gives 0 and not 60, so the block-map area is not offered by itself.
    return max ? max + int(EXT4_MIN_INLINE_DATA_SIZE) : 0;
}

// Refreshes the cached position and size from the attribute itself; the caller provides the
// locking. When the attribute is absent it returns 0 and leaves the cached fields as they were, so
// callers test i_inline_off afterwards.
int ext4_find_inline_data_nolock(inode *inode)
{
    ext4_inode_info *ei = EXT4_I(inode);
    if (!ei->i_extra_isize)
        return 0;
    ext4_xattr_info i = inline_xattr_info();
    struct ext4_xattr_ibody_find is = {};
    // Presets the answer to absent, so only a search that finds the entry changes it.
    is.s.not_found = -ENODATA;
    int error = ext4_get_inode_loc(inode, &is.iloc);
    if (error)
        return error;
    error = ext4_xattr_ibody_find(inode, &i, &is);
    if (!error && !is.s.not_found) {
        // Inline contents are addressed inside the inode's own buffer, so a value kept in another
        // inode cannot be used and counts as corruption.
        if (is.s.here->e_value_inum) {
            ext4_error_inode(inode, __func__, __LINE__, 0, "inline data xattr refers to an external xattr inode");
            error = -EFSCORRUPTED;
        } else {
            // Kept as an offset from the start of the raw inode, because the buffer is released
            // below and a pointer into it would not stay valid.
            ei->i_inline_off = u16(reinterpret_cast<char *>(is.s.here) - reinterpret_cast<char *>(ext4_raw_inode(&is.iloc)));
            ei->i_inline_size = u16(EXT4_MIN_INLINE_DATA_SIZE + le32_to_cpu(is.s.here->e_value_size));
            set_may_inline(inode);
        }
    }
    brelse(is.iloc.bh);
    return error;
}

// Gathers the two pieces into one buffer and returns the number of bytes copied. With len 100, 60
// bytes come from i_block and 40 from the value; if the value holds only 30, the result is 90. The
// caller keeps the attribute from moving meanwhile.
int ext4_read_inline_data(inode *inode, void *buffer, unsigned len, ext4_iloc *iloc)
{
    ext4_inode_info *ei = EXT4_I(inode);
    BUG_ON(len > ei->i_inline_size);
    ext4_inode *raw = ext4_raw_inode(iloc);
    unsigned cp_len = len < EXT4_MIN_INLINE_DATA_SIZE ? len : EXT4_MIN_INLINE_DATA_SIZE;
    memcpy(buffer, raw->i_block, cp_len);
    len -= cp_len;
    if (!len)
        return int(cp_len);
    auto *entry = reinterpret_cast<ext4_xattr_entry *>(reinterpret_cast<char *>(raw) + ei->i_inline_off);
    unsigned value_size = le32_to_cpu(entry->e_value_size);
    // The on-disk value size bounds the copy, so a cached size larger than the entry cannot make
    // it run past the value.
    if (len > value_size)
        len = value_size;
    memcpy(static_cast<char *>(buffer) + cp_len, ext4_get_inline_xattr_pos(inode, iloc), len);
    return int(cp_len + len);
}

// Two bases are in play: i_inline_off counts from the start of the raw inode, while e_value_offs
// counts from the first attribute entry.
void *ext4_get_inline_xattr_pos(inode *inode, ext4_iloc *iloc)
{
    ext4_inode *raw = ext4_raw_inode(iloc);
    BUG_ON(!EXT4_I(inode)->i_inline_off);
    auto *entry = reinterpret_cast<ext4_xattr_entry *>(reinterpret_cast<char *>(raw) + EXT4_I(inode)->i_inline_off);
    return reinterpret_cast<char *>(inline_ibody_first(inode, raw)) + le16_to_cpu(entry->e_value_offs);
}

// Overwrites bytes within the existing inline size and never grows it; callers size the attribute
// first. It changes the inode buffer only, so journal access and marking the inode dirty are the
// caller's work.
void ext4_write_inline_data(inode *inode, ext4_iloc *iloc, const void *buffer, unsigned pos, unsigned len)
{
    // The write is dropped without an error, as the function has no way to report one.
    if (ext4_emergency_state(inode->i_sb))
        return;
    ext4_inode_info *ei = EXT4_I(inode);
    BUG_ON(!ei->i_inline_off);
    BUG_ON(pos + len > ei->i_inline_size);
    ext4_inode *raw = ext4_raw_inode(iloc);
    const char *src = static_cast<const char *>(buffer);
    // A write may straddle the two areas. With pos 50 and len 30, 10 bytes go to i_block at 50,
    // then pos becomes 60 and the other 20 go to the start of the value.
    if (pos < EXT4_MIN_INLINE_DATA_SIZE) {
        unsigned cp_len = EXT4_MIN_INLINE_DATA_SIZE - pos;
        if (cp_len > len)
            cp_len = len;
        memcpy(reinterpret_cast<char *>(raw->i_block) + pos, src, cp_len);
        len -= cp_len;
        src += cp_len;
        pos += cp_len;
    }
    if (!len)
        return;
    memcpy(static_cast<char *>(ext4_get_inline_xattr_pos(inode, iloc)) + (pos - EXT4_MIN_INLINE_DATA_SIZE), src, len);
}

// Takes the semaphore for writing and sets the no-expand bit, saving its earlier state in *save.
// The same variable must be handed to ext4_write_unlock_xattr.
void ext4_write_lock_xattr(inode *inode, int *save)
{
    down_write(&EXT4_I(inode)->xattr_sem);
    *save = test_and_set_bit(EXT4_STATE_NO_EXPAND, &EXT4_I(inode)->i_state_flags);
}

void ext4_write_unlock_xattr(inode *inode, int *save)
{
    // Clears the bit only if the matching lock call set it, so a bit that was already set
    // survives.
    if (!*save)
        clear_bit(EXT4_STATE_NO_EXPAND, &EXT4_I(inode)->i_state_flags);
    up_write(&EXT4_I(inode)->xattr_sem);
}

// ---- The "data" attribute ------------------------------------------------------------------------

int ext4_create_inline_data(ext4_handle *handle, inode *inode, unsigned len)
{
    // Creates the attribute for len bytes of contents, all zero at first, and turns the inode into
    // an inline one. The callers in prepare and restore hold the xattr lock. A len of 60 or less
    // still creates an attribute, with an empty value, because i_inline_off must point at an
    // entry.
    ext4_inode_info *ei = EXT4_I(inode);
    struct ext4_xattr_ibody_find is = {};
    is.s.not_found = -ENODATA;
    static const char empty[1] = "";
    // The pointer must not be null even for length 0: a null value asks ext4_xattr_ibody_set to
    // remove the attribute, while this one asks for an empty value.
    const void *value = empty;
    if (len > EXT4_MIN_INLINE_DATA_SIZE) {
        value = EXT4_ZERO_XATTR_VALUE;
        len -= EXT4_MIN_INLINE_DATA_SIZE;
    } else {
        len = 0;
    }
    ext4_xattr_info i = inline_xattr_info(value, len);
    int error = ext4_get_inode_loc(inode, &is.iloc);
    if (error)
        return error;
    error = ext4_journal_get_write_access(handle, inode->i_sb, is.iloc.bh, EXT4_JTR_NONE);
    if (error)
        goto out;
    error = ext4_xattr_ibody_find(inode, &i, &is);
    if (error)
        goto out;
    // The caller reaches this point only when it believes there is no inline data, so an entry
    // already present means the inode is inconsistent.
    if (!is.s.not_found) {
        ext4_error_inode(inode, __func__, __LINE__, 0, "unexpected inline data xattr");
        error = -EFSCORRUPTED;
        goto out;
    }
    error = ext4_xattr_ibody_set(handle, inode, &i, &is);
    if (error) {
        // Clearing the flag makes the next ext4_prepare_inline_data give up at once, so later
        // writes go to blocks instead of trying again.
        if (error == -ENOSPC)
            clear_may_inline(inode);
        goto out;
    }
    // From here on these 60 bytes are file contents. A block map left in either the disk or the
    // memory copy would show up as data.
    memset(ext4_raw_inode(&is.iloc)->i_block, 0, EXT4_MIN_INLINE_DATA_SIZE);
    memset(ei->i_data, 0, EXT4_MIN_INLINE_DATA_SIZE);
    ei->i_inline_off = u16(reinterpret_cast<char *>(is.s.here) - reinterpret_cast<char *>(ext4_raw_inode(&is.iloc)));
    ei->i_inline_size = u16(EXT4_MIN_INLINE_DATA_SIZE + len);
    // The two flags exclude each other, since the extent root and the inline bytes occupy the same
    // area.
    ei->i_flags &= ~EXT4_EXTENTS_FL;
    ei->i_flags |= EXT4_INLINE_DATA_FL;
    // ext4_mark_iloc_dirty consumes one reference to the buffer, and the release at the end
    // consumes another.
    get_bh(is.iloc.bh);
    error = ext4_mark_iloc_dirty(handle, inode, &is.iloc);
out:
    brelse(is.iloc.bh);
    return error;
}

// Grows the value so that len bytes fit, keeping the old contents and zeroing the added tail. It
// never shrinks; ext4_inline_data_truncate does that.
int ext4_update_inline_data(ext4_handle *handle, inode *inode, unsigned len)
{
    ext4_inode_info *ei = EXT4_I(inode);
    if (len <= ei->i_inline_size)
        return 0;
    struct ext4_xattr_ibody_find is = {};
    is.s.not_found = -ENODATA;
    ext4_xattr_info i = inline_xattr_info();
    void *value = nullptr;
    int error = ext4_get_inode_loc(inode, &is.iloc);
    if (error)
        return error;
    error = ext4_xattr_ibody_find(inode, &i, &is);
    if (error)
        goto out;
    if (is.s.not_found) {
        ext4_error_inode(inode, __func__, __LINE__, 0, "missing inline data xattr");
        error = -EFSCORRUPTED;
        goto out;
    }
    // This cannot wrap: the inline size is at least 60 and len is larger than it.
    len -= EXT4_MIN_INLINE_DATA_SIZE;
    // The zeroed buffer has the new length and the old value is read into its front. Growing from
    // 80 to 100 bytes gives a 40-byte buffer with 20 old bytes and 20 zeros.
    value = kzalloc(len, GFP_NOFS);
    if (!value) {
        error = -ENOMEM;
        goto out;
    }
    error = ext4_xattr_ibody_get(inode, i.name_index, i.name, value, len);
    if (error < 0)
        goto out;
    error = ext4_journal_get_write_access(handle, inode->i_sb, is.iloc.bh, EXT4_JTR_NONE);
    if (error)
        goto out;
    i.value = value;
    i.value_len = len;
    error = ext4_xattr_ibody_set(handle, inode, &i, &is);
    if (error)
        goto out;
    // Replacing the value can change where things lie in the attribute area, so position and size
    // are taken again from the entry.
    ei->i_inline_off = u16(reinterpret_cast<char *>(is.s.here) - reinterpret_cast<char *>(ext4_raw_inode(&is.iloc)));
    ei->i_inline_size = u16(EXT4_MIN_INLINE_DATA_SIZE + le32_to_cpu(is.s.here->e_value_size));
    set_may_inline(inode);
    get_bh(is.iloc.bh);
    error = ext4_mark_iloc_dirty(handle, inode, &is.iloc);
out:
    kfree(value);
    brelse(is.iloc.bh);
    return error;
}

// Makes the inline area large enough for len bytes. -ENOSPC is the answer that makes
// ext4_generic_write_inline_data convert the file; other errors are real failures.
int ext4_prepare_inline_data(ext4_handle *handle, inode *inode, unsigned len)
{
    if (!may_inline(inode))
        return -ENOSPC;
    // Asked before the lock is taken, because the query acquires xattr_sem itself.
    int size = ext4_get_max_inline_size(inode);
    if (size < 0 || unsigned(size) < len)
        return -ENOSPC;
    int no_expand;
    ext4_write_lock_xattr(inode, &no_expand);
    // Another attribute may have been changed since the position was cached, so it is looked up
    // again under the lock before choosing between growing and creating.
    int ret = ext4_find_inline_data_nolock(inode);
    if (!ret) {
        if (EXT4_I(inode)->i_inline_off)
            ret = ext4_update_inline_data(handle, inode, len);
        else
            ret = ext4_create_inline_data(handle, inode, len);
    }
    ext4_write_unlock_xattr(inode, &no_expand);
    return ret;
}

// Removes the attribute and resets the 60-byte area for block use, discarding the contents. The
// caller holds the xattr lock for writing and must already have copied the data elsewhere.
int ext4_destroy_inline_data_nolock(ext4_handle *handle, inode *inode)
{
    ext4_inode_info *ei = EXT4_I(inode);
    if (!ei->i_inline_off)
        return 0;
    struct ext4_xattr_ibody_find is = {};
    is.s.not_found = -ENODATA;
    ext4_xattr_info i = inline_xattr_info();
    int error = ext4_get_inode_loc(inode, &is.iloc);
    if (error)
        return error;
    // Excludes block-map users while the area changes meaning. The order is xattr_sem first and
    // then i_data_sem, as in ext4_inline_data_truncate.
    down_write(&ei->i_data_sem);
    error = ext4_xattr_ibody_find(inode, &i, &is);
    if (error)
        goto out;
    error = ext4_journal_get_write_access(handle, inode->i_sb, is.iloc.bh, EXT4_JTR_NONE);
    if (error)
        goto out;
    // An attribute already gone leaves only the flag to clear.
    if (!is.s.not_found) {
        // The request carries a null value, which removes the entry.
        error = ext4_xattr_ibody_set(handle, inode, &i, &is);
        if (error)
            goto out;
    }
    memset(ext4_raw_inode(&is.iloc)->i_block, 0, EXT4_MIN_INLINE_DATA_SIZE);
    memset(ei->i_data, 0, EXT4_MIN_INLINE_DATA_SIZE);
    ei->i_flags &= ~EXT4_INLINE_DATA_FL;
    // The extent root is built in the area just zeroed, so this must come after the two memsets.
    if (ext4_has_feature_extents(inode->i_sb) &&
        (S_ISDIR(inode->i_mode) || S_ISREG(inode->i_mode) || S_ISLNK(inode->i_mode))) {
        ei->i_flags |= EXT4_EXTENTS_FL;
        ext4_ext_tree_init(handle, inode);
    }
    get_bh(is.iloc.bh);
    error = ext4_mark_iloc_dirty(handle, inode, &is.iloc);
    // Callers depend on these being reset: ext4_get_inline_size returns 0 from now on, so a size
    // needed later has to be read before this function runs.
    ei->i_inline_off = 0;
    ei->i_inline_size = 0;
    clear_may_inline(inode);
out:
    up_write(&ei->i_data_sem);
    brelse(is.iloc.bh);
    return error == -ENODATA ? 0 : error;
}

// Variant for callers that do not hold the xattr lock.
int ext4_destroy_inline_data(ext4_handle *handle, inode *inode)
{
    int no_expand;
    ext4_write_lock_xattr(inode, &no_expand);
    int ret = ext4_destroy_inline_data_nolock(handle, inode);
    ext4_write_unlock_xattr(inode, &no_expand);
    return ret;
}

// ---- File data -------------------------------------------------------------------------------------

int ext4_read_inline_folio(inode *inode, folio *f)
{
    // Fills a locked folio 0 from the inode and returns the byte count or an error. Its callers
    // hold xattr_sem, which keeps the attribute in place during the copy.
    BUG_ON(!folio_test_locked(f));
    BUG_ON(f->p.index);
    ext4_inode_info *ei = EXT4_I(inode);
    if (!ei->i_inline_off) {
        ext4_warning(inode->i_sb, "inode %llu doesn't have inline data.", (unsigned long long)inode->i_ino);
        return 0;
    }
    loff_t size = i_size_read(inode);
    // The inline area can be larger than the file, so the smaller size counts. A 5-byte file with
    // an inline size of 60 copies 5 bytes.
    size_t len = size < ei->i_inline_size ? size_t(size < 0 ? 0 : size) : size_t(ei->i_inline_size);
    if (len > PAGE_SIZE) {
        ext4_error_inode(inode, __func__, __LINE__, 0, "inline size %zu exceeds PAGE_SIZE", len);
        return -EFSCORRUPTED;
    }
    ext4_iloc iloc = {};
    int ret = ext4_get_inode_loc(inode, &iloc);
    if (ret)
        return ret;
    char *kaddr = folio_data(f);
    ret = ext4_read_inline_data(inode, kaddr, unsigned(len), &iloc);
    // Everything after the contents is cleared before the folio is marked up to date, since a
    // mapping would otherwise expose stale memory.
    memset(kaddr + len, 0, folio_bytes(f) - len);
    flush_dcache_page(&f->p);
    folio_set_uptodate(f);
    brelse(iloc.bh);
    return ret;
}

int ext4_readpage_inline(inode *inode, folio *f)
{
    int ret = 0;
    down_read(&EXT4_I(inode)->xattr_sem);
    // Checked under the semaphore, because a conversion may have finished first. On -EAGAIN the
    // folio stays locked so that the caller can read it from blocks; the other paths unlock it.
    if (!ext4_has_inline_data(inode)) {
        up_read(&EXT4_I(inode)->xattr_sem);
        return -EAGAIN;
    }
    // Only folio 0 holds inline contents; later ones read as zeros.
    if (!f->p.index) {
        ret = ext4_read_inline_folio(inode, f);
    } else if (!folio_test_uptodate(f)) {
        memset(folio_data(f), 0, folio_bytes(f));
        flush_dcache_page(&f->p);
        folio_set_uptodate(f);
    }
    up_read(&EXT4_I(inode)->xattr_sem);
    folio_unlock(f);
    // The byte count from ext4_read_inline_folio becomes plain success.
    return ret >= 0 ? 0 : ret;
}

// Moves the inline contents of a regular file into its folio 0 backed by a newly allocated block.
static int ext4_convert_inline_data_to_extent(address_space *mapping, inode *inode)
{
    // Without inline data there is nothing to move, and clearing the flag sends later writes to
    // blocks.
    if (!ext4_has_inline_data(inode)) {
        clear_may_inline(inode);
        return 0;
    }
    int retries = 0;
    int ret;
    int no_expand;
retry:
    ext4_handle *handle = ext4_journal_start(inode, EXT4_HT_WRITE_PAGE, inline_chunk_credits(inode));
    if (IS_ERR(handle))
        return int(PTR_ERR(handle));
    // Locks are taken in the order transaction, folio, xattr lock. The allocation must not enter
    // the filesystem again because a transaction is already open.
    folio *f = __filemap_get_folio(mapping, 0, PCF_WRITE_BEGIN | PCF_NOFS, mapping_gfp_mask(mapping));
    if (IS_ERR(f)) {
        ext4_journal_stop(handle);
        return int(PTR_ERR(f));
    }
    ext4_write_lock_xattr(inode, &no_expand);
    bool locked = true;
    unsigned to = 0;
    ret = 0;
    // The check at the top ran without the lock, so another task may have converted the file
    // meanwhile; then ret is 0 and nothing is left to do.
    if (!ext4_has_inline_data(inode))
        goto out;
    // Must be read before the inline data is destroyed, which resets it to 0.
    to = unsigned(ext4_get_inline_size(inode));
    // The folio has to hold the contents before the next steps, since after the destroy it is
    // their only copy.
    if (!folio_test_uptodate(f)) {
        ret = ext4_read_inline_folio(inode, f);
        if (ret < 0)
            goto out;
        ret = 0;
    }
    ext4_fc_track_inode(handle, inode);
    ret = ext4_destroy_inline_data_nolock(handle, inode);
    if (ret)
        goto out;
    if (!folio_buffers(f))
        create_empty_buffers(f, inode->i_sb->s_blocksize, 0);
    // Allocates the block behind the folio. The unwritten variant leaves the extent marked as not
    // yet written until write-back has put the data there.
    ret = __block_write_begin(f, 0, to, ext4_should_dioread_nolock(inode) ? ext4_get_block_unwritten : ext4_get_block);
    if (!ret) {
        buffer_head *head = folio_buffers(f), *bh = head;
        do {
            clear_buffer_new(bh);
            if (ext4_should_journal_data(inode) && !ret && buffer_mapped(bh))
                ret = ext4_journal_get_write_access(handle, inode->i_sb, bh, EXT4_JTR_NONE);
            bh = bh->b_this_page;
        } while (bh != head);
    }
    if (ret) {
        // No block for the contents: they go back into the inode from the folio.
        ext4_iloc iloc = {};
        // The folio is still locked and up to date here, so it can supply the bytes for the
        // restore.
        if (!ext4_get_inode_loc(inode, &iloc)) {
            restore_inline_data(handle, inode, &iloc, folio_data(f), int(to));
            brelse(iloc.bh);
        }
        folio_unlock(f);
        folio_put(f);
        f = nullptr;
        // On the orphan list the inode gets its cleanup finished at the next mount if the system
        // stops before the truncation below.
        ext4_orphan_add(handle, inode);
        // The lock and the handle are given up before truncating, because
        // ext4_inline_data_truncate takes the lock and starts a transaction itself.
        ext4_write_unlock_xattr(inode, &no_expand);
        locked = false;
        ext4_journal_stop(handle);
        handle = nullptr;
        ext4_truncate_failed_write(inode);
        // A truncation that fails early can leave the inode on the orphan list. An inode without
        // links stays there, since its deletion relies on it.
        if (inode_nlink(inode))
            ext4_orphan_del(nullptr, inode);
        // The contents are inline again after a restore, so the retry can begin from the start;
        // the counter limits the attempts.
        if (ret == -ENOSPC && ext4_should_retry_alloc(inode->i_sb, &retries))
            goto retry;
        return ret;
    }
    // Marks the copied range up to date and dirty, so ordinary write-back carries it to the new
    // block.
    block_commit_write(f, 0, to);
out:
    if (f) {
        folio_unlock(f);
        folio_put(f);
    }
    if (locked)
        ext4_write_unlock_xattr(inode, &no_expand);
    if (handle)
        ext4_journal_stop(handle);
    return ret;
}

// Prepares folio 0 for a write of [pos, pos + len) into the inline contents, growing the value
// first; a write that cannot be kept inline converts the file.
static int ext4_generic_write_inline_data(address_space *mapping, inode *inode, loff_t pos, unsigned len,
                                          folio **foliop)
{
    // Returns 1 with the folio locked and the transaction running, to be finished by
    // ext4_write_inline_data_end. It returns 0 when the caller must write through blocks, and a
    // negative error otherwise.
    ext4_handle *handle = ext4_journal_start(inode, EXT4_HT_INODE, 1);
    if (IS_ERR(handle))
        return int(PTR_ERR(handle));
    int ret = ext4_prepare_inline_data(handle, inode, unsigned(pos + len));
    if (ret == -ENOSPC) {
        // The handle has credits for the inode alone, so it is stopped and the conversion starts
        // its own with enough for a block allocation.
        ext4_journal_stop(handle);
        return ext4_convert_inline_data_to_extent(mapping, inode);
    }
    if (ret)
        goto out_stop;
    {
        folio *f = __filemap_get_folio(mapping, 0, PCF_WRITE_BEGIN | PCF_NOFS, mapping_gfp_mask(mapping));
        if (IS_ERR(f)) {
            ret = int(PTR_ERR(f));
            goto out_stop;
        }
        ext4_iloc iloc = {};
        down_read(&EXT4_I(inode)->xattr_sem);
        // A concurrent conversion took the data to blocks: the caller writes there.
        if (!ext4_has_inline_data(inode)) {
            ret = 0;
            goto out_release;
        }
        // A partial write must land on the current contents, so the folio is filled before the
        // caller copies into it.
        if (!folio_test_uptodate(f)) {
            ret = ext4_read_inline_folio(inode, f);
            if (ret < 0)
                goto out_release;
        }
        ret = ext4_get_inode_loc(inode, &iloc);
        if (!ret)
            ret = ext4_journal_get_write_access(handle, inode->i_sb, iloc.bh, EXT4_JTR_NONE);
        brelse(iloc.bh);
        if (ret)
            goto out_release;
        up_read(&EXT4_I(inode)->xattr_sem);
        *foliop = f;
        return 1;
    out_release:
        up_read(&EXT4_I(inode)->xattr_sem);
        folio_unlock(f);
        folio_put(f);
    }
out_stop:
    ext4_journal_stop(handle);
    return ret;
}

// The test compares the end of the write with the capacity. With a maximum of 128, a write of 28
// bytes at 100 stays inline and one of 29 converts the file.
int ext4_try_to_write_inline_data(address_space *mapping, inode *inode, loff_t pos, unsigned len, folio **foliop)
{
    if (pos + len > ext4_get_max_inline_size(inode))
        return ext4_convert_inline_data_to_extent(mapping, inode);
    return ext4_generic_write_inline_data(mapping, inode, pos, len, foliop);
}

int ext4_write_inline_data_end(inode *inode, loff_t pos, unsigned len, unsigned copied, folio *f)
{
    // This is the transaction that ext4_generic_write_inline_data left running.
    ext4_handle *handle = ext4_journal_current_handle();
    int ret = 0;
    // After a short copy into a folio that is not up to date, the bytes not copied are undefined,
    // so the write counts as nothing.
    if (copied < len && !folio_test_uptodate(f))
        copied = 0;
    if (copied) {
        ext4_iloc iloc = {};
        ret = ext4_get_inode_loc(inode, &iloc);
        if (ret) {
            folio_unlock(f);
            folio_put(f);
            ext4_std_error(inode->i_sb, ret);
            goto out;
        }
        int no_expand;
        // Attribute changes are shut out from the lookup of the entry until the copy is finished.
        ext4_write_lock_xattr(inode, &no_expand);
        BUG_ON(!ext4_has_inline_data(inode));
        // The attribute may have moved when another one changed.
        (void)ext4_find_inline_data_nolock(inode);
        ext4_write_inline_data(inode, &iloc, folio_data(f) + pos, unsigned(pos), copied);
        // The contents live in the inode: write-back must never take the folio to blocks.
        folio_set_uptodate(f);
        folio_clear_dirty(f);
        ext4_write_unlock_xattr(inode, &no_expand);
        brelse(iloc.bh);
        // The size is raised while the folio is still locked, so other users of the folio do not
        // see the new data with the old size.
        ext4_update_inode_size(inode, pos + copied);
    }
    folio_unlock(f);
    folio_put(f);
    // Marked outside the folio lock: marking may take locks that rank above it.
    if (copied) {
        int err = ext4_mark_inode_dirty(handle, inode);
        if (!ret)
            ret = err;
    }
out:
    {
        // Runs on the failure path too, because the handle has to be closed there as well. It gets
        // the requested len, not the copied count, since the inline area was grown for the full
        // request.
        int ret2 = ext4_write_stop_and_trim(handle, inode, pos, len);
        if (!ret)
            ret = ret2;
    }
    return ret ? ret : int(copied);
}

// ---- Conversion of any inline inode to a block ----------------------------------------------------

int ext4_convert_inline_data_nolock(ext4_handle *handle, inode *inode, ext4_iloc *iloc)
{
    // Moves the contents to a new block through a private copy. The caller holds the xattr lock
    // for writing and a handle with credits for the allocation, and iloc must refer to this inode.
    super_block *sb = inode->i_sb;
    int inline_size = ext4_get_inline_size(inode);
    buffer_head *data_bh = nullptr;
    ext4_map_record map = {};
    char *buf = static_cast<char *>(kmalloc(size_t(inline_size), GFP_NOFS));
    if (!buf)
        return -ENOMEM;
    int error = ext4_read_inline_data(inode, buf, unsigned(inline_size), iloc);
    if (error < 0)
        goto out;
    // A directory's entries are checked before anything changes.
    if (S_ISDIR(inode->i_mode)) {
        error = ext4_check_all_de(inode, iloc->bh, buf + EXT4_INLINE_DOTDOT_SIZE,
                                  inline_size - int(EXT4_INLINE_DOTDOT_SIZE));
        if (error)
            goto out;
    }
    // Until this point a failure leaves the inode untouched. After it, errors go through
    // out_restore, which writes the copy back.
    error = ext4_destroy_inline_data_nolock(handle, inode);
    if (error)
        goto out;
    map.m_lblk = 0;
    map.m_len = 1;
    map.m_flags = 0;
    error = ext4_map_blocks(handle, inode, &map, int(EXT4_GET_BLOCKS_CREATE));
    if (error < 0)
        goto out_restore;
    // A result of no error is not enough, because the lookup may return without a mapped block.
    if (!(map.m_flags & EXT4_MAP_MAPPED)) {
        error = -EIO;
        goto out_restore;
    }
    // The block is not read from disk: it is new and is overwritten completely, which is also why
    // create access is requested.
    data_bh = bdev_getblk(sb->s_bdev, map.m_pblk, unsigned(sb->s_blocksize), GFP_NOFS | __GFP_MOVABLE);
    if (!data_bh) {
        error = -ENOMEM;
        goto out_restore;
    }
    lock_buffer(data_bh);
    error = ext4_journal_get_create_access(handle, sb, data_bh, EXT4_JTR_NONE);
    if (error) {
        unlock_buffer(data_bh);
        error = -EIO;
        goto out_restore;
    }
    memset(data_bh->b_data, 0, sb->s_blocksize);
    if (!S_ISDIR(inode->i_mode)) {
        memcpy(data_bh->b_data, buf, size_t(inline_size));
        // Set only after the contents are in place, so nobody takes a half-filled buffer for valid
        // data.
        set_buffer_uptodate(data_bh);
        unlock_buffer(data_bh);
        error = ext4_handle_dirty_metadata(handle, inode, data_bh);
    } else {
        unlock_buffer(data_bh);
        // A directory in blocks has a size in whole blocks, so its size changes from the inline
        // size to one block.
        i_size_write(inode, loff_t(sb->s_blocksize));
        EXT4_I(inode)->i_disksize = s64(sb->s_blocksize);
        // The first four bytes of the inline contents hold the parent directory's inode number,
        // and the entries follow after EXT4_INLINE_DOTDOT_SIZE.
        error = ext4_init_dirblock(handle, inode, data_bh, le32_to_cpu(*reinterpret_cast<le32 *>(buf)),
                                   buf + EXT4_INLINE_DOTDOT_SIZE, unsigned(inline_size) - EXT4_INLINE_DOTDOT_SIZE);
        if (!error)
            error = ext4_mark_inode_dirty(handle, inode);
    }
out_restore:
    if (error)
        restore_inline_data(handle, inode, iloc, buf, inline_size);
out:
    brelse(data_bh);
    kfree(buf);
    // ext4_map_blocks reports success with a positive block count, so only negative values pass as
    // errors.
    return error < 0 ? error : 0;
}

// Forces the inode to block storage, or returns 0 if it is there already.
int ext4_convert_inline_data(inode *inode)
{
    if (!ext4_has_inline_data(inode)) {
        clear_may_inline(inode);
        return 0;
    }
    // A conversion to delayed blocks is under way: its write-back finishes it.
    if (!may_inline(inode)) {
        filemap_flush(inode->i_mapping);
        if (!ext4_has_inline_data(inode))
            return 0;
    }
    // A file's contents move into its own folio 0, over the new block.  Copied into a buffer
    // of the block device instead, they would be a second copy of the block that reaches the
    // disk (from the journal's checkpoint, or the device's write-back) after the file's own
    // later writes to it, and bring back bytes that were overwritten or punched out.
    if (!S_ISDIR(inode->i_mode))
        return ext4_convert_inline_data_to_extent(inode->i_mapping, inode);
    ext4_handle *handle = ext4_journal_start(inode, EXT4_HT_WRITE_PAGE, inline_chunk_credits(inode));
    if (IS_ERR(handle))
        return int(PTR_ERR(handle));
    ext4_iloc iloc = {};
    int error = ext4_get_inode_loc(inode, &iloc);
    if (!error) {
        int no_expand;
        ext4_write_lock_xattr(inode, &no_expand);
        // Tested again under the lock, since another task may have converted the directory after
        // the first check.
        if (ext4_has_inline_data(inode))
            error = ext4_convert_inline_data_nolock(handle, inode, &iloc);
        ext4_write_unlock_xattr(inode, &no_expand);
        brelse(iloc.bh);
    }
    ext4_journal_stop(handle);
    return error;
}

// ---- Truncation -------------------------------------------------------------------------------------

int ext4_inline_data_truncate(inode *inode, int *has_inline)
{
    // Cuts the inline contents to inode->i_size, which the caller has already set. *has_inline is
    // written only when the inode turns out not to be inline, to tell the caller to truncate
    // blocks; the caller must preset it.
    ext4_inode_info *ei = EXT4_I(inode);
    ext4_handle *handle = ext4_journal_start(inode, EXT4_HT_INODE, inline_chunk_credits(inode));
    if (IS_ERR(handle))
        return int(PTR_ERR(handle));
    int no_expand;
    ext4_write_lock_xattr(inode, &no_expand);
    if (!ext4_has_inline_data(inode)) {
        ext4_write_unlock_xattr(inode, &no_expand);
        *has_inline = 0;
        ext4_journal_stop(handle);
        return 0;
    }
    struct ext4_xattr_ibody_find is = {};
    is.s.not_found = -ENODATA;
    ext4_xattr_info i = inline_xattr_info();
    void *value = nullptr;
    // Keeps the inode on the orphan list while the truncation is in progress, so that an
    // interrupted one can be completed at the next mount.
    int err = ext4_orphan_add(handle, inode);
    if (err)
        goto out;
    err = ext4_get_inode_loc(inode, &is.iloc);
    if (err)
        goto out;
    down_write(&ei->i_data_sem);
    {
        loff_t i_size = inode->i_size;
        int inline_size = ext4_get_inline_size(inode);
        ei->i_disksize = i_size;
        // If the new size is not below the inline size, there is nothing to cut and only
        // i_disksize changes.
        if (i_size < inline_size) {
            // Blocks of a conversion to delayed allocation that is given up.
            if (!may_inline(inode))
                ext4_es_remove_extent(inode, 0, EXT_MAX_BLOCKS);
            err = ext4_journal_get_write_access(handle, inode->i_sb, is.iloc.bh, EXT4_JTR_NONE);
            if (err)
                goto out_error;
            if (inline_size > int(EXT4_MIN_INLINE_DATA_SIZE)) {
                err = ext4_xattr_ibody_find(inode, &i, &is);
                if (err)
                    goto out_error;
                if (is.s.not_found) {
                    ext4_error_inode(inode, __func__, __LINE__, 0, "missing inline data xattr");
                    err = -EFSCORRUPTED;
                    goto out_error;
                }
                // The whole old value is read although only its front is kept, because the buffer
                // must hold the full value.
                size_t value_len = le32_to_cpu(is.s.here->e_value_size);
                value = kmalloc(value_len ? value_len : 1, GFP_NOFS);
                if (!value) {
                    err = -ENOMEM;
                    goto out_error;
                }
                err = ext4_xattr_ibody_get(inode, i.name_index, i.name, value, value_len);
                if (err < 0)
                    goto out_error;
                i.value = value;
                // With an inline size of 100, a new size of 70 keeps 10 of the 40 value bytes. A
                // new size of 20 gives length 0 with a non-null pointer, which empties the
                // attribute without removing it, so the inode stays inline.
                i.value_len = i_size > loff_t(EXT4_MIN_INLINE_DATA_SIZE) ? size_t(i_size) - EXT4_MIN_INLINE_DATA_SIZE : 0;
                err = ext4_xattr_ibody_set(handle, inode, &i, &is);
                if (err)
                    goto out_error;
            }
            // Clears the cut bytes so that they do not reappear when the file grows again. For a
            // size of 20 these are bytes 20 to 59.
            if (i_size < loff_t(EXT4_MIN_INLINE_DATA_SIZE))
                memset(reinterpret_cast<char *>(ext4_raw_inode(&is.iloc)->i_block) + i_size, 0,
                       size_t(EXT4_MIN_INLINE_DATA_SIZE - i_size));
            // The inline size never falls below the 60 bytes of the block-map area, even for an
            // empty file.
            ei->i_inline_size = u16(i_size < loff_t(EXT4_MIN_INLINE_DATA_SIZE) ? EXT4_MIN_INLINE_DATA_SIZE : i_size);
        }
    }
out_error:
    up_write(&ei->i_data_sem);
out:
    brelse(is.iloc.bh);
    kfree(value);
    ext4_write_unlock_xattr(inode, &no_expand);
    // An inode without links remains on the orphan list for its final deletion.
    if (inode_nlink(inode))
        ext4_orphan_del(handle, inode);
    if (!err) {
        inode_set_mtime_to_ts(inode, inode_set_ctime_current(inode));
        err = ext4_mark_inode_dirty(handle, inode);
        if (ext4_inode_needs_sync(inode))
            ext4_handle_sync(handle);
    }
    ext4_journal_stop(handle);
    return err;
}

// ---- Reporting and links ------------------------------------------------------------------------------

int ext4_inline_data_iomap(inode *inode, iomap *m)
{
    // Describes the inline contents as one extent located inside the inode table, for callers that
    // report file mappings.
    down_read(&EXT4_I(inode)->xattr_sem);
    int error = 0;
    ext4_iloc iloc = {};
    if (!ext4_has_inline_data(inode)) {
        // Tells the caller to look up the inode's blocks instead.
        error = -EAGAIN;
        goto out;
    }
    error = ext4_get_inode_loc(inode, &iloc);
    if (error)
        goto out;
    {
        loff_t size = i_size_read(inode);
        u64 len = u64(EXT4_I(inode)->i_inline_size);
        // Byte address on the device of the block-map area. For buffer block 1000 with 4096-byte
        // blocks, inode offset 256 and i_block at 40, this is 4096000 + 256 + 40 = 4096296.
        m->addr = u64(iloc.bh->b_blocknr) * inode->i_sb->s_blocksize + iloc.offset + __builtin_offsetof(ext4_inode, i_block);
        m->offset = 0;
        // Limited by the file size, so unused inline capacity is not reported.
        m->length = u64(size) < len ? u64(size) : len;
        m->type = IOMAP_INLINE;
        m->flags = 0;
    }
    brelse(iloc.bh);
out:
    up_read(&EXT4_I(inode)->xattr_sem);
    return error;
}

// Returns the link target as an allocated, null-terminated string that the caller must free, or an
// error pointer.
char *ext4_read_inline_link(inode *inode)
{
    ext4_iloc iloc = {};
    int ret = ext4_get_inode_loc(inode, &iloc);
    if (ret)
        return ERR_PTR<char>(ret);
    down_read(&EXT4_I(inode)->xattr_sem);
    int inline_size = ext4_get_inline_size(inode);
    // One extra byte leaves room for the terminator when the target fills the whole inline area.
    char *link = static_cast<char *>(kmalloc(size_t(inline_size) + 1, GFP_NOFS));
    if (!link) {
        ret = -ENOMEM;
    } else {
        ret = ext4_read_inline_data(inode, link, unsigned(inline_size), &iloc);
        // The terminator goes at the smaller of the file size and the bytes read. An 11-character
        // target reads 60 bytes and is ended at index 11.
        loff_t end = inode->i_size < ret ? inode->i_size : ret;
        link[end < 0 ? 0 : end] = 0;
    }
    up_read(&EXT4_I(inode)->xattr_sem);
    brelse(iloc.bh);
    // Covers the failed allocation as well, where link is null and kfree does nothing.
    if (ret < 0) {
        kfree(link);
        return ERR_PTR<char>(ret);
    }
    return link;
}

} // namespace vorel
