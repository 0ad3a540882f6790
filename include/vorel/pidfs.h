// The pid file system (fs/pidfs.cpp): the files behind pidfds.  Every registered pid has a
// 64-bit inode number that is never reused, kept in a hash table keyed by it; a pid reaped
// without any pidfd is marked dead.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct file;
struct path;
struct pid;
struct pt_regs;
struct task_struct;

// The request flag of a pidfd made before its pid is attached to its task (dropped from the file).
constexpr unsigned int PIDFD_STALE = 0x1000;

// Start-up: the inode-number table, the attribute cache and the internal mount.
void pidfs_init();
// A fresh pid: no inode number, no attribute record, no stashed dentry.
void pidfs_prepare_pid(pid *p);
// Gives the pid its inode number and enters it in the table: 0 or an error (the number is 0
// again on failure).
int pidfs_add_pid(pid *p);
// Takes a registered pid out of the table.
void pidfs_remove_pid(pid *p);
// Frees what the pid file system keeps for the pid.
void pidfs_free_pid(pid *p);
// Records the exit of a task being released: the exit code and control group of a pid with a
// pidfd, the dead mark on one without.
void pidfs_exit(task_struct *task);
// Records a core dump of the pid's process: the dumpable mode, the signal and its code.
void pidfs_coredump(pid *p, int dumpable, int signo, int code);
// Gives the pid its pidfs record: 0, -ESRCH once the pid is gone, or -ENOMEM.
int pidfs_register_pid(pid *p);
// A pidfd file for the pid (the pid gets a reference of its own): opened read-write with the
// flags less the stale flag, keeping the thread and kill-on-close flags; or an error pointer.
struct file *pidfs_alloc_file(pid *p, unsigned int flags);
// The pid of a pidfd file, or -EBADF for any other file.
pid *pidfd_pid(const struct file *file);
// The root of the internal mount, referenced.
void pidfs_get_root(path *p);

// Pidfds (kernel/pid.cpp): a reserved close-on-exec descriptor and an opened pidfd for the pid,
// or an error (-ESRCH, -ENOENT, the descriptor's or the file's); the caller installs it.
int pidfd_prepare(pid *p, unsigned int flags, struct file **ret_file);
// The pid behind a descriptor, referenced, and the file's flags.
pid *pidfd_get_pid(unsigned int fd, unsigned int *flags);
long sys_pidfd_open(const pt_regs *regs);
long sys_pidfd_getfd(const pt_regs *regs);

} // namespace vorel
