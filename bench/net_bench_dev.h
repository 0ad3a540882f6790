// The network benches' device: the packet core started and one device registered and up.
#pragma once

namespace vorel {
struct net_device;
}

// Boots the bench's memory, starts the socket-buffer cache and the device layer, then allocates
// a one-queue device named by name with setup, registers it in the initial namespace and marks
// it up (its queueing disciplines activated when activate is set).  A failure ends the process
// with "bench: BENCH: why".
vorel::net_device *bench_netdev_up(const char *bench, const char *name, void (*setup)(vorel::net_device *),
                                   bool activate);
