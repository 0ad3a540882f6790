// Sampling the system call a task is in: read from its saved registers once it is off the
// processor, and retried by the caller (-EAGAIN) when it ran meanwhile.
#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include <vorel/errno.h>
#include <vorel/sched.h>
#include <vorel/string.h>
#include <vorel/syscall_info.h>

namespace vorel {

int collect_syscall(task_struct *target, syscall_sample *info)
{
    memset(info, 0, sizeof(*info));
    if (!try_get_task_stack(target)) {
        // No stack: the task has exited and is in no system call.
        info->nr = -1;
        return 0;
    }
    pt_regs *regs = task_pt_regs(target);
    if (unlikely(!regs)) {
        put_task_stack(target);
        return -EAGAIN;
    }
    info->sp = user_stack_pointer(regs);
    info->instruction_pointer = instruction_pointer(regs);
    if (TRAP(regs) == TRAP_SYSCALL) {
        info->nr = s32(regs->gpr[0]);
        info->args[0] = regs->orig_gpr3;
        for (int i = 1; i < 6; i++)
            info->args[i] = regs->gpr[3 + i];
    } else {
        info->nr = -1;
    }
    put_task_stack(target);
    return 0;
}

int task_current_syscall(task_struct *target, syscall_sample *info)
{
    if (target == current)
        return collect_syscall(target, info);
    unsigned int state = READ_ONCE(target->state);
    if (unlikely(!state))
        return -EAGAIN;
    unsigned long ncsw = wait_task_inactive(target, state);
    if (unlikely(!ncsw) || unlikely(collect_syscall(target, info)) ||
        unlikely(wait_task_inactive(target, state) != ncsw))
        return -EAGAIN;
    return 0;
}

} // namespace vorel
