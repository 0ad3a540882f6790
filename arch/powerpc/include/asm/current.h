// The current task: r2 holds its address throughout the kernel.
#pragma once

#include <vorel/compiler.h>

namespace vorel {

struct task_struct;

__always_inline task_struct *get_current()
{
    task_struct *t;
    __asm__("mr %0,2" : "=r"(t));
    return t;
}

} // namespace vorel
