// Context switch in the hosted layer: _switch between host stacks (switch_32.S does the
// register and stack work), with AddressSanitizer told of every stack change, and the first
// routines of new tasks, which leave for user space through the system-call exit.
//
// Each task other than the one running on the program's main stack has a host stack of its
// own, found by the task's kernel-stack base (stacks are pooled that way, so a recycled kernel
// stack gets its host stack back, and a freed one's host stack serves the next new one).  The kernel-visible frames that copy_thread builds in the
// 8 KiB kernel stack stay there: the first routines read the thread function and its argument
// from that switch frame, as the console's do.
#include <asm/page.h>
#include <asm/ptrace.h>
#include <asm/switch_frame.h>
#include <asm/switch_to.h>
#include <hosted/cpu.h>
#include <hosted/print.h>
#include <hosted/stack.h>
#include <hosted/syscall.h>
#include <hosted/task.h>
#include <vorel/bug.h>
#include <vorel/kernel.h>
#include <vorel/preempt.h>
#include <vorel/vmalloc.h>

extern "C" void hosted_switch_stacks(unsigned long *save, unsigned long new_sp);
extern "C" void hosted_thread_start();

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_start_switch_fiber(void **fake_stack_save, const void *bottom, size_t size);
extern "C" void __sanitizer_finish_switch_fiber(void *fake_stack_save, const void **bottom_old, size_t *size_old);
extern "C" void __asan_unpoison_memory_region(const volatile void *addr, size_t size);
#endif

namespace vorel {

constinit hosted_user_return_t hosted_user_return = nullptr;
constinit u32 hosted_main_stack_lo = 0;
constinit u32 hosted_main_stack_hi = 0;

namespace {

struct host_stack {
    void *kstack;        // the task's kernel-stack base (the pool key)
    u32 lo, hi;          // usable host stack
    unsigned long kframe; // the kernel-visible switch frame of the task's first run
};

constexpr unsigned MAX_HOST_STACKS = 128;
constinit host_stack host_stacks[MAX_HOST_STACKS]{};
constinit unsigned nhost_stacks = 0;

// A task without a host stack of its own runs on the program's main stack (the initial
// task); that stack's extent, once the sanitizer has told it.
constinit const void *main_bottom = nullptr;
constinit size_t main_size = 0;

constinit task_struct *switch_last = nullptr;

host_stack *find_host_stack(const void *kstack)
{
    for (unsigned i = 0; i < nhost_stacks; i++)
        if (host_stacks[i].kstack == kstack)
            return &host_stacks[i];
    return nullptr;
}

// A host stack whose kernel stack was a virtually mapped one that has since been freed: no task
// can run on it any more, so it serves a new kernel stack.
host_stack *reusable_host_stack()
{
    for (unsigned i = 0; i < nhost_stacks; i++) {
        const void *k = host_stacks[i].kstack;
        if (k && is_vmalloc_addr(k) && !find_vm_area(k))
            return &host_stacks[i];
    }
    return nullptr;
}

task_struct *task_of(arch_thread *t) { return container_of(t, task_struct, thread); }

// After the stack change, in the incoming context: finish the sanitizer's switch.
void finish_switch(void *fake_stack, bool first_run)
{
#if defined(__SANITIZE_ADDRESS__)
    const void *old_bottom;
    size_t old_size;
    __sanitizer_finish_switch_fiber(fake_stack, &old_bottom, &old_size);
    if (!main_bottom && !find_host_stack(switch_last->stack)) {
        main_bottom = old_bottom;
        main_size = old_size;
    }
#else
    (void)fake_stack;
    (void)first_run;
#endif
}

} // namespace

void arch_set_initial_ksp(task_struct *p, unsigned long switch_frame)
{
    if (!p->stack)
        hosted_fatal("copy_thread for a task with no kernel stack");
    host_stack *hs = find_host_stack(p->stack);
    if (!hs && (hs = reusable_host_stack()) != nullptr)
        hs->kstack = p->stack;
    if (!hs) {
        if (nhost_stacks == MAX_HOST_STACKS)
            hosted_fatal("too many task stacks");
        hs = &host_stacks[nhost_stacks++];
        hs->kstack = p->stack;
        hs->lo = hosted_host_stack_map(HOSTED_TASK_STACK_SIZE);
        hs->hi = hs->lo + HOSTED_TASK_STACK_SIZE;
    }
    hs->kframe = switch_frame;
#if defined(__SANITIZE_ADDRESS__)
    // A recycled stack may still carry the sanitizer's marks of frames that never returned.
    __asan_unpoison_memory_region(reinterpret_cast<void *>(uintptr_t(hs->lo)), hs->hi - hs->lo);
#endif
    auto *sregs = reinterpret_cast<const pt_regs *>(switch_frame + STACK_INT_FRAME_REGS);
    // The first frame: edi, esi, ebx = the first routine, ebp, return into hosted_thread_start;
    // the stack is 16-byte aligned when that routine is called.
    auto *sp = reinterpret_cast<unsigned long *>(hs->hi - 16);
    *--sp = reinterpret_cast<unsigned long>(&hosted_thread_start);
    *--sp = 0;           // ebp
    *--sp = sregs->nip;  // ebx
    *--sp = 0;           // esi
    *--sp = 0;           // edi
    p->thread.ksp = reinterpret_cast<unsigned long>(sp);
}

void hosted_task_on_main_stack(task_struct *p)
{
    if (host_stack *hs = find_host_stack(p->stack))
        hs->kstack = nullptr; // its host stack is left unused
}

task_struct *_switch(arch_thread *prev_thread, arch_thread *next_thread)
{
    task_struct *prev = task_of(prev_thread), *next = task_of(next_thread);
    if (!next->stack || !next->thread.ksp)
        hosted_fatal("switch to a task with no stack (no kernel stack or no saved stack pointer): task",
                     reinterpret_cast<unsigned long>(next), true);
    const void *bottom = main_bottom;
    size_t size = main_size;
    if (host_stack *hs = find_host_stack(next->stack)) {
        if (next->thread.ksp < hs->lo || next->thread.ksp >= hs->hi)
            hosted_fatal("switch to a task whose saved stack pointer is not on its stack: task",
                         reinterpret_cast<unsigned long>(next), true);
        bottom = reinterpret_cast<const void *>(uintptr_t(hs->lo));
        size = hs->hi - hs->lo;
    } else if (next->thread.ksp < hosted_main_stack_lo || next->thread.ksp >= hosted_main_stack_hi) {
        hosted_fatal("switch to a task whose saved stack pointer is not on its stack: task",
                     reinterpret_cast<unsigned long>(next), true);
    }
    hosted_cpu.spr[SPRN_SPRG3] = __pa(next_thread);
    switch_last = prev;
    hosted_current = next;
#if defined(__SANITIZE_ADDRESS__)
    void *fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, bottom, size);
#else
    void *fake_stack = nullptr;
    (void)bottom;
    (void)size;
#endif
    hosted_switch_stacks(&prev_thread->ksp, next_thread->ksp);
    finish_switch(fake_stack, false);
    return switch_last;
}

namespace {

task_struct *first_entry()
{
    finish_switch(nullptr, true);
    return switch_last;
}

const pt_regs *first_switch_regs()
{
    host_stack *hs = find_host_stack(current->stack);
    return reinterpret_cast<const pt_regs *>(hs->kframe + STACK_INT_FRAME_REGS);
}

[[noreturn]] void return_to_user(pt_regs *regs)
{
    if (!hosted_user_return)
        hosted_fatal("a task returned to user mode and no user-program driver is installed: task",
                     reinterpret_cast<unsigned long>(current), true);
    hosted_user_return(regs);
    hosted_fatal("the user-program driver returned into the kernel's exit path");
}

} // namespace

extern "C" void start_kernel_thread()
{
    schedule_tail(first_entry());
    const pt_regs *sregs = first_switch_regs();
    auto fn = reinterpret_cast<int (*)(void *)>(sregs->gpr[14]);
    fn(reinterpret_cast<void *>(sregs->gpr[15]));
    BUG(); // a kernel thread's function must not return
}

extern "C" void ret_from_kernel_user_thread()
{
    schedule_tail(first_entry());
    const pt_regs *sregs = first_switch_regs();
    auto fn = reinterpret_cast<int (*)(void *)>(sregs->gpr[14]);
    fn(reinterpret_cast<void *>(sregs->gpr[15]));
    hosted_syscall_first_return(current->thread.regs);
    return_to_user(current->thread.regs);
}

extern "C" void ret_from_fork()
{
    schedule_tail(first_entry());
    hosted_syscall_first_return(current->thread.regs);
    return_to_user(current->thread.regs);
}

// A task runs on its host stack (the initial task on the program's main stack).
bool object_is_on_stack(const void *obj)
{
    u32 p = u32(reinterpret_cast<uintptr_t>(obj));
    const host_stack *hs = find_host_stack(current->stack);
    if (hs)
        return p >= hs->lo && p < hs->hi;
    return p >= hosted_main_stack_lo && p < hosted_main_stack_hi;
}

} // namespace vorel
