// TCP over IPv4: the transport record, the global tables and the orphan count.  No TCP sock
// exists yet, so the record is not registered (it counts no sock in use), the tables have no
// chains and every count is zero.
#include <vorel/netns_ipv4.h>
#include <vorel/tcp.h>

namespace vorel {

constinit inet_hash_tables tcp_global_tables = {};
constinit atomic_long_t tcp_memory_allocated = {};
constinit atomic_t tcp_sockets_allocated = {};
static constinit atomic_t tcp_orphan_count = {};

constinit proto tcp_prot = {
    .inuse_idx = PROTO_INUSE_NR,
    .memory_allocated = &tcp_memory_allocated,
    .sockets_allocated = &tcp_sockets_allocated,
    .sysctl_mem = sysctl_tcp_mem,
    .name = "TCP",
};

int tcp_orphan_count_sum()
{
    int total = atomic_read(&tcp_orphan_count);
    return total > 0 ? total : 0;
}

} // namespace vorel
