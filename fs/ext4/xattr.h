// ext4 extended attributes: the in-inode and block formats, lookup, listing and update, the
// handlers of the "user.", "trusted." and "gnu." name spaces, and the inodes that hold large
// values (EA inodes).
#pragma once

#include "ext4.h"

#include <vorel/xattr.h>

namespace vorel {

struct dentry;
struct mb_cache;

// Name indexes: the one-byte prefix selector stored with each entry.
constexpr int EXT4_XATTR_INDEX_USER = 1;
constexpr int EXT4_XATTR_INDEX_POSIX_ACL_ACCESS = 2;
constexpr int EXT4_XATTR_INDEX_POSIX_ACL_DEFAULT = 3;
constexpr int EXT4_XATTR_INDEX_TRUSTED = 4;
constexpr int EXT4_XATTR_INDEX_SECURITY = 6; // kept and found by index; no handler serves it
constexpr int EXT4_XATTR_INDEX_SYSTEM = 7;   // system attributes (the inline-data attribute "data")
constexpr int EXT4_XATTR_INDEX_HURD = 10;
constexpr int EXT4_XATTR_INDEX_MAX = 10;

// ---- On-disk formats ----------------------------------------------------------------------------

// The attribute block's header.
struct ext4_xattr_header {
    le32 h_magic;
    le32 h_refcount; // inodes whose i_file_acl names the block
    le32 h_blocks;   // always 1
    le32 h_hash;     // 0: never shared
    le32 h_checksum;
    le32 h_reserved[3];
};
static_assert(sizeof(ext4_xattr_header) == 32, "the entries start at byte 32");

// The in-inode area's header.
struct ext4_xattr_ibody_header {
    le32 h_magic;
};

struct ext4_xattr_entry {
    u8 e_name_len;
    u8 e_name_index;
    le16 e_value_offs;
    le32 e_value_inum;
    le32 e_value_size;
    le32 e_hash;
    char e_name[];
};
static_assert(sizeof(ext4_xattr_entry) == 16, "an entry's fixed part is 16 bytes");

constexpr u32 EXT4_XATTR_PAD = 4;
constexpr u32 EXT4_XATTR_ROUND = EXT4_XATTR_PAD - 1;
constexpr u32 EXT4_XATTR_REFCOUNT_MAX = 1024;
constexpr u32 EXT4_XATTR_SIZE_MAX = 1u << 24;
// A block list keeps at least this many bytes free for entries (with the EA-inode feature).
constexpr u32 EXT4_XATTR_MIN_LARGE_EA_SIZE(u32 blocksize) { return blocksize / 8 < 1024 ? blocksize / 8 : 1024; }

inline constexpr u32 EXT4_XATTR_LEN(u32 name_len) { return (name_len + EXT4_XATTR_ROUND + sizeof(ext4_xattr_entry)) & ~EXT4_XATTR_ROUND; }
inline constexpr u32 EXT4_XATTR_SIZE(u32 size) { return (size + EXT4_XATTR_ROUND) & ~EXT4_XATTR_ROUND; }
inline ext4_xattr_entry *EXT4_XATTR_NEXT(ext4_xattr_entry *e)
{
    return reinterpret_cast<ext4_xattr_entry *>(reinterpret_cast<char *>(e) + EXT4_XATTR_LEN(e->e_name_len));
}
inline bool IS_LAST_ENTRY(const ext4_xattr_entry *e) { return *reinterpret_cast<const u32 *>(e) == 0; }

// The value for ext4_xattr_info::value meaning "value_len zero bytes".
#define EXT4_ZERO_XATTR_VALUE (reinterpret_cast<const void *>(-1))

// ---- In-memory records ----------------------------------------------------------------------------

// One update request.
struct ext4_xattr_info {
    const char *name;
    const void *value; // null: removal
    size_t value_len;
    int name_index;
    bool in_inode; // the value goes into an EA inode
};

// One attribute list being searched or edited.
struct ext4_xattr_search {
    ext4_xattr_entry *first;
    void *base;
    void *end;
    ext4_xattr_entry *here;
    int not_found; // 0 when found, -ENODATA otherwise
};

struct ext4_xattr_ibody_find {
    ext4_xattr_search s;
    ext4_iloc iloc;
};

struct ext4_xattr_block_find {
    ext4_xattr_search s;
    buffer_head *bh;
};

// EA inodes whose release waits until the caller's handle work is done.
struct ext4_xattr_inode_array {
    unsigned int count;
    inode *inodes[];
};

// ---- Handlers ------------------------------------------------------------------------------------------

extern const xattr_handler ext4_xattr_user_handler;
extern const xattr_handler ext4_xattr_trusted_handler;
extern const xattr_handler ext4_xattr_hurd_handler;
// The mounted volume's handler list (the super block's s_xattr): user, trusted, Hurd, end.
extern const xattr_handler *const ext4_xattr_handlers[];
// The handler serving a name index on this volume (the VFS ACL handlers for 2 and 3, the
// super block's handlers by prefix otherwise), or null.
const xattr_handler *ext4_xattr_handler(super_block *sb, int name_index);

// ---- Lookup and listing ---------------------------------------------------------------------------------

// The value's size, or -ENODATA, -ERANGE (buffer too small, name over 255 bytes), -EIO ...
int ext4_xattr_get(inode *inode, int name_index, const char *name, void *buffer, size_t buffer_size);
int ext4_xattr_ibody_get(inode *inode, int name_index, const char *name, void *buffer, size_t buffer_size);
ssize_t ext4_listxattr(dentry *dentry, char *buffer, size_t buffer_size);
int ext4_xattr_ibody_find(inode *inode, ext4_xattr_info *i, struct ext4_xattr_ibody_find *is);
int ext4_xattr_block_find(inode *inode, ext4_xattr_info *i, struct ext4_xattr_block_find *bs);
// The checked attribute block, null when the inode has none, or an error pointer.
buffer_head *ext4_xattr_get_block(inode *inode);

int __ext4_xattr_check_block(inode *inode, buffer_head *bh, const char *function, unsigned int line);
#define ext4_xattr_check_block(inode, bh) ::vorel::__ext4_xattr_check_block(inode, bh, __func__, __LINE__)
int __xattr_check_inode(inode *inode, ext4_xattr_ibody_header *header, void *end, const char *function,
                        unsigned int line);
#define xattr_check_inode(inode, header, end) ::vorel::__xattr_check_inode(inode, header, end, __func__, __LINE__)

// ---- Hashes and checksums -----------------------------------------------------------------------------

le32 ext4_xattr_hash_entry(const char *name, size_t name_len, const le32 *value, size_t value_count);
le32 ext4_xattr_hash_entry_signed(const char *name, size_t name_len, const le32 *value, size_t value_count);
void ext4_xattr_rehash(ext4_xattr_header *header);
le32 ext4_xattr_block_csum(inode *inode, u64 block_nr, ext4_xattr_header *hdr);
void ext4_xattr_block_csum_set(inode *inode, buffer_head *bh);
// Free bytes of a list: *min_offs is lowered to the lowest local value offset; *total (when
// given) gets the sum of the entry lengths added.
size_t ext4_xattr_free_space(ext4_xattr_entry *last, size_t *min_offs, void *base, int *total);

// ---- Update -----------------------------------------------------------------------------------------------

// flags: XATTR_CREATE_ONLY (-EEXIST when present), XATTR_REPLACE_ONLY (-ENODATA when absent); a null
// value removes the attribute.
int ext4_xattr_set_handle(ext4_handle *handle, inode *inode, int name_index, const char *name, const void *value,
                          size_t value_len, int flags);
int ext4_xattr_set(inode *inode, int name_index, const char *name, const void *value, size_t value_len, int flags);
int ext4_xattr_set_credits(inode *inode, size_t value_len, bool is_create, int *credits);
int __ext4_xattr_set_credits(super_block *sb, inode *inode, buffer_head *block_bh, size_t value_len, bool is_create);
int ext4_xattr_ibody_set(ext4_handle *handle, inode *inode, ext4_xattr_info *i, struct ext4_xattr_ibody_find *is);
int ext4_xattr_delete_inode(ext4_handle *handle, inode *inode, ext4_xattr_inode_array **array, int extra_credits);
void ext4_xattr_inode_array_free(ext4_xattr_inode_array *array);
// The pointers the array has room for (0 for none).
unsigned ext4_xattr_inode_array_slots(const ext4_xattr_inode_array *array);
// Moves attributes out of the in-inode area until i_extra_isize can grow to new_extra_isize
// (xattr_sem held for writing).
int ext4_expand_extra_isize_ea(inode *inode, int new_extra_isize, ext4_inode *raw_inode, ext4_handle *handle);

// ---- Caches and EA inodes -----------------------------------------------------------------------------

mb_cache *ext4_xattr_create_cache();
mb_cache *ext4_xattr_create_inode_cache();
void ext4_xattr_destroy_cache(mb_cache *cache);
mb_cache *ext4_ea_block_cache(inode *inode);
void ext4_evict_ea_inode(inode *inode);
int ext4_get_inode_usage(inode *inode, s64 *usage);

// ---- Shared by the list code and the EA-inode code -------------------------------------------------------

// Values whose padded size exceeds the block size less this go to an EA inode: the block
// header, one entry with a 3-byte name and the terminator.
constexpr u32 EXT4_XATTR_BLOCK_OVERHEAD = 56;
bool ext4_has_feature_ea_inode(const super_block *sb);
bool ext4_xattr_ibody_usable(inode *inode);
void ext4_xattr_release_block(ext4_handle *handle, inode *inode, buffer_head *bh,
                              ext4_xattr_inode_array **ea_inode_array, int extra_credits);

// The EA inode of an entry: 0 with *ea_inode referenced, or an error.
int ext4_xattr_inode_iget(inode *parent, unsigned long ea_ino, u32 ea_inode_hash, inode **ea_inode);
int ext4_xattr_inode_read(inode *ea_inode, void *buf, size_t size);
// Reads and verifies the value an entry keeps in its EA inode.
int ext4_xattr_inode_get(inode *inode, ext4_xattr_entry *entry, void *buffer, size_t size);
u32 ext4_xattr_inode_get_hash(inode *ea_inode);
u64 ext4_xattr_inode_get_ref(inode *ea_inode);
int ext4_xattr_inode_update_ref(ext4_handle *handle, inode *ea_inode, int ref_change);
void ext4_xattr_inode_free_quota(inode *parent, inode *ea_inode, size_t len);
// The EA inode holding value (found by hash or made), with one new reference and the owner
// charged; or an error pointer.
inode *ext4_xattr_inode_lookup_create(ext4_handle *handle, inode *inode, const void *value, size_t value_len);
int ext4_xattr_inode_inc_ref_all(ext4_handle *handle, inode *parent, ext4_xattr_entry *first);
void ext4_xattr_inode_dec_ref_all(ext4_handle *handle, inode *parent, buffer_head *bh, ext4_xattr_entry *first,
                                  bool block_csum, ext4_xattr_inode_array **ea_inode_array, int extra_credits,
                                  bool skip_quota);

} // namespace vorel
