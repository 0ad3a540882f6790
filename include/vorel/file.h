// Open files: allocation, the reference count and the final release (fs/file_table.cpp), the
// descriptor lookups and handles (fs/file.cpp), and opening and closing (fs/open.cpp).
#pragma once

#include <vorel/atomic.h>
#include <vorel/compiler.h>
#include <vorel/fs.h>
#include <vorel/sysctl.h>
#include <vorel/types.h>
#include <uapi/vorel/fcntl.h>

namespace vorel {

struct cred;
struct filename;
struct files_struct;
struct task_struct;
struct vfsmount;

// ---- The reference count --------------------------------------------------------------------

// Stored values from 0x80000000 up are not counts.
constexpr u32 FILE_REF_ONEREF = 0x00000000;
constexpr u32 FILE_REF_MAXREF = 0x7fffffff;
constexpr u32 FILE_REF_SATURATED = 0xa0000000;
constexpr u32 FILE_REF_RELEASED = 0xc0000000;
constexpr u32 FILE_REF_DEAD = 0xe0000000;
constexpr u32 FILE_REF_NOREF = 0xffffffff;

inline void file_ref_init(file_ref_t *ref, u32 cnt) { atomic_set(&ref->refcnt, int(cnt - 1)); }
// The number of references: 0 for every released value.
inline unsigned long file_ref_count(const file_ref_t *ref)
{
    u32 c = u32(atomic_read(&ref->refcnt));
    return c >= FILE_REF_RELEASED ? 0 : c + 1UL;
}
// An increment that fails on a released or dead file (lookups).
bool file_ref_get(file_ref_t *ref);
// An increment the caller knows to be safe; warns on a released file.
void file_ref_inc(file_ref_t *ref);
// A decrement; true when the caller owns the final release.
bool file_ref_put(file_ref_t *ref);
// One compare-and-exchange from one reference to dead; else the ordinary decrement.
bool file_ref_put_close(file_ref_t *ref);

inline struct file *get_file(struct file *f)
{
    file_ref_inc(&f->f_ref);
    return f;
}
// A reference on the file *location names; NULL when it is empty.
struct file *get_file_rcu(struct file **location);
// One attempt inside an RCU read section: the file or NULL.
struct file *get_file_active(struct file **location);

// ---- Allocation and release -----------------------------------------------------------------

struct file *alloc_empty_file(int flags, const cred *cred);
struct file *alloc_empty_file_noaccount(int flags, const cred *cred);
struct file *alloc_empty_backing_file(int flags, const cred *cred);
path *backing_file_user_path(struct file *f);
// The path a user sees for the file: a backing file's user path, else the file's own.
inline const path *file_user_path(struct file *f)
{
    return (f->f_mode & FMODE_BACKING) ? backing_file_user_path(f) : &f->f_path;
}
void backing_file_set_user_path(struct file *f, const path *path);
struct file *alloc_file_pseudo(inode *inode, vfsmount *mnt, const char *name, int flags, const file_ops *fops);
struct file *alloc_file_pseudo_noaccount(inode *inode, vfsmount *mnt, const char *name, int flags,
                                         const file_ops *fops);
struct file *alloc_file_clone(struct file *base, int flags, const file_ops *fops);

void fput(struct file *file);
// The rest of an fput whose decrement, made with preemption disabled, left a negative count
// (the last reference gone, or one of the special values): the count settled, preemption
// enabled again, and the file released when that was its last reference.
void fput_dec_slow(struct file *file, int cnt);
void fput_close(struct file *file);
void fput_close_sync(struct file *file);
void __fput_sync(struct file *file);
void flush_delayed_fput();

unsigned long get_max_files();
// The allocated files (the exact count; a negative sum reads as 0).
unsigned long get_nr_files();
void files_init();
void files_maxfiles_init();

// fs.file-nr, fs.file-max and fs.nr_open, as the "fs" sysctl table holds them.
struct files_stat_struct {
    unsigned long nr_files;
    unsigned long nr_free_files;
    unsigned long max_files;
};
extern files_stat_struct files_stat;
extern unsigned int sysctl_nr_open;
proc_handler_t proc_nr_files;
extern const ctl_table fs_stat_sysctls[];
constexpr unsigned int fs_stat_sysctls_size = 3;

// ---- Descriptor lookups and handles ---------------------------------------------------------

struct file *fget(unsigned int fd);
struct file *fget_raw(unsigned int fd);
struct file *fget_task(task_struct *task, unsigned int fd);
struct file *fget_task_next(task_struct *task, unsigned int *fd);

constexpr unsigned long FDPUT_FPUT = 1;
constexpr unsigned long FDPUT_POS_UNLOCK = 2;

// A descriptor handle: the file pointer with the two flag bits.
struct fd {
    unsigned long word;
};
inline struct file *fd_file(fd f) { return reinterpret_cast<struct file *>(f.word & ~3UL); }
inline bool fd_empty(fd f) { return f.word <= 3; }
inline void fdput(fd f)
{
    if (f.word & FDPUT_FPUT)
        fput(fd_file(f));
}
fd fdget(unsigned int fd);
fd fdget_raw(unsigned int fd);
fd fdget_pos(unsigned int fd);
void fdput_pos(fd f);
bool file_seek_cur_needs_f_lock(struct file *file);

// ---- Opening and closing --------------------------------------------------------------------

// The openat2 record and the open flags as the user header gives them (this processor's
// values); the record is read as the caller's byte order, big-endian on the console.
static_assert(sizeof(open_how) == 24 && OPEN_HOW_SIZE_VER0 == 24);
static_assert(offsetof(open_how, mode) == 8 && offsetof(open_how, resolve) == 16);
static_assert(O_CREAT == 0x40 && O_EXCL == 0x80 && O_NOCTTY == 0x100 && O_TRUNC == 0x200 && O_APPEND == 0x400);
static_assert(O_NONBLOCK == 0x800 && O_DSYNC == 0x1000 && O_ASYNC_IO == 0x2000 && O_DIRECTORY == 0x4000);
static_assert(O_NOFOLLOW == 0x8000 && O_LARGE_FILE == 0x10000 && O_DIRECT_IO == 0x20000 && O_NO_ATIME == 0x40000);
static_assert(O_CLOEXEC == 0x80000 && O_SYNC_FULL == 0x100000 && O_PATH_ONLY == 0x200000 && O_TEMP_FILE == 0x400000);
static_assert(RESOLVE_SAME_MOUNT == 0x1 && RESOLVE_NO_MAGIC_LINKS == 0x2 && RESOLVE_NO_LINKS == 0x4);
static_assert(RESOLVE_BENEATH_DIR == 0x8 && RESOLVE_IN_ROOT_DIR == 0x10 && RESOLVE_CACHED_ONLY == 0x20);
static_assert(CLOSE_RANGE_UNSHARE == 0x2 && CLOSE_RANGE_CLOEXEC == 0x4);
constexpr u64 VALID_RESOLVE_FLAGS = 0x3f;

// Internal only: open for execution.
constexpr int O_EXEC_OPEN = 0x20;
constexpr unsigned int VALID_OPEN_FLAGS = 0x7fffc3;
constexpr unsigned int O_PATH_FLAGS = 0x28c000;

// The internal open request made by build_open_flags.
struct open_flags {
    int open_flag;
    umode_t mode;
    int acc_mode;
    int intent;
    int lookup_flags;
};

open_how build_open_how(int flags, umode_t mode);
int build_open_flags(const open_how *how, open_flags *op);
long do_sys_openat2(int dfd, const char *filename, open_how *how);
long do_sys_open(int dfd, const char *filename, int flags, umode_t mode);

struct file *file_open_name(filename *name, int flags, umode_t mode);
struct file *filp_open(const char *filename, int flags, umode_t mode);
struct file *file_open_root(const path *root, const char *filename, int flags, umode_t mode);
int vfs_open(const path *path, struct file *file);
struct file *dentry_open(const path *path, int flags, const cred *cred);
struct file *dentry_open_nonotify(const path *path, int flags, const cred *cred);
struct file *kernel_file_open(const path *path, int flags, const cred *cred);
int finish_open(struct file *file, dentry *dentry, int (*open)(inode *, struct file *));
int finish_no_open(struct file *file, dentry *dentry);
int get_write_access(inode *inode);
// Drops what an open file holds for its access: a reader's count, or a writer's write access
// to the inode and its mount.
void put_file_access(struct file *file);
void put_write_access(inode *inode);
// Writers refused while the file is a running executable image: the inode's writer count goes
// one lower per denial, unless the file is open for writing (-ETXTBSY).  Allowing gives one
// denial back.
int exe_file_deny_write_access(struct file *file);
void exe_file_allow_write_access(struct file *file);
int filp_flush(struct file *filp, fl_owner_t id);
int filp_close(struct file *filp, fl_owner_t id);

// The path walk's open of a name (fs/namei.cpp): the open file or an error pointer.
struct file *do_file_open(int dfd, filename *name, const open_flags *op);
struct file *do_file_open_root(const path *root, const char *name, const open_flags *op);

// Hooks of the close and release paths, each owned by its own subsystem.
void locks_remove_posix(struct file *filp, fl_owner_t owner);
void locks_remove_file(struct file *filp);
void dnotify_flush(struct file *filp, fl_owner_t id);
void eventpoll_release_file(struct file *file);
void file_f_owner_release(struct file *file);
int break_lease(inode *inode, unsigned int mode);
void tty_vhangup_self();
void cdev_put(cdev *p);

// ---- System calls ---------------------------------------------------------------------------

struct pt_regs;
long sys_open(const pt_regs *regs);
long sys_close(const pt_regs *regs);
long sys_creat(const pt_regs *regs);
long sys_vhangup(const pt_regs *regs);
long sys_openat(const pt_regs *regs);
long sys_openat2(const pt_regs *regs);
long sys_dup(const pt_regs *regs);
long sys_dup2(const pt_regs *regs);
long sys_dup3(const pt_regs *regs);
long sys_close_range(const pt_regs *regs);

long ksys_open(const char *filename, int flags, umode_t mode);
long ksys_openat(int dfd, const char *filename, int flags, umode_t mode);
long ksys_openat2(int dfd, const char *filename, const open_how *uhow, size_t usize);
long ksys_creat(const char *filename, umode_t mode);
long ksys_close(unsigned int fd);
long ksys_vhangup();
long ksys_dup(unsigned int fildes);
long ksys_dup2(unsigned int oldfd, unsigned int newfd);
long ksys_dup3(unsigned int oldfd, unsigned int newfd, int flags);
long ksys_close_range(unsigned int fd, unsigned int max_fd, unsigned int flags);

} // namespace vorel
