// System V semaphore arrays: creation, operation vectors applied atomically with sleeping,
// undo records applied at exit, the per-semaphore and global locking, the control commands,
// removal, the namespace's set, the /proc/sysvipc/sem line and the system calls 393, 394 and
// 420.
//
// Simple operations (vectors of one) take only their semaphore's lock and wait on that
// semaphore's queues.  A complex operation (any other vector) takes the array's object lock
// and sets the global-lock counter to 10; each global unlock with no complex operation queued
// counts it down, and at 0 the array is back in per-semaphore mode.  The hysteresis keeps an
// array from switching on every complex operation.
#include <asm/ptrace.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/hrtimer.h>
#include <vorel/ipc_namespace.h>
#include <vorel/nsproxy.h>
#include <vorel/pid.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/sem.h>
#include <vorel/seq_file.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/task.h>
#include <vorel/time.h>
#include <vorel/timekeeping.h>
#include <vorel/uaccess.h>
#include <vorel/user_namespace.h>
#include <uapi/vorel/sem.h>

#include "sem_internal.h"

namespace vorel {

namespace {

constexpr int SEMVMX = SEM_VALUE_LIMIT;
constexpr int SEMAEM = SEM_VALUE_LIMIT; // adjustment limit of the limits record
constexpr int SEMMAP = 1024000000;
constexpr int SEMMNU = 1024000000;
constexpr int SEMUME = 500;
constexpr int SEMUSZ = 20;
constexpr int SEMOPM_FAST = 64;  // operation vectors copied to the stack
constexpr int SEMMSL_FAST = 256; // values of GETALL and SETALL in a stack buffer

ipc_id_set *sem_ids(ipc_namespace *ns) { return &ns->ids[IPC_SEM_IDS]; }

sem_array *sem_obtain_object(ipc_namespace *ns, int id)
{
    ipc_object *ipcp = ipc_obtain_object_idr(sem_ids(ns), id);
    return IS_ERR(ipcp) ? ERR_CAST<sem_array>(ipcp) : container_of(ipcp, sem_array, sem_perm);
}


void sem_rcu_free(rcu_head *head)
{
    ipc_object *p = container_of(head, ipc_object, rcu);
    kvfree(container_of(p, sem_array, sem_perm));
}

// ---- locking ------------------------------------------------------------------------------------

// With the object lock held: into global mode, letting simple operations in flight finish.
void complexmode_enter(sem_array *sma)
{
    if (sma->use_global_lock > 0) {
        WRITE_ONCE(sma->use_global_lock, unsigned(USE_GLOBAL_LOCK_HYSTERESIS));
        return;
    }
    WRITE_ONCE(sma->use_global_lock, unsigned(USE_GLOBAL_LOCK_HYSTERESIS));
    for (int i = 0; i < sma->sem_nsems; i++) {
        spin_lock(&sma->sems[i].lock);
        spin_unlock(&sma->sems[i].lock);
    }
}

// With the object lock held: one step towards per-semaphore mode when no complex operation
// is queued.
void complexmode_tryleave(sem_array *sma)
{
    if (sma->complex_count)
        return;
    if (sma->use_global_lock == 1) {
        smp_wmb(); // everything done under the global lock is seen by the next simple lock
        WRITE_ONCE(sma->use_global_lock, 0u);
    } else {
        WRITE_ONCE(sma->use_global_lock, sma->use_global_lock - 1);
    }
}

// Complex operations no longer queued: the simple ones waiting globally go back to their
// semaphores' queues.
void unmerge_queues(sem_array *sma)
{
    if (sma->complex_count)
        return;
    for (sem_queue *q : list_entries_safe(&sma->pending_alter, &sem_queue::list))
        list_move_tail(&q->list, &sma->sems[q->sops[0].sem_num].pending_alter);
}

// The first complex operation: every simple altering operation joins the global queue, in front.
void merge_queues(sem_array *sma)
{
    for (int i = 0; i < sma->sem_nsems; i++)
        list_splice_init(&sma->sems[i].pending_alter, &sma->pending_alter);
}

// The global lock a simple operation falls back to, or the semaphore's lock when global mode
// ended meanwhile.
int sem_lock_global(sem_array *sma, sem *s, int idx)
{
    ipc_lock_object(&sma->sem_perm);
    if (sma->use_global_lock == 0) {
        // Global mode ended meanwhile: the semaphore's lock is enough.
        spin_lock(&s->lock);
        ipc_unlock_object(&sma->sem_perm);
        return idx;
    }
    return -1;
}

// sem_lock and sem_unlock, in line where the operation call runs them.
__always_inline int sem_lock_inline(sem_array *sma, const sembuf_k *sops, int nsops)
{
    if (nsops != 1) {
        ipc_lock_object(&sma->sem_perm);
        complexmode_enter(sma);
        return -1;
    }
    int idx = sops->sem_num;
    sem *s = &sma->sems[idx];
    if (likely(!READ_ONCE(sma->use_global_lock))) {
        spin_lock(&s->lock);
        if (likely(!READ_ONCE(sma->use_global_lock))) {
            smp_rmb();
            return idx;
        }
        spin_unlock(&s->lock);
    }
    return sem_lock_global(sma, s, idx);
}

void sem_unlock_global(sem_array *sma)
{
    unmerge_queues(sma);
    complexmode_tryleave(sma);
    ipc_unlock_object(&sma->sem_perm);
}

__always_inline void sem_unlock_inline(sem_array *sma, int locknum)
{
    if (locknum == -1)
        sem_unlock_global(sma);
    else
        spin_unlock(&sma->sems[locknum].lock);
}

} // namespace

int sem_lock(sem_array *sma, const sembuf_k *sops, int nsops) { return sem_lock_inline(sma, sops, nsops); }

void sem_unlock(sem_array *sma, int locknum) { sem_unlock_inline(sma, locknum); }

namespace {

// Relocks (globally) an array the caller holds a reference on, dropping the reference.
void sem_lock_and_putref(sem_array *sma)
{
    sem_lock(sma, nullptr, -1);
    ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
}

time64_t get_semotime(sem_array *sma)
{
    time64_t res = sma->sems[0].sem_otime;
    for (int i = 1; i < sma->sem_nsems; i++)
        if (sma->sems[i].sem_otime > res)
            res = sma->sems[i].sem_otime;
    return res;
}

// ---- creation -----------------------------------------------------------------------------------

int newary(ipc_namespace *ns, ipc_params *params)
{
    int nsems = int(params->size);
    if (!nsems)
        return -EINVAL;
    if (long(ns->used_sems) + nsems > long(ns->sem_ctls[1]))
        return -ENOSPC;
    if (nsems >= 0x3fffffd)
        return -ENOMEM;
    size_t size = sizeof(sem_array) + sizeof(sem) * size_t(nsems);
    auto *sma = static_cast<sem_array *>(kvmalloc(size, GFP_KERNEL_ACCOUNT | __GFP_ZERO));
    if (!sma)
        return -ENOMEM;
    sma->sem_perm.mode = u16(params->flg & 0777);
    sma->sem_perm.key = params->key;
    for (int i = 0; i < nsems; i++) {
        INIT_LIST_HEAD(&sma->sems[i].pending_alter);
        INIT_LIST_HEAD(&sma->sems[i].pending_const);
        spin_lock_init(&sma->sems[i].lock);
    }
    sma->complex_count = 0;
    sma->use_global_lock = USE_GLOBAL_LOCK_HYSTERESIS;
    INIT_LIST_HEAD(&sma->pending_alter);
    INIT_LIST_HEAD(&sma->pending_const);
    INIT_LIST_HEAD(&sma->list_id);
    sma->sem_nsems = nsems;
    sma->sem_ctime = ktime_get_real_seconds();
    int err = ipc_addid(sem_ids(ns), &sma->sem_perm, ns->sem_ctls[3]);
    if (err < 0) {
        ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
        return err;
    }
    ns->used_sems += nsems;
    sem_unlock(sma, -1);
    rcu_read_unlock();
    return sma->sem_perm.id;
}

int sem_more_checks(ipc_object *ipcp, ipc_params *params)
{
    sem_array *sma = container_of(ipcp, sem_array, sem_perm);
    return params->size > unsigned(sma->sem_nsems) ? -EINVAL : 0;
}

const ipc_ops sem_ops = {
    .getnew = newary,
    .associate = nullptr,
    .more_checks = sem_more_checks,
};

} // namespace

// ---- applying operations --------------------------------------------------------------------------

// 0 when the whole vector applied, 1 when it must sleep (the blocking operation recorded),
// -EAGAIN when it would sleep with IPC_NO_WAIT, -ERANGE past a value or adjustment limit.
// Nothing is changed unless the result is 0.  With possible duplicates each operation applies
// in turn and the earlier ones are reverted on failure; the pids are set only on success,
// last operation first.
static int perform_atomic_semop_slow(sem_array *sma, sem_queue *q)
{
    sembuf_k *sops = q->sops;
    int nsops = q->nsops;
    sem_undo *un = q->undo;
    int result;
    int i = 0;
    for (; i < nsops; i++) {
        sembuf_k *sop = &sops[i];
        sem *curr = &sma->sems[sop->sem_num];
        int sem_op = sop->sem_op;
        result = curr->semval;
        if (!sem_op && result)
            goto would_block;
        result += sem_op;
        if (result < 0)
            goto would_block;
        if (result > SEMVMX)
            goto out_of_range;
        if (sop->sem_flg & SEM_UNDO) {
            int undo = un->semadj[sop->sem_num] - sem_op;
            if (undo < -SEMAEM - 1 || undo > SEMAEM)
                goto out_of_range;
            un->semadj[sop->sem_num] = s16(undo);
        }
        curr->semval = result;
    }
    for (int j = nsops - 1; j >= 0; j--)
        ipc_update_pid(&sma->sems[sops[j].sem_num].sempid, q->pid_);
    return 0;

out_of_range:
    result = -ERANGE;
    goto undo;
would_block:
    q->blocking = &sops[i];
    result = (sops[i].sem_flg & IPC_NO_WAIT) ? -EAGAIN : 1;
undo:
    for (int j = i - 1; j >= 0; j--) {
        int sem_op = sops[j].sem_op;
        sma->sems[sops[j].sem_num].semval -= sem_op;
        if (sops[j].sem_flg & SEM_UNDO)
            un->semadj[sops[j].sem_num] = s16(un->semadj[sops[j].sem_num] + sem_op);
    }
    return result;
}

// One operation's check against the values before the vector: 0 when it can apply, else as
// perform_atomic_semop (the blocking operation recorded).
static __always_inline int semop_check(sem_array *sma, sem_queue *q, sembuf_k *sop)
{
    int result = sma->sems[sop->sem_num].semval;
    int sem_op = sop->sem_op;
    if ((!sem_op && result) || (result += sem_op) < 0) {
        q->blocking = sop;
        return (sop->sem_flg & IPC_NO_WAIT) ? -EAGAIN : 1;
    }
    if (result > SEMVMX)
        return -ERANGE;
    if (sop->sem_flg & SEM_UNDO) {
        int undo = q->undo->semadj[sop->sem_num] - sem_op;
        if (undo < -SEMAEM - 1 || undo > SEMAEM)
            return -ERANGE;
    }
    return 0;
}

static __always_inline void semop_apply(sem_array *sma, sem_queue *q, sembuf_k *sop)
{
    if (sop->sem_flg & SEM_UNDO)
        q->undo->semadj[sop->sem_num] = s16(q->undo->semadj[sop->sem_num] - sop->sem_op);
    sem *curr = &sma->sems[sop->sem_num];
    curr->semval += sop->sem_op;
    ipc_update_pid(&curr->sempid, q->pid_);
}

// perform_atomic_semop of a vector of one.
static __always_inline int perform_simple_semop(sem_array *sma, sem_queue *q)
{
    int result = semop_check(sma, q, q->sops);
    if (likely(!result))
        semop_apply(sma, q, q->sops);
    return result;
}

static int perform_atomic_semop(sem_array *sma, sem_queue *q)
{
    if (unlikely(q->dupsop))
        return perform_atomic_semop_slow(sma, q);
    sembuf_k *sops = q->sops;
    int nsops = q->nsops;
    if (nsops == 1)
        return perform_simple_semop(sma, q);
    // Check every operation first: no semaphore names twice, so each sees its own value.
    for (int i = 0; i < nsops; i++)
        if (int result = semop_check(sma, q, &sops[i]))
            return result;
    for (int i = 0; i < nsops; i++)
        semop_apply(sma, q, &sops[i]);
    return 0;
}

namespace {

void wake_up_sem_queue_prepare(sem_queue *q, int error, wake_q_head *wake_q)
{
    wake_q_add(wake_q, q->sleeper);
    smp_wmb(); // the result after everything it covers
    WRITE_ONCE(q->status, error);
}

void unlink_queue(sem_array *sma, sem_queue *q)
{
    list_del(&q->list);
    if (q->nsops > 1)
        sma->complex_count--;
}

// After a completed operation the scan starts again when others may have become possible:
// a complex operation may have changed several values, and the global queue holds complex ones.
bool check_restart(sem_array *sma, sem_queue *q)
{
    return !list_empty(&sma->pending_alter) || q->nsops > 1;
}

// Runs a wait-for-zero queue: true when an operation completed.
bool wake_const_ops(sem_array *sma, list_head *pending, wake_q_head *wake_q)
{
    bool completed = false;
    for (sem_queue *q : list_entries_safe(pending, &sem_queue::list)) {
        int error = perform_atomic_semop(sma, q);
        if (error > 0)
            continue;
        unlink_queue(sma, q);
        wake_up_sem_queue_prepare(q, error, wake_q);
        if (error == 0)
            completed = true;
    }
    return completed;
}

// The wait-for-zero queues of the semaphores the vector touched (all without one) that are 0,
// and then the global one.  Empty queues are passed over without a call: a simple operation
// usually finds every queue empty.
bool do_smart_wakeup_zero(sem_array *sma, sembuf_k *sops, int nsops, wake_q_head *wake_q)
{
    bool got_zero = false, completed = false;
    int n = sops ? nsops : sma->sem_nsems;
    for (int i = 0; i < n; i++) {
        sem *curr = &sma->sems[sops ? sops[i].sem_num : i];
        if (curr->semval == 0) {
            got_zero = true;
            if (!list_empty(&curr->pending_const))
                completed |= wake_const_ops(sma, &curr->pending_const, wake_q);
        }
    }
    if (got_zero && !list_empty(&sma->pending_const))
        completed |= wake_const_ops(sma, &sma->pending_const, wake_q);
    return completed;
}

// Runs an altering queue (semnum -1: the global one) in order: true when an operation completed.
bool update_queue(sem_array *sma, int semnum, wake_q_head *wake_q)
{
    list_head *pending = semnum == -1 ? &sma->pending_alter : &sma->sems[semnum].pending_alter;
    bool completed = false;
again:
    for (sem_queue *q : list_entries_safe(pending, &sem_queue::list)) {
        // A semaphore at 0 lets no decrement of its own queue through.
        if (semnum != -1 && sma->sems[semnum].semval == 0)
            break;
        int error = perform_atomic_semop(sma, q);
        if (error > 0)
            continue;
        unlink_queue(sma, q);
        bool restart = false;
        if (!error) {
            completed = true;
            do_smart_wakeup_zero(sma, q->sops, q->nsops, wake_q);
            restart = check_restart(sma, q);
        }
        wake_up_sem_queue_prepare(q, error, wake_q);
        if (restart)
            goto again;
    }
    return completed;
}

void set_semotime(sem_array *sma, sembuf_k *sops)
{
    sma->sems[sops ? sops[0].sem_num : 0].sem_otime = ktime_get_real_seconds();
}

} // namespace

// After values changed (by the vector, or any of them without one): completes what now can.
static void do_smart_update(sem_array *sma, sembuf_k *sops, int nsops, bool otime, wake_q_head *wake_q)
{
    otime |= do_smart_wakeup_zero(sma, sops, nsops, wake_q);
    if (!list_empty(&sma->pending_alter)) {
        otime |= update_queue(sma, -1, wake_q);
    } else if (!sops) {
        for (int i = 0; i < sma->sem_nsems; i++)
            if (!list_empty(&sma->sems[i].pending_alter))
                otime |= update_queue(sma, i, wake_q);
    } else {
        for (int i = 0; i < nsops; i++)
            if (sops[i].sem_op > 0 && !list_empty(&sma->sems[sops[i].sem_num].pending_alter))
                otime |= update_queue(sma, sops[i].sem_num, wake_q);
    }
    if (otime)
        set_semotime(sma, sops);
}

namespace {

// Tasks waiting for the semaphore to grow (count_zero false) or to become 0.
int count_semcnt(sem_array *sma, int semnum, bool count_zero)
{
    int semcnt = 0;
    list_head *l = count_zero ? &sma->sems[semnum].pending_const : &sma->sems[semnum].pending_alter;
    for ([[maybe_unused]] sem_queue *q : list_entries(l, &sem_queue::list))
        semcnt++;
    auto blocked_here = [&](sem_queue *q) {
        const sembuf_k *sop = q->blocking;
        if (sop->sem_num != semnum)
            return false;
        return count_zero ? sop->sem_op == 0 : sop->sem_op < 0;
    };
    for (sem_queue *q : list_entries(&sma->pending_alter, &sem_queue::list))
        semcnt += blocked_here(q);
    if (count_zero)
        for (sem_queue *q : list_entries(&sma->pending_const, &sem_queue::list))
            semcnt += blocked_here(q);
    return semcnt;
}

// ---- removal --------------------------------------------------------------------------------------

// With the array globally locked and the RCU read lock held: detaches its undo records, wakes
// every sleeper with -EIDRM, removes the identifier, unlocks and drops the last reference.
void freeary(ipc_namespace *ns, ipc_object *ipcp)
{
    sem_array *sma = container_of(ipcp, sem_array, sem_perm);
    DEFINE_WAKE_Q(wake_q);
    for (sem_undo *un : list_entries_safe(&sma->list_id, &sem_undo::list_id)) {
        list_del(&un->list_id);
        spin_lock(&un->ulp->lock);
        un->semid = -1;
        list_del_rcu(&un->list_proc);
        spin_unlock(&un->ulp->lock);
        kfree_rcu(un, &sem_undo::rcu);
    }
    auto wake_all = [&](list_head *l) {
        for (sem_queue *q : list_entries_safe(l, &sem_queue::list)) {
            unlink_queue(sma, q);
            wake_up_sem_queue_prepare(q, -EIDRM, &wake_q);
        }
    };
    wake_all(&sma->pending_const);
    wake_all(&sma->pending_alter);
    for (int i = 0; i < sma->sem_nsems; i++) {
        wake_all(&sma->sems[i].pending_const);
        wake_all(&sma->sems[i].pending_alter);
        ipc_update_pid(&sma->sems[i].sempid, nullptr);
    }
    ipc_rmid(sem_ids(ns), &sma->sem_perm);
    sem_unlock(sma, -1);
    rcu_read_unlock();
    wake_up_q(&wake_q);
    ns->used_sems -= sma->sem_nsems;
    ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
}

// From namespace teardown, with only the object lock held.
void freeary_locked(ipc_namespace *ns, ipc_object *ipcp)
{
    complexmode_enter(container_of(ipcp, sem_array, sem_perm));
    freeary(ns, ipcp);
}

// ---- control --------------------------------------------------------------------------------------

long copy_semid_to_user(void *buf, const semid64_record *in, int version)
{
    if (version == IPC_RECORD_64)
        return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
    semid_record_old out{};
    ipc64_perm_to_ipc_perm(&in->sem_perm, &out.sem_perm);
    out.sem_otime = in->sem_otime;
    out.sem_ctime = in->sem_ctime;
    out.sem_nsems = u16(in->sem_nsems);
    return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

long copy_semid_from_user(ipc64_perm_record *out, const void *buf, int version)
{
    if (version == IPC_RECORD_64) {
        semid64_record in;
        if (copy_from_user(&in, buf, sizeof(in)))
            return -EFAULT;
        *out = in.sem_perm;
        return 0;
    }
    semid_record_old in;
    if (copy_from_user(&in, buf, sizeof(in)))
        return -EFAULT;
    *out = {};
    out->uid = in.sem_perm.uid;
    out->gid = in.sem_perm.gid;
    out->mode = in.sem_perm.mode;
    return 0;
}

long semctl_stat(ipc_namespace *ns, int semid, int cmd, semid64_record *p)
{
    *p = {};
    rcu_read_guard rcu;
    sem_array *sma = (cmd == SEM_CMD_STAT_INDEX || cmd == SEM_CMD_STAT_INDEX_ANY) ? sem_obtain_object(ns, semid)
                                                                                  : sem_obtain_object_check(ns, semid);
    if (IS_ERR(sma))
        return PTR_ERR(sma);
    if (cmd != SEM_CMD_STAT_INDEX_ANY && ipcperms(ns, &sma->sem_perm, 0444))
        return -EACCES;
    ipc_lock_object(&sma->sem_perm);
    if (!ipc_valid_object(&sma->sem_perm)) {
        ipc_unlock_object(&sma->sem_perm);
        return -EIDRM;
    }
    kernel_to_ipc64_perm(&sma->sem_perm, &p->sem_perm);
    time64_t otime = get_semotime(sma);
    p->sem_otime_high = u32(u64(otime) >> 32);
    p->sem_otime = u32(otime);
    p->sem_ctime_high = u32(u64(sma->sem_ctime) >> 32);
    p->sem_ctime = u32(sma->sem_ctime);
    p->sem_nsems = u32(sma->sem_nsems);
    long ret = cmd == IPC_CMD_STAT ? 0 : sma->sem_perm.id;
    ipc_unlock_object(&sma->sem_perm);
    return ret;
}

long semctl_info(ipc_namespace *ns, int cmd, seminfo_record *info)
{
    *info = {};
    info->semmni = ns->sem_ctls[3];
    info->semmns = ns->sem_ctls[1];
    info->semmsl = ns->sem_ctls[0];
    info->semopm = ns->sem_ctls[2];
    info->semvmx = SEMVMX;
    info->semmnu = SEMMNU;
    info->semmap = SEMMAP;
    info->semume = SEMUME;
    down_read(&sem_ids(ns)->rw_sem);
    if (cmd == SEM_CMD_USAGE) {
        info->semusz = sem_ids(ns)->in_use;
        info->semaem = ns->used_sems;
    } else {
        info->semusz = SEMUSZ;
        info->semaem = SEMAEM;
    }
    int max_idx = ipc_get_maxidx(sem_ids(ns));
    up_read(&sem_ids(ns)->rw_sem);
    return max_idx < 0 ? 0 : max_idx;
}

long semctl_setval(ipc_namespace *ns, int semid, int semnum, int val)
{
    if (val > SEMVMX || val < 0)
        return -ERANGE;
    DEFINE_WAKE_Q(wake_q);
    rcu_read_lock();
    sem_array *sma = sem_obtain_object_check(ns, semid);
    if (IS_ERR(sma)) {
        rcu_read_unlock();
        return PTR_ERR(sma);
    }
    if (semnum < 0 || semnum >= sma->sem_nsems) {
        rcu_read_unlock();
        return -EINVAL;
    }
    if (ipcperms(ns, &sma->sem_perm, 0222)) {
        rcu_read_unlock();
        return -EACCES;
    }
    sem_lock(sma, nullptr, -1);
    if (!ipc_valid_object(&sma->sem_perm)) {
        sem_unlock(sma, -1);
        rcu_read_unlock();
        return -EIDRM;
    }
    sem *curr = &sma->sems[semnum];
    for (sem_undo *un : list_entries(&sma->list_id, &sem_undo::list_id))
        un->semadj[semnum] = 0;
    curr->semval = val;
    ipc_update_pid(&curr->sempid, ipc_task_tgid(current));
    sma->sem_ctime = ktime_get_real_seconds();
    do_smart_update(sma, nullptr, 0, false, &wake_q);
    sem_unlock(sma, -1);
    rcu_read_unlock();
    wake_up_q(&wake_q);
    return 0;
}

long semctl_main(ipc_namespace *ns, int semid, int semnum, int cmd, void *p)
{
    u16 fast_sem_io[SEMMSL_FAST];
    u16 *sem_io = fast_sem_io;
    DEFINE_WAKE_Q(wake_q);
    long err;

    rcu_read_lock();
    sem_array *sma = sem_obtain_object_check(ns, semid);
    if (IS_ERR(sma)) {
        rcu_read_unlock();
        return PTR_ERR(sma);
    }
    int nsems = sma->sem_nsems;
    if (ipcperms(ns, &sma->sem_perm, cmd == SEM_CMD_SETALL ? 0222 : 0444)) {
        rcu_read_unlock();
        return -EACCES;
    }

    if (cmd == SEM_CMD_GETALL) {
        sem_lock(sma, nullptr, -1);
        if (!ipc_valid_object(&sma->sem_perm)) {
            err = -EIDRM;
            goto out_unlock;
        }
        if (nsems > SEMMSL_FAST) {
            if (!ipc_rcu_getref(&sma->sem_perm)) {
                err = -EIDRM;
                goto out_unlock;
            }
            sem_unlock(sma, -1);
            rcu_read_unlock();
            sem_io = static_cast<u16 *>(kvmalloc(sizeof(u16) * size_t(nsems), GFP_KERNEL));
            if (!sem_io) {
                ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
                return -ENOMEM;
            }
            rcu_read_lock();
            sem_lock_and_putref(sma);
            if (!ipc_valid_object(&sma->sem_perm)) {
                err = -EIDRM;
                goto out_unlock;
            }
        }
        for (int i = 0; i < nsems; i++)
            sem_io[i] = u16(sma->sems[i].semval);
        sem_unlock(sma, -1);
        rcu_read_unlock();
        err = copy_to_user(p, sem_io, sizeof(u16) * size_t(nsems)) ? -EFAULT : 0;
        goto out_free;
    }
    if (cmd == SEM_CMD_SETALL) {
        if (!ipc_rcu_getref(&sma->sem_perm)) {
            rcu_read_unlock();
            return -EIDRM;
        }
        rcu_read_unlock();
        if (nsems > SEMMSL_FAST) {
            sem_io = static_cast<u16 *>(kvmalloc(sizeof(u16) * size_t(nsems), GFP_KERNEL));
            if (!sem_io) {
                ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
                return -ENOMEM;
            }
        }
        if (copy_from_user(sem_io, p, sizeof(u16) * size_t(nsems))) {
            ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
            err = -EFAULT;
            goto out_free;
        }
        for (int i = 0; i < nsems; i++) {
            if (sem_io[i] > SEMVMX) {
                ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
                err = -ERANGE;
                goto out_free;
            }
        }
        rcu_read_lock();
        sem_lock_and_putref(sma);
        if (!ipc_valid_object(&sma->sem_perm)) {
            err = -EIDRM;
            goto out_unlock;
        }
        for (int i = 0; i < nsems; i++) {
            sma->sems[i].semval = sem_io[i];
            ipc_update_pid(&sma->sems[i].sempid, ipc_task_tgid(current));
        }
        for (sem_undo *un : list_entries(&sma->list_id, &sem_undo::list_id))
            for (int i = 0; i < nsems; i++)
                un->semadj[i] = 0;
        sma->sem_ctime = ktime_get_real_seconds();
        do_smart_update(sma, nullptr, 0, false, &wake_q);
        err = 0;
        goto out_unlock;
    }

    // The commands on one semaphore.
    if (semnum < 0 || semnum >= nsems) {
        rcu_read_unlock();
        return -EINVAL;
    }
    sem_lock(sma, nullptr, -1);
    if (!ipc_valid_object(&sma->sem_perm)) {
        err = -EIDRM;
        goto out_unlock;
    }
    switch (cmd) {
    case SEM_CMD_GETVAL: err = sma->sems[semnum].semval; break;
    case SEM_CMD_GETPID: err = pid_vnr(sma->sems[semnum].sempid); break;
    case SEM_CMD_GETNCNT:
    case SEM_CMD_GETZCNT:
        pr_info_once("semctl(GETNCNT/GETZCNT) is since 3.16 Single Unix Specification compliant.\n"
                     "The task %s (%d) triggered the difference, watch for misbehavior.\n",
                     current->comm, pid_vnr(ipc_task_tgid(current)));
        err = count_semcnt(sma, semnum, cmd == SEM_CMD_GETZCNT);
        break;
    default: err = -EINVAL; break;
    }
out_unlock:
    sem_unlock(sma, -1);
    rcu_read_unlock();
    wake_up_q(&wake_q);
out_free:
    if (sem_io != fast_sem_io)
        kvfree(sem_io);
    return err;
}

// Removal (0) and set (1), under the set's semaphore.
long semctl_down(ipc_namespace *ns, int semid, int cmd, ipc64_perm_record *perm)
{
    long err;
    down_write(&sem_ids(ns)->rw_sem);
    rcu_read_lock();
    ipc_object *ipcp = ipcctl_obtain_check(ns, sem_ids(ns), semid, cmd, perm, 0);
    if (IS_ERR(ipcp)) {
        err = PTR_ERR(ipcp);
        rcu_read_unlock();
        goto out_up;
    }
    {
        sem_array *sma = container_of(ipcp, sem_array, sem_perm);
        sem_lock(sma, nullptr, -1);
        if (cmd == IPC_CMD_REMOVE) {
            // freeary unlocks and leaves the RCU section.
            freeary(ns, ipcp);
            err = 0;
            goto out_up;
        }
        err = ipc_update_perm(perm, ipcp);
        if (!err)
            sma->sem_ctime = ktime_get_real_seconds();
        sem_unlock(sma, -1);
        rcu_read_unlock();
    }
out_up:
    up_write(&sem_ids(ns)->rw_sem);
    return err;
}

// ---- undo records ---------------------------------------------------------------------------------

// The caller's undo list, made on first use: 0 or -ENOMEM.
int get_undo_list(sem_undo_list **ulpp)
{
    sem_undo_list *ulp = current->sysvsem;
    if (!ulp) {
        ulp = static_cast<sem_undo_list *>(kzalloc(sizeof(*ulp), GFP_KERNEL_ACCOUNT));
        if (!ulp)
            return -ENOMEM;
        spin_lock_init(&ulp->lock);
        refcount_set(&ulp->refcnt, 1);
        INIT_LIST_HEAD(&ulp->list_proc);
        current->sysvsem = ulp;
    }
    *ulpp = ulp;
    return 0;
}

sem_undo *__lookup_undo(sem_undo_list *ulp, int semid)
{
    for (sem_undo *un : list_entries(&ulp->list_proc, &sem_undo::list_proc))
        if (un->semid == semid)
            return un;
    return nullptr;
}

// With the list's lock held: the record, moved to the front.
sem_undo *lookup_undo(sem_undo_list *ulp, int semid)
{
    sem_undo *un = __lookup_undo(ulp, semid);
    if (un) {
        list_del_rcu(&un->list_proc);
        list_add_rcu(&un->list_proc, &ulp->list_proc);
    }
    return un;
}

// The caller's undo record for the array, made if needed; on success the RCU read lock is
// held.  Error pointers: the lookup's error, -EIDRM, -ENOMEM.  Out of line, as the sleep is.
noinline sem_undo *find_alloc_undo(ipc_namespace *ns, int semid)
{
    sem_undo_list *ulp;
    if (int error = get_undo_list(&ulp))
        return ERR_PTR<sem_undo>(error);
    rcu_read_lock();
    spin_lock(&ulp->lock);
    sem_undo *un = lookup_undo(ulp, semid);
    spin_unlock(&ulp->lock);
    if (likely(un))
        return un;

    sem_array *sma = sem_obtain_object_check(ns, semid);
    if (IS_ERR(sma)) {
        rcu_read_unlock();
        return ERR_CAST<sem_undo>(sma);
    }
    int nsems = sma->sem_nsems;
    if (!ipc_rcu_getref(&sma->sem_perm)) {
        rcu_read_unlock();
        return ERR_PTR<sem_undo>(-EIDRM);
    }
    rcu_read_unlock();

    auto *fresh = static_cast<sem_undo *>(
        kvmalloc(sizeof(sem_undo) + sizeof(s16) * size_t(nsems), GFP_KERNEL_ACCOUNT | __GFP_ZERO));
    if (!fresh) {
        ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
        return ERR_PTR<sem_undo>(-ENOMEM);
    }
    rcu_read_lock();
    sem_lock_and_putref(sma);
    if (!ipc_valid_object(&sma->sem_perm)) {
        sem_unlock(sma, -1);
        rcu_read_unlock();
        kvfree(fresh);
        return ERR_PTR<sem_undo>(-EIDRM);
    }
    spin_lock(&ulp->lock);
    // Another thread sharing the list may have made one meanwhile.
    un = lookup_undo(ulp, semid);
    if (un) {
        spin_unlock(&ulp->lock);
        kvfree(fresh);
    } else {
        fresh->semid = semid;
        fresh->ulp = ulp;
        list_add_rcu(&fresh->list_proc, &ulp->list_proc);
        list_add(&fresh->list_id, &sma->list_id);
        un = fresh;
        spin_unlock(&ulp->lock);
    }
    sem_unlock(sma, -1);
    return un;
}

} // namespace

// ---- the operation call ---------------------------------------------------------------------------

// Whether do_smart_update after the simple operation sop can only set the time: no
// wait-for-zero queue to try (the value is not 0, or they are empty) and no altering queue to
// run (the global one empty, and the operation no increment or its semaphore's queue empty).
static __always_inline bool simple_update_wakes_none(sem_array *sma, const sembuf_k *sop)
{
    sem *curr = &sma->sems[sop->sem_num];
    return list_empty(&sma->pending_alter) &&
           (curr->semval || (list_empty(&curr->pending_const) && list_empty(&sma->pending_const))) &&
           (sop->sem_op <= 0 || list_empty(&curr->pending_alter));
}

// Queues the operation whose vector must wait and sleeps until a waker completed or failed
// it, a signal came, the deadline (exp, absolute; null: none) passed or the array went.  Entered
// with the array locked (locknum) in an RCU section; leaves both.  Out of line: the operation
// call's path without sleeping keeps fewer registers.
static noinline long semtimedop_sleep(sem_array *sma, sem_queue *queue, int locknum, ktime_t *exp)
{
    sembuf_k *sops = queue->sops;
    int nsops = queue->nsops;
    long error;
    queue->sleeper = current;
    if (nsops == 1) {
        sem *curr = &sma->sems[sops->sem_num];
        if (queue->alter) {
            if (sma->complex_count)
                list_add_tail(&queue->list, &sma->pending_alter);
            else
                list_add_tail(&queue->list, &curr->pending_alter);
        } else {
            list_add_tail(&queue->list, &curr->pending_const);
        }
    } else {
        if (!sma->complex_count)
            merge_queues(sma);
        list_add_tail(&queue->list, queue->alter ? &sma->pending_alter : &sma->pending_const);
        sma->complex_count++;
    }

    do {
        WRITE_ONCE(queue->status, -EINTR);
        __set_current_state(TASK_INTERRUPTIBLE);
        sem_unlock(sma, locknum);
        rcu_read_unlock();
        bool timed_out = !schedule_hrtimeout_range(exp, current->timer_slack_ns, HRTIMER_MODE_ABS) && exp;

        // A result stored by a waker is taken without the lock: the array's memory lives on
        // until a grace period after its removal, and the waker took a task reference.
        error = READ_ONCE(queue->status);
        if (error != -EINTR) {
            smp_rmb(); // pairs with wake_up_sem_queue_prepare
            return error;
        }
        rcu_read_lock();
        locknum = sem_lock(sma, sops, int(nsops));
        if (!ipc_valid_object(&sma->sem_perm)) {
            error = -EINTR;
            goto out_unlock;
        }
        error = READ_ONCE(queue->status);
        if (error != -EINTR)
            goto out_unlock;
        if (timed_out)
            error = -EAGAIN;
    } while (error == -EINTR && !signal_pending(current));
    unlink_queue(sma, queue);

out_unlock:
    sem_unlock(sma, locknum);
    rcu_read_unlock();
    return error;
}

// The operation call on a vector copied in; do_semtimedop checked its length and the
// identifier's sign (-EINVAL, -E2BIG) before the copy.
static long __do_semtimedop(int semid, sembuf_k *sops, unsigned nsops, const timespec64 *timeout, ipc_namespace *ns)
{
    ktime_t expires = 0, *exp = nullptr;
    if (timeout) {
        if (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= long(NSEC_PER_SEC))
            return -EINVAL;
        expires = ktime_add_safe(ktime_get(), timespec64_to_ktime(*timeout));
        exp = &expires;
    }

    // The scan of step 2, the first operation taken out of the loop (it repeats none).
    unsigned max = sops->sem_num;
    bool undos = sops->sem_flg & SEM_UNDO, alter = sops->sem_op != 0, dupsop = false;
    u32 dup = alter ? 1u << (sops->sem_num % 32) : 0;
    for (unsigned i = 1; i < nsops; i++) {
        sembuf_k *sop = &sops[i];
        u32 mask = 1u << (sop->sem_num % 32);
        if (sop->sem_num >= max)
            max = sop->sem_num;
        if (sop->sem_flg & SEM_UNDO)
            undos = true;
        if (dup & mask)
            dupsop = true;
        if (sop->sem_op != 0) {
            alter = true;
            dup |= mask;
        }
    }

    sem_undo *un = nullptr;
    if (undos) {
        un = find_alloc_undo(ns, semid);
        if (IS_ERR(un))
            return PTR_ERR(un);
    } else {
        rcu_read_lock();
    }

    long error;
    sem_queue queue;
    int locknum;
    sem_array *sma = sem_obtain_object_check(ns, semid);
    if (IS_ERR(sma)) {
        rcu_read_unlock();
        return PTR_ERR(sma);
    }
    if (max >= unsigned(sma->sem_nsems)) {
        rcu_read_unlock();
        return -EFBIG;
    }
    if (ipcperms(ns, &sma->sem_perm, alter ? 0222 : 0444)) {
        rcu_read_unlock();
        return -EACCES;
    }
    locknum = sem_lock_inline(sma, sops, int(nsops));
    // The array may have been removed, or removed and made again, since the lookup: its undo
    // record would then have been detached.
    error = -EIDRM;
    if (!ipc_valid_object(&sma->sem_perm))
        goto out_unlock;
    if (un && un->semid == -1)
        goto out_unlock;

    queue.sops = sops;
    queue.nsops = int(nsops);
    queue.undo = un;
    queue.pid_ = task_pid_of_kind(current, PIDKIND_TGID); // ipc_task_tgid, in line
    queue.alter = alter;
    queue.dupsop = dupsop;

    error = nsops == 1 ? perform_simple_semop(sma, &queue) : perform_atomic_semop(sma, &queue);
    if (error == 0) {
        if (alter && (nsops != 1 || !simple_update_wakes_none(sma, sops))) {
            DEFINE_WAKE_Q(wake_q);
            do_smart_update(sma, sops, int(nsops), true, &wake_q);
            sem_unlock_inline(sma, locknum);
            rcu_read_unlock();
            wake_up_q(&wake_q);
            return 0;
        }
        set_semotime(sma, sops);
        sem_unlock_inline(sma, locknum);
        rcu_read_unlock();
        return 0;
    }
    if (error > 0)
        return semtimedop_sleep(sma, &queue, locknum, exp);

out_unlock:
    sem_unlock(sma, locknum);
    rcu_read_unlock();
    return error;
}

long do_semtimedop(int semid, const void *tsops, unsigned nsops, const timespec64 *timeout)
{
    ipc_namespace *ns = current_ipc_ns();
    if (nsops < 1 || semid < 0)
        return -EINVAL;
    if (nsops > unsigned(ns->sem_ctls[2]))
        return -E2BIG;
    sembuf_k fast_sops[SEMOPM_FAST];
    sembuf_k *sops = fast_sops;
    if (nsops > SEMOPM_FAST) {
        sops = static_cast<sembuf_k *>(kvmalloc(sizeof(sembuf_k) * nsops, GFP_KERNEL));
        if (!sops)
            return -ENOMEM;
    }
    long err = copy_from_user(sops, tsops, sizeof(sembuf_k) * nsops) ? -EFAULT
                                                                     : __do_semtimedop(semid, sops, nsops, timeout, ns);
    if (sops != fast_sops)
        kvfree(sops);
    return err;
}

// ksys_semtimedop, in line in the system call.
static __always_inline long semtimedop_user_timeout(int semid, const void *tsops, unsigned nsops, const void *timeout)
{
    if (!timeout)
        return do_semtimedop(semid, tsops, nsops, nullptr);
    timespec64 ts;
    if (get_timespec64(&ts, timeout))
        return -EFAULT;
    return do_semtimedop(semid, tsops, nsops, &ts);
}

long ksys_semtimedop(int semid, const void *tsops, unsigned nsops, const void *timeout)
{
    return semtimedop_user_timeout(semid, tsops, nsops, timeout);
}

long compat_ksys_semtimedop(int semid, const void *tsops, unsigned nsops, const void *timeout)
{
    if (timeout) {
        timespec64 ts;
        if (get_old_timespec32(&ts, timeout))
            return -EFAULT;
        return do_semtimedop(semid, tsops, nsops, &ts);
    }
    return do_semtimedop(semid, tsops, nsops, nullptr);
}

// ---- the other calls -------------------------------------------------------------------------------

long ksys_semget(int key, int nsems, int semflg)
{
    ipc_namespace *ns = current_ipc_ns();
    if (nsems < 0 || nsems > ns->sem_ctls[0])
        return -EINVAL;
    ipc_params params = {.key = key, .flg = semflg, .size = unsigned(nsems)};
    return ipcget(ns, sem_ids(ns), &sem_ops, &params);
}

long ksys_semctl(int semid, int semnum, int cmd, unsigned long arg, int version)
{
    ipc_namespace *ns = current_ipc_ns();
    void *p = reinterpret_cast<void *>(arg);
    if (semid < 0)
        return -EINVAL;
    switch (cmd) {
    case IPC_CMD_INFO:
    case SEM_CMD_USAGE: {
        seminfo_record info;
        long err = semctl_info(ns, cmd, &info);
        if (copy_to_user(p, &info, sizeof(info)))
            return -EFAULT;
        return err;
    }
    case IPC_CMD_STAT:
    case SEM_CMD_STAT_INDEX:
    case SEM_CMD_STAT_INDEX_ANY: {
        semid64_record s;
        long err = semctl_stat(ns, semid, cmd, &s);
        if (err < 0)
            return err;
        if (long f = copy_semid_to_user(p, &s, version))
            return f;
        return err;
    }
    case SEM_CMD_GETALL:
    case SEM_CMD_GETVAL:
    case SEM_CMD_GETPID:
    case SEM_CMD_GETNCNT:
    case SEM_CMD_GETZCNT:
    case SEM_CMD_SETALL: return semctl_main(ns, semid, semnum, cmd, p);
    case SEM_CMD_SETVAL: return semctl_setval(ns, semid, semnum, int(arg));
    case IPC_CMD_SET: {
        ipc64_perm_record perm;
        if (long f = copy_semid_from_user(&perm, p, version))
            return f;
        return semctl_down(ns, semid, cmd, &perm);
    }
    case IPC_CMD_REMOVE: return semctl_down(ns, semid, cmd, nullptr);
    default: return -EINVAL;
    }
}

long ksys_old_semctl(int semid, int semnum, int cmd, unsigned long arg)
{
    int version = ipc_parse_version(&cmd);
    return ksys_semctl(semid, semnum, cmd, arg, version);
}

long sys_semget(const pt_regs *regs) { return ksys_semget(int(regs->gpr[3]), int(regs->gpr[4]), int(regs->gpr[5])); }

long sys_semctl(const pt_regs *regs)
{
    return ksys_semctl(int(regs->gpr[3]), int(regs->gpr[4]), int(regs->gpr[5]), regs->gpr[6], IPC_RECORD_64);
}

long sys_semtimedop(const pt_regs *regs)
{
    return semtimedop_user_timeout(int(regs->gpr[3]), reinterpret_cast<const void *>(regs->gpr[4]), unsigned(regs->gpr[5]),
                           reinterpret_cast<const void *>(regs->gpr[6]));
}

// ---- fork and exit ---------------------------------------------------------------------------------

int copy_semundo(u64 clone_flags, task_struct *tsk)
{
    if (clone_flags & CLONE_SHARE_SEMUNDO) {
        sem_undo_list *ulp;
        if (int error = get_undo_list(&ulp))
            return error;
        refcount_inc(&ulp->refcnt);
        tsk->sysvsem = ulp;
    } else {
        tsk->sysvsem = nullptr;
    }
    return 0;
}

void exit_sem(task_struct *tsk)
{
    sem_undo_list *ulp = tsk->sysvsem;
    if (!ulp)
        return;
    tsk->sysvsem = nullptr;
    if (!refcount_dec_and_test(&ulp->refcnt))
        return;
    ipc_namespace *ns = tsk->nsproxy->ipc_ns;
    for (;;) {
        rcu_read_lock();
        list_head *first = READ_ONCE(ulp->list_proc.next);
        if (first == &ulp->list_proc) {
            // Empty: a removal may still be unlinking a record under the list's lock.
            spin_lock(&ulp->lock);
            spin_unlock(&ulp->lock);
            rcu_read_unlock();
            break;
        }
        sem_undo *un = container_of(first, sem_undo, list_proc);
        spin_lock(&ulp->lock);
        int semid = un->semid;
        spin_unlock(&ulp->lock);
        // Detached by the array's removal: the removal unlinks it.
        if (semid == -1) {
            rcu_read_unlock();
            continue;
        }
        sem_array *sma = sem_obtain_object_check(ns, semid);
        if (IS_ERR(sma)) {
            rcu_read_unlock();
            continue;
        }
        sem_lock(sma, nullptr, -1);
        if (!ipc_valid_object(&sma->sem_perm)) {
            sem_unlock(sma, -1);
            rcu_read_unlock();
            continue;
        }
        un = __lookup_undo(ulp, semid);
        if (!un) {
            // Removed and made again under the same identifier: nothing of ours is listed.
            sem_unlock(sma, -1);
            rcu_read_unlock();
            continue;
        }
        list_del(&un->list_id);
        spin_lock(&ulp->lock);
        list_del_rcu(&un->list_proc);
        spin_unlock(&ulp->lock);
        for (int i = 0; i < sma->sem_nsems; i++) {
            sem *s = &sma->sems[i];
            if (un->semadj[i]) {
                s->semval += un->semadj[i];
                if (s->semval < 0)
                    s->semval = 0;
                if (s->semval > SEMVMX)
                    s->semval = SEMVMX;
                ipc_update_pid(&s->sempid, ipc_task_tgid(tsk));
            }
        }
        DEFINE_WAKE_Q(wake_q);
        do_smart_update(sma, nullptr, 0, true, &wake_q);
        sem_unlock(sma, -1);
        rcu_read_unlock();
        wake_up_q(&wake_q);
        kfree_rcu(un, &sem_undo::rcu);
    }
    kfree(ulp);
}

// ---- namespaces, /proc -----------------------------------------------------------------------------

int sem_init_ns(ipc_namespace *ns)
{
    ns->sem_ctls[0] = SEMMSL_DEFAULT;
    ns->sem_ctls[1] = SEMMNS_DEFAULT;
    ns->sem_ctls[2] = SEMOPM_DEFAULT;
    ns->sem_ctls[3] = SEMMNI_DEFAULT;
    ns->used_sems = 0;
    return ipc_init_ids(sem_ids(ns));
}

void sem_exit_ns(ipc_namespace *ns)
{
    free_ipcs(ns, sem_ids(ns), freeary_locked);
    ipc_destroy_ids(sem_ids(ns));
}

static int sysvipc_sem_proc_show(seq_file *s, void *it)
{
    user_namespace *user_ns = s->file->f_cred->user_ns;
    sem_array *sma = container_of(static_cast<ipc_object *>(it), sem_array, sem_perm);
    // The operation times are read with the simple operations held off.
    complexmode_enter(sma);
    time64_t otime = get_semotime(sma);
    seq_printf(s, "%10d %10d  %4o %10u %5u %5u %5u %5u %10llu %10llu\n", sma->sem_perm.key, sma->sem_perm.id,
               unsigned(sma->sem_perm.mode), unsigned(sma->sem_nsems), from_kuid_munged(user_ns, sma->sem_perm.uid),
               from_kgid_munged(user_ns, sma->sem_perm.gid), from_kuid_munged(user_ns, sma->sem_perm.cuid),
               from_kgid_munged(user_ns, sma->sem_perm.cgid), (unsigned long long)otime,
               (unsigned long long)sma->sem_ctime);
    complexmode_tryleave(sma);
    return 0;
}

void sem_init()
{
    ipc_init_proc_interface("sysvipc/sem",
                            "       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n",
                            IPC_SEM_IDS, sysvipc_sem_proc_show);
}

} // namespace vorel
