// rcu_sync: lets readers use a fast path except while an updater is active.  Entering waits for
// one RCU grace period, after which every reader sees the updater; the readers return to the
// fast path one grace period after the last updater left.
#pragma once

#include <vorel/rcupdate.h>
#include <vorel/wait.h>

namespace vorel {

enum : int { GP_IDLE = 0, GP_ENTER = 1, GP_PASSED = 2, GP_EXIT = 3, GP_REPLAY = 4 };

struct rcu_sync {
    int gp_state;
    int gp_count;
    wait_queue_head gp_wait;
    rcu_head cb_head;
};

void rcu_sync_init(rcu_sync *rsp);
void rcu_sync_enter(rcu_sync *rsp);
void rcu_sync_exit(rcu_sync *rsp);
void rcu_sync_dtor(rcu_sync *rsp);
// Whether readers may use their fast path (no updater active or pending).
inline bool rcu_sync_is_idle(rcu_sync *rsp) { return !READ_ONCE(rsp->gp_state); }

} // namespace vorel
