// FAT directories: the file operations of directory inodes and the count of subdirectory
// entries that gives a directory its link count.
#include <vorel/errno.h>

#include "fat.h"

namespace vorel {

const file_ops fat_dir_operations = {
    .owner = nullptr,
    .fop_flags = 0,
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
};

int fat_subdirs(inode *dir)
{
    super_block *sb = dir->i_sb;
    int count = 0;
    for (u64 block = 0;; block++) {
        u64 phys;
        unsigned long mapped;
        if (fat_bmap(dir, block, &phys, &mapped, 0, false) || !phys)
            break;
        buffer_head *bh = sb_bread(sb, phys);
        if (!bh)
            break;
        auto *de = reinterpret_cast<const msdos_dir_entry *>(bh->b_data);
        auto *end = reinterpret_cast<const msdos_dir_entry *>(bh->b_data + sb->s_blocksize);
        for (; de < end; de++) {
            // Used short entries: not free, not deleted, no volume label or long-name slot.
            if (de->name[0] == 0 || de->name[0] == 0xe5 || (de->attr & ATTR_VOLUME))
                continue;
            if (de->attr & ATTR_DIR)
                count++;
        }
        brelse(bh);
    }
    return count;
}

} // namespace vorel
