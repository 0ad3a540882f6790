// RCU's view of context switches.  Grace periods here end only at the callback queue's
// quiescent points (rcu_barrier and the sleeps), never at a switch, so a switch has no
// quiescent state to report and no reader to queue on a blocked list; a task that blocks inside
// a read-side section is a bug, reported once.
#include <vorel/bug.h>
#include <vorel/irqflags.h>
#include <vorel/rcupdate.h>
#include <vorel/rcutree.h>

namespace vorel {

void rcu_note_context_switch(bool preempt)
{
    WARN_ON_ONCE(!irqs_disabled());
    WARN_ONCE(!preempt && rcu_preempt_depth() > 0, "Voluntary context switch within RCU read-side critical section!");
}

} // namespace vorel
