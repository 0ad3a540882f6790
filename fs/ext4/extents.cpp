// The extent tree of extent-mapped inodes: the check of every node when it is first read, the
// tree-block read with its checksum, the path a lookup fills, the neighbour and goal helpers,
// insertion with merging, leaf splits and root growth, and the mapping of logical blocks with
// the allocation of holes; removal of block ranges, preallocation, zero ranges, and the
// collapse and insertion of ranges by shifting extents.
#include "ext4.h"

#include <uapi/vorel/fcntl.h>
#include <vorel/blkdev.h>
#include <vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/crc.h>
#include <vorel/pagemap.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/stat.h>
#include <vorel/writeback.h>
#include <vorel/string.h>

namespace vorel {

// Keeps a file's map from logical to physical blocks as a tree whose root sits in the inode and
// whose other nodes fill whole blocks. Work starts with ext4_find_extent, which descends to a leaf
// and fills a path with one element per level. Functions that change a node take journal access on
// its path element, edit the node and mark it dirty, with i_data_sem held. Inserts, splits and
// merges can reshape the tree, so callers go on with the path they get back. Lookups and changes
// also feed the inode's extent status cache.
static void le16_add_cpu(le16 *v, u16 add) { *v = cpu_to_le16(u16(le16_to_cpu(*v) + add)); }

// ---- Node check --------------------------------------------------------------------------------

static int ext4_ext_space_block(inode *inode) { return int((inode->i_sb->s_blocksize - sizeof(ext4_extent_header)) / sizeof(ext4_extent)); }
// The root shares the inode's small i_data area: 60 bytes hold a 12-byte header and four 12-byte
// entries, against 340 entries in a 4096-byte block. The null pointer stands inside sizeof, so
// nothing is read through it.
static int ext4_ext_space_root() { return int((sizeof(EXT4_I(nullptr)->i_data) - sizeof(ext4_extent_header)) / sizeof(ext4_extent)); }

// Depth counts upwards from the leaves, which are 0, so the root is the level equal to ext_depth
// and the one with the small limit. Index entries and extents have the same size, so one formula
// serves both kinds of node.
static int ext4_ext_max_entries(inode *inode, int depth)
{
    return depth == ext_depth(inode) ? ext4_ext_space_root() : ext4_ext_space_block(inode);
}

// Covers the header and eh_max entries, used or not. The header is as large as one entry, hence
// the + 1: with eh_max 340 that is 341 times 12, or 4092 bytes, which leaves room for the 4-byte
// tail of a 4096-byte block.
u32 ext4_extent_checksum(inode *inode, const ext4_extent_header *eh)
{
    size_t size = sizeof(ext4_extent) * (size_t(le16_to_cpu(eh->eh_max)) + 1);
    return crc32c(EXT4_I(inode)->i_csum_seed, reinterpret_cast<const u8 *>(eh), size);
}

static bool ext4_extent_block_csum_verify(inode *inode, ext4_extent_header *eh)
{
    if (!ext4_has_metadata_csum(inode->i_sb))
        return true;
    size_t off = sizeof(ext4_extent) * (size_t(le16_to_cpu(eh->eh_max)) + 1);
    // A tail past the block (eh_max was refused above it) cannot be read.
    if (off + sizeof(ext4_extent_tail) > inode->i_sb->s_blocksize)
        return false;
    const ext4_extent_tail *et = reinterpret_cast<const ext4_extent_tail *>(reinterpret_cast<const u8 *>(eh) + off);
    return le32_to_cpu(et->et_checksum) == ext4_extent_checksum(inode, eh);
}

// lblk is the key that the parent's index entry holds for this node, and the node's first key must
// equal it; the root has no parent and skips that test. An empty node passes here, and
// __ext4_ext_check refuses it above the leaves. On some failures *pblk is replaced by the
// offending block, so that the error message names it.
static bool ext4_valid_extent_entries(inode *inode, ext4_extent_header *eh, u32 lblk, u64 *pblk, int depth)
{
    unsigned entries = le16_to_cpu(eh->eh_entries);
    if (entries == 0)
        return true;
    if (depth == 0) {
        ext4_extent *ext = EXT_FIRST_EXTENT(eh);
        u32 prev = 0;
        if (depth != ext_depth(inode) && lblk != le32_to_cpu(ext->ee_block))
            return false;
        for (unsigned i = 0; i < entries; i++, ext++) {
            u32 block = le32_to_cpu(ext->ee_block);
            unsigned len = ext4_ext_get_actual_len(ext);
            // No zero length, no range that runs past the end of the logical space.
            if (len == 0 || u64(block) + len - 1 >= u64(EXT_MAX_BLOCKS))
                return false;
            if (!ext4_inode_block_valid(inode, ext4_ext_pblock(ext), len))
                return false;
            // prev is the block after the last extent, so an equal key is a direct neighbour and a
            // smaller one an overlap or a wrong order: after blocks 0 to 7 the next extent may
            // start at 8, but not at 7.
            if (i && block < prev) {
                *pblk = ext4_ext_pblock(ext);
                return false;
            }
            prev = block + len;
        }
    } else {
        ext4_extent_idx *idx = EXT_FIRST_INDEX(eh);
        u32 prev = 0;
        if (depth != ext_depth(inode) && lblk != le32_to_cpu(idx->ei_block))
            return false;
        for (unsigned i = 0; i < entries; i++, idx++) {
            u32 block = le32_to_cpu(idx->ei_block);
            if (!ext4_inode_block_valid(inode, ext4_idx_pblock(idx), 1)) {
                *pblk = ext4_idx_pblock(idx);
                return false;
            }
            // Index keys must rise strictly; with two equal keys the binary search could reach
            // just one of the two subtrees.
            if (i && block <= prev) {
                *pblk = ext4_idx_pblock(idx);
                return false;
            }
            prev = block;
        }
    }
    return true;
}

// The order of the checks matters. eh_max is bounded first, then eh_entries against it, and the
// entries are walked after that, so the walk stays inside the node. The checksum comes last
// because its place in the block is derived from eh_max.
int __ext4_ext_check(const char *function, unsigned int line, inode *inode, ext4_extent_header *eh, int depth,
                     u64 pblk, u32 lblk)
{
    const char *error_msg;
    int max = 0, err = -EFSCORRUPTED;

    if (le16_to_cpu(eh->eh_magic) != EXT4_EXT_MAGIC) {
        error_msg = "invalid magic";
        goto corrupted;
    }
    if (le16_to_cpu(eh->eh_depth) != depth) {
        error_msg = "unexpected eh_depth";
        goto corrupted;
    }
    if (le16_to_cpu(eh->eh_max) == 0) {
        error_msg = "invalid eh_max";
        goto corrupted;
    }
    max = ext4_ext_max_entries(inode, depth);
    if (le16_to_cpu(eh->eh_max) > max) {
        error_msg = "too large eh_max";
        goto corrupted;
    }
    if (le16_to_cpu(eh->eh_entries) > le16_to_cpu(eh->eh_max)) {
        error_msg = "invalid eh_entries";
        goto corrupted;
    }
    // Removal takes an index node away together with its last entry, so an empty node above the
    // leaves is damage.
    if (!le16_to_cpu(eh->eh_entries) && depth > 0) {
        error_msg = "eh_entries is 0 but eh_depth is > 0";
        goto corrupted;
    }
    if (!ext4_valid_extent_entries(inode, eh, lblk, &pblk, depth)) {
        error_msg = "invalid extent entries";
        goto corrupted;
    }
    if (depth > 32) {
        error_msg = "too large eh_depth";
        goto corrupted;
    }
    // The root lives in the inode, whose own checksum covers it.
    if (ext_depth(inode) != depth && !ext4_extent_block_csum_verify(inode, eh)) {
        error_msg = "extent tree corrupted";
        err = -EFSBADCRC;
        goto corrupted;
    }
    return 0;

corrupted:
    ext4_error_inode_err(inode, function, line, 0, -err,
                         "pblk %llu bad header/extent: %s - magic %x, entries %u, max %u(%u), depth %u(%u)",
                         (unsigned long long)pblk, error_msg, unsigned(le16_to_cpu(eh->eh_magic)),
                         unsigned(le16_to_cpu(eh->eh_entries)), unsigned(le16_to_cpu(eh->eh_max)), unsigned(max),
                         unsigned(le16_to_cpu(eh->eh_depth)), unsigned(depth));
    return err;
}

void ext4_ext_tree_init(ext4_handle *handle, inode *inode)
{
    // A root of depth 0 without entries is the form of an empty tree; ext4_ext_remove_space
    // returns the root to it when the last extent is gone.
    ext4_extent_header *eh = ext_inode_hdr(inode);
    eh->eh_depth = cpu_to_le16(0);
    eh->eh_entries = cpu_to_le16(0);
    eh->eh_magic = cpu_to_le16(EXT4_EXT_MAGIC);
    eh->eh_max = cpu_to_le16(u16(ext4_ext_space_root()));
    eh->eh_generation = cpu_to_le32(0);
    ext4_mark_inode_dirty(handle, inode);
}

int ext4_ext_check_inode(inode *inode)
{
    return __ext4_ext_check(__func__, __LINE__, inode, ext_inode_hdr(inode), ext_depth(inode), 0, 0);
}

// ---- Tree blocks -------------------------------------------------------------------------------

// Copies a leaf's extents, and the holes between them, into the inode's extent status cache.
static void ext4_cache_extents(inode *inode, ext4_extent_header *eh)
{
    ext4_extent *ex = EXT_FIRST_EXTENT(eh);
    u32 prev = 0;
    for (unsigned i = le16_to_cpu(eh->eh_entries); i > 0; i--, ex++) {
        u32 lblk = le32_to_cpu(ex->ee_block);
        unsigned len = ext4_ext_get_actual_len(ex);
        // prev is still 0 at the first extent, so a hole in front of it is not cached: this leaf
        // alone does not tell where that hole begins. A leaf with blocks 4 to 7 and 10 to 11
        // caches the hole 8 to 9.
        if (prev && prev != lblk)
            ext4_es_cache_extent(inode, prev, lblk - prev, ES_PBLK_NONE, EXTENT_STATUS_HOLE);
        ext4_es_cache_extent(inode, lblk, len, ext4_ext_pblock(ex),
                             ext4_ext_is_unwritten(ex) ? EXTENT_STATUS_UNWRITTEN : EXTENT_STATUS_WRITTEN);
        prev = lblk + len;
    }
}

// Returns a referenced buffer whose node has passed the check, or an error pointer. The verified
// bit on the buffer saves the check on later reads; ext4_ext_get_access clears it while a node is
// being changed.
buffer_head *__read_extent_tree_block(const char *function, unsigned int line, inode *inode,
                                      ext4_extent_idx *idx, int depth, int flags)
{
    super_block *sb = inode->i_sb;
    u64 pblk = ext4_idx_pblock(idx);
    // Without __GFP_FS memory reclaim cannot re-enter the filesystem while this task holds the
    // tree's semaphore or a handle.
    gfp_t gfp = (mapping_gfp_mask(sb->s_bdev->bd_mapping) & ~__GFP_FS) | __GFP_MOVABLE;
    if (flags & EXT4_EX_NOFAIL)
        gfp |= __GFP_NOFAIL;
    buffer_head *bh = bdev_getblk(sb->s_bdev, pblk, unsigned(sb->s_blocksize), gfp);
    if (!bh)
        return ERR_PTR<buffer_head>(-ENOMEM);
    if (!buffer_uptodate(bh)) {
        int err = ext4_read_bh(bh, REQ_META | REQ_PRIO);
        if (err) {
            put_bh(bh);
            return ERR_PTR<buffer_head>(err);
        }
    }
    // EXT4_EX_FORCE_CACHE sends a verified block through the check again, because the caching of
    // its extents comes after this return.
    if (buffer_verified(bh) && !(flags & EXT4_EX_FORCE_CACHE))
        return bh;
    int err = __ext4_ext_check(function, line, inode, ext_block_hdr(bh), depth, pblk, le32_to_cpu(idx->ei_block));
    if (err) {
        put_bh(bh);
        return ERR_PTR<buffer_head>(err);
    }
    set_buffer_verified(bh);
    if (!(flags & EXT4_EX_NOCACHE) && depth == 0)
        ext4_cache_extents(inode, ext_block_hdr(bh));
    return bh;
}

// ---- Paths -------------------------------------------------------------------------------------

void ext4_ext_drop_refs(ext4_ext_path *path)
{
    if (IS_ERR_OR_NULL(path))
        return;
    // The depth is read before the loop, since path itself moves along and would give a different
    // element's p_depth.
    int depth = path->p_depth;
    for (int i = 0; i <= depth; i++, path++) {
        brelse(path->p_bh);
        path->p_bh = nullptr;
    }
}

void ext4_free_ext_path(ext4_ext_path *path)
{
    if (IS_ERR_OR_NULL(path))
        return;
    ext4_ext_drop_refs(path);
    kfree(path);
}

// Binary search of a node's entries: the last one whose key is not above block, or the first.
static void ext4_ext_binsearch_idx(ext4_ext_path *path, u32 block)
{
    ext4_extent_header *eh = path->p_hdr;
    // The search starts at the second entry, so l - 1 is a valid entry even when block lies before
    // the first key. With the keys 0, 100 and 200 and block 150 it ends with l at 200 and picks
    // 100.
    ext4_extent_idx *l = EXT_FIRST_INDEX(eh) + 1, *r = EXT_LAST_INDEX(eh);
    while (l <= r) {
        ext4_extent_idx *m = l + (r - l) / 2;
        if (block < le32_to_cpu(m->ei_block))
            r = m - 1;
        else
            l = m + 1;
    }
    path->p_idx = l - 1;
}

// The extent picked need not contain the block. It may end before it, or start after it when the
// block precedes the leaf's first key, so callers compare the ranges themselves.
static void ext4_ext_binsearch(ext4_ext_path *path, u32 block)
{
    ext4_extent_header *eh = path->p_hdr;
    // p_ext stays as the caller set it; ext4_find_extent sets it to null first, and a null p_ext
    // at depth 0 is how the rest of the code knows an empty tree.
    if (le16_to_cpu(eh->eh_entries) == 0)
        return;
    ext4_extent *l = EXT_FIRST_EXTENT(eh) + 1, *r = EXT_LAST_EXTENT(eh);
    while (l <= r) {
        ext4_extent *m = l + (r - l) / 2;
        if (block < le32_to_cpu(m->ee_block))
            r = m - 1;
        else
            l = m + 1;
    }
    path->p_ext = l - 1;
}

// Fills the path from the root in element 0 down to the leaf in element depth. A path passed in is
// reused or freed, on errors too, so the caller may use nothing but the result, which is a path or
// an error pointer.
ext4_ext_path *ext4_find_extent(inode *inode, u32 block, ext4_ext_path *path, int flags)
{
    ext4_extent_header *eh = ext_inode_hdr(inode);
    int depth = ext_depth(inode);
    gfp_t gfp = GFP_NOFS | ((flags & EXT4_EX_NOFAIL) ? __GFP_NOFAIL : 0);
    int ret;

    // The depth sizes the allocation and steers the descent below, so a damaged value is refused
    // before either.
    if (depth < 0 || depth > int(EXT4_MAX_EXTENT_DEPTH)) {
        ext4_error_inode(inode, __func__, __LINE__, 0, "inode has invalid extent depth: %d", depth);
        ret = -EFSCORRUPTED;
        goto err;
    }
    if (path) {
        ext4_ext_drop_refs(path);
        // An array with enough levels is kept, which spares loops that look up block after block
        // an allocation per step.
        if (depth > path[0].p_maxdepth) {
            kfree(path);
            path = nullptr;
        }
    }
    if (!path) {
        // One spare level for a tree that grows by one.
        path = static_cast<ext4_ext_path *>(kcalloc(size_t(depth + 2), sizeof(ext4_ext_path), gfp));
        if (!path)
            return ERR_PTR<ext4_ext_path>(-ENOMEM);
        // The array has depth + 2 elements, so the highest index is depth + 1: for a tree of depth
        // 1 that is three elements, enough for the levels 0 to 2.
        path[0].p_maxdepth = u16(depth + 1);
    }
    path[0].p_hdr = eh;
    path[0].p_bh = nullptr;
    path[0].p_depth = u16(depth);
    // A root that is itself the leaf is not read through __read_extent_tree_block, which caches
    // the extents of other leaves, so it is cached here.
    if (depth == 0 && !(flags & EXT4_EX_NOCACHE))
        ext4_cache_extents(inode, eh);

    // i is the depth of the node at hand and ppos its place in the path. For a tree of depth 2 the
    // root is read with i 2, its child must have depth 1, and the child below that depth 0.
    for (int i = depth, ppos = 0; i; i--) {
        ext4_ext_binsearch_idx(path + ppos, block);
        path[ppos].p_block = ext4_idx_pblock(path[ppos].p_idx);
        path[ppos].p_depth = u16(i);
        path[ppos].p_ext = nullptr;
        buffer_head *bh = __read_extent_tree_block(__func__, __LINE__, inode, path[ppos].p_idx, i - 1, flags);
        // A buffer enters the path after its read succeeded, so freeing the path on an error drops
        // just the references taken so far.
        if (IS_ERR(bh)) {
            ret = int(PTR_ERR(bh));
            goto err;
        }
        eh = ext_block_hdr(bh);
        ppos++;
        path[ppos].p_bh = bh;
        path[ppos].p_hdr = eh;
        // Element 0's depth is the path's depth: keep it the tree's while the levels fill.
        path[ppos].p_depth = 0;
    }
    {
        ext4_ext_path *leaf = path + depth;
        leaf->p_depth = 0;
        leaf->p_ext = nullptr;
        leaf->p_idx = nullptr;
        path[0].p_depth = u16(depth);
        ext4_ext_binsearch(leaf, block);
        if (leaf->p_ext)
            leaf->p_block = ext4_ext_pblock(leaf->p_ext);
    }
    return path;

err:
    ext4_free_ext_path(path);
    return ERR_PTR<ext4_ext_path>(ret);
}

// Gives the start of the next extent after the path's one, or EXT_MAX_BLOCKS. It climbs from the
// leaf to the first level that has a following entry. An index key repeats the first key of its
// subtree, so no further block has to be read.
u32 ext4_ext_next_allocated_block(ext4_ext_path *path)
{
    int depth = path->p_depth;
    if (depth == 0 && path->p_ext == nullptr)
        return EXT_MAX_BLOCKS;
    while (depth >= 0) {
        ext4_ext_path *p = path + depth;
        if (depth == path->p_depth) {
            if (p->p_ext && p->p_ext != EXT_LAST_EXTENT(p->p_hdr))
                return le32_to_cpu(p->p_ext[1].ee_block);
        } else {
            if (p->p_idx != EXT_LAST_INDEX(p->p_hdr))
                return le32_to_cpu(p->p_idx[1].ei_block);
        }
        depth--;
    }
    return EXT_MAX_BLOCKS;
}

// ---- Neighbours and goal -----------------------------------------------------------------------

// The start of both searches: the path's extent, or null with *err set (-EFSCORRUPTED for a
// missing path, 0 for an empty tree: no neighbour).
static ext4_extent *search_start(inode *inode, ext4_ext_path *path, u32 *logical, u64 *phys, const char *func,
                                 int *err)
{
    *err = 0;
    if (!path) {
        ext4_error_inode(inode, func, __LINE__, 0, "path == NULL *logical %d!", int(*logical));
        *err = -EFSCORRUPTED;
        return nullptr;
    }
    *phys = 0;
    // An empty tree gives null with *err 0 and *phys 0, which both searches pass on as no
    // neighbour.
    if (path->p_depth == 0 && path->p_ext == nullptr)
        return nullptr;
    return path[path->p_depth].p_ext;
}

// A block the path should not map that lies inside its extent: an inconsistency.
static bool inside_extent(inode *inode, const ext4_extent *ex, u32 logical, const char *func)
{
    unsigned ee_len = ext4_ext_get_actual_len(ex);
    if (logical < le32_to_cpu(ex->ee_block) || logical >= le32_to_cpu(ex->ee_block) + ee_len)
        return false;
    ext4_error_inode(inode, func, __LINE__, 0, "logical %d < ee_block %d + ee_len %d!", int(logical),
                     int(le32_to_cpu(ex->ee_block)), int(ee_len));
    return true;
}

// Finds the last mapped block before *logical and writes its logical and physical numbers back as
// hints for the allocator. The result is 0 with or without a neighbour; without one *phys is 0 and
// *logical unchanged.
int ext4_ext_search_left(inode *inode, ext4_ext_path *path, u32 *logical, u64 *phys)
{
    int err;
    ext4_extent *ex = search_start(inode, path, logical, phys, __func__, &err);
    if (!ex)
        return err;
    int depth = path->p_depth;
    unsigned ee_len = ext4_ext_get_actual_len(ex);
    // A lookup settles on an extent behind the block just when nothing lies before it in the tree.
    // The path must then run through the first entry at each level, which is verified here, and
    // there is no left neighbour.
    if (*logical < le32_to_cpu(ex->ee_block)) {
        if (EXT_FIRST_EXTENT(path[depth].p_hdr) != ex) {
            ext4_error_inode(inode, __func__, __LINE__, 0, "EXT_FIRST_EXTENT != ex *logical %d ee_block %d!",
                             int(*logical), int(le32_to_cpu(ex->ee_block)));
            return -EFSCORRUPTED;
        }
        while (--depth >= 0) {
            ext4_extent_idx *ix = path[depth].p_idx;
            if (ix != EXT_FIRST_INDEX(path[depth].p_hdr)) {
                ext4_error_inode(inode, __func__, __LINE__, 0, "ix (%d) != EXT_FIRST_INDEX (%d) (depth %d)!",
                                 ix ? int(le32_to_cpu(ix->ei_block)) : 0,
                                 int(le32_to_cpu(EXT_FIRST_INDEX(path[depth].p_hdr)->ei_block)), depth);
                return -EFSCORRUPTED;
            }
        }
        return 0;
    }
    if (inside_extent(inode, ex, *logical, __func__))
        return -EFSCORRUPTED;
    *logical = le32_to_cpu(ex->ee_block) + ee_len - 1;
    *phys = ext4_ext_pblock(ex) + ee_len - 1;
    // For an extent of blocks 10 to 14 at physical 500 the neighbour is logical 14 at physical
    // 504.
    return 0;
}

// Returns 1 with the neighbour filled in, 0 when nothing lies to the right, or a negative error.
// Unlike the left search it may have to read other tree blocks, since the next extent can be the
// first one of another leaf.
int ext4_ext_search_right(inode *inode, ext4_ext_path *path, u32 *logical, u64 *phys, ext4_extent *ret_ex, int flags)
{
    int err;
    ext4_extent *ex = search_start(inode, path, logical, phys, __func__, &err);
    if (!ex)
        return err;
    int depth = path->p_depth;
    buffer_head *bh = nullptr;
    if (*logical < le32_to_cpu(ex->ee_block)) {
        if (EXT_FIRST_EXTENT(path[depth].p_hdr) != ex) {
            ext4_error_inode(inode, __func__, __LINE__, 0, "first_extent(path[%d].p_hdr) != ex", depth);
            return -EFSCORRUPTED;
        }
        while (--depth >= 0) {
            if (path[depth].p_idx != EXT_FIRST_INDEX(path[depth].p_hdr)) {
                ext4_error_inode(inode, __func__, __LINE__, 0, "ix != EXT_FIRST_INDEX *logical %d!", int(*logical));
                return -EFSCORRUPTED;
            }
        }
        // The path's extent itself starts behind the block, so it is the right neighbour.
        goto found_extent;
    }
    if (inside_extent(inode, ex, *logical, __func__))
        return -EFSCORRUPTED;
    if (ex != EXT_LAST_EXTENT(path[depth].p_hdr)) {
        ex++;
        goto found_extent;
    }
    {
        ext4_extent_idx *ix = nullptr;
        // Climbs to the nearest level with a following index entry. From that entry the descent
        // below keeps to the first entry of each node and so arrives at the next leaf's first
        // extent.
        while (--depth >= 0) {
            ix = path[depth].p_idx;
            if (ix != EXT_LAST_INDEX(path[depth].p_hdr))
                goto got_index;
        }
        return 0;
    got_index:
        ix++;
        while (++depth < path->p_depth) {
            // The expected header depth is the path's depth less the level being read: in a tree
            // of depth 2 a node at level 1 must have depth 1 and one at level 2 depth 0.
            bh = __read_extent_tree_block(__func__, __LINE__, inode, ix, path->p_depth - depth, flags);
            if (IS_ERR(bh))
                return int(PTR_ERR(bh));
            ix = EXT_FIRST_INDEX(ext_block_hdr(bh));
            put_bh(bh);
        }
        bh = __read_extent_tree_block(__func__, __LINE__, inode, ix, path->p_depth - depth, flags);
        if (IS_ERR(bh))
            return int(PTR_ERR(bh));
        ex = EXT_FIRST_EXTENT(ext_block_hdr(bh));
    }
found_extent:
    *logical = le32_to_cpu(ex->ee_block);
    *phys = ext4_ext_pblock(ex);
    if (ret_ex)
        *ret_ex = *ex;
    // bh is set when the extent lies in a leaf outside the path. The caller's values have been
    // copied out by now, so the reference can go.
    if (bh)
        put_bh(bh);
    return 1;
}

// The inode's group, as a block: new data of a file starts near its inode.
static u64 ext4_inode_to_goal_block(inode *inode)
{
    ext4_inode_info *ei = EXT4_I(inode);
    super_block *sb = inode->i_sb;
    // Group 3 with 32768 blocks per group and a first data block of 0 gives block 98304.
    return u64(ei->i_block_group) * EXT4_SB(sb)->s_blocks_per_group + le32_to_cpu(EXT4_SB(sb)->s_es->s_first_data_block);
}

// Keeps the logical distance on disk as well. With an extent at logical 100 and physical 5000,
// block 110 aims at 5010 and block 90 at 4990, so a gap filled later can end up contiguous. With
// an empty leaf the leaf's own block is the goal, and without one the inode's group.
u64 ext4_ext_find_goal(inode *inode, ext4_ext_path *path, u32 block)
{
    if (path) {
        int depth = path->p_depth;
        ext4_extent *ex = path[depth].p_ext;
        if (ex) {
            u64 ext_pblk = ext4_ext_pblock(ex);
            u32 ext_block = le32_to_cpu(ex->ee_block);
            if (block > ext_block)
                return ext_pblk + (block - ext_block);
            return ext_pblk - (ext_block - block);
        }
        if (path[depth].p_bh)
            return path[depth].p_bh->b_blocknr;
    }
    return ext4_inode_to_goal_block(inode);
}

// ---- Mapping (lookup side) ---------------------------------------------------------------------

// The length of the hole at lblk, up to the next extent or delayed range; the hole found is
// cached.
static u32 ext4_ext_determine_insert_hole(inode *inode, ext4_ext_path *path, u32 lblk)
{
    int depth = path->p_depth;
    ext4_extent *ex = path[depth].p_ext;
    u32 start, len;
    // An empty tree is one hole over the whole logical range.
    if (!ex) {
        start = 0;
        len = EXT_MAX_BLOCKS;
    } else if (lblk < le32_to_cpu(ex->ee_block)) {
        start = lblk;
        len = le32_to_cpu(ex->ee_block) - lblk;
    } else {
        // start may lie before lblk: the whole hole goes into the cache, while the length returned
        // counts from lblk.
        start = le32_to_cpu(ex->ee_block) + ext4_ext_get_actual_len(ex);
        u32 next = ext4_ext_next_allocated_block(path);
        BUG_ON(lblk < start || next == start);
        len = next - start;
    }
    for (;;) {
        extent_status es = {};
        // Delayed writes are known to the status cache but not to the tree. Caching their range as
        // a hole would lose them, so the hole is cut around them first.
        ext4_es_find_extent_range(inode, &ext4_es_is_delayed, start, start + len - 1, &es);
        if (!es.es_len)
            break;
        if (u64(es.es_lblk) + es.es_len <= lblk) {
            // A delayed range wholly before lblk: look again from lblk.
            len -= lblk - start;
            start = lblk;
            continue;
        }
        // lblk itself is delayed. The rest of that delayed range is returned as the length and
        // nothing is cached.
        if (es.es_lblk <= lblk)
            return es.es_lblk + es.es_len - lblk;
        len = es.es_lblk - start;
        break;
    }
    ext4_es_cache_extent(inode, start, len, ES_PBLK_NONE, EXTENT_STATUS_HOLE);
    // For a hole of blocks 20 to 49 and lblk 30, start is 20 and len 30, so the result is 20.
    return start + len - lblk;
}

// ---- Changing nodes ----------------------------------------------------------------------------

static int ext4_ext_get_access(ext4_handle *handle, inode *inode, ext4_ext_path *path)
{
    // The root has no buffer of its own; it is journalled with the inode when __ext4_ext_dirty
    // marks that dirty.
    if (!path->p_bh)
        return 0;
    int err = ext4_journal_get_write_access(handle, inode->i_sb, path->p_bh, EXT4_JTR_NONE);
    // Until __ext4_ext_dirty sets the bit again the node counts as unchecked, so a node left half
    // changed by a failure gets the full check when it is next read.
    if (!err)
        clear_buffer_verified(path->p_bh);
    return err;
}

// Runs after the last edit of a node, because the checksum covers the header and the entries, and
// eh_max gives the place of the tail.
static void ext4_extent_block_csum_set(inode *inode, ext4_extent_header *eh)
{
    if (!ext4_has_metadata_csum(inode->i_sb))
        return;
    size_t off = sizeof(ext4_extent) * (size_t(le16_to_cpu(eh->eh_max)) + 1);
    auto *et = reinterpret_cast<ext4_extent_tail *>(reinterpret_cast<u8 *>(eh) + off);
    et->et_checksum = cpu_to_le32(ext4_extent_checksum(inode, eh));
}

// Closes what ext4_ext_get_access opened. The checksum goes in before the buffer is handed to the
// journal, so that the logged copy carries it, and the verified bit returns when the journal has
// accepted the buffer.
static int __ext4_ext_dirty(const char *where, unsigned int line, ext4_handle *handle, inode *inode,
                            ext4_ext_path *path)
{
    WARN_ON(!rwsem_is_locked(&EXT4_I(inode)->i_data_sem));
    if (!path->p_bh)
        return ext4_mark_inode_dirty(handle, inode);
    ext4_extent_block_csum_set(inode, ext_block_hdr(path->p_bh));
    int err = __ext4_handle_dirty_metadata(where, line, handle, inode, path->p_bh);
    if (!err)
        set_buffer_verified(path->p_bh);
    return err;
}
#define ext4_ext_dirty(handle, inode, path) __ext4_ext_dirty(__func__, __LINE__, handle, inode, path)

// ---- Insertion ---------------------------------------------------------------------------------

static bool ext4_can_extents_be_merged(const ext4_extent *ex1, const ext4_extent *ex2)
{
    // Two extents merge when they are in the same state, adjacent both logically and physically,
    // and together not too long. Blocks 0 to 9 at 1000 and 10 to 14 at 1010 merge; with the second
    // one at 1011 they do not.
    if (ext4_ext_is_unwritten(ex1) != ext4_ext_is_unwritten(ex2))
        return false;
    unsigned len1 = ext4_ext_get_actual_len(ex1), len2 = ext4_ext_get_actual_len(ex2);
    if (le32_to_cpu(ex1->ee_block) + len1 != le32_to_cpu(ex2->ee_block))
        return false;
    if (len1 + len2 > EXT_INIT_MAX_LEN)
        return false;
    // The unwritten mark shares the ee_len field with the length, so an unwritten extent can hold
    // one block less than a written one: 32767 against 32768.
    if (ext4_ext_is_unwritten(ex1) && len1 + len2 > EXT_UNWRITTEN_MAX_LEN)
        return false;
    return ext4_ext_pblock(ex1) + len1 == ext4_ext_pblock(ex2);
}

// Storing a plain length wipes the unwritten mark, which lives in the same field. Callers
// therefore read the old state before the call and pass it in.
static void ext4_ext_set_len(ext4_extent *ex, unsigned len, bool unwritten)
{
    ex->ee_len = cpu_to_le16(u16(len));
    if (unwritten)
        ext4_ext_mark_unwritten(ex);
}

// Merges the extent with the ones after it in its leaf while they continue it.
static bool ext4_ext_try_to_merge_right(inode *inode, ext4_ext_path *path, ext4_extent *ex)
{
    int depth = ext_depth(inode);
    ext4_extent_header *eh = path[depth].p_hdr;
    bool merged = false;
    while (ex < EXT_LAST_EXTENT(eh)) {
        if (!ext4_can_extents_be_merged(ex, ex + 1))
            break;
        bool unwritten = ext4_ext_is_unwritten(ex);
        ext4_ext_set_len(ex, ext4_ext_get_actual_len(ex) + ext4_ext_get_actual_len(ex + 1), unwritten);
        if (ex + 1 < EXT_LAST_EXTENT(eh)) {
            // Counts the entries behind the swallowed one. In a leaf with the indexes 0 to 4,
            // merging index 2 into index 1 moves 4 - 1 - 1, or two, entries down. The entry count
            // is lowered afterwards, since EXT_LAST_EXTENT depends on it.
            size_t len = size_t(EXT_LAST_EXTENT(eh) - ex - 1) * sizeof(ext4_extent);
            memmove(ex + 1, ex + 2, len);
        }
        le16_add_cpu(&eh->eh_entries, u16(-1));
        merged = true;
        WARN_ON(le16_to_cpu(eh->eh_entries) == 0);
        if (!le16_to_cpu(eh->eh_entries))
            ext4_error_inode(inode, __func__, __LINE__, 0, "eh->eh_entries = 0!");
    }
    return merged;
}

// A tree of depth 1 whose only leaf fits in the root moves back into the inode.
static void ext4_ext_try_to_merge_up(ext4_handle *handle, inode *inode, ext4_ext_path *path)
{
    unsigned max_root = unsigned(ext4_ext_space_root());
    if (le16_to_cpu(path[0].p_hdr->eh_depth) != 1 || le16_to_cpu(path[0].p_hdr->eh_entries) != 1 ||
        le16_to_cpu(path[1].p_hdr->eh_entries) > max_root)
        return;
    // Freeing the leaf takes a buffer credit or two and a revoke record; without them the tree
    // stays as it is.
    if (ext4_handle_valid(handle) && jbd2_journal_extend(handle, 2, int(EXT4_SB(inode->i_sb)->s_cluster_ratio)))
        return;
    u64 blk = ext4_idx_pblock(path[0].p_idx);
    size_t s = le16_to_cpu(path[1].p_hdr->eh_entries) * sizeof(ext4_extent_idx);
    s += sizeof(ext4_extent_header);
    // From here the path describes a tree of depth 0: the caller must read ext_depth again and use
    // element 0, whose dirtying goes through the inode.
    path[1].p_maxdepth = path[0].p_maxdepth;
    // The leaf's header comes along with its depth of 0, which turns the root into a leaf. Its
    // eh_max was that of a whole block and has to be set back to the root's limit afterwards.
    memcpy(path[0].p_hdr, path[1].p_hdr, s);
    path[0].p_depth = 0;
    // The position is carried over as an index, because the old pointer refers to the buffer that
    // is about to be forgotten.
    path[0].p_ext = EXT_FIRST_EXTENT(path[0].p_hdr) + (path[1].p_ext - EXT_FIRST_EXTENT(path[1].p_hdr));
    path[0].p_hdr->eh_max = cpu_to_le16(u16(max_root));
    // The leaf's buffer is forgotten with its block, so that it is never written again.
    ext4_free_blocks(handle, inode, path[1].p_bh, blk, 1, int(EXT4_FREE_BLOCKS_METADATA | EXT4_FREE_BLOCKS_FORGET));
    // The forget has given the buffer's reference up; a pointer left here would make
    // ext4_ext_drop_refs drop it a second time.
    path[1].p_bh = nullptr;
}

// Tries from the left neighbour first, as that pass takes in ex and whatever follows it. After
// such a merge ex no longer points at the same extent, and a merge up can leave the tree at depth
// 0, so callers look at the tree again.
static void ext4_ext_try_to_merge(ext4_handle *handle, inode *inode, ext4_ext_path *path, ext4_extent *ex)
{
    int depth = ext_depth(inode);
    ext4_extent_header *eh = path[depth].p_hdr;
    bool merged = false;
    if (ex > EXT_FIRST_EXTENT(eh))
        merged = ext4_ext_try_to_merge_right(inode, path, ex - 1);
    if (!merged)
        ext4_ext_try_to_merge_right(inode, path, ex);
    ext4_ext_try_to_merge_up(handle, inode, path);
}

// Stores key in the path's index entry at level k and, while each changed entry is its node's
// first, in the entries above it; a failure leaves the nodes changed below to be checked again.
static int ext4_ext_store_index_keys(ext4_handle *handle, inode *inode, ext4_ext_path *path, int k, int depth,
                                     le32 key)
{
    int err;
    for (;;) {
        err = ext4_ext_get_access(handle, inode, path + k);
        if (err)
            goto clean;
        if (path[k].p_idx > EXT_LAST_INDEX(path[k].p_hdr)) {
            ext4_error_inode(inode, __func__, __LINE__, 0, "path[%d].p_idx %p > EXT_LAST_INDEX %p", k,
                             static_cast<void *>(path[k].p_idx), static_cast<void *>(EXT_LAST_INDEX(path[k].p_hdr)));
            err = -EFSCORRUPTED;
            goto clean;
        }
        path[k].p_idx->ei_block = key;
        err = ext4_ext_dirty(handle, inode, path + k);
        if (err)
            goto clean;
        // The entry above repeats the first key of this node, so a change further inside the node
        // ends the climb.
        if (k == 0 || path[k].p_idx != EXT_FIRST_INDEX(path[k].p_hdr))
            return 0;
        k--;
    }
clean:
    // The nodes already changed are checked again when next read.
    while (++k < depth)
        if (path[k].p_bh)
            clear_buffer_verified(path[k].p_bh);
    return err;
}

// Needed when a leaf's first extent got a new start: the parent's key must equal it, or
// __ext4_ext_check refuses the leaf. path[depth].p_ext has to point at the changed extent, and one
// further inside the leaf needs no work.
static int ext4_ext_correct_indexes(ext4_handle *handle, inode *inode, ext4_ext_path *path)
{
    int depth = ext_depth(inode);
    ext4_extent_header *eh = path[depth].p_hdr;
    ext4_extent *ex = path[depth].p_ext;
    if (!ex || !eh) {
        ext4_error_inode(inode, __func__, __LINE__, 0, "ex %p == NULL or eh %p == NULL", static_cast<void *>(ex),
                         static_cast<void *>(eh));
        return -EFSCORRUPTED;
    }
    if (depth == 0 || ex != EXT_FIRST_EXTENT(eh))
        return 0;
    return ext4_ext_store_index_keys(handle, inode, path, depth - 1, depth, path[depth].p_ext->ee_block);
}

// Adds an entry that leads to ptr beside the path's index entry, behind it for a higher key and
// before it for a lower one. The node must have room. The path is not adjusted to the moved
// entries, so the caller looks it up again.
static int ext4_ext_insert_index(ext4_handle *handle, inode *inode, ext4_ext_path *curp, u32 logical, u64 ptr)
{
    int err = ext4_ext_get_access(handle, inode, curp);
    if (err)
        return err;
    // A second entry with the same key would break the strict order that the node check demands.
    if (logical == le32_to_cpu(curp->p_idx->ei_block)) {
        ext4_error_inode(inode, __func__, __LINE__, 0, "logical %d == ei_block %d!", int(logical),
                         int(le32_to_cpu(curp->p_idx->ei_block)));
        return -EFSCORRUPTED;
    }
    if (le16_to_cpu(curp->p_hdr->eh_entries) >= le16_to_cpu(curp->p_hdr->eh_max)) {
        ext4_error_inode(inode, __func__, __LINE__, 0, "eh_entries %d >= eh_max %d!",
                         int(le16_to_cpu(curp->p_hdr->eh_entries)), int(le16_to_cpu(curp->p_hdr->eh_max)));
        return -EFSCORRUPTED;
    }
    ext4_extent_idx *ix = logical > le32_to_cpu(curp->p_idx->ei_block) ? curp->p_idx + 1 : curp->p_idx;
    ext4_extent_idx *max = EXT_FIRST_INDEX(curp->p_hdr) + le16_to_cpu(curp->p_hdr->eh_max) - 1;
    if (ix > max) {
        ext4_error_inode(inode, __func__, __LINE__, 0, "ix > EXT_MAX_INDEX!");
        return -EFSCORRUPTED;
    }
    // Counts the entries from ix to the last one: with four entries and ix at index 1, three move
    // up; with ix just behind the last one, none do.
    size_t len = size_t(EXT_LAST_INDEX(curp->p_hdr) - ix + 1);
    if (len > 0)
        memmove(ix + 1, ix, len * sizeof(ext4_extent_idx));
    ix->ei_block = cpu_to_le32(logical);
    ext4_idx_store_pblock(ix, ptr);
    le16_add_cpu(&curp->p_hdr->eh_entries, 1);
    if (ix > EXT_LAST_INDEX(curp->p_hdr)) {
        ext4_error_inode(inode, __func__, __LINE__, 0, "ix > EXT_LAST_INDEX!");
        return -EFSCORRUPTED;
    }
    err = ext4_ext_dirty(handle, inode, curp);
    if (err)
        ext4_std_error(inode->i_sb, err);
    return err;
}

// Carries the request's reservation flags over to the allocation of tree blocks, so that they may
// draw on the same reserves as the data.
static unsigned ext4_ext_alloc_flags(int gb_flags)
{
    unsigned f = 0;
    if (gb_flags & int(EXT4_GET_BLOCKS_DELALLOC_RESERVE))
        f |= EXT4_MB_DELALLOC_RESERVED;
    if (gb_flags & int(EXT4_GET_BLOCKS_METADATA_NOFAIL))
        f |= EXT4_MB_USE_RESERVED;
    return f;
}

// A fresh tree block: its buffer locked and taken for creation, a header of the given depth.
static buffer_head *ext4_ext_new_node(ext4_handle *handle, inode *inode, u64 block, int depth, int *err)
{
    super_block *sb = inode->i_sb;
    // The block is newly allocated, so its buffer is taken without a read and its old contents are
    // wiped below.
    buffer_head *bh = bdev_getblk(sb->s_bdev, block, unsigned(sb->s_blocksize), GFP_NOFS | __GFP_NOFAIL);
    if (!bh) {
        *err = -ENOMEM;
        return nullptr;
    }
    // The lock is held until ext4_ext_finish_node, so that nobody who takes it sees the node half
    // filled. On an error in between the caller has to unlock and release the buffer.
    lock_buffer(bh);
    *err = ext4_journal_get_create_access(handle, sb, bh, EXT4_JTR_NONE);
    if (*err) {
        unlock_buffer(bh);
        brelse(bh);
        return nullptr;
    }
    ext4_extent_header *h = ext_block_hdr(bh);
    memset(bh->b_data, 0, sb->s_blocksize);
    h->eh_magic = cpu_to_le16(EXT4_EXT_MAGIC);
    h->eh_entries = cpu_to_le16(0);
    h->eh_max = cpu_to_le16(u16(ext4_ext_space_block(inode)));
    h->eh_depth = cpu_to_le16(u16(depth));
    h->eh_generation = cpu_to_le32(0);
    return bh;
}

// Ends the writing of a fresh tree block: checksum, up to date, dirty through the handle.
static int ext4_ext_finish_node(ext4_handle *handle, inode *inode, buffer_head *bh)
{
    // The checksum and the up-to-date bit are in place before the unlock, so whoever waits for the
    // lock finds a complete node. The reference is dropped on failure too; the caller must not
    // touch bh afterwards.
    ext4_extent_block_csum_set(inode, ext_block_hdr(bh));
    set_buffer_uptodate(bh);
    set_buffer_verified(bh);
    unlock_buffer(bh);
    int err = ext4_handle_dirty_metadata(handle, inode, bh);
    brelse(bh);
    return err;
}

// Splits the full nodes below level at: a new leaf takes the extents after the path's one and
// every full level in between gets a new index block; the node at level at receives the entry.
static int ext4_ext_split(ext4_handle *handle, inode *inode, unsigned int flags, ext4_ext_path *path,
                          ext4_extent *newext, int at)
{
    int depth = ext_depth(inode);
    int err = 0;
    u32 border;
    ext4_extent_header *leaf = path[depth].p_hdr;
    ext4_extent *leaf_max = EXT_FIRST_EXTENT(leaf) + le16_to_cpu(leaf->eh_max) - 1;
    if (path[depth].p_ext > leaf_max) {
        ext4_error_inode(inode, __func__, __LINE__, 0, "p_ext > EXT_MAX_EXTENT!");
        return -EFSCORRUPTED;
    }
    // border is the key under which the new branch will be entered: the first extent that moves,
    // or newext itself when the path's extent fills the last slot and nothing moves.
    if (path[depth].p_ext != leaf_max)
        border = le32_to_cpu(path[depth].p_ext[1].ee_block);
    else
        border = le32_to_cpu(newext->ee_block);

    u64 *ablocks = static_cast<u64 *>(kcalloc(size_t(depth), sizeof(u64), GFP_NOFS));
    if (!ablocks)
        return -ENOMEM;
    u64 goal = ext4_ext_find_goal(inode, path, le32_to_cpu(newext->ee_block));
    u64 newblock = 0;
    buffer_head *bh = nullptr;
    // The blocks for all new nodes are obtained before a node changes, so running out of space
    // leaves the tree as it was. A tree of depth 3 split below level 1 needs two, one leaf and one
    // index block.
    for (int a = 0; a < depth - at; a++) {
        newblock = ext4_new_meta_blocks(handle, inode, goal, flags, nullptr, &err);
        if (newblock == 0)
            goto cleanup;
        ablocks[a] = newblock;
    }
    {
        // The new leaf.
        int a = depth - at - 1;
        // The leaf takes the block allocated last, and the index levels above it take the earlier
        // ones in turn, down to ablocks[0].
        newblock = ablocks[a];
        bh = ext4_ext_new_node(handle, inode, newblock, 0, &err);
        if (!bh)
            goto cleanup;
        if (le16_to_cpu(leaf->eh_entries) != le16_to_cpu(leaf->eh_max)) {
            ext4_error_inode(inode, __func__, __LINE__, 0, "eh_entries %d != eh_max %d!",
                             int(le16_to_cpu(leaf->eh_entries)), int(le16_to_cpu(leaf->eh_max)));
            err = -EFSCORRUPTED;
            goto cleanup;
        }
        ext4_extent *ex = EXT_FIRST_EXTENT(ext_block_hdr(bh));
        ext4_extent *from = path[depth].p_ext + 1;
        // In a full leaf of 340 entries with the path's extent at index 99, the 240 entries behind
        // it move.
        int m = int(EXT_LAST_EXTENT(leaf) - path[depth].p_ext);
        if (m > 0) {
            memmove(ex, from, sizeof(ext4_extent) * size_t(m));
            le16_add_cpu(&ext_block_hdr(bh)->eh_entries, u16(m));
        }
        err = ext4_ext_finish_node(handle, inode, bh);
        bh = nullptr;
        if (err)
            goto cleanup;
        // The old leaf is shortened after the new one is complete. In between the moved extents
        // exist twice, but no index entry leads to the new leaf yet.
        if (m) {
            err = ext4_ext_get_access(handle, inode, path + depth);
            if (err)
                goto cleanup;
            le16_add_cpu(&leaf->eh_entries, u16(-m));
            err = ext4_ext_dirty(handle, inode, path + depth);
            if (err)
                goto cleanup;
        }
        // k is the number of index nodes to build: depth 3 with at 0 gives 2, made for level 2 and
        // then for level 1.
        int k = depth - at - 1;
        if (k < 0) {
            ext4_error_inode(inode, __func__, __LINE__, 0, "k %d < 0!", k);
            err = -EFSCORRUPTED;
            goto cleanup;
        }
        // The index levels between the new leaf and level at.
        int i = depth - 1;
        while (k--) {
            u64 oldblock = newblock;
            newblock = ablocks[--a];
            bh = ext4_ext_new_node(handle, inode, newblock, depth - i, &err);
            if (!bh)
                goto cleanup;
            ext4_extent_header *neh = ext_block_hdr(bh);
            neh->eh_entries = cpu_to_le16(1);
            ext4_extent_idx *fidx = EXT_FIRST_INDEX(neh);
            // The first entry leads to the node built just before, under the same border key; the
            // entries right of the path's index entry follow it.
            fidx->ei_block = cpu_to_le32(border);
            ext4_idx_store_pblock(fidx, oldblock);
            ext4_extent_idx *imax = EXT_FIRST_INDEX(path[i].p_hdr) + le16_to_cpu(path[i].p_hdr->eh_max) - 1;
            if (imax != EXT_LAST_INDEX(path[i].p_hdr)) {
                ext4_error_inode(inode, __func__, __LINE__, 0, "EXT_MAX_INDEX != EXT_LAST_INDEX ee_block %d!",
                                 path[i].p_ext ? int(le32_to_cpu(path[i].p_ext->ee_block)) : 0);
                err = -EFSCORRUPTED;
                goto cleanup;
            }
            int mi = int(EXT_LAST_INDEX(path[i].p_hdr) - path[i].p_idx);
            if (mi > 0) {
                memmove(fidx + 1, path[i].p_idx + 1, sizeof(ext4_extent_idx) * size_t(mi));
                le16_add_cpu(&neh->eh_entries, u16(mi));
            }
            err = ext4_ext_finish_node(handle, inode, bh);
            bh = nullptr;
            if (err)
                goto cleanup;
            if (mi) {
                err = ext4_ext_get_access(handle, inode, path + i);
                if (err)
                    goto cleanup;
                le16_add_cpu(&path[i].p_hdr->eh_entries, u16(-mi));
                err = ext4_ext_dirty(handle, inode, path + i);
                if (err)
                    goto cleanup;
            }
            i--;
        }
        // This entry makes the new branch reachable. newblock is the top node of the branch, which
        // is the leaf itself when at is directly above the leaves.
        err = ext4_ext_insert_index(handle, inode, path + at, border, newblock);
    }
cleanup:
    if (bh) {
        if (buffer_locked(bh))
            unlock_buffer(bh);
        brelse(bh);
    }
    if (err) {
        // The array came zeroed, so slots whose block was not obtained are skipped.
        for (int i = 0; i < depth; i++)
            if (ablocks[i])
                ext4_free_blocks(handle, inode, nullptr, ablocks[i], 1, int(EXT4_FREE_BLOCKS_METADATA));
    }
    kfree(ablocks);
    return err;
}

// Moves the root into a new block and leaves a root of one index entry, one level deeper.
static int ext4_ext_grow_indepth(ext4_handle *handle, inode *inode, unsigned int flags)
{
    ext4_extent_header *root = ext_inode_hdr(inode);
    u64 goal = 0;
    if (ext_depth(inode)) {
        u64 child = ext4_idx_pblock(EXT_FIRST_INDEX(root));
        // Aims at the block just before the root's first child, which keeps the tree blocks close
        // together. The test keeps child - 1 from falling before the first data block.
        if (child > le32_to_cpu(EXT4_SB(inode->i_sb)->s_es->s_first_data_block)) {
            goal = child - 1;
            flags |= EXT4_MB_HINT_TRY_GOAL;
        }
    }
    if (!goal)
        goal = ext4_ext_find_goal(inode, nullptr, 0);
    int err = 0;
    u64 newblock = ext4_new_meta_blocks(handle, inode, goal, flags, nullptr, &err);
    if (newblock == 0)
        return err;
    super_block *sb = inode->i_sb;
    buffer_head *bh = bdev_getblk(sb->s_bdev, newblock, unsigned(sb->s_blocksize), GFP_NOFS | __GFP_NOFAIL);
    if (!bh)
        return -ENOMEM;
    lock_buffer(bh);
    err = ext4_journal_get_create_access(handle, sb, bh, EXT4_JTR_NONE);
    if (err) {
        unlock_buffer(bh);
        brelse(bh);
        return err;
    }
    memset(bh->b_data, 0, sb->s_blocksize);
    // The whole root is copied with its header, so the depth and the entry count carry over;
    // eh_max is raised below because a block holds more entries than the root.
    memcpy(bh->b_data, EXT4_I(inode)->i_data, sizeof(EXT4_I(inode)->i_data));
    ext4_extent_header *neh = ext_block_hdr(bh);
    neh->eh_max = cpu_to_le16(u16(ext4_ext_space_block(inode)));
    neh->eh_magic = cpu_to_le16(EXT4_EXT_MAGIC);
    err = ext4_ext_finish_node(handle, inode, bh);
    if (err)
        return err;
    // The root keeps its first key: one entry naming the new block.
    neh = ext_inode_hdr(inode);
    neh->eh_entries = cpu_to_le16(1);
    ext4_idx_store_pblock(EXT_FIRST_INDEX(neh), newblock);
    if (le16_to_cpu(neh->eh_depth) == 0)
        neh->eh_max = cpu_to_le16(u16(ext4_ext_space_root()));
    // From here ext_depth is one higher and paths filled earlier no longer match the tree, which
    // is why ext4_ext_create_new_leaf looks the block up again.
    le16_add_cpu(&neh->eh_depth, 1);
    return ext4_mark_inode_dirty(handle, inode);
}

// Makes room for newext when its leaf is full. It looks upwards for the lowest level with a free
// entry and splits the nodes below it; when the root is full too, the tree grows by a level first.
// The result is a freshly looked up path.
static ext4_ext_path *ext4_ext_create_new_leaf(ext4_handle *handle, inode *inode, unsigned mb_flags,
                                               int gb_flags, ext4_ext_path *path, ext4_extent *newext)
{
    int err = 0;
    for (;;) {
        int i = ext_depth(inode);
        ext4_ext_path *curp = path + i;
        while (i > 0 && le16_to_cpu(curp->p_hdr->eh_entries) == le16_to_cpu(curp->p_hdr->eh_max)) {
            i--;
            curp--;
        }
        if (le16_to_cpu(curp->p_hdr->eh_entries) < le16_to_cpu(curp->p_hdr->eh_max)) {
            // A level with room: split below it.
            err = ext4_ext_split(handle, inode, mb_flags, path, newext, i);
            if (err)
                break;
            // The split has moved entries, so the old path serves just as memory for a new lookup.
            return ext4_find_extent(inode, le32_to_cpu(newext->ee_block), path, gb_flags);
        }
        err = ext4_ext_grow_indepth(handle, inode, mb_flags);
        if (err)
            break;
        path = ext4_find_extent(inode, le32_to_cpu(newext->ee_block), path, gb_flags);
        if (IS_ERR(path))
            return path;
        // After growth from depth 0 the new leaf has a block's worth of slots for the root's few
        // extents, so there is room. In a deeper tree the leaf is still full, but the root now has
        // one entry, and the next round can split.
        int depth = ext_depth(inode);
        if (le16_to_cpu(path[depth].p_hdr->eh_entries) < le16_to_cpu(path[depth].p_hdr->eh_max))
            return path;
    }
    ext4_free_ext_path(path);
    return ERR_PTR<ext4_ext_path>(err);
}

// The first key of the leaf after the path's one, or EXT_MAX_BLOCKS.
static u32 ext4_ext_next_leaf_block(ext4_ext_path *path)
{
    int depth = path->p_depth;
    if (depth == 0)
        return EXT_MAX_BLOCKS;
    depth--;
    // Starts one level above the leaf, where the first entry to the right found on the way up
    // leads to the next leaf.
    while (depth >= 0) {
        if (path[depth].p_idx != EXT_LAST_INDEX(path[depth].p_hdr))
            return le32_to_cpu(path[depth].p_idx[1].ei_block);
        depth--;
    }
    return EXT_MAX_BLOCKS;
}

// Adds newext by lengthening a neighbour it continues, or as a new entry in this leaf, the next
// leaf or a fresh one. The path must come from a lookup of newext's block. It is consumed: success
// returns the path to go on with, failure frees it and returns an error pointer.
ext4_ext_path *ext4_ext_insert_extent(ext4_handle *handle, inode *inode, ext4_ext_path *path, ext4_extent *newext,
                                      int gb_flags)
{
    int depth = ext_depth(inode);
    ext4_extent_header *eh;
    ext4_extent *ex, *fex, *nearex;
    int err = 0;
    u32 next;
    unsigned mb_flags = 0;
    bool unwritten;

    if (ext4_ext_get_actual_len(newext) == 0) {
        ext4_error_inode(inode, __func__, __LINE__, 0, "ext4_ext_get_actual_len(newext) == 0");
        err = -EFSCORRUPTED;
        goto errout;
    }
    ex = path[depth].p_ext;
    eh = path[depth].p_hdr;
    if (!eh) {
        ext4_error_inode(inode, __func__, __LINE__, 0, "path[%d].p_hdr == NULL", depth);
        err = -EFSCORRUPTED;
        goto errout;
    }
    // With EXT4_GET_BLOCKS_PRE_IO no merge is tried, here or at the end. The pieces made by
    // ext4_split_extent_at would otherwise grow together again at once.
    if (ex && !(gb_flags & EXT4_GET_BLOCKS_PRE_IO)) {
        ext4_ext_path *at = path + depth;
        bool prepend_only = false;
        // The lookup's extent may lie a gap away from newext, and then the next or the previous
        // one is the candidate. newext ends up in front of the next one, so that one can be
        // extended just at its front, hence prepend_only.
        if (ex < EXT_LAST_EXTENT(eh) &&
            le32_to_cpu(ex->ee_block) + ext4_ext_get_actual_len(ex) < le32_to_cpu(newext->ee_block)) {
            ex += 1;
            prepend_only = true;
        } else if (ex > EXT_FIRST_EXTENT(eh) &&
                   le32_to_cpu(newext->ee_block) + ext4_ext_get_actual_len(newext) < le32_to_cpu(ex->ee_block)) {
            ex -= 1;
        }
        if (!prepend_only && ext4_can_extents_be_merged(ex, newext)) {
            err = ext4_ext_get_access(handle, inode, at);
            if (err)
                goto errout;
            unwritten = ext4_ext_is_unwritten(ex);
            ext4_ext_set_len(ex, ext4_ext_get_actual_len(ex) + ext4_ext_get_actual_len(newext), unwritten);
            nearex = ex;
            goto merge;
        }
        if (ext4_can_extents_be_merged(newext, ex)) {
            err = ext4_ext_get_access(handle, inode, at);
            if (err)
                goto errout;
            unwritten = ext4_ext_is_unwritten(ex);
            // newext comes directly before ex, so ex takes over its logical and physical start.
            // When ex is the leaf's first extent the index keys above change too, which
            // ext4_ext_correct_indexes does below.
            ex->ee_block = newext->ee_block;
            ext4_ext_store_pblock(ex, ext4_ext_pblock(newext));
            ext4_ext_set_len(ex, ext4_ext_get_actual_len(ex) + ext4_ext_get_actual_len(newext), unwritten);
            nearex = ex;
            goto merge;
        }
    }

    depth = ext_depth(inode);
    eh = path[depth].p_hdr;
    if (le16_to_cpu(eh->eh_entries) < le16_to_cpu(eh->eh_max))
        goto has_space;
    // A full leaf: the next leaf may have room for an extent past this one's last.
    fex = EXT_LAST_EXTENT(eh);
    next = EXT_MAX_BLOCKS;
    if (le32_to_cpu(newext->ee_block) > le32_to_cpu(fex->ee_block))
        next = ext4_ext_next_leaf_block(path);
    if (next != EXT_MAX_BLOCKS) {
        // newext becomes the first extent of that next leaf. Its key is then lower than the index
        // key leading there, and the correction of the indexes after the insertion lowers that
        // key.
        ext4_ext_path *npath = ext4_find_extent(inode, next, nullptr, gb_flags);
        if (IS_ERR(npath)) {
            err = int(PTR_ERR(npath));
            goto errout;
        }
        eh = npath[depth].p_hdr;
        if (le16_to_cpu(eh->eh_entries) < le16_to_cpu(eh->eh_max)) {
            ext4_free_ext_path(path);
            path = npath;
            goto has_space;
        }
        ext4_free_ext_path(npath);
    }
    mb_flags = ext4_ext_alloc_flags(gb_flags);
    path = ext4_ext_create_new_leaf(handle, inode, mb_flags, gb_flags, path, newext);
    if (IS_ERR(path))
        return path;
    depth = ext_depth(inode);
    eh = path[depth].p_hdr;

has_space:
    nearex = path[depth].p_ext;
    err = ext4_ext_get_access(handle, inode, path + depth);
    if (err)
        goto errout;
    if (!nearex) {
        nearex = EXT_FIRST_EXTENT(eh);
    } else {
        // A higher key goes behind the nearest extent and a lower one before it, which keeps the
        // leaf sorted. An equal key would mean that the block is mapped already, and stops the
        // kernel.
        if (le32_to_cpu(newext->ee_block) > le32_to_cpu(nearex->ee_block)) {
            nearex++;
        } else if (le32_to_cpu(newext->ee_block) == le32_to_cpu(nearex->ee_block)) {
            printk(KERN_EMERG "Assertion failure in %s() at %s:%d: '%s'\n", __func__, __FILE__, __LINE__,
                   "newext->ee_block != nearex->ee_block");
            BUG();
        }
        size_t len = size_t(EXT_LAST_EXTENT(eh) - nearex + 1);
        if (len > 0)
            memmove(nearex + 1, nearex, len * sizeof(ext4_extent));
    }
    le16_add_cpu(&eh->eh_entries, 1);
    path[depth].p_ext = nearex;
    nearex->ee_block = newext->ee_block;
    ext4_ext_store_pblock(nearex, ext4_ext_pblock(newext));
    // The raw field is copied, so the unwritten mark comes along with the length.
    nearex->ee_len = newext->ee_len;

merge:
    path[depth].p_ext = nearex;
    if (!(gb_flags & EXT4_GET_BLOCKS_PRE_IO)) {
        ext4_ext_try_to_merge(handle, inode, path, nearex);
        // A merge up leaves the tree at depth 0, the path's extent in the root.
        depth = ext_depth(inode);
    }
    // A merge into the left neighbour can leave p_ext one past the last entry.
    if (path[depth].p_ext > EXT_LAST_EXTENT(path[depth].p_hdr))
        path[depth].p_ext = EXT_LAST_EXTENT(path[depth].p_hdr);
    err = ext4_ext_correct_indexes(handle, inode, path);
    if (err)
        goto errout;
    err = ext4_ext_dirty(handle, inode, path + depth);
    if (err)
        goto errout;
    return path;
errout:
    ext4_free_ext_path(path);
    return ERR_PTR<ext4_ext_path>(err);
}

// ---- Splitting and conversion ------------------------------------------------------------------

ext4_ext_path *ext4_split_extent_at(ext4_handle *handle, inode *inode, ext4_ext_path *path, u32 split, int flags)
{
    int depth = ext_depth(inode);
    ext4_extent *ex = path[depth].p_ext;
    u32 ee_block = le32_to_cpu(ex->ee_block);
    unsigned ee_len = ext4_ext_get_actual_len(ex);
    // An extent of blocks 100 to 149 at physical 7000 split at 120 keeps 100 to 119, and the
    // second part starts at physical 7020.
    u64 newblock = split - ee_block + ext4_ext_pblock(ex);
    // The split point must lie inside the path's extent, which the caller has to ensure. At the
    // extent's very start there is nothing to cut, and the path comes back unchanged.
    BUG_ON(split < ee_block || split >= ee_block + ee_len);
    if (split == ee_block)
        return path;
    int err = ext4_ext_get_access(handle, inode, path + depth);
    if (err)
        goto out;
    {
        ext4_extent orig_ex = *ex;
        bool unwritten = ext4_ext_is_unwritten(ex);
        // The first part is shortened before the second is inserted, so the tree does not hold the
        // second part's blocks twice.
        ext4_ext_set_len(ex, split - ee_block, unwritten);
        err = ext4_ext_dirty(handle, inode, path + depth);
        if (err) {
            ex->ee_len = orig_ex.ee_len;
            ext4_ext_dirty(handle, inode, path + depth);
            goto out;
        }
        ext4_extent newex = {};
        newex.ee_block = cpu_to_le32(split);
        ext4_ext_set_len(&newex, ee_len - (split - ee_block), unwritten);
        ext4_ext_store_pblock(&newex, newblock);
        // The insertion may split nodes or add a level; ex and the old path are not to be used
        // after it.
        path = ext4_ext_insert_extent(handle, inode, path, &newex, flags | int(EXT4_EX_NOCACHE));
        if (!IS_ERR(path))
            return path;
        err = int(PTR_ERR(path));
        // After these three errors the split is undone below. Others are handed on as they are,
        // the old path having been consumed by the insertion.
        if (err != -EDQUOT && err != -ENOSPC && err != -ENOMEM)
            return path;
        // No room for the second part: the first takes its whole length back.
        path = ext4_find_extent(inode, ee_block, nullptr, int(EXT4_EX_NOCACHE | EXT4_EX_NOFAIL));
        if (IS_ERR(path)) {
            ext4_error_inode(inode, __func__, __LINE__, 0, "Failed split extent on %u, err %ld", split,
                             PTR_ERR(path));
            return path;
        }
        depth = ext_depth(inode);
        ex = path[depth].p_ext;
        if (!ex) {
            ext4_error_inode(inode, __func__, __LINE__, 0, "bad extent address lblock: %lu, depth: %d pblock %llu",
                             (unsigned long)ee_block, depth, (unsigned long long)path[depth].p_block);
            err = -EFSCORRUPTED;
            goto out;
        }
        int err2 = ext4_ext_get_access(handle, inode, path + depth);
        if (!err2) {
            // Just the length has to be put back, unwritten mark included: the first part's
            // logical and physical start did not change.
            ex->ee_len = orig_ex.ee_len;
            err2 = ext4_ext_dirty(handle, inode, path + depth);
        }
        if (err2)
            err = err2;
    }
out:
    ext4_free_ext_path(path);
    return ERR_PTR<ext4_ext_path>(err);
}

static int ext4_ext_zeroout(inode *inode, const ext4_extent *ex)
{
    return ext4_issue_zeroout(inode, le32_to_cpu(ex->ee_block), ext4_ext_pblock(ex), ext4_ext_get_actual_len(ex));
}

static void ext4_zeroout_es(inode *inode, const ext4_extent *ex)
{
    unsigned len = ext4_ext_get_actual_len(ex);
    // A length of 0 marks a zeroing that did not take place, and nothing is cached for it.
    if (!len)
        return;
    ext4_es_insert_extent(inode, le32_to_cpu(ex->ee_block), len, ext4_ext_pblock(ex), EXTENT_STATUS_WRITTEN, false);
}

// The first block past the on-disk size, but at least the end of the range.
static u32 ext4_eof_block(inode *inode, const ext4_map_record *map)
{
    // A size of 10000 bytes with 4096-byte blocks gives 3. A range that ends at block 8 raises the
    // result to 8.
    u32 eof = u32((u64(EXT4_I(inode)->i_disksize) + inode->i_sb->s_blocksize - 1) >> inode->i_blkbits);
    return eof < map->m_lblk + map->m_len ? map->m_lblk + map->m_len : eof;
}

static u32 ext4_max_zeroout_blocks(inode *inode)
{
    // Converts kilobytes to blocks: a limit of 32 with 4096-byte blocks is 32 >> 2, or 8 blocks.
    return EXT4_SB(inode->i_sb)->s_extent_max_zeroout_kb >> (inode->i_blkbits - 10);
}

// When a split finds no space, the range may read right without one: zeroes are written around
// it (to become written) or over it (to become unwritten) and the whole extent is marked written.
static ext4_ext_path *ext4_split_extent_zeroout(ext4_handle *handle, inode *inode, const ext4_map_record *map,
                                                const ext4_extent *split_ex, int flags, int split_flags, int err)
{
    u32 ee_block = le32_to_cpu(split_ex->ee_block);
    unsigned ee_len = ext4_ext_get_actual_len(split_ex);
    u64 ee_pblk = ext4_ext_pblock(split_ex);
    // The fallback leaves a written extent behind, so it is not used for one that reaches past the
    // end of the file; the space error goes back instead.
    if (ee_block + ee_len > ext4_eof_block(inode, map))
        return ERR_PTR<ext4_ext_path>(err);
    // In this direction the range itself is zeroed, so its size is held to the limit.
    if ((flags & EXT4_GET_BLOCKS_CONVERT_UNWRITTEN) && map->m_len > ext4_max_zeroout_blocks(inode))
        return ERR_PTR<ext4_ext_path>(err);
    ext4_ext_path *path = ext4_find_extent(inode, map->m_lblk, nullptr, split_flags);
    if (IS_ERR(path))
        return ERR_PTR<ext4_ext_path>(err);
    int depth = ext_depth(inode);
    ext4_extent *ex = path[depth].p_ext;
    // The failed split must have left the extent as it was. Zeroes written by the numbers of a
    // different extent could hit blocks that hold data, so a mismatch ends the attempt.
    if (!ex || ex->ee_block != split_ex->ee_block || ex->ee_len != split_ex->ee_len ||
        ext4_ext_pblock(ex) != ee_pblk) {
        WARN_ON(1);
        ext4_free_ext_path(path);
        return ERR_PTR<ext4_ext_path>(err);
    }
    int zerr = 0;
    ext4_extent z = {};
    if (flags & EXT4_GET_BLOCKS_CONVERT) {
        if (!ext4_ext_is_unwritten(ex)) {
            zerr = -EINVAL;
        } else {
            // For an extent 0 to 99 and the range 40 to 59, zeroes go to 0 to 39 and 60 to 99. The
            // whole extent can then count as written, the middle being the part that the request
            // is about.
            if (map->m_lblk > ee_block) {
                z.ee_block = cpu_to_le32(ee_block);
                ext4_ext_store_pblock(&z, ee_pblk);
                z.ee_len = cpu_to_le16(u16(map->m_lblk - ee_block));
                zerr = ext4_ext_zeroout(inode, &z);
            }
            if (!zerr && map->m_lblk + map->m_len < ee_block + ee_len) {
                u32 at = map->m_lblk + map->m_len;
                z.ee_block = cpu_to_le32(at);
                ext4_ext_store_pblock(&z, ee_pblk + (at - ee_block));
                z.ee_len = cpu_to_le16(u16(ee_block + ee_len - at));
                zerr = ext4_ext_zeroout(inode, &z);
            }
        }
    } else if (flags & EXT4_GET_BLOCKS_CONVERT_UNWRITTEN) {
        if (ext4_ext_is_unwritten(ex)) {
            zerr = -EINVAL;
        } else {
            z.ee_block = cpu_to_le32(map->m_lblk);
            ext4_ext_store_pblock(&z, ee_pblk + (map->m_lblk - ee_block));
            z.ee_len = cpu_to_le16(u16(map->m_len));
            zerr = ext4_ext_zeroout(inode, &z);
        }
    } else {
        WARN_ON_ONCE(1);
        zerr = -EINVAL;
    }
    // The zeroes are written before the extent is marked; in the other order a crash could leave
    // old disk contents readable. When zeroing or access fails, the caller gets the original space
    // error rather than this one.
    if (!zerr)
        zerr = ext4_ext_get_access(handle, inode, path + depth);
    if (zerr) {
        ext4_free_ext_path(path);
        return ERR_PTR<ext4_ext_path>(err);
    }
    ext4_ext_mark_initialized(ex);
    int derr = ext4_ext_dirty(handle, inode, path + depth);
    if (derr) {
        ext4_free_ext_path(path);
        return ERR_PTR<ext4_ext_path>(derr);
    }
    return path;
}

ext4_ext_path *ext4_split_convert_extents(ext4_handle *handle, inode *inode, ext4_map_record *map,
                                          ext4_ext_path *path, int flags)
{
    int depth = ext_depth(inode);
    ext4_extent *ex = path[depth].p_ext;
    u32 ee_block = le32_to_cpu(ex->ee_block);
    unsigned ee_len = ext4_ext_get_actual_len(ex);
    // EXT4_GET_BLOCKS_PRE_IO keeps the pieces from merging again while the split is under way, and
    // EXT4_EX_NOCACHE keeps the states in between out of the status cache.
    int split_flags = flags | int(EXT4_GET_BLOCKS_PRE_IO | EXT4_EX_NOCACHE);
    bool zeroed = false;
    if (map->m_lblk != ee_block || map->m_len != ee_len) {
        ext4_extent splitting = *ex;
        // The end is cut first, which leaves the extent's start as it was for the second cut at
        // m_lblk. For an extent 0 to 99 and the range 40 to 59 the cuts are at 60 and then at 40.
        if (map->m_lblk + map->m_len < ee_block + ee_len) {
            path = ext4_split_extent_at(handle, inode, path, map->m_lblk + map->m_len, split_flags);
            if (!IS_ERR(path)) {
                path = ext4_find_extent(inode, map->m_lblk, path, split_flags);
                if (IS_ERR(path))
                    return path;
                depth = ext_depth(inode);
                if (!path[depth].p_ext) {
                    ext4_error_inode(inode, __func__, __LINE__, 0, "unexpected hole at %lu",
                                     (unsigned long)map->m_lblk);
                    ext4_free_ext_path(path);
                    return ERR_PTR<ext4_ext_path>(-EFSCORRUPTED);
                }
                // Remembers the extent as it stands before the second cut, since the zeroing
                // fallback compares the tree with it and works inside its bounds.
                splitting = *path[depth].p_ext;
            }
        }
        if (!IS_ERR(path))
            path = ext4_split_extent_at(handle, inode, path, map->m_lblk, split_flags);
        if (IS_ERR(path)) {
            int err = int(PTR_ERR(path));
            if (err != -EDQUOT && err != -ENOSPC && err != -ENOMEM)
                return path;
            path = ext4_split_extent_zeroout(handle, inode, map, &splitting, flags, split_flags, err);
            if (IS_ERR(path))
                return path;
            zeroed = true;
        }
    }
    path = ext4_find_extent(inode, map->m_lblk, path, flags);
    if (IS_ERR(path))
        return path;
    depth = ext_depth(inode);
    ex = path[depth].p_ext;
    if (!ex) {
        ext4_error_inode(inode, __func__, __LINE__, 0, "unexpected hole at %lu", (unsigned long)map->m_lblk);
        ext4_free_ext_path(path);
        return ERR_PTR<ext4_ext_path>(-EFSCORRUPTED);
    }
    // After the zeroing fallback the extent is already marked written and dirty, and its state
    // must not be changed again.
    if (!zeroed) {
        int err = ext4_ext_get_access(handle, inode, path + depth);
        if (err) {
            ext4_free_ext_path(path);
            return ERR_PTR<ext4_ext_path>(err);
        }
        if (flags & EXT4_GET_BLOCKS_CONVERT)
            ext4_ext_mark_initialized(ex);
        else if (flags & EXT4_GET_BLOCKS_CONVERT_UNWRITTEN)
            ext4_ext_mark_unwritten(ex);
        if (!(flags & EXT4_GET_BLOCKS_PRE_IO)) {
            ext4_ext_try_to_merge(handle, inode, path, ex);
            depth = ext_depth(inode);
        }
        err = ext4_ext_dirty(handle, inode, path + depth);
        if (err) {
            ext4_free_ext_path(path);
            return ERR_PTR<ext4_ext_path>(err);
        }
        // A merge may have moved the range's extent: look it up again.
        path = ext4_find_extent(inode, map->m_lblk, path, flags);
        if (IS_ERR(path))
            return path;
        depth = ext_depth(inode);
        ex = path[depth].p_ext;
    }
    // The cache receives the extent as finally found, which can be larger than the range after a
    // merge or after zeroing.
    if (!(flags & EXT4_EX_NOCACHE))
        ext4_es_insert_extent(inode, le32_to_cpu(ex->ee_block), ext4_ext_get_actual_len(ex), ext4_ext_pblock(ex),
                              ext4_ext_is_unwritten(ex) ? EXTENT_STATUS_UNWRITTEN : EXTENT_STATUS_WRITTEN, false);
    return path;
}

// Turns the range of an unwritten extent that is about to be written into a written extent:
// moved into a written neighbour when it begins or ends the extent, or split out, small
// remainders zeroed instead of kept. *allocated is the number of blocks from the request's start
// that are now written.
static ext4_ext_path *ext4_ext_convert_to_initialized(ext4_handle *handle, inode *inode, ext4_map_record *map,
                                                      ext4_ext_path *path, int flags, unsigned *allocated)
{
    int depth = ext_depth(inode);
    ext4_extent_header *eh = path[depth].p_hdr;
    ext4_extent *ex = path[depth].p_ext;
    u32 ee_block = le32_to_cpu(ex->ee_block);
    unsigned ee_len = ext4_ext_get_actual_len(ex);
    u64 ee_pblk = ext4_ext_pblock(ex);
    u32 L = map->m_lblk, N = map->m_len;
    // The request may run past the extent. N is the part inside it, and the rest is left to a
    // later call.
    if (L + N > ee_block + ee_len)
        N = ee_block + ee_len - L;
    ext4_extent zero_ex1 = {}, zero_ex2 = {};
    ext4_map_record split_map = {};
    u32 max_zeroout;
    unsigned A = 0;
    ext4_extent *abut = nullptr;
    int err = 0;

    // When the request begins the extent and a written neighbour ends there, the boundary between
    // the two just moves and no entry is added. With 0 to 9 written, 10 to 29 unwritten and N 5,
    // the result is 0 to 14 and 15 to 29.
    if (L == ee_block && N < ee_len && ex > EXT_FIRST_EXTENT(eh)) {
        ext4_extent *prev = ex - 1;
        unsigned prev_len = ext4_ext_get_actual_len(prev);
        if (!ext4_ext_is_unwritten(prev) && le32_to_cpu(prev->ee_block) + prev_len == ee_block &&
            ext4_ext_pblock(prev) + prev_len == ee_pblk && prev_len + N < EXT_INIT_MAX_LEN) {
            err = ext4_ext_get_access(handle, inode, path + depth);
            if (err)
                goto errout;
            ex->ee_block = cpu_to_le32(ee_block + N);
            ext4_ext_store_pblock(ex, ee_pblk + N);
            ext4_ext_set_len(ex, ee_len - N, true);
            prev->ee_len = cpu_to_le16(u16(prev_len + N));
            abut = prev;
            A = N;
        }
    } else if (L + N == ee_block + ee_len && N < ee_len && ex < EXT_LAST_EXTENT(eh)) {
        ext4_extent *next = ex + 1;
        unsigned next_len = ext4_ext_get_actual_len(next);
        if (!ext4_ext_is_unwritten(next) && le32_to_cpu(next->ee_block) == L + N &&
            ext4_ext_pblock(next) == ee_pblk + ee_len && next_len + N < EXT_INIT_MAX_LEN) {
            err = ext4_ext_get_access(handle, inode, path + depth);
            if (err)
                goto errout;
            // The mirrored case at the extent's end: the next extent starts N blocks earlier, on
            // disk as well, and ex loses its tail. Neither case changes the start of the leaf's
            // first extent, so the index keys stay valid.
            next->ee_block = cpu_to_le32(L);
            ext4_ext_store_pblock(next, ext4_ext_pblock(next) - N);
            next->ee_len = cpu_to_le16(u16(next_len + N));
            ext4_ext_set_len(ex, ee_len - N, true);
            abut = next;
            A = N;
        }
    }
    if (A) {
        err = ext4_ext_dirty(handle, inode, path + depth);
        if (err)
            goto errout;
        // The path has to point at the extent that now holds the request.
        path[depth].p_ext = abut;
        *allocated = A;
        return path;
    }

    WARN_ON(L < ee_block);
    A = ee_len - (L - ee_block);
    // A limit of 0 turns zeroing off for an extent that reaches past the end of the file.
    max_zeroout = ee_block + ee_len <= ext4_eof_block(inode, map) ? ext4_max_zeroout_blocks(inode) : 0;
    split_map.m_lblk = L;
    split_map.m_len = N;
    // Zeroing a small remainder saves an entry. With an extent 0 to 15, request 4 to 5 and a limit
    // of 32, the tail 6 to 15 is zeroed and the range becomes 4 to 15. Then the head 0 to 3 is
    // zeroed, the range becomes 0 to 15, and no split is needed.
    if (max_zeroout && A > N) {
        if (A <= max_zeroout) {
            zero_ex1.ee_block = cpu_to_le32(L + N);
            zero_ex1.ee_len = cpu_to_le16(u16(A - N));
            ext4_ext_store_pblock(&zero_ex1, ee_pblk + (L + N - ee_block));
            if (ext4_ext_zeroout(inode, &zero_ex1)) {
                // The zeroing is optional: when it fails the split goes ahead with the range
                // reached so far, and the length of 0 keeps ext4_zeroout_es from caching blocks
                // that were not zeroed.
                zero_ex1.ee_len = cpu_to_le16(0);
                goto split;
            }
            split_map.m_len = A;
        }
        if (split_map.m_lblk - ee_block + split_map.m_len < max_zeroout) {
            if (L != ee_block) {
                zero_ex2.ee_block = cpu_to_le32(ee_block);
                zero_ex2.ee_len = cpu_to_le16(u16(L - ee_block));
                ext4_ext_store_pblock(&zero_ex2, ee_pblk);
                if (ext4_ext_zeroout(inode, &zero_ex2)) {
                    zero_ex2.ee_len = cpu_to_le16(0);
                    goto split;
                }
            }
            split_map.m_len += L - ee_block;
            split_map.m_lblk = ee_block;
            A = N;
        }
    }
split:
    path = ext4_split_convert_extents(handle, inode, &split_map, path,
                                      flags | int(EXT4_GET_BLOCKS_CONVERT | EXT4_GET_BLOCKS_METADATA_NOFAIL));
    if (IS_ERR(path))
        return path;
    // The zeroed pieces are cached as written once the tree has them so.
    ext4_zeroout_es(inode, &zero_ex1);
    ext4_zeroout_es(inode, &zero_ex2);
    *allocated = A;
    return path;
errout:
    ext4_free_ext_path(path);
    return ERR_PTR<ext4_ext_path>(err);
}

// The mapping of a request that starts inside an unwritten extent, converting it as asked.
static ext4_ext_path *ext4_ext_handle_unwritten_extents(ext4_handle *handle, inode *inode, ext4_map_record *map,
                                                        ext4_ext_path *path, int flags, unsigned *allocated,
                                                        u64 newblock)
{
    // The narrower requests are tested first. A preallocation carries the create flag as well and
    // would be turned into written blocks if that were tested before it.
    if (flags & EXT4_GET_BLOCKS_CONVERT) {
        path = ext4_split_convert_extents(handle, inode, map, path, flags | int(EXT4_GET_BLOCKS_METADATA_NOFAIL));
        if (IS_ERR(path))
            return path;
        map->m_flags |= EXT4_MAP_MAPPED;
    } else if (flags & EXT4_GET_BLOCKS_UNWRIT_EXT) {
        // A repeated preallocation.
        map->m_flags |= EXT4_MAP_UNWRITTEN | EXT4_MAP_MAPPED;
    } else if (flags & EXT4_GET_BLOCKS_CREATE) {
        unsigned a = 0;
        path = ext4_ext_convert_to_initialized(handle, inode, map, path, flags, &a);
        if (IS_ERR(path))
            return path;
        if (!a) {
            ext4_error_inode(inode, __func__, __LINE__, 0, "unexpected allocated == 0, m_len = %u", map->m_len);
            ext4_free_ext_path(path);
            return ERR_PTR<ext4_ext_path>(-EFSCORRUPTED);
        }
        *allocated = a;
        map->m_flags |= EXT4_MAP_NEW | EXT4_MAP_MAPPED;
    } else {
        // A plain lookup gets the range as unwritten and not as mapped, so a reader can tell that
        // the blocks hold no data yet. The physical block is still filled in below.
        map->m_flags |= EXT4_MAP_UNWRITTEN;
    }
    map->m_pblk = newblock;
    // The conversion may count up to the end of the extent, but the caller is not told of more
    // than it asked for.
    if (*allocated > map->m_len)
        *allocated = map->m_len;
    map->m_len = *allocated;
    return path;
}

// Marks the byte range of a finished write as written, in as many rounds as the extents demand. A
// handle passed in serves for the whole range; without one each round starts and stops its own,
// which keeps the single transactions small.
int ext4_convert_unwritten_extents(ext4_handle *handle, inode *inode, loff_t offset, ssize_t len)
{
    unsigned blkbits = inode->i_blkbits;
    ext4_map_record map = {};
    map.m_lblk = u32(u64(offset) >> blkbits);
    // Counts the blocks that the bytes touch: offset 5000 and length 3000 end at byte 8000, so
    // with 4096-byte blocks the end is block 2, the first block is 1 and the count is 1.
    u32 max_blocks = u32(((u64(offset) + u64(len) + (1u << blkbits) - 1) >> blkbits) - map.m_lblk);
    int credits = handle ? 0 : ext4_chunk_trans_blocks(inode, int(max_blocks));
    int ret = 0, ret2 = 0;
    while (ret >= 0 && u32(ret) < max_blocks) {
        // ret is 0 in the first round; later it holds the number of blocks that the last round
        // converted, and the position moves past them.
        map.m_lblk += u32(ret);
        map.m_len = (max_blocks -= u32(ret));
        if (credits) {
            handle = __ext4_journal_start_sb(inode, inode->i_sb, __LINE__, EXT4_HT_MAP_BLOCKS, credits, 0,
                                             int(8 * EXT4_SB(inode->i_sb)->s_cluster_ratio));
            if (IS_ERR(handle)) {
                ret = int(PTR_ERR(handle));
                break;
            }
        }
        ret = ext4_map_blocks(handle, inode, &map, int(EXT4_GET_BLOCKS_IO_CONVERT_EXT));
        if (ret <= 0)
            ext4_warning(inode->i_sb, "inode #%llu: block %u: len %u: ext4_ext_map_blocks returned %d",
                         (unsigned long long)inode->i_ino, map.m_lblk, map.m_len, ret);
        ret2 = ext4_mark_inode_dirty(handle, inode);
        if (credits) {
            int ret3 = ext4_journal_stop(handle);
            if (ret3)
                ret2 = ret3;
        }
        if (ret <= 0 || ret2)
            break;
    }
    return ret > 0 ? ret2 : ret;
}

int ext4_convert_unwritten_io_end_vec(ext4_handle *handle, ext4_io_end *io_end)
{
    // A reserved handle exists only on volumes with a journal: the write-back set its credits
    // aside, so the conversion cannot fail for want of log space.  Without one every range is
    // converted in handles of its own.
    if (handle) {
        handle = ext4_journal_start_reserved(handle, EXT4_HT_MAP_BLOCKS);
        if (IS_ERR(handle))
            return int(PTR_ERR(handle));
    }
    int ret = 0;
    for (ext4_io_end_vec *v : list_entries(&io_end->list_vec, &ext4_io_end_vec::list)) {
        ret = ext4_convert_unwritten_extents(handle, io_end->inode, v->offset, v->size);
        if (ret)
            break;
    }
    // The handle is stopped also when a range failed, and a conversion error takes precedence over
    // one from the stop.
    int err = handle ? ext4_journal_stop(handle) : 0;
    return ret < 0 ? ret : err;
}

// ---- Mapping -----------------------------------------------------------------------------------

// On a volume of clusters of several blocks, a block whose cluster is the first or the last one
// of extent ex belongs in that cluster's physical cluster: maps the request there, no further
// than the cluster's end and the neighbouring extents, and reports whether it did.
static bool get_implied_cluster_alloc(super_block *sb, ext4_map_record *map, const ext4_extent *ex,
                                      ext4_ext_path *path)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    u32 c_offset = EXT4_LBLK_COFF(sbi, map->m_lblk);
    u64 rr_cluster = EXT4_B2C(sbi, map->m_lblk);
    u32 ee_block = le32_to_cpu(ex->ee_block);
    u64 ee_start = ext4_ext_pblock(ex);
    unsigned ee_len = ext4_ext_get_actual_len(ex);
    u64 ex_first = EXT4_B2C(sbi, ee_block), ex_last = EXT4_B2C(sbi, ee_block + ee_len - 1);
    if (rr_cluster != ex_first && rr_cluster != ex_last)
        return false;
    // An extent can span several clusters. For its last cluster the last block gives the physical
    // cluster, for its first cluster the first block does.
    if (rr_cluster == ex_last)
        ee_start += ee_len - 1;
    // With 16 blocks per cluster and an extent 0 to 3 at physical 160, a request for block 5 has
    // offset 5. The extent's last block, 163, rounds down to 160, so the result is physical 165,
    // for at most 11 blocks.
    map->m_pblk = (ee_start & ~u64(sbi->s_cluster_ratio - 1)) + c_offset;
    map->m_len = min(map->m_len, sbi->s_cluster_ratio - c_offset);
    if (map->m_lblk < ee_block)
        map->m_len = min(map->m_len, ee_block - map->m_lblk);
    if (map->m_lblk > ee_block) {
        u32 next = ext4_ext_next_allocated_block(path);
        map->m_len = min(map->m_len, next - map->m_lblk);
    }
    return true;
}

// Maps a run of blocks from m_lblk and returns its length, 0 for a hole that is not to be filled,
// or a negative error. The run can be shorter than asked for, so callers loop. A mapped block is
// answered from its extent, converted first if the flags say so; a hole is allocated when the
// create flag is set.
int ext4_ext_map_blocks(ext4_handle *handle, inode *inode, ext4_map_record *map, int flags)
{
    int err = 0;
    unsigned allocated = 0;
    ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    ext4_ext_path *path = ext4_find_extent(inode, map->m_lblk, nullptr, flags & int(EXT4_EX_QUERY_FILTER & ~EXT4_GET_BLOCKS_QUERY_LAST_IN_LEAF));
    if (IS_ERR(path))
        return int(PTR_ERR(path));
    int depth = ext_depth(inode);
    ext4_extent *ex = path[depth].p_ext;
    bool last_in_leaf = false;
    // Removal takes emptied leaf blocks out of the tree, so a leaf without an extent is legal just
    // at depth 0, where the root is the leaf.
    if (!ex && depth != 0) {
        ext4_error_inode(inode, __func__, __LINE__, 0, "bad extent address lblock: %lu, depth: %d pblock %lld",
                         (unsigned long)map->m_lblk, depth, (long long)path[depth].p_block);
        err = -EFSCORRUPTED;
        goto out;
    }
    last_in_leaf = ex && ex == EXT_LAST_EXTENT(path[depth].p_hdr);
    if (ex) {
        u32 ee_block = le32_to_cpu(ex->ee_block);
        u64 ee_start = ext4_ext_pblock(ex);
        unsigned ee_len = ext4_ext_get_actual_len(ex);
        // Compared by subtraction, so that an extent near the top of the 32-bit range cannot
        // overflow the sum of its start and length.
        if (map->m_lblk >= ee_block && map->m_lblk - ee_block < ee_len) {
            u64 newblock = map->m_lblk - ee_block + ee_start;
            allocated = ee_len - (map->m_lblk - ee_block);
            if (allocated > map->m_len)
                allocated = map->m_len;
            if (ext4_ext_is_unwritten(ex)) {
                path = ext4_ext_handle_unwritten_extents(handle, inode, map, path, flags, &allocated, newblock);
                if (IS_ERR(path)) {
                    err = int(PTR_ERR(path));
                    // The callee has freed the path; with null the common exit has nothing to free
                    // again.
                    path = nullptr;
                }
                goto out;
            }
            if (flags & EXT4_GET_BLOCKS_CONVERT_UNWRITTEN) {
                // A written range that becomes unwritten.
                if (map->m_len > EXT_UNWRITTEN_MAX_LEN)
                    map->m_len = EXT_UNWRITTEN_MAX_LEN / 2;
                path = ext4_split_convert_extents(handle, inode, map, path, flags);
                if (!IS_ERR(path))
                    path = ext4_find_extent(inode, map->m_lblk, path, flags);
                if (IS_ERR(path)) {
                    err = int(PTR_ERR(path));
                    path = nullptr;
                    goto out;
                }
                // The conversion can fall back to zeroing and leave the extent written, so the
                // flag follows the extent that is found and not the request.
                ex = path[ext_depth(inode)].p_ext;
                map->m_flags |= ex && !ext4_ext_is_unwritten(ex) ? EXT4_MAP_MAPPED : EXT4_MAP_UNWRITTEN;
                if (allocated > map->m_len)
                    allocated = map->m_len;
                map->m_len = allocated;
                goto out;
            }
            map->m_pblk = newblock;
            map->m_len = allocated;
            map->m_flags |= EXT4_MAP_MAPPED;
            goto out;
        }
    }
    if (!(flags & EXT4_GET_BLOCKS_CREATE)) {
        // The length of the hole goes back in m_len, so the caller can step over it at once.
        u32 len = ext4_ext_determine_insert_hole(inode, path, map->m_lblk);
        map->m_pblk = 0;
        if (len < map->m_len)
            map->m_len = len;
        map->m_flags = 0;
        goto out;
    }
    {
        // Allocation of the hole at m_lblk.
        ext4_allocation_request ar = {};
        bool unwritten = flags & EXT4_GET_BLOCKS_UNWRIT_EXT;
        unsigned allocated_clusters = 0;
        u32 offset = 0;
        u64 newblock = 0, pblk = 0;
        ext4_extent newex = {};
        // A block inside a cluster that a neighbouring extent already uses goes into that cluster.
        if (sbi->s_cluster_ratio > 1 && EXT4_LBLK_COFF(sbi, map->m_lblk) && ex &&
            get_implied_cluster_alloc(inode->i_sb, map, ex, path)) {
            // Nothing is allocated on this way. allocated_clusters stays 0, and a failed insertion
            // then frees nothing, since the cluster belongs to the neighbour.
            ar.len = map->m_len;
            pblk = map->m_pblk;
            goto got_allocated_blocks;
        }
        ar.lleft = map->m_lblk;
        err = ext4_ext_search_left(inode, path, &ar.lleft, &ar.pleft);
        if (err)
            goto out;
        ar.lright = map->m_lblk;
        {
            ext4_extent ex2 = {};
            err = ext4_ext_search_right(inode, path, &ar.lright, &ar.pright, &ex2, 0);
            if (err < 0)
                goto out;
            // The neighbour on the right may use the cluster as well. ex2 is a copy, because that
            // extent can lie in another leaf whose buffer has been released by now.
            if (err > 0 && sbi->s_cluster_ratio > 1 && get_implied_cluster_alloc(inode->i_sb, map, &ex2, path)) {
                err = 0;
                ar.len = map->m_len;
                pblk = map->m_pblk;
                goto got_allocated_blocks;
            }
        }
        err = 0;
        if (map->m_len > EXT_INIT_MAX_LEN && !unwritten)
            map->m_len = EXT_INIT_MAX_LEN;
        else if (map->m_len > EXT_UNWRITTEN_MAX_LEN && unwritten)
            map->m_len = EXT_UNWRITTEN_MAX_LEN;
        // Never past the next mapped block.
        if (ex) {
            // b2 is the start of the cluster in which the next mapped extent begins. Cutting at
            // the cluster's start rather than the extent's keeps the new clusters from covering a
            // range that has one already.
            u32 b2 = EXT4_LBLK_CMASK(sbi, le32_to_cpu(ex->ee_block));
            if (b2 < map->m_lblk) {
                b2 = ext4_ext_next_allocated_block(path);
                if (b2 != EXT_MAX_BLOCKS)
                    b2 = EXT4_LBLK_CMASK(sbi, b2);
            }
            u32 len = map->m_len;
            // Catches a request whose end wraps around in 32 bits and cuts it at the end of the
            // logical space.
            if (map->m_lblk + len < map->m_lblk)
                len = EXT_MAX_BLOCKS - map->m_lblk;
            if (b2 != EXT_MAX_BLOCKS && map->m_lblk + len > b2)
                len = b2 - map->m_lblk;
            map->m_len = len;
        } else if (map->m_lblk + map->m_len < map->m_lblk) {
            map->m_len = EXT_MAX_BLOCKS - map->m_lblk;
        }
        ar.inode = inode;
        ar.goal = ext4_ext_find_goal(inode, path, map->m_lblk);
        offset = EXT4_LBLK_COFF(sbi, map->m_lblk);
        // The allocator works in whole clusters. With 16 blocks per cluster a request for 20
        // blocks at block 21 has offset 5; it is placed at logical 16, the goal moves back by 5,
        // and 25 blocks need two clusters.
        ar.logical = map->m_lblk - offset;
        ar.goal -= offset;
        ar.len = unsigned(EXT4_NUM_B2C(sbi, u64(offset) + map->m_len));
        if (S_ISREG(inode->i_mode))
            ar.flags = EXT4_MB_HINT_DATA;
        else
            ar.flags = 0;
        if (flags & EXT4_GET_BLOCKS_NO_PREALLOC)
            ar.flags |= EXT4_MB_HINT_NOPREALLOC;
        if (flags & EXT4_GET_BLOCKS_DELALLOC_RESERVE)
            ar.flags |= EXT4_MB_DELALLOC_RESERVED;
        if (flags & EXT4_GET_BLOCKS_METADATA_NOFAIL)
            ar.flags |= EXT4_MB_USE_RESERVED;
        newblock = ext4_mb_new_blocks(handle, &ar, &err);
        if (!newblock)
            goto out;
        allocated_clusters = ar.len;
        // Converts back to blocks from m_lblk on: two clusters of 16 less the offset 5 are 27
        // blocks, cut to the 20 asked for.
        ar.len = unsigned(EXT4_C2B(sbi, ar.len)) - offset;
        if (ar.len > map->m_len)
            ar.len = map->m_len;
        pblk = newblock + offset;
    got_allocated_blocks:
        newex.ee_block = cpu_to_le32(map->m_lblk);
        ext4_ext_store_pblock(&newex, pblk);
        newex.ee_len = cpu_to_le16(u16(ar.len));
        if (unwritten) {
            ext4_ext_mark_unwritten(&newex);
            map->m_flags |= EXT4_MAP_UNWRITTEN;
        }
        path = ext4_ext_insert_extent(handle, inode, path, &newex, flags);
        if (IS_ERR(path)) {
            err = int(PTR_ERR(path));
            path = nullptr;
            // After these two errors the new extent did not enter the tree and its blocks can go
            // back. After others they stay allocated, as the tree may already name them.
            if (allocated_clusters && (err == -EDQUOT || err == -ENOSPC)) {
                ext4_discard_preallocations(inode);
                int fb_flags = (flags & EXT4_GET_BLOCKS_DELALLOC_RESERVE) ? int(EXT4_FREE_BLOCKS_NO_QUOT_UPDATE) : 0;
                ext4_free_blocks(handle, inode, nullptr, newblock, EXT4_C2B(sbi, allocated_clusters), fb_flags);
            }
            goto out;
        }
        map->m_flags |= EXT4_MAP_NEW | EXT4_MAP_MAPPED;
        map->m_pblk = pblk;
        map->m_len = ar.len;
        allocated = ar.len;
        // The insertion has changed the leaf, so the answer found before it no longer holds.
        last_in_leaf = false;
    }
out:
    if (!err && (flags & EXT4_GET_BLOCKS_QUERY_LAST_IN_LEAF) && last_in_leaf)
        map->m_flags |= EXT4_MAP_QUERY_LAST_IN_LEAF;
    ext4_free_ext_path(path);
    return err ? err : int(allocated);
}

// Estimates the tree blocks that mapping the given number of extents may touch. With 4096-byte
// blocks a node holds 340 entries, so 341 extents give 15 + 2, or 17.
int ext4_ext_index_trans_blocks(inode *inode, int extents)
{
    if (EXT4_I(inode)->i_flags & EXT4_INLINE_DATA_FL)
        return 1;
    if (extents <= 1)
        return 10 + extents;
    int per_block = int((inode->i_sb->s_blocksize - 12) / 12);
    return 15 + (extents + per_block - 1) / per_block;
}

// With a free slot in the path's leaf no split is needed and a small fixed number is enough;
// otherwise the general estimate for a run of blocks applies.
int ext4_ext_calc_credits_for_single_extent(inode *inode, int nrblocks, ext4_ext_path *path)
{
    if (path) {
        int depth = ext_depth(inode);
        if (le16_to_cpu(path[depth].p_hdr->eh_entries) < le16_to_cpu(path[depth].p_hdr->eh_max))
            return 8;
    }
    return ext4_chunk_trans_blocks(inode, nrblocks);
}

} // namespace vorel

namespace vorel {

// ---- Removal -----------------------------------------------------------------------------------

// Ensures credits under the data semaphore.  When the journal refuses to extend the handle, the
// inode's preallocations are dropped and the handle is restarted with `restart_cred` credits
// outside the semaphore; the restart is -EAGAIN to the caller, whose path is stale and whose
// scan starts again.  Without a journal a handle counts nesting only and never runs short.
int ext4_datasem_ensure_credits(ext4_handle *handle, inode *inode, int check_cred, int restart_cred, int revoke_cred)
{
    int ret = __ext4_journal_ensure_credits(handle, check_cred, restart_cred, revoke_cred);
    // Zero means enough credits and a negative value an error. A positive value means that the
    // handle could not be extended where it is, and just that leads on to the restart.
    if (ret <= 0)
        return ret;
    ext4_discard_preallocations(inode);
    // A restart can wait for a commit, while tasks with open handles that the commit needs may
    // wait for this semaphore; holding it across the restart could block them all.
    up_write(&EXT4_I(inode)->i_data_sem);
    ret = jbd2__journal_restart(handle, restart_cred, revoke_cred, GFP_NOFS);
    down_write(&EXT4_I(inode)->i_data_sem);
    return ret ? ret : -EAGAIN;
}

namespace {

// A cluster at the edge of a removal that a surviving extent may still share (clusters of
// several blocks): kept back until the scan knows.
enum class partial_state { initial, tofree, nofree };
// The scan runs from high blocks to low ones, so whether a cluster is still shared may show at an
// extent visited later. tofree means free it unless a survivor turns up, nofree that a survivor
// uses it, initial that nothing is held back. lblk is filled in together with tofree and serves
// the check for pending delayed writes.
struct partial_cluster {
    u64 pclu;
    u32 lblk;
    partial_state state;
};

int get_default_free_blocks_flags(inode *inode)
{
    // The blocks of these inodes were logged as metadata, so freeing them also has to forget them;
    // an old logged copy could otherwise be replayed over whatever uses the block next.
    if (S_ISDIR(inode->i_mode) || S_ISLNK(inode->i_mode) || (EXT4_I(inode)->i_flags & EXT4_EA_INODE_FL))
        return int(EXT4_FREE_BLOCKS_METADATA | EXT4_FREE_BLOCKS_FORGET);
    // Logged file data is revoked as it is freed.
    if (ext4_should_journal_data(inode))
        return int(EXT4_FREE_BLOCKS_FORGET);
    return 0;
}

// Gives a freed cluster's delayed reservation back.
void ext4_rereserve_cluster(inode *inode, u32 lblk)
{
    ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    ext4_inode_info *ei = EXT4_I(inode);
    // The cluster is freed while delayed writes still count on it. Its blocks leave the file's
    // count and a reservation takes their place, so the later write-back can allocate a cluster
    // again.
    inode_sub_bytes(inode, loff_t(EXT4_C2B(sbi, 1)) << inode->i_blkbits);
    __mark_inode_dirty(inode, int(IST_DIRTY_SYNC));
    ei->i_reserved_data_blocks++;
    atomic64_add(1, &sbi->s_dirtyclusters_counter);
    atomic64_add(1, &sbi->s_freeclusters_counter);
    ext4_remove_pending(inode, lblk);
}

// Frees the partial cluster (cluster ratio blocks) with the default flags.
void free_partial(ext4_handle *handle, inode *inode, partial_cluster *partial)
{
    ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    int flags = get_default_free_blocks_flags(inode);
    bool pending = ext4_is_pending(inode, partial->lblk);
    if (pending)
        flags |= int(EXT4_FREE_BLOCKS_RERESERVE_CLUSTER);
    ext4_free_blocks(handle, inode, nullptr, EXT4_C2B(sbi, partial->pclu), sbi->s_cluster_ratio, flags);
    if (pending)
        ext4_rereserve_cluster(inode, partial->lblk);
}

// Frees the blocks from to to of one extent, where to must be the extent's last block.
// ext4_ext_remove_space splits at the end of its range first, which makes this hold. Clusters
// covered in part are decided through partial, which carries over from extent to extent.
int ext4_remove_blocks(ext4_handle *handle, inode *inode, ext4_extent *ex, partial_cluster *partial, u32 from, u32 to)
{
    ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    unsigned ee_len = ext4_ext_get_actual_len(ex);
    u32 ee_block = le32_to_cpu(ex->ee_block);
    int flags = get_default_free_blocks_flags(inode);
    u64 last_pblk = ext4_ext_pblock(ex) + ee_len - 1;
    if (from < ee_block || to != ee_block + ee_len - 1) {
        ext4_error(inode->i_sb, "strange request: removal(2) %u-%u from %u:%u", from, to, ee_block, ee_len);
        return 0;
    }
    // The cluster held back from the right is not the one this extent ends in. The scan moves
    // left, so no later extent can share it, and it is decided now.
    if (partial->state != partial_state::initial && partial->pclu != EXT4_B2C(sbi, last_pblk)) {
        if (partial->state == partial_state::tofree)
            free_partial(handle, inode, partial);
        partial->state = partial_state::initial;
    }
    // For an extent 10 to 29 cut from 15 on, num is 15 and pblk the sixth block of the extent.
    unsigned num = ee_block + ee_len - from;
    u64 pblk = ext4_ext_pblock(ex) + ee_len - num;
    // The last cluster is freed whole when the removal covers its start and no survivor keeps it.
    if (EXT4_LBLK_COFF(sbi, to) != sbi->s_cluster_ratio - 1 && EXT4_LBLK_CMASK(sbi, to) >= from &&
        partial->state != partial_state::nofree) {
        int f = flags;
        bool pending = ext4_is_pending(inode, to);
        if (pending)
            f |= int(EXT4_FREE_BLOCKS_RERESERVE_CLUSTER);
        ext4_free_blocks(handle, inode, nullptr, EXT4_C2B(sbi, EXT4_B2C(sbi, last_pblk)), sbi->s_cluster_ratio, f);
        if (pending)
            ext4_rereserve_cluster(inode, to);
        partial->state = partial_state::initial;
    }
    // The two flags leave clusters that the range covers in part alone, because a neighbour may
    // use the rest. The code before and after this call decides about those.
    ext4_free_blocks(handle, inode, nullptr, pblk, num,
                     flags | int(EXT4_FREE_BLOCKS_NOFREE_FIRST_CLUSTER | EXT4_FREE_BLOCKS_NOFREE_LAST_CLUSTER));
    if (partial->state != partial_state::initial && partial->pclu != EXT4_B2C(sbi, pblk))
        partial->state = partial_state::initial;
    // The whole extent goes, but it began inside a cluster whose front an extent to the left may
    // use. The cluster is noted and its fate left to the rest of the scan.
    if (EXT4_LBLK_COFF(sbi, from) && num == ee_len) {
        if (partial->state == partial_state::initial) {
            partial->pclu = EXT4_B2C(sbi, pblk);
            partial->lblk = from;
            partial->state = partial_state::tofree;
        }
    } else {
        partial->state = partial_state::initial;
    }
    return 0;
}

// Removes the index entry of the emptied node below depth and frees that node.
int ext4_ext_rm_idx(ext4_handle *handle, inode *inode, ext4_ext_path *path, int depth)
{
    // depth is the level of the emptied node, so its index entry sits one level higher.
    int k = depth - 1;
    ext4_ext_path *p = path + k;
    // Read before the memmove below overwrites the entry.
    u64 leaf = ext4_idx_pblock(p->p_idx);
    if (unlikely(le16_to_cpu(p->p_hdr->eh_entries) == 0)) {
        ext4_error_inode(inode, __func__, __LINE__, 0, "path[%d].p_hdr->eh_entries == 0", k);
        return -EFSCORRUPTED;
    }
    int err = ext4_ext_get_access(handle, inode, p);
    if (err)
        return err;
    if (p->p_idx != EXT_LAST_INDEX(p->p_hdr)) {
        size_t len = size_t(EXT_LAST_INDEX(p->p_hdr) - p->p_idx) * sizeof(ext4_extent_idx);
        memmove(p->p_idx, p->p_idx + 1, len);
    }
    le16_add_cpu(&p->p_hdr->eh_entries, u16(-1));
    err = ext4_ext_dirty(handle, inode, p);
    if (err)
        return err;
    // The node is freed after its entry has left the parent, so the tree does not name a free
    // block.
    ext4_free_blocks(handle, inode, nullptr, leaf, 1, int(EXT4_FREE_BLOCKS_METADATA | EXT4_FREE_BLOCKS_FORGET));
    // The entry that moved into the first slot gives its key to the levels above.
    if (k > 0 && p->p_idx == EXT_FIRST_INDEX(p->p_hdr))
        return ext4_ext_store_index_keys(handle, inode, path, k - 1, depth, p->p_idx->ei_block);
    return 0;
}

// Walks the leaf from right to left and removes what lies in start to end. An extent that begins
// before start keeps its head. -EAGAIN means that the handle was restarted: the leaf is whole
// then, but the path is stale and the caller scans anew.
int ext4_ext_rm_leaf(ext4_handle *handle, inode *inode, ext4_ext_path *path, partial_cluster *partial, u32 start,
                     u32 end)
{
    ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    int depth = ext_depth(inode);
    int err = 0;
    bool correct_index = false;
    if (!path[depth].p_hdr)
        path[depth].p_hdr = ext_block_hdr(path[depth].p_bh);
    ext4_extent_header *eh = path[depth].p_hdr;
    if (unlikely(!eh)) {
        ext4_error_inode(inode, __func__, __LINE__, 0, "path[%d].p_hdr == NULL", depth);
        return -EFSCORRUPTED;
    }
    ext4_extent *ex = path[depth].p_ext;
    // Without a position from a lookup the walk begins at the leaf's last extent.
    if (!ex)
        ex = EXT_LAST_EXTENT(eh);
    while (ex >= EXT_FIRST_EXTENT(eh)) {
        u32 ee_block = le32_to_cpu(ex->ee_block);
        unsigned ee_len = ext4_ext_get_actual_len(ex);
        if (ee_block + ee_len <= start)
            break;
        bool unwritten = ext4_ext_is_unwritten(ex);
        path[depth].p_ext = ex;
        u32 a = ee_block > start ? ee_block : start;
        u32 b = ee_block + ee_len - 1 < end ? ee_block + ee_len - 1 : end;
        if (end < ee_block) {
            // An extent beyond the range keeps its first cluster.
            if (sbi->s_cluster_ratio > 1) {
                partial->pclu = EXT4_B2C(sbi, ext4_ext_pblock(ex));
                partial->state = partial_state::nofree;
            }
            ex--;
            continue;
        }
        if (b != ee_block + ee_len - 1) {
            ext4_error_inode(inode, __func__, __LINE__, 0, "can not handle truncate %u:%u on extent %u:%u", start,
                             end, ee_block, ee_block + ee_len - 1);
            err = -EFSCORRUPTED;
            goto out;
        }
        // num is the number of blocks that stay: an extent from 10 cut at 15 keeps 5, and 0 means
        // that the whole extent goes.
        unsigned num = a - ee_block;
        int credits = 7 + 2 * int(ee_len / EXT4_SB(inode->i_sb)->s_blocks_per_group);
        // The first extent's key is repeated in the index nodes above, which may all have to
        // change, so credits for these levels are added.
        if (ex == EXT_FIRST_EXTENT(eh)) {
            correct_index = true;
            credits += ext_depth(inode) + 1;
        }
        int revoke = ext_depth(inode) * int(sbi->s_cluster_ratio) + ext4_free_data_revoke_credits(inode, b - a + 1);
        // Stands before the first change for this extent. A restart ends the running transaction,
        // and what earlier rounds did was marked dirty as a whole.
        err = ext4_datasem_ensure_credits(handle, inode, credits, credits, revoke);
        if (err)
            goto out;
        err = ext4_ext_get_access(handle, inode, path + depth);
        if (err)
            goto out;
        err = ext4_remove_blocks(handle, inode, ex, partial, a, b);
        if (err)
            goto out;
        if (num == 0)
            ext4_ext_store_pblock(ex, 0);
        // A length of 0 must stay unmarked: with the unwritten mark the field would read as a
        // written extent of 32768 blocks.
        ext4_ext_set_len(ex, num, num > 0 && unwritten);
        if (num == 0) {
            // A hole inside the file closes up the leaf; a truncation empties it from the right.
            if (end != EXT_MAX_BLOCKS - 1) {
                if (ex != EXT_LAST_EXTENT(eh))
                    memmove(ex, ex + 1, size_t(EXT_LAST_EXTENT(eh) - ex) * sizeof(ext4_extent));
                memset(EXT_LAST_EXTENT(eh), 0, sizeof(ext4_extent));
            }
            le16_add_cpu(&eh->eh_entries, u16(-1));
        }
        err = ext4_ext_dirty(handle, inode, path + depth);
        if (err)
            goto out;
        ex--;
    }
    // When the leaf was closed up, the slot in p_ext holds the extent that moved in, and its start
    // becomes the key above. An emptied leaf needs no key, as its entry goes altogether.
    if (correct_index && le16_to_cpu(eh->eh_entries))
        err = ext4_ext_correct_indexes(handle, inode, path);
    // The partial cluster is freed unless the extent left before it shares it.
    if (partial->state == partial_state::tofree && ex >= EXT_FIRST_EXTENT(eh)) {
        u64 pblk = ext4_ext_pblock(ex) + ext4_ext_get_actual_len(ex) - 1;
        if (partial->pclu != EXT4_B2C(sbi, pblk))
            free_partial(handle, inode, partial);
        partial->state = partial_state::initial;
    }
    // A leaf with a buffer has an index entry that must go with it. The root has no buffer and
    // stays as an empty tree.
    if (err == 0 && le16_to_cpu(eh->eh_entries) == 0 && path[depth].p_bh)
        err = ext4_ext_rm_idx(handle, inode, path, depth);
out:
    return err;
}

// Whether an index node still has entries to the left of the scan's position.
bool ext4_ext_more_to_rm(ext4_ext_path *path)
{
    if (path->p_idx < EXT_FIRST_INDEX(path->p_hdr))
        return false;
    // A node whose entry count is what it was at the last descent lost no child since.
    return le16_to_cpu(path->p_hdr->eh_entries) != path->p_block;
}

} // namespace

// Unmaps the blocks start to end, both included. The caller holds i_data_sem for writing, but a
// restart of the handle can drop it in between. The function opens a handle of its own, which
// nests when the caller already has one.
int ext4_ext_remove_space(inode *inode, u32 start, u32 end)
{
    ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    int depth = ext_depth(inode);
    ext4_ext_path *path = nullptr;
    partial_cluster partial = {0, 0, partial_state::initial};
    int i = 0, err = 0;

    ext4_handle *handle = __ext4_journal_start_sb(inode, inode->i_sb, __LINE__, EXT4_HT_TRUNCATE, depth + 1, 0,
                                                  depth * int(sbi->s_cluster_ratio));
    if (IS_ERR(handle))
        return int(PTR_ERR(handle));
again:
    // Reached again after -EAGAIN. The old path is freed and the depth may have changed. Extents
    // removed before are simply no longer found, while partial carries over.
    depth = ext_depth(inode);
    if (end < EXT_MAX_BLOCKS - 1) {
        // A hole inside the file: the extent holding its end is split there first.
        path = ext4_find_extent(inode, end, nullptr, int(EXT4_EX_NOCACHE | EXT4_EX_NOFAIL));
        if (IS_ERR(path)) {
            ext4_journal_stop(handle);
            return int(PTR_ERR(path));
        }
        depth = ext_depth(inode);
        ext4_extent *ex = path[depth].p_ext;
        if (!ex) {
            if (depth) {
                ext4_error_inode(inode, __func__, __LINE__, 0, "path[%d].p_hdr == NULL", depth);
                err = -EFSCORRUPTED;
            }
            goto out;
        }
        u32 ee_block = le32_to_cpu(ex->ee_block);
        u32 ex_end = ee_block + ext4_ext_get_actual_len(ex) - 1;
        if (end >= ee_block && end < ex_end) {
            if (sbi->s_cluster_ratio > 1) {
                // The surviving part begins at end + 1, and its cluster may also hold the last
                // block removed.
                u64 pblk = ext4_ext_pblock(ex) + (end + 1 - ee_block);
                partial.pclu = EXT4_B2C(sbi, pblk);
                partial.state = partial_state::nofree;
            }
            path = ext4_split_extent_at(handle, inode, path, end + 1,
                                        int(EXT4_EX_NOCACHE | EXT4_EX_NOFAIL | EXT4_GET_BLOCKS_PRE_IO |
                                            EXT4_GET_BLOCKS_METADATA_NOFAIL));
            if (IS_ERR(path)) {
                err = int(PTR_ERR(path));
                path = nullptr;
                goto out;
            }
        } else if (sbi->s_cluster_ratio > 1 && end >= ex_end && partial.state == partial_state::initial) {
            // The first cluster of the next extent stays.
            u32 lblk = ex_end + 1;
            u64 pblk = 0;
            err = ext4_ext_search_right(inode, path, &lblk, &pblk, nullptr, int(EXT4_EX_NOCACHE | EXT4_EX_NOFAIL));
            if (err < 0)
                goto out;
            if (pblk) {
                partial.pclu = EXT4_B2C(sbi, pblk);
                partial.state = partial_state::nofree;
            }
            err = 0;
        }
    }
    depth = ext_depth(inode);
    if (path) {
        // The scan starts at the leaf of the lookup; the levels between remember their counts.
        for (int k = 1; k < depth; k++)
            path[k].p_block = le16_to_cpu(path[k].p_hdr->eh_entries) + 1;
        i = depth;
    } else {
        // A truncation walks down from the root at the right edge, without a lookup. The elements
        // come zeroed, and a null p_idx marks a level that has not been entered.
        path = static_cast<ext4_ext_path *>(kcalloc(size_t(depth + 1), sizeof(ext4_ext_path), GFP_NOFS | __GFP_NOFAIL));
        path[0].p_maxdepth = path[0].p_depth = u16(depth);
        path[0].p_hdr = ext_inode_hdr(inode);
        i = 0;
        if (__ext4_ext_check(__func__, __LINE__, inode, path[0].p_hdr, depth, 0, 0)) {
            err = -EFSCORRUPTED;
            goto out;
        }
    }
    err = 0;
    // Goes through the tree depth first from right to left: i rises when a child is read and falls
    // when a node is done, and the walk ends when the root is done.
    while (i >= 0 && err == 0) {
        if (i == depth) {
            err = ext4_ext_rm_leaf(handle, inode, path, &partial, start, end);
            brelse(path[i].p_bh);
            path[i].p_bh = nullptr;
            i--;
            continue;
        }
        if (!path[i].p_hdr)
            path[i].p_hdr = ext_block_hdr(path[i].p_bh);
        if (!path[i].p_idx) {
            path[i].p_idx = EXT_LAST_INDEX(path[i].p_hdr);
            // At index levels p_block holds the entry count noted at the last descent instead of a
            // block number. One more than the real count makes the first comparison in
            // ext4_ext_more_to_rm come out as changed.
            path[i].p_block = le16_to_cpu(path[i].p_hdr->eh_entries) + 1;
        } else {
            path[i].p_idx--;
        }
        if (ext4_ext_more_to_rm(path + i)) {
            // A cleared element tells the next round that the child is entered for the first time.
            memset(path + i + 1, 0, sizeof(*path));
            buffer_head *bh = __read_extent_tree_block(__func__, __LINE__, inode, path[i].p_idx, depth - i - 1,
                                                       int(EXT4_EX_NOCACHE | EXT4_EX_NOFAIL));
            if (IS_ERR(bh)) {
                err = int(PTR_ERR(bh));
                break;
            }
            cond_resched();
            if (WARN_ON(i + 1 > depth)) {
                brelse(bh);
                err = -EFSCORRUPTED;
                break;
            }
            path[i + 1].p_bh = bh;
            // When the scan comes back and the count is unchanged, the child kept an extent. The
            // start of the range has then been reached, and the entries further left stay.
            path[i].p_block = le16_to_cpu(path[i].p_hdr->eh_entries);
            i++;
        } else {
            if (le16_to_cpu(path[i].p_hdr->eh_entries) == 0 && i > 0)
                err = ext4_ext_rm_idx(handle, inode, path, i);
            brelse(path[i].p_bh);
            path[i].p_bh = nullptr;
            i--;
        }
    }
    // No surviving extent has claimed the cluster by the end of the scan, so it goes as well.
    if (partial.state == partial_state::tofree && err == 0)
        free_partial(handle, inode, &partial);
    if (err == 0 && le16_to_cpu(path[0].p_hdr->eh_entries) == 0) {
        // An empty tree becomes an empty root of extents again.
        err = ext4_ext_get_access(handle, inode, path);
        if (err == 0) {
            ext_inode_hdr(inode)->eh_depth = cpu_to_le16(0);
            ext_inode_hdr(inode)->eh_max = cpu_to_le16(u16(ext4_ext_space_root()));
            err = ext4_ext_dirty(handle, inode, path);
        }
    }
out:
    ext4_free_ext_path(path);
    path = nullptr;
    if (err == -EAGAIN)
        goto again;
    ext4_journal_stop(handle);
    return err;
}

int ext4_ext_truncate(ext4_handle *handle, inode *inode)
{
    ext4_inode_info *ei = EXT4_I(inode);
    // The new size is logged before blocks are freed. A crash in between then leaves surplus
    // blocks behind the end rather than a size that covers missing ones.
    ei->i_disksize = inode->i_size;
    int err = ext4_mark_inode_dirty(handle, inode);
    if (err)
        return err;
    // Rounded up, so the block that holds the new end stays: a size of 5000 with 4096-byte blocks
    // gives 2, and blocks 0 and 1 are kept.
    u32 last_block = u32((u64(inode->i_size) + inode->i_sb->s_blocksize - 1) >> inode->i_blkbits);
    ext4_es_remove_extent(inode, last_block, EXT_MAX_BLOCKS - last_block);
    for (;;) {
        err = ext4_ext_remove_space(inode, last_block, EXT_MAX_BLOCKS - 1);
        if (err != -ENOMEM)
            return err;
        // Memory comes back: wait a little and go on.
        schedule_timeout_uninterruptible(msecs_to_jiffies(20));
    }
}

} // namespace vorel

namespace vorel {

// ---- Preallocation, zero ranges and extent shifting --------------------------------------------

namespace {

constexpr int EXT4_FALLOC_SUPPORTED = FALLOC_KEEP_SIZE | FALLOC_PUNCH_HOLE | FALLOC_COLLAPSE_RANGE |
                                      FALLOC_ZERO_RANGE | FALLOC_INSERT_RANGE | FALLOC_WRITE_ZEROES;
// Pins the combined value, so a flag that is added or changes its value stops the build here.
static_assert(EXT4_FALLOC_SUPPORTED == 0xBB);
constexpr int EXT4_FALLOC_MODE_MASK = EXT4_FALLOC_SUPPORTED & ~FALLOC_KEEP_SIZE;
constexpr loff_t EXT4_LOFF_MAX = loff_t(~0ull >> 1);

enum shift_direction { SHIFT_LEFT = 0, SHIFT_RIGHT = 1 };

void le32_add_cpu(le32 *v, u32 add) { *v = cpu_to_le32(le32_to_cpu(*v) + add); }

bool ext4_is_extent_mapped(inode *inode) { return EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL; }

loff_t ext4_cluster_bytes(super_block *sb) { return loff_t(sb->s_blocksize) << EXT4_SB(sb)->s_cluster_bits; }

// Maps a byte range in as many handles as it takes; flags decide whether the blocks end up
// unwritten, converted or zeroed. A new_size of 0 leaves the file size alone.
int ext4_alloc_file_blocks(struct file *file, loff_t offset, loff_t len, loff_t new_size, int flags)
{
    inode *inode = file->f_inode;
    unsigned blkbits = inode->i_blkbits;
    u32 lblk = u32(u64(offset) >> blkbits);
    // Rounds outwards to whole blocks: offset 6000 and length 4096 end at byte 10096, so with
    // 4096-byte blocks the range is blocks 1 and 2.
    u32 len_lblk = u32(((u64(offset) + u64(len) + inode->i_sb->s_blocksize - 1) >> blkbits) - lblk);
    int ret = 0, ret2 = 0, retries = 0;
    loff_t epos = 0;
    bool mapped_any = false;
    BUG_ON(!ext4_is_extent_mapped(inode));
    // Small requests leave the allocator's preallocation alone.
    if (len_lblk <= EXT_UNWRITTEN_MAX_LEN)
        flags |= int(EXT4_GET_BLOCKS_NO_PREALLOC);
    int credits = ext4_chunk_trans_blocks(inode, int(len_lblk));
    int depth = ext_depth(inode);
    if (new_size > inode->i_size) {
        // The rest of the block at the old end may hold stale bytes, which a larger size would
        // make readable, so they are zeroed first.
        ret = ext4_block_zero_eof(inode, inode->i_size, EXT4_LOFF_MAX);
        if (ret)
            return ret;
    }
retry:
    while (len_lblk) {
        // The estimate depends on the depth of the tree, which earlier rounds may have changed.
        if (depth != ext_depth(inode)) {
            credits = ext4_chunk_trans_blocks(inode, int(len_lblk));
            depth = ext_depth(inode);
        }
        ext4_handle *handle = __ext4_journal_start_sb(inode, inode->i_sb, __LINE__, EXT4_HT_MAP_BLOCKS, credits, 0,
                                                      int(8 * EXT4_SB(inode->i_sb)->s_cluster_ratio));
        if (IS_ERR(handle)) {
            ret = int(PTR_ERR(handle));
            break;
        }
        ext4_map_record map = {};
        map.m_lblk = lblk;
        map.m_len = len_lblk;
        int map_flags = flags;
        // Blocks to be zeroed are allocated as unwritten, zeroed on disk and then converted. A
        // crash in between leaves unwritten blocks, which read as zeroes, and not old disk
        // contents.
        if (flags & int(EXT4_GET_BLOCKS_ZERO))
            map_flags = (flags & ~int(EXT4_GET_BLOCKS_ZERO)) | int(EXT4_GET_BLOCKS_UNWRIT_EXT);
        ret = ext4_map_blocks(handle, inode, &map, map_flags);
        if (ret <= 0) {
            ext4_mark_inode_dirty(handle, inode);
            ext4_journal_stop(handle);
            break;
        }
        // The handle is closed before the zeroing, so the journal does not wait for that I/O. The
        // conversion gets a null handle and starts its own.
        ext4_journal_stop(handle);
        if ((flags & int(EXT4_GET_BLOCKS_ZERO)) && (map.m_flags & (EXT4_MAP_MAPPED | EXT4_MAP_UNWRITTEN))) {
            ret = ext4_issue_zeroout(inode, map.m_lblk, map.m_pblk, map.m_len);
            if (!ret)
                ret = ext4_convert_unwritten_extents(nullptr, inode, loff_t(map.m_lblk) << blkbits,
                                                     loff_t(map.m_len) << blkbits);
            if (ret)
                break;
        }
        u32 done = map.m_len;
        mapped_any = true;
        lblk += done;
        len_lblk -= done;
        epos = loff_t(lblk) << blkbits;
        ret = 0;
    }
    // Space may come back when a commit releases freed blocks. The retry goes on at lblk, so what
    // has been mapped is not done again.
    if (ret == -ENOSPC && ext4_should_retry_alloc(inode->i_sb, &retries)) {
        ret = 0;
        goto retry;
    }
    // Runs after a partial failure too: the size grows to the end of the blocks that were mapped,
    // but not beyond new_size.
    if (mapped_any && new_size) {
        if (epos > new_size)
            epos = new_size;
        ext4_handle *handle = ext4_journal_start(inode, EXT4_HT_MISC, 1);
        if (IS_ERR(handle)) {
            ret2 = int(PTR_ERR(handle));
        } else {
            loff_t old_size = inode->i_size;
            ext4_update_inode_size(inode, epos);
            ret2 = ext4_mark_inode_dirty(handle, inode);
            ext4_journal_stop(handle);
            if (inode->i_size > old_size)
                pagecache_isize_extended(inode, old_size, inode->i_size);
        }
    }
    return ret ? ret : ret2;
}

long ext4_do_fallocate(struct file *file, loff_t offset, loff_t len, int mode)
{
    inode *inode = file->f_inode;
    if (!ext4_is_extent_mapped(inode))
        return -EOPNOTSUPP;
    loff_t end = offset + len, new_size = 0;
    // new_size stays 0 when the caller keeps the size or when the range ends inside the file, and
    // nothing changes the size then.
    if (!(mode & FALLOC_KEEP_SIZE) && (end > inode->i_size || end > EXT4_I(inode)->i_disksize)) {
        new_size = end;
        int ret = inode_newsize_ok(inode, new_size);
        if (ret)
            return ret;
    }
    // Without a journal there is no fast commit to force for a synchronous file.
    return ext4_alloc_file_blocks(file, offset, len, new_size, int(EXT4_GET_BLOCKS_CREATE_UNWRIT_EXT));
}

// Zeroes a range in steps that depend on their order: blocks for an unaligned range first, then
// the page cache is dropped, then the whole blocks are converted, and at last the bytes in the
// partial edge blocks are zeroed.
long ext4_zero_range(struct file *file, loff_t offset, loff_t len, int mode)
{
    inode *inode = file->f_inode;
    unsigned blocksize = unsigned(inode->i_sb->s_blocksize);
    if (!ext4_is_extent_mapped(inode))
        return -EOPNOTSUPP;
    loff_t end = offset + len, new_size = 0;
    int ret;
    if (!(mode & FALLOC_KEEP_SIZE) && (end > inode->i_size || end > EXT4_I(inode)->i_disksize)) {
        new_size = end;
        ret = inode_newsize_ok(inode, new_size);
        if (ret)
            return ret;
    }
    bool aligned = !((offset | end) & (blocksize - 1));
    // The partial blocks at the edges become unwritten extents first, like the rest.
    if (!aligned) {
        ret = ext4_alloc_file_blocks(file, offset, len, new_size, int(EXT4_GET_BLOCKS_CREATE_UNWRIT_EXT));
        if (ret)
            return ret;
    }
    // Dropping dirty pages also drops the write-back that would have raised the on-disk size, so
    // that size is brought up to date first.
    ret = ext4_update_disksize_before_punch(inode, offset, len);
    if (ret)
        return ret;
    ret = ext4_truncate_page_cache_block_range(inode, offset, end);
    if (ret)
        return ret;
    // Narrows to whole blocks: for the bytes 1000 to 9000 with 4096-byte blocks start is 4096 and
    // align_end 8192. The two edges are left to ext4_zero_partial_blocks.
    loff_t start = (offset + blocksize - 1) & ~loff_t(blocksize - 1), align_end = end & ~loff_t(blocksize - 1);
    if (align_end > start) {
        int flags = (mode & FALLOC_WRITE_ZEROES)
                        ? int(EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_ZERO | EXT4_EX_NOCACHE)
                        : int(EXT4_GET_BLOCKS_CREATE_UNWRIT_EXT | EXT4_GET_BLOCKS_CONVERT_UNWRITTEN | EXT4_EX_NOCACHE);
        ret = ext4_alloc_file_blocks(file, start, align_end - start, new_size, flags);
        if (ret)
            return ret;
    }
    // With an aligned range the allocation step has covered the whole range and updated the size,
    // so no edge bytes are left.
    if (aligned)
        return 0;
    bool did_zero = false;
    ret = ext4_zero_partial_blocks(inode, offset, len, &did_zero);
    if (ret)
        return ret;
    // For a synchronous file the zeroed edge bytes have to be on disk before the handle that
    // completes the change commits.
    if (did_zero && ext4_file_is_sync(file, inode)) {
        ret = filemap_write_and_wait_range(inode->i_mapping, offset, end - 1);
        if (ret)
            return ret;
    }
    ext4_handle *handle = ext4_journal_start(inode, EXT4_HT_MISC, 1);
    if (IS_ERR(handle)) {
        ret = int(PTR_ERR(handle));
        ext4_std_error(inode->i_sb, ret);
        return ret;
    }
    // A fast commit does not cover this kind of change, so the next commit has to be a full one.
    ext4_fc_mark_ineligible(inode->i_sb, EXT4_FC_REASON_FALLOC_RANGE, handle);
    if (new_size)
        ext4_update_inode_size(inode, new_size);
    ret = ext4_mark_inode_dirty(handle, inode);
    if (!ret && ext4_file_is_sync(file, inode))
        ext4_handle_sync(handle);
    ext4_journal_stop(handle);
    return ret;
}

// Moves the keys of the leaf's extents from the path's extent on (and the index keys above a
// leaf whose first extent moved).
int ext4_ext_shift_path_extents(ext4_ext_path *path, u32 shift, inode *inode, ext4_handle *handle,
                                shift_direction who)
{
    int depth = path->p_depth, err = 0;
    bool update = false;
    while (depth >= 0) {
        if (depth == path->p_depth) {
            ext4_extent *ex_start = path[depth].p_ext;
            if (!ex_start)
                return -EFSCORRUPTED;
            ext4_extent *ex_last = EXT_LAST_EXTENT(path[depth].p_hdr);
            int credits = 3;
            // Moving a leaf's first extent changes the index keys above it, so the credits grow
            // with the depth.
            if (ex_start == EXT_FIRST_EXTENT(path[depth].p_hdr)) {
                update = true;
                credits = depth + 2;
            }
            // Asked for before a key of this leaf changes: on -EAGAIN the caller repeats the same
            // leaf, and a leaf moved in part would be moved twice.
            err = ext4_datasem_ensure_credits(handle, inode, credits, ext4_chunk_trans_blocks(inode, 0), 0);
            if (err)
                return err;
            err = ext4_ext_get_access(handle, inode, path + depth);
            if (err)
                return err;
            while (ex_start <= ex_last) {
                if (who == SHIFT_LEFT) {
                    // A left shift goes from the lowest extent up and a right shift from the
                    // highest down, so an extent does not run into one that has yet to move.
                    // Adding the negated unsigned value wraps around and so subtracts.
                    le32_add_cpu(&ex_start->ee_block, -shift);
                    // After a merge the following extent has slid into this slot, so the position
                    // stays and the end moves down by one.
                    if (ex_start > EXT_FIRST_EXTENT(path[depth].p_hdr) &&
                        ext4_ext_try_to_merge_right(inode, path, ex_start - 1))
                        ex_last--;
                    else
                        ex_start++;
                } else {
                    le32_add_cpu(&ex_last->ee_block, shift);
                    ext4_ext_try_to_merge_right(inode, path, ex_last);
                    ex_last--;
                }
            }
            err = ext4_ext_dirty(handle, inode, path + depth);
            if (err)
                return err;
            if (--depth < 0 || !update)
                break;
        }
        err = ext4_ext_get_access(handle, inode, path + depth);
        if (err)
            return err;
        le32_add_cpu(&path[depth].p_idx->ei_block, who == SHIFT_LEFT ? -shift : shift);
        err = ext4_ext_dirty(handle, inode, path + depth);
        if (err)
            return err;
        // Keys above change only while this entry is its node's first.
        if (path[depth].p_idx != EXT_FIRST_INDEX(path[depth].p_hdr))
            break;
        depth--;
    }
    return err;
}

// Moves the extents from start on by shift blocks, one leaf in each round: from the left for a
// left shift, from the last leaf backwards for a right shift. The caller holds i_data_sem for
// writing.
int ext4_ext_shift_extents(inode *inode, ext4_handle *handle, u32 start, u32 shift, shift_direction who)
{
    u32 stop, *iterator, tmp = EXT_MAX_BLOCKS;
    int ret = 0;
    // A lookup of the highest block finds the last extent, whose start becomes stop. An empty tree
    // has nothing to move.
    ext4_ext_path *path = ext4_find_extent(inode, EXT_MAX_BLOCKS - 1, nullptr, int(EXT4_EX_NOCACHE));
    if (IS_ERR(path))
        return int(PTR_ERR(path));
    int depth = path->p_depth;
    ext4_extent *extent = path[depth].p_ext;
    if (!extent)
        goto out;
    stop = le32_to_cpu(extent->ee_block);
    if (who == SHIFT_LEFT) {
        // The hole before start must hold the shift.
        path = ext4_find_extent(inode, start - 1, path, int(EXT4_EX_NOCACHE));
        if (IS_ERR(path))
            return int(PTR_ERR(path));
        depth = path->p_depth;
        extent = path[depth].p_ext;
        u32 ex_start = 0, ex_end = 0;
        if (extent) {
            ex_start = le32_to_cpu(extent->ee_block);
            ex_end = ex_start + ext4_ext_get_actual_len(extent);
        }
        // The shift may not exceed the gap before start: when the previous extent ends with block
        // 9, ex_end is 10, and for start 20 a shift of at most 10 fits.
        if ((start == ex_start && shift > ex_start) || shift > start - ex_end) {
            ret = -EINVAL;
            goto out;
        }
    } else if (shift > EXT_MAX_BLOCKS - (stop + ext4_ext_get_actual_len(extent))) {
        // The last extent would end up past the highest logical block.
        ret = -EINVAL;
        goto out;
    }
again:
    iterator = who == SHIFT_LEFT ? &start : &stop;
    // After -EAGAIN the iterator already names the next leaf, but the current one has not moved.
    // tmp holds the position of that leaf.
    if (tmp != EXT_MAX_BLOCKS)
        *iterator = tmp;
    ret = 0;
    while (iterator && start <= stop) {
        path = ext4_find_extent(inode, *iterator, path, int(EXT4_EX_NOCACHE));
        if (IS_ERR(path))
            return int(PTR_ERR(path));
        depth = path->p_depth;
        extent = path[depth].p_ext;
        if (!extent) {
            ext4_error_inode(inode, __func__, __LINE__, 0, "unexpected hole at %lu", (unsigned long)*iterator);
            ret = -EFSCORRUPTED;
            goto out;
        }
        if (who == SHIFT_LEFT && *iterator > le32_to_cpu(extent->ee_block)) {
            // The iterator lies in a hole: the next extent.
            if (extent < EXT_LAST_EXTENT(path[depth].p_hdr)) {
                path[depth].p_ext++;
            } else {
                *iterator = ext4_ext_next_allocated_block(path);
                continue;
            }
        }
        tmp = *iterator;
        if (who == SHIFT_LEFT) {
            // The position for the next round is read before this leaf moves, so it is in the old
            // numbering, like the leaves still to come.
            extent = EXT_LAST_EXTENT(path[depth].p_hdr);
            *iterator = le32_to_cpu(extent->ee_block) + ext4_ext_get_actual_len(extent);
        } else {
            extent = EXT_FIRST_EXTENT(path[depth].p_hdr);
            // The leaf lies wholly to the right of start, so the whole leaf moves and the next
            // round looks at the block before it. A null iterator in the cases below marks the
            // last leaf.
            if (le32_to_cpu(extent->ee_block) > start) {
                *iterator = le32_to_cpu(extent->ee_block) - 1;
            } else if (le32_to_cpu(extent->ee_block) == start) {
                iterator = nullptr;
            } else {
                extent = EXT_LAST_EXTENT(path[depth].p_hdr);
                while (le32_to_cpu(extent->ee_block) >= start)
                    extent--;
                // The whole leaf lies before start, so nothing in it moves and the shift is
                // complete.
                if (extent == EXT_LAST_EXTENT(path[depth].p_hdr))
                    break;
                extent++;
                iterator = nullptr;
            }
            path[depth].p_ext = extent;
        }
        ret = ext4_ext_shift_path_extents(path, shift, inode, handle, who);
        if (ret == -EAGAIN)
            goto again;
        if (ret)
            break;
    }
out:
    ext4_free_ext_path(path);
    return ret;
}

// The checks collapse and insert share: extents, and a range of whole clusters.
int ext4_shift_range_ok(inode *inode, loff_t offset, loff_t len)
{
    if (!ext4_is_extent_mapped(inode))
        return -EOPNOTSUPP;
    // Both values are tested at once: a bit below the cluster size that is set in either of them
    // survives the or. The cluster size is a power of two.
    if ((offset | len) & (ext4_cluster_bytes(inode->i_sb) - 1))
        return -EINVAL;
    return 0;
}

long ext4_collapse_range(struct file *file, loff_t offset, loff_t len)
{
    inode *inode = file->f_inode;
    address_space *mapping = inode->i_mapping;
    ext4_inode_info *ei = EXT4_I(inode);
    int ret = ext4_shift_range_ok(inode, offset, len);
    if (ret)
        return ret;
    // A range that reaches the end of the file leaves nothing to move down, so it is refused here.
    if (offset + len >= inode->i_size)
        return -EINVAL;
    u32 start_lblk = u32(u64(offset) >> inode->i_blkbits), end_lblk = u32(u64(offset + len) >> inode->i_blkbits);
    loff_t ioffset = offset & ~loff_t(PAGE_SIZE - 1);
    // The first page may begin before offset when blocks are smaller than pages. It is dropped
    // below, so its bytes before offset are written out first. The removed range itself is not
    // written on its own account.
    ret = filemap_write_and_wait_range(mapping, ioffset, offset);
    if (ret)
        return ret;
    ret = filemap_write_and_wait_range(mapping, offset + len, EXT4_LOFF_MAX);
    if (ret)
        return ret;
    truncate_pagecache(inode, ioffset);
    ext4_handle *handle = ext4_journal_start(inode, EXT4_HT_TRUNCATE, ext4_chunk_trans_blocks(inode, 0));
    if (IS_ERR(handle))
        return int(PTR_ERR(handle));
    ext4_fc_mark_ineligible(inode->i_sb, EXT4_FC_REASON_FALLOC_RANGE, handle);
    down_write(&ei->i_data_sem);
    ext4_discard_preallocations(inode);
    // The cached entries from here on describe positions that are about to change.
    ext4_es_remove_extent(inode, start_lblk, EXT_MAX_BLOCKS - start_lblk);
    ret = ext4_ext_remove_space(inode, start_lblk, end_lblk - 1);
    if (!ret) {
        ext4_discard_preallocations(inode);
        // Closes the gap: when the blocks 10 to 19 are removed, the extent at 20 moves to 10.
        ret = ext4_ext_shift_extents(inode, handle, end_lblk, end_lblk - start_lblk, SHIFT_LEFT);
    }
    if (ret) {
        up_write(&ei->i_data_sem);
        ext4_journal_stop(handle);
        return ret;
    }
    loff_t new_size = inode->i_size - len;
    // The size shrinks once the extents are in place, still under i_data_sem.
    i_size_write(inode, new_size);
    ei->i_disksize = new_size;
    up_write(&ei->i_data_sem);
    inode_set_mtime_to_ts(inode, inode_set_ctime_current(inode));
    ret = ext4_mark_inode_dirty(handle, inode);
    if (!ret && ext4_file_is_sync(file, inode))
        ext4_handle_sync(handle);
    ext4_journal_stop(handle);
    return ret;
}

long ext4_insert_range(struct file *file, loff_t offset, loff_t len)
{
    inode *inode = file->f_inode;
    super_block *sb = inode->i_sb;
    address_space *mapping = inode->i_mapping;
    ext4_inode_info *ei = EXT4_I(inode);
    int ret = ext4_shift_range_ok(inode, offset, len);
    if (ret)
        return ret;
    if (offset >= inode->i_size)
        return -EINVAL;
    // Compared by subtraction, so that adding the length to the size cannot overflow before the
    // test.
    if (len > sb->s_maxbytes - inode->i_size)
        return -EFBIG;
    u32 start_lblk = u32(u64(offset) >> inode->i_blkbits), len_lblk = u32(u64(len) >> inode->i_blkbits);
    loff_t ioffset = offset & ~loff_t(PAGE_SIZE - 1);
    // Everything from the page of offset on will move, so it is written out to the end and then
    // dropped from the cache.
    ret = filemap_write_and_wait_range(mapping, ioffset, EXT4_LOFF_MAX);
    if (ret)
        return ret;
    truncate_pagecache(inode, ioffset);
    ext4_handle *handle = ext4_journal_start(inode, EXT4_HT_TRUNCATE, ext4_chunk_trans_blocks(inode, 0));
    if (IS_ERR(handle))
        return int(PTR_ERR(handle));
    ext4_fc_mark_ineligible(inode->i_sb, EXT4_FC_REASON_FALLOC_RANGE, handle);
    // The size grows first: a failed shift leaves the data reachable past the old end.
    i_size_write(inode, inode->i_size + len);
    ei->i_disksize += len;
    inode_set_mtime_to_ts(inode, inode_set_ctime_current(inode));
    ret = ext4_mark_inode_dirty(handle, inode);
    if (ret) {
        ext4_journal_stop(handle);
        return ret;
    }
    down_write(&ei->i_data_sem);
    ext4_discard_preallocations(inode);
    u32 ee_start_lblk = 0;
    ext4_ext_path *path = ext4_find_extent(inode, start_lblk, nullptr, 0);
    if (!IS_ERR(path)) {
        ext4_extent *extent = path[ext_depth(inode)].p_ext;
        if (extent) {
            ee_start_lblk = le32_to_cpu(extent->ee_block);
            unsigned ee_len = ext4_ext_get_actual_len(extent);
            // An extent holding the start is split there first.
            if (start_lblk > ee_start_lblk && start_lblk < ee_start_lblk + ee_len)
                path = ext4_split_extent_at(handle, inode, path, start_lblk,
                                            int(EXT4_EX_NOCACHE | EXT4_GET_BLOCKS_PRE_IO |
                                                EXT4_GET_BLOCKS_METADATA_NOFAIL));
        }
    }
    if (IS_ERR(path)) {
        up_write(&ei->i_data_sem);
        ext4_journal_stop(handle);
        return int(PTR_ERR(path));
    }
    ext4_free_ext_path(path);
    ext4_es_remove_extent(inode, start_lblk, EXT_MAX_BLOCKS - start_lblk);
    // When start_lblk lies before the tree's first extent, the lookup returns that extent, and the
    // shift begins at it instead of inside the hole.
    ret = ext4_ext_shift_extents(inode, handle, ee_start_lblk > start_lblk ? ee_start_lblk : start_lblk, len_lblk,
                                 SHIFT_RIGHT);
    up_write(&ei->i_data_sem);
    if (!ret && ext4_file_is_sync(file, inode))
        ext4_handle_sync(handle);
    ext4_journal_stop(handle);
    return ret;
}

// The layouts of a file handed out for direct access: none exist in this build; the caller
// must hold the invalidation lock.
int ext4_break_layouts(inode *inode)
{
    if (WARN_ON_ONCE(!rwsem_is_locked(&inode->i_mapping->invalidate_lock)))
        return -EINVAL;
    return 0;
}

} // namespace

// Tests what the request's flags and the inode rule out before a lock is taken, then does the work
// under the inode lock. The exits pass through one label, so that the lock is released on errors
// too.
long ext4_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
    inode *inode = file->f_inode;
    if ((mode & (FALLOC_COLLAPSE_RANGE | FALLOC_INSERT_RANGE)) && (EXT4_I(inode)->i_flags & EXT4_ENCRYPT_FL))
        return -EOPNOTSUPP;
    if ((mode & FALLOC_WRITE_ZEROES) && !bdev_get_queue(inode->i_sb->s_bdev)->limits.max_wzeroes_unmap_sectors)
        return -EOPNOTSUPP;
    if (mode & ~EXT4_FALLOC_SUPPORTED)
        return -EOPNOTSUPP;
    inode_lock(inode);
    long ret;
    // Direct I/O already under way writes to blocks looked up earlier, so it has to end before
    // mappings change; new writes are held off by the inode lock.
    inode_dio_wait(inode);
    ret = file_modified(file);
    if (ret)
        goto out;
    // Allocation and range changes work on blocks.
    ret = ext4_convert_inline_data(inode);
    if (ret)
        goto out;
    // Plain preallocation leaves cached data valid and does without the invalidation lock. The
    // other modes drop pages or move data, and the lock keeps faults from bringing the old pages
    // back meanwhile.
    if ((mode & EXT4_FALLOC_MODE_MASK) == 0) {
        ret = ext4_do_fallocate(file, offset, len, mode);
        goto out;
    }
    filemap_invalidate_lock(inode->i_mapping);
    ret = ext4_break_layouts(inode);
    if (!ret) {
        // The keep-size bit is masked out, and the remaining modes exclude each other: a
        // combination of two matches no case and is refused.
        switch (mode & EXT4_FALLOC_MODE_MASK) {
        case FALLOC_PUNCH_HOLE: ret = ext4_punch_hole(file, offset, len); break;
        case FALLOC_COLLAPSE_RANGE: ret = ext4_collapse_range(file, offset, len); break;
        case FALLOC_ZERO_RANGE:
        case FALLOC_WRITE_ZEROES: ret = ext4_zero_range(file, offset, len, mode); break;
        case FALLOC_INSERT_RANGE: ret = ext4_insert_range(file, offset, len); break;
        default: ret = -EOPNOTSUPP;
        }
    }
    filemap_invalidate_unlock(inode->i_mapping);
out:
    inode_unlock(inode);
    return ret;
}

// Whether a block of the logical cluster is mapped: a bigalloc write asks before reserving it.
int ext4_clu_mapped(inode *inode, u32 lclu)
{
    ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    if (test_bit(EXT4_STATE_MAY_INLINE_DATA, &EXT4_I(inode)->i_state_flags) ||
        (EXT4_I(inode)->i_flags & EXT4_INLINE_DATA_FL))
        return 0;
    // Looks up the first block of the cluster. The extent found can begin before the cluster,
    // inside it or behind it, so the clusters of its two ends are compared below.
    ext4_ext_path *path = ext4_find_extent(inode, u32(EXT4_C2B(sbi, lclu)), nullptr, 0);
    if (IS_ERR(path))
        return int(PTR_ERR(path));
    int depth = ext_depth(inode);
    int err = 0;
    // Only an empty tree has no extent at the leaf.
    if (unlikely(!path[depth].p_ext && depth != 0)) {
        ext4_error_inode(inode, __func__, __LINE__, 0, "bad extent address - lblock: %lu, depth: %d, pblock: %lld",
                         (unsigned long)EXT4_C2B(sbi, lclu), depth, (long long)path[depth].p_block);
        err = -EFSCORRUPTED;
        goto out;
    }
    {
        ext4_extent *ex = path[depth].p_ext;
        if (ex) {
            u32 first_lblk = le32_to_cpu(ex->ee_block);
            u64 first_lclu = EXT4_B2C(sbi, first_lblk);
            u64 last_lclu = EXT4_B2C(sbi, first_lblk + ext4_ext_get_actual_len(ex) - 1);
            if (lclu >= first_lclu) {
                if (lclu <= last_lclu) {
                    err = 1;
                } else {
                    // Beyond the extent: mapped when the next allocated block lies in it.
                    u32 next = ext4_ext_next_allocated_block(path);
                    // With 16 blocks per cluster, cluster 2 holds blocks 32 to 47. If the lookup
                    // finds an extent 0 to 9 and the next one starts at 40, the cluster is mapped.
                    if (next != EXT_MAX_BLOCKS && EXT4_B2C(sbi, next) == lclu)
                        err = 1;
                }
            }
        }
    }
out:
    ext4_free_ext_path(path);
    return err;
}

} // namespace vorel

namespace vorel {

// ---- Exchanging blocks between files and reading whole trees ------------------------------------

namespace {

// The difference is taken after the first test, so it cannot go below zero, and no sum of start
// and length can overflow.
bool lblk_in(u32 lblk, u32 start, u32 len) { return lblk >= start && lblk - start < len; }

} // namespace

// Exchanges the physical blocks of two ranges piece by piece and returns the number of blocks
// exchanged; holes stepped over do not count. An error goes to *erp, and earlier pieces stay
// exchanged. Each round either steps over a hole, splits an extent and starts again, or swaps two
// extents of equal length.
int ext4_swap_extents(ext4_handle *handle, inode *inode1, inode *inode2, u32 lblk1, u32 lblk2, u32 count,
                      int unwritten, int *erp)
{
    ext4_ext_path *path1 = nullptr, *path2 = nullptr;
    int replaced = 0;
    BUG_ON(!rwsem_is_locked(&EXT4_I(inode1)->i_data_sem));
    BUG_ON(!rwsem_is_locked(&EXT4_I(inode2)->i_data_sem));
    BUG_ON(!rwsem_is_locked(&inode1->i_rwsem));
    BUG_ON(!rwsem_is_locked(&inode2->i_rwsem));
    *erp = 0;
    // The cached mappings of both ranges go first, and the lookups below do not cache, so no old
    // mapping comes back while the blocks change owner.
    ext4_es_remove_extent(inode1, lblk1, count);
    ext4_es_remove_extent(inode2, lblk2, count);

    while (count) {
        path1 = ext4_find_extent(inode1, lblk1, path1, int(EXT4_EX_NOCACHE));
        if (IS_ERR(path1)) {
            *erp = int(PTR_ERR(path1));
            path1 = nullptr;
            break;
        }
        path2 = ext4_find_extent(inode2, lblk2, path2, int(EXT4_EX_NOCACHE));
        if (IS_ERR(path2)) {
            *erp = int(PTR_ERR(path2));
            path2 = nullptr;
            break;
        }
        ext4_extent *ex1 = path1[path1->p_depth].p_ext;
        ext4_extent *ex2 = path2[path2->p_depth].p_ext;
        if (!ex1 || !ex2)
            break;
        u32 e1_blk = le32_to_cpu(ex1->ee_block), e2_blk = le32_to_cpu(ex2->ee_block);
        u32 e1_len = ext4_ext_get_actual_len(ex1), e2_len = ext4_ext_get_actual_len(ex2);

        // A hole at either position: both move on by the larger of the two gaps.
        if (!lblk_in(lblk1, e1_blk, e1_len) || !lblk_in(lblk2, e2_blk, e2_len)) {
            u32 next1 = e1_blk > lblk1 ? e1_blk : ext4_ext_next_allocated_block(path1);
            u32 next2 = e2_blk > lblk2 ? e2_blk : ext4_ext_next_allocated_block(path2);
            if (next1 == EXT_MAX_BLOCKS || next2 == EXT_MAX_BLOCKS)
                break;
            u32 len = next1 - lblk1;
            if (len < next2 - lblk2)
                len = next2 - lblk2;
            if (len > count)
                len = count;
            lblk1 += len;
            lblk2 += len;
            count -= len;
            continue;
        }

        // Both extents start at their positions.
        bool split = false;
        const int split_flags = int(EXT4_EX_NOCACHE | EXT4_GET_BLOCKS_PRE_IO);
        if (e1_blk < lblk1) {
            split = true;
            path1 = ext4_split_extent_at(handle, inode1, path1, lblk1, split_flags);
            if (IS_ERR(path1)) {
                *erp = int(PTR_ERR(path1));
                path1 = nullptr;
                break;
            }
        }
        if (e2_blk < lblk2) {
            split = true;
            path2 = ext4_split_extent_at(handle, inode2, path2, lblk2, split_flags);
            if (IS_ERR(path2)) {
                *erp = int(PTR_ERR(path2));
                path2 = nullptr;
                break;
            }
        }
        // A split moves entries, so both extents are looked up afresh before their lengths are
        // compared.
        if (split)
            continue;

        // And end together.
        u32 len = count;
        if (len > e1_blk + e1_len - lblk1)
            len = e1_blk + e1_len - lblk1;
        if (len > e2_blk + e2_len - lblk2)
            len = e2_blk + e2_len - lblk2;
        // With extents 0 to 9 and 0 to 5 and 20 blocks to go, len is 6. The first extent is split
        // at 6, and in the next round both are six blocks long.
        if (len != e1_len) {
            split = true;
            path1 = ext4_split_extent_at(handle, inode1, path1, lblk1 + len, split_flags);
            if (IS_ERR(path1)) {
                *erp = int(PTR_ERR(path1));
                path1 = nullptr;
                break;
            }
        }
        if (len != e2_len) {
            split = true;
            path2 = ext4_split_extent_at(handle, inode2, path2, lblk2 + len, split_flags);
            if (IS_ERR(path2)) {
                *erp = int(PTR_ERR(path2));
                path2 = nullptr;
                break;
            }
        }
        if (split)
            continue;

        BUG_ON(e2_len != e1_len);
        *erp = ext4_ext_get_access(handle, inode1, path1 + path1->p_depth);
        if (*erp)
            break;
        *erp = ext4_ext_get_access(handle, inode2, path2 + path2->p_depth);
        if (*erp)
            break;
        // Keeps the first extent's physical start and unwritten mark, which the lines below
        // overwrite. Storing plain lengths clears the marks, so they are set afterwards.
        ext4_extent tmp = *ex1;
        ext4_ext_store_pblock(ex1, ext4_ext_pblock(ex2));
        ext4_ext_store_pblock(ex2, ext4_ext_pblock(&tmp));
        ex1->ee_len = cpu_to_le16(u16(e2_len));
        ex2->ee_len = cpu_to_le16(u16(e1_len));
        if (unwritten)
            ext4_ext_mark_unwritten(ex2);
        if (ext4_ext_is_unwritten(&tmp))
            ext4_ext_mark_unwritten(ex1);
        // A merge can move a tree back into its inode. The path's depth is then 0, which is why it
        // is read again for the dirty calls.
        ext4_ext_try_to_merge(handle, inode2, path2, ex2);
        ext4_ext_try_to_merge(handle, inode1, path1, ex1);
        *erp = ext4_ext_dirty(handle, inode2, path2 + path2->p_depth);
        if (*erp)
            break;
        // An error here follows a dirtied second leaf: the journal aborts the transaction.
        *erp = ext4_ext_dirty(handle, inode1, path1 + path1->p_depth);
        if (*erp)
            break;
        lblk1 += len;
        lblk2 += len;
        replaced += int(len);
        count -= len;
    }
    ext4_free_ext_path(path1);
    ext4_free_ext_path(path2);
    return replaced;
}

// Reads the whole tree, so that later lookups can be answered from the extent status cache. A tree
// of depth 0 has no blocks to read.
int ext4_ext_precache(inode *inode)
{
    ext4_inode_info *ei = EXT4_I(inode);
    if (!(ei->i_flags & EXT4_EXTENTS_FL))
        return 0;
    down_read(&ei->i_data_sem);
    int depth = ext_depth(inode);
    if (!depth) {
        up_read(&ei->i_data_sem);
        return 0;
    }
    auto *path = static_cast<ext4_ext_path *>(kcalloc(size_t(depth + 1), sizeof(ext4_ext_path), GFP_NOFS));
    if (!path) {
        up_read(&ei->i_data_sem);
        return -ENOMEM;
    }
    path[0].p_hdr = ext_inode_hdr(inode);
    int ret = __ext4_ext_check(__func__, __LINE__, inode, path[0].p_hdr, depth, 0, 0);
    if (!ret) {
        // Depth first through every index entry; each child is read with the forced check, so
        // that every leaf is validated and cached even when its buffer passed before.
        path[0].p_idx = EXT_FIRST_INDEX(path[0].p_hdr);
        int i = 0;
        while (i >= 0) {
            // p_idx serves as a cursor that moves on as a child is read, so a cursor past the last
            // entry means a finished node. A leaf is finished as soon as it is entered, because
            // the read itself cached its extents.
            if (i == depth || path[i].p_idx > EXT_LAST_INDEX(path[i].p_hdr)) {
                brelse(path[i].p_bh);
                path[i].p_bh = nullptr;
                i--;
                continue;
            }
            buffer_head *bh = __read_extent_tree_block(__func__, __LINE__, inode, path[i].p_idx++, depth - i - 1,
                                                       int(EXT4_EX_FORCE_CACHE));
            if (IS_ERR(bh)) {
                ret = int(PTR_ERR(bh));
                break;
            }
            i++;
            path[i].p_bh = bh;
            path[i].p_hdr = ext_block_hdr(bh);
            path[i].p_idx = EXT_FIRST_INDEX(path[i].p_hdr);
        }
        set_bit(EXT4_STATE_EXT_PRECACHED, &ei->i_state_flags);
    }
    up_read(&ei->i_data_sem);
    // After an error the path still holds the nodes from the root to the failed read; elements
    // released in the walk are null, and brelse passes over them.
    for (int i = 0; i <= depth; i++)
        brelse(path[i].p_bh);
    kfree(path);
    return ret;
}

// ---- Fast-commit replay steps -------------------------------------------------------------------
// They run inside mount without a journal handle.

int ext4_ext_replay_update_ex(inode *inode, u32 start, u32 len, int unwritten, u64 pblk)
{
    constexpr int split_flags =
        int(EXT4_EX_NOFAIL | EXT4_GET_BLOCKS_METADATA_NOFAIL | EXT4_GET_BLOCKS_PRE_IO | EXT4_EX_NOCACHE);
    ext4_ext_path *path = ext4_find_extent(inode, start, nullptr, 0);
    if (IS_ERR(path))
        return int(PTR_ERR(path));
    int ret = 0;
    ext4_extent *ex = path[path->p_depth].p_ext;
    if (!ex) {
        ret = -EFSCORRUPTED;
        goto out;
    }
    // When the range is 10 to 14 and the tree has one extent 0 to 29, a split at 10 and another at
    // 15 leave 10 to 14 as an extent of its own. Each split point has to lie inside the extent
    // found.
    if (le32_to_cpu(ex->ee_block) != start || ext4_ext_get_actual_len(ex) != len) {
        // Splits the extent at split and looks start up again; 0 or the error.
        auto split_at = [&](u32 split) {
            down_write(&EXT4_I(inode)->i_data_sem);
            path = ext4_split_extent_at(nullptr, inode, path, split, split_flags);
            up_write(&EXT4_I(inode)->i_data_sem);
            if (!IS_ERR(path))
                path = ext4_find_extent(inode, start, path, 0);
            if (IS_ERR(path)) {
                int err = int(PTR_ERR(path));
                // The error pointer is replaced by null, so that the exit does not take it for a
                // path.
                path = nullptr;
                return err;
            }
            ex = path[path->p_depth].p_ext;
            return 0;
        };
        ret = split_at(start);
        if (ret)
            goto out;
        WARN_ON(le32_to_cpu(ex->ee_block) != start);
        if (ext4_ext_get_actual_len(ex) != len) {
            ret = split_at(start + len);
            if (ret)
                goto out;
        }
    }
    // The extent now matches the range exactly, so its state and its physical start can be
    // overwritten without touching other blocks.
    if (unwritten)
        ext4_ext_mark_unwritten(ex);
    else
        ext4_ext_mark_initialized(ex);
    ext4_ext_store_pblock(ex, pblk);
    down_write(&EXT4_I(inode)->i_data_sem);
    ret = ext4_ext_dirty(nullptr, inode, &path[path->p_depth]);
    up_write(&EXT4_I(inode)->i_data_sem);
out:
    ext4_free_ext_path(path);
    ext4_mark_inode_dirty(nullptr, inode);
    return ret;
}

// Walks the extents up to end and merges each with its neighbours where it can, which lets the
// tree take less room. No mapping is removed.
int ext4_ext_replay_shrink_inode(inode *inode, u32 end)
{
    u32 cur = 0;
    while (cur < end) {
        ext4_ext_path *path = ext4_find_extent(inode, cur, nullptr, 0);
        if (IS_ERR(path))
            return int(PTR_ERR(path));
        ext4_extent *ex = path[path->p_depth].p_ext;
        if (!ex) {
            ext4_free_ext_path(path);
            ext4_mark_inode_dirty(nullptr, inode);
            return 0;
        }
        u32 old_cur = cur;
        cur = le32_to_cpu(ex->ee_block) + ext4_ext_get_actual_len(ex);
        // When cur lies in a hole behind the last extent found, that extent's end does not move
        // the walk on; a step of one block does.
        if (cur <= old_cur)
            cur = old_cur + 1;
        down_write(&EXT4_I(inode)->i_data_sem);
        ext4_ext_try_to_merge(nullptr, inode, path, ex);
        ext4_ext_dirty(nullptr, inode, &path[path->p_depth]);
        up_write(&EXT4_I(inode)->i_data_sem);
        ext4_mark_inode_dirty(nullptr, inode);
        ext4_free_ext_path(path);
    }
    return 0;
}

namespace {

// The last extent of the inode's tree, as its first block past the end: 0 for an empty tree.
int replay_extent_end(inode *inode, u32 *end)
{
    // A lookup of the highest block returns the last extent, whose end is the end of the mapped
    // range.
    ext4_ext_path *path = ext4_find_extent(inode, EXT_MAX_BLOCKS - 1, nullptr, int(EXT4_EX_NOCACHE));
    if (IS_ERR(path))
        return int(PTR_ERR(path));
    ext4_extent *ex = path[path->p_depth].p_ext;
    *end = ex ? le32_to_cpu(ex->ee_block) + ext4_ext_get_actual_len(ex) : 0;
    ext4_free_ext_path(path);
    return 0;
}

} // namespace

namespace {

// Calls fn with every mapped piece of [0, end), in order.
template <typename Fn> void replay_each_mapped(inode *inode, u32 end, Fn fn)
{
    for (u32 cur = 0; cur < end;) {
        ext4_map_record map = {};
        map.m_lblk = cur;
        map.m_len = end - cur;
        // The flags are 0, so this is a pure lookup and holes stay holes.
        int r = ext4_map_blocks(nullptr, inode, &map, 0);
        if (r < 0)
            return;
        // A result of 0 is a hole. fn is not called for it, and m_len then gives the length of the
        // hole to step over.
        if (r > 0 && !fn(map))
            return;
        // A step of at least one block keeps the walk from standing still.
        cur += map.m_len ? map.m_len : 1;
    }
}

} // namespace

// Counts the inode's blocks again from its tree, data and tree blocks alike, and sets i_blocks
// from the sum instead of adjusting the old value.
int ext4_ext_replay_set_iblocks(inode *inode)
{
    u32 end = 0;
    int ret = replay_extent_end(inode, &end);
    if (ret)
        return ret;
    u64 numblks = 0;
    // Data blocks.
    replay_each_mapped(inode, end, [&](const ext4_map_record &map) {
        numblks += map.m_len;
        return true;
    });
    // Tree blocks: every block of a path that differs from the previous extent's path.
    if (end) {
        int depth = ext_depth(inode);
        // The tree blocks on the first extent's path are counted here at once, so the walk adds
        // just the nodes that change from one path to the next.
        numblks += u64(depth);
        ext4_ext_path *prev = nullptr;
        replay_each_mapped(inode, end, [&](const ext4_map_record &map) {
            ext4_ext_path *path = ext4_find_extent(inode, map.m_lblk, nullptr, 0);
            if (IS_ERR(path))
                return false;
            if (prev) {
                // At a level above the leaf p_block is the number of the node below, so a
                // different number means a node not met before. A tree of depth 1 with three
                // leaves counts 1 here for the first and 2 in the walk.
                for (int i = 0; i < depth; i++)
                    if (path[i].p_block && path[i].p_block != prev[i].p_block)
                        numblks++;
                ext4_free_ext_path(prev);
            }
            prev = path;
            return true;
        });
        ext4_free_ext_path(prev);
    }
    // i_blocks is kept in units of 512 bytes: with 4096-byte blocks the shift is 3, and 10 blocks
    // become 80.
    inode->i_blocks = numblks << (inode->i_sb->s_blocksize_bits - 9);
    ext4_mark_inode_dirty(nullptr, inode);
    return 0;
}

// Marks the inode's data blocks and tree blocks as free in the block bitmaps during replay and
// records them as regions. The tree itself is not changed. Inline data has no blocks of its own.
int ext4_ext_clear_bb(inode *inode)
{
    if (EXT4_I(inode)->i_flags & EXT4_INLINE_DATA_FL)
        return 0;
    u32 end = 0;
    int ret = replay_extent_end(inode, &end);
    if (ret)
        return ret;
    super_block *sb = inode->i_sb;
    replay_each_mapped(inode, end, [&](const ext4_map_record &map) {
        ext4_ext_path *path = ext4_find_extent(inode, map.m_lblk, nullptr, 0);
        if (!IS_ERR(path)) {
            // Levels below p_depth name the tree blocks that lead to this extent. The inode's root
            // is not among them, since it occupies no block.
            for (int j = 0; j < path->p_depth; j++) {
                ext4_mb_mark_bb(sb, path[j].p_block, 1, false);
                ext4_fc_record_regions(sb, int(inode->i_ino), 0, path[j].p_block, 1, 1);
            }
            ext4_free_ext_path(path);
        }
        ext4_mb_mark_bb(sb, map.m_pblk, int(map.m_len), false);
        ext4_fc_record_regions(sb, int(inode->i_ino), map.m_lblk, map.m_pblk, int(map.m_len), 1);
        return true;
    });
    return 0;
}

} // namespace vorel
