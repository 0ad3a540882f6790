// The preemption counter: the first word of the current task's thread information.  Bits 0-7
// count preemption disables, 8-15 softirq state (0x100 while a softirq runs, 0x200 per
// bottom-half disable), 16-19 hard-interrupt nesting, 20-23 NMI nesting.  The enable that
// brings the count back to 0 calls preempt_schedule when a reschedule is pending.
#pragma once

#include <vorel/irqflags.h>
#include <vorel/thread_info.h>

namespace vorel {

constexpr s32 PREEMPT_OFFSET = 0x1;
constexpr s32 SOFTIRQ_OFFSET = 0x100;
constexpr s32 SOFTIRQ_DISABLE_OFFSET = 0x200;
constexpr s32 HARDIRQ_OFFSET = 0x10000;
constexpr s32 NMI_OFFSET = 0x100000;
constexpr s32 PREEMPT_MASK = 0xff;
constexpr s32 SOFTIRQ_MASK = 0xff00;
constexpr s32 HARDIRQ_MASK = 0xf0000;
constexpr s32 NMI_MASK = 0xf00000;

// The scheduler's preemption point (the scheduler owns it).
void preempt_schedule();

__always_inline s32 preempt_count() { return READ_ONCE(current_thread_info()->preempt_count); }
__always_inline void preempt_count_set(s32 v) { WRITE_ONCE(current_thread_info()->preempt_count, v); }
__always_inline void preempt_count_add(s32 v)
{
    current_thread_info()->preempt_count += v;
    barrier();
}
// Returns the count it stored.
__always_inline s32 preempt_count_sub(s32 v)
{
    barrier();
    return current_thread_info()->preempt_count -= v;
}

__always_inline void preempt_disable() { preempt_count_add(1); }
__always_inline void preempt_enable_no_resched() { preempt_count_sub(1); }
// The count the decrement stored decides (an interrupt in between leaves the count as it found
// it); most enables are outermost ones, so only the reschedule is off the straight path.
__always_inline void preempt_enable()
{
    if (preempt_count_sub(1) == 0 && unlikely(need_resched()))
        preempt_schedule();
}
// A preemption point without a disable of one's own.
__always_inline void preempt_check_resched()
{
    if (unlikely(preempt_count() == 0 && need_resched()))
        preempt_schedule();
}

__always_inline s32 hardirq_count() { return preempt_count() & HARDIRQ_MASK; }
__always_inline s32 softirq_count() { return preempt_count() & SOFTIRQ_MASK; }
__always_inline s32 irq_count() { return preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK); }
__always_inline bool in_hardirq() { return hardirq_count() != 0; }
__always_inline bool in_softirq() { return softirq_count() != 0; }
__always_inline bool in_serving_softirq() { return (preempt_count() & SOFTIRQ_OFFSET) != 0; }
__always_inline bool in_nmi() { return (preempt_count() & NMI_MASK) != 0; }
__always_inline bool in_interrupt() { return irq_count() != 0; }
__always_inline bool in_task() { return irq_count() == 0; }
__always_inline bool in_atomic() { return preempt_count() != 0; }
__always_inline bool preemptible() { return preempt_count() == 0 && !irqs_disabled(); }

class preempt_guard {
public:
    preempt_guard() { preempt_disable(); }
    ~preempt_guard() { preempt_enable(); }
    preempt_guard(const preempt_guard &) = delete;
    preempt_guard &operator=(const preempt_guard &) = delete;
};

} // namespace vorel
