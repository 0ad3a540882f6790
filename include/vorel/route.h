// IPv4 routing of packets: the route cache's generation (net/ipv4/route.cpp).
#pragma once

#include <vorel/atomic.h>
#include <vorel/net_namespace.h>

namespace vorel {

// Invalidates every cached IPv4 route of the namespace at once (a new route generation).
void rt_cache_flush(net *net);
// The namespace's current route generation.
inline int rt_genid_ipv4(const net *net) { return atomic_read(&net->ipv4.rt_genid); }

} // namespace vorel
