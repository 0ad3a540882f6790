// The preemptible read side in line, for readers on the hottest paths (percpu_ref's gets and
// puts): the same steps as __rcu_read_lock and __rcu_read_unlock, which are these functions out
// of line.  Only an outermost unlock that finds work to do, or a count gone negative, makes a
// call.
#pragma once

#include <vorel/compiler.h>
#include <vorel/sched.h>

namespace vorel {

// The outermost unlock's slow path (depth 0, rcu_read_unlock_special set), or the warning of an
// unbalanced unlock (depth below 0).
void rcu_read_unlock_slow(task_struct *t, s32 depth);

// The forms given the current task: a reader that takes and leaves its section in one function
// reads current once.  The task stays the same across the section even if it is preempted in
// it (it runs again only as itself).
__always_inline void rcu_read_lock_inline(task_struct *t)
{
    t->rcu_read_lock_nesting++;
    barrier();
}

__always_inline void rcu_read_unlock_inline(task_struct *t)
{
    barrier();
    s32 depth = --t->rcu_read_lock_nesting;
    if (depth > 0)
        return;
    barrier();
    if (unlikely(depth < 0 || READ_ONCE(t->rcu_read_unlock_special.s)))
        rcu_read_unlock_slow(t, depth);
}

// The current task's nesting depth: 0 outside every section.
__always_inline int rcu_preempt_depth() { return READ_ONCE(current->rcu_read_lock_nesting); }

__always_inline void rcu_read_lock_inline() { rcu_read_lock_inline(current); }
__always_inline void rcu_read_unlock_inline() { rcu_read_unlock_inline(current); }

} // namespace vorel
