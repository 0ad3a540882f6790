// Futexes: the key of a futex word, the hash buckets its waiters sleep in (a global table and
// an optional private table per address space, replaceable while in use), the queue and wake
// primitives, wait and wake with bitsets, wake-op, wait vectors, priority-inheritance futexes,
// requeue, the system calls, and the robust-list and exit/exec clean-up.
#pragma once

#include <uapi/vorel/futex.h>
#include <vorel/ktime.h>
#include <vorel/list.h>
#include <vorel/plist.h>
#include <vorel/rcupdate.h>
#include <vorel/refcount.h>
#include <vorel/rtmutex.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>

namespace vorel {

struct mm_struct;
struct task_struct;
struct wake_q_head;
struct hrtimer_sleeper;
struct restart_block;
struct pt_regs;
struct rt_mutex_waiter;

// Futex flags: the one word that every futex operation takes.
constexpr u32 FLAGS_SIZE_8 = 0x000;
constexpr u32 FLAGS_SIZE_16 = 0x001;
constexpr u32 FLAGS_SIZE_32 = 0x002;
constexpr u32 FLAGS_SIZE_64 = 0x003;
constexpr u32 FLAGS_SIZE_MASK = 0x003;
constexpr u32 FLAGS_SHARED = 0x010;
constexpr u32 FLAGS_CLOCKRT = 0x020;
constexpr u32 FLAGS_HAS_TIMEOUT = 0x040;
constexpr u32 FLAGS_NUMA = 0x080;
constexpr u32 FLAGS_STRICT = 0x100;
constexpr u32 FLAGS_MPOL = 0x200;

// The futex2 flag bits a caller may pass.
constexpr u32 FUTEX2_VALID_MASK = FUTEX2_SIZE_MASK | FUTEX2_NUMA | FUTEX2_MPOL | FUTEX2_PRIVATE;

// Converts futex2 flags into futex flags.
constexpr u32 futex2_to_flags(u32 flags2)
{
    u32 flags = flags2 & FUTEX2_SIZE_MASK;
    if (!(flags2 & FUTEX2_PRIVATE))
        flags |= FLAGS_SHARED;
    if (flags2 & FUTEX2_NUMA)
        flags |= FLAGS_NUMA;
    if (flags2 & FUTEX2_MPOL)
        flags |= FLAGS_MPOL;
    return flags;
}
// Only 32-bit futex words exist.
constexpr bool futex_flags_valid(u32 flags) { return (flags & FLAGS_SIZE_MASK) == FLAGS_SIZE_32; }

// The key's offset word: the byte offset in the page plus the kind bits.
constexpr u32 FUT_OFF_INODE = 1;
constexpr u32 FUT_OFF_MMSHARED = 2;
constexpr u32 FUTEX_NO_NODE = 0xffffffffu;

// The identity of a futex word.  object: the address space (private and anonymous-shared keys)
// or the inode's sequence number (file-backed keys); word: the page address, or the page index
// in the file; offset: the byte offset in the page with the kind bits; node: the node number or
// FUTEX_NO_NODE.  The node takes no part in matching.
struct futex_lookup_key {
    u64 object;
    u32 word;
    u32 offset;
    u32 node;
};
static_assert(sizeof(futex_lookup_key) == 24);
// The hashed part of a key: object and word as three 32-bit words.
constexpr u32 FUTEX_KEY_HASH_WORDS = 3;

struct futex_private_hash;

// One hash bucket: its lock (a waiter's lock pointer points at it), the priority-sorted chain of
// waiters, and the private table it belongs to (null in the global table).
struct futex_hash_bucket {
    spinlock_t lock;
    plist_head chain;
    futex_private_hash *priv;
};

// A private table: the reference-counting mode (0 per-CPU, 1 atomic), the slot mask (0: the
// address space uses the global table for good), the grace-period head, the owner, whether the
// size was asked for through prctl, and the buckets.
struct futex_private_hash {
    int state;
    unsigned int hash_mask;
    rcu_head rcu;
    mm_struct *mm;
    bool custom;
    futex_hash_bucket queues[];
};
constexpr int FR_PERCPU = 0;
constexpr int FR_ATOMIC = 1;

// The kernel state of a contended priority-inheritance futex: the link in its owner's list of
// states, the rt_mutex held by proxy for the user-space owner (so that waiters boost it), the
// owner (null once it died), the references (each waiting futex_q holds one) and the key.
struct pi_futex_state {
    list_head list;
    rt_mutex_base pi_mutex;
    task_struct *owner;
    refcount_t refcount;
    futex_lookup_key key;
};

// The requeue state of a futex_q (changed by compare-and-exchange only): none; ignore (the
// waiter woke early, the requeuer leaves it alone); in progress (a requeuer works on it); wait
// (woke early during a requeue, waits for its end); done (enqueued on the PI futex's rt_mutex);
// locked (the PI futex was acquired for it).
constexpr int Q_REQUEUE_PI_NONE = 0;
constexpr int Q_REQUEUE_PI_IGNORE = 1;
constexpr int Q_REQUEUE_PI_IN_PROGRESS = 2;
constexpr int Q_REQUEUE_PI_WAIT = 3;
constexpr int Q_REQUEUE_PI_DONE = 4;
constexpr int Q_REQUEUE_PI_LOCKED = 5;

struct futex_q;
using futex_wake_fn = void (*)(wake_q_head *wake_q, futex_q *q);

// A waiter.  Only the waiter frees it, once its lock pointer is null (woken) or it has taken
// itself out of its bucket.
struct futex_q {
    plist_node list;
    task_struct *task;
    spinlock_t *lock_ptr; // the bucket's lock while queued; null once woken
    futex_wake_fn wake;
    void *wake_data;
    futex_lookup_key key;
    pi_futex_state *pi_state;
    rt_mutex_waiter *rt_waiter;
    futex_lookup_key *requeue_pi_key;
    u32 bitset;
    atomic_t requeue_state;
    bool drop_hb_ref; // a waker or requeuer took a table reference for the waiter to drop
};

// A waiter's initial state: wakes through futex_wake_mark, every bitset bit.
futex_q futex_q_init();

// One element of a wait vector: the user record (flags converted) and its waiter.
struct futex_vector_entry {
    ::futex_waitv w;
    futex_q q;
};

// ---- keys and buckets (kernel/futex/core.cpp) ------------------------------------------------

// Access a key is computed for.
enum futex_access { FUTEX_READ = 0, FUTEX_WRITE = 1 };

int get_futex_key(u32 *uaddr, unsigned int flags, futex_lookup_key *key, futex_access rw);
bool futex_match(const futex_lookup_key *a, const futex_lookup_key *b);
// The key's bucket, with a reference on the bucket's private table when it has one.
futex_hash_bucket *futex_hash(const futex_lookup_key *key);
void futex_hash_put(futex_hash_bucket *hb);
// As futex_hash, but null (and no reference) when the bucket holds no waiter now.
futex_hash_bucket *futex_hash_waiters(const futex_lookup_key *key);
void futex_hash_get(futex_hash_bucket *hb);
// The current process's private table with a reference, or null (the type has the plain name).
futex_private_hash *futex_get_private_hash();
void futex_private_hash_put(futex_private_hash *fph);

void futex_q_lock(futex_q *q, futex_hash_bucket *hb);
void futex_q_unlock(futex_hash_bucket *hb);
void __futex_queue(futex_q *q, futex_hash_bucket *hb, task_struct *task);
// As __futex_queue, then releases the bucket lock.
void futex_queue(futex_q *q, futex_hash_bucket *hb, task_struct *task);
void __futex_unqueue(futex_q *q);
// 1 when q was still queued and is now out, 0 when a waker had removed it.
int futex_unqueue(futex_q *q);
void futex_q_lockptr_lock(futex_q *q);
futex_q *futex_top_waiter(futex_hash_bucket *hb, const futex_lookup_key *key);

// The user word read, or compared and exchanged, with page faults disabled: 0 or -EFAULT.
int futex_get_value_locked(u32 *dest, u32 *uaddr);
int futex_cmpxchg_value_locked(u32 *curval, u32 *uaddr, u32 uval, u32 newval);
// Applies a wake-op operation to the user word with page faults disabled, storing the old value.
int futex_atomic_op_inuser(int op, int oparg, int *oval, u32 *uaddr);
int fault_in_user_writeable(u32 *uaddr);
hrtimer_sleeper *futex_setup_timer(ktime_t *time, hrtimer_sleeper *timeout, unsigned int flags, u64 range_ns);
// Cancels and retires a timer futex_setup_timer gave (null: none).
void futex_destroy_timer(hrtimer_sleeper *timeout);
void wait_for_owner_exiting(int ret, task_struct *exiting);

// Address-space lifecycle and the private-table control of prctl option 78.
int futex_mm_init(mm_struct *mm);
void futex_hash_free(mm_struct *mm);
int futex_hash_allocate_default();
int futex_hash_prctl(unsigned long arg2, unsigned long arg3, unsigned long arg4);

// The boot set-up of the global table.
int futex_init();
// The global table's size.
unsigned int futex_global_hash_slots();

// ---- wait and wake (kernel/futex/waitwake.cpp) -----------------------------------------------

int futex_wait_setup(u32 *uaddr, u32 val, unsigned int flags, futex_q *q, const futex_lookup_key *key2,
                     task_struct *task);
void futex_do_wait(futex_q *q, hrtimer_sleeper *timeout);
int __futex_wait(u32 *uaddr, unsigned int flags, u32 val, hrtimer_sleeper *to, u32 bitset);
int futex_wait(u32 *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset);
long futex_wait_restart(restart_block *restart);
int futex_wake(u32 *uaddr, unsigned int flags, int nr_wake, u32 bitset);
void futex_wake_mark(wake_q_head *wake_q, futex_q *q);
bool __futex_wake_mark(futex_q *q);
int futex_wake_op(u32 *uaddr1, unsigned int flags, u32 *uaddr2, int nr_wake, int nr_wake2, int op);
int futex_parse_waitv(futex_vector_entry *futexv, const ::futex_waitv *uwaitv, unsigned int nr_futexes,
                      futex_wake_fn wake, void *wake_data);
int futex_wait_multiple_setup(futex_vector_entry *vs, int count, int *woken);
int futex_unqueue_multiple(futex_vector_entry *v, int count);
int futex_wait_multiple(futex_vector_entry *vs, unsigned int count, hrtimer_sleeper *to);
// Both bucket locks (once when they are the same bucket).
void double_lock_hb(futex_hash_bucket *hb1, futex_hash_bucket *hb2);
void double_unlock_hb(futex_hash_bucket *hb1, futex_hash_bucket *hb2);

// ---- priority-inheritance futexes (kernel/futex/pi.cpp) -------------------------------------

// Makes sure the current task has a spare state: 0 or -ENOMEM.
int refill_pi_state_cache();
void get_pi_state(pi_futex_state *pi_state);
// The last reference releases the rt_mutex for its owner and keeps the state as the current
// task's spare (or frees it).
void put_pi_state(pi_futex_state *pi_state);
// Moves the state from its owner's list to new_owner's (none: the state has no owner after).
// The caller holds the state's wait lock.
void pi_state_update_owner(pi_futex_state *pi_state, task_struct *new_owner);
// 1: the word was taken for task; 0: attached to a PI state (the caller blocks); or an error
// (-EBUSY: the owner is exiting, *exiting holds a reference to it).
int futex_lock_pi_atomic(u32 *uaddr, futex_hash_bucket *hb, futex_lookup_key *key, pi_futex_state **ps,
                         task_struct *task, task_struct **exiting, int set_waiters);
int futex_lock_pi(u32 *uaddr, unsigned int flags, ktime_t *time, int trylock);
int futex_unlock_pi(u32 *uaddr, unsigned int flags);
// Repair of the word and the state after blocking: 1 the caller owns the lock, 0 it does not,
// or an error.  fixup_pi_state_owner is called with q's bucket lock and the state's wait lock
// held (both may be dropped and taken again); fixup_pi_owner with the bucket lock only.
int fixup_pi_owner(u32 *uaddr, futex_q *q, int locked);
int fixup_pi_state_owner(u32 *uaddr, futex_q *q, task_struct *argowner);
void futex_unqueue_pi(futex_q *q);
// The end of a PI lock attempt of q with result ret: after a wait on the rt_mutex (rt_waiter
// given) the waiter is cleaned up unless the lock was handed over, and q's bucket is locked;
// then the word and the state are repaired and q unqueued.  The result; the bucket stays locked.
int futex_pi_wait_done(u32 *uaddr, futex_q *q, rt_mutex_waiter *rt_waiter, int ret);
// At exit and exec: every PI state the task owns is released to its top waiter.
void exit_pi_state_list(task_struct *curr);
// A task record's spare state, freed with the record.
void futex_free_pi_state_cache(task_struct *tsk);

// ---- requeue (kernel/futex/requeue.cpp) ---------------------------------------------------------

// Wakes nr_wake waiters of uaddr1 and moves up to nr_requeue others to uaddr2 (requeue_pi: to
// the PI futex uaddr2, acquiring it for the top waiter when free); cmpval, when given, is the
// value uaddr1 must hold.  The number woken plus moved, or an error.
int futex_requeue(u32 *uaddr1, unsigned int flags1, u32 *uaddr2, unsigned int flags2, int nr_wake, int nr_requeue,
                  u32 *cmpval, int requeue_pi);
int futex_wait_requeue_pi(u32 *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset, u32 *uaddr2);
bool futex_requeue_pi_prepare(futex_q *q, pi_futex_state *pi_state);
void futex_requeue_pi_complete(futex_q *q, int locked);
// The waiter's side after its sleep: settles the state with a requeuer, returns it.
int futex_requeue_pi_wakeup_sync(futex_q *q);
void requeue_pi_wake_futex(futex_q *q, futex_lookup_key *key, futex_hash_bucket *hb);

// ---- system calls and the exit clean-up (kernel/futex/syscalls.cpp) --------------------------

long do_futex(u32 *uaddr, int op, u32 val, ktime_t *timeout, u32 *uaddr2, u32 val2, u32 val3);
void futex_exit_release(task_struct *tsk);
void futex_exec_release(task_struct *tsk);
void futex_exit_recursive(task_struct *tsk);
// One robust futex word of a dying owner: 0 to go on, non-zero to end the walk.
int handle_futex_death(u32 *uaddr, task_struct *curr, bool pi, bool pending);

// The task's futex state.
constexpr u32 FUTEX_STATE_OK = 0;
constexpr u32 FUTEX_STATE_EXITING = 1;
constexpr u32 FUTEX_STATE_DEAD = 2;

long sys_futex(const pt_regs *regs);
long sys_futex_time32(const pt_regs *regs);
long sys_futex_waitv(const pt_regs *regs);
long sys_futex_wake(const pt_regs *regs);
long sys_futex_wait(const pt_regs *regs);
long sys_futex_requeue(const pt_regs *regs);
long sys_set_robust_list(const pt_regs *regs);
long sys_get_robust_list(const pt_regs *regs);

} // namespace vorel
