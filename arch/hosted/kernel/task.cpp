// The current task of the hosted layer and the light-mode initial task.
#include <asm/reg.h>
#include <hosted/task.h>
#include <vorel/compiler.h>

namespace vorel {

constinit task_struct *hosted_current = nullptr;
constinit unsigned long hosted_preempt_schedule_calls = 0;

// The scheduler's preemption point replaces this one when it is linked in.
__weak void preempt_schedule() { hosted_preempt_schedule_calls++; }

namespace {
alignas(16) constinit task_struct light_init_task{};
}

task_struct *hosted_init_task() { return &light_init_task; }

void hosted_light_init()
{
    task_struct *t = &light_init_task;
    *t = task_struct{};
    t->flags = PF_KTHREAD;
    atomic_set(&t->usage, 2);
    hosted_current = t;
    hosted_preempt_schedule_calls = 0;
    mtmsr(MSR_KERNEL | MSR_EE);
}

} // namespace vorel
