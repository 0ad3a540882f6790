// The extent tree of extent-mapped inodes: the check of every node when it is first read, the
// tree-block read with its checksum, the path a lookup fills, the neighbour and goal helpers,
// and the lookup side of the mapping of logical blocks.
#include "ext4.h"

#include <vorel/blkdev.h>
#include <vorel/crc.h>
#include <vorel/pagemap.h>
#include <vorel/printk.h>
#include <vorel/slab.h>

namespace vorel {

// ---- Node check --------------------------------------------------------------------------------

static int ext4_ext_space_block(inode *inode) { return int((inode->i_sb->s_blocksize - sizeof(ext4_extent_header)) / sizeof(ext4_extent)); }
static int ext4_ext_space_root() { return int((sizeof(EXT4_I(nullptr)->i_data) - sizeof(ext4_extent_header)) / sizeof(ext4_extent)); }

static int ext4_ext_max_entries(inode *inode, int depth)
{
    return depth == ext_depth(inode) ? ext4_ext_space_root() : ext4_ext_space_block(inode);
}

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
            if (i && block <= prev) {
                *pblk = ext4_idx_pblock(idx);
                return false;
            }
            prev = block;
        }
    }
    return true;
}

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
        if (prev && prev != lblk)
            ext4_es_cache_extent(inode, prev, lblk - prev, ES_PBLK_NONE, EXTENT_STATUS_HOLE);
        ext4_es_cache_extent(inode, lblk, len, ext4_ext_pblock(ex),
                             ext4_ext_is_unwritten(ex) ? EXTENT_STATUS_UNWRITTEN : EXTENT_STATUS_WRITTEN);
        prev = lblk + len;
    }
}

buffer_head *__read_extent_tree_block(const char *function, unsigned int line, inode *inode,
                                      ext4_extent_idx *idx, int depth, int flags)
{
    super_block *sb = inode->i_sb;
    u64 pblk = ext4_idx_pblock(idx);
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

static void ext4_ext_binsearch(ext4_ext_path *path, u32 block)
{
    ext4_extent_header *eh = path->p_hdr;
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

ext4_ext_path *ext4_find_extent(inode *inode, u32 block, ext4_ext_path *path, int flags)
{
    ext4_extent_header *eh = ext_inode_hdr(inode);
    int depth = ext_depth(inode);
    gfp_t gfp = GFP_NOFS | ((flags & EXT4_EX_NOFAIL) ? __GFP_NOFAIL : 0);
    int ret;

    if (depth < 0 || depth > int(EXT4_MAX_EXTENT_DEPTH)) {
        ext4_error_inode(inode, __func__, __LINE__, 0, "inode has invalid extent depth: %d", depth);
        ret = -EFSCORRUPTED;
        goto err;
    }
    if (path) {
        ext4_ext_drop_refs(path);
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
        path[0].p_maxdepth = u16(depth + 1);
    }
    path[0].p_hdr = eh;
    path[0].p_bh = nullptr;
    path[0].p_depth = u16(depth);
    if (depth == 0 && !(flags & EXT4_EX_NOCACHE))
        ext4_cache_extents(inode, eh);

    for (int i = depth, ppos = 0; i; i--) {
        ext4_ext_binsearch_idx(path + ppos, block);
        path[ppos].p_block = ext4_idx_pblock(path[ppos].p_idx);
        path[ppos].p_depth = u16(i);
        path[ppos].p_ext = nullptr;
        buffer_head *bh = __read_extent_tree_block(__func__, __LINE__, inode, path[ppos].p_idx, i - 1, flags);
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

int ext4_ext_search_left(inode *inode, ext4_ext_path *path, u32 *logical, u64 *phys)
{
    int err;
    ext4_extent *ex = search_start(inode, path, logical, phys, __func__, &err);
    if (!ex)
        return err;
    int depth = path->p_depth;
    unsigned ee_len = ext4_ext_get_actual_len(ex);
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
    return 0;
}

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
        while (--depth >= 0) {
            ix = path[depth].p_idx;
            if (ix != EXT_LAST_INDEX(path[depth].p_hdr))
                goto got_index;
        }
        return 0;
    got_index:
        ix++;
        while (++depth < path->p_depth) {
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
    if (bh)
        put_bh(bh);
    return 1;
}

// The inode's group, as a block: new data of a file starts near its inode.
static u64 ext4_inode_to_goal_block(inode *inode)
{
    ext4_inode_info *ei = EXT4_I(inode);
    super_block *sb = inode->i_sb;
    return u64(ei->i_block_group) * EXT4_SB(sb)->s_blocks_per_group + le32_to_cpu(EXT4_SB(sb)->s_es->s_first_data_block);
}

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
    if (!ex) {
        start = 0;
        len = EXT_MAX_BLOCKS;
    } else if (lblk < le32_to_cpu(ex->ee_block)) {
        start = lblk;
        len = le32_to_cpu(ex->ee_block) - lblk;
    } else {
        start = le32_to_cpu(ex->ee_block) + ext4_ext_get_actual_len(ex);
        u32 next = ext4_ext_next_allocated_block(path);
        BUG_ON(lblk < start || next == start);
        len = next - start;
    }
    for (;;) {
        extent_status es = {};
        ext4_es_find_extent_range(inode, &ext4_es_is_delayed, start, start + len - 1, &es);
        if (!es.es_len)
            break;
        if (u64(es.es_lblk) + es.es_len <= lblk) {
            // A delayed range wholly before lblk: look again from lblk.
            len -= lblk - start;
            start = lblk;
            continue;
        }
        if (es.es_lblk <= lblk)
            return es.es_lblk + es.es_len - lblk;
        len = es.es_lblk - start;
        break;
    }
    ext4_es_cache_extent(inode, start, len, ES_PBLK_NONE, EXTENT_STATUS_HOLE);
    return start + len - lblk;
}

int ext4_ext_map_blocks(ext4_handle *, inode *inode, ext4_map_record *map, int flags)
{
    int err = 0;
    unsigned allocated = 0;
    ext4_ext_path *path = ext4_find_extent(inode, map->m_lblk, nullptr, flags & int(EXT4_EX_QUERY_FILTER & ~EXT4_GET_BLOCKS_QUERY_LAST_IN_LEAF));
    if (IS_ERR(path))
        return int(PTR_ERR(path));
    int depth = ext_depth(inode);
    ext4_extent *ex = path[depth].p_ext;
    if (!ex && depth != 0) {
        ext4_error_inode(inode, __func__, __LINE__, 0, "bad extent address lblock: %lu, depth: %d pblock %lld",
                         (unsigned long)map->m_lblk, depth, (long long)path[depth].p_block);
        err = -EFSCORRUPTED;
        goto out;
    }
    if (ex) {
        u32 ee_block = le32_to_cpu(ex->ee_block);
        u64 ee_start = ext4_ext_pblock(ex);
        unsigned ee_len = ext4_ext_get_actual_len(ex);
        if (map->m_lblk >= ee_block && map->m_lblk - ee_block < ee_len) {
            u64 newblock = map->m_lblk - ee_block + ee_start;
            allocated = ee_len - (map->m_lblk - ee_block);
            if (allocated > map->m_len)
                allocated = map->m_len;
            map->m_pblk = newblock;
            map->m_len = allocated;
            map->m_flags |= ext4_ext_is_unwritten(ex) ? EXT4_MAP_UNWRITTEN : EXT4_MAP_MAPPED;
            goto out;
        }
    }
    if (flags & EXT4_GET_BLOCKS_CREATE) {
        // Blocks are never allocated on a read-only volume.
        err = -EROFS;
        goto out;
    }
    {
        u32 len = ext4_ext_determine_insert_hole(inode, path, map->m_lblk);
        map->m_pblk = 0;
        if (len < map->m_len)
            map->m_len = len;
        map->m_flags = 0;
    }
out:
    if (!err && (flags & EXT4_GET_BLOCKS_QUERY_LAST_IN_LEAF) && ex && ex == EXT_LAST_EXTENT(path[depth].p_hdr))
        map->m_flags |= EXT4_MAP_QUERY_LAST_IN_LEAF;
    ext4_free_ext_path(path);
    return err ? err : int(allocated);
}

int ext4_ext_index_trans_blocks(inode *inode, int extents)
{
    int depth = ext_depth(inode);
    return extents <= 1 ? 2 * depth : 3 * depth;
}

} // namespace vorel
