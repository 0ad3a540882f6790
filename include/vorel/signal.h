// Signal state of a task as the scheduler and the return to user space read it.
#pragma once

namespace vorel {

struct task_struct;

// Keep the current task's SIGPENDING flag true to its pending signals.
void recalc_sigpending();
// The first run of a new task: set SIGPENDING and recalculate.
void calculate_sigpending();

} // namespace vorel
