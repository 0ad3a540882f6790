// The open-file record and the I/O control block, in the least form the in-memory file systems
// (seq_file, kernfs) use before mounts, inodes and dentries exist: the mode bits, the position,
// the private-data pointer and the operations a kernel-side open installs.  Also the page cache
// of a file (address_space), embedded in its inode, with its operations table.
#pragma once

#include <vorel/atomic.h>
#include <vorel/errseq.h>
#include <vorel/rbtree.h>
#include <vorel/rwsem.h>
#include <vorel/types.h>
#include <vorel/uidgid.h>
#include <vorel/xarray.h>

namespace vorel {

struct inode;
struct address_space;
struct kiocb;
struct iov_iter;

using fmode_t = unsigned int;
using umode_t = u16;

constexpr fmode_t FMODE_READ = 0x1;
constexpr fmode_t FMODE_WRITE = 0x2;
constexpr fmode_t FMODE_LSEEK = 0x4;
constexpr fmode_t FMODE_PREAD = 0x8;
constexpr fmode_t FMODE_PWRITE = 0x10;

// The whence values and the file type bits of a mode, as the user interface defines them
// (uapi/vorel/fcntl.h, uapi/vorel/stat.h; the same text, so either may come first).
#ifndef SEEK_SET
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#endif
#ifndef S_IFMT
#define S_IFMT 0xf000
#define S_IFDIR 0x4000
#define S_IFREG 0x8000
#define S_IFLNK 0xa000
#endif
constexpr umode_t MODE_ISGID = 0002000;
constexpr umode_t S_IALLUGO = 0007777;
constexpr umode_t S_IRUGO = 0444;
constexpr umode_t S_IWUGO = 0222;

// ---- The page cache of a file --------------------------------------------------------------

struct folio;
struct writeback_control;
struct readahead_control;
struct swap_info;
struct address_space;

// The operations of a page cache; an empty slot means the operation is not supported or the
// generic behaviour applies, as its user says.
struct address_space_ops {
    int (*read_folio)(struct file *f, folio *folio);
    int (*writepages)(address_space *mapping, writeback_control *wbc);
    bool (*dirty_folio)(address_space *mapping, folio *folio);
    void (*readahead)(readahead_control *rac);
    int (*write_begin)(const kiocb *iocb, address_space *mapping, loff_t pos, unsigned len, folio **foliop,
                       void **fsdata);
    int (*write_end)(const kiocb *iocb, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                     folio *folio, void *fsdata);
    u64 (*bmap)(address_space *mapping, u64 block);
    void (*invalidate_folio)(folio *folio, size_t offset, size_t len);
    bool (*release_folio)(folio *folio, gfp_t gfp);
    void (*folio_freed)(folio *folio); // after the folio left the cache
    ssize_t (*direct_IO)(kiocb *iocb, iov_iter *iter);
    int (*migrate_folio)(address_space *mapping, folio *dst, folio *src, int mode);
    int (*write_out_folio)(folio *folio); // a dirty folio before invalidation: non-zero keeps it
    bool (*is_partially_uptodate)(folio *folio, size_t from, size_t count);
    void (*is_dirty_writeback)(folio *folio, bool *dirty, bool *writeback);
    int (*error_remove_folio)(address_space *mapping, folio *folio);
    int (*swap_activate)(swap_info *sis, struct file *f, u64 *span);
    void (*reserved_17)();
    void (*reserved_18)();
};

// as_flags bits.
constexpr unsigned AS_EIO = 0;            // a write-back I/O error was seen
constexpr unsigned AS_ENOSPC = 1;         // a write-back ran out of space
constexpr unsigned AS_MM_ALL_LOCKS = 2;   // locked by mm_take_all_locks
constexpr unsigned AS_UNEVICTABLE = 3;    // folios stay off the reclaimable LRU lists
constexpr unsigned AS_EXITING = 4;        // the inode is being evicted
constexpr unsigned AS_NO_WRITEBACK_TAGS = 5; // no writeback and towrite marks kept
constexpr unsigned AS_RELEASE_ALWAYS = 6; // release_folio even without private data
constexpr unsigned AS_STABLE_WRITES = 7;  // folios must not change under writeback
constexpr unsigned AS_INACCESSIBLE = 8;   // contents not accessible to the kernel
constexpr unsigned AS_KERNEL_FILE = 10;   // kernel-internal file

// A file's cached contents, indexed by page offset: folios (and value entries) in page_array,
// whose lock is the page-cache lock; the areas that map the file in the i_mmap interval tree,
// guarded by i_mmap_rwsem, with i_mmap_writable counting the shared writable ones (negative:
// writers denied).
struct address_space {
    inode *host;
    xarray page_array;
    rwsem invalidate_lock;
    gfp_t alloc_gfp;
    atomic_t i_mmap_writable;
    rbtree_root_cached i_mmap;
    u32 nr_cached_pages;
    unsigned long writeback_cursor;
    const address_space_ops *aops;
    unsigned long as_flags;
    errseq_t wb_error;
    rwsem i_mmap_rwsem;
};

inline void i_mmap_lock_write(address_space *mapping) { down_write(&mapping->i_mmap_rwsem); }
inline void i_mmap_unlock_write(address_space *mapping) { up_write(&mapping->i_mmap_rwsem); }
inline void i_mmap_lock_read(address_space *mapping) { down_read(&mapping->i_mmap_rwsem); }
inline void i_mmap_unlock_read(address_space *mapping) { up_read(&mapping->i_mmap_rwsem); }
// Shared writable mappings of the file exist.
inline bool mapping_writably_mapped(const address_space *mapping)
{
    return atomic_read(&mapping->i_mmap_writable) > 0;
}

struct file_operations {
    loff_t (*llseek)(struct file *, loff_t, int);
    ssize_t (*read_iter)(kiocb *, iov_iter *);
    ssize_t (*write_iter)(kiocb *, iov_iter *);
    int (*open)(inode *, struct file *);
    int (*release)(inode *, struct file *);
    // Byte-stream access of character devices: the user buffer, its length and the position.
    ssize_t (*read)(struct file *, char *, size_t, loff_t *);
    ssize_t (*write)(struct file *, const char *, size_t, loff_t *);
    long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
};

struct file {
    const file_operations *f_op;
    fmode_t f_mode;
    loff_t f_pos;
    void *private_data;
    address_space *f_mapping;
};

// Marks the file as having no position: no seek, no positioned reads or writes.
inline int nonseekable_open(inode *, struct file *filp)
{
    filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
    return 0;
}

constexpr int IOCB_NOWAIT = 0x8;

struct kiocb {
    struct file *ki_filp;
    loff_t ki_pos;
    int ki_flags;
    u16 ki_ioprio;
};

inline void init_sync_kiocb(kiocb *kiocb, struct file *filp)
{
    kiocb->ki_filp = filp;
    kiocb->ki_pos = 0;
    kiocb->ki_flags = 0;
    kiocb->ki_ioprio = 0;
}

// A file-system type: its name and whether it needs a block device.
constexpr int FS_REQUIRES_DEV = 1;
struct file_system_type {
    const char *name;
    int fs_flags;
};
// The registered type of that name (referenced), or null; put_filesystem drops the reference.
file_system_type *get_fs_type(const char *name);
void put_filesystem(file_system_type *fs);
// The names of the registered types that need a block device, each zero-terminated, one after
// another in buf; the number of names.
int list_bdev_fs_names(char *buf, size_t size);
// The file at path, opened with the open flags, or an error pointer.
struct file *filp_open(const char *filename, int flags, umode_t mode);

// Start-up of the VFS caches and of the mount tree (which starts kernfs and sysfs).
void vfs_caches_init();
void mnt_init();

// Copies up to count bytes of the available ones from the position on and advances it: the
// bytes copied, 0 at or past the end, -EINVAL for a negative position (fs/libfs.cpp).
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available);
// The same into user memory: the bytes copied (fewer where the user buffer ends in a fault),
// 0 at or past the end or for a count of 0, -EFAULT when nothing could be copied
// (fs/libfs_user.cpp).
ssize_t simple_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available);

} // namespace vorel
