// Process creation (see task.h): copy_process duplicates the calling task into a new record and
// shares or copies each thing it owns (credentials, signal handlers and signal record, address
// space, namespaces), links the child into the process tree and the pid tables and returns it
// stopped; kernel_clone starts it.  Also the task's and its kernel stack's lifetime, the
// caches of the records a task owns or shares, the global counters and the thread limit, and
// the address-space references taken and dropped at fork, exec and exit.
//
// A task holds two references of the RCU kind (itself, and its pid and task-list links), the
// last of which drops the usage reference after a grace period; the usage reference's last drop
// frees the record.  The stack has references of its own: the task's, dropped by the scheduler
// after the task's final switch, and those of stack walkers (try_get_task_stack).
//
// A failed creation leaves no trace: every step is undone in reverse, every charge returned and
// every reference dropped, and the caller is unchanged except TF_NPROC_EXCEEDED.  Nothing can
// fail once the child is visible (task list, pid hashes, the parent's children): that happens
// with the task-list lock (writer, interrupts off) and the caller's siglock held.
#include <asm/alloc_fault.h>
#include <asm/mmu_context.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include <asm/switch_to.h>
#include <asm/test_points.h>
#include <vorel/iocontext.h>
#include <vorel/aio.h>
#include <vorel/binfmts.h>
#include <vorel/init.h>
#include <vorel/cgroup.h>
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/completion.h>
#include <vorel/cpuhotplug.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/futex.h>
#include <vorel/fs_struct.h>
#include <vorel/gfp.h>
#include <vorel/hrtimer.h>
#include <vorel/io_uring.h>
#include <vorel/kthread.h>
#include <vorel/mm.h>
#include <vorel/mmu_notifier.h>
#include <vorel/mmzone.h>
#include <vorel/module.h>
#include <vorel/namei.h>
#include <vorel/nsproxy.h>
#include <vorel/oom.h>
#include <vorel/pid.h>
#include <vorel/pid_namespace.h>
#include <vorel/pidfs.h>
#include <uapi/vorel/pidfd.h>
#include <vorel/pgtable.h>
#include <vorel/printk.h>
#include <vorel/ptrace.h>
#include <vorel/random.h>
#include <vorel/rcupdate.h>
#include <vorel/rseq.h>
#include <vorel/sched_signal.h>
#include <vorel/sem.h>
#include <vorel/signalfd.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>
#include <vorel/task.h>
#include <vorel/tty.h>
#include <vorel/timekeeping.h>
#include <vorel/taskstats.h>
#include <vorel/uaccess.h>
#include <vorel/user_namespace.h>
#include <vorel/vmalloc.h>
#include <vorel/vmstat.h>
#include <vorel/workqueue.h>

namespace vorel {

DEFINE_RWLOCK(tasklist_lock);

constinit int max_threads = 0;
constinit int nr_threads = 0;
constinit int process_count = 0;
constinit unsigned long total_forks = 0;

constinit kmem_cache *sighand_cachep = nullptr;

namespace {

constinit kmem_cache *task_struct_cachep = nullptr;
constinit kmem_cache *signal_cachep = nullptr;
constinit kmem_cache *mm_cachep = nullptr;

// The page directories come from the page-table cache of 4 KiB objects.
constexpr unsigned PGD_INDEX_SIZE = 10;

constexpr int MIN_THREADS = 20;
constexpr int MAX_THREADS = 0x3fffffff; // 1073741823
constinit int threads_max_min = 1;
constinit int threads_max_max = MAX_THREADS;

// Every allocation and hook of copy_process passes one of these points, where the hosted tests
// make a step fail with its own error (the console's points never fail).
inline int fork_point(const char *step) { return arch_fork_fault_point(step); }

} // namespace

// ---- the boot task's records -----------------------------------------------------------------

constexpr rlimit INIT_RLIMITS[RLIM_NLIMITS] = {
    {RLIM_INFINITY, RLIM_INFINITY}, // RLIMIT_CPU
    {RLIM_INFINITY, RLIM_INFINITY}, // RLIMIT_FSIZE
    {RLIM_INFINITY, RLIM_INFINITY}, // RLIMIT_DATA
    {8388608, RLIM_INFINITY},       // RLIMIT_STACK
    {0, RLIM_INFINITY},             // RLIMIT_CORE
    {RLIM_INFINITY, RLIM_INFINITY}, // RLIMIT_RSS
    {0, 0},                         // RLIMIT_NPROC: max_threads / 2 (fork_init)
    {1024, 4096},                   // RLIMIT_NOFILE
    {8388608, 8388608},             // RLIMIT_MEMLOCK
    {RLIM_INFINITY, RLIM_INFINITY}, // RLIMIT_AS
    {RLIM_INFINITY, RLIM_INFINITY}, // RLIMIT_LOCKS
    {0, 0},                         // RLIMIT_SIGPENDING: max_threads / 2 (fork_init)
    {819200, 819200},               // RLIMIT_MSGQUEUE
    {0, 0},                         // RLIMIT_NICE
    {0, 0},                         // RLIMIT_RTPRIO
    {RLIM_INFINITY, RLIM_INFINITY}, // RLIMIT_RTTIME
};

constinit signal_cache init_signals = {
    .sigcnt = REFCOUNT_INIT(1),
    .live = ATOMIC_INIT(1),
    .nr_threads = 1,
    .quick_threads = 1,
    .thread_head = LIST_HEAD_INIT(init_signals.thread_head),
    .wait_chldexit = __WAIT_QUEUE_HEAD_INITIALIZER(init_signals.wait_chldexit),
    .curr_target = nullptr,
    .shared_pending = {.list = LIST_HEAD_INIT(init_signals.shared_pending.list), .signal = 0},
    .forks_in_progress = LIST_HEAD_INIT(init_signals.forks_in_progress),
    .group_exit_code = 0,
    .group_exec_task = nullptr,
    .group_stop_count = 0,
    .flags = 0,
    .core_state = nullptr,
    .reaper_bits = 0,
    .posix_timers = LIST_HEAD_INIT(init_signals.posix_timers),
    .ignored_posix_timers = LIST_HEAD_INIT(init_signals.ignored_posix_timers),
    .next_posix_timer_id = ATOMIC_INIT(0),
    .timer_create_restore_ids = false,
    .real_timer = {},
    .it_real_incr = 0,
    .cputimer = {},
    .posix_cputimers = {.bases = {{~0ull, {}}, {~0ull, {}}, {~0ull, {}}}, .timers_active = false, .expiry_active = false},
    .tty = nullptr,
    .pids = {&init_struct_pid, &init_struct_pid, &init_struct_pid, &init_struct_pid},
    .stats_lock = __SEQLOCK_UNLOCKED(init_signals.stats_lock),
    .utime = 0,
    .stime = 0,
    .sum_sched_runtime = 0,
    .prev_cputime = {},
    .nvcsw = 0,
    .nivcsw = 0,
    .min_flt = 0,
    .maj_flt = 0,
    .rlim = {INIT_RLIMITS[0], INIT_RLIMITS[1], INIT_RLIMITS[2], INIT_RLIMITS[3], INIT_RLIMITS[4], INIT_RLIMITS[5],
             INIT_RLIMITS[6], INIT_RLIMITS[7], INIT_RLIMITS[8], INIT_RLIMITS[9], INIT_RLIMITS[10], INIT_RLIMITS[11],
             INIT_RLIMITS[12], INIT_RLIMITS[13], INIT_RLIMITS[14], INIT_RLIMITS[15]},
    .cgroup_threadgroup_rwsem = __RWSEM_INITIALIZER(init_signals.cgroup_threadgroup_rwsem),
    .oom_score_adj = 0,
    .adj_floor = 0,
    .exec_creds_mutex = __MUTEX_INITIALIZER(init_signals.exec_creds_mutex),
    .exec_update_lock = __RWSEM_INITIALIZER(init_signals.exec_update_lock),
};

constinit sighand_cache init_sighand = {
    .count = REFCOUNT_INIT(1),
    .signalfd_wqh = __WAIT_QUEUE_HEAD_INITIALIZER(init_sighand.signalfd_wqh),
    .siglock = {},
    .action = {},
};

// ---- counters and the thread limit ---------------------------------------------------------------

int calc_max_threads(u64 nr_pages)
{
    // nr_pages * 4096 / 65536, computed so that no product overflows.
    u64 threads = nr_pages / (u64(8 * THREAD_SIZE) / PAGE_SIZE);
    if (threads > u64(MAX_THREADS))
        threads = MAX_THREADS;
    return clamp(int(threads), MIN_THREADS, MAX_THREADS);
}

// The thread limit from the free memory, and the limits derived from it: the boot task's
// process and pending-signal limits, the initial user namespace's per-type counts.
static void set_max_threads(u64 nr_pages)
{
    max_threads = calc_max_threads(nr_pages);
    u32 half = u32(max_threads / 2);
    init_signals.rlim[RLIMIT_NPROC] = {half, half};
    init_signals.rlim[RLIMIT_SIGPENDING] = {half, half};
    for (int &m : init_user_ns.ucount_max)
        m = max_threads / 2;
    for (long &m : init_user_ns.rlimit_max)
        m = UCOUNT_LIMIT_MAX;
}

const ctl_table fork_sysctl_table[] = {
    {.procname = "threads-max", .data = &max_threads, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = &threads_max_min, .extra2 = &threads_max_max},
};
const unsigned int fork_sysctl_table_size = sizeof(fork_sysctl_table) / sizeof(fork_sysctl_table[0]);

static int init_fork_sysctl()
{
    register_sysctl_init("kernel", fork_sysctl_table);
    return 0;
}
subsys_initcall(init_fork_sysctl);

// ---- kernel stacks -------------------------------------------------------------------------------

namespace {

// The processor's data-cache line.
constexpr unsigned long CACHE_LINE = 32;

// Up to two freed stacks, slot 0 filled and taken first; exchanged with interrupts off.
constexpr unsigned NR_CACHED_STACKS = 2;
constinit vm_area *cached_stacks[NR_CACHED_STACKS] = {};

// Puts a freed stack's area into the first empty slot; false when both are full.
bool try_release_thread_stack_to_cache(vm_area *vm)
{
    unsigned long flags = arch_local_irq_save();
    for (vm_area *&slot : cached_stacks) {
        if (!slot) {
            slot = vm;
            arch_local_irq_restore(flags);
            return true;
        }
    }
    arch_local_irq_restore(flags);
    return false;
}

vm_area *take_cached_stack()
{
    unsigned long flags = arch_local_irq_save();
    vm_area *vm = nullptr;
    for (vm_area *&slot : cached_stacks) {
        if (slot) {
            vm = slot;
            slot = nullptr;
            break;
        }
    }
    arch_local_irq_restore(flags);
    return vm;
}

// A freed stack after its grace period: the cache once more, else back to vmalloc.  Its
// lowest bytes serve as the callback record.
void thread_stack_free_rcu(rcu_head *rh)
{
    vm_area *vm = find_vm_area(rh);
    if (vm && try_release_thread_stack_to_cache(vm))
        return;
    vfree(rh);
}

void free_thread_stack(task_struct *tsk)
{
    vm_area *vm = tsk->stack_vm_area;
    void *stack = vm->addr;
    tsk->stack = nullptr;
    tsk->stack_vm_area = nullptr;
    if (!try_release_thread_stack_to_cache(vm))
        call_rcu(static_cast<rcu_head *>(stack), thread_stack_free_rcu);
}

int alloc_thread_stack_node(task_struct *tsk, int node)
{
    if (vm_area *vm = take_cached_stack()) {
        // Zeroed a cache line at a time.
        for (unsigned long off = 0; off < THREAD_SIZE; off += CACHE_LINE)
            memset(static_cast<u8 *>(vm->addr) + off, 0, CACHE_LINE);
        tsk->stack_vm_area = vm;
        tsk->stack = vm->addr;
        return 0;
    }
    if (fork_point("stack"))
        return -ENOMEM;
    void *stack = __vmalloc_node_noprof(THREAD_SIZE, THREAD_ALIGN, GFP_KERNEL | __GFP_ZERO, node,
                                        __builtin_return_address(0));
    if (!stack)
        return -ENOMEM;
    tsk->stack_vm_area = find_vm_area(stack);
    tsk->stack = stack;
    return 0;
}

// The kernel-stack statistics (KiB) of the stack's pages, raised or lowered.
void account_kernel_stack(task_struct *tsk, int account)
{
    vm_area *vm = tsk->stack_vm_area;
    for (unsigned i = 0; i < THREAD_SIZE / PAGE_SIZE; i++)
        __mod_node_page_state(&contig_page_data, NR_KERNEL_STACK_KB, account * long(PAGE_SIZE / 1024));
    (void)vm;
}

void release_task_stack(task_struct *tsk)
{
    BUG_ON(READ_ONCE(tsk->state) != TASK_DEAD);
    free_thread_stack(tsk);
}

} // namespace

void *thread_stack_cache_slot(unsigned slot) { return cached_stacks[slot] ? cached_stacks[slot]->addr : nullptr; }

int free_vm_stack_cache(unsigned int)
{
    for (vm_area *&slot : cached_stacks) {
        vm_area *vm = slot;
        if (!vm)
            continue;
        slot = nullptr;
        vfree(vm->addr);
    }
    return 0;
}

void exit_task_stack_account(task_struct *tsk) { account_kernel_stack(tsk, -1); }

void set_task_stack_end_magic(task_struct *tsk) { *static_cast<u32 *>(tsk->stack) = STACK_END_MAGIC; }

void put_task_stack(task_struct *tsk)
{
    if (atomic_dec_and_test(&tsk->stack_refcount))
        release_task_stack(tsk);
}

// ---- task records ----------------------------------------------------------------------------------

void free_task(task_struct *tsk)
{
    WARN_ON_ONCE(atomic_read(&tsk->stack_refcount) != 0);
    release_user_cpus_ptr(tsk);
    if (tsk->flags & PF_KTHREAD)
        free_kthread_struct(tsk);
    futex_free_pi_state_cache(tsk);
    __io_uring_free(tsk);
    kmem_cache_free(task_struct_cachep, tsk);
}

void put_signal_struct(signal_cache *sig)
{
    if (refcount_dec_and_test(&sig->sigcnt)) {
        put_pid(sig->tty_old_pgrp);
        if (sig->oom_mm)
            mmdrop(sig->oom_mm);
        taskstats_tgid_free(sig);
        kmem_cache_free(signal_cachep, sig);
    }
}

void __put_task_struct(task_struct *tsk)
{
    WARN_ON(!tsk->exit_state && tsk->thread_pid);
    WARN_ON(atomic_read(&tsk->usage));
    WARN_ON(tsk == current);
    cgroup_task_free(tsk);
    exit_creds(tsk);
    if (signal_cache *sig = tsk->signal)
        put_signal_struct(sig);
    free_task(tsk);
}

void put_task_struct(task_struct *t)
{
    WARN_ON_ONCE(atomic_read(&t->usage) <= 0);
    if (atomic_dec_and_test(&t->usage))
        __put_task_struct(t);
}

static void delayed_put_task_struct(rcu_head *rhp) { put_task_struct(container_of(rhp, task_struct, rcu)); }

void put_task_struct_rcu_user(task_struct *t)
{
    if (atomic_dec_and_test(&t->rcu_users))
        call_rcu(&t->rcu, delayed_put_task_struct);
}

void __cleanup_sighand(sighand_cache *sighand)
{
    if (refcount_dec_and_test(&sighand->count)) {
        signalfd_cleanup(sighand);
        kmem_cache_free(sighand_cachep, sighand);
    }
}

// ---- start-up ----------------------------------------------------------------------------------------

void thread_stack_cache_init()
{
    cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "fork:vm_stack_cache", nullptr, free_vm_stack_cache);
}

void fork_init()
{
    task_struct_cachep = kmem_cache_create("task_struct", sizeof(task_struct), 32, SLABF_PANIC, nullptr);
    set_max_threads(totalram_pages());
    // The boot task is the first thread of the initial records.
    task_struct *boot = current;
    init_signals.curr_target = boot;
    if (list_empty(&boot->thread_node))
        list_add_tail(&boot->thread_node, &init_signals.thread_head);
    // It holds the initial pid record under every kind for good, so that the record, which the
    // first processes take as their process group and session, is never left without a task.
    for (int type = PIDKIND_PID; type < PIDKIND_MAX; type++)
        if (hlist_unhashed(&boot->pid_links[type]))
            attach_pid(boot, pid_type(type));
    hrtimer_setup(&init_signals.real_timer, it_real_fn, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
}

// The handler table's wait queue is set up once per object: the record is used again after a
// grace period without being set up again.
static void sighand_ctor(void *data)
{
    auto *sighand = static_cast<sighand_cache *>(data);
    spin_lock_init(&sighand->siglock);
    __init_waitqueue_head(&sighand->signalfd_wqh, "&sighand->signalfd_wqh", nullptr);
}

void proc_caches_init()
{
    sighand_cachep = kmem_cache_create("sighand_cache", sizeof(sighand_cache), 0,
                                       SLABF_HWCACHE_ALIGN | SLABF_PANIC | SLABF_TYPESAFE_BY_RCU,
                                       sighand_ctor);
    signal_cachep = kmem_cache_create("signal_cache", sizeof(signal_cache), 0,
                                      SLABF_HWCACHE_ALIGN | SLABF_PANIC, nullptr);
    mm_cachep = kmem_cache_create("mm_struct", sizeof(mm_struct), 0, SLABF_HWCACHE_ALIGN | SLABF_PANIC,
                                  nullptr);
    // The page directories: objects of 4 KiB.
    pgtable_cache_add(PGD_INDEX_SIZE);
    nsproxy_cache_init();
    files_cachep = kmem_cache_create("files_cache", sizeof(files_struct), 0, SLABF_HWCACHE_ALIGN | SLABF_PANIC,
                                     nullptr);
    fs_cachep = kmem_cache_create("fs_cache", sizeof(fs_struct), 0, SLABF_HWCACHE_ALIGN | SLABF_PANIC, nullptr);
}

// ---- address spaces -----------------------------------------------------------------------------------

namespace {

constexpr unsigned USER_PTRS_PER_PGD = user_addr_limit >> PGDIR_SHIFT;

// A directory with no user tables and the boot directory's kernel half.
u32 *mm_alloc_pgd()
{
    if (fork_point("pgd"))
        return nullptr;
    auto *pgd = static_cast<u32 *>(kmem_cache_alloc(pgtable_cache[PGD_INDEX_SIZE], GFP_KERNEL));
    if (!pgd)
        return nullptr;
    memset(pgd, 0, USER_PTRS_PER_PGD * sizeof(u32));
    memcpy(pgd + USER_PTRS_PER_PGD, swapper_pg_dir + USER_PTRS_PER_PGD, (PTRS_PER_PGD - USER_PTRS_PER_PGD) * sizeof(u32));
    return pgd;
}

void mm_free_pgd(mm_struct *mm) { kmem_cache_free(pgtable_cache[PGD_INDEX_SIZE], mm->pgd); }

mm_struct *allocate_mm()
{
    if (fork_point("mm"))
        return nullptr;
    return static_cast<mm_struct *>(kmem_cache_alloc(mm_cachep, GFP_KERNEL));
}

void free_mm(mm_struct *mm) { kmem_cache_free(mm_cachep, mm); }

constexpr const char *resident_page_types[NR_MM_COUNTERS] = {
    "MM_FILEPAGES",
    "MM_ANONPAGES",
    "MM_SWAPENTS",
    "MM_SHMEMPAGES",
};

void check_mm(mm_struct *mm)
{
    for (unsigned i = 0; i < NR_MM_COUNTERS; i++)
        if (s64 x = mm->rss_stat[i])
            pr_alert("BUG: Bad rss-counter state mm:%p type:%s val:%ld Comm:%s Pid:%d\n", static_cast<void *>(mm),
                     resident_page_types[i], long(x), current->comm, current->pid);
    if (long bytes = atomic_long_read(&mm->pgtables_bytes))
        pr_alert("BUG: non-zero pgtables_bytes on freeing mm: %ld\n", bytes);
}

} // namespace

mm_struct *mm_init(mm_struct *mm, task_struct *p, user_namespace *user_ns)
{
    mt_init_flags(&mm->mm_mt, MM_MT_FLAGS);
    atomic_set(&mm->mm_users, 1);
    atomic_set(&mm->mm_count, 1);
    mm->map_count = 0;
    mm->locked_vm = 0;
    atomic64_set(&mm->pinned_vm, 0);
    __init_rwsem(&mm->mmap_lock, "&mm->mmap_lock", nullptr);
    INIT_LIST_HEAD(&mm->mmlist);
    spin_lock_init(&mm->page_table_lock);
    spin_lock_init(&mm->arg_lock);
    atomic_long_set(&mm->pgtables_bytes, 0);
    atomic_set(&mm->tlb_flush_pending, 0);
    for (s64 &c : mm->rss_stat)
        c = 0;
    mm->exe_file = nullptr;
    mm->binfmt = nullptr;
    mm->notifier_subscriptions = nullptr;
    mm->cpu_bitmap = 0;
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
    // The private futex state: none until the first thread or prctl makes a table.
    futex_mm_init(mm);
    spin_lock_init(&mm->ioctx_lock);
    mm->ioctx_table = nullptr;
    mm->pgd = mm_alloc_pgd();
    if (!mm->pgd)
        return nullptr;
    if (fork_point("context") || init_new_context(p, mm)) {
        mm_free_pgd(mm);
        return nullptr;
    }
    mm->user_ns = get_user_ns(user_ns);
    return mm;
}

mm_struct *mm_alloc()
{
    mm_struct *mm = allocate_mm();
    if (!mm)
        return nullptr;
    memset(mm, 0, sizeof(*mm));
    if (!mm_init(mm, current, current_user_ns())) {
        free_mm(mm);
        return nullptr;
    }
    return mm;
}

void __mmdrop(mm_struct *mm)
{
    BUG_ON(mm == &init_mm);
    WARN_ON_ONCE(mm == current->mm);
    WARN_ON_ONCE(mm == current->active_mm);
    check_mm(mm);
    mmu_notifier_subscriptions_destroy(mm);
    futex_hash_free(mm);
    mm_free_pgd(mm);
    destroy_context(mm);
    put_user_ns(mm->user_ns);
    free_mm(mm);
}

// The teardown when the last user goes: the mappings, the list of swapped address spaces, then
// the users' reference on the record.
static void __mmput(mm_struct *mm)
{
    // The contexts' requests finish before the pages they use go.
    exit_aio(mm);
    exit_mmap(mm);
    set_mm_exe_file(mm, nullptr);
    if (!list_empty(&mm->mmlist))
        list_del_init(&mm->mmlist);
    if (mm->binfmt)
        module_put(mm->binfmt->owner);
    mmdrop(mm);
}

void mmput(mm_struct *mm)
{
    if (atomic_dec_and_test(&mm->mm_users))
        __mmput(mm);
}

static void mmput_async_fn(work_item *work) { __mmput(container_of(work, mm_struct, async_put_work)); }

void mmput_async(mm_struct *mm)
{
    if (atomic_dec_and_test(&mm->mm_users)) {
        INIT_WORK(&mm->async_put_work, mmput_async_fn);
        schedule_work(&mm->async_put_work);
    }
}

// ---- the executable file ---------------------------------------------------------------------

// Readers take the file under RCU (get_file_rcu), so the pointer is published and swapped with
// rcu_assign_pointer; a file record is freed only after a grace period.
int set_mm_exe_file(mm_struct *mm, struct file *new_exe_file)
{
    if (new_exe_file) {
        if (exe_file_deny_write_access(new_exe_file))
            return -EACCES;
        get_file(new_exe_file);
    }
    struct file *old = READ_ONCE(mm->exe_file);
    rcu_assign_pointer(mm->exe_file, new_exe_file);
    if (old) {
        exe_file_allow_write_access(old);
        fput(old);
    }
    return 0;
}

int replace_mm_exe_file(mm_struct *mm, struct file *new_exe_file)
{
    if (struct file *old = get_mm_exe_file(mm)) {
        int ret = 0;
        mmap_read_lock(mm);
        VMA_ITERATOR(vmi, mm, 0);
        vm_area_struct *vma;
        for_each_vma(vmi, vma) {
            if (vma->file && path_equal(&vma->file->f_path, &old->f_path)) {
                ret = -EBUSY;
                break;
            }
        }
        mmap_read_unlock(mm);
        fput(old);
        if (ret)
            return ret;
    }
    mmap_write_lock(mm);
    int ret = set_mm_exe_file(mm, new_exe_file);
    mmap_write_unlock(mm);
    return ret;
}

struct file *get_mm_exe_file(mm_struct *mm)
{
    rcu_read_lock();
    struct file *f = get_file_rcu(&mm->exe_file);
    rcu_read_unlock();
    return f;
}

struct file *get_task_exe_file(task_struct *task)
{
    struct file *f = nullptr;
    task_lock(task);
    mm_struct *mm = task->mm;
    if (mm && !(task->flags & PF_KTHREAD))
        f = get_mm_exe_file(mm);
    task_unlock(task);
    return f;
}

// The copy holds its own reference and its own write denial; the parent's denial means the
// file cannot be open for writing, so the copy's cannot fail but is checked all the same.
void dup_mm_exe_file(mm_struct *mm, mm_struct *oldmm)
{
    struct file *f = get_mm_exe_file(oldmm);
    WRITE_ONCE(mm->exe_file, f);
    if (f && exe_file_deny_write_access(f))
        pr_warn_once("exe_file_deny_write_access() failed in %s\n", __func__);
}

mm_struct *get_task_mm(task_struct *task)
{
    task_lock(task);
    mm_struct *mm = task->mm;
    if (mm && !(task->flags & PF_KTHREAD))
        atomic_inc(&mm->mm_users);
    else
        mm = nullptr;
    task_unlock(task);
    return mm;
}

mm_struct *mm_access(task_struct *task, unsigned int mode)
{
    signal_cache *sig = task->signal;
    if (int err = down_read_killable(&sig->exec_update_lock))
        return static_cast<mm_struct *>(ERR_PTR(err));
    mm_struct *mm = get_task_mm(task);
    if (!mm) {
        mm = static_cast<mm_struct *>(ERR_PTR(-ESRCH));
    } else if (mm != current->mm && !ptrace_may_access(task, mode)) {
        // A read is still granted to a holder of capability 38 or CAP_SYS_ADMIN.
        if (!((mode & PTRACE_MODE_READ) && (ns_capable(&init_user_ns, CAP_PERFMON) ||
                                             ns_capable(&init_user_ns, CAP_SYS_ADMIN)))) {
            mmput(mm);
            mm = static_cast<mm_struct *>(ERR_PTR(-EACCES));
        }
    }
    up_read(&sig->exec_update_lock);
    return mm;
}

void mm_release(task_struct *tsk, mm_struct *mm)
{
    if (int *tidptr = tsk->clear_child_tid) {
        // The word is cleared for the threads still using the address space, and one thread
        // waiting on it (a join) is woken.
        if (atomic_read(&mm->mm_users) > 1) {
            int zero = 0;
            (void)copy_to_user(tidptr, &zero, sizeof(zero)); // an unwritable word stays as it is
            do_futex(reinterpret_cast<u32 *>(tidptr), FUTEX_WAKE, 1, nullptr, nullptr, 0, 0);
        }
        tsk->clear_child_tid = nullptr;
    }
    if (tsk->vfork_done) {
        task_lock(tsk);
        completion *vfork = tsk->vfork_done;
        tsk->vfork_done = nullptr;
        if (vfork)
            complete(vfork);
        task_unlock(tsk);
    }
}

// The robust futexes are released first, while the address space is still the task's.
void exit_mm_release(task_struct *tsk, mm_struct *mm)
{
    futex_exit_release(tsk);
    mm_release(tsk, mm);
}
void exec_mm_release(task_struct *tsk, mm_struct *mm)
{
    futex_exec_release(tsk);
    mm_release(tsk, mm);
}

// A copy of the caller's address space for tsk, or null: the record copied, set up again, its
// areas copied and the high-water marks set.
static mm_struct *dup_mm(task_struct *tsk, mm_struct *oldmm)
{
    mm_struct *mm = allocate_mm();
    if (!mm)
        return nullptr;
    memcpy(mm, oldmm, sizeof(*mm));
    if (!mm_init(mm, tsk, mm->user_ns)) {
        free_mm(mm);
        return nullptr;
    }
    if (fork_point("dup_mmap") || dup_mmap(mm, oldmm)) {
        // The copy's own mappings and record go with its only user.
        mm->binfmt = nullptr;
        mmput(mm);
        return nullptr;
    }
    mm->hiwater_rss = u64(get_mm_rss(mm));
    mm->hiwater_vm = mm->total_vm;
    // The copy runs the same program: it keeps its format (and so dumps core with it).
    mm->binfmt = oldmm->binfmt;
    if (mm->binfmt)
        __module_get(mm->binfmt->owner);
    return mm;
}

static int copy_mm(u64 clone_flags, task_struct *tsk)
{
    tsk->min_flt = tsk->maj_flt = 0;
    tsk->voluntary_switches = tsk->involuntary_switches = 0;
    tsk->mm = nullptr;
    tsk->active_mm = nullptr;
    mm_struct *oldmm = current->mm;
    if (!oldmm)
        return 0; // a kernel thread: it borrows whatever runs before it
    mm_struct *mm;
    if (clone_flags & CLONE_SHARE_VM) {
        atomic_inc(&oldmm->mm_users);
        mm = oldmm;
    } else {
        mm = dup_mm(tsk, oldmm);
        if (!mm)
            return -ENOMEM;
    }
    tsk->mm = mm;
    tsk->active_mm = mm;
    return 0;
}

// ---- the shared records ---------------------------------------------------------------------------

static int copy_fs(u64 clone_flags, task_struct *tsk)
{
    fs_struct *fs = current->fs;
    if (!fs)
        return 0;
    if (clone_flags & CLONE_SHARE_FS) {
        spin_lock(&fs->seq.lock);
        if (fs->in_exec) {
            spin_unlock(&fs->seq.lock);
            return -EAGAIN;
        }
        fs->users++;
        spin_unlock(&fs->seq.lock);
        tsk->fs = fs;
        return 0;
    }
    if (fork_point("copy_fs"))
        return -ENOMEM;
    tsk->fs = copy_fs_struct(fs);
    return tsk->fs ? 0 : -ENOMEM;
}

static int copy_sighand(u64 clone_flags, task_struct *tsk)
{
    if (clone_flags & CLONE_SHARE_SIGHAND) {
        refcount_inc(&current->sighand->count);
        return 0;
    }
    if (fork_point("sighand"))
        return -ENOMEM;
    auto *sig = static_cast<sighand_cache *>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
    tsk->sighand = sig;
    if (!sig)
        return -ENOMEM;
    refcount_set(&sig->count, 1);
    spin_lock_irq(&current->sighand->siglock);
    memcpy(sig->action, current->sighand->action, sizeof(sig->action));
    spin_unlock_irq(&current->sighand->siglock);
    // Every handler but the ignore action back to the default.
    if (clone_flags & CLONE_RESET_SIGHAND)
        for (signal_action &ka : sig->action)
            if (ka.handler != SIG_IGN)
                ka.handler = SIG_DFL;
    return 0;
}

static int copy_signal(u64 clone_flags, task_struct *tsk)
{
    if (clone_flags & CLONE_SAME_GROUP)
        return 0;
    if (fork_point("signal"))
        return -ENOMEM;
    auto *sig = static_cast<signal_cache *>(kmem_cache_zalloc(signal_cachep, GFP_KERNEL));
    tsk->signal = sig;
    if (!sig)
        return -ENOMEM;
    sig->nr_threads = 1;
    sig->quick_threads = 1;
    atomic_set(&sig->live, 1);
    refcount_set(&sig->sigcnt, 1);
    // The child alone on its group's thread list.
    INIT_LIST_HEAD(&sig->thread_head);
    list_add_tail(&tsk->thread_node, &sig->thread_head);
    __init_waitqueue_head(&sig->wait_chldexit, "&sig->wait_chldexit", nullptr);
    sig->curr_target = tsk;
    INIT_LIST_HEAD(&sig->shared_pending.list);
    INIT_LIST_HEAD(&sig->forks_in_progress);
    INIT_LIST_HEAD(&sig->posix_timers);
    INIT_LIST_HEAD(&sig->ignored_posix_timers);
    // The real-time interval timer.
    hrtimer_setup(&sig->real_timer, it_real_fn, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    seqlock_init(&sig->stats_lock);
    task_lock(current->group_leader);
    memcpy(sig->rlim, current->signal->rlim, sizeof(sig->rlim));
    task_unlock(current->group_leader);
    posix_cputimers_group_init(&sig->posix_cputimers, sig->rlim[RLIMIT_CPU].rlim_cur);
    __init_rwsem(&sig->cgroup_threadgroup_rwsem, "&sig->cgroup_threadgroup_rwsem", nullptr);
    sig->oom_score_adj = current->signal->oom_score_adj;
    sig->adj_floor = current->signal->adj_floor;
    mutex_init(&sig->exec_creds_mutex);
    __init_rwsem(&sig->exec_update_lock, "&sig->exec_update_lock", nullptr);
    return 0;
}

// ---- copy_process ---------------------------------------------------------------------------------

// The task record: a byte copy of the caller's with a stack of its own.
static task_struct *dup_task_struct(task_struct *orig, int node)
{
    if (node == -1)
        node = tsk_fork_get_node(orig);
    if (fork_point("task_struct"))
        return nullptr;
    auto *tsk = static_cast<task_struct *>(kmem_cache_alloc_node_noprof(task_struct_cachep, GFP_KERNEL, node));
    if (!tsk)
        return nullptr;
    if (arch_dup_task_struct(tsk, orig)) {
        kmem_cache_free(task_struct_cachep, tsk);
        return nullptr;
    }
    if (alloc_thread_stack_node(tsk, node)) {
        kmem_cache_free(task_struct_cachep, tsk);
        return nullptr;
    }
    atomic_set(&tsk->stack_refcount, 1);
    account_kernel_stack(tsk, 1);
    // The child's own need-reschedule flags start clear.
    clear_tsk_thread_flag(tsk, tif_need_resched);
    clear_tsk_thread_flag(tsk, tif_need_resched_lazy);
    set_task_stack_end_magic(tsk);
    if (orig->cpus_ptr == &orig->cpus_mask)
        tsk->cpus_ptr = &tsk->cpus_mask;
    tsk->user_cpus_ptr = nullptr;
    if (fork_point("user_cpus") || dup_user_cpus_ptr(tsk, orig, node)) {
        exit_task_stack_account(tsk);
        WRITE_ONCE(tsk->state, TASK_DEAD);
        atomic_set(&tsk->stack_refcount, 0);
        free_thread_stack(tsk);
        kmem_cache_free(task_struct_cachep, tsk);
        return nullptr;
    }
    atomic_set(&tsk->rcu_users, 2);
    atomic_set(&tsk->usage, 1);
    // The per-task cached objects are the parent's: none for the child.
    tsk->worker_private = nullptr;
    tsk->plug = nullptr;
    tsk->bio_list = nullptr;
    tsk->capture_control = nullptr;
    // A journal handle belongs to the task that started it.
    tsk->journal_info = nullptr;
    tsk->pi_state_cache = nullptr;
    return tsk;
}

// The signal pending checks of a fork: true when the caller must not fork now.  Only a real
// signal counts: a notification of queued task work (which io_uring's task work raises while
// it starts worker threads from task work) is no signal the fork would have to be restarted for.
static bool fork_signal_pending(task_struct *p) { return task_sigpending(p); }

task_struct *copy_process(pid *pid, int trace, int node, kargs *args)
{
    const u64 clone_flags = args->flags;
    nsproxy *cur_nsp = current->nsproxy;
    fork_in_progress delayed{};
    INIT_LIST_HEAD(&delayed.node);

    // 1-8: the combinations of flags.
    if ((clone_flags & (CLONE_NEW_MNT_NS | CLONE_SHARE_FS)) == (CLONE_NEW_MNT_NS | CLONE_SHARE_FS))
        return static_cast<task_struct *>(ERR_PTR(-EINVAL));
    if ((clone_flags & (CLONE_NEW_USER_NS | CLONE_SHARE_FS)) == (CLONE_NEW_USER_NS | CLONE_SHARE_FS))
        return static_cast<task_struct *>(ERR_PTR(-EINVAL));
    if ((clone_flags & CLONE_SAME_GROUP) && !(clone_flags & CLONE_SHARE_SIGHAND))
        return static_cast<task_struct *>(ERR_PTR(-EINVAL));
    if ((clone_flags & CLONE_SHARE_SIGHAND) && !(clone_flags & CLONE_SHARE_VM))
        return static_cast<task_struct *>(ERR_PTR(-EINVAL));
    if ((clone_flags & CLONE_SAME_PARENT) && (current->signal->flags & SIGREC_UNKILLABLE))
        return static_cast<task_struct *>(ERR_PTR(-EINVAL));
    if (clone_flags & CLONE_SAME_GROUP) {
        if ((clone_flags & (CLONE_NEW_USER_NS | CLONE_NEW_PID_NS)) ||
            task_active_pid_ns(current) != cur_nsp->pid_ns_for_children)
            return static_cast<task_struct *>(ERR_PTR(-EINVAL));
    }
    if ((clone_flags & CLONE_MAKE_PIDFD) && (clone_flags & CLONE_LEGACY_DETACH))
        return static_cast<task_struct *>(ERR_PTR(-EINVAL));
    if (clone_flags & CLONE_AUTO_REAP) {
        if ((clone_flags & (CLONE_SAME_GROUP | CLONE_SAME_PARENT)) || args->exit_signal)
            return static_cast<task_struct *>(ERR_PTR(-EINVAL));
    } else if ((clone_flags & CLONE_SAME_PARENT) && (current->signal->reaper_bits & SIGREC_AUTO_REAP)) {
        return static_cast<task_struct *>(ERR_PTR(-EINVAL));
    }
    if ((clone_flags & CLONE_SET_NNP) && (clone_flags & CLONE_SAME_GROUP))
        return static_cast<task_struct *>(ERR_PTR(-EINVAL));
    if (clone_flags & CLONE_PIDFD_KILL) {
        if (!(clone_flags & CLONE_AUTO_REAP) || !(clone_flags & CLONE_MAKE_PIDFD) || (clone_flags & CLONE_SAME_GROUP))
            return static_cast<task_struct *>(ERR_PTR(-EINVAL));
        if (!(clone_flags & CLONE_SET_NNP) && !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
            return static_cast<task_struct *>(ERR_PTR(-EPERM));
    }
    // 9: signals sent to the group while the fork is under way are not lost.
    if (!(clone_flags & CLONE_SAME_GROUP)) {
        spin_lock_irq(&current->sighand->siglock);
        list_add(&delayed.node, &current->signal->forks_in_progress);
        spin_unlock_irq(&current->sighand->siglock);
    }
    recalc_sigpending();
    int retval = -ERESTARTNOINTR;
    task_struct *p = nullptr;
    int pidfd = -1;
    struct file *pidfile = nullptr;
    if (fork_signal_pending(current))
        goto fork_out;

    // 10-11: the record and its stack.
    retval = -ENOMEM;
    p = dup_task_struct(current, node);
    if (!p)
        goto fork_out;
    // 12-13.
    p->flags &= ~PF_KTHREAD;
    if (args->kthread)
        p->flags |= PF_KTHREAD;
    if (args->user_worker) {
        p->flags |= PF_USER_WORKER;
        p->blocked = ~((u64(1) << (SIGKILL - 1)) | (u64(1) << (SIGSTOP - 1)));
    }
    if (args->io_thread)
        p->flags |= PF_IO_WORKER;
    if (args->name) {
        memset(p->comm, 0, sizeof(p->comm));
        strscpy(p->comm, args->name);
    }
    p->set_child_tid = (clone_flags & CLONE_STORE_CHILD_TID) ? args->child_tid : nullptr;
    p->clear_child_tid = (clone_flags & CLONE_CLEAR_CHILD_TID) ? args->child_tid : nullptr;
    raw_spin_lock_init(&p->pi_lock);
    p->pi_waiters = RB_ROOT_CACHED;
    p->pi_top_task = nullptr;
    p->pi_blocked_on = nullptr;
    p->blocked_on = nullptr;
    raw_spin_lock_init(&p->blocked_lock);

    // 14: credentials, charged as a process of the child's user.
    retval = fork_point("copy_creds");
    if (!retval)
        retval = copy_creds(p, clone_flags);
    if (retval < 0) {
        p->real_cred = p->cred = nullptr; // the caller's, not referenced by the child
        goto bad_fork_free;
    }

    // 15: the process-count limit.
    retval = -EAGAIN;
    if (is_rlimit_overlimit(task_ucounts(p), UCOUNT_RLIMIT_NPROC, long(task_rlimit(p, RLIMIT_NPROC)))) {
        if (p->real_cred->user != &root_user && !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN))
            goto bad_fork_cleanup_count;
    }
    current->flags &= ~PF_NPROC_EXCEEDED;

    // 16: the thread limit.
    if (READ_ONCE(nr_threads) >= max_threads)
        goto bad_fork_cleanup_count;

    // 17: what the child does not inherit.
    p->flags &= ~(PF_SUPERPRIV | PF_WQ_WORKER | PF_IDLE | PF_NO_SETAFFINITY);
    p->flags |= PF_FORKNOEXEC;
    INIT_LIST_HEAD(&p->children);
    INIT_LIST_HEAD(&p->sibling);
    p->rcu_read_lock_nesting = 0;
    p->rcu_read_unlock_special = {};
    p->rcu_blocked_node = nullptr;
    INIT_LIST_HEAD(&p->rcu_node_entry);
    p->vfork_done = nullptr;
    spin_lock_init(&p->alloc_lock);
    INIT_LIST_HEAD(&p->pending.list);
    p->pending.signal = 0;
    p->utime = p->stime = p->gtime = 0;
    p->prev_cputime = {};
    p->io_uring = nullptr;
    p->io_uring_restrict = nullptr;
    p->default_timer_slack_ns = current->timer_slack_ns;
    p->ioac = {};
    acct_clear_integrals(p);
    posix_cputimers_init(&p->posix_cputimers);
    p->io_context = nullptr;
    p->splice_pipe = nullptr;
    cgroup_fork(p);

    // 18: a kernel thread's record.
    retval = -EAGAIN;
    if (args->kthread && (fork_point("kthread") || !set_kthread_struct(p)))
        goto bad_fork_cleanup_delayacct;

    // 19: the scheduler's state.
    retval = fork_point("sched_fork");
    if (!retval)
        retval = sched_fork((unsigned long)clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_delayacct;
    // The io_uring restriction record is inherited (the task record's free releases it).
    if (current->io_uring_restrict) {
        retval = __io_uring_fork(p);
        if (retval)
            goto bad_fork_cleanup_security;
    }

    // 20-22: System V semaphore undo list and created segments, the descriptor table, the fs
    // context.
    INIT_LIST_HEAD(&p->sysvshm);
    p->files = nullptr;
    p->fs = nullptr;
    p->nameidata = nullptr;
    retval = copy_semundo(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_security;
    retval = fork_point("copy_files");
    if (!retval)
        retval = copy_files(clone_flags, p, args->no_files);
    if (retval)
        goto bad_fork_cleanup_semundo;
    retval = copy_fs(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_files;

    // 23-25: handler table, signal record, address space.
    retval = copy_sighand(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_fs;
    retval = copy_signal(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_sighand;
    retval = copy_mm(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_signal;

    // 26: namespaces, then the first frames.
    retval = fork_point("copy_namespaces");
    if (!retval)
        retval = copy_namespaces(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_mm;
    retval = __copy_io(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_namespaces;
    retval = fork_point("copy_thread");
    if (!retval)
        retval = copy_thread(p, args);
    if (retval)
        goto bad_fork_cleanup_io;

    // 27: the pid.
    if (pid != &init_struct_pid) {
        if (int err = fork_point("alloc_pid")) {
            pid = static_cast<::vorel::pid *>(ERR_PTR(err));
        } else {
            pid = alloc_pid(p->nsproxy->pid_ns_for_children, args->set_tid, size_t(args->set_tid_size));
        }
        if (IS_ERR(pid)) {
            retval = int(PTR_ERR(pid));
            goto bad_fork_cleanup_thread;
        }
    }

    // 28: the child's pidfd, installed once the child is linked.
    if (clone_flags & CLONE_MAKE_PIDFD) {
        unsigned int pidfd_flags = PIDFD_STALE;
        if (clone_flags & CLONE_SAME_GROUP)
            pidfd_flags |= PIDFD_THREAD;
        if (clone_flags & CLONE_PIDFD_KILL)
            pidfd_flags |= PIDFD_AUTOKILL;
        retval = pidfd_prepare(pid, pidfd_flags, &pidfile);
        if (retval < 0)
            goto bad_fork_free_pid;
        pidfd = retval;
        if (copy_to_user(args->pidfd, &pidfd, sizeof pidfd)) {
            retval = -EFAULT;
            goto bad_fork_put_pidfd;
        }
    }

    // 29-30: futex state; no alternate stack for a thread sharing the address space; no
    // stepping or system-call tracing.
    p->robust_list = nullptr;
    INIT_LIST_HEAD(&p->pi_state_list);
    p->pi_state_cache = nullptr;
    p->futex_state = 0;
    mutex_init(&p->futex_exit_mutex);
    // A process with threads gets its own futex table (a failure fails the creation).
    if (clone_flags & CLONE_SAME_GROUP) {
        retval = futex_hash_allocate_default();
        if (retval)
            goto bad_fork_put_pidfd;
    }
    p->flags &= ~PF_BLOCK_TS;
    if ((clone_flags & (CLONE_SHARE_VM | CLONE_WAIT_VFORK)) == CLONE_SHARE_VM) {
        p->sas_ss_sp = 0;
        p->sas_ss_size = 0;
        p->sas_ss_flags = SS_DISABLE;
    }
    user_disable_single_step(p);
    clear_tsk_thread_flag(p, tif_syscall_trace);
    clear_tsk_thread_flag(p, tif_syscall_emu);

    // 31.
    p->pid = pid_nr(pid);
    if (clone_flags & CLONE_SAME_GROUP) {
        p->group_leader = current->group_leader;
        p->tgid = current->tgid;
    } else {
        p->group_leader = p;
        p->tgid = p->pid;
    }
    p->pdeath_signal = 0;
    p->nr_dirtied = 0;
    p->nr_dirtied_pause = 32;
    p->dirty_paused_when = 0;
    p->task_works = nullptr;

    // 32: the control groups' and the scheduler's group hooks.
    retval = cgroup_can_fork(p, args);
    if (retval)
        goto bad_fork_put_pidfd;
    retval = fork_point("sched_cgroup_fork");
    if (!retval)
        retval = sched_cgroup_fork(p, args);
    if (retval)
        goto bad_fork_cgroup_threadgroup_change_end;

    // 33.
    p->start_time = ktime_get_ns();
    p->start_boottime = ktime_get_boottime_ns();

    // 34: the child becomes visible under both locks.
    write_lock_irq(&tasklist_lock);
    if (clone_flags & (CLONE_SAME_PARENT | CLONE_SAME_GROUP)) {
        p->real_parent = current->real_parent;
        p->parent_exec_id = current->parent_exec_id;
        p->exit_signal = (clone_flags & CLONE_SAME_GROUP) ? -1 : current->group_leader->exit_signal;
    } else {
        p->real_parent = current;
        p->parent_exec_id = current->self_exec_id;
        p->exit_signal = args->exit_signal;
    }
    spin_lock(&current->sighand->siglock);

    // 36.
    rseq_fork(p, clone_flags);

    // 37.
    if (unlikely(!(ns_of_pid(pid)->pid_allocated & PIDNS_ACCEPTING))) {
        retval = -ENOMEM;
        goto bad_fork_core_free;
    }
    if (fatal_signal_pending(current)) {
        retval = -EINTR;
        goto bad_fork_core_free;
    }

    // 38.
    if (clone_flags & CLONE_SET_NNP)
        set_bit(PFA_NO_NEW_PRIVS, &p->atomic_flags);
    for (hlist_node &n : p->pid_links)
        INIT_HLIST_NODE(&n);

    if (likely(p->pid)) {
        // 39.
        ptrace_init_task(p, (clone_flags & CLONE_KEEP_TRACE) || trace);
        p->thread_pid = pid;
        if (thread_group_leader(p)) {
            // 40.
            signal_cache *sig = p->signal;
            sig->pids[PIDKIND_TGID] = pid;
            sig->pids[PIDKIND_PGID] = task_pgrp(current);
            sig->pids[PIDKIND_SID] = task_session(current);
            if (pid_nr_ns(pid, ns_of_pid(pid)) == 1) {
                ns_of_pid(pid)->child_reaper = p;
                sig->flags |= SIGREC_UNKILLABLE;
            }
            sig->shared_pending.signal = delayed.signal;
            sig->tty = tty_kref_get(current->signal->tty);
            signal_cache *psig = p->real_parent->signal;
            if (psig->reaper_bits & (SIGREC_IS_CHILD_SUBREAPER | SIGREC_HAS_CHILD_SUBREAPER))
                sig->reaper_bits |= SIGREC_HAS_CHILD_SUBREAPER;
            if (clone_flags & CLONE_AUTO_REAP)
                sig->reaper_bits |= SIGREC_AUTO_REAP;
            list_add_tail(&p->sibling, &p->real_parent->children);
            list_add_tail_rcu(&p->tasks, &idle_task(0)->tasks);
            attach_pid(p, PIDKIND_TGID);
            attach_pid(p, PIDKIND_PGID);
            attach_pid(p, PIDKIND_SID);
            process_count++;
        } else {
            // 41.
            signal_cache *sig = current->signal;
            sig->nr_threads++;
            sig->quick_threads++;
            atomic_inc(&sig->live);
            refcount_inc(&sig->sigcnt);
            p->signal = sig;
            task_join_group_stop(p);
            list_add_tail_rcu(&p->thread_node, &sig->thread_head);
        }
        // 42.
        attach_pid(p, PIDKIND_PID);
        nr_threads++;
    }
    total_forks++;

    // 43.
    if (!list_empty(&delayed.node))
        list_del(&delayed.node);
    spin_unlock(&current->sighand->siglock);
    write_unlock_irq(&tasklist_lock);
    if (pidfile)
        fd_install(unsigned(pidfd), pidfile);
    cgroup_post_fork(p, args);
    sched_post_fork(p);

    // 44: a process sharing the address space keeps the out-of-memory scores in step.
    if (p->mm && (clone_flags & (CLONE_SHARE_VM | CLONE_SAME_GROUP | CLONE_WAIT_VFORK)) == CLONE_SHARE_VM) {
        mutex_lock(&oom_adjust_lock);
        set_bit(MMF_MULTIPROCESS_BIT, &p->mm->flags);
        p->signal->oom_score_adj = current->signal->oom_score_adj;
        p->signal->adj_floor = current->signal->adj_floor;
        mutex_unlock(&oom_adjust_lock);
    }
    return p;

bad_fork_core_free:
    spin_unlock(&current->sighand->siglock);
    write_unlock_irq(&tasklist_lock);
bad_fork_cgroup_threadgroup_change_end:
    cgroup_cancel_fork(p, args);
bad_fork_put_pidfd:
    if (pidfile) {
        fput(pidfile);
        put_unused_fd(unsigned(pidfd));
    }
bad_fork_free_pid:
    if (pid != &init_struct_pid)
        free_pid(pid);
bad_fork_cleanup_thread:
bad_fork_cleanup_io:
    if (p->io_context)
        exit_io_context(p);
bad_fork_cleanup_namespaces:
    exit_nsproxy_namespaces(p);
bad_fork_cleanup_mm:
    if (p->mm) {
        mm_struct *mm = p->mm;
        p->mm = nullptr;
        p->active_mm = nullptr;
        mmput(mm);
    }
bad_fork_cleanup_signal:
    if (!(clone_flags & CLONE_SAME_GROUP) && p->signal) {
        list_del_init(&p->thread_node);
        kmem_cache_free(signal_cachep, p->signal);
    }
    p->signal = nullptr;
bad_fork_cleanup_sighand:
    if (p->sighand)
        __cleanup_sighand(p->sighand);
    p->sighand = nullptr;
bad_fork_cleanup_fs:
    exit_fs(p);
bad_fork_cleanup_files:
    exit_files(p);
bad_fork_cleanup_semundo:
    exit_sem(p);
bad_fork_cleanup_security:
    sched_cancel_fork(p);
bad_fork_cleanup_delayacct:
bad_fork_cleanup_count:
    dec_rlimit_ucounts(task_ucounts(p), UCOUNT_RLIMIT_NPROC, 1);
    exit_cred_namespaces(p);
    exit_creds(p);
bad_fork_free:
    WRITE_ONCE(p->state, TASK_DEAD);
    exit_task_stack_account(p);
    put_task_stack(p);
    free_task(p);
fork_out:
    if (!list_empty(&delayed.node)) {
        spin_lock_irq(&current->sighand->siglock);
        list_del(&delayed.node);
        spin_unlock_irq(&current->sighand->siglock);
    }
    return static_cast<task_struct *>(ERR_PTR(retval));
}

// ---- starting tasks ---------------------------------------------------------------------------------

int kernel_clone(kargs *args)
{
    u64 clone_flags = args->flags;
    // 1-3.
    if (clone_flags & CLONE_EMPTY_MNT_NS)
        clone_flags |= CLONE_NEW_MNT_NS;
    args->flags = clone_flags;
    if ((clone_flags & CLONE_MAKE_PIDFD) && (clone_flags & CLONE_STORE_PARENT_TID) &&
        args->parent_tid == args->pidfd)
        return -EINVAL;
    if (args->exit_signal < 0 || args->exit_signal > _NSIG)
        return -EINVAL;

    // 4: the event a tracer asked for.
    int trace = 0;
    if (!(clone_flags & CLONE_NO_TRACE)) {
        if (clone_flags & CLONE_WAIT_VFORK)
            trace = PTRACE_EVENT_VFORK;
        else if (args->exit_signal != SIGCHLD)
            trace = PTRACE_EVENT_CLONE;
        else
            trace = PTRACE_EVENT_FORK;
        if (!(current->ptrace & (1u << (trace + 3))))
            trace = 0;
    }

    // 5-6.
    task_struct *p = copy_process(nullptr, trace, -1, args);
    add_device_randomness(nullptr, 0);
    if (IS_ERR(p))
        return int(PTR_ERR(p));
    pid *pid = get_task_pid(p, PIDKIND_PID);
    int nr = pid_vnr(pid);

    // 7.
    if (clone_flags & CLONE_STORE_PARENT_TID)
        (void)copy_to_user(args->parent_tid, &nr, sizeof(nr)); // a fault is ignored

    // 8-9.
    completion vfork;
    if (clone_flags & CLONE_WAIT_VFORK) {
        p->vfork_done = &vfork;
        init_completion(&vfork);
        get_task_struct(p);
    }
    wake_up_new_task(p);

    // 10.
    if (unlikely(trace))
        ptrace_event_pid(trace, pid);

    // 11: the vfork parent waits until the child execs or gives its address space up.
    if (clone_flags & CLONE_WAIT_VFORK) {
        int killed = wait_for_completion_state(&vfork, TASK_KILLABLE | TASK_FREEZABLE);
        if (killed) {
            task_lock(p);
            p->vfork_done = nullptr;
            task_unlock(p);
        }
        put_task_struct(p);
        if (!killed)
            ptrace_event_pid(PTRACE_EVENT_VFORK_DONE, pid);
    }

    // 12.
    put_pid(pid);
    return nr;
}

int kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags)
{
    kargs args{};
    args.flags = (u64(flags) & ~u64(0xff)) | CLONE_SHARE_VM | CLONE_NO_TRACE;
    args.exit_signal = int(flags & 0xff);
    args.kthread = 1;
    args.name = name;
    args.thread_fn = fn;
    args.thread_arg = arg;
    return kernel_clone(&args);
}

int user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
    kargs args{};
    args.flags = (u64(flags) & ~u64(0xff)) | CLONE_SHARE_VM | CLONE_NO_TRACE;
    args.exit_signal = int(flags & 0xff);
    args.thread_fn = fn;
    args.thread_arg = arg;
    return kernel_clone(&args);
}

// The function of an idle task's first frames: an idle task is started as its CPU's idle, never
// through them.
static int idle_dummy(void *) { return 0; }

task_struct *fork_idle(int cpu)
{
    kargs args{};
    args.flags = CLONE_SHARE_VM;
    args.thread_fn = idle_dummy;
    args.kthread = 1;
    args.idle = 1;
    task_struct *task = copy_process(&init_struct_pid, 0, 0, &args); // one memory node
    if (!IS_ERR(task)) {
        for (hlist_node &n : task->pid_links)
            INIT_HLIST_NODE(&n);
        task->thread_pid = &init_struct_pid;
        for (int type = PIDKIND_TGID; type < PIDKIND_MAX; type++)
            task->signal->pids[type] = &init_struct_pid;
        init_idle(task, cpu);
    }
    return task;
}

task_struct *create_io_thread(int (*fn)(void *), void *arg, int node)
{
    kargs args{};
    args.flags = CLONE_SHARE_FS | CLONE_SHARE_FILES | CLONE_SHARE_SIGHAND | CLONE_SAME_GROUP | CLONE_SHARE_VM |
                 CLONE_NO_TRACE | CLONE_SHARE_IO;
    args.exit_signal = 0;
    args.thread_fn = fn;
    args.thread_arg = arg;
    args.io_thread = 1;
    args.user_worker = 1;
    return copy_process(nullptr, 0, node, &args);
}

// ---- the system calls -------------------------------------------------------------------------------

long sys_fork()
{
    kargs args{};
    args.exit_signal = SIGCHLD;
    return kernel_clone(&args);
}

long sys_vfork()
{
    kargs args{};
    args.flags = CLONE_WAIT_VFORK | CLONE_SHARE_VM;
    args.exit_signal = SIGCHLD;
    return kernel_clone(&args);
}

long sys_clone(unsigned long clone_flags, unsigned long newsp, int *parent_tidptr, unsigned long tls,
               int *child_tidptr)
{
    kargs args{};
    args.flags = u64(clone_flags) & ~u64(0xff);
    args.pidfd = parent_tidptr;
    args.child_tid = child_tidptr;
    args.parent_tid = parent_tidptr;
    args.exit_signal = int(clone_flags & 0xff);
    args.stack = newsp;
    args.tls = tls;
    return kernel_clone(&args);
}

namespace {

// The user's record, every field a 64-bit word in the processor's order.
struct clone3_args {
    u64 flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid, set_tid_size, cgroup;
};
static_assert(sizeof(clone3_args) == CLONE_ARGS_SIZE_VER2);

constexpr size_t CLONE3_MAX_SIZE = 4096;
constexpr u64 CLONE3_VALID_FLAGS = (u64(1) << 38) - 1;

// A user pointer from the low 32 bits of a field.
template <typename T> T *user_ptr(u64 v) { return reinterpret_cast<T *>(uintptr_t(u32(v))); }

} // namespace

int copy_clone_args_from_user(kargs *args, int *set_tid, const void *uargs, size_t usize)
{
    // 1: the size and the record.
    if (usize > CLONE3_MAX_SIZE)
        return -E2BIG;
    if (usize < CLONE_ARGS_SIZE_VER0)
        return -EINVAL;
    if (usize > sizeof(clone3_args)) {
        int zero = check_zeroed_user(static_cast<const u8 *>(uargs) + sizeof(clone3_args), usize - sizeof(clone3_args));
        if (zero < 0)
            return zero;
        if (!zero)
            return -E2BIG;
    }
    clone3_args ka{};
    if (copy_from_user(&ka, uargs, usize < sizeof(ka) ? usize : sizeof(ka)))
        return -EFAULT;

    // 2.
    if (ka.set_tid_size > MAX_PID_NS_LEVEL)
        return -EINVAL;
    if (!ka.set_tid && ka.set_tid_size)
        return -EINVAL;
    if (ka.set_tid && !ka.set_tid_size)
        return -EINVAL;
    if (ka.exit_signal > 255)
        return -EINVAL;
    if ((ka.flags & CLONE_IN_CGROUP) && (ka.cgroup > 0x7fffffff || usize < CLONE_ARGS_SIZE_VER2))
        return -EINVAL;

    // 3: the requested ids, each a 32-bit word.
    if (ka.set_tid_size) {
        if (copy_from_user(set_tid, user_ptr<const int>(ka.set_tid), size_t(ka.set_tid_size) * sizeof(int)))
            return -EFAULT;
    }

    // 4: the flags.
    if (ka.flags & ~CLONE3_VALID_FLAGS)
        return -EINVAL;
    if (ka.flags & (0x7f | CLONE_LEGACY_DETACH))
        return -EINVAL;
    if ((ka.flags & (CLONE_RESET_SIGHAND | CLONE_SHARE_SIGHAND)) == (CLONE_RESET_SIGHAND | CLONE_SHARE_SIGHAND))
        return -EINVAL;
    if ((ka.flags & (CLONE_SAME_PARENT | CLONE_SAME_GROUP)) && ka.exit_signal)
        return -EINVAL;

    // 5: the stack.  No stack is no size; a stack needs a size and must lie below the end of
    // user space, and its top is the initial stack pointer.
    if (!ka.stack) {
        if (ka.stack_size)
            return -EINVAL;
    } else {
        if (!ka.stack_size || ka.stack_size > user_addr_limit || ka.stack > user_addr_limit - ka.stack_size)
            return -EINVAL;
    }

    *args = {};
    args->flags = ka.flags;
    args->pidfd = user_ptr<int>(ka.pidfd);
    args->child_tid = user_ptr<int>(ka.child_tid);
    args->parent_tid = user_ptr<int>(ka.parent_tid);
    args->exit_signal = int(ka.exit_signal);
    args->stack = ka.stack ? (unsigned long)(ka.stack + ka.stack_size) : 0;
    args->stack_size = (unsigned long)ka.stack_size;
    args->tls = (unsigned long)u32(ka.tls);
    args->set_tid = ka.set_tid_size ? set_tid : nullptr;
    args->set_tid_size = int(ka.set_tid_size);
    args->cgroup = int(ka.cgroup);
    return 0;
}

long sys_clone3(const void *uargs, size_t size)
{
    kargs args;
    int set_tid[MAX_PID_NS_LEVEL];
    if (int err = copy_clone_args_from_user(&args, set_tid, uargs, size))
        return err;
    return kernel_clone(&args);
}

long sys_set_tid_address(int *tidptr)
{
    current->clear_child_tid = tidptr;
    return task_pid_vnr(current);
}

long sys_fork(const pt_regs *) { return sys_fork(); }
long sys_vfork(const pt_regs *) { return sys_vfork(); }
long sys_clone(const pt_regs *r)
{
    return sys_clone(r->gpr[3], r->gpr[4], reinterpret_cast<int *>(r->gpr[5]), r->gpr[6],
                     reinterpret_cast<int *>(r->gpr[7]));
}
long sys_clone3(const pt_regs *r) { return sys_clone3(reinterpret_cast<const void *>(r->gpr[3]), size_t(r->gpr[4])); }
long sys_set_tid_address(const pt_regs *r) { return sys_set_tid_address(reinterpret_cast<int *>(r->gpr[3])); }

// ---- the process tree ---------------------------------------------------------------------------------

void walk_process_tree(task_struct *top, int (*visitor)(task_struct *, void *), void *data)
{
    task_struct *leader = top, *parent = top;
    read_lock(&tasklist_lock);
    for (;;) {
        int res = visitor(leader, data);
        if (res) {
            if (res < 0)
                break;
            // Descend into the children of this one.
            if (!list_empty(&leader->children)) {
                parent = leader;
                leader = list_first_entry(&leader->children, &task_struct::sibling);
                continue;
            }
        }
        // The next sibling, climbing back while a level is done.
        for (;;) {
            if (leader == top)
                goto out;
            if (leader->sibling.next != &parent->children) {
                leader = list_entry(leader->sibling.next, &task_struct::sibling);
                break;
            }
            leader = parent;
            parent = leader->real_parent;
        }
    }
out:
    read_unlock(&tasklist_lock);
}

} // namespace vorel
