// The pid file system's side of pid records: inode numbers from a global 64-bit counter that
// skips values whose low 32 bits are 0 (the inode number is the low word, the generation the
// high one), a resizable hash table of the registered pids keyed by it, and the mark of a pid
// whose task was reaped without any pidfd.
#include <vorel/err.h>
#include <vorel/panic.h>
#include <vorel/pid.h>
#include <vorel/pidfs.h>
#include <vorel/preempt.h>
#include <vorel/rhashtable.h>
#include <vorel/sched.h>

namespace vorel {

namespace {

// The attribute pointer of a pid reaped without a pidfd.
pidfs_attr *const PIDFS_PID_DEAD = reinterpret_cast<pidfs_attr *>(static_cast<uintptr_t>(-ESRCH));

constinit u64 pidfs_ino_nr = 1;
constinit rhashtable pidfs_ino_ht = {};

const rhashtable_params pidfs_ino_ht_params = {
    .nelem_hint = 0,
    .key_len = sizeof(u64),
    .key_offset = u16(__builtin_offsetof(pid, ino)),
    .head_offset = u16(__builtin_offsetof(pid, pidfs_hash)),
    .max_size = 0,
    .min_size = 0,
    .unbounded_chains = false,
    .automatic_shrinking = true,
    .hashfn = nullptr,
    .obj_hashfn = nullptr,
    .obj_cmpfn = nullptr,
};

} // namespace

void pidfs_init()
{
    if (rhashtable_init(&pidfs_ino_ht, &pidfs_ino_ht_params))
        panic("Failed to initialize pidfs hashtable");
}

void pidfs_prepare_pid(pid *p)
{
    p->ino = 0;
    p->attr = nullptr;
    p->stashed = nullptr;
}

int pidfs_add_pid(pid *p)
{
    preempt_disable();
    if (u32(pidfs_ino_nr) == 0)
        pidfs_ino_nr++;
    p->ino = pidfs_ino_nr++;
    preempt_enable();
    int ret = rhashtable_insert_fast(&pidfs_ino_ht, &p->pidfs_hash, pidfs_ino_ht_params);
    if (unlikely(ret))
        p->ino = 0;
    return ret;
}

void pidfs_remove_pid(pid *p)
{
    if (likely(p->ino))
        rhashtable_remove_fast(&pidfs_ino_ht, &p->pidfs_hash, pidfs_ino_ht_params);
}

void pidfs_free_pid(pid *p)
{
    // Only a pidfd gives a pid an attribute record; without one it holds none or the dead
    // marker, which need no freeing.
    WARN_ON_ONCE(p->attr && p->attr != PIDFS_PID_DEAD);
    p->attr = nullptr;
}

void pidfs_exit(task_struct *task)
{
    pid *p = task->thread_pid;
    if (!p)
        return;
    unsigned long flags;
    spin_lock_irqsave(&p->wait_pidfd.lock, flags);
    if (!p->attr)
        p->attr = PIDFS_PID_DEAD;
    spin_unlock_irqrestore(&p->wait_pidfd.lock, flags);
}

} // namespace vorel
