// UDP over IPv4: the transport record and the global table.  No UDP sock exists yet, so the
// record is not registered (it counts no sock in use), the table has no buckets and no memory
// is charged.
#include <vorel/netns_ipv4.h>
#include <vorel/udp.h>

namespace vorel {

constinit struct udp_table udp_global_table = {};
constinit atomic_long_t udp_memory_allocated = {};

constinit proto udp_prot = {
    .inuse_idx = PROTO_INUSE_NR,
    .memory_allocated = &udp_memory_allocated,
    .sysctl_mem = sysctl_udp_mem,
    .name = "UDP",
};

} // namespace vorel
