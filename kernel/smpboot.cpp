// Per-CPU hotplug threads (see smpboot.h) and the idle-task records.  With one CPU a
// descriptor has one thread, for CPU 0, and its per-CPU slot is a single pointer.  The list
// mutex serialises registrations and the per-CPU operations.
#include <vorel/bug.h>
#include <vorel/cpumask.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/kthread.h>
#include <vorel/mutex.h>
#include <vorel/preempt.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/smpboot.h>

namespace vorel {

// ---- idle tasks -----------------------------------------------------------------------------

static constinit task_struct *idle_threads[NR_CPUS] = {};

// A CPU out of range and a CPU with no recorded task both give an error pointer, never null, so
// callers have to test the result with IS_ERR. The bound is checked before the array is read.
task_struct *idle_thread_get(unsigned cpu)
{
    task_struct *tsk = cpu < NR_CPUS ? idle_threads[cpu] : nullptr;
    if (!tsk)
        return static_cast<task_struct *>(ERR_PTR(-ENOMEM));
    return tsk;
}

// Records whichever task is running, so it must be called from the task that is to stand as CPU
// 0's idle task. Until then idle_thread_get(0) yields -ENOMEM.
void idle_thread_set_boot_cpu() { idle_threads[0] = current; }

void idle_threads_init() {}

// ---- hotplug threads ------------------------------------------------------------------------

static constinit LIST_HEAD(hotplug_threads);
static DEFINE_MUTEX(smpboot_threads_lock);

// The CPU number is ignored: a second CPU would find the slot already filled, and
// __smpboot_create_thread would report success without creating anything.
static task_struct **smpboot_slot(smpboot_thread *ht, unsigned int) { return ht->store; }

// The loop of every hotplug thread: stop, park, the status changes, then work while there is
// some, sleeping otherwise.
static int smpboot_thread_fn(void *data)
{
    auto *td = static_cast<smpboot_thread_state *>(data);
    smpboot_thread *ht = td->ht;
    for (;;) {
        // The sleeping state is set before any condition is tested. A wake-up that arrives between
        // a test and schedule() then makes the task runnable again instead of being lost.
        WRITE_ONCE(current->state, TASK_INTERRUPTIBLE);
        preempt_disable();
        if (kthread_should_stop()) {
            WRITE_ONCE(current->state, TASK_RUNNING);
            preempt_enable();
            // The cleanup mirrors a setup that ran.
            if (ht->cleanup && td->status != HP_THREAD_NONE)
                ht->cleanup(td->cpu, cpu_online(td->cpu));
            // The running thread owns td and frees it on its way out.
            kfree(td);
            return 0;
        }
        if (kthread_should_park()) {
            WRITE_ONCE(current->state, TASK_RUNNING);
            preempt_enable();
            // Only an active thread gets the park hook. One parked before its first setup keeps
            // HP_THREAD_NONE, so after unparking it runs setup and not unpark.
            if (ht->park && td->status == HP_THREAD_ACTIVE) {
                BUG_ON(td->cpu != 0);
                ht->park(td->cpu);
                td->status = HP_THREAD_PARKED;
            }
            kthread_parkme();
            continue; // perhaps woken to stop
        }
        BUG_ON(td->cpu != 0);
        if (td->status == HP_THREAD_NONE || td->status == HP_THREAD_PARKED) {
            WRITE_ONCE(current->state, TASK_RUNNING);
            preempt_enable();
            // The hook is chosen from the old status, before it becomes active. The loop then
            // restarts, so a stop or park request that came in meanwhile is seen before any work.
            void (*hook)(unsigned int) = td->status == HP_THREAD_NONE ? ht->setup : ht->unpark;
            if (hook)
                hook(td->cpu);
            td->status = HP_THREAD_ACTIVE;
            continue;
        }
        if (!ht->should_run(td->cpu)) {
            preempt_enable_no_resched();
            schedule();
        } else {
            // The hooks and work_fn run in the running state with preemption enabled, so they may
            // sleep.
            WRITE_ONCE(current->state, TASK_RUNNING);
            preempt_enable();
            ht->work_fn(td->cpu);
        }
    }
}

static int __smpboot_create_thread(smpboot_thread *ht, unsigned int cpu)
{
    task_struct **slot = smpboot_slot(ht, cpu);
    if (*slot)
        return 0;
    auto *td = static_cast<smpboot_thread_state *>(kzalloc(sizeof(smpboot_thread_state), GFP_KERNEL));
    if (!td)
        return -ENOMEM;
    td->cpu = cpu;
    td->ht = ht;
    task_struct *tsk = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->name_pattern);
    // No thread exists to free td in this case, so it is freed here.
    if (IS_ERR(tsk)) {
        kfree(td);
        return int(PTR_ERR(tsk));
    }
    kthread_set_per_cpu(tsk, int(cpu));
    // Parked, it can start on its CPU as soon as the CPU is there.
    kthread_park(tsk);
    // This reference belongs to the slot and keeps the task valid even after the thread exits;
    // kthread_stop_put drops it.
    get_task_struct(tsk);
    *slot = tsk;
    if (ht->create) {
        // Only once it has really switched out into the parked state.
        if (!wait_task_inactive(tsk, TASK_PARKED))
            WARN_ON(1);
        else
            ht->create(cpu);
    }
    return 0;
}

static void smpboot_unpark_thread(smpboot_thread *ht, unsigned int cpu)
{
    task_struct *tsk = *smpboot_slot(ht, cpu);
    // Creation parks every thread, so a self_parking one stays parked after registration until
    // something else unparks it.
    if (!ht->self_parking)
        kthread_unpark(tsk);
}

static void smpboot_park_thread(smpboot_thread *ht, unsigned int cpu)
{
    task_struct *tsk = *smpboot_slot(ht, cpu);
    if (tsk && !ht->self_parking)
        kthread_park(tsk);
}

// Called with smpboot_threads_lock held. Clearing each slot lets a later registration of the same
// descriptor create its thread anew.
static void smpboot_destroy_threads(smpboot_thread *ht)
{
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (!cpu_possible(cpu))
            continue;
        task_struct **slot = smpboot_slot(ht, cpu);
        if (*slot) {
            kthread_stop_put(*slot);
            *slot = nullptr;
        }
    }
}

int smpboot_create_threads(unsigned int cpu)
{
    mutex_guard g(smpboot_threads_lock);
    for (auto *cur : list_entries(&hotplug_threads, &smpboot_thread::list)) {
        int ret = __smpboot_create_thread(cur, cpu);
        // Threads created before the failure stay in place; a repeated call passes over their
        // filled slots.
        if (ret)
            return ret;
    }
    return 0;
}

int smpboot_unpark_threads(unsigned int cpu)
{
    mutex_guard g(smpboot_threads_lock);
    for (auto *cur : list_entries(&hotplug_threads, &smpboot_thread::list))
        smpboot_unpark_thread(cur, cpu);
    return 0;
}

int smpboot_park_threads(unsigned int cpu)
{
    mutex_guard g(smpboot_threads_lock);
    // Parking goes in the opposite order to unparking: with A before B on the list, A is unparked
    // first and parked last.
    for (auto *cur : list_entries_reverse(&hotplug_threads, &smpboot_thread::list))
        smpboot_park_thread(cur, cpu);
    return 0;
}

int smpboot_register_percpu_thread(smpboot_thread *ht)
{
    mutex_guard g(smpboot_threads_lock);
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (!cpu_online(cpu))
            continue;
        int ret = __smpboot_create_thread(ht, cpu);
        if (ret) {
            // A failure on a later CPU also removes the threads made for earlier ones. The
            // descriptor is not on the list yet, so the per-CPU operations never see a
            // half-registered one.
            smpboot_destroy_threads(ht);
            return ret;
        }
        smpboot_unpark_thread(ht, cpu);
    }
    list_add(&ht->list, &hotplug_threads);
    return 0;
}

void smpboot_unregister_percpu_thread(smpboot_thread *ht)
{
    mutex_guard g(smpboot_threads_lock);
    list_del(&ht->list);
    // Stopping waits for the thread to exit, so its cleanup hook runs while the mutex is held and
    // must not call back into the functions here that take it.
    smpboot_destroy_threads(ht);
}

} // namespace vorel
