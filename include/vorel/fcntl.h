// The control calls of descriptors and open files (fs/fcntl.cpp): the fcntl dispatcher, the owner
// record of a file (who receives SIGIO and SIGURG, with which signal), the signal-permission
// rule, and the asynchronous-notification lists through which drivers deliver SIGIO.
#pragma once

#include <vorel/fs.h>
#include <vorel/pid.h>
#include <vorel/rcupdate.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>
#include <vorel/uidgid.h>
#include <uapi/vorel/fcntl.h>

namespace vorel {

struct pt_regs;
struct task_struct;
struct kmem_cache;

// The owner record of a file: attached on demand with a compare-and-exchange, freed at the
// file's final release.  The lock guards pid, type and the ids (it takes interrupts off, since
// send_sigio runs from interrupt context; it takes no storage on this build).
struct fown_struct {
    struct file *file;
    rwlock_t lock;
    ::vorel::pid *pid;  // counted reference, or null: no owner
    ::vorel::pid_type pid_type; // PIDKIND_PID, PIDKIND_TGID or PIDKIND_PGID
    kuid_t uid, euid;   // of the task that set the owner
    int signum;         // 0: plain SIGIO
};

// One subscriber of an asynchronous-notification list (cache "fasync_cache").  Readers walk a
// list under RCU; insertions and removals hold fasync_lock and the file's lock; a removed entry
// has its file cleared first and is freed after a grace period.
constexpr int FASYNC_MAGIC = 0x4601;
struct fasync_struct {
    int magic;
    int fa_fd;
    fasync_struct *fa_next;
    struct file *fa_file; // null once removed
    rcu_head fa_rcu;
    rwlock_t fa_lock;     // guards fa_file and fa_fd (no storage on this build)
};
extern kmem_cache *fasync_cache;
// The open files' own lock: guards changes of a file's mode word and flags (no storage on this
// one-processor build).
extern spinlock_t file_f_lock;
// Creates the cache at start-up.
int fasync_init();

// The reason codes of a SIGIO (the signal's code) and the poll bits each puts in its band.
constexpr int POLL_IN = 1;
constexpr int POLL_OUT = 2;
constexpr int POLL_MSG = 3;
constexpr int POLL_ERR = 4;
constexpr int POLL_PRI = 5;
constexpr int POLL_HUP = 6;

// The changeable open flags of F_SETFL: O_APPEND, O_NONBLOCK, O_DIRECT_IO and O_NO_ATIME.
constexpr unsigned int SETFL_MASK = 0x60c00;

// 0, or -ENOMEM.
int file_f_owner_allocate(struct file *file);
// Records pid (or none) as the owner of type when force is set or no owner is recorded; the
// file must have an owner record.
void __f_setown(struct file *file, ::vorel::pid *pid, pid_type type, int force);
// who > 0: a process, who < 0: the process group -who, 0: no owner.  0, -EINVAL (INT_MIN),
// -ESRCH (no such pid) or -ENOMEM.
int f_setown(struct file *file, int who, int force);
void f_delown(struct file *file);
// The owner's number in the caller's namespace, negative for a process group; 0 without one.
int f_getown(struct file *file);
void file_f_owner_release(struct file *file);

// The signal-permission rule: the owner may signal the task.
bool sigio_perm(task_struct *p, const fown_struct *fown);
void send_sigio(fown_struct *fown, int fd, int reason);
// 1 when the file has an owner pid, else 0.
int send_sigurg(struct file *file);

// Adds (on != 0) or removes the file's entry of the list: 1 when one was added or removed, 0
// when an existing entry was only updated or none was there, -ENOMEM.
int fasync_helper(int fd, struct file *filp, int on, fasync_struct **fapp);
// Signals every subscriber of the list with the reason.
void kill_fasync(fasync_struct **fp, int sig, int reason);
fasync_struct *fasync_alloc();
void fasync_free(fasync_struct *entry);
// The existing entry of the file, or null when new_entry was linked.
fasync_struct *fasync_insert_entry(int fd, struct file *filp, fasync_struct **fapp, fasync_struct *new_entry);
int fasync_remove_entry(struct file *filp, fasync_struct **fapp);

// The lowest free descriptor at or above from sharing the file, with a new reference.
int f_dupfd(unsigned int from, struct file *file, unsigned flags);
long do_fcntl(int fd, unsigned int cmd, unsigned long arg, struct file *filp);

long sys_fcntl(const pt_regs *regs);
long sys_fcntl64(const pt_regs *regs);


} // namespace vorel
