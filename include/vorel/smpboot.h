// Per-CPU hotplug threads: a component describes its thread once (name pattern, a test whether
// there is work, the work function, optional state-change hooks) and gets one thread per online
// CPU, which runs the work whenever the test says so, parked while its CPU is away.  Also the
// idle task recorded for each CPU.
#pragma once

#include <vorel/list.h>
#include <vorel/types.h>

namespace vorel {

struct task_struct;

struct smpboot_thread {
    task_struct **store; // the per-CPU slot that receives each thread's task
    list_head list;      // on the list of registered descriptors
    int (*should_run)(unsigned int cpu); // non-zero when there is work
    void (*work_fn)(unsigned int cpu);
    void (*create)(unsigned int cpu);  // optional: once the new thread has parked
    void (*setup)(unsigned int cpu);   // optional: in the thread, before its first work
    void (*cleanup)(unsigned int cpu, bool online); // optional: at stop, when setup ran
    void (*park)(unsigned int cpu);    // optional
    void (*unpark)(unsigned int cpu);  // optional
    bool self_parking;                 // never parked or unparked here
    const char *name_pattern;          // formatted with the CPU number
};

// Thread status, kept by the thread itself.
enum smpboot_thread_status : unsigned int { HP_THREAD_NONE = 0, HP_THREAD_ACTIVE = 1, HP_THREAD_PARKED = 2 };

struct smpboot_thread_state {
    unsigned int cpu;
    unsigned int status;
    smpboot_thread *ht;
};

// 0 or an error: the thread of every online CPU made (and unparked unless self-parking).
int smpboot_register_percpu_thread(smpboot_thread *ht);
void smpboot_unregister_percpu_thread(smpboot_thread *ht);
// The threads of every registered descriptor for one CPU, for its bring-up and take-down.
int smpboot_create_threads(unsigned int cpu);
int smpboot_unpark_threads(unsigned int cpu);
int smpboot_park_threads(unsigned int cpu);

// The idle task of the CPU, or the error pointer for -ENOMEM when none is recorded.
task_struct *idle_thread_get(unsigned cpu);
// Records the current (boot) task as CPU 0's idle task.
void idle_thread_set_boot_cpu();
// The idle tasks of the other CPUs (there are none).
void idle_threads_init();

} // namespace vorel
