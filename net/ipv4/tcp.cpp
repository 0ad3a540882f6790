// The TCP core: protocol-wide state.
#include <vorel/tcp.h>

namespace vorel {

constinit inet_hash_tables tcp_global_tables = {};
constinit atomic_long_t tcp_charged_pages = {};
constinit atomic_t tcp_socket_count = {};
constinit unsigned long tcp_pressure_start = 0;
constinit long tcp_orphan_counter = 0;
constinit long tcp_orphan_sample = 0;
constinit unsigned long thash_entries = 0;

int tcp_orphan_count_sum()
{
    long total = READ_ONCE(tcp_orphan_counter);
    return total > 0 ? int(total) : 0;
}

} // namespace vorel
