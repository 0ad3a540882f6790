// The task record and the clone request, with the scheduler's records they embed and the
// scheduler's entry points.  The thread-information words come first (the exception entry
// reaches them at offset 0 from the current task) and the processor's thread state sits at a
// fixed offset after the first group (asm_offsets.h).
#pragma once

#include <asm/current.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <vorel/atomic.h>
#include <vorel/cpumask.h>
#include <vorel/hrtimer_types.h>
#include <vorel/list.h>
#include <vorel/llist.h>
#include <vorel/mutex.h>
#include <vorel/plist.h>
#include <vorel/rbtree.h>
#include <vorel/rcupdate.h>
#include <vorel/restart_block.h>
#include <vorel/spinlock_types.h>
#include <vorel/timer.h>
#include <vorel/timerqueue.h>
#include <vorel/types.h>

struct robust_list_head;

namespace vorel {

// Task flags.
constexpr u32 PF_VCPU = 0x1;
constexpr u32 PF_IDLE = 0x2;
constexpr u32 PF_EXITING = 0x4;
constexpr u32 PF_POSTCOREDUMP = 0x8; // past the core-dump point of its exit
constexpr u32 PF_IO_WORKER = 0x10;
constexpr u32 PF_WQ_WORKER = 0x20;
constexpr u32 PF_FORKNOEXEC = 0x40;
constexpr u32 PF_MCE_PROCESS = 0x80; // the process's own machine-check kill policy applies
constexpr u32 PF_SUPERPRIV = 0x100;
constexpr u32 PF_DUMPCORE = 0x200; // dumping core (the dumper of its group)
constexpr u32 PF_SIGNALED = 0x400; // killed by a signal
constexpr u32 PF_MEMALLOC = 0x800;
constexpr u32 PF_NPROC_EXCEEDED = 0x1000; // the process count was over the limit at the last uid change
constexpr u32 PF_USER_WORKER = 0x4000;
constexpr u32 PF_NOFREEZE = 0x8000;
constexpr u32 PF_KCOMPACTD = 0x10000; // the compaction thread
constexpr u32 PF_KSWAPD = 0x20000;    // the reclaim thread
constexpr u32 PF_MEMALLOC_NOFS = 0x40000;   // its allocations do not recurse into file systems
constexpr u32 PF_MEMALLOC_NOIO = 0x80000;   // its allocations reclaim without I/O
constexpr u32 PF_LOCAL_THROTTLE = 0x100000; // throttled on its own writeback context, never for the node's congestion
constexpr u32 PF_KTHREAD = 0x200000;
constexpr u32 PF_RANDOMIZE = 0x400000; // the address space's layout is randomised
constexpr u32 PF_NO_SETAFFINITY = 0x4000000;
constexpr u32 PF_MCE_EARLY = 0x8000000; // killed early on a machine check (with PF_MCE_PROCESS)
constexpr u32 PF_BLOCK_TS = 0x20000000;

// Personality flags.
constexpr u32 ADDR_COMPAT_LAYOUT = 0x0200000;
constexpr u32 ADDR_NO_RANDOMIZE = 0x0040000;
constexpr u32 STICKY_TIMEOUTS = 0x4000000; // select leaves the timeout as it was given

// Task states (the state and saved_state words).
constexpr u32 TASK_RUNNING = 0;
constexpr u32 TASK_INTERRUPTIBLE = 0x1;
constexpr u32 TASK_UNINTERRUPTIBLE = 0x2;
constexpr u32 __TASK_STOPPED = 0x4;
constexpr u32 __TASK_TRACED = 0x8;
constexpr u32 TASK_PARKED = 0x40;
constexpr u32 TASK_DEAD = 0x80;
constexpr u32 TASK_WAKEKILL = 0x100;
constexpr u32 TASK_WAKING = 0x200;
constexpr u32 TASK_NOLOAD = 0x400;
constexpr u32 TASK_NEW = 0x800;
constexpr u32 TASK_RTLOCK_WAIT = 0x1000;
constexpr u32 TASK_FREEZABLE = 0x2000;
constexpr u32 TASK_FROZEN = 0x8000;
constexpr u32 TASK_KILLABLE = TASK_WAKEKILL | TASK_UNINTERRUPTIBLE;
constexpr u32 TASK_IDLE = TASK_UNINTERRUPTIBLE | TASK_NOLOAD;
constexpr u32 TASK_NORMAL = TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE;
constexpr u32 TASK_SPECIAL_MASK = __TASK_STOPPED | __TASK_TRACED | TASK_PARKED | TASK_DEAD | TASK_FROZEN; // 0x80cc
// The states reports show (state bits 0-6 with the exit state), and the idle sleep's report.
constexpr u32 TASK_REPORT = 0x7f;
constexpr u32 TASK_REPORT_IDLE = TASK_REPORT + 1;

// Exit states (the exit_state word).
constexpr u32 EXIT_DEAD = 0x10;
constexpr u32 EXIT_ZOMBIE = 0x20;
constexpr u32 EXIT_TRACE = EXIT_ZOMBIE | EXIT_DEAD; // a zombie only its tracer may see

// Scheduling policies.
constexpr u32 SCHED_NORMAL = 0;
constexpr u32 SCHED_FIFO = 1;
constexpr u32 SCHED_RR = 2;
constexpr u32 SCHED_BATCH = 3;
constexpr u32 SCHED_IDLE = 5;
constexpr u32 SCHED_DEADLINE = 6;

// Priorities: below 0 deadline, 0-99 real-time, 100-139 normal (nice + 120).
constexpr int MAX_RT_PRIO = 100;
constexpr int MAX_PRIO = 140;
constexpr int DEFAULT_PRIO = 120;
constexpr int MAX_DL_PRIO = 0;
constexpr int NICE_TO_PRIO(int nice) { return nice + DEFAULT_PRIO; }
constexpr int PRIO_TO_NICE(int prio) { return prio - DEFAULT_PRIO; }

constexpr unsigned TASK_COMM_LEN = 16;

struct mm_struct;
struct kernel_siginfo;
struct blk_plug;
struct bio_list;
struct pipe_info;
struct mutex;
struct rt_mutex_waiter;
struct pi_futex_state;
struct cred;
struct sched_class;
struct rq;
struct completion;

// A load weight and its cached inverse (2^32 / weight; 0 until computed).
struct load_weight {
    u32 weight;
    u32 inv_weight;
};

// Decaying averages of loaded, runnable and running time (per entity and per queue).
struct sched_avg {
    u64 last_update_time;
    u64 load_sum;
    u64 runnable_sum;
    u32 util_sum;
    u32 period_contrib;
    unsigned long load_avg;
    unsigned long runnable_avg;
    unsigned long util_avg;
    unsigned int util_est; // top bit: unchanged since the last update
};
constexpr unsigned UTIL_AVG_UNCHANGED = 0x80000000;

// A fair-class entity: one per task.
struct sched_entity {
    load_weight load;
    rbtree_node run_node;
    u64 deadline;
    u64 min_vruntime; // augmented: least vruntime, least and greatest slice of the subtree
    u64 min_slice;
    u64 max_slice;
    list_head group_node;
    u8 on_rq;
    u8 sched_delayed;
    u8 rel_deadline;
    u8 custom_slice;
    u64 exec_start;
    u64 sum_exec_runtime;
    u64 prev_sum_exec_runtime;
    u64 vruntime;
    s64 vlag;
    u64 vprot;
    u64 slice;
    u64 nr_migrations;
    sched_avg avg;
};

// A real-time entity.
struct sched_rt_entity {
    list_head run_list;
    unsigned long timeout;
    unsigned long watchdog_stamp;
    unsigned int time_slice;
    u16 on_rq;
    u16 on_list;
};

// A deadline entity: one per task, and the run queue's fair server.
struct sched_dl_entity {
    rbtree_node rb_node;
    u64 dl_runtime;
    u64 dl_deadline;
    u64 dl_period;
    u64 dl_bw;
    u64 dl_density;
    s64 runtime;
    u64 deadline;
    u32 flags;
    u16 dl_state; // DL_* bits
    hrtimer dl_timer;       // replenishes a throttled entity at its next period
    hrtimer inactive_timer; // ends a sleeping entity's contention at its zero-lag time
    ::vorel::rq *rq; // the server's run queue
    bool (*server_has_tasks)(sched_dl_entity *dl_se);
    task_struct *(*server_pick)(sched_dl_entity *dl_se, void *cookie);
    sched_dl_entity *pi_se;
};
constexpr u16 DL_THROTTLED = 0x8000;
constexpr u16 DL_YIELDED = 0x4000;
constexpr u16 DL_NON_CONTENDING = 0x2000;
constexpr u16 DL_OVERRUN = 0x1000;
constexpr u16 DL_SERVER = 0x0800;
constexpr u16 DL_SERVER_ACTIVE = 0x0400;
constexpr u16 DL_DEFER = 0x0200;
constexpr u16 DL_DEFER_ARMED = 0x0100;
constexpr u16 DL_DEFER_RUNNING = 0x0080;
constexpr u16 DL_SERVER_IDLE = 0x0040;

// A scheduling-attribute request as the kernel handles it (the system calls convert the
// user's record): times in ns, the period 0 when it equals the deadline.
struct sched_attr {
    u32 size;
    u32 sched_policy;
    u64 sched_flags;
    s32 sched_nice;
    u32 sched_priority;
    u64 sched_runtime;
    u64 sched_deadline;
    u64 sched_period;
    u32 sched_util_min;
    u32 sched_util_max;
};
constexpr u64 SCHED_FLAG_RESET_ON_FORK = 0x1;
constexpr u64 SCHED_FLAG_RECLAIM = 0x2;
constexpr u64 SCHED_FLAG_DL_OVERRUN = 0x4;
constexpr u64 SCHED_FLAG_SUGOV = 0x10000000;

// Preempt notifiers: called as the task they are registered on is switched out and in.
struct preempt_notifier;
struct preempt_ops {
    void (*sched_in)(preempt_notifier *notifier, int cpu);
    void (*sched_out)(preempt_notifier *notifier, task_struct *next);
};
struct preempt_notifier {
    hlist_node link;
    const preempt_ops *ops;
};

// The node of a wake queue (wake_q_head): null when on none, 1 for the last of a queue.
struct wake_q_node {
    wake_q_node *next;
};

// The last user/system split reported for a task or process (ns); it never decreases.  Its
// lock takes no storage on this processor: holders run with interrupts disabled.
struct prev_cputime {
    u64 utime;
    u64 stime;
};

// The CPU-time timer bases of a thread or a process, in the order PROF, VIRT, SCHED: nextevt
// is the earliest expiry the tick checks (all ones for none).
constexpr int CPUCLOCK_PROF = 0, CPUCLOCK_VIRT = 1, CPUCLOCK_SCHED = 2, CPUCLOCK_MAX = 3;
struct posix_cputimer_base {
    u64 nextevt;
    timerqueue_head tqhead; // the armed CPU timers by expiry
};
struct posix_cputimers {
    posix_cputimer_base bases[CPUCLOCK_MAX];
    bool timers_active; // process timers, interval timers or a CPU limit exist
    bool expiry_active; // a thread is checking the process timers now
};
// A thread's bases at creation: no expiry.
inline void posix_cputimers_init(posix_cputimers *pct)
{
    for (posix_cputimer_base &b : pct->bases) {
        b.nextevt = ~0ull;
        timerqueue_init_head(&b.tqhead);
    }
    pct->timers_active = false;
    pct->expiry_active = false;
}
// A new process's bases: no expiry but its CPU-time limit (seconds; all ones for none).
inline void posix_cputimers_group_init(posix_cputimers *pct, u64 cpu_limit)
{
    posix_cputimers_init(pct);
    if (cpu_limit != 0xffffffffull) {
        pct->bases[CPUCLOCK_PROF].nextevt = cpu_limit * 1000000000ull;
        pct->timers_active = true;
    }
}

struct signal_cache;
struct sighand_cache;
struct pid;
struct nsproxy;
struct fs_struct;
struct nameidata;
struct files_struct;
struct io_context;
struct sem_undo_list;
struct io_task_ctx;
struct vm_area;
struct css_set;
struct cgroup;

// The signals queued for a thread or a process: their records (none are queued yet) and the
// set of pending numbers.
// Signals waiting for a thread or a thread group: the queued sigqueue entries in order, and the
// set of pending signals (a bit may be set with no entry: a standard signal sent without room or
// information).
struct sigpending {
    list_head list;
    u64 signal;
};

// The I/O accounting counters of a task.
struct task_io_accounting {
    u64 rchar, wchar, syscr, syscw, read_bytes, write_bytes, cancelled_write_bytes;
};

// The record of a task (one per thread), in groups: thread information and the run state;
// scheduling; the global list and the address spaces; identity and the process tree;
// accounting; credentials; the resources shared or copied at fork; priority inheritance and
// futexes; restartable sequences; the remaining limits and lifetime fields.  The processor's
// per-thread state (arch_thread) sits at a fixed offset right after the first group, where the
// exception vectors reach it in real mode.
struct task_struct {
    // 1. Thread information (the preempt count is word 0), run state, stack, references, flags.
    struct thread_info thread_info;
    u32 state;
    void *stack;             // base of the 8 KiB kernel stack (THREAD_SIZE, THREAD_ALIGN)
    atomic_t usage;
    u32 flags;
    u32 ptrace;              // the tracing word (0: not traced)
    u32 saved_state;
    u32 on_cpu;
    arch_thread thread;

    // 2. Scheduling, the allowed CPUs, RCU read-side state.
    llist_node wake_entry; // on a run queue's wake list (sched_ttwu_pending)
    u32 wake_entry_type;
    u32 wake_cpu;
    u32 on_rq; // 0 not queued, 1 queued, 2 moving between queues
    int prio, static_prio, normal_prio;
    unsigned int rt_priority;
    sched_entity se;
    sched_rt_entity rt;
    sched_dl_entity dl;
    sched_dl_entity *dl_server;
    const ::vorel::sched_class *sched_class;
    hlist_head preempt_notifiers;
    u32 policy;
    u32 nr_cpus_allowed;
    const cpumask *cpus_ptr;
    cpumask *user_cpus_ptr;
    cpumask cpus_mask;
    void *migration_pending;
    u16 migration_disabled;
    u16 migration_flags;
    s32 rcu_read_lock_nesting; // depth of RCU read-side sections (rcupdate.h)
    rcu_special rcu_read_unlock_special; // why the outermost unlock takes the slow path
    list_head rcu_node_entry;            // on rcu_blocked_node's list of preempted readers
    struct rcu_node *rcu_blocked_node;   // NULL while not queued
    plist_node pushable_tasks; // keyed by prio in the real-time sub-queue's pushable list
    rbtree_node pushable_dl_tasks;
    unsigned sched_reset_on_fork : 1;
    unsigned sched_contributes_to_load : 1;
    unsigned in_iowait : 1;
    unsigned sched_task_hot : 1; // moved while cache-hot by the last balance
    unsigned sched_remote_wakeup : 1; // queued on the wake list by another CPU's waker
    unsigned no_cgroup_migration : 1;
    unsigned user_dumpable : 1; // the address space given up at exit was dumpable by its user
    unsigned restore_sigmask : 1; // saved_sigmask becomes the blocked mask on the way out
    unsigned brk_randomized : 1; // exec placed the program break at a random offset
    unsigned in_execve : 1;      // an execve is under way
    unsigned frozen : 1;         // sits frozen by the control-group freezer
    unsigned in_eventfd : 1;     // inside an eventfd counter's wake-up (refuses recursive signals)
    task_struct *last_wakee;           // wake-up placement: whom the task woke last, how often
    unsigned int wakee_flips;          // that changed (halved each second) and when last halved
    unsigned long wakee_flip_decay_ts;
    wake_q_node wake_q;

    // 3. The global task list, the address spaces, the exit state.
    list_head tasks; // link in the global task list, headed by the boot task (CPU 0's idle task)
    mm_struct *mm;
    mm_struct *active_mm;
    u32 exit_state;
    int exit_code;
    int exit_signal;   // sent to the parent at exit; -1 for a thread
    int pdeath_signal; // sent to the task when its parent dies (0: none)
    unsigned long jobctl;
    unsigned long atomic_flags; // PFA_ bits
    u32 personality;

    // 4. Identity and the process tree.
    int pid;  // the thread's number in the initial pid namespace
    int tgid; // its thread group's
    task_struct *real_parent;
    task_struct *parent; // the tracer while traced, else real_parent
    list_head children;  // the children, linked by their sibling nodes
    list_head sibling;
    task_struct *group_leader;
    list_head ptraced;
    list_head ptrace_entry;
    ::vorel::kernel_siginfo *last_siginfo; // the information of the current trace stop, or null
    unsigned long ptrace_message;          // the event message of the current trace stop
    ::vorel::pid *thread_pid;  // the thread's pid record
    hlist_node pid_links[4];   // links on the pid records' task lists, by kind
    list_head thread_node;     // in the signal record's thread_head
    completion *vfork_done;    // completed at exit or exec (a kernel thread's exit-notification completion)
    int *set_child_tid;        // user address the child's id is stored at when it first runs
    int *clear_child_tid;      // user address cleared when the task releases its address space

    // 5. Accounting: CPU time (ns) sampled by the tick, and the last split reported from it.
    u64 utime, stime, gtime;
    ::vorel::prev_cputime prev_cputime;
    unsigned long voluntary_switches;   // "nr_voluntary_switches"
    unsigned long involuntary_switches; // "nr_involuntary_switches"
    u64 start_time;     // monotonic clock at creation (ns)
    u64 start_boottime; // boot-time clock at creation (ns)
    unsigned long min_flt, maj_flt;
    ::vorel::posix_cputimers posix_cputimers; // the thread's CPU-time expiry bases
    // Memory integrals (pages times nanoseconds / 1024) and the CPU time at their last update.
    u64 acct_rss_mem1, acct_vm_mem1;
    u64 acct_timexpd;

    // 6. Credentials: the tracer's when it attached, how others see the task, and what it acts
    // with; the name.
    const ::vorel::cred *ptracer_cred;
    const ::vorel::cred *real_cred;
    const ::vorel::cred *cred;
    char comm[TASK_COMM_LEN];
    void *journal_info; // the file system's handle of the running operation (or its nesting count), or null

    // 7. Resources: fs, files, nsproxy and the other pointers change under the task lock.
    spinlock_t alloc_lock;
    sem_undo_list *sysvsem;
    list_head sysvshm;
    fs_struct *fs;
    ::vorel::nameidata *nameidata; // the innermost path walk of the task
    files_struct *files;
    io_task_ctx *io_uring;
    void *io_uring_restrict;
    ::vorel::nsproxy *nsproxy;
    ::vorel::css_set *cgroups; // the task's control groups (read under RCU)
    list_head cg_list;         // on a list of that css_set; pointing to itself when on none
    ::vorel::signal_cache *signal;
    ::vorel::sighand_cache *sighand;
    u64 blocked, real_blocked, saved_sigmask;
    ::vorel::sigpending pending;
    unsigned long sas_ss_sp; // the alternate signal stack: base and size (0: none)
    size_t sas_ss_size;
    unsigned sas_ss_flags;
    rcu_head *task_works;    // task work queued on the task (task_work.h)
    u64 parent_exec_id;
    u64 self_exec_id;

    // 8. Priority inheritance (kernel/locking/rtmutex.cpp): the top waiter of every rt_mutex the
    // task owns, the waiter record of the one it blocks on, and the donor it runs boosted by;
    // the mutex the task sleeps on; futex exit state; block I/O.
    raw_spinlock_t pi_lock;
    rbtree_root_cached pi_waiters;
    task_struct *pi_top_task;
    rt_mutex_waiter *pi_blocked_on;
    ::vorel::mutex *blocked_on;   // the mutex the task sleeps on, guarded by blocked_lock
    raw_spinlock_t blocked_lock;
    ::robust_list_head *robust_list; // the registered robust-futex list (user memory)
    u32 futex_state;
    list_head pi_state_list;
    pi_futex_state *pi_state_cache; // the spare priority-inheritance futex state
    ::vorel::mutex futex_exit_mutex;
    ::vorel::io_context *io_context;
    blk_plug *plug;       // the task's block plug
    ::vorel::bio_list *bio_list; // the pending pair of a running bio submission loop, or null
    pipe_info *splice_pipe; // the internal pipe of direct splicing (fs/splice.cpp), made on first use
    task_io_accounting ioac;

    // 9. Restartable sequences: the registered area's user address (0: none), its length and
    // signature, and the event bytes the return to user space consumes (byte 0 update needed,
    // byte 1 set together with it when the task is scheduled out or asked to restart).
    unsigned long rseq;
    u32 rseq_len;
    u32 rseq_sig;
    u8 rseq_event[4];
    u8 rseq_flags[4]; // byte 0 the area is registered, byte 2 a section could not be handled
    int rseq_cpu_id;  // the ids last written to the area: CPU (-1: none yet), concurrency, node
    int rseq_mm_cid;
    int rseq_node_id;

    // 10. Dirty throttling, sleeps, lifetime.
    int nr_dirtied;
    int nr_dirtied_pause;
    unsigned long dirty_paused_when;
    // Sleeps: the slack added to a sleep's expiry, and the interrupted call's restart record.
    u64 timer_slack_ns;
    u64 default_timer_slack_ns; // what the slack returns to when a task leaves real-time
    ::vorel::restart_block restart_block;
    int pagefault_disabled; // pagefault_disable depth: faults are only fixed up while non-zero
    void *worker_private;   // a kernel thread's record
    // The capture record of the direct compaction the task runs, or null (mm/compaction).
    struct compact_capture *capture_control;
    // The reclaim request the task runs, which counts pages freed outside the LRU lists (mm/vmscan).
    struct reclaim_state *reclaim_state;
    rcu_head rcu;
    atomic_t rcu_users;       // the task itself and its pid and task-list links; the last drop frees it after a grace period
    ::vorel::vm_area *stack_vm_area; // the stack's virtual area (null for the boot task's)
    atomic_t stack_refcount;  // references to the stack (try_get_task_stack)
    // An out-of-memory victim's link on the reaper's queue, and the timer that puts it there.
    task_struct *oom_reaper_list;
    timer_list oom_reaper_timer;
    // ---- packet programs: the network context of a program run in progress, or null ----
    struct net_run_context *bpf_net_context;
    // A program's socket-option helper is running: the sock is already locked by the code that
    // runs the program, so the option code it reaches takes no lock of its own.
    bool in_bpf_sockopt;
};
static_assert(__builtin_offsetof(task_struct, thread_info) == 0);
static_assert(__builtin_offsetof(task_struct, thread) == 40);

// Atomic task flags (atomic_flags).
constexpr unsigned PFA_NO_NEW_PRIVS = 0;

// The clone request, filled by each entry (zeroed first) and read by copy_process, by the
// processor layer (copy_thread) and by the scheduler's and the control groups' fork hooks.
struct kargs {
    u64 flags;        // clone flags
    int *pidfd;       // user address receiving the pidfd (CLONE_MAKE_PIDFD)
    int *child_tid;   // user address for CLONE_STORE_CHILD_TID and CLONE_CLEAR_CHILD_TID
    int *parent_tid;  // user address for CLONE_STORE_PARENT_TID
    const char *name; // a kernel thread's name, or null
    int exit_signal;  // the signal for the parent at the child's exit
    unsigned kthread : 1;     // the child is a kernel thread
    unsigned io_thread : 1;   // an I/O worker
    unsigned user_worker : 1; // a user task running a kernel function (signals blocked)
    unsigned no_files : 1;    // no descriptor table
    unsigned long stack;      // new user stack pointer (the top), or 0
    unsigned long stack_size;
    unsigned long tls;        // thread pointer with CLONE_SET_TLS
    int *set_tid;             // kernel array of requested ids, innermost first
    int set_tid_size;
    int cgroup;               // descriptor of the target cgroup (CLONE_IN_CGROUP)
    int idle;                 // a boot-time idle task
    int (*thread_fn)(void *); // the function a kernel-started task runs first
    void *thread_arg;
    // Filled by the control-group fork hooks.
    ::vorel::cgroup *cgrp;
    ::vorel::css_set *cset;
    unsigned int kill_seq;
};

// Clone flags: the 64-bit word of clone3; its low 32 bits are also clone's (whose low byte is
// the exit signal instead) and, for the namespace bits, unshare's.
constexpr u64 CLONE_NEW_TIME_NS = 0x00000080;
constexpr u64 CLONE_SHARE_VM = 0x00000100;
constexpr u64 CLONE_SHARE_FS = 0x00000200;
constexpr u64 CLONE_SHARE_FILES = 0x00000400;
constexpr u64 CLONE_SHARE_SIGHAND = 0x00000800;
constexpr u64 CLONE_MAKE_PIDFD = 0x00001000;
constexpr u64 CLONE_KEEP_TRACE = 0x00002000;
constexpr u64 CLONE_WAIT_VFORK = 0x00004000;
constexpr u64 CLONE_SAME_PARENT = 0x00008000;
constexpr u64 CLONE_SAME_GROUP = 0x00010000;
constexpr u64 CLONE_NEW_MNT_NS = 0x00020000;
constexpr u64 CLONE_SHARE_SEMUNDO = 0x00040000;
constexpr u64 CLONE_SET_TLS = 0x00080000;
constexpr u64 CLONE_STORE_PARENT_TID = 0x00100000;
constexpr u64 CLONE_CLEAR_CHILD_TID = 0x00200000;
constexpr u64 CLONE_LEGACY_DETACH = 0x00400000;
constexpr u64 CLONE_NO_TRACE = 0x00800000;
constexpr u64 CLONE_STORE_CHILD_TID = 0x01000000;
constexpr u64 CLONE_NEW_CGROUP_NS = 0x02000000;
constexpr u64 CLONE_NEW_UTS_NS = 0x04000000;
constexpr u64 CLONE_NEW_IPC_NS = 0x08000000;
constexpr u64 CLONE_NEW_USER_NS = 0x10000000;
constexpr u64 CLONE_NEW_PID_NS = 0x20000000;
constexpr u64 CLONE_NEW_NET_NS = 0x40000000;
constexpr u64 CLONE_SHARE_IO = 0x80000000;
constexpr u64 CLONE_RESET_SIGHAND = u64(1) << 32;
constexpr u64 CLONE_IN_CGROUP = u64(1) << 33;
constexpr u64 CLONE_AUTO_REAP = u64(1) << 34;
constexpr u64 CLONE_SET_NNP = u64(1) << 35;
constexpr u64 CLONE_PIDFD_KILL = u64(1) << 36;
constexpr u64 CLONE_EMPTY_MNT_NS = u64(1) << 37;

#define current (::vorel::get_current())

// The current task's state, set before it sleeps; the set form is also a compiler barrier, so
// that the test of the sleep's condition comes after it.
__always_inline void __set_current_state(u32 state) { WRITE_ONCE(current->state, state); }
__always_inline void set_current_state(u32 state)
{
    WRITE_ONCE(current->state, state);
    barrier();
}

// The lowest word of every kernel stack holds this marker; an overrun below the stack
// overwrites it first.
constexpr u32 STACK_END_MAGIC = 0x57ac6e9d;
// Writes the marker at the base of the task's stack (kernel/fork.cpp).
void set_task_stack_end_magic(task_struct *tsk);
// Whether an object lies on the current task's stack (the processor layer's: the kernel stack
// on the console, the host stack a task runs on in the hosted layer).
bool object_is_on_stack(const void *obj);

// The scheduler's finishing step, run first by every new task.
void schedule_tail(task_struct *prev);
// The scheduler's own functions and the sleeping functions above them live in one text section,
// so that wait-channel reports can skip their frames (in_sched_functions).
#define __sched __section("sched_text")

// Blocking and preemption.
void schedule();
void schedule_preempt_disabled();
void schedule_idle();
void io_schedule();
int io_schedule_prepare();
void io_schedule_finish(int token);
void preempt_schedule_irq();
void rt_mutex_schedule();
// The effective priority of p from its own and its donor's (null: none); the rt_mutex code
// calls it with p's pi_lock held, interrupts off.
void rt_mutex_setprio(task_struct *p, task_struct *pi_task);
void rt_mutex_pre_schedule();
void rt_mutex_post_schedule();
[[noreturn]] void do_task_dead();
void yield();
int yield_to(task_struct *p, bool preempt);
void cond_resched();
// With only the lock's own preemption level raised and a reschedule due: drop the lock (letting
// the switch happen), take it again and return 1; else 0.
int __cond_resched_lock(spinlock_t *lock);
int __cond_resched_rwlock_read(rwlock_t *lock);
int __cond_resched_rwlock_write(rwlock_t *lock);

// Wake-ups: true when the task's state matched the mask.
int try_to_wake_up(task_struct *p, unsigned int state, int wake_flags);
int wake_up_process(task_struct *p);
int wake_up_state(task_struct *p, unsigned int state);
void wake_up_new_task(task_struct *p);
void kick_process(task_struct *p);
// Activates the tasks of a run queue's wake list (a chain of their wake_entry nodes).
void sched_ttwu_pending(void *arg);

// Fork and exec.
int sched_fork(unsigned long clone_flags, task_struct *p);
int sched_cgroup_fork(task_struct *p, const kargs *args);
void sched_cancel_fork(task_struct *p);
void sched_post_fork(task_struct *p);
void sched_exec();

// Preempt notifiers of the current task.
void preempt_notifier_register(preempt_notifier *notifier);
void preempt_notifier_unregister(preempt_notifier *notifier);
void preempt_notifier_inc();
void preempt_notifier_dec();
inline void preempt_notifier_init(preempt_notifier *notifier, const preempt_ops *ops)
{
    INIT_HLIST_NODE(&notifier->link);
    notifier->ops = ops;
}

// Wake queues: tasks gathered under a lock and woken after it is released.
struct wake_q_head {
    wake_q_node *first;
    wake_q_node **lastp;
};
#define WAKE_Q_TAIL (reinterpret_cast<::vorel::wake_q_node *>(1))
#define DEFINE_WAKE_Q(name) ::vorel::wake_q_head name = {WAKE_Q_TAIL, &name.first}
inline void wake_q_init(wake_q_head *head)
{
    head->first = WAKE_Q_TAIL;
    head->lastp = &head->first;
}
inline bool wake_q_empty(const wake_q_head *head) { return head->first == WAKE_Q_TAIL; }
void wake_q_add(wake_q_head *head, task_struct *task);
void wake_q_add_safe(wake_q_head *head, task_struct *task);
void wake_up_q(wake_q_head *head);

// Task queries.
int idle_cpu(int cpu);
task_struct *idle_task(int cpu);
bool task_curr(const task_struct *p);
unsigned int nr_running();
bool single_task_running();
u64 nr_context_switches();
unsigned int nr_iowait();
// The three load averages (fixed point, 11 fraction bits), each plus offset, shifted left.
void get_avenrun(unsigned long *loads, unsigned long offset, int shift);
int task_prio(const task_struct *p);
void set_user_nice(task_struct *p, long nice);
inline int task_nice(const task_struct *p) { return PRIO_TO_NICE(p->static_prio); }
inline bool is_idle_task(const task_struct *p) { return (p->flags & PF_IDLE) != 0; }

// Reference counts of the task record: the last put frees it (kernel/fork.cpp);
// put_task_struct_rcu_user drops one of the two references a live task holds and, with the
// last, drops its usage reference after a grace period.
inline task_struct *get_task_struct(task_struct *t)
{
    atomic_inc(&t->usage);
    return t;
}
void put_task_struct(task_struct *t);
void put_task_struct_rcu_user(task_struct *t);

// Affinity: 0, or -EINVAL for a mask without a usable CPU (set_cpus_allowed_ptr);
// set_cpus_allowed_force is for a task known to be inactive and skips every check.
int set_cpus_allowed_ptr(task_struct *p, const cpumask *new_mask);
void set_cpus_allowed_force(task_struct *p, const cpumask *new_mask);
// Migration control of the current task: nested; while disabled the task stays on its CPU.
void migrate_disable();
void migrate_enable();
// The user's mask for a new task: 0, or -ENOMEM with none installed.
int dup_user_cpus_ptr(task_struct *dst, task_struct *src, int node);
void release_user_cpus_ptr(task_struct *p);
// The affinity calls' cores: 0 or -ESRCH / -EINVAL / -EPERM / -EBUSY / -ENOMEM.
long sched_setaffinity(int pid, const cpumask *new_mask);
long sched_getaffinity(int pid, cpumask *mask);
// CPU hot-plug: the CPU becomes active (its queue online) or leaves; 0 or an error
// (-EBUSY while deadline bandwidth needs the CPU).
int sched_cpu_activate(unsigned int cpu);
int sched_cpu_deactivate(unsigned int cpu);
int sched_cpu_starting(unsigned int cpu);

struct sched_param {
    int sched_priority;
};
// Policy changes (kernel/sched/syscalls.cpp): 0 or a negative error, the task unchanged on
// failure.  The policy may carry the reset-on-fork bit 0x40000000, -1 keeps the policy.  The
// checked forms apply the caller's rights and limits, the _nocheck forms none.
int sched_setscheduler(task_struct *p, int policy, const sched_param *param);
int sched_setscheduler_nocheck(task_struct *p, int policy, const sched_param *param);
int sched_setattr(task_struct *p, const sched_attr *attr);
int sched_setattr_nocheck(task_struct *p, const sched_attr *attr);
// In-kernel set-up: FIFO priority 50, 49 and 1, or the normal policy at a nice value; a
// failure warns once.
void sched_set_fifo(task_struct *p);
void sched_set_fifo_secondary(task_struct *p);
void sched_set_fifo_low(task_struct *p);
void sched_set_normal(task_struct *p, int nice);
// Every user task back to the normal policy (real-time and deadline ones at nice 0) and every
// negative nice of a user task to 0.
void normalize_rt_tasks();
// The CPU's stop task (FIFO 99 in the stop class), or none; the previous one returns to the
// real-time class.
void sched_set_stop_task(int cpu, task_struct *stop);
// Whether the caller may give p the nice value: within p's RLIMIT_NICE, or with CAP_SYS_NICE.
bool can_nice(const task_struct *p, long nice);
// The target of a call: the caller for pid 0, else by pid in the caller's namespace (under
// RCU); find_get_task takes a reference (null when none).
task_struct *find_process_by_pid(int pid);
task_struct *find_get_task(int pid);
// Whether the caller's effective uid is p's effective or real uid.
bool check_same_owner(task_struct *p);
struct timespec64;
// p's round-robin slice (0 outside the round-robin policy): 0, -EINVAL or -ESRCH.
int sched_rr_get_interval(int pid, timespec64 *t);

// Identity of the current task, for the allocators' messages and decisions
// (kernel/sched/core.cpp); the out-of-memory mark is in thread_info.h.
const char *current_comm();
int current_prio();               // below 100: real-time
bool current_is_workqueue_worker();
// Whether the current task is writing its group's core (fs/coredump.cpp).
bool current_is_dumping_core();

// Sleeping for at most so many jiffies (the caller sets the task state first, the variants set
// it themselves); the result is what is left, 0 when the time ran out.  MAX_SCHEDULE_TIMEOUT
// sleeps with no time limit.
constexpr long MAX_SCHEDULE_TIMEOUT = 0x7fffffff;
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);
// The same, accounted as waiting for I/O.
long io_schedule_timeout(long timeout);

// Task inspection (kernel/sched/inspect.cpp).
bool in_sched_functions(unsigned long addr);
// Where a blocked task waits (the first return address outside the scheduler), or 0.
unsigned long get_wchan(task_struct *p);
// 0 once p's state stops matching, else (p off the processor in that state) a value that
// changes whenever p switches.
unsigned long wait_task_inactive(task_struct *p, unsigned int match_state);
int task_call_func(task_struct *p, int (*func)(task_struct *, void *), void *arg);
// p's executed time (ns), including the slice it is running now.
u64 task_sched_runtime(task_struct *p);
// The reported state of a task as an index into "RSDTtXZPI", and its letter.
unsigned task_state_index(task_struct *p);
char task_state_to_char(task_struct *p);
void sched_show_task(task_struct *p);
void show_state_filter(unsigned int state_filter);
inline void show_state() { show_state_filter(0); }
void dump_cpu_task(int cpu);
task_struct *cpu_curr_snapshot(int cpu);
bool sched_task_on_rq(task_struct *p);
u64 nr_context_switches_cpu(int cpu);
unsigned int nr_iowait_cpu(int cpu);

inline bool task_is_running(const task_struct *p) { return READ_ONCE(p->state) == TASK_RUNNING; }
// The task's own id as seen from the initial pid namespace.
inline int task_pid_nr(const task_struct *p) { return p->pid; }
// Its thread group's id as seen from the initial pid namespace.
inline int task_tgid_nr(const task_struct *p) { return p->tgid; }


// Boot.
void sched_init();
// After the other processors would have been started (the first task calls it): builds the
// scheduling domains and finishes the classes' set-up.
void sched_init_smp();
void init_idle(task_struct *idle, int cpu);
void sched_clock_init();
void sched_tick();
// The global load average, sampled by the tick (do_timer).
void calc_global_load();


// The task's name, cut to 15 characters.
void __set_task_comm(task_struct *tsk, const char *buf, bool exec);
inline void set_task_comm(task_struct *tsk, const char *buf) { __set_task_comm(tsk, buf, false); }

__always_inline struct thread_info *task_thread_info(task_struct *t) { return &t->thread_info; }
__always_inline struct thread_info *current_thread_info() { return &get_current()->thread_info; }
__always_inline pt_regs *task_pt_regs(task_struct *t)
{
    return reinterpret_cast<pt_regs *>(static_cast<u8 *>(t->stack) + THREAD_USER_REGS_OFFSET);
}

} // namespace vorel
