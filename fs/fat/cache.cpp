// Cluster chains of files: a small per-inode cache of contiguous runs of the chain, the walk
// that finds the disk cluster of a file cluster, the mapping of file blocks to disk blocks
// (and their growth one cluster at a time), appending clusters to a chain and the size of a
// directory from its chain.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/slab.h>

#include "fat.h"

namespace vorel {

namespace {

// A run of the chain: file clusters file_cluster .. file_cluster + run_length lie at disk
// clusters disk_cluster .. disk_cluster + run_length.
struct fat_cache {
    list_head cache_list;
    int run_length;
    int file_cluster;
    int disk_cluster;
};

// The run a walk has followed, kept on the walker's stack; id is the cache generation it was
// taken from (0: always valid).
struct cluster_walk_record {
    unsigned int id;
    int run_length;
    int file_cluster;
    int disk_cluster;
};

constexpr int FAT_CACHE_VALID = 0; // a record valid whatever the generation

kmem_cache *fat_cache_cachep;

void init_once(void *foo)
{
    auto *cache = static_cast<fat_cache *>(foo);
    INIT_LIST_HEAD(&cache->cache_list);
}

fat_cache *fat_cache_alloc() { return static_cast<fat_cache *>(kmem_cache_alloc(fat_cache_cachep, GFP_NOFS)); }

void fat_cache_free(fat_cache *cache)
{
    BUG_ON(!list_empty(&cache->cache_list));
    kmem_cache_free(fat_cache_cachep, cache);
}

void fat_cache_update_lru(inode *inode, fat_cache *cache)
{
    if (FAT_I(inode)->cache_lru.next != &cache->cache_list)
        list_move(&cache->cache_list, &FAT_I(inode)->cache_lru);
}

// The best start of a walk to file cluster fclus: the run holding it, or the end of the
// nearest run below it.  0: no run helps.
int fat_cache_lookup(inode *inode, int fclus, cluster_walk_record *cid, int *cached_fclus, int *cached_dclus)
{
    constexpr fat_cache nohit = {{nullptr, nullptr}, 0, 0, 0};
    const fat_cache *hit = &nohit;
    int offset = -1;

    spin_lock(&FAT_I(inode)->cache_lru_lock);
    for (fat_cache *p : list_entries(&FAT_I(inode)->cache_lru, &fat_cache::cache_list)) {
        // Find the cache of "fclus" or nearest cache.
        if (p->file_cluster <= fclus && hit->file_cluster < p->file_cluster) {
            hit = p;
            if ((hit->file_cluster + hit->run_length) < fclus) {
                offset = hit->run_length;
            } else {
                offset = fclus - hit->file_cluster;
                break;
            }
        }
    }
    if (hit != &nohit) {
        fat_cache_update_lru(inode, const_cast<fat_cache *>(hit));
        cid->id = FAT_I(inode)->cache_generation;
        cid->run_length = hit->run_length;
        cid->file_cluster = hit->file_cluster;
        cid->disk_cluster = hit->disk_cluster;
        *cached_fclus = cid->file_cluster + offset;
        *cached_dclus = cid->disk_cluster + offset;
    }
    spin_unlock(&FAT_I(inode)->cache_lru_lock);
    return offset;
}

fat_cache *fat_cache_merge(inode *inode, cluster_walk_record *rec)
{
    for (fat_cache *p : list_entries(&FAT_I(inode)->cache_lru, &fat_cache::cache_list)) {
        // Find the same part as "rec" in the cache.
        if (p->file_cluster == rec->file_cluster) {
            BUG_ON(p->disk_cluster != rec->disk_cluster);
            if (p->run_length < rec->run_length)
                p->run_length = rec->run_length;
            return p;
        }
    }
    return nullptr;
}

void fat_cache_add(inode *inode, cluster_walk_record *rec)
{
    fat_cache *cache, *tmp;

    if (rec->file_cluster == -1) // the dummy record of a walk without a hit
        return;

    spin_lock(&FAT_I(inode)->cache_lru_lock);
    if (rec->id != FAT_CACHE_VALID && rec->id != FAT_I(inode)->cache_generation)
        goto out; // the cache was dropped during the walk

    cache = fat_cache_merge(inode, rec);
    if (cache == nullptr) {
        if (FAT_I(inode)->nr_caches < FAT_MAX_CACHE) {
            FAT_I(inode)->nr_caches++;
            spin_unlock(&FAT_I(inode)->cache_lru_lock);

            tmp = fat_cache_alloc();
            if (!tmp) {
                spin_lock(&FAT_I(inode)->cache_lru_lock);
                FAT_I(inode)->nr_caches--;
                spin_unlock(&FAT_I(inode)->cache_lru_lock);
                return;
            }

            spin_lock(&FAT_I(inode)->cache_lru_lock);
            cache = fat_cache_merge(inode, rec);
            if (cache != nullptr) {
                FAT_I(inode)->nr_caches--;
                fat_cache_free(tmp);
                goto out_update_lru;
            }
            cache = tmp;
        } else {
            list_head *p = FAT_I(inode)->cache_lru.prev;
            cache = list_entry(p, &fat_cache::cache_list);
        }
        cache->file_cluster = rec->file_cluster;
        cache->disk_cluster = rec->disk_cluster;
        cache->run_length = rec->run_length;
    }
out_update_lru:
    fat_cache_update_lru(inode, cache);
out:
    spin_unlock(&FAT_I(inode)->cache_lru_lock);
}

// Drops every run; the caller holds the cache lock.
void __fat_cache_inval_inode(inode *inode)
{
    fat_inode_info *i = FAT_I(inode);
    while (!list_empty(&i->cache_lru)) {
        fat_cache *cache = list_entry(i->cache_lru.next, &fat_cache::cache_list);
        list_del_init(&cache->cache_list);
        i->nr_caches--;
        fat_cache_free(cache);
    }
    // Records taken before now are stale.
    i->cache_generation++;
    if (i->cache_generation == FAT_CACHE_VALID)
        i->cache_generation++;
}

inline bool cache_contiguous(cluster_walk_record *rec, int dclus)
{
    rec->run_length++;
    return (rec->disk_cluster + rec->run_length) == dclus;
}

inline void cache_init(cluster_walk_record *rec, int fclus, int dclus)
{
    rec->id = FAT_CACHE_VALID;
    rec->file_cluster = fclus;
    rec->disk_cluster = dclus;
    rec->run_length = 0;
}

// Maps one block of a file: phys 0 when it lies past last or the file has no cluster.
int fat_bmap_cluster(inode *inode, int cluster)
{
    super_block *sb = inode->i_sb;
    int ret, fclus, dclus;

    if (FAT_I(inode)->i_start == 0)
        return 0;
    ret = fat_get_cluster(inode, cluster, &fclus, &dclus);
    if (ret < 0)
        return ret;
    else if (ret == FAT_ENT_EOF) {
        fat_fs_error(sb, "%s: request beyond EOF (i_pos %lld)", "fat_bmap_cluster",
                     static_cast<long long>(FAT_I(inode)->i_pos));
        return -EIO;
    }
    return dclus;
}

int fat_get_mapped_cluster(inode *inode, u64 sector, u64 last_block, unsigned long *mapped_blocks, u64 *bmap)
{
    super_block *sb = inode->i_sb;
    fat_sb_info *sbi = FAT_SB(sb);
    int cluster = int(sector >> (sbi->cluster_bits - sb->s_blocksize_bits));
    u64 offset = sector & (sbi->sectors_per_cluster - 1);
    cluster = fat_bmap_cluster(inode, cluster);
    if (cluster < 0)
        return cluster;
    else if (cluster) {
        *bmap = fat_clus_to_blknr(sbi, cluster) + offset;
        *mapped_blocks = static_cast<unsigned long>(sbi->sectors_per_cluster - offset);
        if (*mapped_blocks > last_block - sector)
            *mapped_blocks = static_cast<unsigned long>(last_block - sector);
    }
    return 0;
}

bool is_exceed_eof(inode *inode, u64 sector, u64 *last_block, int create)
{
    super_block *sb = inode->i_sb;
    const unsigned long blocksize = sb->s_blocksize;
    const unsigned char blocksize_bits = sb->s_blocksize_bits;

    *last_block = u64(i_size_read(inode) + s64(blocksize - 1)) >> blocksize_bits;
    if (sector >= *last_block) {
        if (!create)
            return true;
        // Inside the allocated area a block may be mapped before the size grows.
        *last_block = u64(FAT_I(inode)->allocated_size + s64(blocksize - 1)) >> blocksize_bits;
        if (sector >= *last_block)
            return true;
    }
    return false;
}

void fat_map_bh(buffer_head *bh, super_block *sb, u64 block)
{
    set_buffer_mapped(bh);
    bh->b_bdev = sb->s_bdev;
    bh->b_blocknr = block;
    bh->b_size = u32(sb->s_blocksize);
}

} // namespace

int fat_cache_init()
{
    fat_cache_cachep = kmem_cache_create("fat_cache", sizeof(fat_cache), 0, SLABF_RECLAIM_ACCOUNT, init_once);
    if (fat_cache_cachep == nullptr)
        return -ENOMEM;
    return 0;
}

void fat_cache_destroy() { kmem_cache_destroy(fat_cache_cachep); }

void fat_cache_init_inode(fat_inode_info *ei)
{
    spin_lock_init(&ei->cache_lru_lock);
    ei->nr_caches = 0;
    ei->cache_generation = FAT_CACHE_VALID + 1;
    INIT_LIST_HEAD(&ei->cache_lru);
}

void fat_cache_inval_inode(inode *inode)
{
    spin_lock(&FAT_I(inode)->cache_lru_lock);
    __fat_cache_inval_inode(inode);
    spin_unlock(&FAT_I(inode)->cache_lru_lock);
}

int fat_get_cluster(inode *inode, int cluster, int *fclus, int *dclus)
{
    super_block *sb = inode->i_sb;
    fat_sb_info *sbi = FAT_SB(sb);
    const int limit = int(sb->s_maxbytes >> sbi->cluster_bits);
    fat_entry_cursor fatent;
    cluster_walk_record cid;
    int nr;

    BUG_ON(FAT_I(inode)->i_start == 0);

    *fclus = 0;
    *dclus = FAT_I(inode)->i_start;
    if (!fat_valid_entry(sbi, *dclus)) {
        fat_fs_error_ratelimit(sb, "%s: invalid start cluster (i_pos %lld, start %08x)", "fat_get_cluster",
                               static_cast<long long>(FAT_I(inode)->i_pos), unsigned(*dclus));
        return -EIO;
    }
    if (cluster == 0)
        return 0;

    if (fat_cache_lookup(inode, cluster, &cid, fclus, dclus) < 0) {
        // A dummy record that is never added to the cache.
        cache_init(&cid, -1, -1);
    }

    // A chain that leads back into itself is found by comparing each cluster with the chain's
    // first and with one saved at power-of-two steps: a loop to the start is seen at its link,
    // any other within twice its length, so a looping file gives -EIO instead of its own
    // clusters again, at no extra table reads.
    int saved = *dclus, steps = 0, power = 1;
    fatent_init(&fatent);
    while (*fclus < cluster) {
        // Prevent the infinite loop of cluster chain.
        if (*fclus > limit) {
            fat_fs_error_ratelimit(sb, "%s: detected the cluster chain loop (i_pos %lld)", "fat_get_cluster",
                                   static_cast<long long>(FAT_I(inode)->i_pos));
            nr = -EIO;
            goto out;
        }

        nr = fat_ent_read(inode, &fatent, *dclus);
        if (nr < 0)
            goto out;
        else if (nr == int(FAT_ENT_FREE)) {
            fat_fs_error_ratelimit(sb, "%s: invalid cluster chain (i_pos %lld)", "fat_get_cluster",
                                   static_cast<long long>(FAT_I(inode)->i_pos));
            nr = -EIO;
            goto out;
        } else if (nr == FAT_ENT_EOF) {
            fat_cache_add(inode, &cid);
            goto out;
        }
        (*fclus)++;
        *dclus = nr;
        if (nr == saved || nr == FAT_I(inode)->i_start) {
            fat_fs_error_ratelimit(sb, "%s: detected the cluster chain loop (i_pos %lld)", "fat_get_cluster",
                                   static_cast<long long>(FAT_I(inode)->i_pos));
            nr = -EIO;
            goto out;
        }
        if (++steps == power) {
            saved = nr;
            steps = 0;
            power *= 2;
        }
        if (!cache_contiguous(&cid, *dclus))
            cache_init(&cid, *fclus, *dclus);
    }
    nr = 0;
    fat_cache_add(inode, &cid);
out:
    fatent_brelse(&fatent);
    return nr;
}

int fat_bmap(inode *inode, u64 sector, u64 *phys, unsigned long *mapped_blocks, int create, bool from_bmap)
{
    fat_sb_info *sbi = FAT_SB(inode->i_sb);
    u64 last_block;

    *phys = 0;
    *mapped_blocks = 0;
    if (!is_fat32(sbi) && (inode->i_ino == MSDOS_ROOT_INO)) {
        // The FAT12/16 root directory has its own fixed area.
        if (sector < (u64(sbi->root_dir_entries) >> sbi->dir_entries_per_block_bits)) {
            *phys = sector + sbi->root_dir_start;
            *mapped_blocks = 1;
        }
        return 0;
    }

    if (!from_bmap) {
        if (is_exceed_eof(inode, sector, &last_block, create))
            return 0;
    } else {
        last_block = inode->i_blocks >> (inode->i_sb->s_blocksize_bits - 9);
        if (sector >= last_block)
            return 0;
    }
    return fat_get_mapped_cluster(inode, sector, last_block, mapped_blocks, phys);
}

int fat_add_cluster(inode *inode)
{
    int err, cluster;
    err = fat_alloc_clusters(inode, &cluster, 1);
    if (err)
        return err;
    err = fat_chain_add(inode, cluster, 1);
    if (err)
        fat_free_clusters(inode, cluster);
    return err;
}

static int __fat_get_block(inode *inode, u64 iblock, unsigned long *max_blocks, buffer_head *bh_result, int create)
{
    super_block *sb = inode->i_sb;
    fat_sb_info *sbi = FAT_SB(sb);
    unsigned long mapped_blocks;
    u64 phys, last_block;
    int err, offset;

    err = fat_bmap(inode, iblock, &phys, &mapped_blocks, create, false);
    if (err)
        return err;
    if (phys) {
        fat_map_bh(bh_result, sb, phys);
        if (mapped_blocks < *max_blocks)
            *max_blocks = mapped_blocks;
        return 0;
    }
    if (!create)
        return 0;

    if (iblock != u64(FAT_I(inode)->allocated_size) >> sb->s_blocksize_bits) {
        fat_fs_error(sb, "corrupted file size (i_pos %lld, %lld)", static_cast<long long>(FAT_I(inode)->i_pos),
                     static_cast<long long>(FAT_I(inode)->allocated_size));
        return -EIO;
    }

    last_block = inode->i_blocks >> (sb->s_blocksize_bits - 9);
    offset = int(iblock & (sbi->sectors_per_cluster - 1));
    // A new cluster only at the start of one past the chain's end.
    if (!offset && iblock >= last_block) {
        err = fat_add_cluster(inode);
        if (err)
            return err;
    }
    // The blocks still free in this cluster.
    mapped_blocks = static_cast<unsigned long>(sbi->sectors_per_cluster - offset);
    if (mapped_blocks < *max_blocks)
        *max_blocks = mapped_blocks;
    FAT_I(inode)->allocated_size += s64(*max_blocks) << sb->s_blocksize_bits;

    err = fat_bmap(inode, iblock, &phys, &mapped_blocks, create, false);
    if (err)
        return err;
    if (!phys) {
        fat_fs_error(sb, "invalid FAT chain (i_pos %lld, last_block %llu)",
                     static_cast<long long>(FAT_I(inode)->i_pos), static_cast<unsigned long long>(last_block));
        return -EIO;
    }
    BUG_ON(*max_blocks != mapped_blocks);
    set_buffer_new(bh_result);
    fat_map_bh(bh_result, sb, phys);
    return 0;
}

int fat_get_block(inode *inode, u64 iblock, buffer_head *bh_result, int create)
{
    super_block *sb = inode->i_sb;
    unsigned long max_blocks = bh_result->b_size >> inode->i_blkbits;
    int err = __fat_get_block(inode, iblock, &max_blocks, bh_result, create);
    if (err)
        return err;
    bh_result->b_size = u32(max_blocks << sb->s_blocksize_bits);
    return 0;
}

int fat_get_block_bmap(inode *inode, u64 iblock, buffer_head *bh_result, int create)
{
    super_block *sb = inode->i_sb;
    unsigned long max_blocks = bh_result->b_size >> inode->i_blkbits;
    unsigned long mapped_blocks;
    u64 bmap;

    BUG_ON(create != 0);
    int err = fat_bmap(inode, iblock, &bmap, &mapped_blocks, create, true);
    if (err)
        return err;
    if (bmap) {
        fat_map_bh(bh_result, sb, bmap);
        if (mapped_blocks < max_blocks)
            max_blocks = mapped_blocks;
    }
    bh_result->b_size = u32(max_blocks << sb->s_blocksize_bits);
    return 0;
}

u64 _fat_bmap(address_space *mapping, u64 block)
{
    inode *inode = mapping->host;
    // A bmap query never races a truncation.
    down_read(&FAT_I(inode)->truncate_lock);
    u64 blocknr = generic_block_bmap(mapping, block, fat_get_block_bmap);
    up_read(&FAT_I(inode)->truncate_lock);
    return blocknr;
}

int fat_block_truncate_page(inode *inode, loff_t from)
{
    return block_truncate_page(inode->i_mapping, from, fat_get_block);
}

int fat_chain_add(inode *inode, int new_dclus, int nr_cluster)
{
    super_block *sb = inode->i_sb;
    fat_sb_info *sbi = FAT_SB(sb);
    int ret, new_fclus, last;

    // The new cluster goes after the chain's last.
    last = new_fclus = 0;
    if (FAT_I(inode)->i_start) {
        int fclus, dclus;
        ret = fat_get_cluster(inode, FAT_ENT_EOF, &fclus, &dclus);
        if (ret < 0)
            return ret;
        new_fclus = fclus + 1;
        last = dclus;
    }

    if (last) {
        fat_entry_cursor fatent;
        fatent_init(&fatent);
        ret = fat_ent_read(inode, &fatent, last);
        if (ret >= 0) {
            int wait = inode_needs_sync(inode);
            ret = fat_ent_write(inode, &fatent, new_dclus, wait);
            fatent_brelse(&fatent);
        }
        if (ret < 0)
            return ret;
        // The run cache is left alone: the next walk extends it.
    } else {
        FAT_I(inode)->i_start = new_dclus;
        FAT_I(inode)->logical_start = new_dclus;
        // A directory that needs synchronous updates has its entry written at once.
        if (S_ISDIR(inode->i_mode) && (sb->s_flags & SBF_DIRSYNC || inode_needs_sync(inode))) {
            ret = fat_sync_inode(inode);
            if (ret)
                return ret;
        } else {
            __mark_inode_dirty(inode, IST_DIRTY_SYNC);
        }
    }
    if (u64(new_fclus) != (inode->i_blocks >> (sbi->cluster_bits - 9))) {
        fat_fs_error_ratelimit(sb, "clusters badly computed (%d != %llu)", new_fclus,
                               static_cast<unsigned long long>(inode->i_blocks >> (sbi->cluster_bits - 9)));
        fat_cache_inval_inode(inode);
    }
    inode->i_blocks += u64(nr_cluster) << (sbi->cluster_bits - 9);
    return 0;
}

int fat_calc_dir_size(inode *inode)
{
    fat_sb_info *sbi = FAT_SB(inode->i_sb);
    int ret, fclus, dclus;

    inode->i_size = 0;
    if (FAT_I(inode)->i_start == 0)
        return 0;
    ret = fat_get_cluster(inode, FAT_ENT_EOF, &fclus, &dclus);
    if (ret < 0)
        return ret;
    inode->i_size = s64(fclus + 1) << sbi->cluster_bits;
    return 0;
}

} // namespace vorel
