// The network benches' device: the packet core started and one device registered and up.
#pragma once

#include <vorel/types.h>

namespace vorel {
struct net_device;
}

// Boots the bench's memory, starts the socket-buffer cache and the device layer, then allocates
// a one-queue device named by name with setup, registers it in the initial namespace and marks
// it up (its queueing disciplines activated when activate is set).  A failure ends the process
// with "bench: BENCH: why".
vorel::net_device *bench_netdev_up(const char *bench, const char *name, void (*setup)(vorel::net_device *),
                                   bool activate);

// Starts what the IPv4 stack needs as the start-up does (the driver core's roots, the "net"
// sysctls, the socket layer, netlink, the device core and the inet family), once per process.
void bench_inet_up(const char *bench);
// A one-queue device named by name with setup, registered in the initial namespace, opened, and
// given the IPv4 address local/plen (network order) with its prefix route.
vorel::net_device *bench_inet_dev_up(const char *bench, const char *name, void (*setup)(vorel::net_device *),
                                     vorel::u32 local, unsigned int plen);
