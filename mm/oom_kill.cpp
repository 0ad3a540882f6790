// The out-of-memory killer: when the page allocator has run out of reclaim and compaction for
// a request it may not fail, the process with the largest footprint (resident pages, swap
// entries and page tables, moved by its oom_score_adj) gets SIGKILL and may use the reserves
// on its way out.  Its address space is recorded once in its signal record; two seconds after
// the kill the "oom_reaper" thread unmaps the private memory of a victim that has not exited,
// so that a victim stuck in the kernel still gives its memory back.  A victim still on its way
// out stops the next scan: it is progress, and no second process dies for the same shortage.
// The reaper only unmaps under the mmap lock taken for reading, and only areas whose pages no
// live process can still reach through them alone.
#include <asm/ptrace.h>
#include <vorel/bitops.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/kthread.h>
#include <vorel/mm.h>
#include <vorel/mman.h>
#include <vorel/mmu_gather.h>
#include <vorel/notifier.h>
#include <vorel/oom.h>
#include <vorel/pgtable.h>
#include <vorel/pid.h>
#include <vorel/ratelimit.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/spinlock.h>
#include <vorel/sysctl.h>
#include <vorel/task.h>
#include <vorel/thread_info.h>
#include <vorel/timer.h>
#include <vorel/vmstat.h>
#include <vorel/wait.h>

#include "internal.h"

namespace vorel {

constinit int sysctl_panic_on_oom{};
constinit int sysctl_oom_kill_allocating_task{};
constinit int sysctl_oom_dump_tasks = 1;
constinit bool oom_killer_disabled{};

constinit DEFINE_MUTEX(oom_mutex);
constinit DEFINE_MUTEX(oom_adjust_lock);
constinit BLOCKING_NOTIFIER_HEAD(oom_notifiers);
constinit atomic_t oom_victims{};
constinit DECLARE_WAIT_QUEUE_HEAD(oom_victims_wait);

// The reaper's queue: victims linked through oom_reaper_list, pushed by the timer (interrupt
// context) and popped by the thread, under a lock taken with interrupts off.
constinit task_struct *oom_reaper_th{};
constinit DECLARE_WAIT_QUEUE_HEAD(oom_reaper_wait);
constinit task_struct *oom_reaper_list_head{};
constinit DEFINE_SPINLOCK(oom_reaper_lock);

namespace {

constexpr long OOM_POINTS_MAX = 2147483647l;
constexpr const char *oom_constraint_text[] = {"CONSTRAINT_NONE", "CONSTRAINT_CPUSET",
                                               "CONSTRAINT_MEMORY_POLICY", "CONSTRAINT_MEMCG"};

bool is_sysrq_oom(const oom_request *oc) { return oc->order == -1; }

// Pages to KiB.
unsigned long oom_kb(long pages) { return (unsigned long)(pages > 0 ? pages : 0) << (PAGE_SHIFT - 10); }
unsigned long mm_count_of(const mm_struct *mm, unsigned member)
{
    s64 v = get_mm_counter(mm, member);
    return v > 0 ? (unsigned long)v : 0;
}

kuid_t task_real_uid(task_struct *p)
{
    task_cred_guard g;
    return task_cred(p)->uid;
}

// The processes, in list order (the caller holds the RCU read lock).
auto all_processes() { return list_entries_rcu(&idle_task(0)->tasks, &task_struct::tasks); }

// A vfork child shares its parent's address space until it execs or exits: killing it frees
// nothing.
bool in_vfork(task_struct *t)
{
    rcu_read_guard g;
    task_struct *parent = rcu_dereference(t->real_parent);
    return t->vfork_done && parent && parent->mm == t->mm;
}

bool oom_task_origin(const task_struct *p) { return p->signal->oom_flag_origin; }

void dump_tasks()
{
    _printk("\001" "6" "Tasks state (memory values in pages):\n");
    _printk("\001" "6" "[  pid  ]   uid  tgid total_vm      rss rss_anon rss_file rss_shmem pgtables_bytes "
            "swapents oom_score_adj name\n");
    rcu_read_guard g;
    for (task_struct *p : all_processes()) {
        if (oom_unkillable_task(p))
            continue;
        task_struct *t = find_lock_task_mm(p);
        if (!t)
            continue;
        mm_struct *mm = t->mm;
        _printk("\001" "6" "[%7d] %5d %5d %8lu %8lu %8lu %8lu %9lu %8ld %8lu         %5hd %s\n", t->pid,
                int(task_real_uid(t)), t->tgid, mm->total_vm, get_mm_rss(mm), mm_count_of(mm, MM_ANONPAGES),
                mm_count_of(mm, MM_FILEPAGES), mm_count_of(mm, MM_SHMEMPAGES), long(mm_pgtables_bytes(mm)),
                mm_count_of(mm, MM_SWAPENTS), t->signal->oom_score_adj, t->comm);
        task_unlock(t);
    }
}

void dump_oom_victim(oom_request *oc, task_struct *victim)
{
    _printk("\001" "6" "oom-kill:constraint=%s,nodemask=%*pbl", oom_constraint_text[oc->constraint], 1,
            static_cast<const unsigned long *>(nullptr));
    _printk("\001" "c" ",task=%s,pid=%d,uid=%d\n", victim->comm, victim->pid, int(task_real_uid(victim)));
}

void dump_header(oom_request *oc, task_struct *victim)
{
    _printk("\001" "4" "%s invoked oom-killer: gfp_mask=%#x(%pGg), order=%d, oom_score_adj=%d\n", current->comm,
            oc->gfp_mask, &oc->gfp_mask, oc->order, int(current->signal->oom_score_adj));
    dump_stack();
    __show_mem(SHOW_MEM_FILTER_NODES, oc->nodemask, gfp_zone(oc->gfp_mask));
    if (sysctl_oom_dump_tasks)
        dump_tasks();
    if (victim)
        dump_oom_victim(oc, victim);
}

void check_panic_on_oom(oom_request *oc)
{
    if (likely(!sysctl_panic_on_oom))
        return;
    if (sysctl_panic_on_oom != 2 && oc->constraint != CONSTRAINT_NONE)
        return;
    // A system request only asks for a kill.
    if (is_sysrq_oom(oc))
        return;
    dump_header(oc, nullptr);
    panic("Out of memory: %s panic_on_oom is enabled\n", sysctl_panic_on_oom == 2 ? "compulsory" : "system-wide");
}

void drop_chosen(oom_request *oc)
{
    if (oc->chosen && oc->chosen != oom_victim_pending())
        put_task_struct(oc->chosen);
}

// One process of the scan: 1 aborts it (a victim is still on its way out).
int oom_evaluate_task(task_struct *task, oom_request *oc)
{
    long points;
    if (oom_unkillable_task(task))
        return 0;
    // A victim that has not let its memory go yet: wait for it, unless it has been reaped or
    // given up, and is then hidden from the scan.
    if (!is_sysrq_oom(oc) && tsk_is_oom_victim(task)) {
        if (test_bit(MMF_OOM_SKIP_BIT, &task->signal->oom_mm->flags))
            return 0;
        drop_chosen(oc);
        oc->chosen = oom_victim_pending();
        return 1;
    }
    if (oom_task_origin(task)) {
        points = OOM_POINTS_MAX;
    } else {
        points = oom_badness(task, oc->totalpages);
        if (points == OOM_BADNESS_MIN || points < oc->chosen_points)
            return 0;
    }
    // Equal scores replace the earlier choice: the later process in the list wins.
    drop_chosen(oc);
    get_task_struct(task);
    oc->chosen = task;
    oc->chosen_points = points;
    return 0;
}

void select_bad_process(oom_request *oc)
{
    oc->chosen_points = OOM_BADNESS_MIN;
    rcu_read_guard g;
    for (task_struct *p : all_processes())
        if (oom_evaluate_task(p, oc))
            break;
}

void __oom_kill_process(task_struct *victim, const char *message)
{
    task_struct *p = find_lock_task_mm(victim);
    if (!p) {
        _printk("\001" "6" "%s: OOM victim %d (%s) is already exiting. Skip killing the task\n", message,
                victim->pid, victim->comm);
        put_task_struct(victim);
        return;
    }
    if (p != victim) {
        get_task_struct(p);
        put_task_struct(victim);
        victim = p;
    }
    // The address space stays readable for the report and the reaper after the victim's exit.
    mm_struct *mm = victim->mm;
    mmgrab(mm);
    count_vm_event(OOM_KILL);
    // The kill comes first, so that the victim cannot escape it by exiting its threads.
    do_send_sig_info(SIGKILL, SEND_SIG_PRIV, victim, PIDKIND_TGID);
    mark_oom_victim(victim);
    _printk("\001" "3" "%s: Killed process %d (%s) total-vm:%lukB, anon-rss:%lukB, file-rss:%lukB, shmem-rss:%lukB, "
            "UID:%u pgtables:%lukB oom_score_adj:%hd\n",
            message, victim->pid, victim->comm, oom_kb(long(mm->total_vm)), oom_kb(long(mm_count_of(mm, MM_ANONPAGES))),
            oom_kb(long(mm_count_of(mm, MM_FILEPAGES))), oom_kb(long(mm_count_of(mm, MM_SHMEMPAGES))), task_real_uid(victim),
            mm_pgtables_bytes(mm) >> 10, victim->signal->oom_score_adj);
    task_unlock(victim);

    // Every other process using the address space goes too, or the memory would stay mapped.
    // Process 1 cannot be killed: the address space then stays, and is not reaped.
    bool can_oom_reap = true;
    {
        rcu_read_guard g;
        for (task_struct *q : all_processes()) {
            if (!process_shares_mm(q, mm) || same_thread_group(q, victim))
                continue;
            if (is_global_init(q)) {
                can_oom_reap = false;
                set_bit(MMF_OOM_SKIP_BIT, &mm->flags);
                _printk("\001" "6" "oom killer %d (%s) has mm pinned by %d (%s)\n", victim->pid, victim->comm,
                        q->pid, q->comm);
                continue;
            }
            // A kernel thread borrowing the address space does not keep its memory.
            if (unlikely(q->flags & PF_KTHREAD))
                continue;
            do_send_sig_info(SIGKILL, SEND_SIG_PRIV, q, PIDKIND_TGID);
        }
    }
    if (can_oom_reap)
        queue_oom_reaper(victim);
    mmdrop(mm);
    put_task_struct(victim);
}

// Tries once to unmap the victim's memory: false when the mmap lock was busy or an area could
// not be unmapped.
bool oom_reap_task_mm(task_struct *tsk, mm_struct *mm)
{
    if (!mmap_read_trylock(mm))
        return false;
    // Exited meanwhile, or reaped through process_mrelease: nothing is left to do.
    bool ret = true;
    if (!test_bit(MMF_OOM_SKIP_BIT, &mm->flags)) {
        ret = __oom_reap_task_mm(mm);
        if (ret)
            _printk("\001" "6" "oom_reaper: reaped process %d (%s), now anon-rss:%lukB, file-rss:%lukB, "
                    "shmem-rss:%lukB\n",
                    tsk->pid, tsk->comm, oom_kb(long(mm_count_of(mm, MM_ANONPAGES))),
                    oom_kb(long(mm_count_of(mm, MM_FILEPAGES))), oom_kb(long(mm_count_of(mm, MM_SHMEMPAGES))));
    }
    mmap_read_unlock(mm);
    return ret;
}

void oom_reap_task(task_struct *tsk)
{
    mm_struct *mm = tsk->signal->oom_mm;
    int attempts = 0;
    while (attempts++ < MAX_OOM_REAP_RETRIES && !oom_reap_task_mm(tsk, mm))
        schedule_timeout_idle(long(HZ / 10));
    if (attempts > MAX_OOM_REAP_RETRIES && !test_bit(MMF_OOM_SKIP_BIT, &mm->flags)) {
        _printk("\001" "6" "oom_reaper: unable to reap pid:%d (%s)\n", tsk->pid, tsk->comm);
        sched_show_task(tsk);
    }
    // Reaped or given up: later scans pass the victim by.
    tsk->oom_reaper_list = nullptr;
    set_bit(MMF_OOM_SKIP_BIT, &mm->flags);
    put_task_struct(tsk);
}

} // namespace

bool oom_unkillable_task(task_struct *p) { return is_global_init(p) || (p->flags & PF_KTHREAD); }

bool tsk_is_oom_victim(task_struct *tsk) { return READ_ONCE(tsk->signal->oom_mm) != nullptr; }

task_struct *find_lock_task_mm(task_struct *p)
{
    rcu_read_guard g;
    for_each_thread(p, t) {
        task_lock(t);
        if (likely(t->mm))
            return t;
        task_unlock(t);
    }
    return nullptr;
}

bool process_shares_mm(task_struct *p, mm_struct *mm)
{
    for_each_thread(p, t) {
        mm_struct *t_mm = READ_ONCE(t->mm);
        if (t_mm)
            return t_mm == mm;
    }
    return false;
}

long oom_badness(task_struct *p, unsigned long totalpages)
{
    if (oom_unkillable_task(p))
        return OOM_BADNESS_MIN;
    p = find_lock_task_mm(p);
    if (!p)
        return OOM_BADNESS_MIN;
    long adj = p->signal->oom_score_adj;
    mm_struct *mm = p->mm;
    if (adj == OOM_SCORE_ADJ_MIN || test_bit(MMF_OOM_SKIP_BIT, &mm->flags) || in_vfork(p)) {
        task_unlock(p);
        return OOM_BADNESS_MIN;
    }
    long points = long(get_mm_rss(mm) + mm_count_of(mm, MM_SWAPENTS) + mm_pgtables_bytes(mm) / PAGE_SIZE);
    task_unlock(p);
    // The adjustment is in thousandths of the memory the process could have.
    points += adj * long(totalpages / 1000);
    return points;
}

void mark_oom_victim(task_struct *tsk)
{
    mm_struct *mm = tsk->mm;
    WARN_ON(oom_killer_disabled);
    if (test_and_set_tsk_thread_flag(tsk, tif_memdie))
        return;
    // The first victim of the process records its address space, for the scans and the reaper.
    if (mm && !cmpxchg(&tsk->signal->oom_mm, static_cast<mm_struct *>(nullptr), mm))
        mmgrab(mm);
    atomic_inc(&oom_victims);
}

void exit_oom_victim()
{
    clear_thread_flag(tif_memdie);
    if (!atomic_dec_return(&oom_victims))
        wake_up_all(&oom_victims_wait);
}

bool __task_will_free_mem(task_struct *task)
{
    signal_cache *sig = task->signal;
    // A core dump keeps the address space until it is written.
    if (sig->core_state)
        return false;
    if (sig->flags & SIGREC_GROUP_EXIT)
        return true;
    return thread_group_empty(task) && (task->flags & PF_EXITING);
}

bool task_will_free_mem(task_struct *task)
{
    mm_struct *mm = task->mm;
    if (!mm)
        return false;
    if (!__task_will_free_mem(task))
        return false;
    // Reaped or not worth reaping: its exit frees nothing more.
    if (test_bit(MMF_OOM_SKIP_BIT, &mm->flags))
        return false;
    if (atomic_read(&mm->mm_users) <= 1)
        return true;
    // Every other process using the address space must be on its way out too.
    bool ret = true;
    rcu_read_guard g;
    for (task_struct *p : all_processes()) {
        if (!process_shares_mm(p, mm) || same_thread_group(task, p))
            continue;
        ret = __task_will_free_mem(p);
        if (!ret)
            break;
    }
    return ret;
}

void wake_oom_reaper(timer_list *timer)
{
    task_struct *tsk = container_of(timer, task_struct, oom_reaper_timer);
    mm_struct *mm = tsk->signal->oom_mm;
    // The victim exited on its own (exit_mmap marked its address space).
    if (test_bit(MMF_OOM_SKIP_BIT, &mm->flags)) {
        put_task_struct(tsk);
        return;
    }
    unsigned long flags;
    spin_lock_irqsave(&oom_reaper_lock, flags);
    tsk->oom_reaper_list = oom_reaper_list_head;
    oom_reaper_list_head = tsk;
    spin_unlock_irqrestore(&oom_reaper_lock, flags);
    wake_up(&oom_reaper_wait);
}

void queue_oom_reaper(task_struct *tsk)
{
    // Without the thread nothing reaps: the victim's memory goes when it exits.
    mm_struct *mm = tsk->signal->oom_mm;
    if (!oom_reaper_th || !mm || test_and_set_bit(MMF_OOM_REAP_QUEUED_BIT, &mm->flags))
        return;
    // The timer's reference keeps the task until the reaper is done with it.
    get_task_struct(tsk);
    timer_setup(&tsk->oom_reaper_timer, wake_oom_reaper, 0);
    tsk->oom_reaper_timer.expires = jiffies + OOM_REAPER_DELAY;
    add_timer(&tsk->oom_reaper_timer);
}

int oom_reaper(void *)
{
    // No task is ever frozen here: the freezable sleep is an interruptible one.
    for (;;) {
        wait_event_interruptible(oom_reaper_wait, READ_ONCE(oom_reaper_list_head) != nullptr);
        task_struct *tsk = nullptr;
        spin_lock_irq(&oom_reaper_lock);
        if (oom_reaper_list_head) {
            tsk = oom_reaper_list_head;
            oom_reaper_list_head = tsk->oom_reaper_list;
        }
        spin_unlock_irq(&oom_reaper_lock);
        if (tsk)
            oom_reap_task(tsk);
    }
    return 0;
}

bool __oom_reap_task_mm(mm_struct *mm)
{
    bool ret = true;
    // Faults that find a page gone must not take it for a real zero page.
    set_bit(MMF_UNSTABLE_BIT, &mm->flags);
    VMA_ITERATOR(vmi, mm, 0);
    vm_area_struct *vma;
    for_each_vma(vmi, vma) {
        // Huge pages and raw page frames are not this unmapping's; the pages of a shared file
        // mapping stay in the file, so unmapping them frees nothing.
        if (vma->flags & (VM_HUGETLB | VM_PFNMAP))
            continue;
        if ((vma->flags & VM_SHARED) && !vma_is_anonymous(vma))
            continue;
        if (zap_vma_for_reaping(vma))
            ret = false;
    }
    return ret;
}

bool out_of_memory(oom_request *oc)
{
    if (oom_killer_disabled)
        return false;
    // Memory freed by a notifier may be enough.
    unsigned long freed = 0;
    blocking_notifier_call_chain(&oom_notifiers, 0, &freed);
    if (freed > 0 && !is_sysrq_oom(oc))
        return true;
    // The allocating task is on its way out anyway: it gets the reserves, and its memory is
    // reaped if it does not exit.
    if (task_will_free_mem(current)) {
        mark_oom_victim(current);
        queue_oom_reaper(current);
        return true;
    }
    // Requests that were not allowed file-system reclaim do not kill.
    if (!(oc->gfp_mask & __GFP_FS))
        return true;
    oc->constraint = CONSTRAINT_NONE;
    oc->totalpages = totalram_pages() + total_swap_pages;
    check_panic_on_oom(oc);

    if (sysctl_oom_kill_allocating_task && current->mm && !oom_unkillable_task(current) &&
        current->signal->oom_score_adj != OOM_SCORE_ADJ_MIN) {
        get_task_struct(current);
        oc->chosen = current;
        oom_kill_process(oc, "Out of memory (oom_kill_allocating_task)");
        return true;
    }

    oc->chosen = nullptr;
    select_bad_process(oc);
    if (!oc->chosen) {
        dump_header(oc, nullptr);
        _printk("\001" "4" "Out of memory and no killable processes...\n");
        // An allocation that cannot fail would loop for ever in the allocator.
        if (!is_sysrq_oom(oc))
            panic("System is deadlocked on memory\n");
    }
    if (oc->chosen && oc->chosen != oom_victim_pending())
        oom_kill_process(oc, "Out of memory");
    return oc->chosen != nullptr;
}

void oom_kill_process(oom_request *oc, const char *message)
{
    static DEFINE_RATELIMIT_STATE(oom_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    task_struct *victim = oc->chosen;
    // Already dying: the reserves and the reaper are all it needs.
    task_lock(victim);
    if (task_will_free_mem(victim)) {
        mark_oom_victim(victim);
        queue_oom_reaper(victim);
        task_unlock(victim);
        put_task_struct(victim);
        return;
    }
    task_unlock(victim);
    if (__ratelimit(&oom_rs))
        dump_header(oc, victim);
    __oom_kill_process(victim, message);
}

int register_oom_notifier(notifier_block *nb) { return blocking_notifier_chain_register(&oom_notifiers, nb); }
int unregister_oom_notifier(notifier_block *nb) { return blocking_notifier_chain_unregister(&oom_notifiers, nb); }

bool oom_killer_disable(long timeout)
{
    if (mutex_lock_killable(&oom_mutex))
        return false;
    oom_killer_disabled = true;
    mutex_unlock(&oom_mutex);
    long ret = wait_event_interruptible_timeout(oom_victims_wait, !atomic_read(&oom_victims), timeout);
    if (ret <= 0) {
        oom_killer_enable();
        return false;
    }
    pr_info("OOM killer disabled.\n");
    return true;
}

void oom_killer_enable()
{
    oom_killer_disabled = false;
    pr_info("OOM killer enabled.\n");
}

void pagefault_out_of_memory()
{
    static DEFINE_RATELIMIT_STATE(pfoom_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    if (fatal_signal_pending(current))
        return;
    if (__ratelimit(&pfoom_rs))
        pr_warn("Huh VM_FAULT_OOM leaked out to the #PF handler. Retrying PF\n");
}

long sys_process_mrelease(int pidfd, unsigned int flags)
{
    if (flags)
        return -EINVAL;
    unsigned int f_flags;
    task_struct *task = pidfd_get_task(pidfd, &f_flags);
    if (IS_ERR(task))
        return PTR_ERR(task);
    long ret = 0;
    bool reap = false;
    mm_struct *mm = nullptr;
    task_struct *p = find_lock_task_mm(task);
    if (!p) {
        ret = -ESRCH;
        goto put_task;
    }
    mm = p->mm;
    mmgrab(mm);
    // Only memory the process is about to give up anyway is taken; a process that is not
    // exiting is refused unless its memory is gone already.
    if (task_will_free_mem(p))
        reap = true;
    else if (!test_bit(MMF_OOM_SKIP_BIT, &mm->flags))
        ret = -EINVAL;
    task_unlock(p);
    if (!reap)
        goto drop_mm;
    if (mmap_read_lock_killable(mm)) {
        ret = -EINTR;
        goto drop_mm;
    }
    if (!test_bit(MMF_OOM_SKIP_BIT, &mm->flags) && !__oom_reap_task_mm(mm))
        ret = -EAGAIN;
    mmap_read_unlock(mm);
drop_mm:
    mmdrop(mm);
put_task:
    put_task_struct(task);
    return ret;
}

long sys_process_mrelease(const pt_regs *regs)
{
    return sys_process_mrelease(int(regs->gpr[3]), unsigned(regs->gpr[4]));
}

const ctl_table vm_oom_kill_table[] = {
    {.procname = "panic_on_oom", .data = &sysctl_panic_on_oom, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_TWO},
    {.procname = "oom_kill_allocating_task", .data = &sysctl_oom_kill_allocating_task, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "oom_dump_tasks", .data = &sysctl_oom_dump_tasks, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
};
const unsigned vm_oom_kill_table_size = ARRAY_SIZE(vm_oom_kill_table);

int oom_init()
{
    // Without the thread (no memory at boot) victims are still killed; their memory goes when
    // they exit.
    task_struct *t = kthread_create(oom_reaper, nullptr, "oom_reaper");
    if (!IS_ERR(t)) {
        oom_reaper_th = t;
        wake_up_process(t);
    }
    register_sysctl_init("vm", vm_oom_kill_table);
    return 0;
}
subsys_initcall(oom_init);

} // namespace vorel
