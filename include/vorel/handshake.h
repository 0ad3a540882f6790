// Handshake upcalls (net/handshake/): a kernel consumer hands a connected socket to a user-space
// agent through the "handshake" generic netlink family; the request layer keeps the requests
// (a per-namespace pending queue and a table keyed by the sock), the TLS layer is one request
// kind with its parameters, accept reply and completion, and the alert routines send and read
// TLS alert records on such a socket.
#pragma once

#include <uapi/vorel/handshake.h>
#include <uapi/vorel/socket.h>
#include <vorel/genetlink.h>
#include <vorel/key.h>
#include <vorel/list.h>
#include <vorel/rhashtable.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>

namespace vorel {

struct file;
struct msghdr;
struct net;
struct sock;
struct socket;
struct handshake_req;


// One request kind.
struct handshake_proto {
    int hp_handler_class;
    size_t hp_privsize;
    unsigned long hp_flags;
    int (*hp_accept)(handshake_req *req, genl_request *info, int fd);
    void (*hp_done)(handshake_req *req, int status, genl_request *info);
    void (*hp_destroy)(handshake_req *req);
};
using handshake_req_kind = handshake_proto;
// hp_flags: announce each new request by multicast.
constexpr unsigned HANDSHAKE_F_PROTO_NOTIFY = 0;

// hr_flags bits.
constexpr unsigned HANDSHAKE_F_REQ_COMPLETED = 0, HANDSHAKE_F_REQ_SESSION = 1;

struct handshake_req {
    list_head hr_list;
    rhash_head hr_rhash;
    unsigned long hr_flags;
    const handshake_proto *hr_proto;
    struct file *hr_file;
    sock *hr_sk;
    void (*hr_odestruct)(sock *sk);
    alignas(8) u8 hr_priv[];
};

// Per network namespace.
struct handshake_net {
    spinlock_t hn_lock;
    int hn_pending;
    int hn_pending_max;
    list_head hn_requests;
    unsigned long hn_flags;
};
// hn_flags bits.
constexpr unsigned HANDSHAKE_F_NET_DRAINING = 0;

handshake_req *handshake_req_alloc(const handshake_proto *proto, gfp_t flags);
void *handshake_req_private(handshake_req *req);
int handshake_req_submit(socket *sock, handshake_req *req, gfp_t flags);
bool handshake_req_cancel(sock *sk);
void handshake_complete(handshake_req *req, int status, genl_request *info);
handshake_req *handshake_req_hash_lookup(sock *sk);
handshake_req *handshake_req_next(handshake_net *hn, int klass);
bool remove_pending(handshake_net *hn, handshake_req *req);
void handshake_req_destroy(handshake_req *req);
void handshake_sk_destruct(sock *sk);
int handshake_req_hash_init();
void handshake_req_hash_destroy();
handshake_net *handshake_pernet(net *n);
int handshake_net_init(net *n);
// Fails the namespace's pending requests, oldest first, and lets no new one in.
void handshake_net_exit(net *n);

int handshake_genl_notify(net *n, const handshake_proto *proto, gfp_t flags);
void *handshake_genl_put(skbuff *msg, genl_request *info);
int handshake_nl_accept_doit(skbuff *skb, genl_request *info);
int handshake_nl_done_doit(skbuff *skb, genl_request *info);
extern genl_family handshake_nl_family;

int handshake_init();

// ---- TLS ---------------------------------------------------------------------------------------

constexpr unsigned TLS_MAX_KEYRINGS = 5;

using tls_done_func_t = void (*)(void *data, int status, key_serial_t peerid);

struct tls_handshake_args {
    socket *ta_sock;
    tls_done_func_t ta_done;
    void *ta_data;
    const char *ta_peername;
    unsigned int ta_timeout_ms;
    key_serial_t ta_keyring;
    key_serial_t ta_my_cert;
    key_serial_t ta_my_privkey;
    unsigned int ta_num_peerids;
    key_serial_t ta_my_peerids[TLS_MAX_KEYRINGS];
};
using tls_hello_params = tls_handshake_args;

int tls_client_hello_anon(const tls_handshake_args *args, gfp_t flags);
int tls_client_hello_x509(const tls_handshake_args *args, gfp_t flags);
int tls_client_hello_psk(const tls_handshake_args *args, gfp_t flags);
int tls_server_hello_x509(const tls_handshake_args *args, gfp_t flags);
int tls_server_hello_psk(const tls_handshake_args *args, gfp_t flags);
bool tls_handshake_cancel(sock *sk);
void tls_handshake_close(socket *sock);

int tls_alert_send(socket *sock, u8 level, u8 description);
u8 tls_get_record_type(const sock *sk, const cmsghdr *cmsg);
void tls_alert_recv(const sock *sk, const msghdr *msg, u8 *level, u8 *description);

} // namespace vorel
