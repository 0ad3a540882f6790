// The user-visible records of TCP's level (6) socket options: the option numbers, the
// connection information record, the zero-copy receive request, the repair records and the
// numbers of the statistics attached to transmit timestamps.  Fields are in the host's byte
// order.
#pragma once

#include <vorel/types.h>

namespace vorel {

// Option numbers (TCP_CONGESTION 13 and TCP_ULP 31 are declared in tcp.h with SOL_TCP).
constexpr int TCP_NODELAY = 1, TCP_MAXSEG = 2, TCP_CORK = 3, TCP_KEEPIDLE = 4, TCP_KEEPINTVL = 5,
              TCP_KEEPCNT = 6, TCP_SYNCNT = 7, TCP_LINGER2 = 8, TCP_DEFER_ACCEPT = 9, TCP_WINDOW_CLAMP = 10,
              TCP_INFO = 11, TCP_QUICKACK = 12, TCP_MD5SIG = 14, TCP_COOKIE_TRANSACTIONS = 15,
              TCP_THIN_LINEAR_TIMEOUTS = 16, TCP_THIN_DUPACK = 17, TCP_USER_TIMEOUT = 18, TCP_REPAIR = 19,
              TCP_REPAIR_QUEUE = 20, TCP_QUEUE_SEQ = 21, TCP_REPAIR_OPTIONS = 22, TCP_FASTOPEN = 23,
              TCP_TIMESTAMP = 24, TCP_NOTSENT_LOWAT = 25, TCP_CC_INFO = 26, TCP_SAVE_SYN = 27,
              TCP_SAVED_SYN = 28, TCP_REPAIR_WINDOW = 29, TCP_FASTOPEN_CONNECT = 30, TCP_MD5SIG_EXT = 32,
              TCP_FASTOPEN_KEY = 33, TCP_FASTOPEN_NO_COOKIE = 34, TCP_ZEROCOPY_RECEIVE = 35, TCP_INQ = 36,
              TCP_TX_DELAY = 37, TCP_AO_ADD_KEY = 38, TCP_AO_DEL_KEY = 39, TCP_AO_INFO = 40,
              TCP_AO_GET_KEYS = 41, TCP_AO_REPAIR = 42, TCP_IS_MPTCP = 43, TCP_RTO_MAX_MS = 44,
              TCP_RTO_MIN_US = 45, TCP_DELACK_MAX_US = 46;
// The queue-length control message (level 6) is numbered as option 36.
constexpr int TCP_CM_INQ = TCP_INQ;

// Repair mode values (TCP_REPAIR) and queues (TCP_REPAIR_QUEUE).
constexpr int TCP_REPAIR_ON = 1, TCP_REPAIR_OFF = 0, TCP_REPAIR_OFF_NO_WP = -1;
constexpr int TCP_NO_QUEUE = 0, TCP_RECV_QUEUE = 1, TCP_SEND_QUEUE = 2;
// Codes of TCP_REPAIR_OPTIONS entries.
constexpr u32 TCPOPT_REPAIR_MSS = 2, TCPOPT_REPAIR_WINDOW = 3, TCPOPT_REPAIR_SACK_PERM = 4,
              TCPOPT_REPAIR_TIMESTAMP = 8;

struct tcp_repair_opt {
    u32 opt_code;
    u32 opt_val;
};

struct tcp_repair_window {
    u32 snd_wl1;
    u32 snd_wnd;
    u32 max_window;
    u32 rcv_wnd;
    u32 rcv_wup;
};
static_assert(sizeof(tcp_repair_window) == 20);

// Bits of tcp_info::tcpi_options.
constexpr u8 TCPI_OPT_TIMESTAMPS = 0x1, TCPI_OPT_SACK = 0x2, TCPI_OPT_WSCALE = 0x4, TCPI_OPT_ECN = 0x8,
             TCPI_OPT_ECN_SEEN = 0x10, TCPI_OPT_SYN_DATA = 0x20, TCPI_OPT_USEC_TS = 0x40,
             TCPI_OPT_TFO_CHILD = 0x80;

// The connection information record (TCP_INFO), 280 bytes, zero-filled first.  The bit fields
// are declared most significant first, as this big-endian build lays them out.
struct tcp_info {
    u8 tcpi_state;
    u8 tcpi_ca_state;
    u8 tcpi_retransmits;
    u8 tcpi_probes;
    u8 tcpi_backoff;
    u8 tcpi_options;
    u8 tcpi_snd_wscale : 4, tcpi_rcv_wscale : 4;
    u8 tcpi_delivery_rate_app_limited : 1, tcpi_fastopen_client_fail : 2, tcpi_unused_bits : 5;

    u32 tcpi_rto;
    u32 tcpi_ato;
    u32 tcpi_snd_mss;
    u32 tcpi_rcv_mss;

    u32 tcpi_unacked;
    u32 tcpi_sacked;
    u32 tcpi_lost;
    u32 tcpi_retrans;
    u32 tcpi_fackets;

    u32 tcpi_last_data_sent;
    u32 tcpi_last_ack_sent;
    u32 tcpi_last_data_recv;
    u32 tcpi_last_ack_recv;

    u32 tcpi_pmtu;
    u32 tcpi_rcv_ssthresh;
    u32 tcpi_rtt;
    u32 tcpi_rttvar;
    u32 tcpi_snd_ssthresh;
    u32 tcpi_snd_cwnd;
    u32 tcpi_advmss;
    u32 tcpi_reordering;

    u32 tcpi_rcv_rtt;
    u32 tcpi_rcv_space;

    u32 tcpi_total_retrans;

    u64 tcpi_pacing_rate;
    u64 tcpi_max_pacing_rate;
    u64 tcpi_bytes_acked;
    u64 tcpi_bytes_received;
    u32 tcpi_segs_out;
    u32 tcpi_segs_in;

    u32 tcpi_notsent_bytes;
    u32 tcpi_min_rtt;
    u32 tcpi_data_segs_in;
    u32 tcpi_data_segs_out;

    u64 tcpi_delivery_rate;

    u64 tcpi_busy_time;
    u64 tcpi_rwnd_limited;
    u64 tcpi_sndbuf_limited;

    u32 tcpi_delivered;
    u32 tcpi_delivered_ce;

    u64 tcpi_bytes_sent;
    u64 tcpi_bytes_retrans;
    u32 tcpi_dsack_dups;
    u32 tcpi_reord_seen;

    u32 tcpi_rcv_ooopack;

    u32 tcpi_snd_wnd;
    u32 tcpi_rcv_wnd;

    u32 tcpi_rehash;

    u16 tcpi_total_rto;
    u16 tcpi_total_rto_recoveries;
    u32 tcpi_total_rto_time;
    u32 tcpi_received_ce;
    u32 tcpi_delivered_e1_bytes;
    u32 tcpi_delivered_e0_bytes;
    u32 tcpi_delivered_ce_bytes;
    u32 tcpi_received_e1_bytes;
    u32 tcpi_received_e0_bytes;
    u32 tcpi_received_ce_bytes;
    u32 tcpi_ecn_mode : 2, tcpi_accecn_opt_seen : 2, tcpi_accecn_fail_mode : 4, tcpi_options2 : 24;
};
static_assert(sizeof(tcp_info) == 280);
static_assert(__builtin_offsetof(tcp_info, tcpi_pacing_rate) == 104);
static_assert(__builtin_offsetof(tcp_info, tcpi_delivered) == 192);
static_assert(__builtin_offsetof(tcp_info, tcpi_total_rto) == 240);

// The zero-copy receive request (TCP_ZEROCOPY_RECEIVE), 64 bytes.
struct tcp_zerocopy_receive {
    u64 address;
    u32 length;
    u32 recv_skip_hint;
    u32 inq;
    s32 err;
    u64 copybuf_address;
    s32 copybuf_len;
    u32 flags;
    u64 msg_control;
    u64 msg_controllen;
    u32 msg_flags;
    u32 reserved;
};
static_assert(sizeof(tcp_zerocopy_receive) == 64);
// tcp_zerocopy_receive::flags: the mapping's translation caches are known clean.
constexpr u32 TCP_RECEIVE_ZEROCOPY_FLAG_TLB_CLEAN_HINT = 0x1;
// The control flags a read collects: queue length wanted, timestamps present.
constexpr int TCP_CMSG_INQ = 0x1, TCP_CMSG_TS = 0x2;

// Statistics attributes attached to transmit timestamps.
enum : u16 {
    TCP_NLA_PAD = 0,
    TCP_NLA_BUSY = 1,
    TCP_NLA_RWND_LIMITED = 2,
    TCP_NLA_SNDBUF_LIMITED = 3,
    TCP_NLA_DATA_SEGS_OUT = 4,
    TCP_NLA_TOTAL_RETRANS = 5,
    TCP_NLA_PACING_RATE = 6,
    TCP_NLA_DELIVERY_RATE = 7,
    TCP_NLA_SND_CWND = 8,
    TCP_NLA_REORDERING = 9,
    TCP_NLA_MIN_RTT = 10,
    TCP_NLA_RECUR_RETRANS = 11,
    TCP_NLA_DELIVERY_RATE_APP_LMT = 12,
    TCP_NLA_SNDQ_SIZE = 13,
    TCP_NLA_CA_STATE = 14,
    TCP_NLA_SND_SSTHRESH = 15,
    TCP_NLA_DELIVERED = 16,
    TCP_NLA_DELIVERED_CE = 17,
    TCP_NLA_BYTES_SENT = 18,
    TCP_NLA_BYTES_RETRANS = 19,
    TCP_NLA_DSACK_DUPS = 20,
    TCP_NLA_REORD_SEEN = 21,
    TCP_NLA_SRTT = 22,
    TCP_NLA_TIMEOUT_REHASH = 23,
    TCP_NLA_BYTES_NOTSENT = 24,
    TCP_NLA_EDT = 25,
    TCP_NLA_TTL = 26,
    TCP_NLA_REHASH = 27,
};

} // namespace vorel
