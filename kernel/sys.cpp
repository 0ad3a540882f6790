// The process-attribute system calls: user and group ids, nice values of processes, groups and
// users, resource limits, process groups and sessions, the system name record, host and domain
// names, CPU times and resource usage, the current CPU and the system summary.  Ids cross the
// boundary in the caller's user-namespace view; every rule on who may change what is here.
#include <asm/ptrace.h>
#include <asm/switch_to.h>
#include <asm/thread_info.h>
#include <uapi/vorel/resource.h>
#include <vorel/binfmts.h>
#include <vorel/capability.h>
#include <vorel/cputime.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/futex.h>
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/key.h>
#include <vorel/mm.h>
#include <vorel/mm_types.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/nsproxy.h>
#include <vorel/pgtable.h>
#include <vorel/personality.h>
#include <vorel/pid.h>
#include <vorel/posix-timers.h>
#include <vorel/random.h>
#include <vorel/rcupdate_inline.h>
#include <vorel/rwsem.h>
#include <vorel/fs_struct.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/sys.h>
#include <vorel/task.h>
#include <vorel/tty.h>
#include <vorel/time64.h>
#include <vorel/time_namespace.h>
#include <vorel/timekeeping.h>
#include <vorel/uaccess.h>
#include <vorel/user_namespace.h>
#include <vorel/swap.h>
#include <vorel/utsname.h>
#include <vorel/vmstat.h>

namespace vorel {

// Reads and changes what the kernel records about the calling task, its relatives and the system.
// Entries that take pt_regs decode the argument registers from r3 upwards and pass typed values to
// an overload or a shared worker, which does the checks. The user-id and group-id calls run
// through the same workers, steered by an id_kind table; a change is made on a private copy from
// prepare_creds that ends in either a commit or an abort. Priority and process-group calls look
// tasks up under RCU, with tasklist_lock added where links change. User memory is copied outside
// the locks, through local buffers.
void get_avenrun(unsigned long *loads, unsigned long offset, int shift);

namespace {

constexpr u32 UNAME26 = 0x0020000; // personality: report a 2.6 release
constexpr u32 PER_32BIT = 0x0008;
constexpr int MIN_NICE = -20, MAX_NICE = 19;
constexpr u32 NR_OPEN_MAX = 1048576; // the file layer's open-file ceiling
constexpr int LOAD_FSHIFT = 11;      // the scheduler's load averages: fixed point, 11 bits
constexpr int SI_LOAD_SHIFT = 16;
constexpr int RUSAGE_SELF = 0, RUSAGE_CHILDREN = -1, RUSAGE_BOTH = -2, RUSAGE_THREAD = 1;


template <typename T = void> T *uptr(unsigned long v) { return reinterpret_cast<T *>(v); }
int iarg(unsigned long v) { return int(v); }

// copy_to_user returns the number of bytes it could not copy; folding that into 0 or -EFAULT lets
// callers chain several writes with ||.
int put_u32(u32 v, u32 *to) { return copy_to_user(to, &v, 4) ? -EFAULT : 0; }

// ---- ids ------------------------------------------------------------------------------------

// PF_NPROC_EXCEEDED after a uid change: set when the new user's process count is over the
// caller's limit (and the user is not the initial root user), else cleared.
void flag_nproc_exceeded(cred *new_cred)
{
    // Being over the limit does not refuse the uid change, it only marks the task. When the counts
    // record stays the same the user has gained no process, so the flag is cleared without looking
    // at the limit.
    if (new_cred->ucounts != current_cred()->ucounts &&
        is_rlimit_overlimit(new_cred->ucounts, UCOUNT_RLIMIT_NPROC, long(task_rlimit(current, RLIMIT_NPROC))) &&
        new_cred->user != &root_user)
        current->flags |= PF_NPROC_EXCEEDED;
    else
        current->flags &= ~PF_NPROC_EXCEEDED;
}

// The user record of the new real uid.
int set_user(cred *new_cred)
{
    uid_cache *new_user = alloc_uid(new_cred->uid);
    // The old record is released only after the new one is in hand, so on failure new_cred still
    // owns a valid user for abort_creds to drop.
    if (!new_user)
        return -EAGAIN;
    free_uid(new_cred->user);
    new_cred->user = new_user;
    return 0;
}

// The common end of the uid calls: the user record, the capability adjustment, the counts,
// the process-count flag, the commit.
long commit_uid_change(cred *new_cred, const cred *old, int kind)
{
    int ret;
    // The steps up to the commit work on the private copy, so a failure in one of them leaves the
    // running credentials as they were. The new user record is needed only when the real uid
    // moved.
    if (new_cred->uid != old->uid && (ret = set_user(new_cred)) < 0)
        goto abort;
    if ((ret = cap_task_fix_setuid(new_cred, old, kind)) < 0)
        goto abort;
    if (set_cred_ucounts(new_cred) < 0) {
        ret = -EAGAIN;
        goto abort;
    }
    // Must come before commit_creds: it compares the new counts with those of current_cred(), and
    // after the commit both would be the same record.
    flag_nproc_exceeded(new_cred);
    key_fsuid_changed(new_cred);
    return commit_creds(new_cred);
abort:
    abort_creds(new_cred);
    return ret;
}

// The capability is looked up in the caller's own user namespace, so a task that is privileged
// only inside that namespace passes.
bool setid_privileged(int cap) { return ns_capable_setid(current_user_ns(), cap); }

// What tells the user-id calls from the group-id calls: the four ids of the credentials, the
// capability that allows any change, the mapping, and the end of a change (the uid calls'
// adjustments and commit, or a plain commit).
struct id_kind {
    // Pointers to members let one worker edit either family: n->*k.eff is n->euid under UIDS and
    // n->egid under GIDS.
    u32 cred::*real, cred::*eff, cred::*saved, cred::*fs;
    int cap;
    int setid_kind[3]; // the capability module's kind of each call: id, re, res
    bool fix_caps;     // the capability module adjusts an fs-id change
    u32 (*make)(user_namespace *, u32);
    u32 (*from)(user_namespace *, u32);
    long (*commit)(cred *new_cred, const cred *old, int kind);
    void (*fs_changed)(cred *new_cred); // the thread keyring follows the fs id
};

// The unnamed parameters are there to match id_kind::commit; group ids need neither a user record
// nor a capability adjustment, so this path cannot fail before the commit.
long commit_gid_change(cred *new_cred, const cred *, int)
{
    key_fsgid_changed(new_cred);
    return commit_creds(new_cred);
}

constexpr id_kind UIDS = {&cred::uid, &cred::euid, &cred::suid, &cred::fsuid, CAP_SETUID,
                          {LSM_SETID_ID, LSM_SETID_RE, LSM_SETID_RES}, true, make_kuid, from_kuid_munged,
                          commit_uid_change, key_fsuid_changed};
// The empty setid_kind reads as zeros, which is harmless because commit_gid_change ignores its
// kind argument.
constexpr id_kind GIDS = {&cred::gid, &cred::egid, &cred::sgid, &cred::fsgid, CAP_SETGID, {}, false, make_kgid,
                          from_kgid_munged, commit_gid_change, key_fsgid_changed};

// Serves two purposes: as an argument it means "leave this id alone", and as a result of make it
// means the id has no mapping.
constexpr u32 NO_ID = u32(-1);

// Maps an argument id (-1: none); false for an id with no mapping.
bool map_id(const id_kind &k, u32 id, u32 *out)
{
    *out = k.make(current_user_ns(), id);
    // An id of -1 counts as success although *out then holds no usable id, so callers must test
    // the argument against NO_ID before they use the mapped value.
    return id == NO_ID || *out != NO_ID;
}

// A privileged caller sets all four ids and cannot go back; others may only move the effective and
// fs ids to their real or saved id. With real 1000 and saved 2000, an unprivileged call accepts
// 1000 or 2000 and answers -EPERM to 3000. Here -1 is an error, as there is nothing to leave
// alone.
long do_setid(const id_kind &k, u32 id)
{
    u32 kid;
    if (!map_id(k, id, &kid) || id == NO_ID)
        return -EINVAL;
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    const cred *old = current_cred();
    if (setid_privileged(k.cap)) {
        n->*k.saved = n->*k.real = kid;
    } else if (kid != old->*k.real && kid != old->*k.saved) {
        abort_creds(n);
        return -EPERM;
    }
    n->*k.fs = n->*k.eff = kid;
    return k.commit(n, old, k.setid_kind[0]);
}

// Take real 1000, effective 2000 and saved 2000. Passing (-1, 1000) makes the effective id equal
// to the old real id, so saved stays 2000 and the caller can switch back later. Passing (1000,
// 1000) gives a real id, so saved becomes 1000 and the way back is closed.
long do_setreid(const id_kind &k, u32 rid, u32 eid)
{
    u32 kr, ke;
    if (!map_id(k, rid, &kr) || !map_id(k, eid, &ke))
        return -EINVAL;
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    const cred *old = current_cred();
    bool priv = setid_privileged(k.cap);
    if (rid != NO_ID) {
        n->*k.real = kr;
        // Permission is judged on old, not on n: a real id already written to the copy must not
        // widen the choice of effective ids below.
        if (old->*k.real != kr && old->*k.eff != kr && !priv)
            goto eperm;
    }
    if (eid != NO_ID) {
        n->*k.eff = ke;
        // The effective id may also come from the saved id, which the real id above may not.
        if (old->*k.real != ke && old->*k.eff != ke && old->*k.saved != ke && !priv)
            goto eperm;
    }
    // The saved id follows the new effective one when the real id was given or the effective
    // one moved away from the old real id.
    if (rid != NO_ID || (eid != NO_ID && ke != old->*k.real))
        n->*k.saved = n->*k.eff;
    // Runs even when no effective id was given, so an fs id set apart earlier falls back in line
    // with the effective one.
    n->*k.fs = n->*k.eff;
    return k.commit(n, old, k.setid_kind[1]);
eperm:
    abort_creds(n);
    return -EPERM;
}

// Sets each id independently, with -1 leaving one unchanged. An unprivileged caller may shuffle
// its ids but not bring in a new one: from real 1000, effective 1000, saved 2000 it may ask for
// (2000, 2000, 1000), while a 3000 in any place gives -EPERM.
long do_setresid(const id_kind &k, u32 rid, u32 eid, u32 sid)
{
    u32 kr, ke, ks;
    if (!map_id(k, rid, &kr) || !map_id(k, eid, &ke) || !map_id(k, sid, &ks))
        return -EINVAL;
    const cred *old = current_cred();
    bool r_same = rid == NO_ID || kr == old->*k.real;
    // The fs id is part of this test because a successful call resets it to the effective id; if
    // the two differ, the call still has work to do.
    bool e_same = eid == NO_ID || (ke == old->*k.eff && ke == old->*k.fs);
    bool s_same = sid == NO_ID || ks == old->*k.saved;
    // A request that changes nothing succeeds before the permission check and without allocating
    // credentials.
    if (r_same && e_same && s_same)
        return 0;
    auto known = [&](u32 id) { return id == old->*k.real || id == old->*k.eff || id == old->*k.saved; };
    // Checked before prepare_creds, so a refusal has no copy to abort.
    if (!setid_privileged(k.cap) &&
        ((rid != NO_ID && !known(kr)) || (eid != NO_ID && !known(ke)) || (sid != NO_ID && !known(ks))))
        return -EPERM;
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    if (rid != NO_ID)
        n->*k.real = kr;
    if (eid != NO_ID)
        n->*k.eff = ke;
    if (sid != NO_ID)
        n->*k.saved = ks;
    n->*k.fs = n->*k.eff;
    return k.commit(n, old, k.setid_kind[2]);
}

// setfsuid and setfsgid: the old fs id in every case.
long do_setfsid(const id_kind &k, u32 id)
{
    const cred *old = current_cred();
    // The result never says whether the change worked; a caller finds out by calling again and
    // looking at the value returned then.
    long old_fs = k.from(old->user_ns, old->*k.fs);
    u32 kid = k.make(old->user_ns, id);
    // An id without a mapping changes nothing, which makes -1 a way to read the current fs id.
    if (kid == NO_ID)
        return old_fs;
    cred *n = prepare_creds();
    if (!n)
        return old_fs;
    bool allowed = kid == old->*k.real || kid == old->*k.eff || kid == old->*k.saved || kid == old->*k.fs ||
                   setid_privileged(k.cap);
    // Asking for the fs id already in force falls through to the abort, since a commit would
    // change nothing.
    if (allowed && kid != old->*k.fs) {
        n->*k.fs = kid;
        // For uids the capability module has to adjust the copy first, and its refusal also ends
        // in the abort; group ids skip that step because fix_caps is false.
        if (!k.fix_caps || cap_task_fix_setuid(n, old, LSM_SETID_FS) == 0) {
            k.fs_changed(n);
            commit_creds(n);
            return old_fs;
        }
    }
    abort_creds(n);
    return old_fs;
}

long do_getresid(const id_kind &k, u32 *r, u32 *e, u32 *s)
{
    const cred *c = current_cred();
    // The ids are written one after another, so a bad second or third pointer gives -EFAULT with
    // the earlier ids already stored.
    if (put_u32(k.from(c->user_ns, c->*k.real), r) || put_u32(k.from(c->user_ns, c->*k.eff), e) ||
        put_u32(k.from(c->user_ns, c->*k.saved), s))
        return -EFAULT;
    return 0;
}

} // namespace

// ---- pids -----------------------------------------------------------------------------------

// The parent's process number in the caller's namespace, read in one section: the parent may be
// released meanwhile, and the caller's own record gives the namespace.  The section is the few
// loads with interrupts off: on this one-processor kernel no tick, switch or callback runs
// then, so no grace period can end inside it (getppid is the usual measure of the system-call
// path itself).
#if defined(__powerpc__)
// The console's handler is a leaf written out in instructions.  It relies on what holds for
// every task that makes a system call: its own pid record is attached (from before its first
// run until after its last) and is stable, since only the task itself changes it; the parent,
// as every task that can be one, has its signal record; and the caller's namespace, the one
// its pid was made in, has that pid's level.  The parent's thread-group record may be gone
// (a released parent the caller was not yet handed away from): then the result is 0, as it is
// when that record has no number in the caller's namespace.  r2 = current, r11 the saved MSR.
__attribute__((naked)) long sys_getppid(const pt_regs *)
{
    // The rlwinm mask runs from the bit after EE round to the bit before it, so it keeps every MSR
    // bit except EE and mtmsr turns interrupts off. The level is shifted left by 3 to index
    // numbers[], whose entries are 8 bytes: level 2 adds 16. r3 is set to 0 before the tests, so a
    // missing group record, a parent at a shallower level or a different namespace at that level
    // reaches label 1 with 0 as the answer. Label 1 restores the saved MSR on every path.
    asm volatile("mfmsr 11\n\t"
                 "lwz 6, %[thread_pid](2)\n\t"
                 "rlwinm 12, 11, 0, %[ee_bit] + 1, %[ee_bit] - 1\n\t"
                 "mtmsr 12\n\t"
                 "lwz 4, %[real_parent](2)\n\t"
                 "lwz 7, %[level](6)\n\t"
                 "lwz 4, %[signal](4)\n\t"
                 "slwi 8, 7, 3\n\t"
                 "add 6, 6, 8\n\t"
                 "lwz 5, %[tgid](4)\n\t"
                 "lwz 6, %[ns](6)\n\t"
                 "li 3, 0\n\t"
                 "cmpwi 5, 0\n\t"
                 "beq- 1f\n\t"
                 "lwz 9, %[level](5)\n\t"
                 "add 5, 5, 8\n\t"
                 "cmplw 7, 9\n\t"
                 "bgt- 1f\n\t"
                 "lwz 9, %[ns](5)\n\t"
                 "cmplw 9, 6\n\t"
                 "bne- 1f\n\t"
                 "lwz 3, %[nr](5)\n"
                 "1:\tmtmsr 11\n\t"
                 "blr"
                 :
                 : [thread_pid] "i"(__builtin_offsetof(task_struct, thread_pid)),
                   [real_parent] "i"(__builtin_offsetof(task_struct, real_parent)),
                   [signal] "i"(__builtin_offsetof(task_struct, signal)),
                   [tgid] "i"(__builtin_offsetof(signal_cache, pids) + PIDKIND_TGID * sizeof(pid *)),
                   [level] "i"(__builtin_offsetof(pid, level)), [ns] "i"(__builtin_offsetof(pid, numbers) + __builtin_offsetof(upid, ns)),
                   [nr] "i"(__builtin_offsetof(pid, numbers) + __builtin_offsetof(upid, nr)),
                   [ee_bit] "i"(31 - __builtin_ctz(MSR_EE)));
}
// The assembly scales the level by 8 with a shift; another upid size would make it read the wrong
// entry.
static_assert(sizeof(upid) == 8);
#else
long sys_getppid(const pt_regs *)
{
    task_struct *self = current;
    unsigned long flags = arch_local_irq_save();
    const task_struct *parent = rcu_dereference(self->real_parent);
    // Both the parent's record and the namespace are followed while interrupts are still off; only
    // the finished number leaves the section.
    long nr = pid_nr_ns(task_pid_of_kind(parent, PIDKIND_TGID), ns_of_pid(rcu_dereference(self->thread_pid)));
    arch_local_irq_restore_unchanged(flags);
    return nr;
}
#endif

// ---- priorities -----------------------------------------------------------------------------

namespace {

constexpr int PRIO_PROCESS = 0, PRIO_PGRP = 1, PRIO_USER = 2;

bool set_one_prio_perm(task_struct *p)
{
    // The caller's effective uid must equal the target's real or effective uid; failing that, the
    // capability is needed in the target's user namespace, not the caller's.
    const cred *c = current_cred(), *pc = task_cred(p);
    if (pc->uid == c->euid || pc->euid == c->euid)
        return true;
    return ns_capable(pc->user_ns, CAP_SYS_NICE);
}

// Folds one task's outcome into the running result. error starts at -ESRCH and turns into 0 at the
// first success, while an earlier failure survives later successes: success, -EPERM, success gives
// 0, then -EPERM, then -EPERM again. A later failure replaces an earlier one.
int set_one_prio(task_struct *p, int niceval, int error)
{
    if (!set_one_prio_perm(p))
        return -EPERM;
    // A lower nice value means a higher priority, so only a step down needs can_nice; raising the
    // value is open to whoever passed the permission test.
    if (niceval < task_nice(p) && !can_nice(p, niceval))
        return -EACCES;
    int no_nice = cap_task_setnice(p, niceval);
    if (no_nice)
        return no_nice;
    if (error == -ESRCH)
        error = 0;
    set_user_nice(p, niceval);
    return error;
}

// The process on a process group's task list by its link.
task_struct *pgrp_member(hlist_node *n)
{
    // The node is the PIDKIND_PGID element of the task's pid_links array. Stepping back that many
    // elements gives the start of the array, and taking off its offset gives the task.
    return reinterpret_cast<task_struct *>(reinterpret_cast<char *>(n - PIDKIND_PGID) -
                                           __builtin_offsetof(task_struct, pid_links));
}

// Runs fn over every task that (which, who) names, under RCU; -ESRCH for an unknown user.
template <typename Fn> int for_each_prio_target(int which, int who, Fn fn)
{
    // For each kind a who of 0 means the caller: its own task, its process group or its real uid.
    // An unknown process or group just leaves fn uncalled, so the callers' initial -ESRCH stands.
    if (which == PRIO_PROCESS) {
        task_struct *p = who ? find_task_by_vpid(who) : current;
        if (p)
            fn(p);
    } else if (which == PRIO_PGRP) {
        pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
        if (pgrp)
            for (hlist_node *n = rcu_dereference(pgrp->tasks[PIDKIND_PGID].first); n; n = rcu_dereference(n->next)) {
                task_struct *leader = pgrp_member(n);
                // The group's list links one task per process, so the inner loop is what reaches
                // the other threads.
                for_each_thread(leader, t)
                    fn(t);
            }
    } else {
        const cred *c = current_cred();
        kuid_t uid = who ? make_kuid(c->user_ns, u32(who)) : c->uid;
        if (!uid_valid(uid))
            return -ESRCH;
        // The caller's own uid needs no lookup; for another one, a missing user record means there
        // is no task to find and spares the walk over every process.
        if (uid != c->uid && !find_user(uid))
            return -ESRCH;
        // Every process's threads (the list's head, the boot task, has no user-visible number).
        for (task_struct *g : list_entries_rcu(&idle_task(0)->tasks, &task_struct::tasks))
            for_each_thread(g, t)
                if (task_cred(t)->uid == uid && task_pid_vnr(t))
                    fn(t);
    }
    return 0;
}

} // namespace

long sys_setpriority(int which, int who, int niceval)
{
    // The unsigned cast turns a negative which into a large number, so one comparison rejects both
    // ends.
    if (unsigned(which) > PRIO_USER)
        return -EINVAL;
    // Values outside the range are clamped, not refused: -100 acts as -20 and 50 as 19.
    if (niceval < MIN_NICE)
        niceval = MIN_NICE;
    if (niceval > MAX_NICE)
        niceval = MAX_NICE;
    int error = -ESRCH;
    rcu_read_lock();
    int r = for_each_prio_target(which, who, [&](task_struct *p) { error = set_one_prio(p, niceval, error); });
    rcu_read_unlock();
    return r ? r : error;
}

long sys_getpriority(int which, int who)
{
    if (unsigned(which) > PRIO_USER)
        return -EINVAL;
    long retval = -ESRCH;
    rcu_read_lock();
    int r = for_each_prio_target(which, who, [&](task_struct *p) {
        // Nice values are turned round so that a result cannot look like an error: nice -20 gives
        // 40, nice 0 gives 20 and nice 19 gives 1. The largest number wins, so a group reports its
        // most favoured task.
        long niceval = 20 - task_nice(p);
        if (niceval > retval)
            retval = niceval;
    });
    rcu_read_unlock();
    return r ? r : retval;
}

// ---- resource limits ------------------------------------------------------------------------

int do_prlimit(task_struct *tsk, unsigned int resource, rlimit *new_rlim, rlimit *old_rlim)
{
    // Checked first because resource indexes the limit array just below.
    if (resource >= RLIM_NLIMITS)
        return -EINVAL;
    if (new_rlim) {
        // These tests need only the request itself, so they run before the lock. The open-file
        // ceiling holds even for a caller with CAP_SYS_RESOURCE.
        if (new_rlim->rlim_cur > new_rlim->rlim_max)
            return -EINVAL;
        if (resource == RLIMIT_NOFILE && new_rlim->rlim_max > NR_OPEN_MAX)
            return -EPERM;
    }
    rlimit *rlim = tsk->signal->rlim + resource;
    int ret = 0;
    // The limits belong to the whole thread group, so the leader's lock is the one that all its
    // threads agree on.
    task_lock(tsk->group_leader);
    // Raising the hard limit needs the capability; lowering it does not, and an unprivileged
    // caller cannot raise it again afterwards.
    if (new_rlim && new_rlim->rlim_max > rlim->rlim_max && !capable(CAP_SYS_RESOURCE))
        ret = -EPERM;
    if (!ret) {
        // The old pair is saved before the new one is stored, under the same lock, so one call can
        // swap limits without missing a change in between.
        if (old_rlim)
            *old_rlim = *rlim;
        if (new_rlim)
            *rlim = *new_rlim;
    }
    task_unlock(tsk->group_leader);
    // Storing the number alone would not start the CPU-time check, so a finite limit is handed on
    // once the lock is released.
    if (!ret && new_rlim && resource == RLIMIT_CPU && new_rlim->rlim_cur != RLIM_INFINITY)
        update_rlimit_cpu(tsk, new_rlim->rlim_cur);
    return ret;
}

long sys_getrlimit(unsigned int resource, rlimit *rlim)
{
    rlimit value;
    int ret = do_prlimit(current, resource, nullptr, &value);
    if (!ret && copy_to_user(rlim, &value, sizeof(value)))
        return -EFAULT;
    return ret;
}

long sys_old_getrlimit(unsigned int resource, rlimit *rlim)
{
    rlimit x;
    int ret = do_prlimit(current, resource, nullptr, &x);
    if (ret)
        return ret;
    // This older form reports limits as signed 32-bit values: 0x80000000 and above, infinity
    // included, come back as 0x7fffffff.
    if (x.rlim_cur > 0x7fffffff)
        x.rlim_cur = 0x7fffffff;
    if (x.rlim_max > 0x7fffffff)
        x.rlim_max = 0x7fffffff;
    return copy_to_user(rlim, &x, sizeof(x)) ? -EFAULT : 0;
}

long sys_setrlimit(unsigned int resource, const rlimit *rlim)
{
    rlimit new_rlim;
    if (copy_from_user(&new_rlim, rlim, sizeof(new_rlim)))
        return -EFAULT;
    return do_prlimit(current, resource, &new_rlim, nullptr);
}

namespace {

// The user-space layout of prlimit64, with 64-bit fields whatever the kernel's own word size is;
// the assertion below pins its 16 bytes.
struct rlimit64 {
    u64 rlim_cur;
    u64 rlim_max;
};
static_assert(sizeof(rlimit64) == 16);

// A limit that does not fit in 32 bits becomes infinite instead of being cut: 5 GiB would
// otherwise turn into 1 GiB. On the way back infinity widens to all 64 bits set.
u32 rlim64_to_rlim(u64 v) { return v >= (u64(1) << 32) ? RLIM_INFINITY : u32(v); }
u64 rlim_to_rlim64(u32 v) { return v == RLIM_INFINITY ? ~u64(0) : v; }

// May the caller change another task's limits?
bool check_prlimit_permission(task_struct *task)
{
    const cred *c = current_cred();
    if (current == task)
        return true;
    const cred *tc = task_cred(task);
    // The caller's real ids must equal all three uids and all three gids of the target, so a
    // process running with changed ids is out of reach without the capability.
    bool id_match = c->uid == tc->euid && c->uid == tc->suid && c->uid == tc->uid && c->gid == tc->egid &&
                    c->gid == tc->sgid && c->gid == tc->gid;
    return id_match || ns_capable(tc->user_ns, CAP_SYS_RESOURCE);
}

} // namespace

// Reads, sets or swaps a limit of any process the caller may touch. The target is found and
// checked under RCU, then held by a reference so that it outlives the section; the exits after
// that point drop the reference again.
long sys_prlimit64(int pid, unsigned int resource, const void *new_rlim, void *old_rlim)
{
    rlimit64 old64, new64;
    rlimit old, nw;
    if (new_rlim) {
        // The request is read before any lock is taken, because a copy from user space may fault
        // and sleep.
        if (copy_from_user(&new64, new_rlim, sizeof(new64)))
            return -EFAULT;
        nw.rlim_cur = rlim64_to_rlim(new64.rlim_cur);
        nw.rlim_max = rlim64_to_rlim(new64.rlim_max);
    }
    rcu_read_lock();
    task_struct *tsk = pid ? find_task_by_vpid(pid) : current;
    if (!tsk) {
        rcu_read_unlock();
        return -ESRCH;
    }
    if (!check_prlimit_permission(tsk)) {
        rcu_read_unlock();
        return -EPERM;
    }
    get_task_struct(tsk);
    rcu_read_unlock();
    bool need_tasklist = !same_thread_group(tsk, current);
    int ret;
    // Another group may be torn down meanwhile, so tasklist_lock is held while its shared signal
    // record is used. The caller's own group cannot go away under a running member.
    if (need_tasklist) {
        read_lock(&tasklist_lock);
        // A cleared sighand marks a task that has already been released; its limits are no longer
        // there to use.
        if (!tsk->sighand) {
            read_unlock(&tasklist_lock);
            put_task_struct(tsk);
            return -ESRCH;
        }
    }
    ret = do_prlimit(tsk, resource, new_rlim ? &nw : nullptr, old_rlim ? &old : nullptr);
    if (need_tasklist)
        read_unlock(&tasklist_lock);
    put_task_struct(tsk);
    // The old limits are copied out after the locks are dropped. A bad pointer gives -EFAULT here
    // although a new limit has already taken effect.
    if (!ret && old_rlim) {
        old64.rlim_cur = rlim_to_rlim64(old.rlim_cur);
        old64.rlim_max = rlim_to_rlim64(old.rlim_max);
        if (copy_to_user(old_rlim, &old64, sizeof(old64)))
            ret = -EFAULT;
    }
    return ret;
}

// ---- process groups and sessions ------------------------------------------------------------

long sys_setpgid(int pid_nr, int pgid)
{
    task_struct *group_leader = current->group_leader;
    // Both zeros are resolved first: (0, 0) becomes the caller's own process number twice, which
    // asks for a new group led by the caller's process.
    if (!pid_nr)
        pid_nr = task_pid_vnr(group_leader);
    if (!pgid)
        pgid = pid_nr;
    if (pgid < 0)
        return -EINVAL;
    rcu_read_lock();
    write_lock_irq(&tasklist_lock);
    long err = -ESRCH;
    pid *pgrp;
    task_struct *p = find_task_by_vpid(pid_nr);
    if (!p)
        goto out;
    err = -EINVAL;
    if (!thread_group_leader(p))
        goto out;
    // Two kinds of target are allowed, a child of the caller's process or that process itself. A
    // child must be in the caller's session and must not have run exec yet, because a new program
    // may already rely on its group.
    if (same_thread_group(p->real_parent, group_leader)) {
        err = -EPERM;
        if (task_session(p) != task_session(group_leader))
            goto out;
        err = -EACCES;
        if (!(p->flags & PF_FORKNOEXEC))
            goto out;
    } else {
        err = -ESRCH;
        if (p != group_leader)
            goto out;
    }
    // This value stands for the refusals that follow: a session leader cannot change group, and
    // the group to join must exist within the caller's session.
    err = -EPERM;
    if (p->signal->leader)
        goto out;
    pgrp = task_pid(p);
    // With equal numbers the process's own pid becomes the group, which needs no existing member.
    // Otherwise the pid must already be in use as a group.
    if (pgid != pid_nr) {
        pgrp = find_vpid(pgid);
        task_struct *g = pgrp ? pid_task(pgrp, PIDKIND_PGID) : nullptr;
        if (!g || task_session(g) != task_session(group_leader))
            goto out;
    }
    // A process already in the group is not relinked, and the call still returns 0.
    if (task_pgrp(p) != pgrp)
        change_pid(p->signal->pids, p, PIDKIND_PGID, pgrp);
    err = 0;
out:
    write_unlock_irq(&tasklist_lock);
    rcu_read_unlock();
    return err;
}

namespace {

// The number of the process group or session of pid_nr's process (0: the caller's).
long get_pgid_or_sid(int pid_nr, pid_type type)
{
    rcu_read_lock();
    long ret;
    task_struct *p = pid_nr ? find_task_by_vpid(pid_nr) : current;
    if (!p) {
        ret = -ESRCH;
    } else {
        pid *g = type == PIDKIND_PGID ? task_pgrp(p) : task_session(p);
        // A process without such a link gives the same -ESRCH as a process that does not exist.
        ret = g ? pid_vnr(g) : -ESRCH;
    }
    rcu_read_unlock();
    return ret;
}

} // namespace

long sys_getpgid(int pid_nr) { return get_pgid_or_sid(pid_nr, PIDKIND_PGID); }
long sys_getsid(int pid_nr) { return get_pgid_or_sid(pid_nr, PIDKIND_SID); }

// Makes the caller's process the leader of a new session and of a new group within it, without a
// controlling terminal. The result is the session number, or -EPERM when the process already leads
// a session or its number is still in use as a process group.
int ksys_setsid()
{
    task_struct *group_leader = current->group_leader;
    pid *sid = task_pid(group_leader);
    int session = pid_vnr(sid);
    int err = -EPERM;
    write_lock_irq(&tasklist_lock);
    if (group_leader->signal->leader)
        goto out;
    // Nobody may have the would-be session number as their process group already.
    if (pid_task(sid, PIDKIND_PGID))
        goto out;
    group_leader->signal->leader = 1;
    // Both links move under the same write lock, so nobody can see the new session paired with the
    // old group.
    change_pid(group_leader->signal->pids, group_leader, PIDKIND_SID, sid);
    change_pid(group_leader->signal->pids, group_leader, PIDKIND_PGID, sid);
    proc_clear_tty(group_leader);
    err = session;
out:
    write_unlock_irq(&tasklist_lock);
    return err;
}

// ---- names ----------------------------------------------------------------------------------

namespace {

// Guards the name records of all uts namespaces; it is taken for writing only around the short
// store of a new name.
DECLARE_RWSEM(uts_sem_rec);

// With the personality's bit the release reads "2.6.61" followed by what the real release has
// after its third number.
void override_release(char *release, size_t len)
{
    if (!(current->personality & UNAME26))
        return;
    const char *r = init_uts_ns.name.release;
    // Each round skips to the next digit and then past the number: "6.12.3-foo" leaves r at "-foo"
    // and gives "2.6.61-foo". A release with fewer numbers stops at its end and gives plain
    // "2.6.61".
    for (int n = 0; n < 3 && *r; n++) {
        while (*r && (*r < '0' || *r > '9'))
            r++;
        while (*r >= '0' && *r <= '9')
            r++;
    }
    char buf[__NEW_UTS_LEN + 1];
    snprintf(buf, sizeof(buf), "2.6.%u%s", 61u, r);
    strscpy(release, buf, len);
}

void override_machine(char *machine, size_t len)
{
    // The low byte of the personality selects the execution domain; the bits above it are flags
    // such as UNAME26 and must not affect the comparison.
    if ((current->personality & 0xff) == PER_32BIT)
        strscpy(machine, "ppc", len);
}

} // namespace

rwsem *uts_sem() { return &uts_sem_rec; }

uts_namespace *current_uts_ns() { return current->nsproxy->uts_ns; }

namespace {

// The caller's name record as it sees it: the release rewritten into release_len bytes for the
// 2.6 personality.
void read_uname(new_utsname *tmp, size_t release_len)
{
    // The whole record is copied in one read section, so no half-written name is seen; the
    // personality's changes are then made to the copy and never reach the namespace.
    down_read(&uts_sem_rec);
    memcpy(tmp, &current_uts_ns()->name, sizeof(*tmp));
    up_read(&uts_sem_rec);
    override_release(tmp->release, release_len);
    override_machine(tmp->machine, sizeof(tmp->machine));
}

} // namespace

long sys_newuname(new_utsname *name)
{
    new_utsname tmp;
    read_uname(&tmp, sizeof(tmp.release));
    return copy_to_user(name, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

long sys_uname(void *name)
{
    if (!name)
        return -EFAULT;
    new_utsname tmp;
    read_uname(&tmp, sizeof(tmp.release));
    // Copies only the leading part of the record, so this call relies on the order of the fields
    // in new_utsname.
    return copy_to_user(name, &tmp, OLD_UTSNAME_SIZE) ? -EFAULT : 0;
}

long sys_olduname(void *name)
{
    if (!name)
        return -EFAULT;
    new_utsname tmp;
    // The length 9 matches the fields below. A rewritten release "2.6.61-foo" is cut to "2.6.61-f"
    // plus the terminator.
    read_uname(&tmp, 9);
    // The oldest layout has five 9-byte fields, 45 bytes in all. Eight bytes are copied into each,
    // and the zeroed ninth ends a longer name.
    char out[5][9] = {};
    const char *fields[5] = {tmp.sysname, tmp.nodename, tmp.release, tmp.version, tmp.machine};
    for (int i = 0; i < 5; i++)
        memcpy(out[i], fields[i], 8);
    return copy_to_user(name, out, sizeof(out)) ? -EFAULT : 0;
}

namespace {

// sethostname and setdomainname: at most 64 bytes into the 65-byte field.
long set_uts_field(char *(*field)(new_utsname *), uts_proc which, const char *uname, int len)
{
    uts_namespace *ns = current_uts_ns();
    // Judged in the user namespace that owns the name record, so the administrator of a container
    // may rename that container only.
    if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    // A negative length becomes a huge unsigned number and fails the same test. A length of 0 is
    // allowed and clears the name.
    if (unsigned(len) > __NEW_UTS_LEN)
        return -EINVAL;
    char tmp[__NEW_UTS_LEN];
    // Fetched into a local buffer first, so a page fault neither happens under the write lock nor
    // leaves a half-changed name.
    if (copy_from_user(tmp, uname, unsigned(len)))
        return -EFAULT;
    add_device_randomness(tmp, unsigned(len));
    down_write(&uts_sem_rec);
    char *f = field(&ns->name);
    memcpy(f, tmp, unsigned(len));
    // Clears everything after the new name, both to end it and to remove the tail of a longer old
    // one. At the full 64 bytes exactly one byte is left to clear.
    memset(f + len, 0, __NEW_UTS_LEN + 1 - unsigned(len));
    up_write(&uts_sem_rec);
    uts_proc_notify(which);
    return 0;
}

} // namespace

long sys_sethostname(const char *name, int len)
{
    return set_uts_field([](new_utsname *u) -> char * { return u->nodename; }, UTS_PROC_HOSTNAME, name, len);
}

long sys_setdomainname(const char *name, int len)
{
    return set_uts_field([](new_utsname *u) -> char * { return u->domainname; }, UTS_PROC_DOMAINNAME, name, len);
}

long sys_gethostname(char *name, int len)
{
    if (len < 0)
        return -EINVAL;
    char tmp[__NEW_UTS_LEN + 1];
    down_read(&uts_sem_rec);
    memcpy(tmp, current_uts_ns()->name.nodename, sizeof(tmp));
    up_read(&uts_sem_rec);
    // The terminator counts towards the length. A name that does not fit is cut without one:
    // "host" with len 3 delivers "hos" and still returns 0.
    size_t i = strlen(tmp) + 1;
    if (i > size_t(len))
        i = size_t(len);
    return copy_to_user(name, tmp, i) ? -EFAULT : 0;
}

// ---- times and usage ------------------------------------------------------------------------

long sys_times(u32 *tbuf)
{
    // A null buffer is valid and asks for the tick count alone.
    if (tbuf) {
        u64 ut, st;
        thread_group_cputime_adjusted(current, &ut, &st);
        signal_cache *sig = current->signal;
        u32 tms[4] = {u32(nsec_to_clock_t(ut)), u32(nsec_to_clock_t(st)), u32(nsec_to_clock_t(sig->cutime)),
                      u32(nsec_to_clock_t(sig->cstime))};
        if (copy_to_user(tbuf, tms, sizeof(tms)))
            return -EFAULT;
    }
    // The tick count wraps through values that look like error codes, 0xfffffff2 being the same
    // bits as -14, so the flag marks the result as a real value.
    set_thread_flag(tif_noerror);
    return long(u32(jiffies_64_to_clock_t(get_jiffies_64())));
}

// Fills r for one thread, the thread group, its waited-for children, or group and children
// together. The counters are gathered under stats_lock, the times are added afterwards, and the
// memory peak of p's own address space is taken into account except for children alone.
void getrusage(task_struct *p, int who, rusage *r)
{
    u64 utime = 0, stime = 0;
    unsigned long maxrss = 0;
    u64 nvcsw = 0, nivcsw = 0, minflt = 0, majflt = 0, inblock = 0, oublock = 0;
    signal_cache *sig = p->signal;
    memset(r, 0, sizeof(*r));

    if (who == RUSAGE_THREAD) {
        task_cputime_adjusted(p, &utime, &stime);
        minflt = p->min_flt;
        majflt = p->maj_flt;
        // The byte counters are divided down to 512-byte blocks, the unit of the reported fields.
        inblock = p->ioac.read_bytes / 512;
        oublock = p->ioac.write_bytes / 512;
        maxrss = sig->maxrss;
        goto out_thread;
    }

    {
        unsigned seq = 0;
        bool locked = false;
        unsigned long flags = 0;
        // The first pass reads without locking. If a writer got in between, the second pass takes
        // the lock, so the loop runs twice at most and cannot be starved by frequent updates.
        for (;;) {
            if (!locked)
                seq = read_seqbegin(&sig->stats_lock);
            else
                write_seqlock_irqsave(&sig->stats_lock, flags);
            // Reset on each pass because the sums below use +=; without it a retry would count
            // everything from the first pass again.
            nvcsw = nivcsw = minflt = majflt = inblock = oublock = 0;
            maxrss = 0;
            if (who == RUSAGE_CHILDREN || who == RUSAGE_BOTH) {
                nvcsw = sig->cnvcsw;
                nivcsw = sig->cnivcsw;
                minflt = sig->cmin_flt;
                majflt = sig->cmaj_flt;
                inblock = sig->cinblock;
                oublock = sig->coublock;
                maxrss = sig->cmaxrss;
            }
            if (who == RUSAGE_SELF || who == RUSAGE_BOTH) {
                nvcsw += sig->nvcsw;
                nivcsw += sig->nivcsw;
                minflt += sig->min_flt;
                majflt += sig->maj_flt;
                inblock += sig->inblock;
                oublock += sig->oublock;
                // A peak is not a sum: for RUSAGE_BOTH the larger of the group's and the
                // children's peaks counts.
                if (maxrss < sig->maxrss)
                    maxrss = sig->maxrss;
                rcu_read_lock();
                // The group's totals do not hold what the threads on the list have counted so far,
                // so each thread's own counters are added; RCU keeps the list walkable.
                for_each_thread(p, t) {
                    minflt += t->min_flt;
                    majflt += t->maj_flt;
                    inblock += t->ioac.read_bytes / 512;
                    oublock += t->ioac.write_bytes / 512;
                }
                rcu_read_unlock();
            }
            if (locked) {
                write_sequnlock_irqrestore(&sig->stats_lock, flags);
                break;
            }
            if (!read_seqretry(&sig->stats_lock, seq))
                break;
            locked = true;
        }
        if (who == RUSAGE_CHILDREN || who == RUSAGE_BOTH) {
            utime = sig->cutime;
            stime = sig->cstime;
        }
        if (who == RUSAGE_SELF || who == RUSAGE_BOTH) {
            u64 tu, ts;
            thread_group_cputime_adjusted(p, &tu, &ts);
            // Added rather than assigned, as for RUSAGE_BOTH the children's times are already
            // there.
            utime += tu;
            stime += ts;
        }
        // The address space belongs to p itself, so its memory must not flow into a report about
        // children.
        if (who == RUSAGE_CHILDREN)
            goto out_children;
    }

out_thread:
    // Kernel threads have no address space and keep the recorded peak. The stored high-water mark
    // may lag behind the current size, so the larger is used: mark 90, size 100 and recorded peak
    // 80 give 100 pages.
    if (mm_struct *mm = p->mm) {
        unsigned long hi = mm->hiwater_rss;
        unsigned long rss = get_mm_rss(mm);
        if (hi < rss)
            hi = rss;
        if (maxrss < hi)
            maxrss = hi;
    }
out_children:
    // Pages are reported as KiB: with 4096-byte pages, 100 pages become 400.
    r->ru_maxrss = u32(maxrss * (PAGE_SIZE / 1024));
    timespec64 tu = ns_to_timespec64(s64(utime)), ts = ns_to_timespec64(s64(stime));
    r->ru_utime = {s32(tu.tv_sec), s32(tu.tv_nsec / 1000)};
    r->ru_stime = {s32(ts.tv_sec), s32(ts.tv_nsec / 1000)};
    r->ru_nvcsw = u32(nvcsw);
    r->ru_nivcsw = u32(nivcsw);
    r->ru_minflt = u32(minflt);
    r->ru_majflt = u32(majflt);
    r->ru_inblock = u32(inblock);
    r->ru_oublock = u32(oublock);
}

long sys_getrusage(int who, rusage *ru)
{
    if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_BOTH && who != RUSAGE_THREAD)
        return -EINVAL;
    rusage r;
    getrusage(current, who, &r);
    return copy_to_user(ru, &r, sizeof(r)) ? -EFAULT : 0;
}

// ---- the file-creation mask ------------------------------------------------------------------

long sys_umask(int mask)
{
    // A task without an fs context has no mask to change (current_umask reads it as 0).
    fs_struct *fs = current->fs;
    if (!fs)
        return 0;
    // One exchange, so tasks sharing the fs context never lose each other's setting.
    return xchg(&fs->umask, mask & 0777);
}

// ---- the current CPU and the system summary ---------------------------------------------------

long sys_getcpu(u32 *cpup, u32 *nodep, void *)
{
    // There is one processor and one node, so both answers are 0; a null pointer skips that
    // answer.
    if (cpup && put_u32(0, cpup))
        return -EFAULT;
    if (nodep && put_u32(0, nodep))
        return -EFAULT;
    return 0;
}

// mem_unit must be a power of two, since it is turned into a shift count. The eight sizes are
// either all scaled or all left alone, so they share one unit.
void sysinfo_scale_units(sysinfo_rec *info, u32 mem_unit)
{
    // Bytes as the unit when every size fits in 32 bits that way: the unit halves while the
    // sum of total RAM and swap doubles without overflowing.
    info->mem_unit = mem_unit;
    u32 sum = info->totalram + info->totalswap;
    // An unsigned sum that wrapped is smaller than its parts; sizes that large stay in the
    // original unit.
    if (sum < info->totalram || sum < info->totalswap)
        return;
    int bitcount = 0;
    // With a unit of 4096, 0x20000 pages double twelve times to 0x20000000 and fit, so the shift
    // is 12. With 0x100000 pages the twelfth doubling wraps to 0, and the function returns before
    // any field has been touched.
    while (mem_unit > 1) {
        bitcount++;
        mem_unit >>= 1;
        u32 sum2 = sum << 1;
        if (sum2 < sum)
            return;
        sum = sum2;
    }
    u32 *sizes[] = {&info->totalram, &info->freeram, &info->sharedram, &info->bufferram,
                    &info->totalswap, &info->freeswap, &info->totalhigh, &info->freehigh};
    for (u32 *f : sizes)
        *f <<= bitcount;
    info->mem_unit = 1;
}

// Collects uptime, loads, task count, memory and swap. Scaling has to come last, because it
// decides on the sum of RAM and swap and shifts fields that both memory calls fill in.
void do_sysinfo(sysinfo_rec *info)
{
    // Clears the whole record, padding included, since sys_sysinfo copies all of it to user space.
    memset(info, 0, sizeof(*info));
    timespec64 tp;
    ktime_get_boottime_ts64(&tp);
    tp = timespec64_add(tp, current_time_ns()->offsets.boottime);
    // A started second counts as a full one: 12 s and 1 ns is reported as 13. The time namespace's
    // offset was added before the rounding.
    info->uptime = s32(tp.tv_sec + (tp.tv_nsec ? 1 : 0));
    unsigned long loads[3];
    // Moves the averages from 11 to 16 fraction bits, a shift of 5: a load of 1.0 goes from 2048
    // to 65536.
    get_avenrun(loads, 0, SI_LOAD_SHIFT - LOAD_FSHIFT);
    for (int i = 0; i < 3; i++)
        info->loads[i] = u32(loads[i]);
    info->procs = u16(nr_threads);
    sysinfo_mem mem;
    si_meminfo(&mem);
    info->totalram = u32(mem.totalram);
    info->freeram = u32(mem.freeram);
    info->sharedram = u32(mem.sharedram);
    info->bufferram = u32(mem.bufferram);
    info->totalhigh = u32(mem.totalhigh);
    info->freehigh = u32(mem.freehigh);
    si_swapinfo(info);
    sysinfo_scale_units(info, mem.mem_unit);
}

long sys_sysinfo(void *info)
{
    sysinfo_rec val;
    do_sysinfo(&val);
    return copy_to_user(info, &val, sizeof(val)) ? -EFAULT : 0;
}

// ---- the table's entries ----------------------------------------------------------------------

long sys_getuid(const pt_regs *) { return from_kuid_munged(current_user_ns(), current_uid()); }
long sys_geteuid(const pt_regs *) { return from_kuid_munged(current_user_ns(), current_euid()); }
long sys_getgid(const pt_regs *) { return from_kgid_munged(current_user_ns(), current_cred()->gid); }
long sys_getegid(const pt_regs *) { return from_kgid_munged(current_user_ns(), current_egid()); }
long sys_getresuid(const pt_regs *r) { return do_getresid(UIDS, uptr<u32>(r->gpr[3]), uptr<u32>(r->gpr[4]), uptr<u32>(r->gpr[5])); }
long sys_getresgid(const pt_regs *r) { return do_getresid(GIDS, uptr<u32>(r->gpr[3]), uptr<u32>(r->gpr[4]), uptr<u32>(r->gpr[5])); }
long sys_setuid(const pt_regs *r) { return do_setid(UIDS, u32(r->gpr[3])); }
long sys_setgid(const pt_regs *r) { return do_setid(GIDS, u32(r->gpr[3])); }
long sys_setreuid(const pt_regs *r) { return do_setreid(UIDS, u32(r->gpr[3]), u32(r->gpr[4])); }
long sys_setregid(const pt_regs *r) { return do_setreid(GIDS, u32(r->gpr[3]), u32(r->gpr[4])); }
long sys_setresuid(const pt_regs *r) { return do_setresid(UIDS, u32(r->gpr[3]), u32(r->gpr[4]), u32(r->gpr[5])); }
long sys_setresgid(const pt_regs *r) { return do_setresid(GIDS, u32(r->gpr[3]), u32(r->gpr[4]), u32(r->gpr[5])); }
long sys_setfsuid(const pt_regs *r) { return do_setfsid(UIDS, u32(r->gpr[3])); }
long sys_setfsgid(const pt_regs *r) { return do_setfsid(GIDS, u32(r->gpr[3])); }
long sys_getpid(const pt_regs *) { return __task_pid_nr_ns(current, PIDKIND_TGID, nullptr); }
long sys_gettid(const pt_regs *) { return task_pid_vnr(current); }
long sys_setpriority(const pt_regs *r) { return sys_setpriority(iarg(r->gpr[3]), iarg(r->gpr[4]), iarg(r->gpr[5])); }
long sys_getpriority(const pt_regs *r) { return sys_getpriority(iarg(r->gpr[3]), iarg(r->gpr[4])); }
long sys_getrlimit(const pt_regs *r) { return sys_getrlimit(unsigned(r->gpr[3]), uptr<rlimit>(r->gpr[4])); }
long sys_old_getrlimit(const pt_regs *r) { return sys_old_getrlimit(unsigned(r->gpr[3]), uptr<rlimit>(r->gpr[4])); }
long sys_setrlimit(const pt_regs *r) { return sys_setrlimit(unsigned(r->gpr[3]), uptr<const rlimit>(r->gpr[4])); }
long sys_prlimit64(const pt_regs *r)
{
    return sys_prlimit64(iarg(r->gpr[3]), unsigned(r->gpr[4]), uptr<const void>(r->gpr[5]), uptr(r->gpr[6]));
}
long sys_setpgid(const pt_regs *r) { return sys_setpgid(iarg(r->gpr[3]), iarg(r->gpr[4])); }
long sys_getpgid(const pt_regs *r) { return sys_getpgid(iarg(r->gpr[3])); }
long sys_getpgrp(const pt_regs *) { return sys_getpgid(0); }
long sys_getsid(const pt_regs *r) { return sys_getsid(iarg(r->gpr[3])); }
long sys_setsid(const pt_regs *) { return ksys_setsid(); }
long sys_newuname(const pt_regs *r) { return sys_newuname(uptr<new_utsname>(r->gpr[3])); }
long sys_uname(const pt_regs *r) { return sys_uname(uptr(r->gpr[3])); }
long sys_olduname(const pt_regs *r) { return sys_olduname(uptr(r->gpr[3])); }
long sys_sethostname(const pt_regs *r) { return sys_sethostname(uptr<const char>(r->gpr[3]), iarg(r->gpr[4])); }
long sys_gethostname(const pt_regs *r) { return sys_gethostname(uptr<char>(r->gpr[3]), iarg(r->gpr[4])); }
long sys_setdomainname(const pt_regs *r) { return sys_setdomainname(uptr<const char>(r->gpr[3]), iarg(r->gpr[4])); }
long sys_times(const pt_regs *r) { return sys_times(uptr<u32>(r->gpr[3])); }
long sys_getrusage(const pt_regs *r) { return sys_getrusage(iarg(r->gpr[3]), uptr<rusage>(r->gpr[4])); }
long sys_getcpu(const pt_regs *r) { return sys_getcpu(uptr<u32>(r->gpr[3]), uptr<u32>(r->gpr[4]), uptr(r->gpr[5])); }
long sys_sysinfo(const pt_regs *r) { return sys_sysinfo(uptr(r->gpr[3])); }
long sys_umask(const pt_regs *r) { return sys_umask(iarg(r->gpr[3])); }

// ---- prctl ----------------------------------------------------------------------------------

namespace {

constexpr unsigned long PR_AUXV = 0x41555856;
constexpr int PR_LAST_OPTION = 81;
constexpr unsigned long AUXV_BYTES = sizeof(mm_struct::saved_auxv); // 320
constexpr unsigned long USER_END = 0xafc00000;

// Memory-layout fields of an address space, in the order of the set-mm sub-options 1-11.
struct mm_layout {
    // Gathering the fields in one value lets a single change be judged against all the others
    // before the address space is touched.
    unsigned long start_code, end_code, start_data, end_data, start_stack, start_brk, brk, arg_start, arg_end,
        env_start, env_end;
};

// The upper end is exclusive and the lower end is the smallest address a process may map, so null
// is rejected whenever mmap_min_addr is above 0.
bool user_range_ok(unsigned long v) { return v < USER_END && v >= mmap_min_addr; }

// Each address must lie in user range and each start must not pass its end. Code must not be
// empty, whereas the data, heap, argument and environment ranges may be.
bool layout_ok(const mm_layout &l)
{
    const unsigned long fields[] = {l.start_code, l.end_code, l.start_data, l.end_data, l.start_stack, l.start_brk,
                                    l.brk,        l.arg_start, l.arg_end,    l.env_start, l.env_end};
    for (unsigned long v : fields)
        if (!user_range_ok(v))
            return false;
    if (l.start_code >= l.end_code || l.start_data > l.end_data || l.start_brk > l.brk || l.arg_start > l.arg_end ||
        l.env_start > l.env_end)
        return false;
    // Heap and data count together against the limit: a heap of 0x3000 bytes and data of 0x1000
    // need a limit of at least 0x4000. The order tests above keep both differences from wrapping.
    unsigned long data = (l.brk - l.start_brk) + (l.end_data - l.start_data);
    return data <= task_rlimit(current, RLIMIT_DATA);
}

// Replaces the file recorded as the process's program. It has to be a regular file on a mount that
// allows execution, and the caller needs execute permission on it; the exits after a successful
// fdget go through fdput.
int prctl_set_mm_exe_file(mm_struct *mm, unsigned int fdnum)
{
    fd f = fdget(fdnum);
    if (fd_empty(f))
        return -EBADF;
    file *exe = fd_file(f);
    int err = -EACCES;
    if (S_ISREG(exe->f_inode->i_mode) && !path_noexec(&exe->f_path)) {
        err = inode_permission(exe->f_path.mnt->mnt_idmap, exe->f_inode, PERM_EXEC);
        if (!err)
            err = replace_mm_exe_file(mm, exe);
    }
    fdput(f);
    return err;
}

int prctl_set_auxv(mm_struct *mm, unsigned long addr, unsigned long len)
{
    // Rejected before the copy, since len also bounds the write into the stack buffer.
    if (len > AUXV_BYTES)
        return -EINVAL;
    unsigned long buf[AT_VECTOR_SIZE] = {};
    if (len && copy_from_user(buf, uptr(addr), len))
        return -EFAULT;
    // The vector always ends with a null pair.
    buf[AT_VECTOR_SIZE - 2] = 0;
    buf[AT_VECTOR_SIZE - 1] = 0;
    // The lock pairs with the one in prctl_auxv, so a reader there does not see a vector that is
    // half old and half new.
    task_lock(current);
    memcpy(mm->saved_auxv, buf, len);
    task_unlock(current);
    return 0;
}

// Changes one recorded address per call. Since each call is checked against the fields as they
// stand, the order matters: to move code from 0x10000-0x20000 up to 0x30000-0x40000 the end must
// go first, because a start of 0x30000 would pass the old end.
long prctl_set_mm(int opt, unsigned long addr, unsigned long arg4, unsigned long arg5)
{
    constexpr int SET_MM_AUXV = 12, SET_MM_EXE_FILE = 13, SET_MM_MAP = 14, SET_MM_MAP_SIZE = 15;
    if (arg5 || (arg4 && opt != SET_MM_AUXV && opt != SET_MM_MAP && opt != SET_MM_MAP_SIZE))
        return -EINVAL;
    // One capability check covers every sub-option, the program file and the saved vector
    // included.
    if (!capable(CAP_SYS_RESOURCE))
        return -EPERM;
    mm_struct *mm = current->mm;
    if (!mm)
        return -EINVAL;
    if (opt == SET_MM_EXE_FILE)
        return prctl_set_mm_exe_file(mm, unsigned(addr));
    if (opt == SET_MM_AUXV)
        return prctl_set_auxv(mm, addr, arg4);
    if (!user_range_ok(addr))
        return -EINVAL;

    mmap_read_lock(mm);
    vm_area_struct *vma = find_vma(mm, addr);
    // find_vma returns the first area that ends above addr, which may begin after it; only an area
    // that contains addr counts as a mapping here.
    if (vma && vma->start > addr)
        vma = nullptr;
    // Filled by position, so the order must match the members of mm_layout.
    mm_layout l{mm->start_code, mm->end_code, mm->start_data, mm->end_data, mm->start_stack, mm->start_brk,
                mm->brk, mm->arg_start, mm->arg_end, mm->env_start, mm->env_end};
    unsigned long *field = nullptr;
    switch (opt) {
    case 1: field = &l.start_code; break;
    case 2: field = &l.end_code; break;
    case 3: field = &l.start_data; break;
    case 4: field = &l.end_data; break;
    case 5: field = &l.start_stack; break;
    case 6: field = &l.start_brk; break;
    case 7: field = &l.brk; break;
    case 8: field = &l.arg_start; break;
    case 9: field = &l.arg_end; break;
    case 10: field = &l.env_start; break;
    case 11: field = &l.env_end; break;
    default: break;
    }
    long err = 0;
    // Sub-options outside 1-11 that were not handled above end here, which includes the two map
    // forms.
    if (!field) {
        err = -EINVAL;
    } else {
        *field = addr;
        if (!layout_ok(l))
            err = -EINVAL;
        else if ((opt == 5 || (opt >= 8 && opt <= 11)) && !vma)
            err = -EFAULT;
    }
    // Fields are stored only after every check has passed, so a refused call leaves the layout as
    // it was.
    if (!err) {
        mm->start_code = l.start_code;
        mm->end_code = l.end_code;
        mm->start_data = l.start_data;
        mm->end_data = l.end_data;
        mm->start_stack = l.start_stack;
        mm->start_brk = l.start_brk;
        mm->brk = l.brk;
        mm->arg_start = l.arg_start;
        mm->arg_end = l.arg_end;
        mm->env_start = l.env_start;
        mm->env_end = l.env_end;
    }
    mmap_read_unlock(mm);
    (void)SET_MM_MAP;
    (void)SET_MM_MAP_SIZE;
    return err;
}

// Marks the descendants' groups (data is the caller, whose own group is not one) as having a
// sub-reaper above them, not below a namespace's init or a group already marked.
int mark_has_child_subreaper(task_struct *p, void *data)
{
    if (p == data)
        return 1;
    // Number 1 in its own pid namespace is that namespace's init, whose orphans stay inside it.
    // Returning 0 ends the walk of that branch, and 1 lets it go on to the children.
    if ((p->signal->reaper_bits & SIGREC_HAS_CHILD_SUBREAPER) ||
        __task_pid_nr_ns(p, PIDKIND_PID, task_active_pid_ns(p)) == 1)
        return 0;
    p->signal->reaper_bits |= SIGREC_HAS_CHILD_SUBREAPER;
    return 1;
}

// Sets how the task wants to hear of memory errors. Under arg2 of 1, an arg3 of 1 asks for early
// handling, 0 for late, and 2 goes back to the default by clearing both flags. Option 34 reports
// the same three numbers.
long prctl_mce_kill(unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    if (arg4 | arg5)
        return -EINVAL;
    switch (arg2) {
    case 0: // clear the process policy
        if (arg3)
            return -EINVAL;
        current->flags &= ~PF_MCE_PROCESS;
        return 0;
    case 1:
        current->flags |= PF_MCE_PROCESS;
        if (arg3 == 1)
            current->flags |= PF_MCE_EARLY;
        else if (arg3 == 0)
            current->flags &= ~PF_MCE_EARLY;
        else if (arg3 == 2)
            current->flags &= ~(PF_MCE_EARLY | PF_MCE_PROCESS);
        else
            return -EINVAL;
        return 0;
    default:
        return -EINVAL;
    }
}

long prctl_thp(unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    if (arg4 | arg5)
        return -EINVAL;
    // Disabling takes a mode of 0 or 2, and enabling takes none. Masking with ~2 leaves 0 for
    // exactly the two accepted values.
    if (arg2 ? (arg3 & ~2ul) : arg3)
        return -EINVAL;
    mm_struct *mm = current->mm;
    if (!mm)
        return -EINVAL;
    // A fatal signal can end the wait for the lock, and the flags are then unchanged.
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    // The two flags exclude each other: each branch clears what the other modes set, which lets
    // the query report one number.
    if (!arg2) {
        mm->flags &= ~(MMF_DISABLE_THP | MMF_DISABLE_THP_EXCEPT_ADVISED);
    } else if (!arg3) {
        mm->flags |= MMF_DISABLE_THP;
        mm->flags &= ~MMF_DISABLE_THP_EXCEPT_ADVISED;
    } else {
        mm->flags |= MMF_DISABLE_THP_EXCEPT_ADVISED;
        mm->flags &= ~MMF_DISABLE_THP;
    }
    mmap_write_unlock(mm);
    return 0;
}

unsigned long mdwe_mode(const mm_struct *mm)
{
    // Packs two flags into the number that the set call takes: 0, 1, or 3 when both are on.
    return ((mm->flags & MMF_HAS_MDWE) ? 1 : 0) | ((mm->flags & MMF_HAS_MDWE_NO_INHERIT) ? 2 : 0);
}

long prctl_set_mdwe(unsigned long bits, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    if (arg3 | arg4 | arg5)
        return -EINVAL;
    // Bit 2 alone would say "do not inherit" about a protection that is not on, so only 0, 1 and 3
    // pass.
    if (bits > 3 || bits == 2)
        return -EINVAL;
    mm_struct *mm = current->mm;
    if (!mm)
        return -EINVAL;
    unsigned long cur = mdwe_mode(mm);
    // Once set, the mode is final: from 1, both 0 and 3 give -EPERM, and repeating 1 succeeds.
    if (cur && cur != bits)
        return -EPERM;
    if (bits & 1)
        mm->flags |= MMF_HAS_MDWE;
    if (bits & 2)
        mm->flags |= MMF_HAS_MDWE_NO_INHERIT;
    return 0;
}

long prctl_io_flusher(bool set, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    // The two flags are set and cleared as a pair, and the query answers 1 only when both are on.
    constexpr u32 IO_FLUSHER = PF_MEMALLOC_NOIO | PF_LOCAL_THROTTLE;
    if (!capable(CAP_SYS_RESOURCE))
        return -EPERM;
    if (!set) {
        if (arg2 | arg3 | arg4 | arg5)
            return -EINVAL;
        return (current->flags & IO_FLUSHER) == IO_FLUSHER;
    }
    if (arg3 | arg4 | arg5)
        return -EINVAL;
    if (arg2 == 1)
        current->flags |= IO_FLUSHER;
    else if (arg2 == 0)
        current->flags &= ~IO_FLUSHER;
    else
        return -EINVAL;
    return 0;
}

long prctl_auxv(unsigned long addr, unsigned long len, unsigned long arg4, unsigned long arg5)
{
    if (arg4 | arg5)
        return -EINVAL;
    mm_struct *mm = current->mm;
    if (!mm)
        return -EINVAL;
    unsigned long buf[AT_VECTOR_SIZE];
    // Copied to the stack under the lock and to user space after it, because the second copy may
    // fault and sleep.
    task_lock(current);
    memcpy(buf, mm->saved_auxv, AUXV_BYTES);
    task_unlock(current);
    unsigned long n = len < AUXV_BYTES ? len : AUXV_BYTES;
    if (n && copy_to_user(uptr(addr), buf, n))
        return -EFAULT;
    // Returns the full size even when less was copied, so a call with len 0 is a way to ask for
    // the buffer size.
    return long(AUXV_BYTES);
}

bool zero_args(unsigned long a, unsigned long b = 0, unsigned long c = 0, unsigned long d = 0)
{
    return !(a | b | c | d);
}

} // namespace

// The security hook goes first and may answer the call itself. What is left is dispatched by
// number, and many cases insist on zero in unused arguments so that those can gain a meaning
// later.
long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    long err = cap_task_prctl(option, arg2, arg3, arg4, arg5);
    // -ENOSYS means the hook does not know the option; any other value, success included, is the
    // final answer.
    if (err != -ENOSYS)
        return err;
    // Tested before the range check, as its number lies far above PR_LAST_OPTION.
    if (unsigned(option) == PR_AUXV)
        return prctl_auxv(arg2, arg3, arg4, arg5);
    if (option <= 0 || option > PR_LAST_OPTION)
        return -EINVAL;
    task_struct *me = current;
    mm_struct *mm = me->mm;
    switch (option) {
    case 1: // set the parent-death signal
        // 0 passes and means no signal; the test also keeps the value small enough for the int it
        // is stored in.
        if (arg2 > _NSIG)
            return -EINVAL;
        me->pdeath_signal = int(arg2);
        return 0;
    case 2:
        return put_u32(u32(me->pdeath_signal), uptr<u32>(arg2));
    case 3:
        return mm ? get_dumpable(mm) : -EINVAL;
    case 4:
        // Only 0 and 1 can be set from here, though the query above returns whatever value is
        // stored.
        if (arg2 > 1)
            return -EINVAL;
        if (!mm)
            return -EINVAL;
        set_dumpable(mm, int(arg2));
        return 0;
    case 5:
        return get_unalign_ctl(me, arg2);
    case 6:
        return set_unalign_ctl(me, unsigned(arg2));
    case 11:
        return get_fpexc_mode(me, arg2);
    case 12:
        return set_fpexc_mode(me, unsigned(arg2));
    case 13:
        return 0;
    case 14:
        return arg2 ? -EINVAL : 0;
    case 15: {
        // One byte less than the buffer is read and the buffer starts zeroed, so a long name is
        // cut and still terminated.
        char comm[TASK_COMM_LEN] = {};
        if (strncpy_from_user(comm, uptr<const char>(arg2), TASK_COMM_LEN - 1) < 0)
            return -EFAULT;
        __set_task_comm(me, comm, false);
        return 0;
    }
    case 16: {
        // All TASK_COMM_LEN bytes go to the user, so the zeroed buffer keeps old stack contents
        // out of the part after the name.
        char comm[TASK_COMM_LEN] = {};
        task_lock(me);
        strscpy(comm, me->comm, TASK_COMM_LEN);
        task_unlock(me);
        return copy_to_user(uptr(arg2), comm, TASK_COMM_LEN) ? -EFAULT : 0;
    }
    case 19:
        return get_endian(me, arg2);
    case 20:
        return set_endian(me, unsigned(arg2));
    case 29:
        // Real-time and deadline tasks keep their slack as it is; the call succeeds without doing
        // anything.
        if (me->policy == SCHED_FIFO || me->policy == SCHED_RR || me->policy == SCHED_DEADLINE)
            return 0;
        // 0 restores the task's default slack and does not mean "no slack".
        me->timer_slack_ns = arg2 ? arg2 : me->default_timer_slack_ns;
        return 0;
    case 30:
        return me->timer_slack_ns > 0xffffffffull ? -1 : long(me->timer_slack_ns);
    case 33:
        return prctl_mce_kill(arg2, arg3, arg4, arg5);
    case 34:
        if (!zero_args(arg2, arg3, arg4, arg5))
            return -EINVAL;
        // Answers in the terms of prctl_mce_kill: 2 for no policy of its own, 1 for early and 0
        // for late.
        if (!(me->flags & PF_MCE_PROCESS))
            return 2;
        return (me->flags & PF_MCE_EARLY) ? 1 : 0;
    case 35:
        return prctl_set_mm(int(arg2), arg3, arg4, arg5);
    case 36:
        if (!arg2) {
            // Clearing affects only the caller's group; marks already placed on descendants stay.
            me->signal->reaper_bits &= ~SIGREC_IS_CHILD_SUBREAPER;
            return 0;
        }
        me->signal->reaper_bits |= SIGREC_IS_CHILD_SUBREAPER;
        // The caller's own bit is set before the walk marks the existing descendants. Passing me
        // as data is how the callback recognises the caller and leaves it unmarked.
        walk_process_tree(me, mark_has_child_subreaper, me);
        return 0;
    case 37:
        return put_u32((me->signal->reaper_bits & SIGREC_IS_CHILD_SUBREAPER) ? 1 : 0, uptr<u32>(arg2));
    case 38:
        // The bit can only be switched on: 1 is the sole accepted value, and no case here clears
        // it.
        if (arg2 != 1 || !zero_args(arg3, arg4, arg5))
            return -EINVAL;
        set_bit(PFA_NO_NEW_PRIVS, &me->atomic_flags);
        return 0;
    case 39:
        if (!zero_args(arg2, arg3, arg4, arg5))
            return -EINVAL;
        return test_bit(PFA_NO_NEW_PRIVS, &me->atomic_flags) ? 1 : 0;
    case 41:
        return prctl_thp(arg2, arg3, arg4, arg5);
    case 42:
        if (!zero_args(arg2, arg3, arg4, arg5))
            return -EINVAL;
        if (!mm)
            return -EINVAL;
        // Mirrors the arguments of prctl_thp: 1 is disabled outright, and 3 is the same bit joined
        // with mode 2.
        if (mm->flags & MMF_DISABLE_THP)
            return 1;
        return (mm->flags & MMF_DISABLE_THP_EXCEPT_ADVISED) ? 3 : 0;
    case 57:
        return prctl_io_flusher(true, arg2, arg3, arg4, arg5);
    case 58:
        return prctl_io_flusher(false, arg2, arg3, arg4, arg5);
    case 65:
        return prctl_set_mdwe(arg2, arg3, arg4, arg5);
    case 66:
        if (!zero_args(arg2, arg3, arg4, arg5))
            return -EINVAL;
        // A task without an address space has no mode, which is reported as an error and not as 0.
        return mm ? long(mdwe_mode(mm)) : -EINVAL;
    case 74:
    case 75:
    case 76:
        return -EINVAL; // shadow stacks: none on this processor
    case 77:
        if (!zero_args(arg3, arg4, arg5))
            return -EINVAL;
        return posixtimer_create_prctl(arg2);
    case 78:
        return futex_hash_prctl(arg2, arg3, arg4);
    case 79:
        // Well-formed requests learn that the feature is not supported, while stray arguments get
        // -EINVAL.
        return zero_args(arg4, arg5) ? -ENOTSUPP : -EINVAL;
    default: // 52, 53 (speculation control), 80, 81 (landing pads) and the unlisted numbers
        return -EINVAL;
    }
}

long sys_prctl(const pt_regs *r)
{
    return sys_prctl(iarg(r->gpr[3]), r->gpr[4], r->gpr[5], r->gpr[6], r->gpr[7]);
}

} // namespace vorel
