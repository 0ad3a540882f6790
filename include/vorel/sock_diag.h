// Socket diagnostics: the handlers socket families register for netlink protocol 4, the
// destroy notifications, and the socket cookie, a 64-bit identity unique for the life of the
// system (net/core/sock_diag.cpp).
#pragma once

#include <uapi/vorel/netlink.h>
#include <uapi/vorel/sock_diag.h>
#include <vorel/types.h>

namespace vorel {

struct module;
struct skbuff;
struct sock;

struct sock_diag_handler {
    module *owner;
    u8 family;
    int (*dump)(skbuff *skb, nlmsghdr *nlh);
    int (*get_info)(skbuff *skb, sock *sk);
    int (*destroy)(skbuff *skb, nlmsghdr *nlh);
};

struct sock_diag_inet_compat {
    module *owner;
    int (*fn)(skbuff *skb, nlmsghdr *nlh);
};

// A cookie of two of these words matches every sock.
constexpr u32 INET_DIAG_NOCOOKIE = ~0u;

int sock_diag_register(const sock_diag_handler *h);
void sock_diag_unregister(const sock_diag_handler *h);
void sock_diag_register_inet_compat(const sock_diag_inet_compat *ptr);
void sock_diag_unregister_inet_compat(const sock_diag_inet_compat *ptr);

// The sock's cookie, drawn on first use: never 0, the same for every later call.
u64 __sock_gen_cookie(sock *sk);
u64 sock_gen_cookie(sock *sk);
// 0 when cookie (low word first) is the sock's or {~0, ~0}; else -ESTALE.
int sock_diag_check_cookie(sock *sk, const u32 *cookie);
void sock_diag_save_cookie(sock *sk, u32 *cookie);
int sock_diag_put_meminfo(sock *sk, skbuff *skb, int attrtype);
// The sock's classic filter program as it was attached (an empty attribute without the right):
// 0 or -EMSGSIZE.
int sock_diag_put_filterinfo(bool may_report_filterinfo, sock *sk, skbuff *skb, int attrtype);
// CAP_NET_ADMIN in the sock's namespace, then its protocol's destroy operation.
int sock_diag_destroy(sock *sk, int err);
// Queues the destroy notification of a sock with listeners; the sock is destructed after it.
void sock_diag_broadcast_destroy(sock *sk);
int sock_diag_init();

} // namespace vorel
