// The device layer's per-processor queues: what the receive softirq polls, the backlog that
// netif_rx fills, and the transmit side's lists.  One processor, so one record.
#pragma once

#include <vorel/atomic.h>
#include <vorel/list.h>
#include <vorel/netdevice.h>
#include <vorel/skbuff.h>

namespace vorel {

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
};

// This processor's record.
extern cpu_net_queues net_queues;

// Start-up: the backlog of each processor (net_dev_init).
void backlog_init(cpu_net_queues *q);

} // namespace vorel
