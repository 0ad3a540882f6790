// The records of RCU's callback lists, which sleepable RCU domains embed too: a plain queue,
// and the segmented list whose four segments hold callbacks ready to run, waiting for the
// current grace period, waiting for the next, and not yet assigned one.
#pragma once

#include <vorel/rcupdate.h>
#include <vorel/types.h>

namespace vorel {

struct rcu_cblist {
    rcu_head *head;
    rcu_head **tail;
    long len;
};

constexpr int RCU_DONE_TAIL = 0;
constexpr int RCU_WAIT_TAIL = 1;
constexpr int RCU_NEXT_READY_TAIL = 2;
constexpr int RCU_NEXT_TAIL = 3;
constexpr int RCU_CBLIST_NSEGS = 4;

constexpr u8 SEGCBLIST_ENABLED = 1u << 0;

struct rcu_segcblist {
    rcu_head *head;
    rcu_head **tails[RCU_CBLIST_NSEGS];
    unsigned long gp_seq[RCU_CBLIST_NSEGS];
    long len;
    long seglen[RCU_CBLIST_NSEGS];
    u8 flags;
};

} // namespace vorel
