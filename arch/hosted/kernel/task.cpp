// The current task of the hosted layer and the light-mode initial task.
#include <asm/machdep.h>
#include <asm/reg.h>
#include <asm/page.h>
#include <hosted/cpu.h>
#include <hosted/harness.h>
#include <hosted/memory.h>
#include <vorel/cgroup.h>
#include <vorel/cred.h>
#include <vorel/fdtable.h>
#include <vorel/fs_struct.h>
#include <vorel/nsproxy.h>
#include <vorel/pid.h>
#include <vorel/sched_signal.h>
#include <hosted/print.h>
#include <hosted/task.h>
#include <vorel/compiler.h>
#include <vorel/mm_types.h>
#include <vorel/preempt.h>
#include <vorel/string.h>

namespace vorel {

constinit task_struct *hosted_current = nullptr;
namespace {
constinit task_struct *init_task_ptr = nullptr;
// The task the start-up handed the test (the scheduler's boot task): every later test of the
// process goes on as it, since the run queue knows it as the running task.
constinit task_struct *boot_task_ptr = nullptr;
}

// What the console's initial task record holds before the scheduler starts: a normal-priority
// kernel thread on CPU 0, named "swapper", borrowing the kernel's address space.  Every task
// the layer makes starts so (the boot run's task becomes the idle task).
static void init_task_sched_defaults(task_struct *t)
{
    t->prio = t->static_prio = t->normal_prio = 120;
    t->policy = 0;
    t->cpus_mask.bits = 1;
    t->cpus_ptr = &t->cpus_mask;
    t->nr_cpus_allowed = 1;
    t->active_mm = &init_mm;
    strscpy(t->comm, "swapper");
    t->restart_block.fn = do_no_restart_syscall; // restart_syscall with nothing interrupted: -EINTR
}

task_struct *hosted_init_task() { return init_task_ptr; }

static constinit void *hosted_zero_page = nullptr;
void *zero_page_address() { return hosted_zero_page; }

void hosted_bad_pa(unsigned long va)
{
    hosted_fatal("__pa of an address outside the kernel's linear map (a host object has no "
                 "physical address):", va, true);
}

task_struct *hosted_alloc_task(u32 flags)
{
    auto *t = static_cast<task_struct *>(__va(hosted_image_alloc(sizeof(task_struct), 16)));
    *t = task_struct{};
    t->flags = flags;
    t->stack = __va(hosted_image_alloc(THREAD_SIZE, THREAD_ALIGN));
    INIT_LIST_HEAD(&t->tasks); // on no task list (the boot task's heads the list)
    INIT_LIST_HEAD(&t->children);
    INIT_LIST_HEAD(&t->sibling);
    INIT_LIST_HEAD(&t->ptraced);
    INIT_LIST_HEAD(&t->ptrace_entry);
    INIT_LIST_HEAD(&t->thread_node);
    INIT_LIST_HEAD(&t->rcu_node_entry);
    INIT_LIST_HEAD(&t->pending.list);
    INIT_LIST_HEAD(&t->sysvshm);
    INIT_LIST_HEAD(&t->pi_state_list);
    // In the initial control groups, on no css_set's task list, as a fork's child starts.
    t->cgroups = &init_css_set;
    INIT_LIST_HEAD(&t->cg_list);
    atomic_set(&t->stack_refcount, 1);
    atomic_set(&t->usage, 1);
    atomic_set(&t->rcu_users, 2);
    t->real_parent = t->parent = t->group_leader = t;
    t->real_cred = t->cred = &init_cred;
    t->thread_pid = &init_struct_pid;
    // The boot task's shared records, as the console's initial task has them.
    t->signal = &init_signals;
    t->sighand = &init_sighand;
    t->nsproxy = &init_nsproxy;
    t->files = &init_files;
    t->rseq_cpu_id = -1;
    t->nr_dirtied_pause = 32;
    init_task_sched_defaults(t);
    return t;
}

// The initial task and its 8 KiB kernel stack live in RAM (the image area), as everything
// whose physical address the kernel takes must.  Light mode runs on the host's own stack: the
// task's stack area holds only the layout the kernel addresses (the user register block).
void hosted_keep_boot_task(task_struct *t) { boot_task_ptr = t; }

void hosted_light_init()
{
    if (boot_task_ptr) {
        // The kernel runs: the next test starts as the boot task, running, with the count and
        // interrupt state the start-up's hand-over left it.
        hosted_current = boot_task_ptr;
        hosted_cpu.spr[SPRN_SPRG3] = __pa(&boot_task_ptr->thread);
        boot_task_ptr->state = TASK_RUNNING;
        preempt_count_set(0);
        mtmsr(MSR_KERNEL | MSR_EE);
        return;
    }
    task_struct *t = hosted_alloc_task(PF_KTHREAD);
    init_task_ptr = t;
    t->fs = &init_fs;
    // The kernel recorded the zero page's frame at start-up: it stays where it is.
    if (!hosted_kernel_is_started())
        hosted_zero_page = __va(hosted_image_alloc(PAGE_SIZE, PAGE_SIZE));
    atomic_set(&t->usage, 2);
    hosted_current = t;
    hosted_cpu.spr[SPRN_SPRG3] = __pa(&t->thread);
    mtmsr(MSR_KERNEL | MSR_EE);
    // Without the start-up nothing chooses a machine: the hosted machine's hooks stand in (a
    // restart then ends the run as restarted), and machine_id stays null.  The start-up empties
    // the record again before its selection.
    if (!hosted_kernel_is_started() && !machine_id)
        ppc_md = machine_desc_hosted;
}

} // namespace vorel
