// The current task: r2 holds its address throughout the kernel.
#pragma once

#include <vorel/compiler.h>

namespace vorel {

struct task_struct;

// r2 as a global register variable: the compiler keeps r2 reserved, so each use reads it in
// place (as a base register of the access), and no copy of it is made into a saved register
// for the code after a call.
register task_struct *current_task_r2 asm("r2");

__always_inline task_struct *get_current() { return current_task_r2; }

} // namespace vorel
