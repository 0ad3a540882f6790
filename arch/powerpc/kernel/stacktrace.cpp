// Stack inspection over the back chain: which addresses are valid stack pointers of a task (its
// own stack, the interrupt stacks, the emergency stack), the call-trace walk of the stack dump,
// and the wait channel of a sleeping task.  Frames are the ABI's: word 0 the back chain, word 1
// the saved return address of the frame below; exception frames carry the marker at word 2 and
// the register block from byte 16.  (The hosted build's frames start with the same two words.)
#include <asm/hardirq.h>
#include <asm/ptrace.h>
#include <asm/setup.h>
#include <asm/stack.h>
#include <asm/stacktrace.h>
#include <vorel/bug.h>
#include <vorel/dump_stack.h>
#include <vorel/errno.h>
#include <vorel/extable.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/stacktrace.h>
#include <vorel/string.h>

namespace vorel {

static constexpr int STACK_DUMP_FRAMES = 64;
static constexpr int WCHAN_FRAMES = 16;
static constexpr unsigned long STACK_FRAME_MIN_SIZE = 16;
// The lowest bytes of a stack area that frames never use.
static constexpr unsigned long RELIABLE_STACK_RESERVED = 448;

static bool in_stack(unsigned long sp, const void *stack, unsigned long nbytes)
{
    auto base = reinterpret_cast<unsigned long>(stack);
    return stack && sp >= base && sp <= base + THREAD_SIZE - nbytes;
}

bool validate_sp_size(unsigned long sp, task_struct *p, unsigned long nbytes)
{
    if (sp < THREAD_SIZE)
        return false;
    if (in_stack(sp, p->stack, nbytes))
        return true;
    if (hardirq_ctx && softirq_ctx && (in_stack(sp, hardirq_ctx, nbytes) || in_stack(sp, softirq_ctx, nbytes)))
        return true;
    return in_stack(sp, emergency_stack, nbytes);
}

bool validate_sp(unsigned long sp, task_struct *p) { return validate_sp_size(sp, p, STACK_FRAME_MIN_SIZE); }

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

void show_stack_back_chain(task_struct *task, unsigned long sp, const char *loglvl)
{
    printk("%sCall Trace:\n", loglvl);
    unsigned long lr = 0;
    bool firstframe = true;
    for (int count = 0; count < STACK_DUMP_FRAMES && validate_sp(sp, task); count++) {
        auto *stack = reinterpret_cast<unsigned long *>(sp);
        unsigned long ip = stack[1];
        if (!firstframe || ip != lr)
            printk("%s[%08lx] [%08lx] %pS%s\n", loglvl, sp, ip, reinterpret_cast<void *>(ip),
                   firstframe ? " (unreliable)" : "");
        firstframe = false;
        if (validate_sp_size(sp, task, INT_FRAME_SIZE) &&
            stack[STACK_INT_FRAME_MARKER / 4] == STACK_FRAME_REGS_MARKER) {
            auto *regs = reinterpret_cast<pt_regs *>(sp + STACK_INT_FRAME_REGS);
            lr = regs->link;
            printk("%s---- interrupt: %lx at %pS\n", loglvl, regs->trap, reinterpret_cast<void *>(regs->nip));
            // The all-zero block at the top of a kernel thread's stack says nothing.
            static const pt_regs zero_regs = {};
            if (memcmp(regs, &zero_regs, sizeof(*regs))) {
                __show_regs(regs);
                printk("%s---- interrupt: %lx\n", loglvl, regs->trap);
            }
            firstframe = true;
        }
        sp = stack[0];
    }
}

// The stack dump: the back chain from the given frame, the current frame, or a switched-out
// task's saved stack pointer.
void show_stack(task_struct *task, unsigned long *stack, const char *loglvl)
{
    if (!task)
        task = current;
    unsigned long sp = reinterpret_cast<unsigned long>(stack);
    if (!sp)
        sp = task == current ? current_stack_frame() : task->thread.ksp;
    show_stack_back_chain(task, sp, loglvl);
}

// The walk behind stack traces: the interrupted address first when registers are given, then
// each frame's saved return address up the back chain while the frame is a valid stack pointer.
void arch_stack_walk(stack_trace_consume_fn consume_entry, void *cookie, task_struct *task, pt_regs *regs)
{
    unsigned long sp;
    if (regs && !consume_entry(cookie, regs->nip))
        return;
    if (regs)
        sp = regs->gpr[1];
    else if (task == current)
        sp = current_stack_frame();
    else
        sp = task->thread.ksp;
    while (validate_sp(sp, task)) {
        auto *stack = reinterpret_cast<unsigned long *>(sp);
        if (!consume_entry(cookie, stack[1]))
            return;
        sp = stack[0];
    }
}

// The strict walk: every frame aligned and chained upwards to the exact top frame of the
// stack, no exception frame on the way, every return address in kernel text.
int arch_stack_walk_reliable(stack_trace_consume_fn consume_entry, void *cookie, task_struct *task)
{
    unsigned long stack_page = reinterpret_cast<unsigned long>(task->stack);
    unsigned long stack_end = stack_page + THREAD_SIZE;
    // The top frame of a kernel thread ends 16 bytes below the top; a user task's leaves room
    // for its user register frame.
    stack_end -= (task->flags & PF_KTHREAD) ? STACK_FRAME_MIN_SIZE : INT_FRAME_SIZE;
    unsigned long sp = task == current ? current_stack_frame() : task->thread.ksp;
    if (sp < stack_page + RELIABLE_STACK_RESERVED || sp > stack_end - STACK_FRAME_MIN_SIZE)
        return -EINVAL;
    for (bool firstframe = true; sp != stack_end; firstframe = false) {
        auto *stack = reinterpret_cast<unsigned long *>(sp);
        if (sp & 0xf)
            return -EINVAL;
        unsigned long newsp = stack[0];
        if (newsp <= sp)
            return -EINVAL;
        if (newsp != stack_end && newsp > stack_end - STACK_FRAME_MIN_SIZE)
            return -EINVAL;
        if (!firstframe) {
            // An exception frame: the stack crosses an interrupt.
            if (sp <= stack_end - INT_FRAME_SIZE && stack[STACK_INT_FRAME_MARKER / 4] == STACK_FRAME_REGS_MARKER)
                return -EINVAL;
            unsigned long ip = stack[1];
            if (!__kernel_text_address(ip))
                return -EINVAL;
            if (!consume_entry(cookie, ip))
                return -EINVAL;
        }
        sp = newsp;
    }
    return 0;
}

unsigned long __get_wchan(task_struct *p)
{
    if (!try_get_task_stack(p))
        return 0;
    unsigned long ret = 0;
    unsigned long sp = p->thread.ksp;
    if (validate_sp(sp, p)) {
        int count = 0;
        do {
            sp = reinterpret_cast<unsigned long *>(sp)[0];
            if (!validate_sp(sp, p) || READ_ONCE(p->state) == 0)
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
