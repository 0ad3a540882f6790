// The out-of-memory killer: the notifiers that may free memory first, the switch that turns
// the killer off around suspend, the report, the panic settings and the path where nothing can
// be killed.  The victim scan walks the process list, which the process code provides; until
// it exists there is no process to choose, and the victim count stays zero.
#include <vorel/init.h>
#include <vorel/mm_types.h>
#include <vorel/pgtable.h>
#include <vorel/rcupdate.h>
#include <vorel/sched_signal.h>
#include <vorel/task.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/notifier.h>
#include <vorel/oom.h>
#include <vorel/ratelimit.h>
#include <vorel/signal.h>
#include <vorel/sysctl.h>
#include <vorel/wait.h>

#include "internal.h"

namespace vorel {

constinit int sysctl_panic_on_oom{};
constinit int sysctl_oom_kill_allocating_task{};
constinit int sysctl_oom_dump_tasks = 1;
constinit bool oom_killer_disabled{};

namespace {

bool is_sysrq_oom(const oom_request *oc) { return oc->order == -1; }

void dump_header(oom_request *oc)
{
    _printk("\001" "4" "%s invoked oom-killer: gfp_mask=%#x(%pGg), order=%d, oom_score_adj=%d\n", current_comm(),
            oc->gfp_mask, &oc->gfp_mask, oc->order, 0);
    dump_stack();
    __show_mem(SHOW_MEM_FILTER_NODES, oc->nodemask, gfp_zone(oc->gfp_mask));
    if (sysctl_oom_dump_tasks) {
        _printk("\001" "6" "Tasks state (memory values in pages):\n");
        _printk("\001" "6" "[  pid  ]   uid  tgid total_vm      rss rss_anon rss_file rss_shmem pgtables_bytes "
                "swapents oom_score_adj name\n");
    }
}

} // namespace

constinit DEFINE_MUTEX(oom_mutex);
constinit DEFINE_MUTEX(oom_adjust_lock);
constinit BLOCKING_NOTIFIER_HEAD(oom_notifiers);
constinit atomic_t oom_victims{};
constinit DECLARE_WAIT_QUEUE_HEAD(oom_victims_wait);

long oom_badness(task_struct *p, unsigned long totalpages)
{
    // Process 1 and kernel threads are never chosen.
    if (is_global_init(p) || (p->flags & PF_KTHREAD))
        return OOM_BADNESS_MIN;
    // The first thread of the group that still has an address space, under its task lock.
    task_struct *t = nullptr;
    rcu_read_lock();
    for_each_thread(p, th) {
        task_lock(th);
        if (th->mm) {
            t = th;
            break;
        }
        task_unlock(th);
    }
    rcu_read_unlock();
    if (!t)
        return OOM_BADNESS_MIN;
    mm_struct *mm = t->mm;
    long adj = long(t->signal->oom_score_adj);
    // A vfork child shares its parent's memory until it executes or exits: killing it frees nothing.
    bool vforking = false;
    if (t->vfork_done) {
        rcu_read_lock();
        vforking = t->real_parent && t->real_parent->mm == mm;
        rcu_read_unlock();
    }
    if (adj == OOM_SCORE_ADJ_MIN || (mm->flags & MMF_OOM_SKIP) || vforking) {
        task_unlock(t);
        return OOM_BADNESS_MIN;
    }
    long points = long(get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES) +
                       get_mm_counter(mm, MM_SHMEMPAGES) + get_mm_counter(mm, MM_SWAPENTS)) +
                  long(mm_pgtables_bytes(mm) / PAGE_SIZE);
    task_unlock(t);
    // The bias counts thousandths of all memory.
    points += adj * long(totalpages / 1000);
    return points;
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

const ctl_table vm_oom_kill_table[] = {
    {.procname = "panic_on_oom", .data = &sysctl_panic_on_oom, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_TWO},
    {.procname = "oom_kill_allocating_task", .data = &sysctl_oom_kill_allocating_task, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "oom_dump_tasks", .data = &sysctl_oom_dump_tasks, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
};
const unsigned vm_oom_kill_table_size = ARRAY_SIZE(vm_oom_kill_table);

static int oom_init()
{
    register_sysctl_init("vm", vm_oom_kill_table);
    return 0;
}
subsys_initcall(oom_init);

bool out_of_memory(oom_request *oc)
{
    if (oom_killer_disabled)
        return false;
    // Memory freed by a notifier may be enough.
    unsigned long freed = 0;
    blocking_notifier_call_chain(&oom_notifiers, 0, &freed);
    if (freed > 0 && !is_sysrq_oom(oc))
        return true;
    // Requests that were not allowed file-system reclaim do not kill.
    if (!(oc->gfp_mask & __GFP_FS))
        return true;
    oc->constraint = 0; // CONSTRAINT_NONE
    oc->totalpages = totalram_pages();
    if (sysctl_panic_on_oom == 2 || sysctl_panic_on_oom == 1) {
        if (!is_sysrq_oom(oc)) {
            dump_header(oc);
            panic("Out of memory: %s panic_on_oom is enabled\n", sysctl_panic_on_oom == 2 ? "compulsory" : "system-wide");
        }
    }
    oc->chosen = nullptr;
    oc->chosen_points = long(int(0x80000000u));
    if (!oc->chosen) {
        dump_header(oc);
        _printk("\001" "4" "Out of memory and no killable processes...\n");
        if (!is_sysrq_oom(oc))
            panic("System is deadlocked on memory\n");
    }
    return oc->chosen != nullptr;
}

} // namespace vorel
