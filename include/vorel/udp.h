// UDP as the rest of IPv4 sees it: its transport record and the global socket table.
#pragma once

#include <vorel/atomic.h>
#include <vorel/sock.h>
#include <vorel/types.h>

namespace vorel {

// The table of bound UDP socks: its buckets and their mask (a power of two less one); no
// buckets means no table.
struct udp_table {
    void *hash;
    unsigned int mask;
};

// The table of the initial namespace, shared by every namespace without its own.
extern struct udp_table udp_global_table;

extern proto udp_prot;
extern atomic_long_t udp_memory_allocated; // pages

} // namespace vorel

namespace vorel {

// Undoes a datagram connect (the sock's lock held): no peer, no bound device, the addresses
// and port kept only where the user fixed them; 0.
int __udp_disconnect(sock *sk, int flags);

} // namespace vorel
