// The device layer's per-processor queues: what the receive softirq polls, the backlog that
// netif_rx fills, and the transmit side's lists.  One processor, so one record; its transmit
// members are changed only with interrupts off (the two lists) or with bottom halves off (the
// nesting depth and the more-follows hint).
#pragma once

#include <vorel/atomic.h>
#include <vorel/list.h>
#include <vorel/netdevice.h>
#include <vorel/skbuff.h>

namespace vorel {

struct qdisc;

struct cpu_net_queues {
    // ---- receive --------------------------------------------------------------------------
    list_head rx_poll_list;        // polling contexts scheduled for the receive softirq
    skbuff_queue rx_process_queue; // packets the backlog poll is delivering
    u32 packets_processed;         // packets that entered the receive core
    u32 budget_squeezes;           // receive softirq runs cut short
    u8 in_rx_action;               // the receive softirq handler is running
    u8 in_napi_thread;             // a polling thread is polling
    skbuff_queue rx_input_queue;   // the backlog
    napi_struct backlog_napi;      // drains the backlog (process_backlog)
    atomic_t backlog_drops;        // packets the full backlog refused
    u32 defer_kick_pending;

    // ---- transmit -------------------------------------------------------------------------
    qdisc *tx_sched_list;   // qdiscs waiting for the transmit softirq, through next_sched
    qdisc **tx_sched_tail;  // the last link of that list (null: the list is empty)
    skbuff *tx_free_list;   // packets the transmit softirq frees, through next
    u16 xmit_depth;         // nesting of direct transmissions
    u8 xmit_more;           // more packets of the list being sent follow this one
};

// This processor's record.
extern cpu_net_queues net_queues;
inline cpu_net_queues *this_cpu_net_queues() { return &net_queues; }

// Start-up: the backlog of each processor (net_dev_init).
void backlog_init(cpu_net_queues *q);

} // namespace vorel
