// The task record: its first fields, which the processor layer, the preemption counter and the
// scheduler's entry points address.  The thread-information words come first (the exception
// entry reaches them at offset 0 from the current task).  The record grows with the scheduler
// and process code; fields are only ever added after these.
#pragma once

#include <asm/current.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <vorel/atomic.h>
#include <vorel/types.h>

namespace vorel {

// Task flags used by the processor layer.
constexpr u32 PF_IDLE = 0x2;
constexpr u32 PF_KTHREAD = 0x200000;

struct task_struct {
    struct thread_info thread_info;
    u32 state;
    u32 saved_state;
    atomic_t usage;
    u32 flags;
    u32 on_cpu;
    void *stack;             // base of the 8 KiB kernel stack (THREAD_SIZE, THREAD_ALIGN)
    atomic_t stack_refcount; // references to the stack (try_get_task_stack)
    arch_thread thread;
    s32 rcu_read_lock_nesting; // depth of RCU read-side sections (rcupdate.h)
};
static_assert(__builtin_offsetof(task_struct, thread_info) == 0);

// The clone request as the processor layer reads it (copy_thread).
struct kargs {
    u64 flags;         // clone flags
    unsigned long stack; // new user stack pointer, or 0
    unsigned long tls;   // thread pointer with CLONE_SET_TLS
    int (*fn)(void *);   // thread function of a kernel thread or user worker
    void *fn_arg;
};
constexpr u64 CLONE_SET_TLS = 0x00080000;

#define current (::vorel::get_current())

// The scheduler's finishing step, run first by every new task (the scheduler owns it).
void schedule_tail(task_struct *prev);

// The current task as the allocators and reports see it (kernel/sched/core.cpp).
const char *current_comm();     // the current task's command name
int current_prio();             // its priority (below 100: real-time)
bool current_is_oom_victim();   // marked by the out-of-memory killer (memory-die flag)
bool current_is_workqueue_worker();
bool current_is_dumping_core();
bool fatal_signal_pending_current();
// A voluntary preemption point, and an uninterruptible sleep of so many ticks.
void cond_resched();
void schedule_timeout_uninterruptible(long ticks);

__always_inline struct thread_info *task_thread_info(task_struct *t) { return &t->thread_info; }
__always_inline struct thread_info *current_thread_info() { return &get_current()->thread_info; }
__always_inline pt_regs *task_pt_regs(task_struct *t)
{
    return reinterpret_cast<pt_regs *>(static_cast<u8 *>(t->stack) + THREAD_USER_REGS_OFFSET);
}

} // namespace vorel
