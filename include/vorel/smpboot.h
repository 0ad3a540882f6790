// The idle task recorded for each CPU.
#pragma once

namespace vorel {

struct task_struct;

// The idle task of the CPU, or the error pointer for -ENOMEM when none is recorded.
task_struct *idle_thread_get(unsigned cpu);
// Records the current (boot) task as CPU 0's idle task.
void idle_thread_set_boot_cpu();

} // namespace vorel
