// The IPv4 side of network devices that the device core asks for.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct net;
struct net_device;

// Appends the device's IPv4 interface records (size bytes each, at most 32) to the user buffer
// buf of len bytes, or only counts them when buf is null: the bytes used, or -EFAULT.  RTNL held.
int inet_gifconf(net_device *dev, char *buf, int len, int size);

// The namespace's "all" forwarding setting (nonzero: IPv4 packets are forwarded on every
// interface).
int ipv4_devconf_all_forwarding(const net *n);

} // namespace vorel
