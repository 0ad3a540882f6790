// The file-system records shared across the kernel: the open file and its I/O control block;
// the page cache of a file (address_space) with its operations table; the in-memory inode, its
// state bits and operations table (fs/inode.cpp); the super block, one instance of a file
// system, with its flags and operations tables (fs/super.cpp); and the file-system type with the
// registry of types (fs/filesystems.cpp).
#pragma once

#include <vorel/atomic.h>
#include <vorel/atomic64.h>
#include <vorel/errseq.h>
#include <vorel/fs_types.h>
#include <vorel/list.h>
#include <vorel/llist.h>
#include <vorel/list_lru.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/mutex.h>
#include <vorel/path.h>
#include <vorel/percpu-rwsem.h>
#include <vorel/rbtree.h>
#include <vorel/rcupdate.h>
#include <vorel/rwsem.h>
#include <vorel/spinlock.h>
#include <vorel/time64.h>
#include <vorel/types.h>
#include <vorel/uidgid.h>
#include <vorel/workqueue.h>
#include <vorel/xarray.h>

// The dedupe request of the user interface (uapi/vorel/fs.h).
struct dedupe_range_args;

namespace vorel {

struct inode;
struct address_space;
struct cred;
struct kiocb;
struct iov_iter;
struct super_block;
struct dentry;
struct folio;
struct module;
struct seq_file;
struct writeback_control;
struct readahead_control;
struct swap_info_struct;
struct shrinker;
struct shrink_control;
struct user_namespace;
struct backing_dev_info;
struct block_device;
struct posix_acl;
struct mnt_idmap;
struct iattr;
struct stat_attrs;
struct kstatfs;
struct delayed_call;
struct fiemap_extent_info;
struct file_kattr;
struct dir_offset_map;
struct file_lock_ctx;
struct pipe_info;
struct cdev;
struct fsnotify_mark_connector;
struct fsnotify_sb_info;
struct fs_context;
struct fs_param_spec;
struct xattr_handler;
struct dentry_ops;
struct fid;
struct handle_to_path_ctx;
struct fserror_event;
enum migrate_mode : int;


constexpr fmode_t FMODE_READ = 0x1;
constexpr fmode_t FMODE_WRITE = 0x2;
constexpr fmode_t FMODE_LSEEK = 0x4;
constexpr fmode_t FMODE_PREAD = 0x8;
constexpr fmode_t FMODE_PWRITE = 0x10;
// Directory positions of hash-ordered listings: 32-bit or 64-bit hash cookies.
constexpr fmode_t FMODE_32BITHASH = 0x200;
constexpr fmode_t FMODE_64BITHASH = 0x400;
constexpr fmode_t FMODE_WRITER = 0x10000; // the open holds write access to its mount
constexpr fmode_t FMODE_NOREUSE = 0x800000; // the pages are read once: no recency kept for them

// The whence values and the file type bits of a mode, as the user interface defines them
// (uapi/vorel/fcntl.h, uapi/vorel/stat.h; the same text, so either may come first).
#ifndef SEEK_SET
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define SEEK_DATA 3
#define SEEK_HOLE 4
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

struct vm_area_struct;
struct vm_area_desc;
struct poll_table_struct;
struct dir_context;
struct file_lock;
struct file_lease;
struct fown_struct;
struct uring_cmd_record;
struct io_comp_batch;
using fl_owner_t = void *;

// The operations of an open file, one slot per operation in this order; a null slot is an
// operation the file does not support (unless its caller names a default).
struct file_ops {
    module *owner; // pinned while a file uses the table
    unsigned int fop_flags;
    loff_t (*llseek)(struct file *, loff_t, int);
    // Byte-stream access: the user buffer, its length and the position.
    ssize_t (*read)(struct file *, char *, size_t, loff_t *);
    ssize_t (*write)(struct file *, const char *, size_t, loff_t *);
    ssize_t (*read_iter)(kiocb *, iov_iter *);
    ssize_t (*write_iter)(kiocb *, iov_iter *);
    int (*iopoll)(kiocb *, io_comp_batch *, unsigned int flags);
    int (*iterate)(struct file *, dir_context *); // its presence marks a directory
    unsigned int (*poll)(struct file *, poll_table_struct *);
    long (*ioctl)(struct file *, unsigned int, unsigned long);
    long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
    int (*mmap)(struct file *, vm_area_struct *);
    int (*open)(inode *, struct file *);
    int (*flush)(struct file *, fl_owner_t id);
    int (*release)(inode *, struct file *);
    int (*fsync)(struct file *, loff_t, loff_t, int datasync);
    int (*fasync)(int, struct file *, int);
    int (*lock)(struct file *, int, file_lock *);
    unsigned long (*get_unmapped_area)(struct file *, unsigned long, unsigned long, unsigned long, unsigned long);
    int (*check_flags)(int);
    int (*flock)(struct file *, int, file_lock *);
    ssize_t (*splice_write)(pipe_info *, struct file *, loff_t *, size_t, unsigned int);
    ssize_t (*splice_read)(struct file *, loff_t *, pipe_info *, size_t, unsigned int);
    void (*splice_eof)(struct file *);
    int (*setlease)(struct file *, int, file_lease **, void **);
    long (*fallocate)(struct file *, int mode, loff_t offset, loff_t len);
    void (*show_fdinfo)(seq_file *, struct file *);
    ssize_t (*copy_file_range)(struct file *, loff_t, struct file *, loff_t, size_t, unsigned int);
    loff_t (*remap_file_range)(struct file *, loff_t, struct file *, loff_t, loff_t, unsigned int);
    int (*fadvise)(struct file *, loff_t, loff_t, int);
    int (*uring_cmd)(uring_cmd_record *, unsigned int issue_flags);
    int (*uring_cmd_iopoll)(uring_cmd_record *, io_comp_batch *, unsigned int poll_flags);
    int (*mmap_prepare)(vm_area_desc *);
};
static_assert(sizeof(file_ops) == 34 * sizeof(void *));

// Flags-word bits of the table: shared mappings may ask for synchronous faults
// (FOP_MMAP_SYNC); offsets are unsigned, with no largest mappable offset (FOP_UNSIGNED_OFFSET).
constexpr unsigned int FOP_BUFFER_RASYNC = 0x1; // buffered reads may be asked not to wait
constexpr unsigned int FOP_BUFFER_WASYNC = 0x2;
constexpr unsigned int FOP_MMAP_SYNC = 0x4;
constexpr unsigned int FOP_UNSIGNED_OFFSET = 0x20;
constexpr unsigned int FOP_DONTCACHE = 0x80;

constexpr fmode_t FMODE_CAN_ATOMIC_WRITE = 0x80;
constexpr fmode_t FMODE_RANDOM = 0x1000; // random access: readahead reads only what is asked
constexpr fmode_t FMODE_PATH = 0x4000;
constexpr fmode_t FMODE_ATOMIC_POS = 0x8000;
constexpr fmode_t FMODE_CAN_READ = 0x20000;
constexpr fmode_t FMODE_CAN_WRITE = 0x40000;
constexpr fmode_t FMODE_OPENED = 0x80000;
constexpr fmode_t FMODE_CREATED = 0x100000;
constexpr fmode_t FMODE_STREAM = 0x200000;
constexpr fmode_t FMODE_CAN_ODIRECT = 0x400000;
constexpr fmode_t FMODE_BACKING = 0x1000000;
constexpr fmode_t FMODE_NOWAIT = 0x8000000;
constexpr fmode_t FMODE_NEED_UNMOUNT = 0x10000000;
constexpr fmode_t FMODE_NO_ACCOUNT = 0x20000000;
constexpr fmode_t FMODE_WRITE_RESTRICTED = 0x40000000; // a block device opened to keep writers out

// Readahead state of an open file (mm/readahead.cpp): the current window [start, start + size)
// whose last async_size pages are lookahead (the first of them carries the readahead marker),
// the largest window (0: no readahead), the folio order wished for, the fault-path miss count,
// and the byte just after the last read (-1 before the first).
struct file_ra_state {
    u32 start;
    unsigned int size;
    unsigned int async_size;
    unsigned int ra_pages;
    unsigned short order;
    unsigned short mmap_miss;
    loff_t prev_pos;
};
static_assert(sizeof(file_ra_state) == 32 && offsetof(file_ra_state, order) == 16 &&
              offsetof(file_ra_state, mmap_miss) == 18 && offsetof(file_ra_state, prev_pos) == 24);

// The encoded reference count of a file: the number of references minus one, read as signed;
// values from 0x80000000 up are the released, dead and saturated states (fs/file_table.cpp).
struct file_ref_t {
    atomic_t refcnt;
};

// An open file.  The shared 32 bytes are the readahead state while the file is open, the
// release link while it is released, and the slab's free pointer while the object is free.
struct alignas(32) file {
    fmode_t f_mode;
    const file_ops *f_op;
    address_space *f_mapping;
    void *private_data;
    inode *f_inode; // the path's inode (held by the path)
    unsigned int f_flags; // open flags kept after open
    unsigned int f_iocb_flags;
    const cred *f_cred; // the opener's credentials (referenced)
    fown_struct *f_owner;
    path f_path;
    union alignas(8) {
        mutex f_pos_lock;
        u64 f_pipe;
    };
    loff_t f_pos;
    errseq_t f_wb_err;
    errseq_t f_sb_err;
    hlist_head *f_ep;
    union alignas(8) {
        file_ra_state f_ra;
        rcu_head f_task_work;
        llist_node f_llist;
        void *f_freeptr;
    };
    file_ref_t f_ref;
};

// Marks the file as having no position: no seek, no positioned reads or writes.
int nonseekable_open(inode *inode, struct file *filp);
// Marks the file as a stream: no position at all.
int stream_open(inode *inode, struct file *filp);
// 0 with O_LARGE_FILE; otherwise -EOVERFLOW for a file larger than 0x7fffffff bytes.
int generic_file_open(inode *inode, struct file *filp);

// Control-block flags; the values up to 0x100 are also the per-call request flags.
constexpr int IOCB_POLLED = 0x1;
constexpr int IOCB_DSYNC = 0x2;
constexpr int IOCB_SYNC = 0x4;
constexpr int IOCB_NOWAIT = 0x8;
constexpr int IOCB_APPEND = 0x10;
constexpr int IOCB_ATOMIC = 0x40;
constexpr int IOCB_DONTCACHE = 0x80;
constexpr int IOCB_NOSIGNAL = 0x100;
constexpr int IOCB_EVENTFD = 0x10000;
constexpr int IOCB_DIRECT = 0x20000;
constexpr int IOCB_WRITE = 0x40000;
constexpr int IOCB_WAITQ = 0x80000;  // buffered read: queue the ki_waitq folio waiter, never sleep
constexpr int IOCB_NOIO = 0x100000;  // buffered read: use only what is cached, start no I/O
constexpr int IOCB_AIO_RW = 0x400000;

// The I/O control block handed to read_iter and write_iter.  No completion: a synchronous
// request.
// init_sync_kiocb sets each member by name: a member added here is set there too.
struct kiocb {
    struct file *ki_filp;
    loff_t ki_pos;
    void (*ki_complete)(kiocb *iocb, long ret);
    void *private_data;
    int ki_flags;
    u16 ki_ioprio; // class in the top 3 bits, level in the low 13
    u8 ki_write_stream;
    void *ki_waitq; // the buffered-read wait or direct-I/O completion of the paths that use it
};

inline bool is_sync_kiocb(const kiocb *kiocb) { return !kiocb->ki_complete; }

// The I/O priority of the current task: real-time for the FIFO, round-robin and deadline
// policies, idle for the idle policy, best effort otherwise, at level (nice + 20) / 5
// (fs/read_write.cpp).
u16 get_current_ioprio();

// A synchronous control block for the file: zeroed, the file's flags, the task's priority.
void init_sync_kiocb(kiocb *kiocb, struct file *filp);
// The per-call request flags applied to a control block for type (READ or WRITE): 0 or the
// error (fs/read_write.cpp).
int kiocb_set_rw_flags(kiocb *ki, int flags, int type);

// ---- Read, write and seek (fs/read_write.cpp) -------------------------------------------------

constexpr loff_t MAX_NON_LFS = 0x7fffffff;
constexpr loff_t OFFSET_MAX = 0x7fffffffffffffffLL;
constexpr int SEEK_MAX = 4; // SEEK_HOLE

// READ or WRITE; 0 or the error of a position and count the file cannot take.
int rw_verify_area(int direction, struct file *file, const loff_t *ppos, size_t count);
// User buffers; pos is the position to use and update, NULL for a stream.
ssize_t vfs_read(struct file *file, char *buf, size_t count, loff_t *pos);
ssize_t vfs_write(struct file *file, const char *buf, size_t count, loff_t *pos);
ssize_t vfs_iter_read(struct file *file, iov_iter *iter, loff_t *ppos, int flags);
ssize_t vfs_iter_write(struct file *file, iov_iter *iter, loff_t *ppos, int flags);
ssize_t vfs_iocb_iter_read(struct file *file, kiocb *iocb, iov_iter *iter);
ssize_t vfs_iocb_iter_write(struct file *file, kiocb *iocb, iov_iter *iter);
// Kernel buffers; the double-underscore forms skip the area check and the freeze hold.
ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos);
ssize_t kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos);
ssize_t __kernel_read(struct file *file, void *buf, size_t count, loff_t *pos);
ssize_t __kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos);
ssize_t __kernel_write_iter(struct file *file, iov_iter *from, loff_t *pos);
// The per-call request flags' shared dispatch to read_iter or write_iter.
ssize_t do_iter_readv_writev(struct file *filp, iov_iter *iter, loff_t *ppos, int type, int flags);
// Logs the refusal (rate limited) and returns -EINVAL.
int warn_unsupported(struct file *file, const char *op);

// Vectored transfers of a user vector (readv, writev and their positioned and flagged forms):
// pos is the position to use and update, NULL for a stream; flags are the per-call request flags.
struct iovec;
ssize_t vfs_readv(struct file *file, const iovec *vec, unsigned long vlen, loff_t *pos, int flags);
ssize_t vfs_writev(struct file *file, const iovec *vec, unsigned long vlen, loff_t *pos, int flags);
// sendfile's transfer: the input's position (NULL: the file position), at most count bytes,
// none past max (0: the smaller of the two file systems' largest sizes).
ssize_t do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max);

// copy_file_range: the checks both files must pass, and the copy (the file system's own copy
// slot, its clone slot, or splicing).  COPY_FILE_SPLICE_OK, from kernel callers only, splices
// whatever the file systems; REMAP_FILE_CAN_SHORTEN lets a clone slot do less than asked.
constexpr unsigned int COPY_FILE_SPLICE_OK = 1;
constexpr unsigned int REMAP_FILE_CAN_SHORTEN = 2;
int generic_file_rw_checks(struct file *file_in, struct file *file_out);
ssize_t vfs_copy_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out, size_t len,
                            unsigned int flags);

// Clone and dedupe (fs/remap_range.cpp).  REMAP_FILE_DEDUP asks the remap_file_range slot to
// share only identical data.  The clone and the one-destination dedupe return the bytes
// remapped or a negative error; the whole dedupe request fills each destination's status and
// returns 0 or the request's own error.  The preparation a file system's remap_file_range calls
// first: 0 with *len possibly shortened (0: nothing to remap), or a negative error.
constexpr unsigned int REMAP_FILE_DEDUP = 1;
loff_t vfs_clone_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out, loff_t len,
                            unsigned int remap_flags);
int vfs_dedupe_file_range(struct file *file, ::dedupe_range_args *same);
loff_t vfs_dedupe_file_range_one(struct file *src_file, loff_t src_pos, struct file *dst_file, loff_t dst_pos,
                                 loff_t len, unsigned int remap_flags);
int generic_remap_file_range_prep(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
                                  loff_t *len, unsigned int remap_flags);

// Write limits: the count is shortened to what the file and the task's size limit allow.
int generic_write_check_limits(struct file *file, loff_t pos, loff_t *count);
int generic_write_checks_count(kiocb *iocb, loff_t *count);
ssize_t generic_write_checks(kiocb *iocb, iov_iter *from);
int generic_atomic_write_valid(kiocb *iocb, iov_iter *iter);

// Seek functions: the new position or a negative error.
loff_t vfs_llseek(struct file *file, loff_t offset, int whence);
loff_t default_llseek(struct file *file, loff_t offset, int whence);
loff_t noop_llseek(struct file *file, loff_t offset, int whence);
loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize);
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence);
loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof);
loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size);
loff_t no_seek_end_llseek(struct file *file, loff_t offset, int whence);
loff_t no_seek_end_llseek_size(struct file *file, loff_t offset, int whence, loff_t size);
loff_t generic_llseek_cookie(struct file *file, loff_t offset, int whence, u64 *cookie);

// ---- Directory reading (fs/readdir.cpp) -------------------------------------------------------

// The type argument of an actor: the entry type in the low 4 bits, and this flag when the
// actor's mask allows it: no signal check before storing the entry.
constexpr unsigned DIR_EMIT_NO_SIGNAL_CHECK = 0x1000;

// Called once per entry with its name (no NUL needed), its own position, its inode number and
// type: true when the entry was stored and the walk may go on.
using filldir_t = bool (*)(dir_context *ctx, const char *name, int namelen, loff_t pos, u64 ino, unsigned type);

// The cursor handed to a directory's iterate slot, which advances pos past each entry the
// actor accepted; count is the room left (a hint the slot never changes).
struct dir_context {
    filldir_t actor;
    loff_t pos;
    int count;
    unsigned dt_flags_mask;
};

inline bool dir_emit(dir_context *ctx, const char *name, int namelen, u64 ino, unsigned type)
{
    return ctx->actor(ctx, name, namelen, ctx->pos, ino, type);
}

// The iterate slot under the directory's shared lock, with the position, the access event
// and the access time: 0 or a negative error (-ENOTDIR without the slot, -ENOENT for a removed
// directory, -EINTR on a fatal signal).
int iterate_dir(struct file *file, dir_context *ctx);
// For iterators that need the directory lock exclusively: run from an iterate slot.
int wrap_directory_iterator(struct file *file, dir_context *ctx, int (*iter)(struct file *, dir_context *));

// The names of the registered types that need a block device, each zero-terminated, one after
// another in buf; the number of names.
int list_bdev_fs_names(char *buf, size_t size);

// Start-up of the VFS caches: the hash tables at early boot, the caches and the mount tree
// (which starts kernfs and sysfs) later.
void vfs_caches_init_early();
void vfs_caches_init();
void mnt_init();

// Copies up to count bytes of the available ones from the position on and advances it: the
// bytes copied, 0 at or past the end, -EINVAL for a negative position (fs/libfs.cpp).
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available);
// The same into user memory: the bytes copied (fewer where the user buffer ends in a fault),
// 0 at or past the end or for a count of 0, -EFAULT when nothing could be copied
// (fs/libfs_user.cpp).
ssize_t simple_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available);

// ---- The in-memory file-system library (fs/libfs.cpp) -----------------------------------------

// Names and links.  The directory operations run with the directory's inode locked by the
// caller.  A lookup never finds a name that was not made through the tree itself: it hashes the
// dentry as negative (marked to be freed at its last reference) and returns NULL, or
// -ENAMETOOLONG for a name longer than 255 bytes.
dentry *simple_lookup(inode *dir, dentry *dentry, unsigned int flags);
// The dentry has an inode and is hashed.
bool simple_positive(const dentry *dentry);
// 1 when no child of the directory is positive, else 0.
int simple_empty(dentry *dentry);
int simple_link(dentry *old_dentry, inode *dir, dentry *dentry);
int __simple_unlink(inode *dir, dentry *dentry);
int simple_unlink(inode *dir, dentry *dentry);
int __simple_rmdir(inode *dir, dentry *dentry);
int simple_rmdir(inode *dir, dentry *dentry);
// Flags: only RNF_NOREPLACE (1) and RNF_EXCHANGE (2) are taken, else -EINVAL.
int simple_rename(mnt_idmap *idmap, inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry,
                  unsigned int flags);
int simple_rename_exchange(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry);
void simple_rename_timestamp(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry);

// Attributes: the generic fill with the block count of the cached pages; the totals of a
// file system without a store (block size 4096, names up to 255 bytes, the device as its id).
int simple_getattr(mnt_idmap *idmap, const path *path, stat_attrs *stat, u32 request_mask, unsigned int query_flags);
int simple_statfs(dentry *dentry, kstatfs *buf);

// A file of simple_fill_super's table: the array index is its inode number; a NULL name skips
// the index, an empty name ends the table.  Index 1 is the root's.
struct simple_file_entry {
    const char *name;
    const file_ops *ops;
    int mode;
};
// Fills a new super block with a root directory (inode 1, mode 0755) and the table's files:
// 0 or -ENOMEM.
int simple_fill_super(super_block *sb, unsigned long magic, const simple_file_entry *files);
// Pins an internal mount of the type in *mount (made on the first pin), counting the pins in
// *count: 0 or the mount's error.  simple_release_fs drops one pin and one mount reference.
struct vfsmount;
int simple_pin_fs(struct fs_type *type, vfsmount **mount, int *count);
void simple_release_fs(vfsmount **mount, int *count);

struct inode_ops;
struct super_ops;
// Operation tables: a directory whose lookup only makes negative names; the super-block
// table with statfs alone; links whose text is the inode's i_link; the directory file table.
extern const inode_ops simple_dir_inode_operations;
extern const super_ops simple_super_operations;
extern const inode_ops simple_symlink_inode_operations;
extern const file_ops simple_dir_operations;

// Constant and trivial operations.
int simple_open(inode *inode, struct file *file);
ssize_t generic_read_dir(struct file *filp, char *buf, size_t siz, loff_t *ppos);
int noop_fsync(struct file *file, loff_t start, loff_t end, int datasync);
// Writes back and waits for the range, then the metadata when it is dirty (for a data-only
// sync only when the data needs it), then reports the file's unseen writeback error; the
// first error.
int simple_fsync_noflush(struct file *file, loff_t start, loff_t end, int datasync);
// simple_fsync_noflush, then a cache flush of the super block's device.
int simple_fsync(struct file *file, loff_t start, loff_t end, int datasync);
ssize_t noop_direct_IO(kiocb *iocb, iov_iter *iter);
int always_delete_dentry(const dentry *dentry);
const char *simple_get_link(dentry *dentry, inode *inode, delayed_call *done);
void kfree_link(void *p);
void generic_set_sb_d_ops(super_block *sb);

// Writes count bytes of user memory into the available ones from the position on, with the
// rules of simple_read_from_buffer (fs/libfs_user.cpp).
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void *from, size_t count);

// Transaction files: one write per open file (simple_transaction_get copies it into a page of
// the file's own: -EFBIG above 4091 bytes, -EBUSY for a second write), then reads of the answer
// whose size simple_transaction_set gives.
struct simple_transaction_argresp {
    u32 size;
    char data[];
};
constexpr size_t SIMPLE_TRANSACTION_LIMIT = 4096 - sizeof(u32);
char *simple_transaction_get(struct file *file, const char *buf, size_t size);
void simple_transaction_set(struct file *file, size_t n);
ssize_t simple_transaction_read(struct file *file, char *buf, size_t size, loff_t *pos);
int simple_transaction_release(inode *inode, struct file *file);

// Numeric attribute files: a read shows get's value in the format, a write parses at most 23
// bytes (base 0) and calls set.  No get method: reads fail with -EACCES; no set: writes.
int simple_attr_open(inode *inode, struct file *file, int (*get)(void *, u64 *), int (*set)(void *, u64),
                     const char *fmt);
int simple_attr_release(inode *inode, struct file *file);
ssize_t simple_attr_read(struct file *file, char *buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write(struct file *file, const char *buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write_signed(struct file *file, const char *buf, size_t len, loff_t *ppos);

// Page-cache-only files: holes read as zeros, writes go to the cache and stay there.
struct address_space_ops;
extern const address_space_ops ram_aops;
int simple_read_folio(struct file *file, folio *folio);
int simple_write_begin(const kiocb *iocb, address_space *mapping, loff_t pos, unsigned len, folio **foliop,
                       void **fsdata);
int simple_write_end(const kiocb *iocb, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                     folio *folio, void *fsdata);

// File handles of 32-bit inode numbers (lengths in 32-bit words): type 1 (inode number and
// generation), type 2 (and the parent's), 255 when the room offered is too small.
constexpr int FILEID_INO32_GEN = 1;
constexpr int FILEID_INO32_GEN_PARENT = 2;
constexpr int FILEID_INVALID = 0xff;
struct fid {
    union {
        struct {
            u32 ino;
            u32 gen;
            u32 parent_ino;
            u32 parent_gen;
        } i32;
        u32 raw[4];
    };
};
int generic_encode_ino32_fh(inode *inode, u32 *fh, int *max_len, struct inode *parent);
dentry *generic_fh_to_dentry(super_block *sb, fid *fid, int fh_len, int fh_type,
                             inode *(*get_inode)(super_block *sb, u64 ino, u32 gen));
dentry *generic_fh_to_parent(super_block *sb, fid *fid, int fh_len, int fh_type,
                             inode *(*get_inode)(super_block *sb, u64 ino, u32 gen));

// An inode of its own for an object without a name: mode 0600 without a type, already dirty,
// private and anonymous; or -ENOMEM.
inode *alloc_anon_inode(super_block *sb);

// 0 when a file system of count blocks of 2^bits bytes is addressable here; -EINVAL for
// blocks below 512 bytes, -EFBIG when the bytes, sectors or pages do not fit.
int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks);
// After a direct write fell back to the page cache for buffered bytes ending at the position:
// writes them back and drops them from the cache; the bytes written or the error.
ssize_t direct_write_fallback(kiocb *iocb, iov_iter *iter, ssize_t direct_written, ssize_t buffered_written);

// ---- The page cache of a file ------------------------------------------------------------------

using pgoff_t = u32;
using sector_t = u64;

// as_flags bits.
constexpr unsigned AS_EIO = 0;              // a write-back I/O error was seen
constexpr unsigned AS_ENOSPC = 1;           // a write-back ran out of space
constexpr unsigned AS_MM_ALL_LOCKS = 2;     // locked by mm_take_all_locks
constexpr unsigned AS_UNEVICTABLE = 3;      // folios kept off the reclaimable lists
constexpr unsigned AS_EXITING = 4;          // the inode is being evicted
constexpr unsigned AS_NO_WRITEBACK_TAGS = 5; // no writeback and towrite marks
constexpr unsigned AS_RELEASE_ALWAYS = 6;   // release_folio even without private data
constexpr unsigned AS_STABLE_WRITES = 7;    // folios must not change under writeback
constexpr unsigned AS_INACCESSIBLE = 8;     // contents not accessible to the kernel
constexpr unsigned AS_KERNEL_FILE = 10;     // kernel-internal file

// A writer's answer that keeps the folio dirty and asks reclaim to activate it.
constexpr int AOP_WRITEPAGE_ACTIVATE = 0x80000;

// Slots in order; an empty one is unsupported or takes the generic behaviour.
struct address_space_ops {
    int (*read_folio)(struct file *, folio *);
    int (*writepages)(address_space *, writeback_control *);
    bool (*dirty_folio)(address_space *, folio *);
    void (*readahead)(readahead_control *);
    int (*write_begin)(const kiocb *, address_space *, loff_t pos, unsigned len, folio **foliop, void **fsdata);
    int (*write_end)(const kiocb *, address_space *, loff_t pos, unsigned len, unsigned copied, folio *,
                     void *fsdata);
    sector_t (*bmap)(address_space *, sector_t);
    void (*invalidate_folio)(folio *, size_t offset, size_t len);
    bool (*release_folio)(folio *, gfp_t);
    void (*folio_freed)(folio *);
    ssize_t (*direct_IO)(kiocb *, iov_iter *);
    int (*migrate_folio)(address_space *, folio *dst, folio *src, enum migrate_mode);
    int (*write_out_folio)(folio *);
    bool (*is_partially_uptodate)(folio *, size_t from, size_t count);
    void (*is_dirty_writeback)(folio *, bool *dirty, bool *writeback);
    int (*error_remove_folio)(address_space *, folio *);
    int (*swap_activate)(swap_info_struct *, struct file *, sector_t *span);
    void (*slot_17)();
    ssize_t (*swap_io)(kiocb *, iov_iter *);
};

// The page cache of one file, embedded in its inode.
struct address_space {
    inode *host;
    xarray page_array;       // pgoff -> folio or value entry; its lock is the page-cache lock
    rwsem invalidate_lock;
    gfp_t alloc_gfp;
    atomic_t i_mmap_writable; // shared writable mappings; negative: deniers
    rbtree_root_cached i_mmap;
    unsigned int nr_cached_pages;
    pgoff_t writeback_cursor;
    const address_space_ops *aops;
    unsigned long as_flags;
    errseq_t wb_error;
    rwsem i_mmap_rwsem;
};

inline void i_mmap_lock_write(address_space *mapping) { down_write(&mapping->i_mmap_rwsem); }
inline void i_mmap_unlock_write(address_space *mapping) { up_write(&mapping->i_mmap_rwsem); }
inline void i_mmap_lock_read(address_space *mapping) { down_read(&mapping->i_mmap_rwsem); }
inline void i_mmap_unlock_read(address_space *mapping) { up_read(&mapping->i_mmap_rwsem); }
inline bool i_mmap_trylock_read(address_space *mapping) { return down_read_trylock(&mapping->i_mmap_rwsem) != 0; }
// Shared writable mappings of the file exist.
inline bool mapping_writably_mapped(const address_space *mapping)
{
    return atomic_read(&mapping->i_mmap_writable) > 0;
}

// The array is empty, or holds only a value entry at its root: reclaim of the inode may go on
// without dropping pages first.
inline bool mapping_shrinkable(address_space *mapping)
{
    void *head = READ_ONCE(mapping->page_array.head);
    if (!head)
        return true;
    return !xa_is_node(head) && xa_is_value(head);
}
inline bool mapping_empty(address_space *mapping) { return xa_empty(&mapping->page_array); }

// Zeroes a mapping outside an inode and sets up its array flags, semaphore and interval tree.
void address_space_init_once(address_space *mapping);

// Truncation and invalidation (mm/truncate.cpp): every entry wholly inside the byte range goes
// and the partial pages at its edges are zeroed (lend -1: to the end); the final truncation of
// an inode being evicted; the best-effort drop of clean unused folios and of value entries in
// a page range, returning how many went (a value entry counts one).
void truncate_inode_pages_range(address_space *mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages(address_space *mapping, loff_t lstart);
void truncate_inode_pages_final(address_space *mapping);
// Removes every folio of [start, end] (page indices), unmapping mapped ones: 0, or -EBUSY (or
// the error of writing a dirty folio out) when one stayed.
int invalidate_inode_pages2_range(address_space *mapping, pgoff_t start, pgoff_t end);
unsigned long invalidate_mapping_pages(address_space *mapping, pgoff_t start, pgoff_t end);
// A new size: the cache and every mapping of the file (private copies too) cut back from
// new_size on; truncate_setsize stores the size first.
void truncate_pagecache(inode *inode, loff_t new_size);
void truncate_setsize(inode *inode, loff_t new_size);
// Removes the unmapped, cleaned folio from its mapping: 0, or -EIO when it left the mapping.
int truncate_inode_folio(address_space *mapping, folio *f);
// Zeroes the part of a locked partial folio inside [lstart, lend] (lend -1: to the end), or
// removes the folio when the range covers it whole: true when the folio was dealt with.
bool truncate_inode_partial_folio(folio *f, loff_t lstart, loff_t lend);
// The error_remove_folio operation: -EINVAL without a mapping, -EIO unless the host is a
// regular file, else truncate_inode_folio.
int generic_error_remove_folio(address_space *mapping, folio *f);
// Drops the value entries of [first, last] (not for tmpfs).
void clear_shadow_entries(address_space *mapping, pgoff_t first, pgoff_t last);
// A locked folio that is clean, not under writeback and unused leaves the cache: its page
// count, or 0 when it stays.
long mapping_evict_folio(address_space *mapping, folio *f);
// Best-effort invalidation of [start, end]: the pages removed (each value entry counts one);
// the folios that stayed (dirty or in use) are counted in *nr_failed when given.
unsigned long mapping_try_invalidate(address_space *mapping, pgoff_t start, pgoff_t end, unsigned long *nr_failed);
// Strict invalidation of every page index.
int invalidate_inode_pages2(address_space *mapping);
// After the size grew from from to to: zeroes the bytes beyond from of a dirty partial page
// when a block smaller than a page could expose them.
void pagecache_isize_extended(inode *inode, loff_t from, loff_t to);
// Hole punching: unmaps the whole pages of [lstart, lend] (private copies kept) and truncates
// the range.
void truncate_pagecache_range(inode *inode, loff_t lstart, loff_t lend);
// Removes one locked folio strictly: 1, -EBUSY (dirty, mapped, gone from the mapping or its
// private data kept) or the error of the mapping's write_out_folio.
int folio_unmap_invalidate(address_space *mapping, folio *folio, gfp_t gfp);

// ---- Inodes ------------------------------------------------------------------------------------

// File types of a mode.
#ifndef S_IFIFO
#define S_IFIFO 0x1000
#define S_IFCHR 0x2000
#define S_IFBLK 0x6000
#define S_IFSOCK 0xc000
#endif
#ifndef S_ISDIR
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISCHR(m) (((m) & S_IFMT) == S_IFCHR)
#define S_ISBLK(m) (((m) & S_IFMT) == S_IFBLK)
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#endif
// The set-id bits and group execute.
#ifndef S_ISUID
#define S_ISUID 04000
#define S_ISGID 02000
#define S_IXGRP 00010
#endif

// Operation flags (i_opflags).  IOPF_LOOKUP and IOPF_NOFOLLOW cache what the dentry cache
// learnt from the operations table: a directory with a lookup slot, an inode without get_link.
constexpr u16 IOPF_FASTPERM = 0x1; // no own permission method (the checks cache it)
constexpr u16 IOPF_LOOKUP = 0x2;
constexpr u16 IOPF_NOFOLLOW = 0x4;
constexpr u16 IOPF_XATTR = 0x8;
constexpr u16 IOPF_DEFAULT_READLINK = 0x10; // readlink takes the generic path
constexpr u16 IOPF_MGTIME = 0x20;
constexpr u16 IOPF_CACHED_LINK = 0x40;       // i_link holds the symlink body
constexpr u16 IOPF_FASTPERM_MAY_EXEC = 0x80;
constexpr u16 IOPF_LOCKCTX = 0x100;

// Inode flags (i_flags).
constexpr u32 INF_SYNC = 0x1;
constexpr u32 INF_NOATIME = 0x2;
constexpr u32 INF_APPEND = 0x4;
constexpr u32 INF_IMMUTABLE = 0x8;
constexpr u32 INF_DEAD = 0x10;
constexpr u32 INF_DIRSYNC = 0x40;
constexpr u32 INF_NOCMTIME = 0x80;
constexpr u32 INF_SWAPFILE = 0x100;
constexpr u32 INF_PRIVATE = 0x200; // the inode is internal: no security checks on it
constexpr u32 INF_AUTOMOUNT = 0x800;
constexpr u32 INF_NOSEC = 0x1000;
constexpr u32 INF_KERNEL_FILE = 0x20000;
constexpr u32 INF_ANON_INODE = 0x80000;

// State bits (i_state), read and written under the inode's spin lock.
constexpr u32 IST_NEW = 0x1;
constexpr u32 IST_SYNC = 0x2;
constexpr u32 IST_LRU_ISOLATING = 0x4;
constexpr u32 IST_DIRTY_SYNC = 0x10;
constexpr u32 IST_DIRTY_DATASYNC = 0x20;
constexpr u32 IST_DIRTY_PAGES = 0x40;
constexpr u32 IST_WILL_FREE = 0x80;
constexpr u32 IST_FREEING = 0x100;
constexpr u32 IST_CLEAR = 0x200;
constexpr u32 IST_REFERENCED = 0x400;
constexpr u32 IST_LINKABLE = 0x800;
constexpr u32 IST_DIRTY_TIME = 0x1000;
constexpr u32 IST_CREATING = 0x8000;
constexpr u32 IST_DONTCACHE = 0x10000;
constexpr u32 IST_DIRTY = IST_DIRTY_SYNC | IST_DIRTY_DATASYNC | IST_DIRTY_PAGES; // 0x70
constexpr u32 IST_DIRTY_ALL = IST_DIRTY | IST_DIRTY_TIME;                        // 0x1070
// The state bit numbers whose wait points the inode code uses.
constexpr int IST_NEW_BIT = 0;
constexpr int IST_SYNC_BIT = 1;
constexpr int IST_LRU_ISOLATING_BIT = 2;

// A cached ACL slot before the first lookup.
#define ACL_UNCACHED (reinterpret_cast<::vorel::posix_acl *>(-1))

// Slots in order; an empty one is unsupported or takes the generic path of its caller.
struct inode_ops {
    dentry *(*lookup)(inode *dir, dentry *, unsigned int flags);
    const char *(*get_link)(dentry *, inode *, delayed_call *);
    int (*permission)(mnt_idmap *, inode *, int mask);
    posix_acl *(*get_acl)(inode *, int type, bool rcu);
    int (*readlink)(dentry *, char *buf, int len);
    int (*create)(mnt_idmap *, inode *dir, dentry *, umode_t, bool excl);
    int (*link)(dentry *old_dentry, inode *dir, dentry *);
    int (*unlink)(inode *dir, dentry *);
    int (*symlink)(mnt_idmap *, inode *dir, dentry *, const char *target);
    dentry *(*mkdir)(mnt_idmap *, inode *dir, dentry *, umode_t);
    int (*rmdir)(inode *dir, dentry *);
    int (*mknod)(mnt_idmap *, inode *dir, dentry *, umode_t, u32 dev);
    int (*rename)(mnt_idmap *, inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry,
                  unsigned int flags);
    int (*setattr)(mnt_idmap *, dentry *, iattr *);
    int (*getattr)(mnt_idmap *, const path *, stat_attrs *, u32 request_mask, unsigned int query_flags);
    ssize_t (*listxattr)(dentry *, char *list, size_t size);
    int (*fiemap)(inode *, fiemap_extent_info *, u64 start, u64 len);
    int (*update_time)(inode *, int kind, int flags);
    void (*flush_lazytime)(inode *);
    int (*atomic_open)(inode *dir, dentry *, struct file *, unsigned open_flag, umode_t create_mode);
    int (*tmpfile)(mnt_idmap *, inode *dir, struct file *, umode_t);
    posix_acl *(*get_dentry_acl)(mnt_idmap *, dentry *, int type);
    int (*set_acl)(mnt_idmap *, dentry *, posix_acl *, int type);
    int (*fileattr_set)(mnt_idmap *, dentry *, file_kattr *);
    int (*fileattr_get)(dentry *, file_kattr *);
    dir_offset_map *(*get_offset_ctx)(inode *);
};

struct inode {
    umode_t i_mode;
    u16 i_opflags;
    u32 i_flags;
    posix_acl *i_acl;
    posix_acl *i_default_acl;
    kuid_t i_uid;
    kgid_t i_gid;
    const inode_ops *i_op;
    super_block *i_sb;
    address_space *i_mapping;
    u64 i_ino;
    u32 __i_nlink; // changed only through the link-count functions
    u32 i_rdev;
    s64 i_size; // written as two words with preemption disabled (i_size_write), i_size_seq after
    s64 i_atime_sec;
    s64 i_mtime_sec;
    s64 i_ctime_sec;
    u32 i_atime_nsec;
    u32 i_mtime_nsec;
    u32 i_ctime_nsec; // bit 31: the change time was queried
    u32 i_generation;
    u32 i_size_seq; // raised by each i_size_write, after the size
    u16 i_bytes;
    u8 i_blkbits;
    u8 i_write_hint;
    u64 i_blocks;
    u32 i_state;
    spinlock_t inode_spinlock; // guards i_state, the last-reference decision and LRU membership
    rwsem i_rwsem;
    unsigned long dirtied_when;
    unsigned long dirtied_time_when;
    hlist_node i_hash;
    list_head i_io_list;
    list_head i_lru;
    list_head i_sb_list;
    list_head i_wb_list;
    union {
        hlist_head i_dentry; // the inode's dentries while it lives
        rcu_head i_rcu;      // once destruction has begun
    };
    atomic64_t i_version;
    atomic64_t i_sequence;
    atomic_t i_count;
    atomic_t i_dio_count;
    atomic_t i_writecount;
    atomic_t i_readcount;
    union {
        const file_ops *i_fop; // while the inode lives
        void (*free_inode)(inode *);  // once destroy_inode has run
    };
    file_lock_ctx *i_flctx;
    address_space i_data;
    list_head i_devices;
    union {
        pipe_info *i_pipe;
        cdev *i_cdev;
        char *i_link;
        unsigned i_dir_seq;
    };
    u32 i_fsnotify_mask;
    fsnotify_mark_connector *i_fsnotify_marks;
    void *i_private;
};

inline unsigned int inode_nlink(const inode *inode) { return READ_ONCE(inode->__i_nlink); }
inline bool inode_unhashed(const inode *inode) { return hlist_unhashed(&inode->i_hash); }
// Hashed on no list, so that removal from the hash leaves it consistent (file systems that never
// hash their inodes but must not have them dropped at the last reference).
inline void inode_fake_hash(inode *inode) { hlist_add_fake(&inode->i_hash); }
// The size is two words.  A writer stores both and then raises the sequence word, with
// preemption disabled, so that on one processor no task sees it half done; a reader reads the
// sequence word, the size and the sequence word again, and reads again when another task's
// update came in between (the word changed).  In line: every read and write asks.
__always_inline loff_t i_size_read(const inode *inode)
{
    const volatile struct inode *v = inode;
    u32 seq;
    loff_t size;
    do {
        seq = v->i_size_seq;
        barrier();
        size = v->i_size;
        barrier();
    } while (unlikely(seq != v->i_size_seq));
    return size;
}
// The size's store and the sequence word's raise, for a caller that holds preemption disabled.
__always_inline void i_size_write_preempt_off(inode *inode, loff_t size)
{
    inode->i_size = size;
    barrier();
    WRITE_ONCE(inode->i_size_seq, inode->i_size_seq + 1);
}
__always_inline void i_size_write(inode *inode, loff_t size)
{
    preempt_disable();
    i_size_write_preempt_off(inode, size);
    preempt_enable();
}
// The caller's filesystem uid owns the inode (seen through the mapping), or the caller holds
// capability 3 over it (fs/namei.cpp).
bool inode_owner_or_capable(mnt_idmap *idmap, const inode *inode);
inline void inode_lock(inode *inode) { down_write(&inode->i_rwsem); }
inline void inode_unlock(inode *inode) { up_write(&inode->i_rwsem); }
inline void inode_lock_shared(inode *inode) { down_read(&inode->i_rwsem); }
inline void inode_unlock_shared(inode *inode) { up_read(&inode->i_rwsem); }

// The inode cache's start-up: the hash table at early boot, the "inode_cache" cache later.
void inode_init_early();
void inode_init();

// Allocation and set-up.
inode *alloc_inode(super_block *sb);
int inode_init_always_gfp(super_block *sb, inode *inode, gfp_t gfp);
inline int inode_init_always(super_block *sb, inode *inode) { return inode_init_always_gfp(sb, inode, GFP_NOFS); }
void inode_init_once(inode *inode);
inode *new_inode(super_block *sb);
void inode_sb_list_add(inode *inode);

// The hash.
void __insert_inode_hash(inode *inode, u64 hashval);
inline void insert_inode_hash(inode *inode) { __insert_inode_hash(inode, inode->i_ino); }
void __remove_inode_hash(inode *inode);
inline void remove_inode_hash(inode *inode)
{
    if (!inode_unhashed(inode) && !hlist_fake(&inode->i_hash))
        __remove_inode_hash(inode);
}
inode *find_inode_nowait(super_block *sb, u64 hashval, int (*match)(inode *, u64, void *),
                         void *data);
inode *find_inode_rcu(super_block *sb, u64 hashval, int (*test)(inode *, void *), void *data);
inode *find_inode_by_ino_rcu(super_block *sb, u64 ino);
inode *ilookup(super_block *sb, u64 ino);
inode *ilookup5(super_block *sb, u64 hashval, int (*test)(inode *, void *), void *data);
inode *ilookup5_nowait(super_block *sb, u64 hashval, int (*test)(inode *, void *), void *data,
                       bool *isnew);
inode *iget_locked(super_block *sb, u64 ino);
inode *iget5_locked(super_block *sb, u64 hashval, int (*test)(inode *, void *),
                    int (*set)(inode *, void *), void *data);
inode *iget5_locked_rcu(super_block *sb, u64 hashval, int (*test)(inode *, void *),
                        int (*set)(inode *, void *), void *data);
inode *inode_insert5(inode *inode, u64 hashval, int (*test)(struct inode *, void *),
                     int (*set)(struct inode *, void *), void *data);
int insert_inode_locked(inode *inode);
int insert_inode_locked4(inode *inode, u64 hashval, int (*test)(struct inode *, void *), void *data);

// New inodes.
void unlock_new_inode(inode *inode);
void discard_new_inode(inode *inode);
void iget_failed(inode *inode);
void wait_on_new_inode(inode *inode);
struct wait_bit_queue_entry;
struct wait_queue_head *inode_bit_waitqueue(wait_bit_queue_entry *wqe, inode *inode, int bit);

// References and eviction.
void __iget(inode *inode);
void ihold(inode *inode);
inode *igrab(inode *inode);
void iput(inode *inode);
void iput_not_last(inode *inode);
void evict_inodes(super_block *sb);
long prune_icache_sb(super_block *sb, shrink_control *sc);
void __inode_lru_list_add(inode *inode, bool rotate);
inline void inode_lru_list_add(inode *inode) { __inode_lru_list_add(inode, false); }
void inode_lru_list_del(inode *inode);
// Puts an inode whose last page left the cache on the LRU (with its spin lock not held).
void inode_add_lru(inode *inode);
void clear_inode(inode *inode);
void destroy_inode(inode *inode);
// A destroy_inode slot that frees the inode at once, without waiting for a grace period.
void free_inode_nonrcu(inode *inode);
// The drop_inode of file systems that never cache unused inodes.
int inode_just_drop(inode *inode);
// The default drop rule: no links, or not hashed.
int inode_generic_drop(inode *inode);

// Numbers and counts.
unsigned int get_next_ino();
u64 iunique(super_block *sb, u32 max_reserved);
long get_nr_dirty_inodes();
void set_nlink(inode *inode, unsigned int nlink);
void inc_nlink(inode *inode);
void drop_nlink(inode *inode);
void clear_nlink(inode *inode);

// Other operations.
bool inode_needs_sync(inode *inode);
void inode_set_flags(inode *inode, unsigned int flags, unsigned int mask);
void inode_nohighmem(inode *inode);
// Sets up a device, FIFO or socket inode: the mode, and for devices the number.
void init_special_inode(inode *inode, umode_t mode, u32 rdev);
int bmap(inode *inode, sector_t *block);
void inode_dio_begin(inode *inode);
void inode_dio_end(inode *inode);
void inode_dio_wait(inode *inode);
void inode_dio_wait_interruptible(inode *inode);
inline bool inode_dio_finished(const inode *inode) { return atomic_read(&inode->i_dio_count) == 0; }
void lock_two_nondirectories(inode *a, inode *b);
void unlock_two_nondirectories(inode *a, inode *b);
void dump_mapping(const address_space *mapping);

// The file operations of a new inode: open fails with -ENXIO.
int no_open(inode *inode, struct file *file);
extern const file_ops empty_fops;

// The counters behind /proc/sys/fs/inode-nr and inode-state: in use, unused, and five zeros.
struct inodes_stat_t {
    long nr_inodes;
    long nr_unused;
    long dummy[5];
};
extern inodes_stat_t inodes_stat;
struct ctl_table;
int proc_nr_inodes(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
// The table "inodes_sysctls" of the "fs" directory: "inode-nr" and "inode-state".
extern const ctl_table inodes_sysctls[2];

// Detaches an inode from its character device (fs/char_dev.cpp).
void cd_forget(inode *inode);
// Frees an inode's file-lock context (fs/locks.cpp).
void locks_free_lock_context(inode *inode);
// ---- Time stamps (fs/inode_time.cpp) ------------------------------------------------------------

// Bit 31 of the change time's nanoseconds: a reader saw this change time (multigrain inodes).
constexpr u32 I_CTIME_QUERIED = 0x80000000u;
// The file's mode bit that keeps writes from updating the modification and change times.
constexpr fmode_t FMODE_NOCMTIME = 0x800;

inline timespec64 inode_get_atime(const inode *inode) { return {inode->i_atime_sec, long(inode->i_atime_nsec)}; }
inline timespec64 inode_get_mtime(const inode *inode) { return {inode->i_mtime_sec, long(inode->i_mtime_nsec)}; }
inline timespec64 inode_get_ctime(const inode *inode)
{
    return {READ_ONCE(inode->i_ctime_sec), long(READ_ONCE(inode->i_ctime_nsec) & ~I_CTIME_QUERIED)};
}
inline timespec64 inode_set_atime_to_ts(inode *inode, timespec64 ts)
{
    inode->i_atime_sec = ts.tv_sec;
    inode->i_atime_nsec = u32(ts.tv_nsec);
    return ts;
}
inline timespec64 inode_set_mtime_to_ts(inode *inode, timespec64 ts)
{
    inode->i_mtime_sec = ts.tv_sec;
    inode->i_mtime_nsec = u32(ts.tv_nsec);
    return ts;
}

// t limited to the super block's seconds range and granularity.
timespec64 timestamp_truncate(timespec64 t, inode *inode);
// The time stamp a change to the inode carries now: the coarse clock, or the fine one on a
// multigrain inode whose change time was queried within the same coarse tick.
timespec64 current_time(inode *inode);
// Stores t (normalised) as the change time with the queried bit clear; returns it.
timespec64 inode_set_ctime_to_ts(inode *inode, timespec64 t);
// Sets the change time to now (lock-free on multigrain inodes) and returns the time in effect.
timespec64 inode_set_ctime_current(inode *inode);
// Moves the change time forward to a delegation holder's value (no further than the coarse
// clock); returns the change time in effect afterwards.
timespec64 inode_set_ctime_deleg(inode *inode, timespec64 update);
// All three time stamps set to now; returns it (fs/libfs.cpp).
timespec64 simple_inode_init_ts(inode *inode);

// Access times: whether a read through path should update the inode's access time, and the
// update itself (never waiting for a frozen file system).
bool atime_needs_update(const path *path, inode *inode);
void touch_atime(const path *path);
// Kinds of inode_update_time and the update_time slot.
constexpr int S_ATIME_UPDATE = 0;
constexpr int S_CMTIME_UPDATE = 1;
// Stores the times of the kind: the inode dirty bits to set (>0), 0 for no change, -EAGAIN
// (IOCB_NOWAIT given and the change counter must be written) or -EIO for an unknown kind.
int inode_update_time(inode *inode, int kind, int flags);
// inode_update_time and marking the inode dirty: 0 or a negative error.
int generic_update_time(inode *inode, int kind, int flags);
// Modification and change time updates and privilege removal before a write.
int file_update_time_flags(struct file *file, int iocb_flags);
inline int file_update_time(struct file *file) { return file_update_time_flags(file, 0); }
int file_remove_privs_flags(struct file *file, int iocb_flags);
inline int file_remove_privs(struct file *file) { return file_remove_privs_flags(file, 0); }
int file_modified(struct file *file);
int kiocb_modified(kiocb *iocb);
// 0, the attribute-change kill bits a write must apply, or a negative error.
int dentry_needs_remove_privs(mnt_idmap *idmap, dentry *dentry);

// Owner, group and mode of a new inode in dir (which may be null).
void inode_init_owner(mnt_idmap *idmap, inode *inode, const struct inode *dir, umode_t mode);
// The caller is in the group seen through the mount, or holds capability 4 over the inode.
bool in_group_or_capable(mnt_idmap *idmap, const inode *inode, vfsgid_t vfsgid);
// The mode of a new inode in dir without S_ISGID where the caller may not keep it.
umode_t mode_strip_sgid(mnt_idmap *idmap, const inode *dir, umode_t mode);

// The change counter (i_version): bit 0 says it was queried, it counts in steps of 2.  Adds 2
// and clears the queried bit when forced or queried: true; else false (fs/libfs.cpp).
constexpr u64 I_VERSION_QUERIED = 1;
bool inode_maybe_inc_iversion(inode *inode, bool force);
inline bool inode_iversion_need_inc(inode *inode) { return atomic64_read(&inode->i_version) & I_VERSION_QUERIED; }
// The counter's value (without the queried bit), marking it queried so that the next change
// moves it.
u64 inode_query_iversion(inode *inode);

// ---- Attribute changes (fs/attr.cpp) -----------------------------------------------------------

// Valid bits of an attribute change.
constexpr unsigned IA_MODE = 0x1;
constexpr unsigned IA_UID = 0x2;
constexpr unsigned IA_GID = 0x4;
constexpr unsigned IA_SIZE = 0x8;
constexpr unsigned IA_ATIME = 0x10;
constexpr unsigned IA_MTIME = 0x20;
constexpr unsigned IA_CTIME = 0x40;
constexpr unsigned IA_ATIME_SET = 0x80;
constexpr unsigned IA_MTIME_SET = 0x100;
constexpr unsigned IA_FORCE = 0x200;
constexpr unsigned IA_CTIME_SET = 0x400;
constexpr unsigned IA_KILL_SUID = 0x800;
constexpr unsigned IA_KILL_SGID = 0x1000;
constexpr unsigned IA_FILE = 0x2000;
constexpr unsigned IA_KILL_PRIV = 0x4000;
constexpr unsigned IA_OPEN = 0x8000; // a truncation by open
constexpr unsigned IA_TIMES_SET = 0x10000;
constexpr unsigned IA_TOUCH = 0x20000;
constexpr unsigned IA_DELEG = 0x40000;

// An attribute change request.  The owner and group are the ids seen through the mount; code
// without a mount (kernfs) stores global ids in the same words.
struct iattr {
    unsigned int ia_valid;
    umode_t ia_mode;
    union {
        vfsuid_t ia_vfsuid;
        kuid_t ia_uid;
    };
    union {
        vfsgid_t ia_vfsgid;
        kgid_t ia_gid;
    };
    loff_t ia_size;
    timespec64 ia_atime;
    timespec64 ia_mtime;
    timespec64 ia_ctime;
    struct file *ia_file;
};

// Cuts or extends the file of dentry to length through notify_change under the inode lock
// (waited for killably), with the time bits and the file when one is given, and removing the
// privileges a write would: 0 or a negative error.
int do_truncate(mnt_idmap *idmap, dentry *dentry, loff_t length, unsigned int time_attrs, struct file *filp);
// Truncation of the regular file at path (its rights, write access and leases checked) and of
// an open file (opened for writing; large lifts the 0x7fffffff limit of a file opened without
// O_LARGE_FILE), with the length of the calls (fs/open.cpp).
long vfs_truncate(const path *path, loff_t length);
long do_ftruncate(struct file *file, loff_t length, int large);
// Allocates, deallocates or zeroes [offset, offset + len) of the file through its fallocate
// slot after the mode and the file are checked: 0 or a negative error.
int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
// The mode and owner changes behind the chmod and chown calls, under the inode lock and with
// delegations waited for: the new permission bits (the type bits kept), and the user and
// group ids of the caller's user namespace (-1 leaves one unchanged).
int chmod_common(const path *path, umode_t mode);
int vfs_fchmod(struct file *file, umode_t mode);
int chown_common(const path *path, u32 user, u32 group);
int vfs_fchown(struct file *file, u32 user, u32 group);
// The attribute calls on a name relative to a directory descriptor, with their "at" flags.
long do_faccessat(int dfd, const char *filename, int mode, int flags);
int do_fchmodat(int dfd, const char *filename, umode_t mode, unsigned int flags);
int do_fchownat(int dfd, const char *filename, u32 user, u32 group, int flag);
// Sets the access and modification times of the file at path: two times, each possibly
// UTIME_NOW_VALUE or UTIME_OMIT_VALUE in its nanoseconds, or none for the current time
// (fs/utimes.cpp).
int vfs_utimes(const path *path, timespec64 *times);
long do_utimes(int dfd, const char *filename, timespec64 *times, int flags);
// The checks notify_change runs first: 0 or -EPERM (or inode_permission's error for IA_TOUCH).
int may_setattr(mnt_idmap *idmap, inode *inode, unsigned int ia_valid);
// Applies a change under the inode lock: 0 or a negative error; -EAGAIN with the inode
// (referenced) stored through delegated_inode when a delegation must be broken first.
int notify_change(mnt_idmap *idmap, dentry *dentry, iattr *attr, inode **delegated_inode);
// The caller's rights for the change: 0 or a negative error; may drop S_ISGID from the mode.
int setattr_prepare(mnt_idmap *idmap, dentry *dentry, iattr *attr);
// Stores the accepted owner, group, mode and times.
void setattr_copy(mnt_idmap *idmap, inode *inode, const iattr *attr);
// Whether the inode may take the size: 0, -EINVAL, -EFBIG (SIGXFSZ for the resource limit) or
// -ETXTBSY.
int inode_newsize_ok(const inode *inode, loff_t size);
unsigned setattr_should_drop_sgid(mnt_idmap *idmap, const inode *inode);
unsigned setattr_should_drop_suidgid(mnt_idmap *idmap, inode *inode);
// The default setattr slot of in-memory file systems (fs/libfs.cpp).
int simple_setattr(mnt_idmap *idmap, dentry *dentry, iattr *attr);

// Bad inodes: every operation fails with -EIO (fs/bad_inode.cpp).
void make_bad_inode(inode *inode);
bool is_bad_inode(inode *inode);

// ---- Super blocks ------------------------------------------------------------------------------

// Flags (s_flags).  The low ones are the mount call's flags.
constexpr unsigned long SBF_RDONLY = 0x1;
constexpr unsigned long SBF_NOSUID = 0x2;
constexpr unsigned long SBF_NOEXEC = 0x8;
constexpr unsigned long SBF_SYNCHRONOUS = 0x10;
constexpr unsigned long SBF_MANDLOCK = 0x40;
constexpr unsigned long SBF_DIRSYNC = 0x80;
constexpr unsigned long SBF_NOATIME = 0x400;
constexpr unsigned long SBF_NODIRATIME = 0x800;
constexpr unsigned long SBF_POSIXACL = 0x10000;
constexpr unsigned long SBF_DEAD = 0x200000;
constexpr unsigned long SBF_KERNMOUNT = 0x400000;
constexpr unsigned long SBF_I_VERSION = 0x800000;
constexpr unsigned long SBF_DYING = 0x1000000;
constexpr unsigned long SBF_LAZYTIME = 0x2000000;
constexpr unsigned long SBF_FORCE = 0x8000000;
constexpr unsigned long SBF_NOSEC = 0x10000000;
constexpr unsigned long SBF_BORN = 0x20000000;
constexpr unsigned long SBF_ACTIVE = 0x40000000;
constexpr unsigned long SBF_NOUSER = 0x80000000;

// Internal flags (s_iflags).
constexpr unsigned long SBI_NOEXEC = 0x2;
constexpr unsigned long SBI_NODEV = 0x4;
constexpr unsigned long SBI_STABLE_WRITES = 0x8;
constexpr unsigned long SBI_USERNS_VISIBLE = 0x10;
constexpr unsigned long SBI_SKIP_SYNC = 0x100;
constexpr unsigned long SBI_PERSB_BDI = 0x200;
constexpr unsigned long SBI_TS_EXPIRY_WARNED = 0x400;
constexpr unsigned long SBI_RETIRED = 0x800;
constexpr unsigned long SBI_NOUMASK = 0x1000;
constexpr unsigned long SBI_NOIDMAP = 0x2000;
constexpr unsigned long SBI_NO_DATA_INTEGRITY = 0x8000; // sync only starts writeback

// Freeze states and levels.
constexpr u16 FROZEN_NONE = 0;
constexpr u16 FROZEN_WRITES = 1;
constexpr u16 FROZEN_FAULTS = 2;
constexpr u16 FROZEN_FS = 3;
constexpr u16 FROZEN_COMPLETE = 4;
constexpr int SB_FREEZE_LEVELS = 3; // "sb_writers", "sb_pagefaults", "sb_internal"

struct sb_writers {
    u16 frozen;
    int freeze_kcount;
    int freeze_ucount;
    const void *freeze_owner;
    percpu_rw_semaphore rw_sem[SB_FREEZE_LEVELS];
};

// Slots in order; an empty one is not provided.
struct super_ops {
    inode *(*alloc_inode)(super_block *sb);
    void (*destroy_inode)(inode *);
    void (*free_inode)(inode *);
    void (*dirty_inode)(inode *, int flags);
    int (*write_inode)(inode *, writeback_control *wbc);
    int (*drop_inode)(inode *);
    void (*evict_inode)(inode *);
    void (*put_super)(super_block *);
    int (*sync_fs)(super_block *sb, int wait);
    int (*freeze_super_op)(super_block *, unsigned int who, const void *owner);
    int (*freeze_fs)(super_block *);
    int (*thaw_super_op)(super_block *, unsigned int who, const void *owner);
    int (*unfreeze_fs)(super_block *);
    int (*statfs)(dentry *, kstatfs *);
    void (*begin_forced_unmount)(super_block *);
    int (*show_options)(seq_file *, dentry *);
    int (*show_device_name)(seq_file *, dentry *);
    int (*show_path)(seq_file *, dentry *);
    int (*show_statistics)(seq_file *, dentry *);
    long (*count_fs_objects)(super_block *, shrink_control *);
    long (*scan_fs_objects)(super_block *, shrink_control *);
    int (*device_removed)(super_block *, bool surprise);
    void (*shutdown)(super_block *sb);
    // Receives each error report of the instance (fs/fserror.cpp).
    void (*report_error)(const fserror_event *event);
};

// Slots in order; called by the file-handle code.
struct export_ops {
    int (*encode_fh)(inode *, u32 *fh, int *max_len, inode *parent);
    dentry *(*fh_to_dentry)(super_block *sb, fid *fid, int fh_len, int fh_type);
    dentry *(*fh_to_parent)(super_block *sb, fid *fid, int fh_len, int fh_type);
    int (*get_name)(dentry *parent, char *name, dentry *child);
    dentry *(*get_parent)(dentry *child);
    int (*commit_metadata)(inode *inode);
    void (*slot_6)();
    void (*slot_7)();
    void (*slot_8)();
    int (*permission)(handle_to_path_ctx *ctx, unsigned int oflags);
    struct file *(*open)(const path *path, unsigned int flags);
    void (*slot_11)();
};

struct super_block {
    list_head s_list;      // on super_block_list, in creation order
    u32 s_dev;
    u8 s_blocksize_bits;
    unsigned long s_blocksize;
    s64 s_maxbytes;
    struct fs_type *s_type;
    const super_ops *s_op;
    const void *dq_op;  // quotas are not supported: always NULL
    const void *s_qcop;
    const export_ops *s_export_op;
    unsigned long s_flags;
    unsigned long s_iflags;
    unsigned long s_magic;
    dentry *s_root;
    rwsem s_umount;
    int s_count;      // passive references, under sb_list_lock
    atomic_t s_active; // active references
    const xattr_handler *const *s_xattr;
    hlist_head s_roots; // disconnected roots of file handles
    list_head s_mounts;
    block_device *s_bdev;
    struct file *s_bdev_file;
    backing_dev_info *s_bdi;
    hlist_node s_instances; // on the type's list
    struct {
        rwsem dqio_sem;
    } s_dquot;
    sb_writers s_writers;
    void *s_fs_info;
    u32 s_time_gran;
    s64 s_time_min;
    s64 s_time_max;
    u32 s_fsnotify_mask;
    fsnotify_sb_info *s_fsnotify_info; // NULL until an object of the instance is watched
    char s_id[32];
    u8 s_uuid[16];
    u8 s_uuid_len;
    unsigned int s_max_links;
    unsigned int s_d_flags;
    mutex s_vfs_rename_mutex;
    const char *s_subtype;
    const dentry_ops *s_d_op;
    shrinker *s_shrink;
    atomic_t s_remove_count; // inodes with no links still in memory
    int s_readonly_remount;
    errseq_t s_wb_err;
    workqueue *s_dio_done_wq;
    hlist_head s_pins;
    user_namespace *s_user_ns;
    list_lru s_dentry_lru;
    list_lru s_inode_lru;
    rcu_head rcu;
    work_item destroy_work;
    mutex s_sync_lock;
    spinlock_t s_inode_list_lock;
    list_head s_inodes;
    spinlock_t s_inode_wblist_lock;
    list_head s_inodes_wb;
    unsigned int s_min_writeback_pages;
    atomic_t s_pending_errors; // error reports in flight, plus 1 while reports are accepted
    char s_sysfs_name[32];     // the instance's name under /sys/fs/<type>/, empty for none
};

// sb_list_lock guards super_block_list, every type's instance list, passive counts and the
// block-device fields of super blocks.
extern spinlock_t sb_list_lock;
extern list_head super_block_list;
extern const super_ops default_super_ops;

// Creation and sharing.
super_block *alloc_super(struct fs_type *type, int flags, user_namespace *user_ns);
super_block *sget_fc(fs_context *fc, int (*test)(super_block *, fs_context *), int (*set)(super_block *, fs_context *));
super_block *sget(struct fs_type *type, int (*test)(super_block *, void *), int (*set)(super_block *, void *),
                  int flags, void *data);
super_block *sget_dev(fs_context *fc, u32 dev);
int vfs_get_super(fs_context *fc, int (*test)(super_block *, fs_context *),
                  int (*fill_super)(super_block *sb, fs_context *fc));
int get_tree_nodev(fs_context *fc, int (*fill_super)(super_block *sb, fs_context *fc));
int get_tree_single(fs_context *fc, int (*fill_super)(super_block *sb, fs_context *fc));
int get_tree_keyed(fs_context *fc, int (*fill_super)(super_block *sb, fs_context *fc), void *key);
constexpr unsigned GET_TREE_BDEV_QUIET_LOOKUP = 0x1;
int get_tree_bdev_flags(fs_context *fc, int (*fill_super)(super_block *sb, fs_context *fc), unsigned int flags);
int get_tree_bdev(fs_context *fc, int (*fill_super)(super_block *sb, fs_context *fc));
int setup_bdev_super(super_block *sb, int sb_flags, fs_context *fc);
int vfs_get_tree(fs_context *fc);
int set_anon_super(super_block *s, void *data);
int set_anon_super_fc(super_block *s, fs_context *fc);
int get_anon_bdev(u32 *p);
void free_anon_bdev(u32 dev);
bool mount_capable(fs_context *fc);

// Locking and references.
bool super_lock(super_block *sb, bool excl);
bool super_trylock_shared(super_block *sb);
void super_unlock(super_block *sb, bool excl);
inline void super_unlock_excl(super_block *sb) { super_unlock(sb, true); }
inline void super_unlock_shared(super_block *sb) { super_unlock(sb, false); }
bool grab_super(super_block *sb);
bool get_active_super(super_block *sb);
void put_super(super_block *sb);
void __put_super(super_block *sb);
void deactivate_super(super_block *sb);
void deactivate_locked_super(super_block *sb);
void drop_super(super_block *sb);
void drop_super_exclusive(super_block *sb);
super_block *user_get_super(u32 dev, bool excl);
void super_wake(super_block *sb, unsigned int flag);

// Level-1 freeze protection ("sb_writers") around a modification: waits while the file system
// is frozen for writing.
__always_inline void sb_start_write(super_block *sb) { percpu_down_read(&sb->s_writers.rw_sem[0]); }
__always_inline void sb_end_write(super_block *sb) { percpu_up_read(&sb->s_writers.rw_sem[0]); }
// The same without waiting: false while the file system is frozen for writing.
inline bool sb_start_write_trylock(super_block *sb) { return percpu_down_read_trylock(&sb->s_writers.rw_sem[0]); }
// Level-2 freeze protection ("sb_pagefaults") around a write fault on a shared mapping.
inline void sb_start_pagefault(super_block *sb) { percpu_down_read(&sb->s_writers.rw_sem[1]); }
inline void sb_end_pagefault(super_block *sb) { percpu_up_read(&sb->s_writers.rw_sem[1]); }
// Level-3 freeze protection ("sb_internal") around a file system's own changes.
inline void sb_start_intwrite(super_block *sb) { percpu_down_read(&sb->s_writers.rw_sem[2]); }
inline void sb_end_intwrite(super_block *sb) { percpu_up_read(&sb->s_writers.rw_sem[2]); }
// The write hold of a regular file's super block around a change of its data: a freezer
// waiting for writing waits for it.  In line, as the freeze protection's own fast paths: they
// are shorter than a call.
__always_inline void file_start_write(struct file *file)
{
    if (S_ISREG(file->f_inode->i_mode))
        sb_start_write(file->f_inode->i_sb);
}
__always_inline void file_end_write(struct file *file)
{
    if (S_ISREG(file->f_inode->i_mode))
        sb_end_write(file->f_inode->i_sb);
}

// /sys/fs, made at the mount tree's start-up; file systems put their objects under it.
extern struct kobject *fs_kobj;

// Shutdown.
void generic_shutdown_super(super_block *sb);
void kill_anon_super(super_block *sb);
void kill_block_super(super_block *sb);
void kill_super_notify(super_block *sb);
void retire_super(super_block *sb);

// Walks over all instances.
constexpr unsigned WALK_EXCL = 0x1;
constexpr unsigned WALK_UNLOCKED = 0x2;
constexpr unsigned WALK_REVERSE = 0x4;
void __iterate_supers(void (*f)(super_block *, void *), void *arg, unsigned flags);
inline void iterate_supers(void (*f)(super_block *, void *), void *arg) { __iterate_supers(f, arg, 0); }
void iterate_supers_type(struct fs_type *type, void (*f)(super_block *, void *), void *arg);

// Error reports of an instance: accepted from fserror_mount until fserror_unmount, which waits
// for those in flight (fs/fserror.cpp).
void fserror_mount(super_block *sb);
void fserror_unmount(super_block *sb);

// Freezing an instance for a holder: FREEZE_BY_KERNEL or FREEZE_BY_USER, with FREEZE_NESTED
// (another freeze by the same kind of holder only counts it) or FREEZE_EXCLUSIVE (a kernel
// freeze recorded with its owner) (fs/super.cpp).  0 or a negative error; thawing the last
// holder returns the instance to FROZEN_NONE.
constexpr unsigned int FREEZE_BY_KERNEL = 0x1;
constexpr unsigned int FREEZE_BY_USER = 0x2;
constexpr unsigned int FREEZE_NESTED = 0x4;
constexpr unsigned int FREEZE_EXCLUSIVE = 0x8;
int freeze_super(super_block *sb, unsigned int who, const void *owner);
int thaw_super(super_block *sb, unsigned int who, const void *owner);
// thaw_super with the lock already held exclusively; it always releases it.
int thaw_super_locked(super_block *sb, unsigned int who, const void *owner);
// Counts one holder of who's kind: the new total of holders.
int freeze_inc(super_block *sb, unsigned int who);
// Releases the write side of the protection levels level .. 1, highest first.
void sb_freeze_unlock(super_block *sb, int level);
// System suspend: freezes every instance that can be frozen, only those whose type has
// FS_POWER_FREEZE unless freeze_all, as an exclusive kernel holder with the suspend's owner
// token; the thaw drops exactly those holders.  Errors are ignored.
void filesystems_freeze(bool freeze_all);
void filesystems_thaw();
// Queue on the system workqueue the forced read-only remount of every writable instance on a
// block device, or the thaw of every instance and its device ("Emergency Remount complete",
// "Emergency Thaw complete"); nothing happens when the work item cannot be allocated.
void emergency_remount();
void emergency_thaw_all();
// The holder operations of a block device opened for a super block (its holder).
struct blk_holder_ops;
extern const blk_holder_ops super_holder_ops;
// Writes back the instance's dirty inodes and asks it to sync, without and then with waiting;
// nothing for a read-only one; the first error (fs/sync.cpp).
int sync_filesystem(super_block *sb);
// Syncs the byte range [start, end] of the file through its fsync slot (data only with
// datasync, else its lazily kept time stamps first): 0, -EINVAL without the slot, or its error.
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync);
inline int vfs_fsync(struct file *file, int datasync) { return vfs_fsync_range(file, 0, 0x7fffffffffffffffLL, datasync); }
// Writes and waits on a byte range of the file's pages as the flags of sync_file_range ask.
int sync_file_range(struct file *file, loff_t offset, loff_t nbytes, unsigned int flags);
// Writes everything back: the flushers woken, every writable instance's inodes, its sync slot
// without and then with waiting, and the block devices.
void ksys_sync();
// The same from any context, on the system workqueue, without waiting for it.
void emergency_sync();

// Other.
int super_setup_bdi(super_block *sb);
__printf(2, 3) int super_setup_bdi_name(super_block *sb, const char *fmt, ...);
int sb_init_dio_done_wq(super_block *sb);

// ---- File-system types -------------------------------------------------------------------------

// Type flags.
constexpr int FS_REQUIRES_DEV = 0x1;
constexpr int FS_HAS_SUBTYPE = 0x4;
constexpr int FS_USERNS_MOUNT = 0x8;
constexpr int FS_DISALLOW_NOTIFY_PERM = 0x10; // no permission-type file notifications
constexpr int FS_ALLOW_IDMAP = 0x20;
constexpr int FS_MGTIME = 0x40;
constexpr int FS_LBS = 0x80;
constexpr int FS_POWER_FREEZE = 0x100;
constexpr int FS_RENAME_DOES_D_MOVE = 0x8000;

// One per file system, static, registered at start-up and never freed.
struct fs_type {
    const char *name; // without '.'
    int fs_flags;
    int (*init_fs_context)(fs_context *);
    const fs_param_spec *parameters;
    void (*kill_sb)(super_block *);
    module *owner;
    fs_type *next;        // in the registration list
    hlist_head fs_supers; // the type's super blocks
};

int register_filesystem(fs_type *fs);
int unregister_filesystem(fs_type *fs);
// The type of that name with a module reference held (put_filesystem drops it), or null.  A name
// with a '.' finds the part before it, and only for a type with FS_HAS_SUBTYPE.
fs_type *get_fs_type(const char *name);
fs_type *get_filesystem(fs_type *fs);
void put_filesystem(fs_type *fs);
// The show routine of /proc/filesystems: "%s\t%s\n", "nodev" or nothing, and the name.
int filesystems_proc_show(seq_file *m, void *v);
// Start-up (device level): /proc/filesystems.
int proc_filesystems_init();

// An inode's owner and group as seen through a mount's id mapping (mnt_idmapping.h), in line:
// the path walk and stat ask for them at every step.
__always_inline vfsuid_t i_uid_into_vfsuid(mnt_idmap *idmap, const inode *inode)
{
    return make_vfsuid(idmap, inode->i_sb->s_user_ns, inode->i_uid);
}
__always_inline vfsgid_t i_gid_into_vfsgid(mnt_idmap *idmap, const inode *inode)
{
    return make_vfsgid(idmap, inode->i_sb->s_user_ns, inode->i_gid);
}

} // namespace vorel
