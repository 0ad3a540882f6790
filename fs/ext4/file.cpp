// Regular files: open, buffered and direct reads, seeking (data and holes included), extent
// maps and bmap, memory mappings whose faults read through the page cache, release; and the
// file's tables of operations.  Direct reads, extent maps, bmap and data/hole seeking read the
// file's block map through iomap, and so does swap-file activation.
#include "ext4.h"

#include <vorel/fcntl.h>
#include <vorel/fiemap.h>
#include <vorel/filelock.h>
#include <vorel/iomap.h>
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

static bool ext4_has_inline_data(inode *inode)
{
    return (EXT4_I(inode)->i_flags & EXT4_INLINE_DATA_FL) && EXT4_I(inode)->i_inline_off;
}

// The mapping of the file's blocks from offset on, as the block map answers for its first
// block: a run of mapped or unwritten blocks, or the hole up to the next one.  Data kept in the
// inode is one inline mapping over the file.
static int ext4_iomap_begin_report(inode *inode, loff_t offset, loff_t length, unsigned, iomap *m, iomap *)
{
    unsigned bits = inode->i_blkbits;
    m->bdev = inode->i_sb->s_bdev;
    m->flags = 0;
    m->inline_data = nullptr;
    u64 first = u64(offset) >> bits;
    if (ext4_has_inline_data(inode) || first >= EXT_MAX_BLOCKS) {
        loff_t size = i_size_read(inode);
        if (ext4_has_inline_data(inode) && offset < size) {
            m->type = IOMAP_INLINE;
            m->offset = 0;
            m->length = u64(size);
        } else {
            m->type = IOMAP_HOLE;
            m->offset = offset;
            m->length = u64(length);
        }
        m->addr = IOMAP_NULL_ADDR;
        return 0;
    }
    u64 last = (u64(offset) + u64(length) - 1) >> bits;
    ext4_map_record map = {};
    map.m_lblk = u32(first);
    map.m_len = u32(min(min(last - first + 1, u64(EXT_MAX_BLOCKS) - first), u64(0x7fffffff)));
    int ret = ext4_map_blocks(nullptr, inode, &map, 0);
    if (ret < 0)
        return ret;
    m->offset = loff_t(first << bits);
    if (ret == 0) {
        m->type = IOMAP_HOLE;
        m->addr = IOMAP_NULL_ADDR;
        m->length = u64(max(map.m_len, 1u)) << bits;
    } else {
        m->type = (map.m_flags & EXT4_MAP_UNWRITTEN) ? IOMAP_UNWRITTEN : IOMAP_MAPPED;
        m->addr = map.m_pblk << bits;
        m->length = u64(unsigned(ret)) << bits;
    }
    return 0;
}

static const iomap_ops ext4_iomap_report_ops = {.iomap_begin = ext4_iomap_begin_report, .iomap_end = nullptr};

ssize_t ext4_file_read_iter(kiocb *iocb, iov_iter *to)
{
    inode *inode = iocb->ki_filp->f_inode;
    if (ext4_is_shutdown(inode->i_sb))
        return -EIO;
    if (!iov_iter_count(to))
        return 0;
    // Data kept in the inode is read through the cache.
    if ((iocb->ki_flags & IOCB_DIRECT) && !ext4_has_inline_data(inode)) {
        if (iocb->ki_flags & IOCB_NOWAIT) {
            if (!down_read_trylock(&inode->i_rwsem))
                return -EAGAIN;
        } else {
            inode_lock_shared(inode);
        }
        ssize_t ret = iomap_dio_rw(iocb, to, &ext4_iomap_report_ops, nullptr, 0, nullptr, 0);
        inode_unlock_shared(inode);
        file_accessed(iocb->ki_filp);
        return ret;
    }
    iocb->ki_flags &= ~IOCB_DIRECT;
    return generic_file_read_iter(iocb, to);
}

static int ext4_fiemap(inode *inode, fiemap_extent_info *fieinfo, u64 start, u64 len)
{
    inode_lock_shared(inode);
    int ret = iomap_fiemap(inode, fieinfo, start, len, &ext4_iomap_report_ops);
    inode_unlock_shared(inode);
    return ret;
}

static sector_t ext4_bmap(address_space *mapping, sector_t block)
{
    if (ext4_has_inline_data(mapping->host))
        return 0;
    return iomap_bmap(mapping, block, &ext4_iomap_report_ops);
}

static int ext4_iomap_swap_activate(swap_info_struct *sis, struct file *file, sector_t *span)
{
    return iomap_swapfile_activate(sis, file, span, &ext4_iomap_report_ops);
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
    if (whence == SEEK_DATA || whence == SEEK_HOLE) {
        inode_lock_shared(inode);
        loff_t pos = whence == SEEK_DATA ? iomap_seek_data(inode, offset, &ext4_iomap_report_ops)
                                         : iomap_seek_hole(inode, offset, &ext4_iomap_report_ops);
        inode_unlock_shared(inode);
        if (pos < 0)
            return pos;
        return vfs_setpos(file, pos, maxbytes);
    }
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

const inode_ops ext4_file_inode_operations = {.getattr = ext4_getattr, .fiemap = ext4_fiemap};

const address_space_ops ext4_aops = {
    .read_folio = ext4_read_folio,
    .readahead = ext4_readahead,
    .bmap = ext4_bmap,
    .direct_IO = noop_direct_IO,
    .is_partially_uptodate = block_is_partially_uptodate,
    .swap_activate = ext4_iomap_swap_activate,
};

} // namespace vorel
