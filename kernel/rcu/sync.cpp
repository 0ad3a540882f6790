// rcu_sync: a small state machine that switches readers off their fast path for the duration
// of an update, with one RCU grace period on entry and one after the last exit.  States: idle
// (0), entering (1), passed (2: readers all see the updater), exiting (3: a grace period is
// pending before the fast path returns) and replay (4: one more grace period after the pending
// one).
#include <vorel/bug.h>
#include <vorel/irqflags.h>
#include <vorel/rcu_sync.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/wait.h>

namespace vorel {

void rcu_sync_init(rcu_sync *rsp)
{
    *rsp = rcu_sync{};
    init_waitqueue_head(&rsp->gp_wait);
}

static void rcu_sync_call(rcu_sync *rsp);

// The end of a grace period the machine waited for (also run directly after the entry's one).
static void rcu_sync_func(rcu_head *rhp)
{
    rcu_sync *rsp = container_of(rhp, rcu_sync, cb_head);
    WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == GP_IDLE);
    WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == GP_PASSED);
    unsigned long flags = arch_local_irq_save();
    if (rsp->gp_count) {
        // An updater entered meanwhile: readers stay off the fast path.
        WRITE_ONCE(rsp->gp_state, GP_PASSED);
        wake_up_all(&rsp->gp_wait);
    } else if (rsp->gp_state == GP_REPLAY) {
        // An exit came after the grace period began: one more.
        WRITE_ONCE(rsp->gp_state, GP_EXIT);
        rcu_sync_call(rsp);
    } else {
        WRITE_ONCE(rsp->gp_state, GP_IDLE);
    }
    arch_local_irq_restore(flags);
}

static void rcu_sync_call(rcu_sync *rsp) { call_rcu_hurry(&rsp->cb_head, rcu_sync_func); }

void rcu_sync_enter(rcu_sync *rsp)
{
    bool gp_passed = false;
    unsigned long flags = arch_local_irq_save();
    if (rsp->gp_state == GP_IDLE) {
        WARN_ON_ONCE(rsp->gp_count);
        WRITE_ONCE(rsp->gp_state, GP_ENTER);
        gp_passed = true;
    }
    rsp->gp_count++;
    arch_local_irq_restore(flags);
    if (gp_passed) {
        synchronize_rcu();
        rcu_sync_func(&rsp->cb_head);
        WARN_ON_ONCE(READ_ONCE(rsp->gp_state) < GP_PASSED);
        return;
    }
    wait_event(rsp->gp_wait, READ_ONCE(rsp->gp_state) >= GP_PASSED);
}

void rcu_sync_exit(rcu_sync *rsp)
{
    // An exit without an entry would leave the count at -1 and let the next entry's grace
    // period return readers to the fast path while that updater is inside: change nothing.
    if (WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == GP_IDLE) || WARN_ON_ONCE(READ_ONCE(rsp->gp_count) == 0))
        return;
    unsigned long flags = arch_local_irq_save();
    if (!--rsp->gp_count) {
        if (rsp->gp_state == GP_PASSED) {
            WRITE_ONCE(rsp->gp_state, GP_EXIT);
            rcu_sync_call(rsp);
        } else if (rsp->gp_state == GP_EXIT) {
            WRITE_ONCE(rsp->gp_state, GP_REPLAY);
        }
    }
    arch_local_irq_restore(flags);
}

void rcu_sync_dtor(rcu_sync *rsp)
{
    WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == GP_PASSED);
    unsigned long flags = arch_local_irq_save();
    WARN_ON_ONCE(rsp->gp_count);
    if (rsp->gp_state == GP_REPLAY)
        rsp->gp_state = GP_EXIT;
    int gp_state = rsp->gp_state;
    arch_local_irq_restore(flags);
    if (gp_state != GP_IDLE) {
        rcu_barrier();
        WARN_ON_ONCE(READ_ONCE(rsp->gp_state) != GP_IDLE);
    }
}

} // namespace vorel
