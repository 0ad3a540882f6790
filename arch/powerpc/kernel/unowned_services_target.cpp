// Services the console image links whose owning subsystems (time keeping, the scheduler,
// RCU, vmalloc, sleeping locks, the module loader, the workqueue, kernel-message dumpers) are
// not part of the image yet.  Each body is what its callers need on a console that runs only
// the boot task: the delay spins on the time base, the stack dump walks the back chain, the
// preemption point has no other task to switch to, and so on.  Each definition moves to its
// owner when that subsystem joins the image.
#include <asm/cputable.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/stack.h>
#include <vorel/bug.h>
#include <vorel/console.h>
#include <vorel/crash_services.h>
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/dump_stack.h>
#include <vorel/kmsg_dump.h>
#include <vorel/moduleparam.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/workqueue.h>

#include "../../../mm/internal.h"
#include "../../../mm/slab_deps.h"

namespace vorel {

void __show_regs(pt_regs *regs); // show_regs.cpp

// ---- time base ----

// The console's time base runs at 60.75 MHz; 61 ticks a microsecond rounds up, so a delay is
// never short.  The 64-bit time base keeps long delays from wrapping.
constexpr u64 TB_TICKS_PER_USEC_CEIL = 61;

void udelay(unsigned long usecs)
{
    u64 start = get_tb();
    u64 ticks = u64(usecs) * TB_TICKS_PER_USEC_CEIL;
    while (get_tb() - start < ticks)
        ;
}

// ---- scheduler ----

// Only the boot task exists, so a pending reschedule has no other task to run: the caller
// simply continues.
void preempt_schedule() {}

const char *preempt_model_str() { return "PREEMPT"; }

// The boot task's identity (the only task): pid 0, "swapper", root.
int task_pid_nr(task_struct *) { return 0; }
const char *task_comm(task_struct *) { return "swapper"; }
unsigned int task_euid(task_struct *) { return 0; }

// No workqueue: no task is a worker.
void print_worker_info(const char *, task_struct *) {}

// The current task is the boot task: normal priority, never an out-of-memory victim, a
// worker, dumping core, or signalled.
const char *current_comm() { return "swapper"; }
int current_prio() { return 120; }
bool current_is_oom_victim() { return false; }
bool current_is_workqueue_worker() { return false; }
bool current_is_dumping_core() { return false; }
bool fatal_signal_pending_current() { return false; }

// ---- RCU ----

// Callbacks wait in order until a quiescent state: with one task on one processor, any point
// where the caller may sleep is outside every read-side section, so callbacks queued before it
// have had their grace period.
static constinit rcu_head *rcu_pending = nullptr;
static constinit rcu_head **rcu_pending_tail = &rcu_pending;

void call_rcu(rcu_head *head, void (*func)(rcu_head *head))
{
    head->func = func;
    head->next = nullptr;
    unsigned long flags;
    local_irq_save(flags);
    *rcu_pending_tail = head;
    rcu_pending_tail = &head->next;
    local_irq_restore(flags);
}

static void rcu_quiescent_state()
{
    unsigned long flags;
    local_irq_save(flags);
    rcu_head *list = rcu_pending;
    rcu_pending = nullptr;
    rcu_pending_tail = &rcu_pending;
    local_irq_restore(flags);
    while (list) {
        rcu_head *next = list->next;
        list->func(list);
        list = next;
    }
}

void rcu_barrier() { rcu_quiescent_state(); }

// A voluntary preemption point: no other task to run, but a quiescent state for RCU and the
// point where queued work items run.
void cond_resched()
{
    if (!preempt_count() && !irqs_disabled()) {
        rcu_quiescent_state();
        run_queued_work();
    }
}

// No timer yet: the sleep is a delay of the same length on the time base.
void schedule_timeout_uninterruptible(long ticks)
{
    rcu_quiescent_state();
    run_queued_work();
    for (long t = 0; t < ticks; t++)
        udelay(1000000 / HZ);
}

// ---- vmalloc ----

// No allocator maps pages in the vmalloc range yet, so a request for virtually contiguous
// memory fails and kvmalloc's callers see the failure.
void *__vmalloc_node_range_noprof(unsigned long, unsigned long, unsigned long, unsigned long, gfp_t, u32,
                                  unsigned long, int, const void *)
{
    return nullptr;
}

// ---- stack dump ----

constexpr int STACK_DUMP_FRAMES = 64;
constexpr unsigned long STACK_FRAME_MIN = 16;        // back chain and link-register save word
constexpr unsigned long STACK_INT_FRAME_SIZE = 192;  // an exception frame

// A frame lies wholly inside the task's stack and is word aligned.
static bool validate_sp(unsigned long sp, task_struct *task, unsigned long size)
{
    unsigned long base = reinterpret_cast<unsigned long>(task->stack);
    return !(sp & 3) && sp >= base && sp + size <= base + THREAD_SIZE;
}

void show_stack(task_struct *task, unsigned long *stack, const char *loglvl)
{
    if (!task)
        task = current;
    unsigned long sp = reinterpret_cast<unsigned long>(stack);
    if (!sp)
        sp = task == current ? current_stack_frame() : task->thread.ksp;
    printk("%sCall Trace:\n", loglvl);
    unsigned long lr = 0;
    bool first = true;
    for (int count = 0; count < STACK_DUMP_FRAMES && validate_sp(sp, task, STACK_FRAME_MIN); count++) {
        auto *frame = reinterpret_cast<unsigned long *>(sp);
        unsigned long ip = frame[1];
        if (!first || ip != lr) {
            printk("%s[%08lx] [%08lx] %pS%s\n", loglvl, sp, ip, reinterpret_cast<void *>(ip),
                   first ? " (unreliable)" : "");
        }
        first = false;
        if (validate_sp(sp, task, STACK_INT_FRAME_SIZE) && frame[STACK_INT_FRAME_MARKER / 4] == STACK_FRAME_REGS_MARKER) {
            auto *regs = reinterpret_cast<pt_regs *>(sp + STACK_INT_FRAME_REGS);
            lr = regs->link;
            printk("%s---- interrupt: %lx at %pS\n", loglvl, regs->trap, reinterpret_cast<void *>(regs->nip));
            __show_regs(regs);
            printk("%s---- interrupt: %lx\n", loglvl, regs->trap);
            first = true;
        }
        sp = frame[0];
    }
}

// ---- machine check ----

int machine_check_generic(pt_regs *regs)
{
    unsigned long reason = regs->msr;
    printk(KERN_ERR "Machine check in kernel mode.\n");
    printk(KERN_ERR "Caused by (from SRR1=%lx): ", reason);
    switch (reason & 0x601f0000) {
    case 0x00100000:
        pr_cont("L2 data cache parity error\n");
        break;
    case 0x00080000:
        pr_cont("Machine check signal\n");
        break;
    case 0x00040000:
    case 0x00140000:
        pr_cont("Transfer error ack signal\n");
        break;
    case 0x00020000:
        pr_cont("Data parity error signal\n");
        break;
    case 0x00010000:
        pr_cont("Address parity error signal\n");
        break;
    case 0x20000000:
        pr_cont("L1 Data Cache error\n");
        break;
    case 0x40000000:
        pr_cont("L1 Instruction Cache error\n");
        break;
    default:
        pr_cont("Unknown values in msr\n");
    }
    return 0;
}

// ---- parameter locks ----

// One task and no sleeping locks: the parameter mutex is a nesting depth, held while above 0.
static constinit int param_lock_depth = 0;
void kernel_param_lock(module *) { param_lock_depth++; }
void kernel_param_unlock(module *)
{
    WARN_ON(param_lock_depth == 0);
    param_lock_depth--;
}
bool kernel_param_locked(module *) { return param_lock_depth > 0; }

// ---- crash paths ----

constinit int oops_in_progress = 0;

// Blank screens come back on: walk the consoles that can unblank.  During an oops the console
// lock may be held by the crashed context, so it is only tried.
void console_unblank()
{
    if (oops_in_progress) {
        if (!console_trylock())
            return;
    } else {
        console_lock();
    }
    int cookie = console_srcu_read_lock();
    for (console *c = console_list; c; c = c->next)
        if ((console_srcu_read_flags(c) & CON_ENABLED) && c->unblank)
            c->unblank();
    console_srcu_read_unlock(cookie);
    console_unlock();
}

// No non-blocking console can register (the log refuses them), so there is nothing to flush.
void nbcon_atomic_flush_unsafe() {}
// No message dumper can register yet: nothing to hand the log to.
void kmsg_dump_desc(kmsg_dump_reason, const char *) {}
// The image loads no modules.
void print_modules() {}
// Task, memory, timer and lock reports belong to subsystems the image does not have yet.
void sys_info(unsigned long) {}

} // namespace vorel
