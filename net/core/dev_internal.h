// What the device core's receive, polling and transmit files share among themselves.
#pragma once

#include <vorel/netdev_queues.h>

namespace vorel {

// Puts napi on q's poll list (or wakes its thread) with interrupts off.
void ____napi_schedule(cpu_net_queues *q, napi_struct *napi);
// The receive core for one packet inside an RCU read section.
int __netif_receive_skb(skbuff *skb);
// Start-up: the backlog threads when booted with "thread_backlog_napi".
int backlog_threads_start();

// Core tunables (net/core/sysctl_net_core.cpp).
extern int netdev_max_backlog, netdev_tstamp_prequeue, netdev_budget, netdev_budget_usecs, gro_normal_batch;

} // namespace vorel
