// Stack dumps: the back chain of the task's kernel stack, frame by frame, with the saved link
// register of each; an exception frame on the way is shown with its registers.  A frame that
// does not lie wholly inside the task's stack ends the walk.
#include <asm/ptrace.h>
#include <asm/stack.h>
#include <vorel/dump_stack.h>
#include <vorel/printk.h>
#include <vorel/sched.h>

namespace vorel {

void __show_regs(pt_regs *regs); // show_regs.cpp

constexpr int STACK_DUMP_FRAMES = 64;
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

} // namespace vorel
