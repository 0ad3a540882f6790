// Where a new task's first switch starts in the hosted build: on a host stack of its own
// (larger than the console's 8 KiB, with a guard page below), whose first frame returns into
// the routine copy_thread chose; ksp is that host stack pointer.  The kernel-visible frames in
// the task's 8 KiB stack are built as on the console and stay where the kernel reads them.
#pragma once

#include <vorel/sched.h>

namespace vorel {

void arch_set_initial_ksp(task_struct *p, unsigned long switch_frame);

} // namespace vorel
