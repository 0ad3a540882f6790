// ext4 buddy data of a group: the in-core bitmap (the on-disk bitmap with the group's
// preallocations also marked used) and, for every order k >= 1, the bitmap of free aligned
// chunks of 2^k clusters; building them from a validated bitmap, loading them, finding free
// extents in them and marking clusters used or free, with the group's summary counts and its
// place in the per-order lists kept up to date.
#include "mballoc.h"

#include <vorel/bitops.h>
#include <vorel/err.h>
#include <vorel/ktime.h>
#include <vorel/pagemap.h>
#include <vorel/ratelimit.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

atomic64_t ext4_mb_discard_seq;

static void bump_discard_seq()
{
    irq_save_guard irq;
    atomic64_inc(&ext4_mb_discard_seq);
}

// ---- Bit helpers -------------------------------------------------------------------------------

// Sets (state true) or clears len bits from cur, whole bytes at a time where it can.
static void mb_fill_bits(u8 *map, unsigned cur, unsigned len, bool state)
{
    unsigned end = cur + len;
    while (cur < end && (cur & 7))
        state ? mb_set_bit(cur++, map) : mb_clear_bit(cur++, map);
    if (end - cur >= 8) {
        memset(map + (cur >> 3), state ? 0xff : 0, (end - cur) >> 3);
        cur += (end - cur) & ~7u;
    }
    while (cur < end)
        state ? mb_set_bit(cur++, map) : mb_clear_bit(cur++, map);
}

void mb_set_bits(u8 *map, unsigned cur, unsigned len) { mb_fill_bits(map, cur, len, true); }
void mb_clear_bits(u8 *map, unsigned cur, unsigned len) { mb_fill_bits(map, cur, len, false); }

unsigned mb_find_next_zero_bit(const u8 *map, unsigned max, unsigned start)
{
    unsigned i = start;
    while (i < max) {
        if ((i & 7) == 0 && i + 8 <= max && map[i >> 3] == 0xff) {
            i += 8;
            continue;
        }
        if (!mb_test_bit(i, map))
            return i;
        i++;
    }
    return max;
}

unsigned mb_find_next_bit(const u8 *map, unsigned max, unsigned start)
{
    unsigned i = start;
    while (i < max) {
        if ((i & 7) == 0 && i + 8 <= max && map[i >> 3] == 0) {
            i += 8;
            continue;
        }
        if (mb_test_bit(i, map))
            return i;
        i++;
    }
    return max;
}

unsigned mb_test_and_count(const u8 *map, unsigned start, unsigned len, bool state)
{
    unsigned n = 0;
    for (unsigned i = start; i < start + len; i++)
        if (mb_test_bit(i, map) == state)
            n++;
    return n;
}

// ---- Orders and lists --------------------------------------------------------------------------

u8 *mb_find_buddy(ext4_buddy *e4b, int order, int *max)
{
    if (order > e4b->bd_blkbits + 1) {
        *max = 0;
        return nullptr;
    }
    if (order == 0) {
        *max = 1 << (e4b->bd_blkbits + 3);
        return e4b->bd_bitmap;
    }
    ext4_mb_state *mb = EXT4_MB(e4b->bd_sb);
    *max = int(mb->maxs[order]);
    return e4b->bd_buddy + mb->offsets[order];
}

int mb_avg_fragment_size_order(super_block *sb, unsigned len)
{
    int order = fls_u32(len) - 2;
    if (order < 0)
        return 0;
    if (order == int(sb->s_blocksize_bits) + 2)
        order--;
    return order;
}

static void mb_update_avg_fragment_size(super_block *sb, ext4_group_info *grp)
{
    if (!test_opt2(sb, EXT4_MOUNT2_MB_OPTIMIZE_SCAN))
        return;
    ext4_mb_state *mb = EXT4_MB(sb);
    int new_order = grp->bb_fragments ? mb_avg_fragment_size_order(sb, unsigned(grp->bb_free / grp->bb_fragments)) : -1;
    if (new_order == grp->bb_avg_fragment_size_order)
        return;
    if (grp->bb_avg_fragment_size_order >= 0)
        xa_erase(&mb->avg_fragment_size[grp->bb_avg_fragment_size_order], grp->bb_group);
    grp->bb_avg_fragment_size_order = new_order;
    if (new_order >= 0 && xa_is_err(xa_store(&mb->avg_fragment_size[new_order], grp->bb_group, grp, GFP_ATOMIC)))
        grp->bb_avg_fragment_size_order = -1; // left out of the list
}

static void mb_set_largest_free_order(super_block *sb, ext4_group_info *grp)
{
    ext4_mb_state *mb = EXT4_MB(sb);
    int new_order = -1;
    for (int i = int(sb->s_blocksize_bits) + 1; i >= 0; i--)
        if (grp->bb_counters[i] > 0) {
            new_order = i;
            break;
        }
    if (new_order == grp->bb_largest_free_order)
        return;
    if (grp->bb_largest_free_order >= 0)
        xa_erase(&mb->largest_free_orders[grp->bb_largest_free_order], grp->bb_group);
    grp->bb_largest_free_order = new_order;
    // A failed insertion only leaves the group out of the list: the linear criteria still find it.
    if (test_opt2(sb, EXT4_MOUNT2_MB_OPTIMIZE_SCAN) && new_order >= 0 && grp->bb_free)
        xa_store(&mb->largest_free_orders[new_order], grp->bb_group, grp, GFP_ATOMIC);
}

static void mb_update_lists(super_block *sb, ext4_group_info *grp)
{
    mb_set_largest_free_order(sb, grp);
    mb_update_avg_fragment_size(sb, grp);
}

// ---- Building --------------------------------------------------------------------------------

void ext4_mb_mark_free_simple(super_block *sb, u8 *buddy, unsigned first, int len, ext4_group_info *grp)
{
    ext4_mb_state *mb = EXT4_MB(sb);
    unsigned border = 2u << sb->s_blocksize_bits;
    while (len > 0) {
        int max = __builtin_ctz(first | border);
        int min = fls_u32(u32(len)) - 1;
        if (max < min)
            min = max;
        grp->bb_counters[min]++;
        if (min > 0)
            mb_clear_bit(first >> min, buddy + mb->offsets[min]);
        len -= 1 << min;
        first += 1u << min;
    }
}

void ext4_mb_generate_buddy(super_block *sb, u8 *buddy, u8 *bitmap, u32 group, ext4_group_info *grp)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    unsigned max = unsigned(sbi->s_clusters_per_group);
    unsigned free = 0, fragments = 0;
    u64 t0 = ktime_get_ns();
    unsigned i = mb_find_next_zero_bit(bitmap, max, 0);
    grp->bb_first_free = s32(i);
    while (i < max) {
        fragments++;
        unsigned first = i;
        i = mb_find_next_bit(bitmap, max, i);
        unsigned len = i - first;
        free += len;
        if (len > 1)
            ext4_mb_mark_free_simple(sb, buddy, first, int(len), grp);
        else
            grp->bb_counters[0]++;
        if (i < max)
            i = mb_find_next_zero_bit(bitmap, max, i);
    }
    grp->bb_fragments = s32(fragments);
    if (free != unsigned(grp->bb_free)) {
        ext4_grp_locked_error(sb, group, 0, 0, "block bitmap and bg descriptor inconsistent: %u vs %u free clusters",
                              free, unsigned(grp->bb_free));
        grp->bb_free = s32(free);
        ext4_mark_group_bitmap_corrupted(sb, group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
    }
    mb_update_lists(sb, grp);
    clear_bit(EXT4_GROUP_INFO_NEED_INIT_BIT, &grp->bb_state);
    ext4_mb_state *mb = EXT4_MB(sb);
    atomic_inc(&mb->st.buddies_generated);
    atomic64_add(s64(ktime_get_ns() - t0), &mb->st.generation_time);
}

// ---- The buddy cache ---------------------------------------------------------------------------
//
// The buddy-cache inode's page cache holds two blocks per group: logical block 2g is group g's
// in-core bitmap, block 2g + 1 its buddy.  A page of blocks-per-page blocks therefore holds the
// blocks of (blocks-per-page + 1) / 2 groups (with 4 KiB blocks a group's two blocks lie on two
// consecutive pages).  The pages are ordinary clean page-cache folios: reclaim may drop any of
// them nobody holds a reference on, and the next load builds them again from the on-disk bitmap
// and the group's preallocations; the group record keeps its counts meanwhile.  Whoever relies
// on in-core state the disk does not show yet (an allocation context holding the extent it took,
// a group with frees waiting for their commit) keeps a reference on both pages.

namespace {

unsigned mb_blocks_per_page(super_block *sb) { return unsigned(PAGE_SIZE >> sb->s_blocksize_bits); }

u8 *mb_folio_block(folio *f, unsigned offset) { return static_cast<u8 *>(page_address(&f->p)) + offset; }

// The page of the buddy cache holding logical block `block`, and the block's byte offset in it.
pgoff_t mb_block_pnum(super_block *sb, u32 block) { return pgoff_t(block / mb_blocks_per_page(sb)); }
unsigned mb_block_offset(super_block *sb, u32 block)
{
    return (block % mb_blocks_per_page(sb)) << sb->s_blocksize_bits;
}

// The preallocations of the group count as used in its in-core bitmap (group lock held).  Every
// one on the group's list lies in the group, deleted ones included: their space goes back to the
// buddy only when they are released.
void ext4_mb_generate_from_pa(super_block *sb, u8 *bitmap, u32 group)
{
    ext4_group_info *grp = ext4_get_group_info(sb, group);
    list_head *cur;
    mb_list_for_each(cur, &grp->bb_prealloc_list) {
        ext4_prealloc_space *pa = container_of(cur, ext4_prealloc_space, pa_group_list);
        u32 g, start;
        ext4_get_group_no_and_offset(sb, pa->pa_pstart, &g, &start);
        if (pa->pa_len > 0 && g == group)
            mb_set_bits(bitmap, start, unsigned(pa->pa_len));
    }
}

} // namespace

// Fills one page of the buddy cache: the in-core bitmap of each group whose bitmap block lies
// in it (the on-disk bitmap with the preallocations marked), and the buddy of each group whose
// buddy block does, built from the in-core bitmap just made or, when the bitmap lies on the page
// before, from `incore`.  The page is locked by the caller.
static int ext4_mb_init_cache(folio *f, u8 *incore, gfp_t gfp)
{
    inode *inode = folio_file_mapping(f)->host;
    super_block *sb = inode->i_sb;
    u32 ngroups = EXT4_SB(sb)->s_groups_count;
    unsigned blocksize = unsigned(sb->s_blocksize);
    unsigned blocks_per_page = mb_blocks_per_page(sb);
    unsigned groups_per_page = (blocks_per_page + 1) / 2;
    buffer_head *bhs_one = nullptr;
    buffer_head **bh = &bhs_one;
    int err = 0;
    if (groups_per_page > 1) {
        bh = static_cast<buffer_head **>(kcalloc(groups_per_page, sizeof(*bh), gfp));
        if (!bh)
            return -ENOMEM;
    }
    u32 first_block = u32(folio_index(f)) * blocks_per_page;
    u32 first_group = first_block / 2;

    // Start the reads of every group's bitmap, then wait for and validate each.
    for (unsigned i = 0; i < groups_per_page; i++) {
        u32 group = first_group + i;
        if (group >= ngroups)
            break;
        ext4_group_info *grinfo = ext4_get_group_info(sb, group);
        if (!grinfo)
            continue;
        // A page already up to date is filled again only for groups added since (online resize).
        if (folio_test_uptodate(f) && !EXT4_MB_GRP_NEED_INIT(grinfo))
            continue;
        buffer_head *b = ext4_read_block_bitmap_nowait(sb, group, false);
        if (IS_ERR(b)) {
            err = int(PTR_ERR(b));
            goto out;
        }
        bh[i] = b;
    }
    for (unsigned i = 0; i < groups_per_page; i++) {
        if (!bh[i])
            continue;
        int err2 = ext4_wait_block_bitmap(sb, first_group + i, bh[i]);
        if (!err)
            err = err2;
    }

    for (unsigned i = 0; i < blocks_per_page; i++) {
        u32 group = (first_block + i) >> 1;
        if (group >= ngroups)
            break;
        buffer_head *b = bh[group - first_group];
        if (!b || !buffer_verified(b))
            continue;
        err = 0;
        ext4_group_info *grinfo = ext4_get_group_info(sb, group);
        u8 *data = mb_folio_block(f, i * blocksize);
        if ((first_block + i) & 1) {
            // The buddy, from the in-core bitmap of the same group.
            if (WARN_ON_ONCE(!incore)) {
                err = -EIO;
                continue;
            }
            grinfo->bb_fragments = 0;
            memset(grinfo->bb_counters, 0, sizeof(s32) * EXT4_MB(sb)->num_orders);
            ext4_lock_group(sb, group);
            memset(data, 0xff, blocksize);
            ext4_mb_generate_buddy(sb, data, incore, group, grinfo);
            ext4_unlock_group(sb, group);
            incore = nullptr;
        } else {
            // The in-core bitmap: copying the disk's and marking the preallocations is one step
            // under the group lock, so a preallocation dropped meanwhile is either in both or
            // in neither.
            ext4_lock_group(sb, group);
            memcpy(data, b->b_data, blocksize);
            ext4_mb_generate_from_pa(sb, data, group);
            // Frees waiting for a commit pin the pages: a group that has some was never
            // dropped, so it is never built here.
            WARN_ON_ONCE(!RB_EMPTY_ROOT(&grinfo->bb_free_root));
            ext4_unlock_group(sb, group);
            incore = data;
        }
    }
    folio_set_uptodate(f);

out:
    for (unsigned i = 0; i < groups_per_page; i++)
        if (bh[i])
            brelse(bh[i]);
    if (bh != &bhs_one)
        kfree(bh);
    return err;
}

namespace {

// The locked folio of the buddy cache at pnum, created when absent, or an error pointer.
folio *mb_lock_cache_folio(inode *inode, pgoff_t pnum, gfp_t gfp)
{
    return __filemap_get_folio(inode->i_mapping, pnum, PCF_LOCK | PCF_ACCESSED | PCF_CREATE, gfp);
}

void mb_put_folio(folio *f, bool locked)
{
    if (!f)
        return;
    if (locked)
        folio_unlock(f);
    folio_put(f);
}

} // namespace

// Builds the group's in-core bitmap and buddy in the buddy cache, if nobody did yet.
int ext4_mb_init_group(super_block *sb, u32 group, gfp_t gfp)
{
    ext4_group_info *grp = ext4_get_group_info(sb, group);
    if (!grp)
        return -EFSCORRUPTED;
    inode *inode = EXT4_SB(sb)->s_buddy_cache;
    pgoff_t bitmap_pnum = mb_block_pnum(sb, group * 2), buddy_pnum = mb_block_pnum(sb, group * 2 + 1);

    // Lock the bitmap's page and, when the buddy lies on the next one, that page too (pages of
    // one mapping are locked in ascending order).
    folio *bitmap_f = mb_lock_cache_folio(inode, bitmap_pnum, gfp);
    if (IS_ERR(bitmap_f))
        return int(PTR_ERR(bitmap_f));
    folio *buddy_f = nullptr;
    if (buddy_pnum != bitmap_pnum) {
        buddy_f = mb_lock_cache_folio(inode, buddy_pnum, gfp);
        if (IS_ERR(buddy_f)) {
            mb_put_folio(bitmap_f, true);
            return int(PTR_ERR(buddy_f));
        }
    }
    int ret = 0;
    if (!EXT4_MB_GRP_NEED_INIT(grp))
        goto out; // built meanwhile by another task
    ret = ext4_mb_init_cache(bitmap_f, nullptr, gfp);
    if (ret)
        goto out;
    if (!folio_test_uptodate(bitmap_f)) {
        ret = -EIO;
        goto out;
    }
    if (buddy_f) {
        ret = ext4_mb_init_cache(buddy_f, mb_folio_block(bitmap_f, mb_block_offset(sb, group * 2)), gfp);
        if (ret)
            goto out;
        if (!folio_test_uptodate(buddy_f))
            ret = -EIO;
    }
out:
    mb_put_folio(buddy_f, true);
    mb_put_folio(bitmap_f, true);
    return ret;
}

namespace {

// The up-to-date folio of the buddy cache at pnum with a reference, filled first when absent or
// not up to date (with `incore` as the group's in-core bitmap for a buddy page), or an error
// pointer.  `what` names the block in the warning about a foreign page.
folio *mb_get_cache_folio(inode *inode, pgoff_t pnum, u8 *incore, gfp_t gfp, const char *what)
{
    void *entry = filemap_get_entry(inode->i_mapping, pnum);
    folio *f = entry && !xa_is_value(entry) ? static_cast<folio *>(entry) : nullptr;
    if (f && folio_test_uptodate(f))
        return f;
    if (f)
        folio_put(f);
    f = mb_lock_cache_folio(inode, pnum, gfp);
    if (IS_ERR(f))
        return f;
    if (unlikely(f->p.mapping != inode->i_mapping)) {
        static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (__ratelimit(&rs))
            WARN(1, "ext4: %s mapping != inode->i_mapping\n", what);
        mb_put_folio(f, true);
        return static_cast<folio *>(ERR_PTR(-EINVAL));
    }
    if (!folio_test_uptodate(f)) {
        int ret = ext4_mb_init_cache(f, incore, gfp);
        if (ret) {
            mb_put_folio(f, true);
            return static_cast<folio *>(ERR_PTR(ret));
        }
    }
    folio_unlock(f);
    if (!folio_test_uptodate(f)) {
        folio_put(f);
        return static_cast<folio *>(ERR_PTR(-EIO));
    }
    return f;
}

} // namespace

int ext4_mb_load_buddy_gfp(super_block *sb, u32 group, ext4_buddy *e4b, gfp_t gfp)
{
    ext4_group_info *grp = ext4_get_group_info(sb, group);
    e4b->bd_buddy_folio = e4b->bd_bitmap_folio = nullptr;
    e4b->bd_buddy = e4b->bd_bitmap = nullptr;
    if (!grp)
        return -EFSCORRUPTED;
    e4b->bd_blkbits = u16(sb->s_blocksize_bits);
    e4b->bd_info = grp;
    e4b->bd_sb = sb;
    e4b->bd_group = group;
    if (unlikely(EXT4_MB_GRP_NEED_INIT(grp))) {
        int err = ext4_mb_init_group(sb, group, gfp);
        if (err)
            return err;
    }
    inode *inode = EXT4_SB(sb)->s_buddy_cache;
    pgoff_t bitmap_pnum = mb_block_pnum(sb, group * 2), buddy_pnum = mb_block_pnum(sb, group * 2 + 1);

    folio *f = mb_get_cache_folio(inode, bitmap_pnum, nullptr, gfp, "bitmap's");
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    e4b->bd_bitmap_folio = f;
    e4b->bd_bitmap = mb_folio_block(f, mb_block_offset(sb, group * 2));

    if (buddy_pnum == bitmap_pnum) {
        folio_get(f);
    } else {
        f = mb_get_cache_folio(inode, buddy_pnum, e4b->bd_bitmap, gfp, "buddy bitmap's");
        if (IS_ERR(f)) {
            folio_put(e4b->bd_bitmap_folio);
            e4b->bd_bitmap_folio = nullptr;
            e4b->bd_bitmap = nullptr;
            return int(PTR_ERR(f));
        }
    }
    e4b->bd_buddy_folio = f;
    e4b->bd_buddy = mb_folio_block(f, mb_block_offset(sb, group * 2 + 1));
    return 0;
}

int ext4_mb_load_buddy(super_block *sb, u32 group, ext4_buddy *e4b)
{
    return ext4_mb_load_buddy_gfp(sb, group, e4b, GFP_NOFS);
}

void ext4_mb_unload_buddy(ext4_buddy *e4b)
{
    if (e4b->bd_bitmap_folio)
        folio_put(e4b->bd_bitmap_folio);
    if (e4b->bd_buddy_folio)
        folio_put(e4b->bd_buddy_folio);
    e4b->bd_bitmap_folio = e4b->bd_buddy_folio = nullptr;
    e4b->bd_bitmap = e4b->bd_buddy = nullptr;
}

// ---- Searching and marking -------------------------------------------------------------------

static int mb_find_order_for_block(ext4_buddy *e4b, int block)
{
    for (int order = 1; order <= e4b->bd_blkbits + 1; order++) {
        int max;
        u8 *bb = mb_find_buddy(e4b, order, &max);
        if (!mb_test_bit(unsigned(block >> order), bb))
            return order;
    }
    return 0;
}

int mb_find_extent(ext4_buddy *e4b, int block, int needed, ext4_free_extent *ex)
{
    int max;
    u8 *buddy = mb_find_buddy(e4b, 0, &max);
    if (mb_test_bit(unsigned(block), buddy)) {
        ex->fe_len = 0;
        ex->fe_start = 0;
        ex->fe_group = 0;
        return 0;
    }
    int order = mb_find_order_for_block(e4b, block);
    ex->fe_len = (1 << order) - (block % (1 << order));
    ex->fe_start = block;
    ex->fe_group = e4b->bd_group;
    int b = block >> order;
    while (needed > ex->fe_len && mb_find_buddy(e4b, order, &max)) {
        if (b + 1 >= max)
            break;
        int next = (b + 1) << order;
        u8 *bitmap = e4b->bd_bitmap;
        if (mb_test_bit(unsigned(next), bitmap))
            break;
        order = mb_find_order_for_block(e4b, next);
        b = next >> order;
        ex->fe_len += 1 << order;
    }
    ext4_sb_info *sbi = EXT4_SB(e4b->bd_sb);
    if (ex->fe_start + ex->fe_len > int(sbi->s_clusters_per_group)) {
        WARN_ON(1);
        ext4_grp_locked_error(e4b->bd_sb, e4b->bd_group, 0, 0,
                              "corruption or bug in mb_find_extent block=%d, order=%d needed=%d ex=%u/%d/%d@%u",
                              block, order, needed, ex->fe_group, ex->fe_start, ex->fe_len, ex->fe_logical);
        ex->fe_len = 0;
        ex->fe_start = 0;
        ex->fe_group = 0;
    }
    return ex->fe_len;
}

// Takes the chunk [c, c + 2^k) of order k out of the free chunks.
static void mb_take_chunk(ext4_buddy *e4b, int order, int chunk)
{
    int max;
    u8 *bb = mb_find_buddy(e4b, order, &max);
    if (order > 0)
        mb_set_bit(unsigned(chunk >> order), bb);
    e4b->bd_info->bb_counters[order]--;
}

int mb_mark_used(ext4_buddy *e4b, ext4_free_extent *ex)
{
    ext4_group_info *grp = e4b->bd_info;
    super_block *sb = e4b->bd_sb;
    int start = ex->fe_start, len = ex->fe_len;
    int ret = 0;
    unsigned bits = 1u << (e4b->bd_blkbits + 3);
    bump_discard_seq();
    grp->bb_free -= len;
    if (grp->bb_first_free == start)
        grp->bb_first_free += len;
    bool left_free = start > 0 && !mb_test_bit(unsigned(start - 1), e4b->bd_bitmap);
    bool right_free = unsigned(start + len) < bits && !mb_test_bit(unsigned(start + len), e4b->bd_bitmap);
    if (left_free && right_free)
        grp->bb_fragments++;
    else if (!left_free && !right_free)
        grp->bb_fragments--;
    int s = start, n = len;
    bool split = false;
    while (n > 0) {
        int k = mb_find_order_for_block(e4b, s);
        if ((s & ((1 << k) - 1)) == 0 && n >= (1 << k)) {
            mb_take_chunk(e4b, k, s);
            s += 1 << k;
            n -= 1 << k;
            continue;
        }
        if (!split) {
            ret = n | (k << 16);
            split = true;
        }
        int c = s & ~((1 << k) - 1);
        mb_take_chunk(e4b, k, c);
        if (s > c)
            ext4_mb_mark_free_simple(sb, e4b->bd_buddy, unsigned(c), s - c, grp);
        int chunk_end = c + (1 << k);
        if (chunk_end > s + n) {
            ext4_mb_mark_free_simple(sb, e4b->bd_buddy, unsigned(s + n), chunk_end - (s + n), grp);
            n = 0;
            break;
        }
        n -= chunk_end - s;
        s = chunk_end;
    }
    mb_update_lists(sb, grp);
    mb_set_bits(e4b->bd_bitmap, unsigned(ex->fe_start), unsigned(len));
    return ret;
}

void mb_free_blocks(inode *inode, ext4_buddy *e4b, int first, int count)
{
    ext4_group_info *grp = e4b->bd_info;
    super_block *sb = e4b->bd_sb;
    if (EXT4_MB_GRP_BBITMAP_CORRUPT(grp) || count <= 0)
        return;
    int last = first + count - 1;
    unsigned bits = 1u << (e4b->bd_blkbits + 3);
    bool left_free = first > 0 && !mb_test_bit(unsigned(first - 1), e4b->bd_bitmap);
    bool right_free = unsigned(last + 1) < bits && !mb_test_bit(unsigned(last + 1), e4b->bd_bitmap);
    int already = -1;
    for (int i = first; i <= last; i++) {
        if (!mb_test_bit(unsigned(i), e4b->bd_bitmap) && already < 0)
            already = i;
    }
    if (already >= 0) {
        if (EXT4_SB(sb)->s_mount_state & EXT4_FC_REPLAY) {
            mb_clear_bits(e4b->bd_bitmap, unsigned(first), unsigned(count));
            memset(e4b->bd_buddy, 0xff, sb->s_blocksize);
            grp->bb_fragments = 0;
            memset(grp->bb_counters, 0, sizeof(s32) * EXT4_MB(sb)->num_orders);
            grp->bb_free = s32(ext4_count_free(reinterpret_cast<char *>(e4b->bd_bitmap),
                                               unsigned(EXT4_SB(sb)->s_clusters_per_group / 8)));
            ext4_mb_generate_buddy(sb, e4b->bd_buddy, e4b->bd_bitmap, e4b->bd_group, grp);
            return;
        }
        u64 blocknr = ext4_group_first_block_no(sb, e4b->bd_group) + (u64(already) << EXT4_SB(sb)->s_cluster_bits);
        ext4_mark_group_bitmap_corrupted(sb, e4b->bd_group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
        ext4_grp_locked_error(sb, e4b->bd_group, inode ? inode->i_ino : 0, blocknr,
                              "freeing already freed block (bit %u); block bitmap corrupt.", unsigned(already));
        return;
    }
    mb_clear_bits(e4b->bd_bitmap, unsigned(first), unsigned(count));
    bump_discard_seq();
    grp->bb_free += count;
    if (first < grp->bb_first_free)
        grp->bb_first_free = first;
    if (left_free && right_free)
        grp->bb_fragments--;
    else if (!left_free && !right_free)
        grp->bb_fragments++;

    // Order 0: lone ends stay order-0 chunks; an end whose neighbour is free pairs up.
    if (first & 1) {
        if (left_free) {
            grp->bb_counters[0]--;
            first--;
        } else {
            grp->bb_counters[0]++;
            first++;
        }
    }
    if (!(last & 1)) {
        if (right_free) {
            grp->bb_counters[0]--;
            last++;
        } else {
            grp->bb_counters[0]++;
            last--;
        }
    }
    int order = 1;
    if (first <= last) {
        first >>= 1;
        last >>= 1;
        for (;;) {
            int max;
            u8 *bb = mb_find_buddy(e4b, order, &max);
            u8 *next_bb = nullptr;
            int next_max = 0;
            next_bb = mb_find_buddy(e4b, order + 1, &next_max);
            if (!next_bb) {
                for (int i = first; i <= last; i++) {
                    mb_clear_bit(unsigned(i), bb);
                    grp->bb_counters[order]++;
                }
                break;
            }
            if (first & 1) {
                if (mb_test_bit(unsigned(first - 1), bb)) {
                    mb_clear_bit(unsigned(first), bb);
                    grp->bb_counters[order]++;
                    first++;
                } else {
                    mb_set_bit(unsigned(first - 1), bb);
                    grp->bb_counters[order]--;
                    first--;
                }
            }
            if (!(last & 1)) {
                if (mb_test_bit(unsigned(last + 1), bb)) {
                    mb_clear_bit(unsigned(last), bb);
                    grp->bb_counters[order]++;
                    last--;
                } else {
                    mb_set_bit(unsigned(last + 1), bb);
                    grp->bb_counters[order]--;
                    last++;
                }
            }
            if (first > last)
                break;
            first >>= 1;
            last >>= 1;
            order++;
        }
    }
    mb_update_lists(sb, grp);
}

} // namespace vorel
