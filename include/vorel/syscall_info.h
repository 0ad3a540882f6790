// What a task is doing in a system call, sampled for another task (stack reports, ptrace
// queries): its stack and instruction pointers and, inside a system call, the call's number
// and six arguments.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct task_struct;

struct syscall_sample {
    u64 sp;
    s32 nr;   // -1 when the task is not in a system call
    u32 arch; // not filled
    u64 instruction_pointer;
    u64 args[6];
};

// Reads the sample from the task's saved registers: 0, or -EAGAIN without registers.
int collect_syscall(task_struct *target, syscall_sample *info);
// 0 and the sample, or -EAGAIN when the task runs or ran meanwhile.
int task_current_syscall(task_struct *target, syscall_sample *info);

} // namespace vorel
