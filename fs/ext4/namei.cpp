// Names in ext4 directories: the check of a directory entry, the search of a directory's blocks
// for a name, and the lookup operation of directories.  The hashed index is not consulted:
// its blocks read as entries with inode 0, so a search of every block finds every name.
#include "ext4.h"

#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/printk.h>
#include <vorel/string.h>

namespace vorel {

struct ext4_dir_entry_2 {
    le32 inode;
    le16 rec_len;
    u8 name_len;
    u8 file_type;
    char name[EXT4_NAME_LEN];
};

constexpr u8 EXT4_FT_DIR_CSUM = 0xDE;

static unsigned ext4_rec_len_from_disk(le16 dlen, unsigned blocksize)
{
    unsigned len = le16_to_cpu(dlen);
    if (len == 65535 || len == 0)
        return blocksize;
    return (len & 65532) | ((len & 3) << 16);
}

// The least record for a name of len bytes.
static unsigned ext4_dir_rec_len(unsigned len) { return (len + 8 + 3) & ~3u; }

static bool is_fake_dir_entry(const ext4_dir_entry_2 *de)
{
    return ((de->name_len == 1 || de->name_len == 2) && de->name[0] == '.' &&
            (de->name_len == 1 || de->name[1] == '.')) ||
           de->file_type == EXT4_FT_DIR_CSUM;
}

int __ext4_check_dir_entry(const char *function, unsigned int line, inode *dir, ext4_dir_entry_2 *de,
                           buffer_head *bh, char *buf, int size, unsigned offset)
{
    const char *error_msg = nullptr;
    unsigned rlen = ext4_rec_len_from_disk(de->rec_len, unsigned(dir->i_sb->s_blocksize));
    unsigned next = unsigned(reinterpret_cast<char *>(de) - buf) + rlen;
    bool fake = is_fake_dir_entry(de);
    unsigned min1 = ext4_dir_rec_len(1);
    if (rlen < min1)
        error_msg = "rec_len is smaller than minimal";
    else if (rlen % 4 != 0)
        error_msg = "rec_len % 4 != 0";
    else if (rlen < ext4_dir_rec_len(de->name_len))
        error_msg = "rec_len is too small for name_len";
    else if (next > unsigned(size))
        error_msg = "directory entry overrun";
    else if (next > unsigned(size) - min1 && next != unsigned(size))
        error_msg = "directory entry too close to block end";
    else if (le32_to_cpu(de->inode) > le32_to_cpu(EXT4_SB(dir->i_sb)->s_es->s_inodes_count))
        error_msg = "inode out of bounds";
    else if (next == unsigned(size) && de->name_len == 1 && de->name[0] == '.')
        error_msg = "'.' directory cannot be the last in data block";
    else
        return 0;
    ext4_error_inode(dir, function, line, bh->b_blocknr,
                     "bad entry in directory: %s - offset=%u, inode=%u, rec_len=%d, size=%d fake=%d", error_msg,
                     offset, le32_to_cpu(de->inode), int(rlen), size, int(fake));
    return 1;
}

// The entry of the name in one block: 1 found (*res_dir set), 0 not there, -1 a bad entry.
static int ext4_search_dir(buffer_head *bh, char *search_buf, int buf_size, inode *dir, const hashed_name *name,
                           unsigned offset, ext4_dir_entry_2 **res_dir)
{
    char *dlimit = search_buf + buf_size;
    ext4_dir_entry_2 *de = reinterpret_cast<ext4_dir_entry_2 *>(search_buf);
    // An entry header must fit before it is read.
    while (reinterpret_cast<char *>(de) + 8 <= dlimit) {
        if (reinterpret_cast<char *>(de) + 8 + de->name_len <= dlimit && de->inode && de->name_len == name->len &&
            !memcmp(de->name, name->name, name->len)) {
            if (__ext4_check_dir_entry(__func__, __LINE__, dir, de, bh, search_buf, buf_size, offset))
                return -1;
            *res_dir = de;
            return 1;
        }
        unsigned de_len = ext4_rec_len_from_disk(de->rec_len, unsigned(dir->i_sb->s_blocksize));
        if (int(de_len) <= 0 || de_len > unsigned(dlimit - reinterpret_cast<char *>(de)))
            return -1;
        offset += de_len;
        de = reinterpret_cast<ext4_dir_entry_2 *>(reinterpret_cast<char *>(de) + de_len);
    }
    return 0;
}

static buffer_head *ext4_find_entry(inode *dir, const hashed_name *name, ext4_dir_entry_2 **res_dir)
{
    *res_dir = nullptr;
    if (name->len > EXT4_NAME_LEN)
        return nullptr;
    super_block *sb = dir->i_sb;
    u32 nblocks = u32(dir->i_size >> sb->s_blocksize_bits);
    for (u32 block = 0; block < nblocks; block++) {
        buffer_head *bh = ext4_bread(nullptr, dir, block, 0);
        if (IS_ERR(bh))
            return bh;
        if (!bh)
            continue;
        int i = ext4_search_dir(bh, bh->b_data, int(sb->s_blocksize), dir, name, block << sb->s_blocksize_bits,
                                res_dir);
        if (i == 1) {
            EXT4_I(dir)->i_dir_start_lookup = block;
            return bh;
        }
        brelse(bh);
        if (i < 0)
            return ERR_PTR<buffer_head>(-EFSCORRUPTED);
    }
    return nullptr;
}

dentry *ext4_lookup(inode *dir, dentry *dentry, unsigned int flags)
{
    if (dentry->d_name.len > EXT4_NAME_LEN)
        return ERR_PTR<struct dentry>(-ENAMETOOLONG);
    ext4_dir_entry_2 *de;
    buffer_head *bh = ext4_find_entry(dir, &dentry->d_name, &de);
    if (IS_ERR(bh))
        return ERR_PTR<struct dentry>(int(PTR_ERR(bh)));
    inode *inode = nullptr;
    if (bh) {
        u32 ino = le32_to_cpu(de->inode);
        brelse(bh);
        super_block *sb = dir->i_sb;
        if (!(ino == EXT4_ROOT_INO || (ino >= u32(EXT4_SB(sb)->s_first_ino) &&
                                       ino <= le32_to_cpu(EXT4_SB(sb)->s_es->s_inodes_count)))) {
            ext4_error_inode(dir, __func__, __LINE__, 0, "bad inode number: %u", ino);
            return ERR_PTR<struct dentry>(-EFSCORRUPTED);
        }
        if (ino == dir->i_ino) {
            ext4_error_inode(dir, __func__, __LINE__, 0, "'%.*s' linked to parent dir", int(dentry->d_name.len),
                             reinterpret_cast<const char *>(dentry->d_name.name));
            return ERR_PTR<struct dentry>(-EFSCORRUPTED);
        }
        inode = ext4_iget(sb, ino, EXT4_IGET_NORMAL);
        if (inode == ERR_PTR<struct inode>(-ESTALE)) {
            ext4_error_inode(dir, __func__, __LINE__, 0, "deleted inode referenced: %u", ino);
            return ERR_PTR<struct dentry>(-EFSCORRUPTED);
        }
    }
    return d_splice_alias(inode, dentry);
}

const inode_ops ext4_dir_inode_operations = {
    .lookup = ext4_lookup,
    .getattr = ext4_getattr,
};

} // namespace vorel
