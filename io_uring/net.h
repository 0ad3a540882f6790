// The socket requests' records (net.cpp, notif.cpp): the send/receive operation area, the
// message-header record from the ring's message cache, and the notification request of
// zero-copy sends.
#pragma once

#include "rsrc.h"

#include <vorel/net.h>
#include <vorel/skbuff_zc.h>

namespace vorel {

struct io_buffer_group;

// Operation flags (the SQE's I/O priority field) and the internal bits kept beside them.
constexpr u16 IORING_RECVSEND_POLL_FIRST = 0x1;
constexpr u16 IORING_RECV_MULTISHOT = 0x2;
constexpr u16 IORING_RECVSEND_FIXED_BUF = 0x4;
constexpr u16 IORING_SEND_ZC_REPORT_USAGE = 0x8;
constexpr u16 IORING_RECVSEND_BUNDLE = 0x10;
constexpr u16 IORING_SEND_VECTORIZED = 0x20;
constexpr u16 IORING_RECV_RETRY = 0x8000;
constexpr u16 IORING_RECV_PARTIAL_MAP = 0x4000;
constexpr u16 IORING_RECV_MSHOT_CAP = 0x2000;
constexpr u16 IORING_RECV_MSHOT_LIM = 0x1000;
constexpr u16 IORING_RECV_MSHOT_DONE = 0x800;

// The send/receive operation area of a request.
struct io_sr_msg {
    union {
        user_msghdr *umsg;
        void *buf;
    };
    int len;
    u32 done_io;
    u32 msg_flags;
    u32 nr_multishot_loops;
    u16 flags;
    u16 buf_group;
    u32 mshot_len;
    u32 mshot_total_len;
    void *msg_control;
    io_request *notif;
    u32 nr_iovs; // registered vectors, imported when the request runs
};
static_assert(sizeof(io_sr_msg) <= sizeof(io_cmd_data));

// The message-header record: the vector cache, an inline vector, the program's name and
// control lengths (multishot RECVMSG), the payload room, the program's address pointer, the
// kernel message and the address buffer.
struct io_async_msghdr {
    io_vec vec;
    iovec fast_iov;
    int namelen;
    u32 controllen;
    u32 payloadlen;
    sockaddr *uaddr;
    msghdr msg;
    sockaddr_storage addr;
};
static_assert(sizeof(io_async_msghdr) <= 232);

// The header at the start of each buffer of a multishot RECVMSG.
struct io_uring_recvmsg_out {
    u32 namelen;
    u32 controllen;
    u32 payloadlen;
    u32 flags;
};
static_assert(sizeof(io_uring_recvmsg_out) == 16);

// ---- notif.cpp ----
// The notification record, in the notification request's operation area.
struct io_notif_data {
    zc_completion uarg;
    bool zc_report;
    bool zc_used;
    bool zc_copied;
    unsigned long account_pages;
    io_notif_data *next; // the notification linked after this one
    io_notif_data *head; // the head of the chain (itself when alone)
};
static_assert(sizeof(io_notif_data) <= sizeof(io_cmd_data));

constexpr u32 IORING_NOTIF_USAGE_ZC_COPIED = 0x80000000u;

inline io_notif_data *io_notif_to_data(io_request *notif) { return reinterpret_cast<io_notif_data *>(&notif->cmd); }
inline io_request *io_notif_from_data(io_notif_data *nd)
{
    return reinterpret_cast<io_request *>(reinterpret_cast<char *>(nd) - offsetof(io_request, cmd));
}

io_request *io_alloc_notif(io_ring_ctx *ctx);
void io_tx_ubuf_complete(skbuff *skb, zc_completion *uarg, bool success);
int io_link_skb(skbuff *skb, zc_completion *uarg);
void io_notif_tw_complete(io_request *notif, bool cancel);
// Drops the sender's reference of the notification (its CQE follows when the last goes).
inline void io_notif_flush(io_request *notif) { io_tx_ubuf_complete(nullptr, &io_notif_to_data(notif)->uarg, true); }
// Charges the pages of a send to the ring's accounting user, recorded in the notification.
int io_notif_account_mem(io_request *notif, unsigned len);
int io_sg_from_iter(skbuff *skb, iov_iter *from, size_t length);
int io_sg_from_iter_iovec(skbuff *skb, iov_iter *from, size_t length);

} // namespace vorel
