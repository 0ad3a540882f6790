// TCP as the rest of IPv4 sees it: its transport record, the global established-connection
// tables and the orphan count.
#pragma once

#include <vorel/atomic.h>
#include <vorel/refcount.h>
#include <vorel/sock.h>
#include <vorel/types.h>

namespace vorel {

// The hash tables of TCP socks: the established chains and their mask (a power of two less
// one); no chains means no table.
struct inet_hash_tables {
    void *ehash;
    unsigned int ehash_mask;
};

// A namespace's time-wait bookkeeping: one reference of its own and one a time-wait sock.
struct timewait_row {
    refcount_t tw_refcount;
};

// The tables of the initial namespace, shared by every namespace without its own.
extern inet_hash_tables tcp_global_tables;

extern proto tcp_prot;
extern atomic_long_t tcp_memory_allocated; // pages
extern atomic_t tcp_sockets_allocated;
// TCP socks no process holds any more, over all namespaces.
int tcp_orphan_count_sum();

} // namespace vorel
