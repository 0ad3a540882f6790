// The read side of RCU: a section is a nesting count of the current task, so a reader may be
// preempted inside it.  Nothing is deferred to the outermost unlock: quiescent states are
// noted only where the callback queue (callbacks.cpp) runs, and it looks at this count.
#include <vorel/bug.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>

namespace vorel {

void __rcu_read_lock()
{
    current->rcu_read_lock_nesting++;
    barrier();
}

void __rcu_read_unlock()
{
    barrier();
    s32 depth = --current->rcu_read_lock_nesting;
    WARN_ON_ONCE(depth < 0);
}

int rcu_preempt_depth() { return READ_ONCE(current->rcu_read_lock_nesting); }

} // namespace vorel
