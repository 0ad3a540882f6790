// Descriptor tables (fs/file.cpp): a process's map from descriptors to open files, an array of
// file pointers with an open bitmap, a close-on-exec bitmap and a bitmap of full open words.
// Lookups run under RCU without a lock; allocation, installation and closing take the lock.
#pragma once

#include <vorel/atomic.h>
#include <vorel/file.h>
#include <vorel/rcupdate.h>
#include <vorel/spinlock.h>
#include <vorel/wait.h>

namespace vorel {

struct kmem_cache;

constexpr unsigned int NR_OPEN_DEFAULT = 32;
constexpr unsigned int BITS_PER_FDWORD = 32;

extern kmem_cache *files_cachep;

struct fdtable {
    unsigned int max_fds; // a multiple of 32
    struct file **fd;     // NULL = free or reserved
    unsigned long *close_on_exec;
    unsigned long *open_fds;
    unsigned long *full_fds_bits;
    rcu_head rcu;
};

struct files_struct {
    atomic_t count;
    bool resize_in_progress;
    wait_queue_head resize_wait;
    fdtable *fdt; // RCU
    fdtable fdtab;
    unsigned int next_fd; // no descriptor below it is free
    spinlock_t file_lock;
    unsigned long close_on_exec_init[1];
    unsigned long open_fds_init[1];
    unsigned long full_fds_bits_init[1];
    struct file *fd_array[NR_OPEN_DEFAULT];
};

// The descriptor table of the first task.
extern files_struct init_files;

inline fdtable *files_fdtable(files_struct *files) { return rcu_dereference(files->fdt); }

// The file at fd without a reference: the caller holds the lock or an RCU read section.
struct file *files_lookup_fd_raw(files_struct *files, unsigned int fd);

// fd clamped to the table without a branch: 0 when it is out of range (the caller has checked).
inline unsigned int fd_index_nospec(unsigned int fd, unsigned int size)
{
    unsigned int mask = unsigned(-(int)(fd < size));
    return fd & mask;
}

// Whether fdget_pos takes the file's position lock: for a file with atomic positions that has
// more than one reference, or whose operations iterate a directory.
inline bool file_needs_f_pos_lock(struct file *file)
{
    if (!(file->f_mode & FMODE_ATOMIC_POS))
        return false;
    if (file_ref_count(&file->f_ref) > 1)
        return true;
    return file->f_op && file->f_op->iterate;
}
// files_lookup_fd_raw in line, for the look-ups every read and write makes.
__always_inline struct file *files_lookup_fd_raw_inline(files_struct *files, unsigned int fd)
{
    fdtable *fdt = rcu_dereference(files->fdt);
    if (unlikely(fd >= fdt->max_fds))
        return nullptr;
    return rcu_dereference(fdt->fd[fd_index_nospec(fd, fdt->max_fds)]);
}
// fdget_pos's last step: the file's position lock taken (and the descriptor marked for its
// release) when the file needs it.
__always_inline fd fdget_pos_locked(fd f)
{
    struct file *file = fd_file(f);
    if (file && unlikely(file_needs_f_pos_lock(file))) {
        f.word |= FDPUT_POS_UNLOCK;
        mutex_lock(&file->f_pos_lock);
    }
    return f;
}
inline struct file *files_lookup_fd_locked(files_struct *files, unsigned int fd)
{
    return files_lookup_fd_raw(files, fd);
}

int alloc_fd(unsigned int start, unsigned int end, unsigned int flags);
int __get_unused_fd_flags(unsigned int flags, unsigned long nofile);
int get_unused_fd_flags(unsigned int flags);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, struct file *file);

int close_fd(unsigned int fd);
struct file *file_close_fd(unsigned int fd);
struct file *file_close_fd_locked(files_struct *files, unsigned int fd);

void set_close_on_exec(unsigned int fd, int flag);
bool get_close_on_exec(unsigned int fd);

void do_close_on_exec(files_struct *files);
// A copy of old with a reference on every file; hole {first, last} (or NULL) is a range about
// to be closed, below which the copy is sized.  An error pointer on failure.
struct close_range_hole {
    unsigned int first, last;
};
files_struct *dup_fd(files_struct *old, const close_range_hole *hole);
void put_files_struct(files_struct *files);
void exit_files(task_struct *tsk);
// The fork step: share with CLONE_SHARE_FILES, else copy; none for a task without a table.
int copy_files(u64 clone_flags, task_struct *tsk, int no_files);

int receive_fd(struct file *file, int *ufd, unsigned int o_flags);
int receive_fd_replace(int new_fd, struct file *file, unsigned int o_flags);
int replace_fd(unsigned int fd, struct file *file, unsigned int flags);
int iterate_fd(files_struct *files, unsigned int n, int (*f)(const void *, struct file *, unsigned int),
               const void *p);

} // namespace vorel
