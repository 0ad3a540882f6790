// ext4 extended attributes: the checks of the in-inode area and of attribute blocks, lookup,
// listing, and the updates of both lists with the sharing of identical blocks.
#include "xattr.h"

#include <vorel/buffer_head.h>
#include <vorel/crc.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/mbcache.h>
#include <vorel/posix_acl.h>
#include <vorel/slab.h>
#include <vorel/stat.h>
#include <vorel/string.h>

namespace vorel {

// ---- Layout helpers -------------------------------------------------------------------------------

static inline ext4_xattr_header *BHDR(buffer_head *bh) { return reinterpret_cast<ext4_xattr_header *>(bh->b_data); }
static inline ext4_xattr_entry *ENTRY(void *p) { return static_cast<ext4_xattr_entry *>(p); }
static inline ext4_xattr_entry *BFIRST(buffer_head *bh) { return ENTRY(BHDR(bh) + 1); }
static inline ext4_xattr_ibody_header *IHDR(inode *inode, ext4_inode *raw)
{
    // The header floats directly behind the extra area, so its place depends on the current
    // i_extra_isize. A pointer taken before that field changes no longer matches the list, which
    // is why ext4_expand_extra_isize_ea() moves the data first and stores the new size last.
    return reinterpret_cast<ext4_xattr_ibody_header *>(reinterpret_cast<char *>(raw) + EXT4_GOOD_OLD_INODE_SIZE +
                                                       EXT4_I(inode)->i_extra_isize);
}
// Value offsets of the in-inode list count from this entry, while those of a block count from the
// block's first byte, header included. The base passed to the functions below carries that
// difference.
static inline ext4_xattr_entry *IFIRST(ext4_xattr_ibody_header *hdr) { return ENTRY(hdr + 1); }
static inline void *ITAIL(inode *inode, ext4_inode *raw)
{
    return reinterpret_cast<char *>(raw) + EXT4_SB(inode->i_sb)->s_inode_size;
}

// The in-inode area exists: a slot larger than 128 bytes whose extra area leaves room for the
// header and one terminator.
bool ext4_xattr_ibody_usable(inode *inode)
{
    ext4_inode_info *ei = EXT4_I(inode);
    // With a 256-byte slot and 32 extra bytes the header sits at 160, and 92 bytes remain behind
    // it for entries and values. When this is false, ext4_xattr_ibody_set() answers -ENOSPC and an
    // update goes on to the block.
    return ei->i_extra_isize != 0 &&
           EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize + sizeof(ext4_xattr_ibody_header) + EXT4_XATTR_ROUND <
               unsigned(EXT4_SB(inode->i_sb)->s_inode_size);
}

bool ext4_has_feature_ea_inode(const super_block *sb) { return ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EA_INODE); }

// ---- Handlers ----------------------------------------------------------------------------------------

static const char *const ext4_xattr_prefixes[EXT4_XATTR_INDEX_MAX + 1] = {
    nullptr, "user.", nullptr, nullptr, "trusted.", nullptr, nullptr, nullptr, nullptr, nullptr, "gnu.",
};

// Maps an on-disk name index to the handler with that prefix, or null when the index is out of
// range, has no prefix in the table, or no handler is registered for it. ext4_xattr_list_entries()
// leaves out entries that get null, so they stay on disk but do not show up in listings.
const xattr_handler *ext4_xattr_handler(super_block *sb, int name_index)
{
    // The two ACL indexes are answered before the table lookup, so they do not depend on what
    // s_xattr registers.
    if (name_index == EXT4_XATTR_INDEX_POSIX_ACL_ACCESS)
        return &nop_posix_acl_access;
    if (name_index == EXT4_XATTR_INDEX_POSIX_ACL_DEFAULT)
        return &nop_posix_acl_default;
    // The range test has to come before the table access: name_index comes from a byte on disk and
    // may lie beyond the last slot.
    if (name_index <= 0 || name_index > EXT4_XATTR_INDEX_MAX || !ext4_xattr_prefixes[name_index] || !sb->s_xattr)
        return nullptr;
    for (const xattr_handler *const *h = sb->s_xattr; *h; h++)
        if ((*h)->prefix && !strcmp((*h)->prefix, ext4_xattr_prefixes[name_index]))
            return *h;
    return nullptr;
}

// ---- Hashes and checksums ---------------------------------------------------------------------------

static inline u32 ror_hash(u32 h, unsigned shift, u32 v) { return ((h << shift) | (h >> (32 - shift))) ^ v; }

// Rotates the running hash by 5 bits for each name byte and by 16 for each value word. The name
// "ab" gives 0x61, then 0x61 << 5 = 0xC20, xor 0x62 = 0xC42. The value is taken in whole 32-bit
// words, so the padding of a stored value is hashed too and must hold zeroes.
le32 ext4_xattr_hash_entry(const char *name, size_t name_len, const le32 *value, size_t value_count)
{
    u32 hash = 0;
    for (size_t i = 0; i < name_len; i++)
        hash = ror_hash(hash, 5, u8(name[i]));
    for (size_t i = 0; i < value_count; i++)
        hash = ror_hash(hash, 16, le32_to_cpu(value[i]));
    return cpu_to_le32(hash);
}

// Differs from ext4_xattr_hash_entry() in sign-extending the name bytes: 0xE9 enters the hash as
// 0xFFFFFFE9 instead of 0xE9. For names made of bytes below 0x80 both functions give the same
// result.
le32 ext4_xattr_hash_entry_signed(const char *name, size_t name_len, const le32 *value, size_t value_count)
{
    u32 hash = 0;
    for (size_t i = 0; i < name_len; i++)
        hash = ror_hash(hash, 5, u32(s32(s8(name[i]))));
    for (size_t i = 0; i < value_count; i++)
        hash = ror_hash(hash, 16, le32_to_cpu(value[i]));
    return cpu_to_le32(hash);
}

// Derives the block's hash from its entry hashes, so e_hash has to be up to date first. Entries
// hashing to 0x11 and 0x22 give 0x00110022; the order counts, which works because block lists are
// kept sorted.
void ext4_xattr_rehash(ext4_xattr_header *header)
{
    u32 hash = 0;
    for (ext4_xattr_entry *e = ENTRY(header + 1); !IS_LAST_ENTRY(e); e = EXT4_XATTR_NEXT(e)) {
        // One entry without a hash makes the whole block's hash zero, and
        // ext4_xattr_block_cache_find() does not search for zero. Such a block is not matched with
        // others.
        if (!e->e_hash) {
            hash = 0;
            break;
        }
        hash = ror_hash(hash, 16, le32_to_cpu(e->e_hash));
    }
    header->h_hash = cpu_to_le32(hash);
}

// Chains the checksum over the block number, the header up to h_checksum, four zero bytes in place
// of that field, and the rest of the block. The stored checksum therefore does not influence the
// result, and the same contents at another block number give another checksum.
le32 ext4_xattr_block_csum(inode *inode, u64 block_nr, ext4_xattr_header *hdr)
{
    ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    le64 dsk_block_nr = cpu_to_le64(block_nr);
    le32 zero = {};
    const u8 *p = reinterpret_cast<const u8 *>(hdr);
    size_t offset = __builtin_offsetof(ext4_xattr_header, h_checksum);
    u32 csum = crc32c(sbi->s_csum_seed, reinterpret_cast<const u8 *>(&dsk_block_nr), sizeof(dsk_block_nr));
    csum = crc32c(csum, p, offset);
    csum = crc32c(csum, reinterpret_cast<const u8 *>(&zero), sizeof(zero));
    offset += sizeof(zero);
    csum = crc32c(csum, p + offset, inode->i_sb->s_blocksize - offset);
    return cpu_to_le32(csum);
}

static bool ext4_xattr_block_csum_verify(inode *inode, buffer_head *bh)
{
    if (!ext4_has_metadata_csum(inode->i_sb))
        return true;
    // Reference counts are changed and the checksum renewed in one step under the buffer lock.
    // Without the lock here, a change by another inode sharing the block could be seen half done
    // and reported as corruption.
    lock_buffer(bh);
    bool ok = BHDR(bh)->h_checksum == ext4_xattr_block_csum(inode, bh->b_blocknr, BHDR(bh));
    unlock_buffer(bh);
    return ok;
}

// Must follow the last change to the block, h_refcount included, since the checksum covers the
// whole block. The callers in this file hold the buffer lock.
void ext4_xattr_block_csum_set(inode *inode, buffer_head *bh)
{
    if (ext4_has_metadata_csum(inode->i_sb))
        BHDR(bh)->h_checksum = ext4_xattr_block_csum(inode, bh->b_blocknr, BHDR(bh));
}

// ---- Checks -----------------------------------------------------------------------------------------------

static int check_xattrs(inode *inode, buffer_head *bh, ext4_xattr_entry *entry, void *end, void *value_start,
                        const char *function, unsigned int line)
{
    super_block *sb = inode->i_sb;
    ext4_xattr_entry *e = entry;
    int err = -EFSCORRUPTED;
    const char *err_str;
    char *endp = static_cast<char *>(end);
    char *vstart = static_cast<char *>(value_start);

    // A null bh selects the in-inode rules. The two areas differ in header, in checksum and in
    // where value offsets start, but share the entry checks below.
    if (bh) {
        if (BHDR(bh)->h_magic != cpu_to_le32(EXT4_XATTR_MAGIC) || BHDR(bh)->h_blocks != cpu_to_le32(1)) {
            err_str = "invalid header";
            goto errout;
        }
        // The full walk is done once per buffer: the flag set at the end lets later calls return
        // here. The header fields above are still compared on each call.
        if (buffer_verified(bh))
            return 0;
        if (!ext4_xattr_block_csum_verify(inode, bh)) {
            err = -EFSBADCRC;
            err_str = "invalid checksum";
            goto errout;
        }
    } else {
        // value_start is the first entry for the in-inode area, so the header lies directly in
        // front of it. The area must hold that header and four more bytes, because IS_LAST_ENTRY()
        // reads a terminator even from an empty list.
        ext4_xattr_ibody_header *header = reinterpret_cast<ext4_xattr_ibody_header *>(vstart) - 1;
        if (endp - reinterpret_cast<char *>(header) < ptrdiff_t(sizeof(*header) + sizeof(u32))) {
            err_str = "in-inode xattr block too small";
            goto errout;
        }
        if (header->h_magic != cpu_to_le32(EXT4_XATTR_MAGIC)) {
            err_str = "bad magic number in in-inode xattr";
            goto errout;
        }
    }

    // The names, and where the list ends.
    while (!IS_LAST_ENTRY(e)) {
        ext4_xattr_entry *next = EXT4_XATTR_NEXT(e);
        // Room for four bytes behind each entry is required, so that the next IS_LAST_ENTRY() test
        // stays inside the area. A list without a terminator is caught here instead of running
        // past the end.
        if (reinterpret_cast<char *>(next) + sizeof(u32) > endp) {
            err_str = "e_name out of bounds";
            goto errout;
        }
        // A zero byte inside the stored name is refused: names are passed around as C strings, and
        // strlen() would give a shorter length than e_name_len.
        if (strnlen(e->e_name, e->e_name_len) != e->e_name_len) {
            err_str = "bad e_name length";
            goto errout;
        }
        e = next;
    }
    {
        // The end of the entry list, terminator included. Values grow down from the end of the
        // area towards it, so a value starting below this point would overlap the entries. It is
        // known only after the first walk, hence the second one.
        char *last_end = reinterpret_cast<char *>(e) + sizeof(u32);
        for (e = entry; !IS_LAST_ENTRY(e); e = EXT4_XATTR_NEXT(e)) {
            u32 size = le32_to_cpu(e->e_value_size);
            u32 ea_ino = le32_to_cpu(e->e_value_inum);
            // The value lives in an inode of its own, so e_value_offs is not checked. The number
            // must be neither the root inode nor another reserved one and must exist; an empty
            // value is refused, as such inodes are not created for empty values.
            if (ea_ino) {
                if (!ext4_has_feature_ea_inode(sb)) {
                    err_str = "ea_inode specified without ea_inode feature enabled";
                    goto errout;
                }
                if (ea_ino == EXT4_ROOT_INO || ea_ino < u32(EXT4_SB(sb)->s_first_ino) ||
                    ea_ino > le32_to_cpu(EXT4_SB(sb)->s_es->s_inodes_count)) {
                    err_str = "invalid ea_ino";
                    goto errout;
                }
                if (!size) {
                    err_str = "invalid size in ea xattr";
                    goto errout;
                }
                if (size > EXT4_XATTR_SIZE_MAX) {
                    err_str = "e_value size too large";
                    goto errout;
                }
                continue;
            }
            if (size > EXT4_XATTR_SIZE_MAX) {
                err_str = "e_value size too large";
                goto errout;
            }
            if (size) {
                // The offset is compared with the area's length before a pointer is formed from
                // it. Both the size and the padded size must then fit: with 6 bytes left, a 5-byte
                // value fits but its padded 8 bytes do not.
                u16 offs = le16_to_cpu(e->e_value_offs);
                if (offs > endp - vstart) {
                    err_str = "e_value out of bounds";
                    goto errout;
                }
                char *value = vstart + offs;
                if (value < last_end || size > u32(endp - value) || EXT4_XATTR_SIZE(size) > u32(endp - value)) {
                    err_str = "overlapping e_value ";
                    goto errout;
                }
            }
        }
    }
    // Set after all entries have passed, so a block that failed is examined again on its next use.
    if (bh)
        set_buffer_verified(bh);
    return 0;

errout:
    if (bh)
        __ext4_error_inode(inode, function, line, 0, -err, "corrupted xattr block %llu: %s",
                           (unsigned long long)bh->b_blocknr, err_str);
    else
        __ext4_error_inode(inode, function, line, 0, -err, "corrupted in-inode xattr: %s", err_str);
    return err;
}

// For a block, offsets count from b_data, so that is the value start, while the entries begin
// behind the header.
int __ext4_xattr_check_block(inode *inode, buffer_head *bh, const char *function, unsigned int line)
{
    return check_xattrs(inode, bh, BFIRST(bh), bh->b_data + bh->b_size, bh->b_data, function, line);
}

int __xattr_check_inode(inode *inode, ext4_xattr_ibody_header *header, void *end, const char *function,
                        unsigned int line)
{
    return check_xattrs(inode, nullptr, IFIRST(header), end, IFIRST(header), function, line);
}

// Finds name in the list from *pentry: 0 with *pentry at it, or -ENODATA with *pentry at the
// place it would take (sorted lists) or at the terminator.
static int xattr_find_entry(inode *inode, ext4_xattr_entry **pentry, void *end, int name_index, const char *name,
                            bool sorted)
{
    // cmp starts as 1 so that an empty list, where the loop body does not run, yields -ENODATA.
    if (!name)
        return -EINVAL;
    size_t name_len = strlen(name);
    ext4_xattr_entry *entry;
    int cmp = 1;
    for (entry = *pentry; !IS_LAST_ENTRY(entry); entry = EXT4_XATTR_NEXT(entry)) {
        ext4_xattr_entry *next = EXT4_XATTR_NEXT(entry);
        if (reinterpret_cast<void *>(next) >= end) {
            ext4_error_inode(inode, __func__, __LINE__, 0, "corrupted xattr entries");
            return -EFSCORRUPTED;
        }
        // The order is name index, then name length, then bytes. Within one index "b" stands
        // before "aa", because length 1 is compared before the letters. New entries are put where
        // this search stops, which keeps block lists in this order.
        cmp = name_index - entry->e_name_index;
        if (!cmp)
            cmp = int(name_len) - entry->e_name_len;
        if (!cmp)
            cmp = memcmp(name, entry->e_name, name_len);
        // In a sorted list the first larger entry proves the name absent and marks its place. In
        // an unsorted list the search goes on to the terminator, where a new entry is appended.
        if (cmp == 0 || (cmp < 0 && sorted))
            break;
    }
    *pentry = entry;
    return cmp ? -ENODATA : 0;
}

// ---- Caches -----------------------------------------------------------------------------------------------

static constexpr int EA_BLOCK_CACHE_BITS = 10;
static constexpr int EA_INODE_CACHE_BITS = 10;

mb_cache *ext4_xattr_create_cache() { return mb_cache_create(EA_BLOCK_CACHE_BITS); }

mb_cache *ext4_xattr_create_inode_cache() { return mb_cache_create(EA_INODE_CACHE_BITS); }

void ext4_xattr_destroy_cache(mb_cache *cache)
{
    if (cache)
        mb_cache_destroy(cache);
}

// Offers a block for sharing under its h_hash, with the block number as value. A block whose
// reference count is at the maximum is entered as not reusable. The result is not checked: a
// failed insertion costs a chance to share and nothing else.
static void ext4_xattr_block_cache_insert(mb_cache *cache, buffer_head *bh)
{
    if (!cache)
        return;
    ext4_xattr_header *header = BHDR(bh);
    u32 hash = le32_to_cpu(header->h_hash);
    bool reusable = le32_to_cpu(header->h_refcount) < EXT4_XATTR_REFCOUNT_MAX;
    mb_cache_entry_create(cache, GFP_NOFS, hash, bh->b_blocknr, reusable);
}

mb_cache *ext4_ea_block_cache(inode *inode) { return EXT4_SB(inode->i_sb)->s_ea_block_cache; }

// ---- Reading ------------------------------------------------------------------------------------------

// Copies or reads the value of a found entry: the value's size or an error.
static int ext4_xattr_entry_value(inode *inode, ext4_xattr_entry *entry, void *base, void *end, void *buffer,
                                  size_t buffer_size)
{
    // The size comes from the entry itself, also for values in an EA inode, so a call without a
    // buffer learns it without reading the value.
    size_t size = le32_to_cpu(entry->e_value_size);
    if (size > EXT4_XATTR_SIZE_MAX)
        return -ERANGE;
    if (!buffer)
        return int(size);
    if (size > buffer_size)
        return -ERANGE;
    if (entry->e_value_inum) {
        int error = ext4_xattr_inode_get(inode, entry, buffer, size);
        return error ? error : int(size);
    }
    char *p = static_cast<char *>(base) + le16_to_cpu(entry->e_value_offs);
    // Checked again at the point of use, so the copy stays inside the area whatever the entry
    // says.
    if (p + size > static_cast<char *>(end))
        return -ERANGE;
    memcpy(buffer, p, size);
    return int(size);
}

static int ext4_xattr_block_get(inode *inode, int name_index, const char *name, void *buffer, size_t buffer_size)
{
    if (!EXT4_I(inode)->i_file_acl)
        return -ENODATA;
    buffer_head *bh = ext4_sb_bread(inode->i_sb, EXT4_I(inode)->i_file_acl, REQ_PRIO);
    if (IS_ERR(bh))
        return int(PTR_ERR(bh));
    int error = ext4_xattr_check_block(inode, bh);
    if (error)
        goto cleanup;
    // Reading a block is enough to make it a candidate for sharing, so the cache fills from normal
    // use and not just from updates.
    ext4_xattr_block_cache_insert(ext4_ea_block_cache(inode), bh);
    {
        ext4_xattr_entry *entry = BFIRST(bh);
        void *end = bh->b_data + bh->b_size;
        error = xattr_find_entry(inode, &entry, end, name_index, name, true);
        if (error)
            goto cleanup;
        error = ext4_xattr_entry_value(inode, entry, bh->b_data, end, buffer, buffer_size);
    }
cleanup:
    brelse(bh);
    return error;
}

int ext4_xattr_ibody_get(inode *inode, int name_index, const char *name, void *buffer, size_t buffer_size)
{
    // The flag says that the slot holds a valid header and list. Without it the bytes behind the
    // extra area are not to be read as entries.
    if (!test_bit(EXT4_STATE_XATTR, &EXT4_I(inode)->i_state_flags))
        return -ENODATA;
    ext4_iloc iloc = {};
    int error = ext4_get_inode_loc(inode, &iloc);
    if (error)
        return error;
    ext4_inode *raw = ext4_raw_inode(&iloc);
    ext4_xattr_ibody_header *header = IHDR(inode, raw);
    void *end = ITAIL(inode, raw);
    ext4_xattr_entry *entry = IFIRST(header);
    // The in-inode list is searched unsorted to its end. Its value offsets count from the first
    // entry, so IFIRST() is passed as the base below.
    error = xattr_find_entry(inode, &entry, end, name_index, name, false);
    if (!error)
        error = ext4_xattr_entry_value(inode, entry, IFIRST(header), end, buffer, buffer_size);
    brelse(iloc.bh);
    return error;
}

// Looks in the inode first and reads the block on -ENODATA alone; another error, such as -ERANGE
// for a small buffer, is final. Returns the value's size. The shared lock covers both lookups,
// since an update may move an attribute from one place to the other.
int ext4_xattr_get(inode *inode, int name_index, const char *name, void *buffer, size_t buffer_size)
{
    int error = ext4_emergency_state(inode->i_sb);
    if (error)
        return error;
    if (strlen(name) > 255)
        return -ERANGE;
    down_read(&EXT4_I(inode)->xattr_sem);
    error = ext4_xattr_ibody_get(inode, name_index, name, buffer, buffer_size);
    if (error == -ENODATA)
        error = ext4_xattr_block_get(inode, name_index, name, buffer, buffer_size);
    up_read(&EXT4_I(inode)->xattr_sem);
    return error;
}

// ---- Listing --------------------------------------------------------------------------------------------

static int ext4_xattr_list_entries(dentry *dentry, ext4_xattr_entry *entry, char *buffer, size_t buffer_size)
{
    size_t rest = buffer_size;
    for (; !IS_LAST_ENTRY(entry); entry = EXT4_XATTR_NEXT(entry)) {
        const xattr_handler *handler = ext4_xattr_handler(dentry->d_sb, entry->e_name_index);
        // Entries without a handler, or whose handler hides them from this caller, take no space
        // in the result.
        if (!handler || (handler->list && !handler->list(dentry)))
            continue;
        const char *prefix = handler->prefix ? handler->prefix : handler->name;
        size_t prefix_len = strlen(prefix);
        // Each name is stored as prefix, name and a zero byte: "user." with "abc" takes 5 + 3 + 1
        // = 9 bytes.
        size_t size = prefix_len + entry->e_name_len + 1;
        if (buffer) {
            if (size > rest)
                return -ERANGE;
            memcpy(buffer, prefix, prefix_len);
            buffer += prefix_len;
            memcpy(buffer, entry->e_name, entry->e_name_len);
            buffer += entry->e_name_len;
            *buffer++ = 0;
        }
        // Without a buffer the size is not compared with rest, which may wrap below zero. The
        // unsigned subtraction at the end still gives the sum: from 0, taking 9 and then 7 wraps,
        // and 0 - rest is 16.
        rest -= size;
    }
    return int(buffer_size - rest);
}

static int ext4_xattr_ibody_list(dentry *dentry, char *buffer, size_t buffer_size)
{
    struct inode *inode = d_inode(dentry);
    // Returns 0, not -ENODATA: having no attributes is an empty list, and the caller goes on with
    // the block.
    if (!test_bit(EXT4_STATE_XATTR, &EXT4_I(inode)->i_state_flags))
        return 0;
    ext4_iloc iloc = {};
    int error = ext4_get_inode_loc(inode, &iloc);
    if (error)
        return error;
    ext4_xattr_ibody_header *header = IHDR(inode, ext4_raw_inode(&iloc));
    error = ext4_xattr_list_entries(dentry, IFIRST(header), buffer, buffer_size);
    brelse(iloc.bh);
    return error;
}

static int ext4_xattr_block_list(dentry *dentry, char *buffer, size_t buffer_size)
{
    struct inode *inode = d_inode(dentry);
    if (!EXT4_I(inode)->i_file_acl)
        return 0;
    buffer_head *bh = ext4_sb_bread(inode->i_sb, EXT4_I(inode)->i_file_acl, REQ_PRIO);
    if (IS_ERR(bh))
        return int(PTR_ERR(bh));
    int error = ext4_xattr_check_block(inode, bh);
    if (!error) {
        ext4_xattr_block_cache_insert(ext4_ea_block_cache(inode), bh);
        error = ext4_xattr_list_entries(dentry, BFIRST(bh), buffer, buffer_size);
    }
    brelse(bh);
    return error;
}

// Joins the in-inode names and the block's names in one buffer and returns the total length. The
// lock is held across both parts so that an attribute moved between them is neither missed nor
// listed twice.
ssize_t ext4_listxattr(dentry *dentry, char *buffer, size_t buffer_size)
{
    struct inode *inode = d_inode(dentry);
    down_read(&EXT4_I(inode)->xattr_sem);
    int ret = ext4_xattr_ibody_list(dentry, buffer, buffer_size);
    ssize_t total = 0;
    if (ret >= 0) {
        total = ret;
        // The block's names follow directly behind those already written, with the remaining size
        // as limit. In a size query there is no buffer and nothing to advance.
        if (buffer) {
            buffer += ret;
            buffer_size -= size_t(ret);
        }
        ret = ext4_xattr_block_list(dentry, buffer, buffer_size);
        if (ret >= 0)
            total += ret;
    }
    up_read(&EXT4_I(inode)->xattr_sem);
    return ret < 0 ? ret : total;
}

// Counts the inode itself plus one for each entry, in the slot or in the block, whose value is in
// an EA inode. Two such entries give 3. On error *usage is left unset.
int ext4_get_inode_usage(inode *inode, s64 *usage)
{
    s64 count = 1;
    int ret = 0;
    if (test_bit(EXT4_STATE_XATTR, &EXT4_I(inode)->i_state_flags)) {
        ext4_iloc iloc = {};
        ret = ext4_get_inode_loc(inode, &iloc);
        if (ret)
            return ret;
        for (ext4_xattr_entry *e = IFIRST(IHDR(inode, ext4_raw_inode(&iloc))); !IS_LAST_ENTRY(e); e = EXT4_XATTR_NEXT(e))
            if (e->e_value_inum)
                count++;
        brelse(iloc.bh);
    }
    if (EXT4_I(inode)->i_file_acl) {
        buffer_head *bh = ext4_sb_bread(inode->i_sb, EXT4_I(inode)->i_file_acl, REQ_PRIO);
        if (IS_ERR(bh))
            return int(PTR_ERR(bh));
        ret = ext4_xattr_check_block(inode, bh);
        if (!ret)
            for (ext4_xattr_entry *e = BFIRST(bh); !IS_LAST_ENTRY(e); e = EXT4_XATTR_NEXT(e))
                if (e->e_value_inum)
                    count++;
        brelse(bh);
        if (ret)
            return ret;
    }
    *usage = count;
    return 0;
}

// ---- Editing one list ----------------------------------------------------------------------------------

size_t ext4_xattr_free_space(ext4_xattr_entry *last, size_t *min_offs, void *base, int *total)
{
    // Measures the gap between the terminator and the lowest value. The caller presets *min_offs
    // to the area's length, which stands when no local value exists. In a 92-byte area with one
    // 20-byte entry and its value at offset 84, the gap is 84 - 20 - 4 = 60. total, when given,
    // grows by the entries' lengths without their values.
    for (; !IS_LAST_ENTRY(last); last = EXT4_XATTR_NEXT(last)) {
        if (!last->e_value_inum && last->e_value_size) {
            size_t offs = le16_to_cpu(last->e_value_offs);
            if (offs < *min_offs)
                *min_offs = offs;
        }
        if (total)
            *total += int(EXT4_XATTR_LEN(last->e_name_len));
    }
    return *min_offs - size_t(reinterpret_cast<char *>(last) - static_cast<char *>(base)) - sizeof(u32);
}

static int ext4_xattr_set_entry(ext4_xattr_info *i, ext4_xattr_search *s, ext4_handle *handle, inode *inode,
                                struct inode *new_ea_inode, bool is_block)
{
    // Entries grow up from s->first and values grow down from s->end, with free space between
    // them. A null i->value removes s->here, which must then be a found entry; otherwise the entry
    // is inserted at s->here or has its value replaced. The space checks come before the first
    // change, so -ENOSPC leaves the list as it was.
    ext4_xattr_entry *last, *next;
    ext4_xattr_entry *here = s->here;
    size_t min_offs = size_t(static_cast<char *>(s->end) - static_cast<char *>(s->base));
    size_t name_len = strlen(i->name);
    struct inode *old_ea_inode = nullptr;
    size_t old_size, new_size;
    int ret;

    // Both sizes count bytes in this area. A value in an EA inode takes none, so it counts as zero
    // whether it is the old or the new one.
    old_size = (!s->not_found && !here->e_value_inum) ? EXT4_XATTR_SIZE(le32_to_cpu(here->e_value_size)) : 0;
    new_size = (i->value && !i->in_inode) ? EXT4_XATTR_SIZE(u32(i->value_len)) : 0;

    // The same padded size: the value is rewritten in place.
    if (new_size && new_size == old_size) {
        char *val = static_cast<char *>(s->base) + le16_to_cpu(here->e_value_offs);
        here->e_value_size = cpu_to_le32(u32(i->value_len));
        if (i->value == EXT4_ZERO_XATTR_VALUE) {
            memset(val, 0, new_size);
        } else {
            memcpy(val, i->value, i->value_len);
            // The padding is cleared because the entry hash runs over the padded words. Leftover
            // bytes there would give equal values different hashes.
            memset(val + i->value_len, 0, new_size - i->value_len);
        }
        goto update_hash;
    }

    last = s->first;
    // Finds the terminator and the lowest value offset. An entry that reaches the end of the area
    // stops the update before anything is written.
    for (; !IS_LAST_ENTRY(last); last = next) {
        next = EXT4_XATTR_NEXT(last);
        if (reinterpret_cast<void *>(next) >= s->end) {
            ext4_error_inode(inode, __func__, __LINE__, 0, "corrupted xattr entries");
            return -EFSCORRUPTED;
        }
        if (!last->e_value_inum && last->e_value_size) {
            size_t offs = le16_to_cpu(last->e_value_offs);
            if (offs < min_offs)
                min_offs = offs;
        }
    }

    if (i->value) {
        // When an entry is replaced, its own length and old value count as free, since they are
        // given back below. With a gap of 12, a 20-byte entry and an 8-byte old value, 40 bytes
        // are available, so a new 16-byte value needing 20 + 16 = 36 fits.
        size_t free = min_offs - size_t(reinterpret_cast<char *>(last) - static_cast<char *>(s->base)) - sizeof(u32);
        if (!s->not_found)
            free += EXT4_XATTR_LEN(here->e_name_len) + old_size;
        if (free < EXT4_XATTR_LEN(u32(name_len)) + new_size)
            return -ENOSPC;
        // Blocks keep room for entries that name EA inodes.
        if (ext4_has_feature_ea_inode(inode->i_sb) && is_block && new_size &&
            min_offs + old_size - new_size < EXT4_XATTR_MIN_LARGE_EA_SIZE(u32(inode->i_sb->s_blocksize)))
            return -ENOSPC;
    }

    // The old EA inode's reference goes first: nothing can fail after it.
    if (!s->not_found && here->e_value_inum) {
        ret = ext4_xattr_inode_iget(inode, le32_to_cpu(here->e_value_inum), le32_to_cpu(here->e_hash), &old_ea_inode);
        if (ret) {
            old_ea_inode = nullptr;
            return ret;
        }
        // If dropping the reference fails, the list has not been touched and the error can simply
        // be returned. On success the inode stays held until the edit is finished.
        ret = ext4_xattr_inode_update_ref(handle, old_ea_inode, -1);
        if (ret) {
            iput(old_ea_inode);
            return ret;
        }
        ext4_xattr_inode_free_quota(inode, old_ea_inode, le32_to_cpu(here->e_value_size));
    }

    // The old local value goes; the values below it move up.
    if (!s->not_found && here->e_value_size && !here->e_value_inum) {
        // Closes the hole left by the old value, so that the free space stays in one piece. With
        // min_offs 76 and an 8-byte value at 84, the bytes at 76 to 83 move to 84, the range at 76
        // is cleared, and min_offs becomes 84.
        size_t offs = le16_to_cpu(here->e_value_offs);
        char *first_val = static_cast<char *>(s->base) + min_offs;
        char *val = static_cast<char *>(s->base) + offs;
        memmove(first_val + old_size, first_val, size_t(val - first_val));
        memset(first_val, 0, old_size);
        min_offs += old_size;
        for (last = s->first; !IS_LAST_ENTRY(last); last = EXT4_XATTR_NEXT(last)) {
            // Values below the removed one have moved, so their offsets grow by the same amount.
            // The entry being changed has o == offs and is skipped; its offset is reset, or the
            // entry removed, further down.
            size_t o = le16_to_cpu(last->e_value_offs);
            if (!last->e_value_inum && last->e_value_size && o < offs)
                last->e_value_offs = cpu_to_le16(u16(o + old_size));
        }
    }

    if (!i->value) {
        // Removal: the following entries and the terminator move down.
        size_t size = EXT4_XATTR_LEN(here->e_name_len);
        // From here last is the terminator's place after the removal. The move below takes the
        // terminator along, and the bytes freed behind it are cleared.
        last = ENTRY(reinterpret_cast<char *>(last) - size);
        memmove(here, reinterpret_cast<char *>(here) + size,
                size_t(reinterpret_cast<char *>(last) - reinterpret_cast<char *>(here)) + sizeof(u32));
        memset(reinterpret_cast<char *>(last) + sizeof(u32), 0, size);
        goto update_hash_done;
    } else if (s->not_found) {
        size_t size = EXT4_XATTR_LEN(u32(name_len));
        // The bytes from the insertion point up to and including the terminator. They move up by
        // one entry length, so a sorted list stays sorted and stays terminated.
        size_t rest = size_t(reinterpret_cast<char *>(last) - reinterpret_cast<char *>(here)) + sizeof(u32);
        memmove(reinterpret_cast<char *>(here) + size, here, rest);
        memset(here, 0, size);
        here->e_name_index = u8(i->name_index);
        here->e_name_len = u8(name_len);
        memcpy(here->e_name, i->name, name_len);
    } else {
        // The entry keeps its place and name. The old value's fields are cleared so that neither
        // an old inode number nor an old offset survives beside the new value.
        here->e_value_inum = {};
        here->e_value_offs = {};
        here->e_value_size = {};
    }

    if (i->in_inode) {
        here->e_value_inum = cpu_to_le32(u32(new_ea_inode->i_ino));
    } else if (i->value_len) {
        // A new local value goes directly below the lowest one: with min_offs 84 and a padded size
        // of 8 it starts at 76. An empty value gets no space and keeps offset 0.
        char *val = static_cast<char *>(s->base) + min_offs - new_size;
        here->e_value_offs = cpu_to_le16(u16(min_offs - new_size));
        if (i->value == EXT4_ZERO_XATTR_VALUE) {
            memset(val, 0, new_size);
        } else {
            memcpy(val, i->value, i->value_len);
            memset(val + i->value_len, 0, new_size - i->value_len);
        }
    }
    // Holds the true length, not the padded one, and is set for EA-inode values as well, since
    // readers take the size from here.
    here->e_value_size = cpu_to_le32(u32(i->value_len));

update_hash:
    if (i->value) {
        // The hash covers the name and, for an EA inode, that inode's value hash, or, in a block,
        // the padded value words. A local value in the inode's own slot gets hash 0, as that list
        // is not shared.
        le32 hash = {};
        if (i->in_inode) {
            le32 crc32c_hash = cpu_to_le32(ext4_xattr_inode_get_hash(new_ea_inode));
            hash = ext4_xattr_hash_entry(here->e_name, here->e_name_len, &crc32c_hash, 1);
        } else if (is_block) {
            char *val = static_cast<char *>(s->base) + le16_to_cpu(here->e_value_offs);
            hash = ext4_xattr_hash_entry(here->e_name, here->e_name_len, reinterpret_cast<le32 *>(val),
                                         new_size >> 2);
        }
        here->e_hash = hash;
    }
update_hash_done:
    // The block hash depends on all entry hashes, so it is renewed after removals too. For a
    // block, base is the header; for the in-inode area it is the first entry, which is why this
    // step is limited to blocks.
    if (is_block)
        ext4_xattr_rehash(static_cast<ext4_xattr_header *>(s->base));
    if (old_ea_inode)
        iput(old_ea_inode);
    return 0;
}

// ---- Finding for an update ------------------------------------------------------------------------------

int ext4_xattr_ibody_find(inode *inode, ext4_xattr_info *i, struct ext4_xattr_ibody_find *is)
{
    // The caller must have filled is->iloc and set s.not_found to -ENODATA. For an unusable area
    // the search stays empty with that preset, and ext4_xattr_ibody_set() later refuses it with
    // -ENOSPC.
    if (!ext4_xattr_ibody_usable(inode))
        return 0;
    ext4_inode *raw = ext4_raw_inode(&is->iloc);
    ext4_xattr_ibody_header *header = IHDR(inode, raw);
    is->s.base = is->s.first = IFIRST(header);
    is->s.here = is->s.first;
    is->s.end = ITAIL(inode, raw);
    if (test_bit(EXT4_STATE_XATTR, &EXT4_I(inode)->i_state_flags)) {
        int error = xattr_find_entry(inode, &is->s.here, is->s.end, i->name_index, i->name, false);
        if (error && error != -ENODATA)
            return error;
        // Zero for a found entry, -ENODATA otherwise. A missing name is not an error of this
        // function, which returns 0 in both cases.
        is->s.not_found = error;
    }
    return 0;
}

// Fills bs with the inode's block and the place of the name in it. Without a block s.base stays
// null, which tells ext4_xattr_block_set() to build a new one. The buffer belongs to bs, also
// after a failed check, and is released by the caller.
int ext4_xattr_block_find(inode *inode, ext4_xattr_info *i, struct ext4_xattr_block_find *bs)
{
    if (!EXT4_I(inode)->i_file_acl)
        return 0;
    bs->bh = ext4_sb_bread(inode->i_sb, EXT4_I(inode)->i_file_acl, REQ_PRIO);
    if (IS_ERR(bs->bh)) {
        int error = int(PTR_ERR(bs->bh));
        // The caller releases bs->bh on its way out, so an error pointer must not stay there.
        bs->bh = nullptr;
        return error;
    }
    int error = ext4_xattr_check_block(inode, bs->bh);
    if (error)
        return error;
    bs->s.base = BHDR(bs->bh);
    bs->s.first = BFIRST(bs->bh);
    bs->s.end = bs->bh->b_data + bs->bh->b_size;
    bs->s.here = bs->s.first;
    error = xattr_find_entry(inode, &bs->s.here, bs->s.end, i->name_index, i->name, true);
    if (error && error != -ENODATA)
        return error;
    bs->s.not_found = error;
    return 0;
}

// Three results: null when the inode has no block, an error pointer, or a checked buffer whose
// reference the caller has to drop.
buffer_head *ext4_xattr_get_block(inode *inode)
{
    if (!EXT4_I(inode)->i_file_acl)
        return nullptr;
    buffer_head *bh = ext4_sb_bread(inode->i_sb, EXT4_I(inode)->i_file_acl, REQ_PRIO);
    if (IS_ERR(bh))
        return bh;
    int error = ext4_xattr_check_block(inode, bh);
    if (error) {
        brelse(bh);
        return static_cast<buffer_head *>(ERR_PTR(error));
    }
    return bh;
}

// ---- In-inode update -------------------------------------------------------------------------------------

int ext4_xattr_ibody_set(ext4_handle *handle, inode *inode, ext4_xattr_info *i, struct ext4_xattr_ibody_find *is)
{
    // -ENOSPC and not a harder error: ext4_xattr_set_handle() reacts to it by trying the block.
    if (!ext4_xattr_ibody_usable(inode))
        return -ENOSPC;
    ext4_xattr_search *s = &is->s;
    struct inode *ea_inode = nullptr;
    // An area without attributes starts as an empty list.
    if (!test_bit(EXT4_STATE_XATTR, &EXT4_I(inode)->i_state_flags))
        memset(reinterpret_cast<char *>(s->base) - sizeof(ext4_xattr_ibody_header), 0,
               size_t(static_cast<char *>(s->end) - static_cast<char *>(s->base)) + sizeof(ext4_xattr_ibody_header));
    if (i->value && i->in_inode) {
        WARN_ON_ONCE(!i->value_len);
        // The EA inode comes with a reference for the entry about to be written. If the entry
        // cannot be stored, that reference and the quota charge are given back below.
        ea_inode = ext4_xattr_inode_lookup_create(handle, inode, i->value, i->value_len);
        if (IS_ERR(ea_inode))
            return int(PTR_ERR(ea_inode));
    }
    int error = ext4_xattr_set_entry(i, s, handle, inode, ea_inode, false);
    if (error) {
        if (ea_inode) {
            if (ext4_xattr_inode_update_ref(handle, ea_inode, -1))
                ext4_warning_inode(ea_inode, "dec ref error=%d", error);
            ext4_xattr_inode_free_quota(inode, ea_inode, i->value_len);
            iput(ea_inode);
        }
        return error;
    }
    ext4_xattr_ibody_header *header = reinterpret_cast<ext4_xattr_ibody_header *>(s->base) - 1;
    // The magic and the state flag follow whether the list is empty. Readers go by the flag before
    // they touch the area, so the two must change together with the list.
    if (!IS_LAST_ENTRY(s->first)) {
        header->h_magic = cpu_to_le32(EXT4_XATTR_MAGIC);
        set_bit(EXT4_STATE_XATTR, &EXT4_I(inode)->i_state_flags);
    } else {
        header->h_magic = {};
        clear_bit(EXT4_STATE_XATTR, &EXT4_I(inode)->i_state_flags);
    }
    if (ea_inode)
        iput(ea_inode);
    return 0;
}

// ---- Blocks ----------------------------------------------------------------------------------------------

static bool ext4_xattr_cmp(ext4_xattr_header *header1, ext4_xattr_header *header2)
{
    // Returns true when the lists differ. Equal block hashes are merely a hint, so the names and
    // values are compared as well. Walking both lists in step relies on their common sort order.
    // Value offsets are not compared, so blocks that hold the same values at different places
    // still match.
    ext4_xattr_entry *entry1 = ENTRY(header1 + 1), *entry2 = ENTRY(header2 + 1);
    while (!IS_LAST_ENTRY(entry1)) {
        if (IS_LAST_ENTRY(entry2))
            return true;
        if (entry1->e_hash != entry2->e_hash || entry1->e_name_index != entry2->e_name_index ||
            entry1->e_name_len != entry2->e_name_len || entry1->e_value_size != entry2->e_value_size ||
            entry1->e_value_inum != entry2->e_value_inum || memcmp(entry1->e_name, entry2->e_name, entry1->e_name_len))
            return true;
        // Values in EA inodes are already settled by the equal inode numbers above; local ones are
        // compared byte by byte.
        if (!entry1->e_value_inum &&
            memcmp(reinterpret_cast<char *>(header1) + le16_to_cpu(entry1->e_value_offs),
                   reinterpret_cast<char *>(header2) + le16_to_cpu(entry2->e_value_offs),
                   le32_to_cpu(entry1->e_value_size)))
            return true;
        entry1 = EXT4_XATTR_NEXT(entry1);
        entry2 = EXT4_XATTR_NEXT(entry2);
    }
    return !IS_LAST_ENTRY(entry2);
}

// A cached block with the same contents as header: its buffer with *pce referenced, null, or an
// error pointer.
static buffer_head *ext4_xattr_block_cache_find(inode *inode, ext4_xattr_header *header, mb_cache_entry **pce)
{
    u32 hash = le32_to_cpu(header->h_hash);
    mb_cache *cache = ext4_ea_block_cache(inode);
    // A zero hash means that some entry has none, so the block cannot be looked up by content.
    if (!cache || !header->h_hash)
        return nullptr;
    mb_cache_entry *ce = mb_cache_entry_find_first(cache, hash);
    while (ce) {
        buffer_head *bh = ext4_sb_bread(inode->i_sb, ce->e_value, REQ_PRIO);
        if (IS_ERR(bh)) {
            // Running out of memory says nothing about the disk, so it is returned without being
            // recorded as a file-system error.
            if (PTR_ERR(bh) != -ENOMEM)
                ext4_error_inode(inode, __func__, __LINE__, 0, "block %lu read error", (unsigned long)ce->e_value);
            mb_cache_entry_put(cache, ce);
            return bh;
        }
        if (!ext4_xattr_cmp(header, BHDR(bh))) {
            *pce = ce;
            return bh;
        }
        brelse(bh);
        // Another block with the same hash but other contents: the search goes on. The reference
        // to ce passes to this call and is not dropped separately.
        ce = mb_cache_entry_find_next(cache, ce);
    }
    return nullptr;
}

// Gives up one inode's use of an attribute block. The last user frees the block and drops the
// references of its EA inodes; any other user lowers the count. Clearing or replacing i_file_acl
// is left to the caller. Failures are reported to the file system and not returned.
void ext4_xattr_release_block(ext4_handle *handle, inode *inode, buffer_head *bh, ext4_xattr_inode_array **ea_inode_array,
                              int extra_credits)
{
    mb_cache *cache = ext4_ea_block_cache(inode);
    u32 hash;
    int ref;
    int error = ext4_journal_get_write_access(handle, inode->i_sb, bh, EXT4_JTR_NONE);
    if (error)
        goto out;
retry_ref:
    lock_buffer(bh);
    hash = le32_to_cpu(BHDR(bh)->h_hash);
    ref = int(le32_to_cpu(BHDR(bh)->h_refcount));
    if (ref == 1) {
        if (cache) {
            // The cache entry must be gone before the block is freed, or another inode could still
            // find it and share it. If somebody is using the entry, the lock is released, the user
            // is waited for and the count is read again, because that user may have added a
            // reference.
            mb_cache_entry *ce = mb_cache_entry_delete_or_get(cache, hash, bh->b_blocknr);
            if (ce) {
                unlock_buffer(bh);
                mb_cache_entry_wait_unused(ce);
                mb_cache_entry_put(cache, ce);
                goto retry_ref;
            }
        }
        // The caller still drops its own reference to bh later; this extra one is for the forget
        // requested from ext4_free_blocks().
        get_bh(bh);
        unlock_buffer(bh);
        if (ext4_has_feature_ea_inode(inode->i_sb))
            ext4_xattr_inode_dec_ref_all(handle, inode, bh, BFIRST(bh), true, ea_inode_array, extra_credits, true);
        ext4_free_blocks(handle, inode, bh, 0, 1, EXT4_FREE_BLOCKS_METADATA | EXT4_FREE_BLOCKS_FORGET);
    } else {
        ref--;
        BHDR(bh)->h_refcount = cpu_to_le32(u32(ref));
        // The count has just left its maximum, so the block can take another sharer and its cache
        // entry is marked reusable again. It is the counterpart of the clear_bit() in
        // ext4_xattr_block_set().
        if (ref == int(EXT4_XATTR_REFCOUNT_MAX) - 1 && cache) {
            mb_cache_entry *ce = mb_cache_entry_get(cache, hash, bh->b_blocknr);
            if (ce) {
                set_bit(MBE_REUSABLE_B, &ce->e_flags);
                mb_cache_entry_put(cache, ce);
            }
        }
        ext4_xattr_block_csum_set(inode, bh);
        // With a journal the block is dirtied under the lock, so the new count, its checksum and
        // the journaling are one step for other sharers. Without one the lock is dropped first,
        // since a synchronous write takes the buffer lock itself.
        if (ext4_handle_valid(handle)) {
            error = ext4_handle_dirty_metadata(handle, inode, bh);
            unlock_buffer(bh);
        } else {
            unlock_buffer(bh);
            error = ext4_handle_dirty_metadata(handle, inode, bh);
        }
        if (ext4_inode_needs_sync(inode))
            ext4_handle_sync(handle);
        // The block lives on for its other users, but this inode is no longer charged for it. One
        // cluster is taken off: with single-block clusters of 4096 bytes, 4096.
        inode_sub_bytes(inode, loff_t(EXT4_C2B(EXT4_SB(inode->i_sb), 1)) << inode->i_sb->s_blocksize_bits);
        ext4_mark_inode_dirty(handle, inode);
    }
out:
    if (error)
        ext4_std_error(inode->i_sb, error);
}

static int ext4_xattr_block_set(ext4_handle *handle, inode *inode, ext4_xattr_info *i,
                                struct ext4_xattr_block_find *bs)
{
    // First the edited list is produced: in the buffer when this inode is the sole user, otherwise
    // in a heap copy or a fresh zeroed block. Then, at inserted, a home is found for it: an
    // identical cached block, the edited buffer itself, or a newly allocated block. Last,
    // i_file_acl is switched and the old block released.
    super_block *sb = inode->i_sb;
    buffer_head *new_bh = nullptr;
    // The search is copied because base, first, here and end may be redirected to heap memory,
    // while bs->s must go on describing the caller's buffer.
    ext4_xattr_search s_copy = bs->s;
    ext4_xattr_search *s = &s_copy;
    mb_cache_entry *ce = nullptr;
    int error = 0;
    mb_cache *ea_block_cache = ext4_ea_block_cache(inode);
    struct inode *ea_inode = nullptr, *tmp_inode;
    size_t old_ea_inode_quota = 0;
    unsigned int ea_ino;
    bool ea_ref_held = false; // the step-1 reference still belongs to this update

    if (i->value && i->in_inode) {
        WARN_ON_ONCE(!i->value_len);
        ea_inode = ext4_xattr_inode_lookup_create(handle, inode, i->value, i->value_len);
        if (IS_ERR(ea_inode)) {
            error = int(PTR_ERR(ea_inode));
            ea_inode = nullptr;
            goto cleanup;
        }
        ea_ref_held = true;
    }

    if (s->base) {
        // Kept as an offset so that the found place can be located again in a copy of the block.
        int offset = int(reinterpret_cast<char *>(s->here) - bs->bh->b_data);
        error = ext4_journal_get_write_access(handle, sb, bs->bh, EXT4_JTR_NONE);
        if (error)
            goto cleanup;
        lock_buffer(bs->bh);
        if (BHDR(bs->bh)->h_refcount == cpu_to_le32(1)) {
            u32 hash = le32_to_cpu(BHDR(bs->bh)->h_hash);
            // The block is edited in place: no sharer may find it meanwhile.
            if (ea_block_cache) {
                mb_cache_entry *oe = mb_cache_entry_delete_or_get(ea_block_cache, hash, bs->bh->b_blocknr);
                // Somebody holds the cache entry and may be about to share this block, so it must
                // not change under them. The edit goes to a copy instead, as for a block that is
                // already shared.
                if (oe) {
                    mb_cache_entry_put(ea_block_cache, oe);
                    goto clone_block;
                }
            }
            error = ext4_xattr_set_entry(i, s, handle, inode, ea_inode, true);
            ext4_xattr_block_csum_set(inode, bs->bh);
            unlock_buffer(bs->bh);
            if (error == -EFSCORRUPTED)
                goto bad_block;
            if (!error) {
                // The edited entry holds the new value's EA-inode reference now.
                ea_ref_held = false;
                error = ext4_handle_dirty_metadata(handle, inode, bs->bh);
            }
            if (error)
                goto cleanup;
            goto inserted;
        }
clone_block:
        // Reached with the buffer locked, both from a shared block and from a busy cache entry.
        // The private copy that follows needs no lock.
        unlock_buffer(bs->bh);
        s->base = kmemdup(BHDR(bs->bh), bs->bh->b_size, GFP_NOFS);
        error = -ENOMEM;
        if (!s->base)
            goto cleanup;
        s->first = ENTRY(static_cast<ext4_xattr_header *>(s->base) + 1);
        // The copy took over the shared block's count, but it will start with this inode as its
        // single user.
        static_cast<ext4_xattr_header *>(s->base)->h_refcount = cpu_to_le32(1);
        s->here = ENTRY(static_cast<char *>(s->base) + offset);
        s->end = static_cast<char *>(s->base) + bs->bh->b_size;
        // The found entry's EA-inode reference belongs to the shared block, not to the copy.
        if (!s->not_found && s->here->e_value_inum) {
            ea_ino = le32_to_cpu(s->here->e_value_inum);
            error = ext4_xattr_inode_iget(inode, ea_ino, le32_to_cpu(s->here->e_hash), &tmp_inode);
            if (error)
                goto cleanup;
            // The size is noted now and the quota released near the end, once the new list has its
            // block. An error before that leaves the old charge in place.
            if (!test_bit(EXT4_STATE_LEGACY_EA_INODE, &EXT4_I(tmp_inode)->i_state_flags))
                old_ea_inode_quota = le32_to_cpu(s->here->e_value_size);
            iput(tmp_inode);
            // With the inode number cleared, ext4_xattr_set_entry() does not drop a reference that
            // belongs to the shared block. The size must be cleared with it, or the entry would
            // look like one with a local value to be removed.
            s->here->e_value_inum = {};
            s->here->e_value_size = {};
        }
    } else {
        // The zeroed memory already forms an empty, terminated list behind the header, so the new
        // entry can be inserted at its start.
        s->base = kzalloc(sb->s_blocksize, GFP_NOFS);
        error = -ENOMEM;
        if (!s->base)
            goto cleanup;
        ext4_xattr_header *h = static_cast<ext4_xattr_header *>(s->base);
        h->h_magic = cpu_to_le32(EXT4_XATTR_MAGIC);
        h->h_blocks = cpu_to_le32(1);
        h->h_refcount = cpu_to_le32(1);
        s->first = ENTRY(h + 1);
        s->here = ENTRY(h + 1);
        s->end = static_cast<char *>(s->base) + sb->s_blocksize;
    }

    error = ext4_xattr_set_entry(i, s, handle, inode, ea_inode, true);
    if (error == -EFSCORRUPTED)
        goto bad_block;
    if (error)
        goto cleanup;

inserted:
    // An update that removed the last entry needs no block: new_bh stays null, i_file_acl becomes
    // 0, and the old block is released below.
    if (!IS_LAST_ENTRY(s->first)) {
        new_bh = ext4_xattr_block_cache_find(inode, static_cast<ext4_xattr_header *>(s->base), &ce);
        if (IS_ERR(new_bh)) {
            error = int(PTR_ERR(new_bh));
            new_bh = nullptr;
            goto cleanup;
        }
        if (new_bh) {
            if (new_bh == bs->bh) {
                // The block being edited in place is its own match.
                mb_cache_entry_touch(ea_block_cache, ce);
            } else {
                u32 ref;
                // Another inode's block holds this list already: share it.
                inode_add_bytes(inode, loff_t(EXT4_C2B(EXT4_SB(sb), 1)) << sb->s_blocksize_bits);
                // The inode has already been charged for the shared block at this point, so
                // failures in this branch leave through cleanup_dquot, which takes the charge
                // back.
                error = ext4_journal_get_write_access(handle, sb, new_bh, EXT4_JTR_NONE);
                if (error)
                    goto cleanup_dquot;
                lock_buffer(new_bh);
                // The count is read under the buffer lock. The cache entry's reusable mark may be
                // out of date by now, so the limit is tested here once more.
                ref = le32_to_cpu(BHDR(new_bh)->h_refcount) + 1;
                if (ref > EXT4_XATTR_REFCOUNT_MAX) {
                    // Full meanwhile: look again.
                    unlock_buffer(new_bh);
                    inode_sub_bytes(inode, loff_t(EXT4_C2B(EXT4_SB(sb), 1)) << sb->s_blocksize_bits);
                    brelse(new_bh);
                    mb_cache_entry_put(ea_block_cache, ce);
                    ce = nullptr;
                    new_bh = nullptr;
                    goto inserted;
                }
                BHDR(new_bh)->h_refcount = cpu_to_le32(ref);
                // This sharer took the last free reference. The cache stops offering the block
                // until ext4_xattr_release_block() lowers the count again.
                if (ref == EXT4_XATTR_REFCOUNT_MAX)
                    clear_bit(MBE_REUSABLE_B, &ce->e_flags);
                ext4_xattr_block_csum_set(inode, new_bh);
                unlock_buffer(new_bh);
                error = ext4_handle_dirty_metadata(handle, inode, new_bh);
                if (error)
                    goto cleanup_dquot;
                // The shared block's entries hold their own EA-inode references: the one taken
                // for the new value is not needed.
                if (ea_inode && ea_ref_held) {
                    if (ext4_xattr_inode_update_ref(handle, ea_inode, -1))
                        ext4_warning_inode(ea_inode, "dec ref error=%d", error);
                    ea_ref_held = false;
                }
            }
            mb_cache_entry_touch(ea_block_cache, ce);
            mb_cache_entry_put(ea_block_cache, ce);
            ce = nullptr;
        } else if (bs->bh && s->base == bs->bh->b_data) {
            // The in-place block is the result: sharers may find it again.
            ext4_xattr_block_cache_insert(ea_block_cache, bs->bh);
            new_bh = bs->bh;
            // Cleanup drops new_bh and the caller drops bs->bh. As both are the same buffer here,
            // it needs a second reference.
            get_bh(new_bh);
        } else {
            unsigned long count = 1;
            // Allocation starts at the inode's own block group, which keeps the attributes near
            // the inode.
            u64 goal = ext4_group_first_block_no(sb, EXT4_I(inode)->i_block_group);
            u64 block = ext4_new_meta_blocks(handle, inode, goal, 0, &count, &error);
            if (error)
                goto cleanup;
            new_bh = bdev_getblk(sb->s_bdev, block, unsigned(sb->s_blocksize), GFP_NOFS);
            if (!new_bh) {
                error = -ENOMEM;
getblk_failed:
                ext4_free_blocks(handle, inode, nullptr, block, 1, EXT4_FREE_BLOCKS_METADATA);
                goto cleanup;
            }
            // The new block is a further holder of each EA inode it names, including those copied
            // from the shared block. The entry being replaced was cleared in the copy, so its old
            // inode is not counted.
            error = ext4_xattr_inode_inc_ref_all(handle, inode, ENTRY(static_cast<ext4_xattr_header *>(s->base) + 1));
            if (error) {
                brelse(new_bh);
                new_bh = nullptr;
                goto getblk_failed;
            }
            // The new block's entries now hold one reference each: the one taken for the new
            // value goes.
            if (ea_inode && ea_ref_held) {
                if (ext4_xattr_inode_update_ref(handle, ea_inode, -1))
                    ext4_warning_inode(ea_inode, "dec ref error=%d", error);
                ea_ref_held = false;
            }
            lock_buffer(new_bh);
            // Create access suits a block whose old contents do not matter, as all of it is
            // overwritten below.
            error = ext4_journal_get_create_access(handle, sb, new_bh, EXT4_JTR_NONE);
            if (error) {
                unlock_buffer(new_bh);
                error = -EIO;
                brelse(new_bh);
                new_bh = nullptr;
                goto getblk_failed;
            }
            memcpy(new_bh->b_data, s->base, new_bh->b_size);
            // Computed after the copy and not before, since the checksum includes the new block's
            // number.
            ext4_xattr_block_csum_set(inode, new_bh);
            set_buffer_uptodate(new_bh);
            unlock_buffer(new_bh);
            ext4_xattr_block_cache_insert(ea_block_cache, new_bh);
            error = ext4_handle_dirty_metadata(handle, inode, new_bh);
            if (error)
                goto cleanup;
        }
    }

    if (old_ea_inode_quota)
        ext4_xattr_inode_free_quota(inode, nullptr, old_ea_inode_quota);

    EXT4_I(inode)->i_file_acl = new_bh ? new_bh->b_blocknr : 0;
    // True when the list moved to another block or became empty. The release comes after
    // i_file_acl has changed, so the inode does not point to a block that may just have been
    // freed.
    if (bs->bh && bs->bh != new_bh) {
        ext4_xattr_inode_array *ea_inode_array = nullptr;
        ext4_xattr_release_block(handle, inode, bs->bh, &ea_inode_array, 0);
        ext4_xattr_inode_array_free(ea_inode_array);
    }
    error = 0;

cleanup:
    if (ea_inode) {
        // Undoes the reference and charge for the new value if the update failed before an entry
        // took them over. Once ea_ref_held is false, the reference has been handed on or dropped
        // already.
        if (error && ea_ref_held) {
            int error2 = ext4_xattr_inode_update_ref(handle, ea_inode, -1);
            if (error2)
                ext4_warning_inode(ea_inode, "dec ref error=%d", error2);
            ext4_xattr_inode_free_quota(inode, ea_inode, i->value_len);
        }
        iput(ea_inode);
    }
    if (ce)
        mb_cache_entry_put(ea_block_cache, ce);
    brelse(new_bh);
    // base is heap memory unless it still points into the caller's buffer, which must not be freed
    // here.
    if (!(bs->bh && s->base == bs->bh->b_data))
        kfree(s->base);
    return error;

cleanup_dquot:
    inode_sub_bytes(inode, loff_t(EXT4_C2B(EXT4_SB(sb), 1)) << sb->s_blocksize_bits);
    goto cleanup;

bad_block:
    ext4_error_inode(inode, __func__, __LINE__, 0, "bad block %llu", (unsigned long long)EXT4_I(inode)->i_file_acl);
    goto cleanup;
}

// ---- Policy ------------------------------------------------------------------------------------------------

static bool ext4_xattr_value_same(ext4_xattr_search *s, ext4_xattr_info *i)
{
    // A value in an EA inode is not read for the comparison and counts as different, so setting it
    // again does the full update. The lengths are compared first, which also bounds the memcmp().
    if (s->not_found || s->here->e_value_inum || le32_to_cpu(s->here->e_value_size) != i->value_len ||
        i->value == EXT4_ZERO_XATTR_VALUE)
        return false;
    void *value = static_cast<char *>(s->base) + le16_to_cpu(s->here->e_value_offs);
    return !memcmp(value, i->value, i->value_len);
}

// An upper bound of the journal credits for one update. Without EA inodes it is 7, plus the
// inline-data part. With them, blocks of 4096 bytes and a 10000-byte value, blocks is 3 and 4 + 3
// * 4 = 16 is added; unless the attribute is known to be new, a further 4 + 2 * 17 = 38 brings the
// sum to 61.
int __ext4_xattr_set_credits(super_block *sb, inode *inode, buffer_head *block_bh, size_t value_len, bool is_create)
{
    // Inode, old block's refcount, new block with its bitmap and descriptor, the old block's
    // bitmap and descriptor.
    int credits = 7;
    // An inode with inline data may have to move that data out to a block to make room.
    if (inode && (EXT4_I(inode)->i_flags & EXT4_INLINE_DATA_FL))
        credits += ext4_chunk_trans_blocks(inode, 1) + 1;
    if (!ext4_has_feature_ea_inode(sb))
        return credits;
    // The new EA inode, its inode bitmap, block bitmap and descriptor; its data blocks each with
    // their bitmap and descriptor.
    size_t blocks = (value_len + sb->s_blocksize - 1) >> sb->s_blocksize_bits;
    credits += 4 + 3 * int(blocks + 1);
    // The old EA inode being dropped.
    if (!is_create)
        credits += 4 + 2 * int((XATTR_SIZE_MAX >> sb->s_blocksize_bits) + 1);
    // Entries of the block that is copied take one reference each.
    if (block_bh)
        for (ext4_xattr_entry *e = BFIRST(block_bh); !IS_LAST_ENTRY(e); e = EXT4_XATTR_NEXT(e))
            if (e->e_value_inum)
                credits++;
    return credits;
}

int ext4_xattr_set_handle(ext4_handle *handle, inode *inode, int name_index, const char *name, const void *value,
                          size_t value_len, int flags)
{
    // Sets, replaces or removes (null value) one attribute within a running handle. Both places
    // are searched, the flags are checked against the result, and the value goes to the inode
    // slot, else to the block, else to an EA inode. On success the attribute is left in just one
    // of the places.
    ext4_xattr_info i = {};
    i.name_index = name_index;
    i.name = name;
    i.value = value;
    i.value_len = value_len;
    struct ext4_xattr_ibody_find is = {};
    struct ext4_xattr_block_find bs = {};
    // Must be preset, because the find functions can return early without touching it, and zero
    // would mean that the entry was found.
    is.s.not_found = -ENODATA;
    bs.s.not_found = -ENODATA;
    int no_expand;
    int error;
    bool stored = false;

    if (!name)
        return -EINVAL;
    if (strlen(name) > 255)
        return -ERANGE;

    ext4_inode_info *ei = EXT4_I(inode);
    down_write(&ei->xattr_sem);
    // no_expand keeps the bit's earlier state. While the bit is set the slot's extra area is not
    // to grow, which would shift the entries that is.s points to. Cleanup clears the bit if it was
    // clear before.
    no_expand = test_and_set_bit(EXT4_STATE_NO_EXPAND, &ei->i_state_flags);

    // The handle may have been started by a caller with its own estimate, or the block may have
    // changed since the estimate. The need is worked out again under the lock, and too small a
    // handle is refused before anything is changed.
    if (ext4_handle_valid(handle)) {
        buffer_head *bh = ext4_xattr_get_block(inode);
        if (IS_ERR(bh)) {
            error = int(PTR_ERR(bh));
            goto cleanup;
        }
        int credits = __ext4_xattr_set_credits(inode->i_sb, inode, bh, value_len, flags & XATTR_CREATE_ONLY);
        brelse(bh);
        if (jbd2_handle_buffer_credits(handle) < credits) {
            error = -ENOSPC;
            goto cleanup;
        }
    }

    error = ext4_reserve_inode_write(handle, inode, &is.iloc);
    if (error)
        goto cleanup;
    // The slot of a new inode may still hold bytes of an earlier one. It is cleared once, before
    // the search below looks into it.
    if (test_bit(EXT4_STATE_NEW, &ei->i_state_flags)) {
        memset(ext4_raw_inode(&is.iloc), 0, EXT4_SB(inode->i_sb)->s_inode_size);
        clear_bit(EXT4_STATE_NEW, &ei->i_state_flags);
    }

    error = ext4_xattr_ibody_find(inode, &i, &is);
    if (error)
        goto cleanup;
    // The block is read only when the slot does not have the name. So after a hit in the slot bs
    // is still empty, which the -ENOSPC path below has to make up for.
    if (is.s.not_found)
        error = ext4_xattr_block_find(inode, &i, &bs);
    if (error)
        goto cleanup;
    // The name exists nowhere: replacing fails with -ENODATA, and removing succeeds without doing
    // anything. If it exists, create-only fails with -EEXIST.
    if (is.s.not_found && bs.s.not_found) {
        error = -ENODATA;
        if (flags & XATTR_REPLACE_ONLY)
            goto cleanup;
        error = 0;
        if (!value)
            goto cleanup;
    } else {
        error = -EEXIST;
        if (flags & XATTR_CREATE_ONLY)
            goto cleanup;
    }

    stored = true;
    if (!value) {
        if (!is.s.not_found)
            error = ext4_xattr_ibody_set(handle, inode, &i, &is);
        else if (!bs.s.not_found)
            error = ext4_xattr_block_set(handle, inode, &i, &bs);
    } else {
        error = 0;
        // Setting the current value changes nothing.
        if (!is.s.not_found && ext4_xattr_value_same(&is.s, &i))
            goto cleanup;
        if (!bs.s.not_found && ext4_xattr_value_same(&bs.s, &i))
            goto cleanup;
        // A value that would not fit even into an otherwise empty block goes to an EA inode at
        // once, without first trying the two lists.
        if (ext4_has_feature_ea_inode(inode->i_sb) &&
            EXT4_XATTR_SIZE(u32(i.value_len)) > inode->i_sb->s_blocksize - EXT4_XATTR_BLOCK_OVERHEAD)
            i.in_inode = true;
retry_inode:
        error = ext4_xattr_ibody_set(handle, inode, &i, &is);
        // The new value fitted into the slot while the old one is in the block. The block's copy
        // is removed, or the name would exist twice.
        if (!error && !bs.s.not_found) {
            i.value = nullptr;
            error = ext4_xattr_block_set(handle, inode, &i, &bs);
        } else if (error == -ENOSPC) {
            // The name was found in the slot, so the block has not been searched yet. Its place
            // there is needed before the value can be stored in it.
            if (ei->i_file_acl && !bs.s.base) {
                brelse(bs.bh);
                bs.bh = nullptr;
                error = ext4_xattr_block_find(inode, &i, &bs);
                if (error)
                    goto cleanup;
            }
            error = ext4_xattr_block_set(handle, inode, &i, &bs);
            // The value moved to the block, so the slot's old copy goes. The new copy is written
            // first, and a failure to store it leaves the old one in place.
            if (!error && !is.s.not_found) {
                i.value = nullptr;
                error = ext4_xattr_ibody_set(handle, inode, &i, &is);
            } else if (error == -ENOSPC && ext4_has_feature_ea_inode(inode->i_sb) && i.value_len && !i.in_inode) {
                i.in_inode = true;
                goto retry_inode;
            }
        }
    }
    if (!error) {
        ext4_super_block *es = EXT4_SB(inode->i_sb)->s_es;
        // The first attribute on the file system sets the feature bit in the superblock. If write
        // access to it is refused, the bit stays unset and the update still counts as done.
        if (!ext4_has_compat(inode->i_sb, EXT4_FEATURE_COMPAT_EXT_ATTR) &&
            !ext4_journal_get_write_access(handle, inode->i_sb, EXT4_SB(inode->i_sb)->s_sbh, EXT4_JTR_NONE)) {
            lock_buffer(EXT4_SB(inode->i_sb)->s_sbh);
            es->s_feature_compat |= cpu_to_le32(EXT4_FEATURE_COMPAT_EXT_ATTR);
            ext4_superblock_csum_set(inode->i_sb);
            unlock_buffer(EXT4_SB(inode->i_sb)->s_sbh);
            ext4_handle_dirty_metadata(handle, nullptr, EXT4_SB(inode->i_sb)->s_sbh);
        }
        inode_set_ctime_current(inode);
        inode_maybe_inc_iversion(inode, true);
        // A removal may have made room in the slot, so growing the extra area is allowed again
        // even if it was blocked before this call.
        if (!value)
            no_expand = 0;
        error = ext4_mark_iloc_dirty(handle, inode, &is.iloc);
        // ext4_mark_iloc_dirty() has used up the buffer reference; without this line cleanup would
        // drop it a second time.
        is.iloc.bh = nullptr;
        if (ext4_inode_needs_sync(inode))
            ext4_handle_sync(handle);
    }

cleanup:
    // A changed attribute list is not among the records of a fast commit.
    if (stored)
        ext4_fc_mark_ineligible(inode->i_sb, EXT4_FC_REASON_XATTR, handle);
    brelse(is.iloc.bh);
    brelse(bs.bh);
    if (no_expand == 0)
        clear_bit(EXT4_STATE_NO_EXPAND, &ei->i_state_flags);
    up_write(&ei->xattr_sem);
    return error;
}

// Works out the credits before a handle exists. The lock protects the walk over the block's
// entries, but the result can be outdated once it is released; ext4_xattr_set_handle() checks
// again for that reason.
int ext4_xattr_set_credits(inode *inode, size_t value_len, bool is_create, int *credits)
{
    *credits = 0;
    // Without a journal there is nothing to reserve, and the block need not be read.
    if (!EXT4_SB(inode->i_sb)->s_journal)
        return 0;
    down_read(&EXT4_I(inode)->xattr_sem);
    buffer_head *bh = ext4_xattr_get_block(inode);
    if (IS_ERR(bh)) {
        up_read(&EXT4_I(inode)->xattr_sem);
        return int(PTR_ERR(bh));
    }
    *credits = __ext4_xattr_set_credits(inode->i_sb, inode, bh, value_len, is_create);
    brelse(bh);
    up_read(&EXT4_I(inode)->xattr_sem);
    return 0;
}

// Runs one update in a transaction of its own: estimate, start, set, stop. On -ENOSPC it starts
// over as long as ext4_should_retry_alloc() allows it.
int ext4_xattr_set(inode *inode, int name_index, const char *name, const void *value, size_t value_len, int flags)
{
    super_block *sb = inode->i_sb;
    int retries = 0;
    int credits;
    int error = ext4_emergency_state(sb);
    if (error)
        return error;
retry:
    // Estimated anew for each attempt, since the block may have changed between them.
    error = ext4_xattr_set_credits(inode, value_len, flags & XATTR_CREATE_ONLY, &credits);
    if (error)
        return error;
    {
        // Replacing or removing the last user of a shared block releases it: a revoke record.
        ext4_handle *handle = __ext4_journal_start_sb(inode, sb, __LINE__, EXT4_HT_XATTR, credits, 0,
                                                      ext4_trans_default_revoke_credits(sb));
        if (IS_ERR(handle))
            return int(PTR_ERR(handle));
        error = ext4_xattr_set_handle(handle, inode, name_index, name, value, value_len, flags);
        ext4_fc_mark_ineligible(sb, EXT4_FC_REASON_XATTR, handle);
        // The handle is stopped whatever the result, and before a retry, so that an attempt does
        // not begin inside the previous one's handle.
        int error2 = ext4_journal_stop(handle);
        if (error == -ENOSPC && ext4_should_retry_alloc(sb, &retries))
            goto retry;
        // The error of the update itself takes precedence over that of stopping the handle.
        if (!error)
            error = error2;
    }
    return error;
}

// ---- Deleting an inode's attributes --------------------------------------------------------------------

int ext4_xattr_delete_inode(ext4_handle *handle, inode *inode, ext4_xattr_inode_array **ea_inode_array,
                            int extra_credits)
{
    // Gives up what the attributes of a dying inode hold: the references of EA inodes named in the
    // slot, the quota of those named in the block, and the inode's use of the block. The EA inodes
    // are collected in *ea_inode_array for the caller.
    buffer_head *bh = nullptr;
    ext4_iloc iloc = {};
    ext4_inode_info *ei = EXT4_I(inode);
    int error = __ext4_journal_ensure_credits(handle, extra_credits, extra_credits, int(EXT4_SB(inode->i_sb)->s_cluster_ratio));
    // Only a negative result is a failure here; other values mean that the handle can be used.
    if (error < 0) {
        ext4_error_inode_err(inode, __func__, __LINE__, 0, -error, "ensure credits (error %d)", error);
        goto cleanup;
    }
    // Local values in the slot vanish together with the inode. Just entries that name EA inodes
    // need work, and these require the feature.
    if (ext4_has_feature_ea_inode(inode->i_sb) && test_bit(EXT4_STATE_XATTR, &ei->i_state_flags)) {
        error = ext4_get_inode_loc(inode, &iloc);
        if (error) {
            ext4_error_inode_err(inode, __func__, __LINE__, 0, -error, "inode loc (error %d)", error);
            goto cleanup;
        }
        error = ext4_journal_get_write_access(handle, inode->i_sb, iloc.bh, EXT4_JTR_NONE);
        if (error) {
            ext4_error_inode_err(inode, __func__, __LINE__, 0, -error, "write access (error %d)", error);
            goto cleanup;
        }
        ext4_xattr_ibody_header *header = IHDR(inode, ext4_raw_inode(&iloc));
        if (header->h_magic == cpu_to_le32(EXT4_XATTR_MAGIC))
            ext4_xattr_inode_dec_ref_all(handle, inode, iloc.bh, IFIRST(header), false, ea_inode_array, extra_credits,
                                         false);
    }
    if (ei->i_file_acl) {
        bh = ext4_sb_bread(inode->i_sb, ei->i_file_acl, REQ_PRIO);
        if (IS_ERR(bh)) {
            error = int(PTR_ERR(bh));
            if (error == -EIO)
                ext4_error_inode_err(inode, __func__, __LINE__, ei->i_file_acl, EIO, "block %llu read error",
                                     (unsigned long long)ei->i_file_acl);
            // Cleared so that the brelse() at the end does not receive an error pointer.
            bh = nullptr;
            goto cleanup;
        }
        error = ext4_xattr_check_block(inode, bh);
        if (error)
            goto cleanup;
        if (ext4_has_feature_ea_inode(inode->i_sb)) {
            // The quota is charged to each inode that uses the block, so it is returned here for
            // this inode even if others go on sharing the block. It has to happen before the
            // release below, which may free the block with its entries.
            for (ext4_xattr_entry *entry = BFIRST(bh); !IS_LAST_ENTRY(entry); entry = EXT4_XATTR_NEXT(entry)) {
                if (!entry->e_value_inum)
                    continue;
                struct inode *ea_inode;
                // An EA inode that cannot be read is passed over, so one bad entry does not keep
                // the remaining ones and the block from being released.
                if (ext4_xattr_inode_iget(inode, le32_to_cpu(entry->e_value_inum), le32_to_cpu(entry->e_hash), &ea_inode))
                    continue;
                ext4_xattr_inode_free_quota(inode, ea_inode, le32_to_cpu(entry->e_value_size));
                iput(ea_inode);
            }
        }
        ext4_xattr_release_block(handle, inode, bh, ea_inode_array, extra_credits);
        // The release does not touch the pointer, so it is cleared here and the inode written, or
        // the inode would go on naming a block it has given up.
        ei->i_file_acl = 0;
        error = ext4_mark_inode_dirty(handle, inode);
        if (error) {
            ext4_error_inode_err(inode, __func__, __LINE__, 0, -error, "mark inode dirty (error %d)", error);
            goto cleanup;
        }
    }
    error = 0;
cleanup:
    brelse(iloc.bh);
    brelse(bh);
    return error;
}

// ---- Growing the extra area -----------------------------------------------------------------------------

// Moves one entry of the in-inode list into the block.
static int ext4_xattr_move_to_block(ext4_handle *handle, inode *inode, ext4_inode *raw_inode, ext4_xattr_entry *entry)
{
    struct ext4_xattr_ibody_find *is = nullptr;
    struct ext4_xattr_block_find *bs = nullptr;
    char *buffer = nullptr, *b_entry_name = nullptr;
    // Value and name are copied to memory of their own, stored in the block, and then removed from
    // the slot. Removal shifts the slot's entries, so entry must not be used after this function
    // returns.
    size_t value_size = le32_to_cpu(entry->e_value_size);
    ext4_xattr_info i = {};
    int error;

    is = static_cast<struct ext4_xattr_ibody_find *>(kzalloc(sizeof(*is), GFP_NOFS));
    bs = static_cast<struct ext4_xattr_block_find *>(kzalloc(sizeof(*bs), GFP_NOFS));
    b_entry_name = static_cast<char *>(kmalloc(entry->e_name_len + 1, GFP_NOFS));
    error = -ENOMEM;
    if (!is || !bs || !b_entry_name)
        goto out;
    // Same preset as in ext4_xattr_set_handle(): zero would claim a found entry.
    is->s.not_found = -ENODATA;
    bs->s.not_found = -ENODATA;
    is->iloc.bh = nullptr;
    bs->bh = nullptr;

    if (entry->e_value_inum) {
        buffer = static_cast<char *>(kvmalloc(value_size, GFP_NOFS));
        if (!buffer)
            goto out;
        error = ext4_xattr_inode_get(inode, entry, buffer, value_size);
        if (error)
            goto out;
    } else {
        size_t value_offs = le16_to_cpu(entry->e_value_offs);
        // An empty value still gets one byte, because a null i.value means removal in the
        // functions called below.
        buffer = static_cast<char *>(kvmalloc(value_size ? value_size : 1, GFP_NOFS));
        if (!buffer)
            goto out;
        memcpy(buffer, reinterpret_cast<char *>(IFIRST(IHDR(inode, raw_inode))) + value_offs, value_size);
    }
    memcpy(b_entry_name, entry->e_name, entry->e_name_len);
    // The stored name has no terminator, while the search and the insertion take its length with
    // strlen().
    b_entry_name[entry->e_name_len] = 0;
    i.name_index = entry->e_name_index;
    i.name = b_entry_name;
    i.value = buffer;
    i.value_len = value_size;

    error = ext4_get_inode_loc(inode, &is->iloc);
    if (error)
        goto out;
    error = ext4_xattr_ibody_find(inode, &i, is);
    if (error)
        goto out;
    i.value = buffer;
    error = ext4_xattr_block_find(inode, &i, bs);
    if (error)
        goto out;
    // The value moves to the block; its EA inode (when it has one) keeps the value.
    i.in_inode = bool(entry->e_value_inum);
    // The block is written before the slot is changed. If it has no room, the attribute is still
    // complete in the slot.
    error = ext4_xattr_block_set(handle, inode, &i, bs);
    if (error)
        goto out;
    // A null value turns the second call into the removal of the slot's entry, which is found
    // through the search done above.
    i.value = nullptr;
    i.value_len = 0;
    i.in_inode = false;
    error = ext4_xattr_ibody_set(handle, inode, &i, is);
out:
    kfree(b_entry_name);
    kvfree(buffer);
    if (is)
        brelse(is->iloc.bh);
    if (bs)
        brelse(bs->bh);
    kfree(is);
    kfree(bs);
    return error;
}

static int ext4_xattr_make_inode_space(ext4_handle *handle, inode *inode, ext4_inode *raw_inode, int isize_diff,
                                       size_t ifree, size_t bfree, int *total_ino)
{
    ext4_xattr_ibody_header *header = IHDR(inode, raw_inode);
    // Moves one entry per round until the slot has isize_diff free bytes. ifree and bfree are kept
    // up to date by calculation and are not measured again.
    while (ifree < size_t(isize_diff)) {
        ext4_xattr_entry *small_entry = nullptr, *entry = nullptr, *last;
        unsigned int entry_size, total_size, min_total_size = ~0u;
        last = IFIRST(header);
        for (; !IS_LAST_ENTRY(last); last = EXT4_XATTR_NEXT(last)) {
            // The inline data stays where it is.
            if (last->e_name_index == EXT4_XATTR_INDEX_SYSTEM && last->e_name_len == 4 &&
                !memcmp(last->e_name, "data", 4))
                continue;
            total_size = EXT4_XATTR_LEN(last->e_name_len);
            if (!last->e_value_inum)
                total_size += EXT4_XATTR_SIZE(le32_to_cpu(last->e_value_size));
            // Prefers the smallest entry that closes the gap alone, else takes the last one seen
            // that fits the block. With 32 bytes needed, 4 free and entries of 24, 28 and 40, the
            // 24 falls short (28 < 32), and 28 is chosen over 40.
            if (total_size <= bfree && total_size < min_total_size) {
                if (total_size + ifree < size_t(isize_diff)) {
                    small_entry = last;
                } else {
                    entry = last;
                    min_total_size = total_size;
                }
            }
        }
        if (!entry) {
            if (!small_entry)
                return -ENOSPC;
            entry = small_entry;
        }
        // The sizes are taken before the move, which overwrites the memory that entry points to.
        entry_size = EXT4_XATTR_LEN(entry->e_name_len);
        total_size = entry_size;
        if (!entry->e_value_inum)
            total_size += EXT4_XATTR_SIZE(le32_to_cpu(entry->e_value_size));
        int error = ext4_xattr_move_to_block(handle, inode, raw_inode, entry);
        if (error)
            return error;
        *total_ino -= int(entry_size);
        // The slot gains the entry and its local value, and the block loses as much. *total_ino
        // shrinks by the entry alone, since it measures the header and list to be shifted, and
        // values are not part of that.
        ifree += total_size;
        bfree -= total_size;
    }
    return 0;
}

// The values stay at the end of the slot while the list moves up, so their offsets from the first
// entry shrink. Growing the extra area from 28 to 32 gives a shift of -4, and offset 84 becomes
// 80. Offsets are changed first, as the walk needs the list at its old place.
static void ext4_xattr_shift_entries(ext4_xattr_entry *entry, int value_offs_shift, void *to, void *from, size_t n)
{
    ext4_xattr_entry *last = entry;
    for (; !IS_LAST_ENTRY(last); last = EXT4_XATTR_NEXT(last))
        if (!last->e_value_inum && last->e_value_size)
            last->e_value_offs = cpu_to_le16(u16(le16_to_cpu(last->e_value_offs) + value_offs_shift));
    memmove(to, from, n);
}

// Grows the extra area of the inode slot by shifting the attribute list towards the values. If the
// gap in the slot is too small, entries are first moved to the block. When the wanted size cannot
// be reached, the superblock's minimum is tried once.
int ext4_expand_extra_isize_ea(inode *inode, int new_extra_isize, ext4_inode *raw_inode, ext4_handle *handle)
{
    static unsigned int mnt_count;
    ext4_xattr_ibody_header *header;
    ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    size_t min_offs;
    size_t ifree, bfree;
    int total_ino;
    void *base, *end;
    int error = 0, tried_min_extra_isize = 0;
    int s_min_extra_isize = le16_to_cpu(sbi->s_es->s_min_extra_isize);
    int isize_diff;

retry:
    isize_diff = new_extra_isize - EXT4_I(inode)->i_extra_isize;
    // Also ends a retry with success when the slot already has the smaller size.
    if (EXT4_I(inode)->i_extra_isize >= new_extra_isize)
        return 0;
    header = IHDR(inode, raw_inode);
    base = IFIRST(header);
    end = ITAIL(inode, raw_inode);
    min_offs = size_t(static_cast<char *>(end) - static_cast<char *>(base));
    // Counts the header and terminator; ext4_xattr_free_space() adds the entries. One 20-byte
    // entry gives 4 + 4 + 20 = 28 bytes to shift.
    total_ino = sizeof(ext4_xattr_ibody_header) + sizeof(u32);
    // Without attributes in the slot there is nothing to move.
    if (!test_bit(EXT4_STATE_XATTR, &EXT4_I(inode)->i_state_flags) || header->h_magic != cpu_to_le32(EXT4_XATTR_MAGIC)) {
        memset(reinterpret_cast<char *>(raw_inode) + EXT4_GOOD_OLD_INODE_SIZE + EXT4_I(inode)->i_extra_isize, 0,
               size_t(isize_diff));
        EXT4_I(inode)->i_extra_isize = u16(new_extra_isize);
        return 0;
    }
    error = xattr_check_inode(inode, header, end);
    if (error)
        goto cleanup;
    // min_offs holds the area's length on entry, as that function requires. If the gap covers the
    // growth, no entry has to leave the slot.
    ifree = ext4_xattr_free_space(IFIRST(header), &min_offs, base, &total_ino);
    if (ifree >= size_t(isize_diff))
        goto shift;

    if (EXT4_I(inode)->i_file_acl) {
        buffer_head *bh = ext4_sb_bread(inode->i_sb, EXT4_I(inode)->i_file_acl, REQ_PRIO);
        if (IS_ERR(bh)) {
            error = int(PTR_ERR(bh));
            goto cleanup;
        }
        error = ext4_xattr_check_block(inode, bh);
        if (error) {
            brelse(bh);
            goto cleanup;
        }
        // base, end and min_offs now describe the block and no longer the slot. The slot is
        // reached through header from here on.
        base = BHDR(bh);
        end = bh->b_data + bh->b_size;
        min_offs = size_t(static_cast<char *>(end) - static_cast<char *>(base));
        bfree = ext4_xattr_free_space(BFIRST(bh), &min_offs, base, nullptr);
        brelse(bh);
        // Even both gaps together would not do, so no entry is moved. tried_min_extra_isize limits
        // the fallback to one round.
        if (bfree + ifree < size_t(isize_diff)) {
            if (!tried_min_extra_isize && s_min_extra_isize) {
                tried_min_extra_isize++;
                new_extra_isize = s_min_extra_isize;
                goto retry;
            }
            error = -ENOSPC;
            goto cleanup;
        }
    } else {
        bfree = inode->i_sb->s_blocksize;
    }

    error = ext4_xattr_make_inode_space(handle, inode, raw_inode, isize_diff, ifree, bfree, &total_ino);
    if (error) {
        // Entries moved in the first attempt stay in the block. The retry measures the slot again
        // and so counts the space they left.
        if (error == -ENOSPC && !tried_min_extra_isize && s_min_extra_isize) {
            tried_min_extra_isize++;
            new_extra_isize = s_min_extra_isize;
            goto retry;
        }
        goto cleanup;
    }
shift:
    ext4_xattr_shift_entries(IFIRST(header), EXT4_I(inode)->i_extra_isize - new_extra_isize,
                             reinterpret_cast<char *>(raw_inode) + EXT4_GOOD_OLD_INODE_SIZE + new_extra_isize,
                             header, size_t(total_ino));
    // Stored after the shift, because IHDR() finds the list through this field.
    EXT4_I(inode)->i_extra_isize = u16(new_extra_isize);
    return 0;

cleanup:
    // Limits the warning: it is given again only when the superblock's mount count differs from
    // the one remembered at the last warning.
    if (error && mnt_count != le16_to_cpu(sbi->s_es->s_mnt_count)) {
        ext4_warning(inode->i_sb, "Unable to expand inode %llu. Delete some EAs or run e2fsck.",
                     (unsigned long long)inode->i_ino);
        mnt_count = le16_to_cpu(sbi->s_es->s_mnt_count);
    }
    return error;
}

} // namespace vorel
