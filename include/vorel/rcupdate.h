// Read-copy-update: readers walk shared records without a lock inside read-side sections;
// updaters unlink a record, then hand it to call_rcu, whose callback runs only after a grace
// period, when no reader that may still see the record is inside its section.
//
// A read-side section is a nesting count of the current task (rcu_read_lock_nesting), so a
// section may be preempted.  Pointers that readers follow are published with
// rcu_assign_pointer (the record is complete before the pointer is seen) and read once with
// rcu_dereference.
#pragma once

#include <asm/barrier.h>
#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

// Two words embedded in the record being freed: the queue link and the callback.
struct rcu_head {
    rcu_head *next;
    void (*func)(rcu_head *head);
};
static_assert(sizeof(rcu_head) == 8);

// Enter and leave a read-side section (they nest).
void __rcu_read_lock();
void __rcu_read_unlock();
// The current task's nesting depth: 0 outside every section.
int rcu_preempt_depth();

__always_inline void rcu_read_lock() { __rcu_read_lock(); }
__always_inline void rcu_read_unlock() { __rcu_read_unlock(); }

// Queues func(head) to run after the next grace period; never runs it from inside the call.
void call_rcu(rcu_head *head, void (*func)(rcu_head *head));
// Waits until every callback queued so far has run.
void rcu_barrier();
// A quiescent state of the processor: the caller is outside every read-side section, so every
// callback queued before it has had its grace period and runs now.  Inside a section nothing
// runs.
void rcu_quiescent_state();

// A single-word load of a pointer that readers follow.
template <typename T> __always_inline T rcu_dereference(const T &p) { return READ_ONCE(p); }
// A release store: everything written to the record before is visible before the pointer.
template <typename T, typename V> __always_inline void rcu_assign_pointer(T &p, V v)
{
    smp_wmb();
    WRITE_ONCE(p, v);
}

class rcu_read_guard {
public:
    rcu_read_guard() { rcu_read_lock(); }
    ~rcu_read_guard() { rcu_read_unlock(); }
    rcu_read_guard(const rcu_read_guard &) = delete;
    rcu_read_guard &operator=(const rcu_read_guard &) = delete;
};

} // namespace vorel
