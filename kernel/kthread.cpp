// Kernel-thread records: allocated when a kernel thread's task is made, found through the
// task's worker-private pointer, freed with the task.
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/kthread.h>
#include <vorel/sched.h>
#include <vorel/slab.h>

namespace vorel {

kthread_record *to_kthread(task_struct *p)
{
    if (!(p->flags & PF_KTHREAD))
        return nullptr;
    return static_cast<kthread_record *>(p->worker_private);
}

bool set_kthread_struct(task_struct *p)
{
    if (WARN_ON_ONCE(p->worker_private))
        return true;
    auto *kthread = static_cast<kthread_record *>(kzalloc(sizeof(kthread_record), GFP_KERNEL));
    if (!kthread)
        return false;
    kthread->node = -1;
    kthread->task = p;
    p->worker_private = kthread;
    return true;
}

void free_kthread_struct(task_struct *p)
{
    auto *kthread = static_cast<kthread_record *>(p->worker_private);
    if (!kthread)
        return;
    p->worker_private = nullptr;
    kfree(kthread->full_name);
    kfree(kthread);
}

void kthread_set_per_cpu(task_struct *p, int cpu)
{
    kthread_record *kthread = to_kthread(p);
    if (!kthread)
        return;
    WARN_ON_ONCE(!(p->flags & PF_NO_SETAFFINITY));
    if (cpu < 0) {
        clear_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
        return;
    }
    kthread->cpu = unsigned(cpu);
    set_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
}

bool kthread_is_per_cpu(task_struct *p)
{
    kthread_record *kthread = to_kthread(p);
    return kthread && test_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
}

bool kthread_should_stop_or_park()
{
    kthread_record *kthread = to_kthread(current);
    if (!kthread)
        return false;
    return (READ_ONCE(kthread->flags) & (BIT(KTHREAD_SHOULD_STOP) | BIT(KTHREAD_SHOULD_PARK))) != 0;
}

} // namespace vorel
