// Stack dumps: the back chain of the task's kernel stack, frame by frame, with the saved link
// register of each; an exception frame on the way is shown with its registers.  A frame that
// does not lie wholly inside the task's stack ends the walk.  Also the task's stack reference
// and the wait channel of a sleeping task, found on the same chain.
#include <asm/ptrace.h>
#include <asm/stack.h>
#include <asm/stacktrace.h>
#include <vorel/bug.h>
#include <vorel/dump_stack.h>
#include <vorel/printk.h>
#include <vorel/sched.h>

namespace vorel {

void __show_regs(pt_regs *regs); // show_regs.cpp

constexpr int STACK_DUMP_FRAMES = 64;
constexpr int WCHAN_FRAMES = 16;
constexpr unsigned long STACK_FRAME_MIN = 16;        // back chain and link-register save word
constexpr unsigned long STACK_INT_FRAME_SIZE = 192;  // an exception frame

// A frame lies wholly inside the task's stack and is word aligned.
static bool validate_sp(unsigned long sp, task_struct *task, unsigned long size)
{
    unsigned long base = reinterpret_cast<unsigned long>(task->stack);
    return !(sp & 3) && sp >= base && sp + size <= base + THREAD_SIZE;
}

void show_stack(task_struct *task, unsigned long *stack, const char *loglvl)
{
    if (!task)
        task = current;
    unsigned long sp = reinterpret_cast<unsigned long>(stack);
    if (!sp)
        sp = task == current ? current_stack_frame() : task->thread.ksp;
    printk("%sCall Trace:\n", loglvl);
    unsigned long lr = 0;
    bool first = true;
    for (int count = 0; count < STACK_DUMP_FRAMES && validate_sp(sp, task, STACK_FRAME_MIN); count++) {
        auto *frame = reinterpret_cast<unsigned long *>(sp);
        unsigned long ip = frame[1];
        if (!first || ip != lr) {
            printk("%s[%08lx] [%08lx] %pS%s\n", loglvl, sp, ip, reinterpret_cast<void *>(ip),
                   first ? " (unreliable)" : "");
        }
        first = false;
        if (validate_sp(sp, task, STACK_INT_FRAME_SIZE) && frame[STACK_INT_FRAME_MARKER / 4] == STACK_FRAME_REGS_MARKER) {
            auto *regs = reinterpret_cast<pt_regs *>(sp + STACK_INT_FRAME_REGS);
            lr = regs->link;
            printk("%s---- interrupt: %lx at %pS\n", loglvl, regs->trap, reinterpret_cast<void *>(regs->nip));
            __show_regs(regs);
            printk("%s---- interrupt: %lx\n", loglvl, regs->trap);
            first = true;
        }
        sp = frame[0];
    }
}

void *try_get_task_stack(task_struct *tsk)
{
    int old = atomic_read(&tsk->stack_refcount);
    do {
        if (!old)
            return nullptr;
        WARN_ON_ONCE(old == 0x7fffffff);
    } while (!atomic_try_cmpxchg(&tsk->stack_refcount, &old, old + 1));
    return tsk->stack;
}

// From the switched-out stack pointer, skipping the switch's own frame: the first saved return
// address outside the scheduler's functions, or 0 on a broken chain or once the task runs.
unsigned long __get_wchan(task_struct *p)
{
    if (!try_get_task_stack(p))
        return 0;
    unsigned long ret = 0;
    unsigned long sp = p->thread.ksp;
    if (validate_sp(sp, p, STACK_FRAME_MIN)) {
        int count = 0;
        do {
            sp = reinterpret_cast<unsigned long *>(sp)[0];
            if (!validate_sp(sp, p, STACK_FRAME_MIN) || READ_ONCE(p->state) == TASK_RUNNING)
                break;
            if (count > 0) {
                unsigned long ip = reinterpret_cast<unsigned long *>(sp)[1];
                if (!in_sched_functions(ip)) {
                    ret = ip;
                    break;
                }
            }
        } while (count++ < WCHAN_FRAMES);
    }
    put_task_stack(p);
    return ret;
}

} // namespace vorel
