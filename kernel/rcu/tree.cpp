// RCU's view of context switches.  Grace periods here end only at the callback queue's
// quiescent points (rcu_barrier and the sleeps), never at a switch, so a switch has no
// quiescent state to report and no reader to queue on a blocked list.
#include <vorel/irqflags.h>
#include <vorel/bug.h>
#include <vorel/rcutree.h>

namespace vorel {

void rcu_note_context_switch(bool)
{
    WARN_ON_ONCE(!irqs_disabled());
}

} // namespace vorel
