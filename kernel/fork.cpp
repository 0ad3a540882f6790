// Task records and kernel stacks: the stack's end marker, a kernel thread made the way fork
// makes one for a kernel-thread request, and the release of stack and record when their last
// references go.  Also the address-space records: a descriptor set up for its owner (its own
// directory with the boot directory's kernel half, an MMU context) and freed with its last
// reference.
//
// A new task inherits its creator's scheduling settings, affinity and task flags (less those
// fork clears), gets its credentials (a copy of its creator's, charged as a process of its
// user), its kernel-thread record, the scheduler's fork steps, its first frames and a pid, and
// joins the global task list with its creator as parent; then it is woken.  It holds
// two references of the RCU kind (itself, and its pid and task-list links), the last of which
// drops the usage reference after a grace period; the usage reference's last drop frees the
// record.  The stack has references of its own: the task's, dropped by the scheduler after the
// task's final switch, and those of stack walkers (try_get_task_stack).
#include <asm/mmu_context.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/stacktrace.h>
#include <asm/switch_to.h>
#include <vorel/bug.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/kthread.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/pid.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/task.h>

namespace vorel {

static constinit kmem_cache *task_struct_cachep = nullptr;
DEFINE_RWLOCK(tasklist_lock);

// 8 KiB stacks aligned to 16 KiB: a 16 KiB block.
constexpr unsigned THREAD_STACK_ORDER = 2;
static_assert((PAGE_SIZE << THREAD_STACK_ORDER) == THREAD_ALIGN && THREAD_SIZE <= THREAD_ALIGN);

void fork_init()
{
    task_struct_cachep = kmem_cache_create("task_struct", sizeof(task_struct), 32, SLABF_PANIC, nullptr);
}

void set_task_stack_end_magic(task_struct *tsk) { *static_cast<u32 *>(tsk->stack) = STACK_END_MAGIC; }

// A dead task's stack goes back to the page allocator after a grace period, its lowest bytes
// serving as the callback record.
static void free_task_stack_rcu(rcu_head *head)
{
    free_pages(reinterpret_cast<unsigned long>(head), THREAD_STACK_ORDER);
}

void put_task_stack(task_struct *tsk)
{
    if (!atomic_dec_and_test(&tsk->stack_refcount))
        return;
    BUG_ON(READ_ONCE(tsk->state) != TASK_DEAD);
    void *stack = tsk->stack;
    tsk->stack = nullptr;
    call_rcu(static_cast<rcu_head *>(stack), free_task_stack_rcu);
}

void free_task(task_struct *tsk)
{
    WARN_ON_ONCE(atomic_read(&tsk->usage) != 0);
    WARN_ON_ONCE(atomic_read(&tsk->stack_refcount) != 0);
    if (tsk->flags & PF_KTHREAD)
        free_kthread_struct(tsk);
    kmem_cache_free(task_struct_cachep, tsk);
}

void put_task_struct(task_struct *t)
{
    WARN_ON_ONCE(atomic_read(&t->usage) <= 0);
    if (atomic_dec_and_test(&t->usage)) {
        if (t->cred) // a record that never got credentials of its own has none to drop
            exit_creds(t);
        free_task(t);
    }
}

static void delayed_put_task_struct(rcu_head *rhp) { put_task_struct(container_of(rhp, task_struct, rcu)); }

void put_task_struct_rcu_user(task_struct *t)
{
    if (atomic_dec_and_test(&t->rcu_users))
        call_rcu(&t->rcu, delayed_put_task_struct);
}

task_struct *alloc_task_record()
{
    auto *tsk = static_cast<task_struct *>(kmem_cache_zalloc(task_struct_cachep, GFP_KERNEL));
    if (!tsk)
        return nullptr;
    page *stack = alloc_pages(GFP_KERNEL | __GFP_ZERO, THREAD_STACK_ORDER);
    if (!stack) {
        kmem_cache_free(task_struct_cachep, tsk);
        return nullptr;
    }
    tsk->stack = page_address(stack);
    set_task_stack_end_magic(tsk);
    INIT_LIST_HEAD(&tsk->tasks);
    atomic_set(&tsk->stack_refcount, 1);
    atomic_set(&tsk->usage, 1);
    atomic_set(&tsk->rcu_users, 2);
    return tsk;
}

// The creator's record as far as a kernel thread takes it: scheduling settings, affinity and
// flags, credentials; everything else starts empty.
static task_struct *dup_task_struct(task_struct *orig)
{
    task_struct *tsk = alloc_task_record();
    if (!tsk)
        return nullptr;

    tsk->static_prio = orig->static_prio;
    tsk->normal_prio = orig->normal_prio;
    tsk->prio = orig->prio;
    tsk->rt_priority = orig->rt_priority;
    tsk->policy = orig->policy;
    tsk->sched_reset_on_fork = orig->sched_reset_on_fork;
    tsk->se.load = orig->se.load;
    tsk->se.slice = orig->se.slice;
    tsk->se.custom_slice = orig->se.custom_slice;
    tsk->dl.dl_runtime = orig->dl.dl_runtime;
    tsk->dl.dl_deadline = orig->dl.dl_deadline;
    tsk->dl.dl_period = orig->dl.dl_period;
    tsk->cpus_mask = orig->cpus_mask;
    tsk->cpus_ptr = &tsk->cpus_mask;
    tsk->nr_cpus_allowed = orig->nr_cpus_allowed;
    tsk->flags = orig->flags;
    // The creator's credentials until copy_creds gives the task its own references.
    tsk->real_cred = orig->real_cred;
    tsk->cred = orig->cred;
    return tsk;
}

// A creation that failed: the task never ran, so it is dead at once.  Its credentials are
// dropped by the last put of the record (when it got references of its own).
static void release_task_memory(task_struct *p)
{
    WRITE_ONCE(p->state, TASK_DEAD);
    put_task_stack(p);
    put_task_struct(p);
}

static task_struct *copy_process(const kargs *args)
{
    task_struct *p = dup_task_struct(current);
    if (!p)
        return static_cast<task_struct *>(ERR_PTR(-ENOMEM));
    p->flags &= ~(PF_IDLE | PF_EXITING | PF_WQ_WORKER | PF_SUPERPRIV | PF_KTHREAD | PF_NO_SETAFFINITY | PF_BLOCK_TS);
    p->flags |= PF_FORKNOEXEC;
    if (args->kthread)
        p->flags |= PF_KTHREAD;
    if (args->name)
        strscpy(p->comm, args->name); // the record is zeroed: the rest stays padding
    p->exit_signal = args->exit_signal;

    pid *thread_pid = nullptr;
    int err = copy_creds(p, args->flags);
    if (err) {
        p->real_cred = p->cred = nullptr; // no references were taken
        goto free;
    }
    err = -EAGAIN;
    if (args->kthread && !set_kthread_struct(p))
        goto uncharge;
    err = sched_fork(unsigned(args->flags), p);
    if (err)
        goto uncharge;
    err = copy_thread(p, args);
    if (err)
        goto cancel;
    thread_pid = alloc_pid(&init_pid_ns, nullptr, 0);
    if (IS_ERR(thread_pid)) {
        err = int(PTR_ERR(thread_pid));
        goto cancel;
    }
    p->thread_pid = thread_pid;
    p->pid = pid_nr(thread_pid);
    sched_cgroup_fork(p, args);
    p->real_parent = current;
    write_lock_irq(&tasklist_lock);
    list_add_tail_rcu(&p->tasks, &idle_task(0)->tasks);
    attach_pid(p, PIDKIND_PID);
    write_unlock_irq(&tasklist_lock);
    sched_post_fork(p);
    return p;

cancel:
    sched_cancel_fork(p);
uncharge:
    dec_rlimit_ucounts(task_ucounts(p), UCOUNT_RLIMIT_NPROC, 1);
free:
    release_task_memory(p);
    return static_cast<task_struct *>(ERR_PTR(err));
}

int kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags)
{
    kargs args{};
    args.flags = (u64(flags) & ~u64(0xff)) | CLONE_SHARE_VM | CLONE_NO_TRACE;
    args.exit_signal = int(flags & 0xff);
    args.fn = fn;
    args.fn_arg = arg;
    args.name = name;
    args.kthread = 1;
    task_struct *p = copy_process(&args);
    if (IS_ERR(p))
        return int(PTR_ERR(p));
    int pid = p->pid;
    wake_up_new_task(p);
    return pid;
}

// ---- Address-space records ----------------------------------------------------------------

static constinit kmem_cache *mm_cachep = nullptr;

// The page directories come from the page-table cache of 4 KiB objects.
constexpr unsigned PGD_INDEX_SIZE = 10;
constexpr unsigned USER_PTRS_PER_PGD = user_addr_limit >> PGDIR_SHIFT;

void mm_cache_init()
{
    mm_cachep = kmem_cache_create("mm_struct", sizeof(mm_struct), 0, SLABF_HWCACHE_ALIGN | SLABF_PANIC, nullptr);
    pgtable_cache_add(PGD_INDEX_SIZE);
}

// A directory with no user tables and the boot directory's kernel half.
static u32 *mm_alloc_pgd()
{
    auto *pgd = static_cast<u32 *>(kmem_cache_alloc(pgtable_cache[PGD_INDEX_SIZE], GFP_KERNEL));
    if (!pgd)
        return nullptr;
    memset(pgd, 0, USER_PTRS_PER_PGD * sizeof(u32));
    memcpy(pgd + USER_PTRS_PER_PGD, swapper_pg_dir + USER_PTRS_PER_PGD, (PTRS_PER_PGD - USER_PTRS_PER_PGD) * sizeof(u32));
    return pgd;
}

static void mm_free_pgd(mm_struct *mm) { kmem_cache_free(pgtable_cache[PGD_INDEX_SIZE], mm->pgd); }

mm_struct *mm_init(mm_struct *mm, task_struct *p, user_namespace *user_ns)
{
    mt_init_flags(&mm->mm_mt, MM_MT_FLAGS);
    atomic_set(&mm->mm_users, 1);
    atomic_set(&mm->mm_count, 1);
    mm->map_count = 0;
    __init_rwsem(&mm->mmap_lock, "&mm->mmap_lock", nullptr);
    INIT_LIST_HEAD(&mm->mmlist);
    spin_lock_init(&mm->page_table_lock);
    spin_lock_init(&mm->arg_lock);
    atomic_long_set(&mm->pgtables_bytes, 0);
    for (s64 &c : mm->rss_stat)
        c = 0;
    mm->exe_file = nullptr;
    mm->binfmt = nullptr;
    mm->notifier_subscriptions = nullptr;
    if (mm_struct *cur = current->mm) {
        unsigned long flags = cur->flags;
        if (flags & MMF_HAS_MDWE_NO_INHERIT)
            flags &= ~(MMF_HAS_MDWE | MMF_HAS_MDWE_NO_INHERIT);
        mm->flags = flags & MMF_INIT_MASK;
        mm->def_flags = cur->def_flags & VM_NOHUGEPAGE;
    } else {
        mm->flags = MMF_DUMP_FILTER_DEFAULT;
        mm->def_flags = 0;
    }
    mutex_init(&mm->futex_hash_lock);
    mm->futex_phash = mm->futex_phash_new = nullptr;
    mm->pgd = mm_alloc_pgd();
    if (!mm->pgd)
        return nullptr;
    if (init_new_context(p, mm)) {
        mm_free_pgd(mm);
        return nullptr;
    }
    // Only the initial user namespace exists, and it is not counted.
    mm->user_ns = user_ns;
    return mm;
}

mm_struct *mm_alloc()
{
    auto *mm = static_cast<mm_struct *>(kmem_cache_zalloc(mm_cachep, GFP_KERNEL));
    if (!mm)
        return nullptr;
    const cred *c = current_cred();
    if (!mm_init(mm, current, c && c->user_ns ? c->user_ns : &init_user_ns)) {
        kmem_cache_free(mm_cachep, mm);
        return nullptr;
    }
    return mm;
}

static constexpr const char *resident_page_types[NR_MM_COUNTERS] = {
    "MM_FILEPAGES",
    "MM_ANONPAGES",
    "MM_SWAPENTS",
    "MM_SHMEMPAGES",
};

void __mmdrop(mm_struct *mm)
{
    BUG_ON(mm == &init_mm);
    BUG_ON(mm == current->mm);
    BUG_ON(mm == current->active_mm);
    for (unsigned i = 0; i < NR_MM_COUNTERS; i++)
        if (s64 x = mm->rss_stat[i])
            pr_alert("BUG: Bad rss-counter state mm:%p type:%s val:%ld Comm:%s Pid:%d\n", static_cast<void *>(mm),
                     resident_page_types[i], long(x), current->comm, current->pid);
    if (long bytes = atomic_long_read(&mm->pgtables_bytes))
        pr_alert("BUG: non-zero pgtables_bytes on freeing mm: %ld\n", bytes);
    mm_free_pgd(mm);
    destroy_context(mm);
    kmem_cache_free(mm_cachep, mm);
}

} // namespace vorel
