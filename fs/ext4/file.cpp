// Regular files: open, buffered reads through the page cache, seeking, memory mappings whose
// faults read through the page cache, release; and the file's tables of operations.
#include "ext4.h"

#include <vorel/fcntl.h>
#include <vorel/filelock.h>
#include <vorel/mm.h>
#include <vorel/pagemap.h>
#include <vorel/splice.h>
#include <vorel/uio.h>

namespace vorel {

static bool ext4_is_shutdown(super_block *sb) { return test_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(sb)->s_ext4_flags); }

// A file for writing is refused in either emergency state, one for reading only when shut down.
static int ext4_file_access_ok(struct file *file, super_block *sb)
{
    if (file->f_mode & FMODE_WRITE)
        return ext4_emergency_state(sb);
    return ext4_is_shutdown(sb) ? -EIO : 0;
}

ssize_t ext4_file_read_iter(kiocb *iocb, iov_iter *to)
{
    inode *inode = iocb->ki_filp->f_inode;
    if (ext4_is_shutdown(inode->i_sb))
        return -EIO;
    if (!iov_iter_count(to))
        return 0;
    // Direct reads come with the direct I/O paths; until then every read goes through the cache.
    iocb->ki_flags &= ~IOCB_DIRECT;
    return generic_file_read_iter(iocb, to);
}

static ssize_t ext4_file_splice_read(struct file *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags)
{
    if (ext4_is_shutdown(in->f_inode->i_sb))
        return -EIO;
    return filemap_splice_read(in, ppos, pipe, len, flags);
}

loff_t ext4_llseek(struct file *file, loff_t offset, int whence)
{
    inode *inode = file->f_mapping->host;
    loff_t maxbytes = (EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL) ? inode->i_sb->s_maxbytes
                                                                  : EXT4_SB(inode->i_sb)->s_bitmap_maxbytes;
    return generic_file_llseek_size(file, offset, whence, maxbytes, i_size_read(inode));
}

static const vm_operations_struct ext4_file_vm_ops = {
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
};

int ext4_file_mmap_prepare(vm_area_desc *desc)
{
    struct file *file = desc->file;
    int err = ext4_file_access_ok(file, file->f_inode->i_sb);
    if (err)
        return err;
    // Synchronous faults need the direct-access paths this build does not have.
    if (desc->vm_flags & VM_SYNC)
        return -EOPNOTSUPP;
    file_accessed(file);
    desc->vm_ops = &ext4_file_vm_ops;
    return 0;
}

int ext4_file_open(inode *inode, struct file *filp)
{
    int err = ext4_file_access_ok(filp, inode->i_sb);
    if (err)
        return err;
    // The mount point is recorded in the superblock only by a writable mount, which this build
    // never makes: a read-only volume is left untouched.
    if (EXT4_I(inode)->i_flags & (EXT4_ENCRYPT_FL | EXT4_VERITY_FL))
        return -EOPNOTSUPP;
    filp->f_mode |= FMODE_NOWAIT;
    return generic_file_open(inode, filp);
}

int ext4_release_file(inode *, struct file *)
{
    // Nothing is reserved or preallocated by a reader.
    return 0;
}

const file_ops ext4_file_operations = {
    .fop_flags = FOP_BUFFER_RASYNC | FOP_MMAP_SYNC | FOP_DONTCACHE,
    .llseek = ext4_llseek,
    .read_iter = ext4_file_read_iter,
    .open = ext4_file_open,
    .release = ext4_release_file,
    .splice_write = iter_file_splice_write,
    .splice_read = ext4_file_splice_read,
    .setlease = generic_setlease,
    .mmap_prepare = ext4_file_mmap_prepare,
};

const inode_ops ext4_file_inode_operations = {.getattr = ext4_getattr};

const address_space_ops ext4_aops = {
    .read_folio = ext4_read_folio,
    .readahead = ext4_readahead,
    .is_partially_uptodate = block_is_partially_uptodate,
};

} // namespace vorel
