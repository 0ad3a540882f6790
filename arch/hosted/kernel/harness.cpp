// Runs of kernel code started by a test (see hosted/harness.h).  The run is a kernel thread:
// the test's task switches to it and is switched back to when the run ends, so the test goes
// on with its own stack and state whatever the kernel did.
#include <asm/page.h>
#include <asm/reg.h>
#include <asm/switch_to.h>
#include <hosted/cpu.h>
#include <hosted/harness.h>
#include <hosted/memory.h>
#include <hosted/print.h>
#include <hosted/task.h>
#include <vorel/errno.h>
#include <vorel/irqflags.h>
#include <vorel/preempt.h>
#include <vorel/sched.h>

namespace vorel {

namespace {

struct run_state {
    task_struct *caller;
    task_struct *runner;
    void (*fn)(void *);
    void *arg;
    hosted_status status;
};
constinit run_state *active_run = nullptr;

[[noreturn]] void end_run(hosted_status s)
{
    run_state *r = active_run;
    r->status = s;
    local_irq_disable();
    _switch(&current->thread, &r->caller->thread);
    hosted_fatal("a finished kernel run was switched back to");
}

int run_body(void *p)
{
    auto *r = static_cast<run_state *>(p);
    r->fn(r->arg);
    end_run(hosted_status::returned);
}

} // namespace

const char *hosted_status_name(hosted_status s)
{
    switch (s) {
    case hosted_status::returned: return "returned";
    case hosted_status::halt: return "halt";
    case hosted_status::restart: return "restart";
    case hosted_status::power_off: return "power-off";
    case hosted_status::panic: return "panic";
    case hosted_status::quiescent: return "quiescent";
    case hosted_status::started: return "started";
    case hosted_status::kexec: return "kexec";
    }
    return "?";
}

hosted_status hosted_run(void (*fn)(void *), void *arg)
{
    if (active_run)
        hosted_fatal("hosted_run called inside a kernel run");
    run_state r{current, nullptr, fn, arg, hosted_status::returned};
    r.runner = hosted_alloc_task(PF_KTHREAD);
    r.runner->thread_info.preempt_count = 2;
    kargs args{};
    args.thread_fn = run_body;
    args.thread_arg = &r;
    copy_thread(r.runner, &args);

    unsigned long msr = mfmsr();
    s32 count = preempt_count();
    active_run = &r;
    local_irq_disable();
    _switch(&current->thread, &r.runner->thread);
    active_run = nullptr;
    if (r.status == hosted_status::started) {
        // The start-up is done: the test goes on as the task that ran it (the scheduler's
        // boot task), on the test's own stack.
        hosted_task_on_main_stack(r.runner);
        hosted_current = r.runner;
        hosted_cpu.spr[SPRN_SPRG3] = __pa(&r.runner->thread);
        hosted_keep_boot_task(r.runner);
    }
    preempt_count_set(count);
    mtmsr(u32(msr));
    return r.status;
}

hosted_status hosted_boot(const void *fdt, void (*entry)(void *), void *arg)
{
    if (hosted_memory_from_fdt(fdt) != 0)
        hosted_fatal("hosted_boot: the device tree's memory map was refused");
    hosted_light_init(); // the initial task, in the new RAM
    return hosted_run(entry, arg);
}

constinit bool recording_restarts = false;
constinit unsigned restarts_recorded = 0;

void hosted_record_restarts(bool on)
{
    recording_restarts = on;
    restarts_recorded = 0;
}

unsigned hosted_restarts_recorded() { return restarts_recorded; }

[[noreturn]] static void park_restarted_task()
{
    if (preempt_count() || is_idle_task(current))
        hosted_fatal("a recorded restart came from a context that cannot sleep");
    restarts_recorded++;
    local_irq_enable();
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        schedule();
    }
}

void hosted_machine_end(hosted_status s)
{
    if (s == hosted_status::restart && recording_restarts)
        park_restarted_task();
    if (active_run)
        end_run(s);
    hosted_puts("hosted: the kernel ended the run (");
    hosted_puts(hosted_status_name(s));
    hosted_fatal_tail(") with no boot harness to return to");
}

void hosted_quiescent() { hosted_machine_end(hosted_status::quiescent); }

} // namespace vorel
