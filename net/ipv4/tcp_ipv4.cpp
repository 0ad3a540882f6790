// TCP over IPv4: the transport record and the global tables.
#include <vorel/netns_ipv4.h>
#include <vorel/tcp.h>

namespace vorel {

constinit proto tcp_prot = {
    .inuse_idx = PROTO_INUSE_NR,
    .memory_allocated = &tcp_charged_pages,
    .sockets_allocated = &tcp_socket_count,
    .sysctl_mem = sysctl_tcp_mem,
    .name = "TCP",
};

} // namespace vorel
