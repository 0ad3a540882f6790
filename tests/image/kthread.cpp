// Kernel threads on the console: the early initcalls run as the start-up will run them (the
// "kthreads:online" hotplug state among them), then the boot task starts a first thread (pid 1)
// and kthreadd (pid 2) and gives way.  The first thread has kthreadd create a worker with a
// long name, wakes, parks, unparks and stops it, registers and unregisters a per-CPU hotplug
// thread that does one piece of work, and makes cross calls; each step prints a line.
#include "image_test.h"
#include "wq_online.h"

#include "../shared/kthread_worker.h"

#include <asm/reg.h>
#include <vorel/cpuhotplug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/irqflags.h>
#include <vorel/kthread.h>
#include <vorel/pid.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/smp.h>
#include <vorel/smpboot.h>
#include <vorel/string.h>
#include <vorel/task.h>

namespace vorel {

namespace {

void note_worker(const char *event, int turns)
{
    if (strcmp(event, "stops"))
        printk(KERN_INFO "kthread-test: worker %s\n", event);
    else
        printk(KERN_INFO "kthread-test: worker stops after %d turns\n", turns);
}
constinit test_worker worker_st = {0, 0, 42, false, note_worker};
int (*const worker_fn)(void *) = test_worker_fn;

constinit task_struct *hp_thread = nullptr;
constinit int hp_work_left = 0;
int hp_should_run(unsigned int) { return hp_work_left; }
void hp_work(unsigned int cpu)
{
    hp_work_left--;
    printk(KERN_INFO "kthread-test: %s works on CPU %u\n", current->comm, cpu);
}
void hp_setup(unsigned int cpu) { printk(KERN_INFO "kthread-test: %s set up on CPU %u\n", current->comm, cpu); }
void hp_cleanup(unsigned int cpu, bool online)
{
    printk(KERN_INFO "kthread-test: %s cleaned up, CPU %u %s\n", current->comm, cpu, online ? "online" : "offline");
}

constinit bool xcall_ee = true;
void note_xcall(void *) { xcall_ee = (mfmsr() & MSR_EE) != 0; }

void let_others_run()
{
    for (int i = 0; i < 100 && nr_running() > 1; i++)
        yield();
}

int process1_body()
{
    printk(KERN_INFO "kthread-test: process 1 is pid %d, kthreadd is pid %d\n", current->pid, kthreadd_task->pid);
    // The early initcalls, as the first process runs them before the initcall levels (kthreadd
    // is up: some start per-CPU threads).
    for (int sync = 0; sync < 2; sync++) {
        initcall_range r = initcall_table(-1, sync != 0);
        for (const initcall_t *fn = r.start; fn && fn < r.end; fn++) {
            int ret = (*fn)();
            printk(KERN_INFO "kthread-test: an early initcall returned %d\n", ret);
        }
    }
    // "kthreads:online" took the first dynamic online state after the text-poke area's and the
    // writeback ratelimit's.
    int next = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "kthread-test:probe", nullptr, nullptr);
    printk(KERN_INFO "kthread-test: the next dynamic online state is %d\n", next);
    IMAGE_CHECK(next > 0);
    cpuhp_remove_state_nocalls(next);
    let_others_run();

    task_struct *t = kthread_create(worker_fn, &worker_st, "kthread-test-worker-%d", 1);
    IMAGE_CHECK(!IS_ERR(t));
    char full[32];
    get_kthread_comm(full, sizeof(full), t);
    printk(KERN_INFO "kthread-test: created pid %d comm %s full name %s\n", t->pid, t->comm, full);
    wake_up_process(t);
    let_others_run();
    IMAGE_CHECK(worker_st.turns == 1);
    IMAGE_CHECK(kthread_park(t) == 0);
    printk(KERN_INFO "kthread-test: parked, state %#x\n", t->state);
    IMAGE_CHECK(t->state == TASK_PARKED);
    kthread_unpark(t);
    let_others_run();
    printk(KERN_INFO "kthread-test: stop returned %d\n", kthread_stop(t));

    task_struct *never = kthread_create(worker_fn, &worker_st, "kthread-test-never");
    IMAGE_CHECK(!IS_ERR(never));
    printk(KERN_INFO "kthread-test: stop before the first wake returned %d\n", kthread_stop(never));

    static smpboot_thread desc = {
        .store = &hp_thread,
        .list = {},
        .should_run = hp_should_run,
        .work_fn = hp_work,
        .create = nullptr,
        .setup = hp_setup,
        .cleanup = hp_cleanup,
        .park = nullptr,
        .unpark = nullptr,
        .self_parking = false,
        .name_pattern = "ktest/%u",
    };
    IMAGE_CHECK(smpboot_register_percpu_thread(&desc) == 0);
    let_others_run();
    hp_work_left = 1;
    wake_up_process(hp_thread);
    let_others_run();
    smpboot_unregister_percpu_thread(&desc);
    IMAGE_CHECK(!hp_thread);

    int far = smp_call_function_single(1, note_xcall, nullptr, 1);
    IMAGE_CHECK(smp_call_function_single(0, note_xcall, nullptr, 1) == 0);
    printk(KERN_INFO "kthread-test: cross call on CPU 0 ran with interrupts %s; on CPU 1: %d\n",
           xcall_ee ? "on" : "off", far);
    return 0;
}

} // namespace

IMAGE_TEST(kthreads)
{
    // The start-up has interrupts on by the time it starts the first threads.
    local_irq_enable();
    int pid1 = 0;
    int result = image_run_as_process1(process1_body, "kthread-test", false, &pid1);
    IMAGE_CHECK(pid1 == 1 && kthreadd_task && kthreadd_task->pid == 2);
    while (nr_running())
        schedule_preempt_disabled();
    rcu_barrier();
    printk(KERN_INFO "kthread-test: process 1 finished with %d\n", result);
    return result;
}

} // namespace vorel
