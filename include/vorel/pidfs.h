// The pid file system's record of pids (fs/pidfs.cpp): every registered pid has a 64-bit inode
// number that is never reused, kept in a hash table keyed by it; a pid reaped without any
// pidfd is marked dead.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct pid;
struct task_struct;

// Start-up: the inode-number table.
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
// Records the exit of a task being released: a thread pid without attribute record is marked
// dead.
void pidfs_exit(task_struct *task);

} // namespace vorel
