// TCP Fast Open (net/ipv4/tcp_fastopen.cpp): the cookie keys of a namespace and of a listener,
// cookie generation and checking, the listener's bounded queue of Fast Open requests, the child
// created from a SYN with data, the client's decisions (cookie use, deferred connect) and the
// guard that turns active Fast Open off for a while when SYNs with data seem to be dropped.
#pragma once

#include <vorel/atomic.h>
#include <vorel/rcupdate.h>
#include <vorel/siphash.h>
#include <uapi/vorel/socket.h>
#include <vorel/tcp_skb.h>
#include <vorel/types.h>

namespace vorel {

struct dst_entry;
struct net;
struct request_sock;
struct skbuff;
struct sock;

// Bits of "tcp_fastopen".
constexpr int TFO_CLIENT_ENABLE = 0x1, TFO_SERVER_ENABLE = 0x2, TFO_CLIENT_NO_COOKIE = 0x4,
              TFO_SERVER_COOKIE_NOT_REQD = 0x200, TFO_SERVER_WO_SOCKOPT1 = 0x400;

// Keys are 16 bytes; a context holds the primary and at most one backup.
constexpr unsigned int TCP_FASTOPEN_KEY_LENGTH = 16, TCP_FASTOPEN_KEY_MAX = 2;
constexpr unsigned int TCP_FASTOPEN_KEY_BUF_LENGTH = TCP_FASTOPEN_KEY_LENGTH * TCP_FASTOPEN_KEY_MAX;
// The cookies this system issues.
constexpr unsigned int TCP_FASTOPEN_COOKIE_SIZE = 8;
// How long a reset Fast Open request keeps counting against the listener's limit (jiffies).
constexpr unsigned long TCP_FASTOPEN_RST_HOLD = 60 * 1000;
// The largest power of two of the black-hole back-off.
constexpr int TCP_FASTOPEN_BLACKHOLE_MAX_SHIFT = 6;

// One key context: up to two keys (each as SipHash's two 64-bit words), the count, RCU.
struct tcp_fastopen_context {
    siphash_key_t key[TCP_FASTOPEN_KEY_MAX];
    int num;
    rcu_head rcu;
};

// ---- keys ----------------------------------------------------------------------------------------

// Installs new keys for the listener sk (or the namespace when sk is null): primary (16 bytes)
// and backup (16 bytes or null).  0, or -ENOMEM leaving the old keys in place.
int tcp_fastopen_reset_cipher(net *net, sock *sk, const void *primary_key, const void *backup_key);
// Copies the keys of sk (or of the namespace) into key (32 bytes), in the byte order they were
// given; returns the number of keys copied (0 when none).
int tcp_fastopen_get_cipher(net *net, sock *sk, u8 *key);
// Gives the namespace a random key the first time one is needed.
void tcp_fastopen_init_key_once(net *net);
// Releases the listener's keys (socket destruction) and the namespace's keys (namespace exit).
void tcp_fastopen_destroy_cipher(sock *sk);
void tcp_fastopen_ctx_destroy(net *net);
void tcp_fastopen_ctx_free(rcu_head *head);
// The key context a listener uses: its own, else the namespace's (null when neither; under RCU).
tcp_fastopen_context *tcp_fastopen_get_ctx(const sock *sk);
// The 8-byte cookie of a SYN's addresses under one key (false for families without cookies).
bool __tcp_fastopen_cookie_gen_cipher(request_sock *req, const skbuff *syn, const siphash_key_t *key,
                                      tcp_fastopen_cookie *foc);

// ---- the listener's Fast Open queue ----------------------------------------------------------------

// Sets the listener's queue limit (TCP_FASTOPEN, listen with the no-option server bit):
// backlog requests, 0 turning Fast Open off on this listener.
void fastopen_queue_tune(sock *sk, int backlog);

// ---- server ----------------------------------------------------------------------------------------

// Called by tcp_conn_request with the SYN's parsed cookie: a locked child socket made from the SYN
// with data, or null (foc then holds the cookie to return in the SYN-ACK, length -1 for none).
sock *tcp_try_fastopen(sock *sk, skbuff *skb, request_sock *req, tcp_fastopen_cookie *foc, const dst_entry *dst);
// Queues the data of a SYN (or a SYN-ACK) on sk.
void tcp_fastopen_add_skb(sock *sk, skbuff *skb);
// Takes the request of a Fast Open child off its listener's queue; a reset keeps it counted 60 s.
void reqsk_fastopen_remove(sock *sk, request_sock *req, bool reset);
// The child's handshake completed (SYN_RECV or FIN_WAIT1 left).
void tcp_rcv_synrecv_state_fastopen(sock *sk);

// ---- client ----------------------------------------------------------------------------------------

// Whether the SYN may carry data: the cached MSS and cookie (length -1 when none is needed).
bool tcp_fastopen_cookie_check(sock *sk, u16 *mss, tcp_fastopen_cookie *cookie);
// From the family connect with TCP_FASTOPEN_CONNECT: true when the SYN is deferred to the first
// write; false otherwise (a cookie request is prepared; *err = -ENOBUFS on allocation failure).
bool tcp_fastopen_defer_connect(sock *sk, int *err);
// Whether no cookie is needed: the namespace bit flag, the socket's bit, or the route metric.
bool tcp_fastopen_no_cookie(const sock *sk, const dst_entry *dst, int flag);
// The SYN-ACK of a Fast Open (or SYN-data) SYN in SYN_SENT: caches what it taught and
// retransmits unacknowledged SYN data; true when the caller must not send its own ACK.
bool tcp_rcv_fastopen_synack(sock *sk, skbuff *synack, tcp_fastopen_cookie *cookie);

// ---- the black-hole guard ----------------------------------------------------------------------------

void tcp_fastopen_active_disable(sock *sk);
bool tcp_fastopen_active_should_disable(sock *sk);
// On close and disconnect of a socket whose SYN used Fast Open.
void tcp_fastopen_active_disable_ofo_check(sock *sk);
// From the retransmission timer: true when active Fast Open was turned off.
bool tcp_fastopen_active_detect_blackhole(sock *sk, bool expired);

// ---- "tcp_fastopen_key" ------------------------------------------------------------------------------

// The setting's text: "%08x-%08x-%08x-%08x[,%08x-%08x-%08x-%08x]" (74 bytes with the NUL).
constexpr unsigned int TCP_FASTOPEN_KEY_TEXT_MAX = 74;
// Formats the namespace's keys (one all-zero key when none) into buf; returns the length.
int tcp_fastopen_key_format(net *net, char *buf, size_t size);
// Parses and installs one or two keys; -EINVAL (keys unchanged) for anything malformed.
int tcp_fastopen_key_parse_set(net *net, const char *text);

} // namespace vorel
