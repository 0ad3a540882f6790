// The system zone: a tree of the block ranges that hold the volume's own metadata (superblock
// and descriptor copies, bitmaps, inode tables, the journal), built at mount, against which
// every block number read from disk is checked before it is used.
#include "ext4.h"

#include <vorel/err.h>
#include <vorel/printk.h>
#include <vorel/rbtree.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>

namespace vorel {


// Keeps a volume's reserved block ranges in a red-black tree of disjoint entries and tests other
// ranges against it. ext4_setup_system_zone fills a private tree group by group, then adds the
// journal inode's blocks, and publishes the result in s_system_blks only once it is complete.
// Lookups walk that tree under the RCU read lock, so release first clears the pointer and leaves
// the freeing to an RCU callback. Tree entries come from the one slab cache declared here, which
// must exist before anything is added.
static kmem_cache *ext4_system_zone_cachep;

int ext4_init_system_zone()
{
    // Later calls return here, so each setup can call this without creating a second cache.
    if (ext4_system_zone_cachep)
        return 0;
    ext4_system_zone_cachep = kmem_cache_create("ext4_system_zone", sizeof(ext4_system_zone), 0, 0, nullptr);
    return ext4_system_zone_cachep ? 0 : -ENOMEM;
}

static ext4_system_zone *zone_of(rbtree_node *n) { return container_of(n, ext4_system_zone, node); }

// Postorder reaches both children before their parent, so entries can be freed during the walk
// without erasing or rebalancing. The ext4_system_blocks holding the root is left to the caller.
static void release_system_zone(ext4_system_blocks *system_blks)
{
    for (ext4_system_zone *entry : rb_entries_postorder<ext4_system_zone>(&system_blks->root, &ext4_system_zone::node))
        kmem_cache_free(ext4_system_zone_cachep, entry);
}

// Adds [start_blk, start_blk + count) owned by ino, merging with touching entries of the same
// owner; an overlap is -EFSCORRUPTED.
int add_system_zone(ext4_system_blocks *system_blks, u64 start_blk, unsigned int count, u32 ino)
{
    // n points at the link being followed, not at a node, so the loop ends on the empty child slot
    // that rb_link_node fills. Both in-order neighbours of that slot lie on the path down, so
    // checking the visited entries is enough to find any overlap.
    rbtree_node **n = &system_blks->root.node, *node, *parent = nullptr;
    u64 end_blk = start_blk + count;
    while (*n) {
        parent = *n;
        ext4_system_zone *entry = zone_of(parent);
        if (start_blk < entry->start_blk)
            n = &(*n)->left;
        else if (start_blk >= entry->start_blk + entry->count)
            n = &(*n)->right;
        else
            return -EFSCORRUPTED;
        // A new range that runs into an entry above it overlaps too.
        if (start_blk < entry->start_blk && end_blk > entry->start_blk)
            return -EFSCORRUPTED;
    }
    ext4_system_zone *new_entry = static_cast<ext4_system_zone *>(kmem_cache_alloc(ext4_system_zone_cachep, GFP_KERNEL));
    if (!new_entry)
        return -ENOMEM;
    new_entry->start_blk = start_blk;
    new_entry->count = count;
    new_entry->ino = ino;
    node = &new_entry->node;
    rb_link_node(node, parent, n);
    rb_insert_color(node, &system_blks->root);

    // Merging keeps the new entry and drops the neighbour. With 100-103 in the tree and block 104
    // added for the same owner, the new entry becomes start 100, count 5. Lowering its start keeps
    // the tree ordered because nothing lies between the two.
    node = rb_prev(&new_entry->node);
    if (node) {
        ext4_system_zone *entry = zone_of(node);
        if (entry->start_blk + entry->count == new_entry->start_blk && entry->ino == new_entry->ino) {
            new_entry->start_blk = entry->start_blk;
            new_entry->count += entry->count;
            rb_erase(node, &system_blks->root);
            kmem_cache_free(ext4_system_zone_cachep, entry);
        }
    }
    // This runs after the merge below, so a range that fills a gap joins both neighbours into one
    // entry. Only the count grows here, and the sort key stays as it is.
    node = rb_next(&new_entry->node);
    if (node) {
        ext4_system_zone *entry = zone_of(node);
        if (new_entry->start_blk + new_entry->count == entry->start_blk && entry->ino == new_entry->ino) {
            new_entry->count += entry->count;
            rb_erase(node, &system_blks->root);
            kmem_cache_free(ext4_system_zone_cachep, entry);
        }
    }
    return 0;
}

static void debug_print_tree(ext4_sb_info *sbi)
{
    printk(KERN_INFO "System zones: ");
    bool first = true;
    for (rbtree_node *node = rb_first(&sbi->s_system_blks->root); node; node = rb_next(node)) {
        ext4_system_zone *entry = zone_of(node);
        printk(KERN_CONT "%s%llu-%llu", first ? "" : ", ", (unsigned long long)entry->start_blk,
               (unsigned long long)(entry->start_blk + entry->count - 1));
        first = false;
    }
    printk(KERN_CONT "\n");
}

// Walks the inode's logical blocks and adds each mapped extent under its own number, which later
// lets ext4_sb_block_valid accept those blocks for that inode alone.
static int ext4_protect_reserved_inode(super_block *sb, ext4_system_blocks *system_blks, u32 ino)
{
    if (ino < EXT4_ROOT_INO || ino > le32_to_cpu(EXT4_SB(sb)->s_es->s_inodes_count))
        return -EINVAL;
    inode *inode = ext4_iget(sb, ino, EXT4_IGET_SPECIAL);
    if (IS_ERR(inode))
        return int(PTR_ERR(inode));
    int err = 0;
    // Rounds the size up to whole blocks: 10000 bytes with 4096-byte blocks give 14095 >> 12 = 3.
    u32 num = u32((inode->i_size + sb->s_blocksize - 1) >> inode->i_blkbits);
    u32 i = 0;
    while (i < num) {
        ext4_map_record map = {};
        map.m_lblk = i;
        map.m_len = num - i;
        int n = ext4_map_blocks(nullptr, inode, &map, 0);
        if (n < 0) {
            err = n;
            break;
        }
        // Nothing is mapped at this logical block, so step over it; without the increment the loop
        // would never end.
        if (n == 0) {
            i++;
            continue;
        }
        err = add_system_zone(system_blks, map.m_pblk, unsigned(n), ino);
        if (err < 0) {
            if (err == -EFSCORRUPTED)
                ext4_error_inode_err(inode, __func__, __LINE__, 0, EFSCORRUPTED,
                                     "blocks %llu-%llu from inode overlap system zone",
                                     (unsigned long long)map.m_pblk, (unsigned long long)(map.m_pblk + map.m_len - 1));
            break;
        }
        i += u32(n);
    }
    // Mapping and insertion failures break out of the loop rather than return, so the reference
    // from ext4_iget is dropped on those paths too.
    iput(inode);
    return err;
}

int ext4_setup_system_zone(super_block *sb)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    int err = ext4_init_system_zone();
    if (err)
        return err;
    ext4_system_blocks *system_blks = static_cast<ext4_system_blocks *>(kzalloc(sizeof(*system_blks), GFP_KERNEL));
    if (!system_blks)
        return -ENOMEM;
    for (u32 i = 0; i < sbi->s_groups_count; i++) {
        ext4_group_desc *gdp = ext4_get_group_desc(sb, i, nullptr);
        // For example, group 2 with 8192 blocks per group and first data block 1 starts at block
        // 16385.
        u64 first = u64(i) * sbi->s_blocks_per_group + le32_to_cpu(sbi->s_es->s_first_data_block);
        unsigned meta = ext4_num_base_meta_blocks(sb, i);
        // add_system_zone does not filter out empty ranges, so a group without base metadata is
        // skipped here.
        if (meta) {
            err = add_system_zone(system_blks, first, meta, 0);
            if (err)
                goto err;
        }
        if (!gdp) {
            err = -EFSCORRUPTED;
            goto err;
        }
        err = add_system_zone(system_blks, ext4_block_bitmap(sb, gdp), 1, 0);
        if (err)
            goto err;
        err = add_system_zone(system_blks, ext4_inode_bitmap(sb, gdp), 1, 0);
        if (err)
            goto err;
        err = add_system_zone(system_blks, ext4_inode_table(sb, gdp), unsigned(sbi->s_itb_per_group), 0);
        if (err)
            goto err;
    }
    if (ext4_has_feature_journal(sb) && sbi->s_es->s_journal_inum) {
        // The journal's blocks are mapped through the tree while the zone is being built: the
        // checks see the metadata added so far and no zone at all until it is published.
        err = ext4_protect_reserved_inode(sb, system_blks, le32_to_cpu(sbi->s_es->s_journal_inum));
        if (err)
            goto err;
    }
    // Readers can reach the tree from here on, so it must be complete. The debug print follows
    // because it reads s_system_blks.
    rcu_assign_pointer(sbi->s_system_blks, system_blks);
    if (test_opt(sb, EXT4_MOUNT_DEBUG))
        debug_print_tree(sbi);
    return 0;
// The tree was never published, so no reader can hold it and it is freed at once, without a grace
// period.
err:
    release_system_zone(system_blks);
    kfree(system_blks);
    return err;
}

static void ext4_destroy_system_zone(rcu_head *rcu)
{
    ext4_system_blocks *system_blks = container_of(rcu, ext4_system_blocks, rcu);
    release_system_zone(system_blks);
    kfree(system_blks);
}

// The pointer is cleared before the callback is queued, so new lookups find no tree while those
// already inside the read lock finish with the old one. With no tree, ext4_sb_block_valid checks
// only the volume's bounds.
void ext4_release_system_zone(super_block *sb)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_system_blocks *system_blks = sbi->s_system_blks;
    rcu_assign_pointer(sbi->s_system_blks, static_cast<ext4_system_blocks *>(nullptr));
    if (system_blks)
        call_rcu(&system_blks->rcu, ext4_destroy_system_zone);
}

int ext4_sb_block_valid(super_block *sb, inode *inode, u64 start_blk, unsigned int count)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    // The end is exclusive: on a 1000-block volume, start 990 with count 10 passes and count 11
    // fails. The middle test catches a sum that wraps around.
    if (start_blk <= le32_to_cpu(sbi->s_es->s_first_data_block) || start_blk + count < start_blk ||
        start_blk + count > ext4_blocks_count(sb))
        return 0;
    int ret = 1;
    rcu_read_lock();
    ext4_system_blocks *system_blks = rcu_dereference(sbi->s_system_blks);
    if (system_blks) {
        rbtree_node *n = system_blks->root.node;
        while (n) {
            ext4_system_zone *entry = zone_of(n);
            if (start_blk + count - 1 < entry->start_blk) {
                n = n->left;
            } else if (start_blk >= entry->start_blk + entry->count) {
                n = n->right;
            } else {
                // An overlap is allowed only to the inode that owns the entry. Group metadata is
                // stored with owner 0, which matches no real inode, and a null inode is always
                // refused.
                ret = inode && entry->ino == inode->i_ino;
                break;
            }
        }
    }
    rcu_read_unlock();
    return ret;
}

int ext4_inode_block_valid(inode *inode, u64 start_blk, unsigned int count)
{
    return ext4_sb_block_valid(inode->i_sb, inode, start_blk, count);
}

// Checks max little-endian block numbers, reporting the first bad one against the caller's
// function and line and stopping there.
int ext4_check_blockref(const char *function, unsigned int line, inode *inode, le32 *p, unsigned int max)
{
    le32 *bref = p;
    while (bref < p + max) {
        u32 blk = le32_to_cpu(*bref++);
        // Zero marks a hole, so it is skipped; the range check would reject it.
        if (blk && !ext4_inode_block_valid(inode, blk, 1)) {
            ext4_error_inode(inode, function, line, blk, "invalid block");
            return -EFSCORRUPTED;
        }
    }
    return 0;
}

} // namespace vorel
