// The records of System V semaphore arrays (ipc/sem.cpp) and the array locks, for the
// semaphore code and its tests.
#pragma once

#include <vorel/err.h>
#include <vorel/ipc.h>
#include <vorel/ipc_namespace.h>
#include <vorel/list.h>
#include <vorel/refcount.h>
#include <vorel/rcupdate.h>
#include <vorel/spinlock.h>
#include <vorel/time.h>
#include <uapi/vorel/sem.h>

namespace vorel {

struct pid;
struct task_struct;

// Global unlocks an array stays in global-lock mode after a complex operation.
constexpr int USE_GLOBAL_LOCK_HYSTERESIS = 10;

// An operation as the kernel holds it (the user record's layout).
struct sembuf_k {
    u16 sem_num;
    s16 sem_op;
    s16 sem_flg;
};
static_assert(sizeof(sembuf_k) == sizeof(sembuf_record));

struct sem_undo_list {
    refcount_t refcnt;
    spinlock_t lock;
    list_head list_proc; // sem_undo records, most recently used first
};

struct sem {
    int semval;
    pid *sempid; // the last process that changed it
    spinlock_t lock;
    list_head pending_alter; // simple altering operations
    list_head pending_const; // simple wait-for-zero operations
    time64_t sem_otime;
};

struct sem_array {
    ipc_object sem_perm;
    time64_t sem_ctime;
    list_head pending_alter; // complex altering operations (and simple ones while complex wait)
    list_head pending_const; // complex wait-for-zero operations
    list_head list_id;       // undo records of this array
    int sem_nsems;
    int complex_count;        // complex operations queued
    unsigned use_global_lock; // 0: per-semaphore locking
    sem sems[];
};

// A sleeping operation, on the sleeper's stack.  status is -EINTR while it sleeps; a waker
// stores the result with release ordering after taking a reference on the task.
struct sem_queue {
    list_head list;
    task_struct *sleeper;
    struct sem_undo *undo;
    pid *pid_;
    int status;
    sembuf_k *sops;
    sembuf_k *blocking;
    int nsops;
    bool alter;
    bool dupsop;
};

// A task's adjustments for one array.
struct sem_undo {
    list_head list_proc; // in the undo list (RCU readers)
    rcu_head rcu;
    sem_undo_list *ulp;
    list_head list_id; // in the array's list
    int semid;         // -1 once the array was removed
    s16 semadj[];
};

// The array of an identifier (its sequence checked), or an error pointer.  Under RCU.
inline sem_array *sem_obtain_object_check(ipc_namespace *ns, int id)
{
    ipc_object *ipcp = ipc_obtain_object_check(&ns->ids[IPC_SEM_IDS], id);
    return IS_ERR(ipcp) ? ERR_CAST<sem_array>(ipcp) : container_of(ipcp, sem_array, sem_perm);
}
// Locks the array for an operation vector: a simple one (nsops 1) in per-semaphore mode takes
// that semaphore's lock and returns its number; otherwise the object lock is taken (a vector
// of another length putting the array in global mode) and -1 returned.  Under RCU.
int sem_lock(sem_array *sma, const sembuf_k *sops, int nsops);
// Drops what sem_lock returned; a global unlock counts towards per-semaphore mode.
void sem_unlock(sem_array *sma, int locknum);

} // namespace vorel
