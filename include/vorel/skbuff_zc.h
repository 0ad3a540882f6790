// What a sending socket hears back through its error queue: zero-copy send completions (a
// packet's fragments point at the sender's pages, and a record numbering the sends tells the
// sender when those pages may be reused) and transmit timestamps, with the error-queue
// operations both share (net/core/skbuff_zc.cpp).  Also the ways of consuming a packet's
// data without making it linear: the block-by-block reader and text search over it,
// scatter-gather lists, pushing it into another socket, appending pages from an iterator, and
// the debugging dump (net/core/skb_seq.cpp).
#pragma once

#include <uapi/vorel/errqueue.h>
#include <vorel/skbuff.h>

namespace vorel {

struct msghdr;
struct iov_iter;
struct scatterlist;
struct uid_cache;

// ---- zero-copy completion records ---------------------------------------------------------

struct zc_completion_ops {
    // The last reference is gone (skb: the packet that held it, or none).
    void (*complete)(skbuff *skb, zc_completion *record, bool success);
    // Ties a packet to the record itself (records that manage their packets); 0 or an error.
    int (*link_skb)(skbuff *skb, zc_completion *record);
};

struct zc_completion {
    const zc_completion_ops *ops;
    refcount_t refcnt;
    u8 flags; // the SKBFL_* bits a packet tied to the record takes
};

// The pages of zero-copy sends charged to their user's locked-memory count.
struct pinned_page_charge {
    uid_cache *user;
    unsigned int num_pg;
};

// The socket form of the record, kept in the control buffer of its notification packet.
struct zc_completion_msg {
    zc_completion ubuf;
    u32 first_id; // send number of the first send covered
    u16 count;    // sends covered
    u16 zerocopy : 1; // every page went out without being copied
    u32 bytes;
    pinned_page_charge charge;
};

static_assert(sizeof(zc_completion_msg) <= 44, "the record fits the control buffer");

constexpr u8 SKBFL_ALL_ZEROCOPY = SKBFL_ZEROCOPY_ENABLE | SKBFL_SHARED_FRAG | SKBFL_PURE_ZEROCOPY |
                                  SKBFL_DONT_ORPHAN | SKBFL_MANAGED_FRAG_REFS;
// The flags of the socket form: enabled, shared fragment, do not orphan.
constexpr u8 SKBFL_MSG_ZEROCOPY = SKBFL_ZEROCOPY_ENABLE | SKBFL_SHARED_FRAG | SKBFL_DONT_ORPHAN;
// Bytes one record may cover, and sends.
constexpr u32 ZC_RECORD_MAX_BYTES = 524288;
constexpr u16 ZC_RECORD_MAX_SENDS = 65534;

extern const zc_completion_ops msg_zerocopy_ubuf_ops;

inline zc_completion_msg *uarg_to_msgzc(zc_completion *record) { return reinterpret_cast<zc_completion_msg *>(record); }
inline skbuff *skb_from_uarg(zc_completion_msg *m)
{
    return reinterpret_cast<skbuff *>(reinterpret_cast<char *>(m) - __builtin_offsetof(skbuff, cb));
}

// The record a packet is tied to (none without the enabled flag; the pointer may carry the
// no-record mark in its low bit).
inline zc_completion *skb_zcopy(const skbuff *skb)
{
    return skb && (skb_shinfo(skb)->zc_flags & SKBFL_ZEROCOPY_ENABLE) ? skb_shinfo(skb)->destructor_arg : nullptr;
}
inline bool skb_zcopy_is_nouarg(const skbuff *skb)
{
    return reinterpret_cast<unsigned long>(skb_shinfo(skb)->destructor_arg) & 1;
}
inline zc_completion *skb_uarg(const skbuff *skb) { return skb_shinfo(skb)->destructor_arg; }
inline bool skb_zcopy_managed(const skbuff *skb) { return skb_shinfo(skb)->zc_flags & SKBFL_MANAGED_FRAG_REFS; }
inline void net_zcopy_get(zc_completion *record) { refcount_inc(&record->refcnt); }
// Drops the sender's reference (the send path's own, taken at allocation or extension).
inline void net_zcopy_put(zc_completion *record)
{
    if (record)
        record->ops->complete(nullptr, record, true);
}

zc_completion *msg_zerocopy_realloc(sock *sk, size_t size, zc_completion *record, bool devmem);
void msg_zerocopy_complete(skbuff *skb, zc_completion *record, bool success);
void msg_zerocopy_put_abort(zc_completion *record, bool have_ref);
int skb_zerocopy_iter_stream(sock *sk, skbuff *skb, msghdr *msg, int len, zc_completion *record, void *binding);
void skb_zcopy_set(skbuff *skb, zc_completion *record);
// Ties a packet to no record: its fragments are shared but nobody waits for them.
void skb_zcopy_set_nouarg(skbuff *skb, void *val);
void skb_zcopy_clear(skbuff *skb, bool success);
int skb_zerocopy_clone(skbuff *nskb, skbuff *orig, gfp_t gfp);
int skb_orphan_frags(skbuff *skb, gfp_t gfp);
// For packets going to a receiver: any record's fragments are copied.
int skb_orphan_frags_rx(skbuff *skb, gfp_t gfp);
int skb_copy_ubufs(skbuff *skb, gfp_t gfp);
void skb_zcopy_downgrade_managed(skbuff *skb);
int skb_zerocopy_headlen(const skbuff *skb);
int mm_account_pinned_pages(pinned_page_charge *charge, size_t size);
void mm_unaccount_pinned_pages(pinned_page_charge *charge);

// ---- the error queue --------------------------------------------------------------------

// The notification in the control buffer of an error-queue packet: the network layer's
// control block (its first word the interface index; the whole IPv4 block fits), the
// extended error, where the offending address sits in the data, its port, and whether
// statistics are attached.
struct sock_exterr_skb {
    struct {
        s32 iif;
        u32 opt[5];
    } header;
    sock_extended_err ee;
    u16 addr_offset;
    be16 port;
    u8 opt_stats : 1;
};
// Error-queue packets never carry the socket layer's drop count, so the record may use the
// control buffer's last word.
static_assert(sizeof(sock_exterr_skb) <= sizeof(skbuff::cb));
inline sock_exterr_skb *SKB_EXT_ERR(skbuff *skb) { return reinterpret_cast<sock_exterr_skb *>(skb->cb); }

constexpr u8 PACKET_OUTGOING = 4;

int sock_queue_err_skb(sock *sk, skbuff *skb);
skbuff *sock_dequeue_err_skb(sock *sk);
// Frees every packet but the zero-copy and timestamp notifications.
void skb_errqueue_purge(skbuff_queue *list);
void sock_rmem_free(skbuff *skb);
// A packet sitting on an error queue: outgoing and owned with the error-queue destructor.
inline bool skb_is_err_queue(const skbuff *skb)
{
    return skb->pkttype == PACKET_OUTGOING && skb->destructor == sock_rmem_free;
}

// ---- transmit timestamps ----------------------------------------------------------------

// Transmit flags beyond the requests of sock_ts.h: a hardware stamp is on its way, and a stamp
// for an attached program.
constexpr u8 SKBTX_IN_PROGRESS = 0x04, SKBTX_BPF = 0x80;
constexpr u8 SKBTX_ANY_TSTAMP = 0x01 | 0x02 | 0x08 | 0x40 | SKBTX_BPF;

// hwtstamp: a hardware stamp in nanoseconds, or null.
void __skb_tstamp_tx(skbuff *orig, const skbuff *ack_skb, const s64 *hwtstamp, sock *sk, int type);
void skb_tstamp_tx(skbuff *orig, const s64 *hwtstamp);
void skb_complete_tx_timestamp(skbuff *skb, const s64 *hwtstamp);
void skb_complete_wifi_ack(skbuff *skb, bool acked);

// ---- sequential reading and text search (net/core/skb_seq.cpp) ---------------------------

struct skb_seq_state {
    u32 lower_offset;
    u32 upper_offset;
    skbuff *root_skb;
    skbuff *cur_skb;
    unsigned int frag_idx;
    u32 frag_off; // where the current fragment's page piece starts within it
    u32 stepped_offset;
    u8 *frag_data;
};

void skb_prepare_seq_read(skbuff *skb, unsigned int from, unsigned int to, skb_seq_state *st);
unsigned int skb_seq_read(unsigned int consumed, const u8 **data, skb_seq_state *st);
void skb_abort_seq_read(skb_seq_state *st);
int skb_copy_seq_read(skb_seq_state *st, int offset, void *to, int len);

// The hook record of a text search: the caller's algorithm finds a pattern in the blocks the
// get_next_block callback hands it.
struct ts_state {
    unsigned int offset;
    alignas(8) char cb[48];
};
struct ts_config {
    // The offset of the first match, or UINT_MAX.
    unsigned int (*find)(ts_config *conf, ts_state *state);
    unsigned int (*get_pattern_len)(ts_config *conf);
    unsigned int (*get_next_block)(unsigned int consumed, const u8 **dst, ts_config *conf, ts_state *state);
    void (*finish)(ts_config *conf, ts_state *state);
    void *priv;
};
unsigned int skb_find_text(skbuff *skb, unsigned int from, unsigned int to, ts_config *config);

// ---- scatterlists, sending, appending pages, dump (net/core/skb_seq.cpp) -----------------

int skb_to_sgvec(skbuff *skb, scatterlist *sg, int offset, int len);
int skb_to_sgvec_nomark(skbuff *skb, scatterlist *sg, int offset, int len);
int skb_send_sock_locked(sock *sk, skbuff *skb, int offset, int len);
int skb_send_sock_locked_with_flags(sock *sk, skbuff *skb, int offset, int len, int flags);
int skb_send_sock(sock *sk, skbuff *skb, int offset, int len);
int skb_append_pagefrags(skbuff *skb, page *pg, int offset, size_t size, size_t max_frags);
long skb_splice_from_iter(skbuff *skb, iov_iter *iter, long maxsize);
// level: a log level prefix such as KERN_ERR.
void skb_dump(const char *level, const skbuff *skb, bool full);

} // namespace vorel
