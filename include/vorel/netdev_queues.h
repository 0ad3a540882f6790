// The device layer's per-processor queues.  This system has one processor, so there is one
// record; its transmit members are changed only with interrupts off (the two lists) or with
// bottom halves off (the nesting depth and the more-follows hint).
#pragma once

#include <vorel/types.h>

namespace vorel {

struct qdisc;
struct skbuff;

struct cpu_net_queues {
    // ---- transmit ----
    qdisc *tx_sched_list;   // qdiscs waiting for the transmit softirq, through next_sched
    qdisc **tx_sched_tail;  // the last link of that list (null: the list is empty)
    skbuff *tx_free_list;   // packets the transmit softirq frees, through next
    u16 xmit_depth;         // nesting of direct transmissions
    u8 xmit_more;           // more packets of the list being sent follow this one
};

inline constinit cpu_net_queues net_queues = {};
inline cpu_net_queues *this_cpu_net_queues() { return &net_queues; }

} // namespace vorel
