// Receive timestamps and the other receive control messages built from a packet,
// SIOCGSTAMP's back end and the transmit-timestamp flags of a send
// (net/core/sock_ts.cpp).
#pragma once

#include <vorel/sock.h>

namespace vorel {

// The transmit flags a send asks for.
constexpr u8 SKBTX_HW_TSTAMP = 0x01, SKBTX_SW_TSTAMP = 0x02, SKBTX_COMPLETION_TSTAMP = 0x08,
             SKBTX_SCHED_TSTAMP = 0x40;
constexpr int SCM_TIMESTAMPING_PKTINFO = 58, SCM_TIMESTAMPING_OPT_STATS = 54;

void sock_write_timestamp(sock *sk, s64 kt);
void __sock_recv_timestamp(msghdr *msg, sock *sk, skbuff *skb);
void __sock_recv_wifi_status(msghdr *msg, sock *sk, skbuff *skb);
// The timestamps and the Wi-Fi status a packet gives its reader.
void sock_recv_timestamp_and_status(msghdr *msg, sock *sk, skbuff *skb);
void __sock_recv_cmsgs(msghdr *msg, sock *sk, skbuff *skb);
inline void sock_recv_cmsgs(msghdr *msg, sock *sk, skbuff *skb) { __sock_recv_cmsgs(msg, sk, skb); }
// Takes the first packet of the error queue: its data (MSG_TRUNC when longer than len), its
// stamps and a (level, type) message with its extended error; the bytes copied, -EAGAIN when
// the queue is empty, or the copy's error.
int sock_recv_errqueue(sock *sk, msghdr *msg, int len, int level, int type);
void __sock_tx_timestamp(u32 tsflags, u8 *tx_flags);
int sock_gettstamp(socket *sock, void *userstamp, bool timeval, bool time32);

} // namespace vorel
