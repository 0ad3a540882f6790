// The packet family's private records: the socket, its rings and fanout groups, memberships,
// and the functions its files share.  Ring memory is shared with user space: every status word
// there is written after the data it covers.
#pragma once

#include <uapi/vorel/if_packet.h>
#include <vorel/atomic.h>
#include <vorel/completion.h>
#include <vorel/hrtimer.h>
#include <vorel/mutex.h>
#include <vorel/net.h>
#include <vorel/netdevice.h>
#include <vorel/skbuff.h>
#include <vorel/sock.h>
#include <vorel/spinlock.h>

namespace vorel {

struct bpf_prog;
struct vm_area_struct;

// The frame header length of each version including the address record after it.
constexpr unsigned int TPACKET_V1_HDRLEN = 52, TPACKET_V2_HDRLEN = 52, TPACKET_V3_HDRLEN = 68;
constexpr unsigned int BLK_HDR_LEN = 48; // the version 3 block descriptor, aligned to 8
constexpr unsigned int PACKET_FANOUT_MAX = 1u << 16;
constexpr unsigned int PACKET_FANOUT_DEF_MAX = 256;
constexpr unsigned int ROLLOVER_HLEN = 8;
// Held in host order, so it must be converted before it is compared with a be16 such as
// packet_sock::num.
constexpr u16 ETH_P_ALL_NUM = 3;

// Room states of a receiving socket.
enum { ROOM_NONE = 0, ROOM_LOW = 1, ROOM_NORMAL = 2 };

// Bits of packet_sock::flags.
enum {
    // These are bit numbers for set_bit and test_bit, not masks: running is bit 4, which is 0x10
    // in the word.
    PACKET_SOCK_ORIGDEV = 0,
    PACKET_SOCK_AUXDATA = 1,
    PACKET_SOCK_TX_HAS_OFF = 2,
    PACKET_SOCK_TP_LOSS = 3,
    // Changed only by __register_prot_hook and __unregister_prot_hook, under the bind lock once
    // the socket is visible. Setting it elsewhere would break the hook's reference count.
    PACKET_SOCK_RUNNING = 4,
    PACKET_SOCK_PRESSURE = 5,
    PACKET_SOCK_QDISC_BYPASS = 6,
};

// The version 3 block queue of a receive ring.
struct block_queue_core {
    char **pkbdq;
    u32 feature_req_word;
    u8 reset_pending_on_curr_blk;
    u8 delete_blk_timer;
    u16 kactive_blk_num;
    u16 blk_sizeof_priv;
    u16 version;
    char *pkblk_start;
    char *pkblk_end;
    int kblk_size;
    unsigned int max_frame_len;
    unsigned int knum_blocks;
    u64 knxt_seq_num;
    char *prev;
    char *nxt_offset;
    skbuff *skb;
    rwlock_t blk_fill_in_prog_lock;
    atomic_t blk_fill_in_prog; // fills in progress (the lock has no storage on this build)
    unsigned short retire_blk_tov;
    s64 interval_ktime;
    // Embedded by value, so the expiry callback, which is given only the timer, can work back to
    // the enclosing queue. The timer must be stopped before the queue's memory is freed or reused.
    hrtimer retire_blk_timer;
};

struct packet_ring {
    // Non-null means the ring exists; release tests this to decide whether there is anything to
    // tear down.
    char **pg_vec;
    unsigned int head;
    unsigned int frames_per_block;
    unsigned int frame_size;
    unsigned int frame_max;
    unsigned int pg_vec_order;
    unsigned int pg_vec_pages;
    unsigned int pg_vec_len;
    atomic_t pending; // transmit: packets in flight
    unsigned long *rx_owner_map;
    block_queue_core prb_bdqc;
};

struct packet_fanout {
    // Written with the struct keyword because the member's name hides the type's name inside this
    // record.
    struct net *net;
    unsigned int num_members;
    u32 max_num_members;
    u16 id;
    u8 type;
    u8 flags;
    // The two members share storage, so a group can use only one of them. Storing a program
    // overwrites the counter, and reading the wrong one would treat a count as a pointer.
    union {
        atomic_t rr_cur;
        struct bpf_prog *bpf_prog;
    };
    list_head list;
    spinlock_t lock;
    refcount_t sk_ref;
    packet_type prot_hook;
    // The array is not part of sizeof(packet_fanout), so the allocation must add its size: 256
    // members need another 2048 bytes with 8-byte pointers.
    sock *arr[]; // max_num_members of them
};

struct packet_rollover {
    int sock;
    atomic_long_t num;
    atomic_long_t num_huge;
    atomic_long_t num_failed;
    // Eight entries of 4 bytes fill exactly one 32-byte unit, and the alignment keeps them from
    // straddling two cache lines.
    alignas(32) u32 history[ROLLOVER_HLEN];
};

struct packet_mclist {
    packet_mclist *next;
    // Kept as an index rather than a pointer, so a membership does not pin the device.
    int ifindex;
    int count;
    unsigned short type;
    unsigned short alen;
    // Room for the longest hardware address, where sockaddr_ll holds only 8 bytes. The length in
    // alen must not exceed 32.
    unsigned char addr[32];
    // A second link, separate from next, lets the notifier gather entries from many sockets on one
    // list without allocating.
    list_head remove_list;
};

struct packet_stats_u {
    u32 tp_packets;
    u32 tp_drops;
    u32 tp_freeze_q_cnt;
};

struct packet_sock {
    // Must stay first: pkt_sk is a plain cast between the two addresses.
    sock sk;
    // Null outside a group. It decides how the hook is linked and unlinked, so it must not change
    // while the running flag is set.
    packet_fanout *fanout;
    packet_stats_u stats;
    packet_ring rx_ring;
    packet_ring tx_ring;
    int copy_thresh;
    // Covers the running flag, num, ifindex, cached_dev and the hook's device and type, which
    // bind, release and the notifier all change.
    spinlock_t bind_lock;
    mutex ring_mutex;
    unsigned long flags;
    // 0 means every device and -1 that the bound one has gone. Names and the proc file read it
    // without the bind lock, hence the WRITE_ONCE in its writers.
    int ifindex;
    u8 vnet_hdr_sz;
    be16 num;
    packet_rollover *rollover;
    packet_mclist *mclist;
    atomic_long_t mapped;
    int tp_version;
    unsigned int tp_hdrlen;
    unsigned int tp_reserve;
    unsigned int tp_tstamp;
    completion tx_completion;
    // Holds no reference of its own; it relies on the one behind prot_hook.dev, so the two are set
    // and cleared together.
    net_device *cached_dev;
    // Its dev field owns a device reference from bind until a rebind, the device's unregistering
    // or release.
    packet_type prot_hook;
    atomic_t tp_drops;
    list_head node; // in the namespace's socket list
};

inline packet_sock *pkt_sk(const sock *sk) { return reinterpret_cast<packet_sock *>(const_cast<sock *>(sk)); }
inline bool packet_sock_flag(const packet_sock *po, int bit) { return test_bit(bit, &po->flags); }
inline void packet_sock_flag_set(packet_sock *po, int bit, bool on)
{
    // Atomic bit operations are needed because the flags share one word: a plain store could lose
    // another flag changed at the same moment under a different lock.
    if (on)
        set_bit(bit, &po->flags);
    else
        clear_bit(bit, &po->flags);
}

// The per-namespace state: the socket list and its mutex.
struct packet_net_state {
    // Taken only to add or remove sockets. Readers walk the list under RCU instead, so an entry
    // must stay allocated for a grace period after it is removed.
    mutex sklist_lock;
    list_head sklist;
};
packet_net_state *packet_pernet(const net *n);

// The control buffer of a queued frame.
struct packet_skb_cb {
    union {
        sockaddr_pkt pkt;
        union {
            // Overlays sll_family and sll_protocol, which together fill those 4 bytes. The fields
            // from sll_ifindex on, at offset 4, can be filled in without disturbing the length.
            unsigned int origlen; // the first 4 bytes until recvmsg rewrites them
            sockaddr_ll ll;
        };
    } sa;
};
// The record is laid over the buffer by a cast, so growing it past cb would silently overwrite the
// fields that follow in skbuff.
static_assert(sizeof(packet_skb_cb) <= sizeof(skbuff::cb));
inline packet_skb_cb *PACKET_SKB_CB(skbuff *skb) { return reinterpret_cast<packet_skb_cb *>(skb->cb); }

// ---- af_packet.cpp ---------------------------------------------------------------------------
int packet_init();
// The family record start-up registers.
extern const net_proto_family packet_family_ops;
void __register_prot_hook(sock *sk);
void register_prot_hook(sock *sk);
void __unregister_prot_hook(sock *sk, bool sync);
void unregister_prot_hook(sock *sk, bool sync);
int packet_getname(socket *sock, sockaddr *uaddr, int peer);

// ---- packet_rcv.cpp --------------------------------------------------------------------------
int packet_rcv(skbuff *skb, net_device *dev, packet_type *pt, net_device *orig_dev);
int tpacket_rcv(skbuff *skb, net_device *dev, packet_type *pt, net_device *orig_dev);
int packet_rcv_spkt(skbuff *skb, net_device *dev, packet_type *pt, net_device *orig_dev);
int packet_rcv_has_room(packet_sock *po, skbuff *skb);
int __packet_rcv_has_room(const packet_sock *po, const skbuff *skb);
void packet_rcv_try_clear_pressure(packet_sock *po);
int packet_recvmsg(socket *sock, msghdr *msg, size_t len, int flags);
unsigned int packet_poll(struct file *file, socket *sock, poll_table_struct *wait);
int packet_sendmsg(socket *sock, msghdr *msg, size_t len);
int packet_sendmsg_spkt(socket *sock, msghdr *msg, size_t len);
int packet_xmit(const packet_sock *po, skbuff *skb);

// ---- packet_ring.cpp -------------------------------------------------------------------------
int packet_set_ring(sock *sk, const ring_request_v3 *req_u, int closing, int tx_ring);
int packet_mmap(struct file *file, socket *sock, vm_area_struct *vma);
void *packet_lookup_frame(const packet_sock *po, const packet_ring *rb, unsigned int position, int status);
void *packet_current_frame(packet_sock *po, packet_ring *rb, int status);
void *packet_previous_frame(packet_sock *po, packet_ring *rb, int status);
void packet_increment_head(packet_ring *buff);
int __packet_get_status(const packet_sock *po, void *frame);
void __packet_set_status(packet_sock *po, void *frame, int status);
// Version 3: the frame slot for a frame of len bytes (NULL: drop), under the queue lock.
void *packet_current_rx_frame(packet_sock *po, skbuff *skb, int status, unsigned int len);
void prb_clear_blk_fill_status(packet_ring *rb);
int prb_curr_blk_in_use(const block_descriptor *pbd);
int prb_previous_blk_in_use(const packet_ring *rb);
block_descriptor *prb_block_at(const block_queue_core *pkc, unsigned int idx);
void prb_retire_current_block(block_queue_core *pkc, packet_sock *po, unsigned int status);
hrtimer_restart prb_retire_rx_blk_timer_expired(hrtimer *t);
int prb_calc_retire_blk_tmo(packet_sock *po, int blk_size_in_bytes);
void packet_flush_dcache_range(void *start, size_t len);

// ---- packet_opt.cpp --------------------------------------------------------------------------
int packet_setsockopt(socket *sock, int level, int optname, sockptr_t optval, unsigned int optlen);
int packet_getsockopt(socket *sock, int level, int optname, sockopt_t *opt);
void packet_flush_mclist(sock *sk);
// Entries for the device are moved onto list; the caller then owns them and must undo and free
// each one.
void packet_dev_mclist_delete(net_device *dev, packet_mclist **mlp, list_head *list);
int packet_dev_mc(net_device *dev, packet_mclist *i, int what);

// ---- packet_fanout.cpp -----------------------------------------------------------------------
int fanout_add(sock *sk, u16 id, u16 type_flags, u32 max_members);
// Null when there is nothing to free. Otherwise the caller waits for a grace period, calls
// fanout_release_data and frees the group, in that order.
packet_fanout *fanout_release(sock *sk);
void fanout_release_data(packet_fanout *f);
void __fanout_link(sock *sk, packet_sock *po);
void __fanout_unlink(sock *sk, packet_sock *po);
int packet_rcv_fanout(skbuff *skb, net_device *dev, packet_type *pt, net_device *orig_dev);
unsigned int fanout_demux_rollover(packet_fanout *f, skbuff *skb, unsigned int idx, bool try_self,
                                   unsigned int num);
bool match_fanout_group(packet_type *ptype, sock *sk);
int fanout_set_data(packet_sock *po, sockptr_t data, unsigned int len);
extern mutex fanout_mutex;

} // namespace vorel
