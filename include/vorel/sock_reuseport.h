// Port reuse groups: socks that bound the same address and port with the port-reuse option,
// among which the transport picks one per incoming connection request or datagram, by an
// attached selection program or by the packet's flow hash (net/core/sock_reuseport.cpp).
#pragma once

#include <vorel/rcupdate.h>
#include <vorel/types.h>

namespace vorel {

struct bpf_prog;
struct skbuff;
struct sock;

struct reuseport_group {
    rcu_head rcu;
    u16 capacity;        // slots
    u16 listener_count;  // live members, in slots 0 .. listener_count - 1
    u16 closed_count;    // closed members, in the last closed_count slots
    u16 cpu_bound_count; // members with an incoming processor set
    u32 syn_overflow_stamp;
    u32 group_id;
    u8 any_address : 1;
    u8 has_connected : 1;
    bpf_prog *program;
    sock *socks[];
};

constexpr u16 REUSEPORT_INITIAL_SLOTS = 128;
constexpr u32 REUSEPORT_MAX_SLOTS = 32768;
// The attach type of reuse-port programs that may also migrate requests.
constexpr u32 BPF_SK_REUSEPORT_SELECT_OR_MIGRATE = 40;

// The group a sock belongs to, or none.
reuseport_group *sk_reuseport_group(const sock *sk);

int reuseport_alloc(sock *sk, bool any_address);
int reuseport_add_sock(sock *sk, sock *sk2, bool any_address);
void reuseport_detach_sock(sock *sk);
void reuseport_stop_listen_sock(sock *sk);
sock *reuseport_select_sock(sock *sk, u32 hash, skbuff *skb, int hdr_len);
sock *reuseport_migrate_sock(sock *sk, sock *migrating_sk, skbuff *skb);
int reuseport_attach_prog(sock *sk, bpf_prog *prog);
int reuseport_detach_prog(sock *sk);
void reuseport_has_conns_set(sock *sk);
void reuseport_update_incoming_cpu(sock *sk, int cpu);

} // namespace vorel
