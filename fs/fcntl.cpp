// The control calls of descriptors and open files: the fcntl dispatcher and F_SETFL, the owner
// record of a file and the SIGIO/SIGURG it steers, and the asynchronous-notification lists.
#include <asm/ptrace.h>
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/filelock.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/init.h>
#include <vorel/memfd.h>
#include <vorel/mount.h>
#include <vorel/pipe_fs_i.h>
#include <vorel/thread_info.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/syscalls.h>
#include <vorel/task.h>
#include <vorel/uaccess.h>
#include <uapi/vorel/poll.h>

#include "internal.h"

namespace vorel {

// ---- The owner record ------------------------------------------------------------------------

int file_f_owner_allocate(struct file *file)
{
    // f_setown, f_setown_ex and f_set_signal call this before storing into the record. An existing
    // record is kept, and a repeated call returns 0 without allocating.
    if (READ_ONCE(file->f_owner))
        return 0;
    auto *f_owner = static_cast<fown_struct *>(kzalloc(sizeof(fown_struct), GFP_KERNEL_ACCOUNT));
    if (!f_owner)
        return -ENOMEM;
    // The record is completed before cmpxchg makes it reachable, since others read f_owner without
    // a lock and may use it at once. Zeroed memory already gives it no pid and signal number 0.
    rwlock_init(&f_owner->lock);
    f_owner->file = file;
    f_owner->pid_type = PIDKIND_TGID;
    // Another caller may have attached one meanwhile: keep that one.
    if (cmpxchg(&file->f_owner, static_cast<fown_struct *>(nullptr), f_owner))
        kfree(f_owner);
    return 0;
}

// No lock is taken and the record is freed at once, so the caller must ensure that nobody can
// still reach it through the file.
void file_f_owner_release(struct file *file)
{
    fown_struct *f_owner = file->f_owner;
    if (f_owner) {
        put_pid(f_owner->pid);
        kfree(f_owner);
    }
    file->f_owner = nullptr;
}

void __f_setown(struct file *filp, ::vorel::pid *pid, pid_type type, int force)
{
    fown_struct *f_owner = READ_ONCE(filp->f_owner);
    if (WARN_ON_ONCE(!f_owner))
        return;
    unsigned long flags;
    write_lock_irqsave(&f_owner->lock, flags);
    // Without force an owner already set stays, so the first caller wins. The old pid reference is
    // dropped and one on the new pid is taken, which the record holds until the next change or its
    // release.
    if (force || !f_owner->pid) {
        put_pid(f_owner->pid);
        f_owner->pid = get_pid(pid);
        f_owner->pid_type = type;
        // The setter's ids are saved because the signal is sent later, when the current task may
        // be unrelated; sigio_perm checks these saved ids. Clearing the owner leaves the old ids
        // behind, but the senders test the pid first and do not get to them.
        if (pid) {
            const cred *c = current_cred();
            f_owner->uid = c->uid;
            f_owner->euid = c->euid;
        }
    }
    write_unlock_irqrestore(&f_owner->lock, flags);
}

// The sign of who selects the kind: 500 is process 500, -500 is process group 500, and 0 passes a
// null pid, which with force clears the owner.
int f_setown(struct file *filp, int who, int force)
{
    pid_type type = PIDKIND_TGID;
    if (who < 0) {
        // The negation of INT_MIN does not fit.
        if (who == -0x7fffffff - 1)
            return -EINVAL;
        type = PIDKIND_PGID;
        who = -who;
    }
    int ret = file_f_owner_allocate(filp);
    if (ret)
        return ret;
    // RCU keeps the pid found by number from being freed until __f_setown has taken its own
    // reference. The allocation above may sleep, so it has to come before this section.
    rcu_read_guard g;
    ::vorel::pid *pid = nullptr;
    if (who) {
        pid = find_vpid(who);
        if (!pid)
            return -ESRCH;
    }
    __f_setown(filp, pid, type, force);
    return 0;
}

// Forces a null pid into the record, which drops the old reference. The chosen signal number
// stays, and the file must already have a record, or __f_setown warns.
void f_delown(struct file *filp) { __f_setown(filp, nullptr, PIDKIND_TGID, 1); }

// Answers in the sign convention of f_setown: -500 stands for group 500. It gives 0 when there is
// no record, no owner, or an owner pid with no task left.
int f_getown(struct file *filp)
{
    fown_struct *f_owner = READ_ONCE(filp->f_owner);
    if (!f_owner)
        return 0;
    int pid = 0;
    read_lock_irq(&f_owner->lock);
    rcu_read_lock();
    if (f_owner->pid && pid_has_task(f_owner->pid, f_owner->pid_type)) {
        pid = pid_vnr(f_owner->pid);
        if (f_owner->pid_type == PIDKIND_PGID)
            pid = -pid;
    }
    rcu_read_unlock();
    read_unlock_irq(&f_owner->lock);
    return pid;
}

// ---- Sending SIGIO and SIGURG ----------------------------------------------------------------

bool sigio_perm(task_struct *p, const fown_struct *fown)
{
    // The owner's stored real or effective id must match the target's real or saved id, or the
    // owner's effective id must be root. The target's effective id is not considered: an owner
    // with id 1000 cannot signal a target whose euid alone is 1000.
    rcu_read_guard g;
    const cred *c = task_cred(p);
    return (fown->euid == GLOBAL_ROOT_UID) || (fown->euid == c->suid) || (fown->euid == c->uid) ||
           (fown->uid == c->suid) || (fown->uid == c->uid);
}

namespace {

// The poll bits placed in the band field of a SIGIO, by reason (1-6).
constexpr s32 band_table[6] = {
    POLLIN | POLLRDNORM,             // POLL_IN
    POLLOUT | POLLWRNORM | POLLWRBAND, // POLL_OUT
    POLLIN | POLLRDNORM | POLLMSG,   // POLL_MSG
    POLLERR,                         // POLL_ERR
    POLLPRI | POLLRDBAND,            // POLL_PRI
    POLLHUP | POLLERR,               // POLL_HUP
};
// User programs see these bits, so the numbers are pinned: for POLL_IN, 0x1 and 0x40 combine to
// 0x41. The order follows the reason codes, as the sender indexes with reason - POLL_IN.
static_assert(band_table[0] == 0x41 && band_table[1] == 0x304 && band_table[2] == 0x441 && band_table[3] == 0x8 &&
              band_table[4] == 0x82 && band_table[5] == 0x18);

// The signals whose codes say what fault they report: an I/O notification sent as one of them
// carries SI_SIGIO instead, so that the receiver can tell the two apart.
bool sig_has_own_codes(int sig)
{
    return sig == SIGILL || sig == SIGTRAP || sig == SIGBUS || sig == SIGFPE || sig == SIGSEGV || sig == SIGCHLD ||
           sig == SIGSYS;
}

void send_sigio_to_task(task_struct *p, fown_struct *fown, int fd, int reason, pid_type type)
{
    if (!sigio_perm(p, fown))
        return;
    // Read once because f_set_signal stores it without the record's lock; the test, the siginfo
    // and the send must agree on one number.
    int signum = READ_ONCE(fown->signum);
    if (signum) {
        kernel_siginfo si = {};
        si.si_signo = signum;
        si.si_errno = 0;
        si.si_code = reason;
        BUG_ON(reason < POLL_IN || reason > POLL_HUP);
        if (sig_has_own_codes(signum))
            si.si_code = SI_SIGIO;
        si.poll.band = band_table[reason - POLL_IN];
        si.poll.fd = fd;
        if (!do_send_sig_info(signum, &si, p, type))
            return;
        // A signal that could not be queued falls back to plain SIGIO.
    }
    // Reached with signal number 0 or after a failed send. This signal carries neither descriptor
    // nor band, so the receiver must find out for itself which file is ready.
    do_send_sig_info(SIGPOLL, SEND_SIG_PRIV, p, type);
}

void send_sigurg_to_task(task_struct *p, fown_struct *fown, pid_type type)
{
    if (sigio_perm(p, fown))
        do_send_sig_info(SIGURG, SEND_SIG_PRIV, p, type);
}

// Runs fn on each task the owner names: the task of a thread or process pid, or every member
// of a process group.
template <typename F> void for_each_owner_task(fown_struct *fown, F fn)
{
    ::vorel::pid *pid = fown->pid;
    // The caller must hold the record's lock and have checked that the pid is not null. A process
    // is also looked up with PIDKIND_PID, which finds its leader; the stored type goes to fn, so
    // delivery still addresses the one thread or the whole process.
    pid_type type = fown->pid_type;
    rcu_read_guard g;
    if (type <= PIDKIND_TGID) {
        if (task_struct *p = pid_task(pid, PIDKIND_PID))
            fn(p, type);
    } else {
        read_lock(&tasklist_lock);
        pid_for_each_task(pid, PIDKIND_PGID, [&](task_struct *p) {
            fn(p, PIDKIND_PGID);
            return true;
        });
        read_unlock(&tasklist_lock);
    }
}

} // namespace

void send_sigio(fown_struct *fown, int fd, int reason)
{
    // The previous interrupt state is restored rather than switched on, because kill_fasync calls
    // this with interrupts already disabled.
    unsigned long flags;
    read_lock_irqsave(&fown->lock, flags);
    if (fown->pid)
        for_each_owner_task(fown,
                            [&](task_struct *p, pid_type type) { send_sigio_to_task(p, fown, fd, reason, type); });
    read_unlock_irqrestore(&fown->lock, flags);
}

// Returns 1 when an owner pid is set, even if sigio_perm refused and no task received SIGURG, and
// 0 otherwise. The signal number chosen for the file plays no part here.
int send_sigurg(struct file *file)
{
    fown_struct *fown = READ_ONCE(file->f_owner);
    if (!fown)
        return 0;
    unsigned long flags;
    read_lock_irqsave(&fown->lock, flags);
    int ret = 0;
    if (fown->pid) {
        for_each_owner_task(fown, [&](task_struct *p, pid_type type) { send_sigurg_to_task(p, fown, type); });
        ret = 1;
    }
    read_unlock_irqrestore(&fown->lock, flags);
    return ret;
}

// ---- Asynchronous-notification lists ---------------------------------------------------------

kmem_cache *fasync_cache;
// Guards changes to the lists. Locks nest in one order: file_f_lock, then this one, then an
// entry's fa_lock; kill_fasync takes fa_lock without the first two and then the owner record's
// lock.
static DEFINE_SPINLOCK(fasync_lock);
// The file's own spin lock (no storage on this one-processor build).
DEFINE_SPINLOCK(file_f_lock);

fasync_struct *fasync_alloc() { return static_cast<fasync_struct *>(kmem_cache_alloc(fasync_cache, GFP_KERNEL)); }

void fasync_free(fasync_struct *entry) { kmem_cache_free(fasync_cache, entry); }

static void fasync_free_rcu(rcu_head *head) { fasync_free(container_of(head, fasync_struct, fa_rcu)); }

// Returns 1 if the file had an entry on the list and 0 if not. fp points at the link leading to
// fa, so unlinking the head and unlinking a later entry are the same store.
int fasync_remove_entry(struct file *filp, fasync_struct **fapp)
{
    int result = 0;
    spin_lock(&file_f_lock);
    spin_lock(&fasync_lock);
    for (fasync_struct **fp = fapp, *fa; (fa = *fp) != nullptr; fp = &fa->fa_next) {
        if (fa->fa_file != filp)
            continue;
        // Taking the write lock waits for a kill_fasync that is using this entry; a later one that
        // still sees the entry finds no file and sends nothing.
        write_lock_irq(&fa->fa_lock);
        WRITE_ONCE(fa->fa_file, nullptr);
        write_unlock_irq(&fa->fa_lock);
        rcu_assign_pointer(*fp, fa->fa_next);
        // kill_fasync walks without fasync_lock, so a reader may stand on this entry; it is freed
        // after the RCU grace period and keeps its fa_next until then.
        call_rcu(&fa->fa_rcu, fasync_free_rcu);
        filp->f_flags &= ~O_ASYNC_IO;
        result = 1;
        break;
    }
    spin_unlock(&fasync_lock);
    spin_unlock(&file_f_lock);
    return result;
}

// Returns the entry the file already had, with its descriptor updated, or null once new_entry has
// been linked in. A non-null result means new_entry was not used and still belongs to the caller.
fasync_struct *fasync_insert_entry(int fd, struct file *filp, fasync_struct **fapp, fasync_struct *new_entry)
{
    fasync_struct *fa;
    spin_lock(&file_f_lock);
    spin_lock(&fasync_lock);
    for (fa = *fapp; fa; fa = fa->fa_next) {
        if (fa->fa_file != filp)
            continue;
        write_lock_irq(&fa->fa_lock);
        fa->fa_fd = fd;
        write_unlock_irq(&fa->fa_lock);
        goto out;
    }
    rwlock_init(&new_entry->fa_lock);
    new_entry->magic = FASYNC_MAGIC;
    new_entry->fa_file = filp;
    new_entry->fa_fd = fd;
    new_entry->fa_next = *fapp;
    // Publishing comes last: a concurrent walk sees the old head or a filled-in entry, whose
    // fa_next already leads to the old list.
    rcu_assign_pointer(*fapp, new_entry);
    filp->f_flags |= O_ASYNC_IO;
out:
    spin_unlock(&fasync_lock);
    spin_unlock(&file_f_lock);
    return fa;
}

static int fasync_add_entry(int fd, struct file *filp, fasync_struct **fapp)
{
    // The entry is allocated up front because GFP_KERNEL may sleep, which is not allowed under the
    // spin locks; it is freed again if the file was already listed.
    fasync_struct *new_entry = fasync_alloc();
    if (!new_entry)
        return -ENOMEM;
    if (fasync_insert_entry(fd, filp, fapp, new_entry)) {
        fasync_free(new_entry);
        return 0;
    }
    return 1;
}

// The result is 1 when an entry was added or removed, 0 when the list kept the same entries, and
// -ENOMEM when adding failed. Callers must therefore test for below zero, as setfl does.
int fasync_helper(int fd, struct file *filp, int on, fasync_struct **fapp)
{
    if (!on)
        return fasync_remove_entry(filp, fapp);
    return fasync_add_entry(fd, filp, fapp);
}

void kill_fasync(fasync_struct **fp, int sig, int reason)
{
    // Most lists are empty: no RCU section for those.
    if (!READ_ONCE(*fp))
        return;
    rcu_read_guard g;
    for (fasync_struct *fa = rcu_dereference(*fp); fa; fa = rcu_dereference(fa->fa_next)) {
        if (fa->magic != FASYNC_MAGIC) {
            pr_err("kill_fasync: bad magic number in fasync_struct!\n");
            return;
        }
        unsigned long flags;
        // Held across the send, this keeps fasync_remove_entry from detaching the file while its
        // owner record is in use.
        read_lock_irqsave(&fa->fa_lock, flags);
        struct file *file = fa->fa_file;
        fown_struct *fown = file ? READ_ONCE(file->f_owner) : nullptr;
        // SIGURG goes only to owners that asked for a signal of their own.
        if (fown && !(sig == SIGURG && fown->signum == 0))
            send_sigio(fown, fa->fa_fd, reason);
        read_unlock_irqrestore(&fa->fa_lock, flags);
    }
}

// ---- The dispatcher -------------------------------------------------------------------------

static int setfl(int fd, struct file *filp, unsigned int arg)
{
    ::vorel::inode *inode = filp->f_inode;
    // An append-only file keeps O_APPEND.
    if (((arg ^ filp->f_flags) & O_APPEND) && (inode->i_flags & INF_APPEND))
        return -EPERM;
    if ((arg & O_NO_ATIME) && !(filp->f_flags & O_NO_ATIME) && !inode_owner_or_capable(filp->f_path.mnt->mnt_idmap, inode))
        return -EPERM;
    // FIFOs take the flag for packet mode.
    if ((arg & O_DIRECT_IO) && (inode->i_mode & S_IFMT) != S_IFIFO && !(filp->f_mode & FMODE_CAN_ODIRECT))
        return -EINVAL;
    if (filp->f_op->check_flags) {
        int error = filp->f_op->check_flags(int(arg));
        if (error)
            return error;
    }
    // The async bit itself is kept by fasync_helper.
    if (((arg ^ filp->f_flags) & O_ASYNC_IO) && filp->f_op->fasync) {
        // Called before file_f_lock is taken, because fasync_helper takes that lock itself. Its
        // result of 1 for an added entry counts as success.
        int error = filp->f_op->fasync(fd, filp, (arg & O_ASYNC_IO) != 0);
        if (error < 0)
            return error;
    }
    spin_lock(&file_f_lock);
    // Bits outside SETFL_MASK come from the old flags, so a request to change them is dropped at
    // this step without an error. f_iocb_flags is derived from the result and must be updated with
    // it.
    filp->f_flags = (arg & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK);
    filp->f_iocb_flags = iocb_flags_of(filp->f_flags);
    spin_unlock(&file_f_lock);
    return 0;
}

namespace {

// The owner record of F_GETOWN_EXT and F_SETOWN_EXT: kind (0 thread, 1 process, 2 group), pid.
struct f_owner_ex {
    int type;
    int pid;
};
static_assert(sizeof(f_owner_ex) == 8);

int f_setown_ex(struct file *filp, unsigned long arg)
{
    f_owner_ex owner;
    if (copy_from_user(&owner, reinterpret_cast<const void *>(arg), sizeof owner))
        return -EFAULT;
    // The unsigned comparison also refuses negative kinds: -1 becomes 0xffffffff, which is above
    // 2.
    if (unsigned(owner.type) > PIDKIND_PGID)
        return -EINVAL;
    int ret = file_f_owner_allocate(filp);
    if (ret)
        return ret;
    rcu_read_guard g;
    ::vorel::pid *pid = find_vpid(owner.pid);
    // Pid 0 clears the owner. A group is named by type here, so its pid is not negated as in
    // f_setown.
    if (owner.pid && !pid)
        return -ESRCH;
    __f_setown(filp, pid, pid_type(owner.type), 1);
    return 0;
}

int f_getown_ex(struct file *filp, unsigned long arg)
{
    f_owner_ex owner = {};
    int ret = 0;
    if (fown_struct *f_owner = READ_ONCE(filp->f_owner)) {
        read_lock_irq(&f_owner->lock);
        rcu_read_lock();
        if (f_owner->pid && pid_has_task(f_owner->pid, f_owner->pid_type))
            owner.pid = pid_vnr(f_owner->pid);
        rcu_read_unlock();
        if (unsigned(f_owner->pid_type) <= PIDKIND_PGID) {
            owner.type = int(f_owner->pid_type);
        } else {
            WARN_ON(1);
            ret = -EINVAL;
        }
        read_unlock_irq(&f_owner->lock);
    }
    if (!ret && copy_to_user(reinterpret_cast<void *>(arg), &owner, sizeof owner))
        ret = -EFAULT;
    return ret;
}

int f_set_signal(struct file *filp, unsigned long arg)
{
    // Being unsigned, arg needs no check for negative values. Signal 0 is accepted and brings back
    // plain SIGIO.
    if (arg > unsigned(_NSIG))
        return -EINVAL;
    int ret = file_f_owner_allocate(filp);
    if (ret)
        return ret;
    WRITE_ONCE(filp->f_owner->signum, int(arg));
    return 0;
}

int f_same_file(struct file *filp, unsigned long arg)
{
    struct file *other = fget_raw(unsigned(arg));
    if (!other)
        return -EBADF;
    // Open files are compared, not inodes: descriptors made by dup match, while two separate opens
    // of one path do not. The reference is held until after the comparison.
    int ret = other == filp;
    fput(other);
    return ret;
}

constexpr u64 WRITE_LIFE_MAX = 5;

long fcntl_get_rw_hint(struct file *filp, unsigned long arg)
{
    u64 hint = filp->f_inode->i_write_hint;
    if (copy_to_user(reinterpret_cast<void *>(arg), &hint, sizeof hint))
        return -EFAULT;
    return 0;
}

long fcntl_set_rw_hint(struct file *filp, unsigned long arg)
{
    inode *inode = filp->f_inode;
    if (!inode_owner_or_capable(filp->f_path.mnt->mnt_idmap, inode))
        return -EPERM;
    u64 hint;
    if (copy_from_user(&hint, reinterpret_cast<const void *>(arg), sizeof hint))
        return -EFAULT;
    // Checked at 64 bits before the value is narrowed: 256 would otherwise be stored as 0.
    if (hint > WRITE_LIFE_MAX)
        return -EINVAL;
    WRITE_ONCE(inode->i_write_hint, u8(hint));
    // A file whose data lives in another inode's pages gives the hint to that inode too.
    ::vorel::inode *host = filp->f_mapping ? filp->f_mapping->host : nullptr;
    if (host && host != inode)
        WRITE_ONCE(host->i_write_hint, u8(hint));
    return 0;
}

// The commands a path-only descriptor may use.
bool allowed_on_path_only(unsigned int cmd)
{
    switch (cmd) {
    case F_DUPFD:
    case F_DUPFD_CLOEXEC:
    case F_GETFD:
    case F_SETFD:
    case F_GETFL:
    case F_SAME_FILE_QUERY:
    case F_WAS_CREATED:
        return true;
    }
    return false;
}

// A command whose argument points at a record: the record is read in, handed to op and, for a
// query, written back when op succeeds.  The read is a fixed-size copy, the user pointer clamped
// to the user limit as copy_from_user does; a record that could not be read whole is never used,
// so its rest is left unfilled.
template <typename Rec, typename Op> __always_inline long fcntl_user_record(unsigned long arg, bool write_back, Op op)
{
    Rec rec;
    if (__copy_tofrom_user(&rec, mask_user_address(reinterpret_cast<const void *>(arg)), sizeof rec))
        return -EFAULT;
    int err = op(&rec);
    if (write_back && !err && copy_to_user(reinterpret_cast<void *>(arg), &rec, sizeof rec))
        return -EFAULT;
    return err;
}

} // namespace

int f_dupfd(unsigned int from, struct file *file, unsigned flags)
{
    unsigned long nofile = task_rlimit(current, RLIMIT_NOFILE);
    if (from >= nofile)
        return -EINVAL;
    // alloc_fd picks a free number not below from. The descriptor gets its own file reference and
    // is installed last, because other threads can use it from that moment.
    int fd = alloc_fd(from, unsigned(nofile), flags);
    if (fd >= 0)
        fd_install(unsigned(fd), get_file(file));
    return fd;
}

// Expects the caller to hold filp and to have filtered the commands of path-only files;
// fcntl_common does both first.
long do_fcntl(int fd, unsigned int cmd, unsigned long arg, struct file *filp)
{
    switch (cmd) {
    case F_DUPFD:
        return f_dupfd(unsigned(arg), filp, 0);
    case F_DUPFD_CLOEXEC:
        return f_dupfd(unsigned(arg), filp, O_CLOEXEC);
    case F_GETFD:
        return get_close_on_exec(unsigned(fd)) ? FD_CLOEXEC : 0;
    case F_SETFD:
        set_close_on_exec(unsigned(fd), int(arg & FD_CLOEXEC));
        return 0;
    case F_GETFL:
        return filp->f_flags;
    case F_SETFL:
        return setfl(fd, filp, unsigned(arg));
    case F_GETOWN:
        // A process group's number is negative: the result is a value, not an error.
        set_thread_flag(tif_noerror);
        return f_getown(filp);
    case F_SETOWN:
        return f_setown(filp, int(arg), 1);
    case F_GETOWN_EXT:
        return f_getown_ex(filp, arg);
    case F_SETOWN_EXT:
        return f_setown_ex(filp, arg);
    case F_GET_SIGNAL: {
        fown_struct *f_owner = READ_ONCE(filp->f_owner);
        return f_owner ? READ_ONCE(f_owner->signum) : 0;
    }
    case F_SET_SIGNAL:
        return f_set_signal(filp, arg);
    case F_SAME_FILE_QUERY:
        return f_same_file(filp, arg);
    case F_WAS_CREATED:
        return (filp->f_mode & FMODE_CREATED) ? 1 : 0;
    case F_SET_PIPE_SIZE:
    case F_GET_PIPE_SIZE:
        return pipe_fcntl(filp, cmd, arg);
    case F_GET_WRITE_HINT:
        return fcntl_get_rw_hint(filp, arg);
    case F_SET_WRITE_HINT:
        return fcntl_set_rw_hint(filp, arg);
    case F_DIR_NOTIFY:
        return fcntl_dirnotify(fd, filp, unsigned(arg));
    case F_SEAL_ADD:
    case F_SEAL_GET:
        return memfd_fcntl(filp, cmd, unsigned(arg));
    case F_GETLK:
        return fcntl_user_record<flock_record>(arg, true,
                                               [&](flock_record *rec) { return fcntl_getlk(filp, cmd, rec); });
    case F_SETLK:
    case F_SETLKW:
        return fcntl_user_record<flock_record>(
            arg, false, [&](flock_record *rec) { return fcntl_setlk(unsigned(fd), filp, cmd, rec); });
    case F_SET_LEASE:
        return fcntl_setlease(unsigned(fd), filp, int(arg));
    case F_GET_LEASE:
        return fcntl_getlease(filp);
    case F_GET_DELEG:
        return fcntl_user_record<delegation_record>(arg, true,
                                                    [&](delegation_record *rec) { return fcntl_getdeleg(filp, rec); });
    case F_SET_DELEG:
        return fcntl_user_record<delegation_record>(
            arg, false, [&](delegation_record *rec) { return fcntl_setdeleg(unsigned(fd), filp, rec); });
    }
    // The 64-bit lock commands are fcntl64's own; every other value is unknown.
    return -EINVAL;
}

// fcntl64's own commands: the 32-byte lock records.
static long do_fcntl64_lock(unsigned int fd, unsigned int cmd, unsigned long arg, struct file *filp)
{
    // What is not one of the two queries is treated as a set command, so cmd must have passed
    // fcntl64_lock_command.
    if (cmd == F_GETLK_64 || cmd == F_OFD_GET_LOCK)
        return fcntl_user_record<flock64_record>(arg, true,
                                                 [&](flock64_record *rec) { return fcntl_getlk64(filp, cmd, rec); });
    return fcntl_user_record<flock64_record>(arg, false,
                                             [&](flock64_record *rec) { return fcntl_setlk64(fd, filp, cmd, rec); });
}

static bool fcntl64_lock_command(unsigned int cmd)
{
    switch (cmd) {
    case F_GETLK_64:
    case F_SETLK_64:
    case F_SETLKW_64:
    case F_OFD_GET_LOCK:
    case F_OFD_SET_LOCK:
    case F_OFD_SET_LOCK_WAIT:
        return true;
    }
    return false;
}

static __always_inline long fcntl_common(unsigned int fdnum, unsigned int cmd, unsigned long arg, bool is64)
{
    ::vorel::fd f = fdget_raw(fdnum);
    if (fd_empty(f))
        return -EBADF;
    struct file *filp = fd_file(f);
    // Stays -EBADF when a path-only descriptor is given a command outside its allowed list, the
    // same answer as for a closed descriptor.
    long err = -EBADF;
    if (!(filp->f_mode & FMODE_PATH) || allowed_on_path_only(cmd)) {
        // The lock commands of the 16-byte record go straight to their call (they are the
        // commands programs make most, and fcntl64 takes them as fcntl does).
        if (cmd == F_SETLK || cmd == F_SETLKW)
            err = fcntl_user_record<flock_record>(
                arg, false, [&](flock_record *rec) { return fcntl_setlk(fdnum, filp, cmd, rec); });
        else if (is64 && fcntl64_lock_command(cmd))
            err = do_fcntl64_lock(fdnum, cmd, arg, filp);
        else
            err = do_fcntl(int(fdnum), cmd, arg, filp);
    }
    fdput(f);
    return err;
}

long sys_fcntl(const pt_regs *regs)
{
    // The descriptor and command are cut to 32 bits; arg keeps the full register width because
    // several commands pass a user address in it.
    return fcntl_common(unsigned(regs->gpr[3]), unsigned(regs->gpr[4]), regs->gpr[5], false);
}

long sys_fcntl64(const pt_regs *regs)
{
    return fcntl_common(unsigned(regs->gpr[3]), unsigned(regs->gpr[4]), regs->gpr[5], true);
}

int fasync_init()
{
    // SLABF_PANIC stops the boot if the cache cannot be made, so the result is not tested.
    fasync_cache = kmem_cache_create("fasync_cache", sizeof(fasync_struct), 0, SLABF_PANIC, nullptr);
    return 0;
}
fs_initcall(fasync_init);

} // namespace vorel
