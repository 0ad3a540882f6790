// File handles of FAT files. By default a handle is the generic inode number and generation,
// which only finds inodes still in memory (a FAT file has no lasting number). With
// nfs=nostale_ro the handle holds the position of the file's directory entry, so the inode can
// be rebuilt from the entry after eviction; directories are found again through the
// directory hash by their first cluster.
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/exportfs.h>
#include <vorel/fs.h>
#include <vorel/string.h>

#include "fat.h"

namespace vorel {

namespace {

// Handle types of the position form: without and with the parent.
constexpr int FILEID_FAT_WITHOUT_PARENT = 0x71;
constexpr int FILEID_FAT_WITH_PARENT = 0x72;

// The position form, in host byte order.
struct fat_fid {
    u32 i_gen;
    u32 i_pos_low;
    u16 i_pos_hi;
    u16 parent_i_pos_hi;
    u32 parent_i_pos_low;
    u32 parent_i_gen;
};
static_assert(sizeof(fat_fid) == 20 && __builtin_offsetof(fat_fid, parent_i_pos_hi) == 10);

constexpr int FAT_FID_SIZE_WITHOUT_PARENT = 3;
constexpr int FAT_FID_SIZE_WITH_PARENT = int(sizeof(fat_fid) / sizeof(u32));

// The directory whose entry names logical_start, among the inodes in memory.
inode *fat_dget(super_block *sb, int logical_start)
{
    fat_sb_info *sbi = FAT_SB(sb);
    hlist_head *head = sbi->dir_hashtable + fat_hash(logical_start);
    inode *found = nullptr;
    spin_lock(&sbi->dir_hash_lock);
    for (fat_inode_info *i : hlist_entries(head, &fat_inode_info::i_dir_hash)) {
        if (i->logical_start != logical_start)
            continue;
        found = igrab(&i->vfs_inode);
        if (found)
            break;
    }
    spin_unlock(&sbi->dir_hash_lock);
    return found;
}

// A block that can hold directory entries: the root directory's region or the data region.
bool fat_entry_block_possible(fat_sb_info *sbi, u64 blocknr)
{
    u64 first = is_fat32(sbi) ? sbi->data_start : sbi->root_dir_start;
    return blocknr >= first;
}

inode *__fat_nfs_get_inode(super_block *sb, u64 ino, u32 generation, s64 i_pos)
{
    fat_sb_info *sbi = FAT_SB(sb);
    inode *inode = nullptr;

    if (sbi->options.nfs == FAT_NFS_NOSTALE_RO) {
        // The root has no entry: its position code is its number.
        if (i_pos == s64(MSDOS_ROOT_INO))
            return igrab(d_inode(sb->s_root));
        inode = fat_iget(sb, i_pos);
    } else {
        if (ino == 0 || ino == MSDOS_FSINFO_INO)
            return nullptr;
        inode = ilookup(sb, ino);
    }
    if (inode && generation && inode->i_generation != generation) {
        iput(inode);
        inode = nullptr;
    }
    if (!inode && sbi->options.nfs == FAT_NFS_NOSTALE_RO) {
        u64 blocknr = u64(i_pos) >> sbi->dir_entries_per_block_bits;
        int offset = int(i_pos & (sbi->dir_entries_per_block - 1));
        // The boot sector and the FATs hold no entries: a handle naming them names nothing.
        if (!fat_entry_block_possible(sbi, blocknr))
            return nullptr;
        buffer_head *bh = sb_bread(sb, blocknr);
        if (!bh) {
            fat_msg(sb, KERN_ERR, "unable to read block(%llu) for building NFS inode",
                    static_cast<unsigned long long>(blocknr));
            return nullptr;
        }
        auto *de = reinterpret_cast<msdos_dir_entry *>(bh->b_data) + offset;
        // A free entry means the file was deleted.
        if (!fat_is_free(de->name) && de->attr != ATTR_EXT && !(de->attr & ATTR_VOLUME))
            inode = fat_build_inode(sb, de, i_pos);
        brelse(bh);
        if (IS_ERR(inode))
            inode = nullptr;
    }
    return inode;
}

inode *fat_nfs_get_inode_nostale(super_block *sb, u32 generation, s64 i_pos)
{
    return __fat_nfs_get_inode(sb, 0, generation, i_pos);
}

int fat_encode_fh_nostale(inode *inode, u32 *fh, int *lenp, struct inode *parent)
{
    int len = *lenp;
    fat_sb_info *sbi = FAT_SB(inode->i_sb);
    auto *fid = reinterpret_cast<fat_fid *>(fh);
    int type = FILEID_FAT_WITHOUT_PARENT;

    if (parent) {
        if (len < FAT_FID_SIZE_WITH_PARENT) {
            *lenp = FAT_FID_SIZE_WITH_PARENT;
            return FILEID_INVALID;
        }
    } else if (len < FAT_FID_SIZE_WITHOUT_PARENT) {
        *lenp = FAT_FID_SIZE_WITHOUT_PARENT;
        return FILEID_INVALID;
    }

    spin_lock(&sbi->inode_hash_lock);
    s64 i_pos = FAT_I(inode)->i_pos;
    fid->i_gen = inode->i_generation;
    fid->i_pos_low = u32(i_pos);
    fid->i_pos_hi = u16(u64(i_pos) >> 32);
    fid->parent_i_pos_hi = 0;
    *lenp = FAT_FID_SIZE_WITHOUT_PARENT;
    if (parent) {
        i_pos = FAT_I(parent)->i_pos;
        fid->parent_i_pos_hi = u16(u64(i_pos) >> 32);
        fid->parent_i_pos_low = u32(i_pos);
        fid->parent_i_gen = parent->i_generation;
        type = FILEID_FAT_WITH_PARENT;
        *lenp = FAT_FID_SIZE_WITH_PARENT;
    }
    spin_unlock(&sbi->inode_hash_lock);
    return type;
}

dentry *fat_fh_to_dentry_nostale(super_block *sb, fid *fh, int fh_len, int fh_type)
{
    auto *fid = reinterpret_cast<fat_fid *>(fh);
    switch (fh_type) {
    case FILEID_FAT_WITHOUT_PARENT:
        if (fh_len < FAT_FID_SIZE_WITHOUT_PARENT)
            return nullptr;
        break;
    case FILEID_FAT_WITH_PARENT:
        if (fh_len < FAT_FID_SIZE_WITH_PARENT)
            return nullptr;
        break;
    default:
        return nullptr;
    }
    s64 i_pos = s64((u64(fid->i_pos_hi) << 32) | fid->i_pos_low);
    return d_obtain_alias(fat_nfs_get_inode_nostale(sb, fid->i_gen, i_pos));
}

dentry *fat_fh_to_parent_nostale(super_block *sb, fid *fh, int fh_len, int fh_type)
{
    auto *fid = reinterpret_cast<fat_fid *>(fh);
    if (fh_len < FAT_FID_SIZE_WITH_PARENT)
        return nullptr;
    inode *parent = nullptr;
    if (fh_type == FILEID_FAT_WITH_PARENT) {
        s64 i_pos = s64((u64(fid->parent_i_pos_hi) << 32) | fid->parent_i_pos_low);
        parent = fat_nfs_get_inode_nostale(sb, fid->parent_i_gen, i_pos);
    }
    return d_obtain_alias(parent);
}

dentry *fat_fh_to_dentry(super_block *sb, fid *fid, int fh_len, int fh_type)
{
    return generic_fh_to_dentry(sb, fid, fh_len, fh_type, fat_nfs_get_inode);
}

dentry *fat_fh_to_parent(super_block *sb, fid *fid, int fh_len, int fh_type)
{
    return generic_fh_to_parent(sb, fid, fh_len, fh_type, fat_nfs_get_inode);
}

// Builds the inode of the directory starting at parent_logstart from the entry its own parent
// holds: the first block's "." gives the cluster to look for and ".." the grandparent to look in.
inode *fat_rebuild_parent(super_block *sb, int parent_logstart)
{
    fat_sb_info *sbi = FAT_SB(sb);
    inode *parent = nullptr;

    if (!fat_valid_entry(sbi, parent_logstart))
        return nullptr;
    buffer_head *bh = sb_bread(sb, fat_clus_to_blknr(sbi, parent_logstart));
    if (!bh) {
        fat_msg(sb, KERN_ERR, "unable to read cluster of parent directory");
        return nullptr;
    }
    auto *de = reinterpret_cast<msdos_dir_entry *>(bh->b_data);
    int clus_to_match = int(fat_get_start(sbi, &de[0]));
    int search_clus = int(fat_get_start(sbi, &de[1]));

    inode *grandparent = fat_dget(sb, search_clus);
    if (!grandparent) {
        // A temporary inode of the grandparent, good for one search.
        grandparent = new_inode(sb);
        if (!grandparent) {
            brelse(bh);
            return ERR_PTR<inode>(-ENOMEM);
        }
        grandparent->i_ino = iunique(sb, MSDOS_ROOT_INO);
        int err = fat_fill_inode(grandparent, &de[1]);
        FAT_I(grandparent)->i_pos = -1;
        if (err) {
            // Nothing of the entry is released with the temporary.
            FAT_I(grandparent)->i_start = FAT_I(grandparent)->logical_start = 0;
            set_nlink(grandparent, 1);
            iput(grandparent);
            brelse(bh);
            return ERR_PTR<inode>(err);
        }
    }

    dir_entry_location loc;
    if (!fat_scan_logstart(grandparent, clus_to_match, &loc))
        parent = fat_build_inode(sb, loc.entry, loc.i_pos);
    brelse(loc.buf);
    brelse(bh);
    iput(grandparent);
    return parent;
}

dentry *fat_get_parent(dentry *child_dir)
{
    super_block *sb = child_dir->d_sb;
    fat_sb_info *sbi = FAT_SB(sb);
    buffer_head *bh = nullptr;
    msdos_dir_entry *de;
    inode *parent_inode = nullptr;

    if (!fat_get_dotdot_entry(d_inode(child_dir), &bh, &de)) {
        int parent_logstart = int(fat_get_start(sbi, de));
        parent_inode = fat_dget(sb, parent_logstart);
        if (!parent_inode && sbi->options.nfs == FAT_NFS_NOSTALE_RO)
            parent_inode = fat_rebuild_parent(sb, parent_logstart);
    }
    brelse(bh);
    return d_obtain_alias(parent_inode);
}

} // namespace

inode *fat_nfs_get_inode(super_block *sb, u64 ino, u32 generation)
{
    return __fat_nfs_get_inode(sb, ino, generation, 0);
}

const export_ops fat_export_ops = {
    .encode_fh = generic_encode_ino32_fh,
    .fh_to_dentry = fat_fh_to_dentry,
    .fh_to_parent = fat_fh_to_parent,
    .get_name = nullptr,
    .get_parent = fat_get_parent,
};

const export_ops fat_export_ops_nostale = {
    .encode_fh = fat_encode_fh_nostale,
    .fh_to_dentry = fat_fh_to_dentry_nostale,
    .fh_to_parent = fat_fh_to_parent_nostale,
    .get_name = nullptr,
    .get_parent = fat_get_parent,
};

} // namespace vorel
