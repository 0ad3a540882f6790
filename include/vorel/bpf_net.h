// Packet programs on network objects: the per-task redirect record and its consumers, the
// helpers programs call on packets, XDP buffers and socks, the operation tables of the network
// program types, generic XDP and the attachment of XDP programs to devices.
#pragma once

#include <vorel/bpf.h>
#include <vorel/checksum.h>
#include <vorel/filter.h>
#include <vorel/jump_label.h>
#include <vorel/netdevice.h>
#include <vorel/scatterlist.h>
#include <vorel/skbuff.h>
#include <vorel/types.h>
#include <vorel/xdp.h>

struct sockaddr;

namespace vorel {

struct netlink_extack;
struct sock;
struct file;

// ---- verdicts, flags and limits ------------------------------------------------------------

// XDP program verdicts.
enum xdp_action : u32 { XDP_ABORTED = 0, XDP_DROP, XDP_PASS, XDP_TX, XDP_REDIRECT };
// Traffic-control verdicts the redirect helpers give.
constexpr u64 TC_ACT_OK = 0, TC_ACT_SHOT = 2, TC_ACT_REDIRECT = 7;

// Redirect flags: delivery as received, broadcast to a map, and the internal neighbour, peer
// and program-given next-hop flags.
constexpr u64 BPF_F_INGRESS = 0x1, BPF_F_BROADCAST = 0x8, BPF_F_EXCLUDE_INGRESS = 0x10;
constexpr u32 BPF_F_NEIGH = 0x10000, BPF_F_PEER = 0x20000, BPF_F_NEXTHOP = 0x40000;
// Map types a redirect may name (none can be created on this system).
constexpr u32 BPF_MAP_TYPE_XSKMAP = 17;
constexpr u32 BPF_MAP_ID_BY_INDEX = 0x7fffffff;
// Headroom generic XDP gives every packet, and the least a frame header needs.
constexpr unsigned int XDP_PACKET_HEADROOM = 256;
// The transmit nesting above which a redirect is refused.
constexpr u16 BPF_XMIT_RECURSION_LIMIT = 8;
// Packets dropped by a program's verdict or a failed redirect.
constexpr drop_reason SKB_DROP_REASON_XDP = 69;
// Packet lengths the layout helpers refuse to exceed without segmentation.
constexpr u32 BPF_SKB_MAX_LEN = 0x3f00;

// ---- the redirect record -----------------------------------------------------------------

struct bpf_nh_params {
    u32 nh_family; // 2 IPv4, 10 IPv6
    union {
        u32 ipv4_nh;
        u8 ipv6_nh[16];
    };
};
static_assert(sizeof(bpf_nh_params) == 20);

struct redirect_info {
    u64 target_index;
    void *target_value;
    bpf_map *map;
    u32 flags;
    u32 map_id;
    u32 map_type;
    bpf_nh_params nh;
};

// A task's network context: set on the stack of the code that runs programs.
constexpr u32 BPF_RI_F_RI_INIT = 0x2;
struct net_run_context {
    redirect_info ri;
    u32 context_flags;
};

// Makes ctx the current task's context: ctx, or null when the task already has one (the outer
// one stays and the caller passes null to bpf_net_ctx_clear).
net_run_context *bpf_net_ctx_set(net_run_context *ctx);
void bpf_net_ctx_clear(net_run_context *ctx);
// The current task's record, zeroed on its first use in the context; null outside a context.
redirect_info *bpf_net_ctx_get_ri();

// ---- redirect helpers and consumers (net/core/filter_redirect.cpp) ------------------------

u64 bpf_redirect(u64 ifindex, u64 flags, u64, u64, u64);
u64 bpf_redirect_peer(u64 ifindex, u64 flags, u64, u64, u64);
u64 bpf_redirect_neigh(u64 ifindex, u64 params, u64 plen, u64 flags, u64);
u64 bpf_xdp_redirect(u64 ifindex, u64 flags, u64, u64, u64);
u64 bpf_xdp_redirect_map(u64 map, u64 key, u64 flags, u64, u64);
u64 bpf_clone_redirect(u64 skb, u64 ifindex, u64 flags, u64, u64);

// A frame record written at the buffer's start: null without room for it.
xdp_frame *xdp_convert_buff_to_frame(xdp_buff *xdp);
int xdp_do_redirect(net_device *dev, xdp_buff *xdp, bpf_prog *prog);
int xdp_do_redirect_frame(net_device *dev, xdp_buff *xdp, xdp_frame *xdpf, bpf_prog *prog);
int xdp_do_generic_redirect(net_device *dev, skbuff *skb, xdp_buff *xdp, bpf_prog *prog);
void xdp_do_flush();
u32 xdp_master_redirect(xdp_buff *xdp);
void bpf_warn_invalid_xdp_action(net_device *dev, bpf_prog *prog, u32 act);
void bpf_prog_change_xdp(bpf_prog *old_prog, bpf_prog *new_prog);
int skb_do_redirect(skbuff *skb);
// Sends skb out of dev for a program: frees skb on every failure.
int __bpf_redirect(skbuff *skb, net_device *dev, u32 flags);
int __bpf_tx_skb(net_device *dev, skbuff *skb);
// The bonding switch: generic XDP's transmit verdict on a bonding slave goes to the master's
// choice of slave while it is on.
extern static_key_false bpf_master_redirect_enabled_key;

// ---- generic XDP and attachment (net/core/dev_xdp.cpp) -------------------------------------

enum bpf_xdp_mode { XDP_MODE_SKB = 0, XDP_MODE_DRV = 1, XDP_MODE_HW = 2, __MAX_XDP_MODE };
constexpr u32 XDP_FLAGS_UPDATE_IF_NOEXIST = 0x01, XDP_FLAGS_SKB_MODE = 0x02, XDP_FLAGS_DRV_MODE = 0x04,
              XDP_FLAGS_HW_MODE = 0x08, XDP_FLAGS_REPLACE = 0x10;
constexpr u32 XDP_FLAGS_MODES = XDP_FLAGS_SKB_MODE | XDP_FLAGS_DRV_MODE | XDP_FLAGS_HW_MODE;
constexpr u32 XDP_FLAGS_MASK = 0x1f;

// A program attached through a link.
struct bpf_xdp_link {
    bpf_prog *prog;
    net_device *dev;
    int flags;
};

// Commands of the device's bpf operation.
enum bpf_netdev_command { XDP_SETUP_PROG, XDP_SETUP_PROG_HW, XDP_SETUP_XSK_POOL };
struct netdev_bpf {
    bpf_netdev_command command;
    u32 flags;
    bpf_prog *prog;
    netlink_extack *extack;
};

u8 dev_xdp_prog_count(net_device *dev);
u8 dev_xdp_sb_prog_count(net_device *dev);
u32 dev_xdp_prog_id(net_device *dev, bpf_xdp_mode mode);
int dev_change_xdp_fd(net_device *dev, netlink_extack *extack, int fd, int expected_fd, u32 flags);
int dev_xdp_install(net_device *dev, bpf_xdp_mode mode, int (*bpf_op)(net_device *, netdev_bpf *),
                    netlink_extack *extack, u32 flags, bpf_prog *prog);
int generic_xdp_install(net_device *dev, netdev_bpf *xdp);
int netif_xdp_propagate(net_device *dev, netdev_bpf *bpf);
// A link request: the target interface and the request flags.
struct bpf_link_create_attr {
    u32 target_ifindex;
    u32 flags;
};
int bpf_xdp_link_attach(const bpf_link_create_attr *attr, bpf_prog *prog);

// The XDP nest of a link message (attribute 43): the attach mode and program ids.
int rtnl_xdp_fill(skbuff *skb, net_device *dev);
// Generic XDP: 2 (pass on to the receive core) or 1 (consumed or freed).
int do_xdp_generic(bpf_prog *xdp_prog, skbuff **pskb);
u32 bpf_prog_run_generic_xdp(skbuff *skb, xdp_buff *xdp, bpf_prog *xdp_prog);
void generic_xdp_tx(skbuff *skb, bpf_prog *xdp_prog);
// Runs a program on an XDP buffer (the bonding switch applied to its transmit verdict).
u32 bpf_prog_run_xdp(bpf_prog *prog, xdp_buff *xdp);

// ---- packet helpers (net/core/filter_helpers.cpp) ------------------------------------------

// The program-private part of a packet's control buffer: where the context's data pointers
// and the wire length live.
struct bpf_skb_data_end {
    u32 qdisc_cb[5]; // scratch words the program sees (context offset 48)
    u32 pkt_len;     // the length on the wire
    u16 tc_classid;  // the traffic-control class a program chose
    u16 pad;
    void *data_meta;
    void *data_end;
};
static_assert(sizeof(bpf_skb_data_end) <= 48);
inline bpf_skb_data_end *bpf_skb_cb(const skbuff *skb)
{
    return reinterpret_cast<bpf_skb_data_end *>(const_cast<char *>(skb->cb));
}
// Recomputes the cached data pointers (data end = data + linear length).
void bpf_compute_data_pointers(skbuff *skb);
// Makes the first len bytes linear and private and recomputes the pointers: 0 or an error.
int bpf_try_make_writable(skbuff *skb, unsigned int len);

constexpr u64 BPF_F_RECOMPUTE_CSUM = 0x1, BPF_F_INVALIDATE_HASH = 0x2;
constexpr u64 BPF_F_HDR_FIELD_MASK = 0xf, BPF_F_PSEUDO_HDR = 0x10, BPF_F_MARK_MANGLED_0 = 0x20,
              BPF_F_MARK_ENFORCE = 0x40, BPF_F_IPV6 = 0x80;
constexpr u64 BPF_CSUM_LEVEL_QUERY = 0, BPF_CSUM_LEVEL_INC = 1, BPF_CSUM_LEVEL_DEC = 2, BPF_CSUM_LEVEL_RESET = 3;
constexpr u64 BPF_ADJ_ROOM_NET = 0, BPF_ADJ_ROOM_MAC = 1;
constexpr u64 BPF_F_ADJ_ROOM_FIXED_GSO = 0x1, BPF_F_ADJ_ROOM_ENCAP_L3_IPV4 = 0x2, BPF_F_ADJ_ROOM_ENCAP_L3_IPV6 = 0x4,
              BPF_F_ADJ_ROOM_ENCAP_L4_GRE = 0x8, BPF_F_ADJ_ROOM_ENCAP_L4_UDP = 0x10,
              BPF_F_ADJ_ROOM_NO_CSUM_RESET = 0x20, BPF_F_ADJ_ROOM_ENCAP_L2_ETH = 0x40,
              BPF_F_ADJ_ROOM_DECAP_L3_IPV4 = 0x80, BPF_F_ADJ_ROOM_DECAP_L3_IPV6 = 0x100;
constexpr unsigned BPF_ADJ_ROOM_ENCAP_L2_SHIFT = 56;
constexpr u64 BPF_F_TUNINFO_IPV6 = 0x1, BPF_F_TUNINFO_FLAGS = 0x10;
constexpr u64 BPF_F_ZERO_CSUM_TX = 0x2, BPF_F_DONT_FRAGMENT = 0x4, BPF_F_SEQ_NUMBER = 0x8, BPF_F_NO_TUNNEL_KEY = 0x10;
constexpr u64 BPF_MTU_CHK_SEGS = 0x1;
enum { BPF_MTU_CHK_RET_SUCCESS = 0, BPF_MTU_CHK_RET_FRAG_NEEDED = 1, BPF_MTU_CHK_RET_SEGS_TOOBIG = 2 };
constexpr u64 BPF_SK_LOOKUP_F_REPLACE = 0x1, BPF_SK_LOOKUP_F_NO_REUSEPORT = 0x2;

// Route lookups for programs: the flags, the answers and the parameter record (64 bytes, read
// and written; the table id shares the VLAN word and the mark the first hardware-address word,
// both only read).
constexpr u64 BPF_FIB_LOOKUP_DIRECT = 0x1, BPF_FIB_LOOKUP_OUTPUT = 0x2, BPF_FIB_LOOKUP_SKIP_NEIGH = 0x4,
              BPF_FIB_LOOKUP_TBID = 0x8, BPF_FIB_LOOKUP_SRC = 0x10, BPF_FIB_LOOKUP_MARK = 0x20;
constexpr u64 BPF_FIB_LOOKUP_ALL = 0x3f;
enum {
    BPF_FIB_LKUP_RET_SUCCESS = 0,
    BPF_FIB_LKUP_RET_BLACKHOLE = 1,
    BPF_FIB_LKUP_RET_UNREACHABLE = 2,
    BPF_FIB_LKUP_RET_PROHIBIT = 3,
    BPF_FIB_LKUP_RET_NOT_FWDED = 4,
    BPF_FIB_LKUP_RET_FWD_DISABLED = 5,
    BPF_FIB_LKUP_RET_UNSUPP_LWT = 6,
    BPF_FIB_LKUP_RET_NO_NEIGH = 7,
    BPF_FIB_LKUP_RET_FRAG_NEEDED = 8,
    BPF_FIB_LKUP_RET_NO_SRC_ADDR = 9,
};
struct bpf_fib_lookup {
    u8 family; // 2 or 10
    u8 l4_protocol;
    u16 sport; // network order
    u16 dport; // network order
    union {
        u16 tot_len;    // in: the length to check against the MTU (0: no check)
        u16 mtu_result; // out: the MTU when the check failed
    };
    u32 ifindex; // in: the input (or output) device; out: the output device
    union {
        u8 tos;       // IPv4
        u32 flowinfo; // IPv6 flow label, network order
    };
    union {
        u32 ipv4_src; // network order
        u32 ipv6_src[4];
    };
    union {
        u32 ipv4_dst; // network order; out: the next hop
        u32 ipv6_dst[4];
    };
    union {
        struct {
            u16 h_vlan_proto;
            u16 h_vlan_TCI;
        };
        u32 tbid; // in with BPF_FIB_LOOKUP_TBID
    };
    union {
        u32 mark; // in with BPF_FIB_LOOKUP_MARK
        struct {
            u8 smac[6];
            u8 dmac[6];
        };
    };
};
static_assert(sizeof(bpf_fib_lookup) == 64);

// The program-visible tunnel key (44 bytes; older layouts are its prefixes of 8, 22, 24 and
// 28 bytes).
struct bpf_tunnel_key {
    u32 tunnel_id;
    union {
        u32 remote_ipv4;
        u32 remote_ipv6[4];
    };
    u8 tunnel_tos;
    u8 tunnel_ttl;
    u16 tunnel_ext; // padding on set; the tunnel flags on get when asked
    u32 tunnel_label;
    union {
        u32 local_ipv4;
        u32 local_ipv6[4];
    };
};
static_assert(sizeof(bpf_tunnel_key) == 44);
// A dynamic pointer over a packet, its metadata or an XDP buffer.
struct bpf_dynptr_kern {
    void *data;
    u32 size;
    u32 offset;
    bool rdonly;
};
// The flow-dissector program's context.
struct bpf_flow_dissector {
    void *flow_keys;
    const skbuff *skb;
    const void *data;
    const void *data_end;
};
// The reuseport program's context.
struct sk_reuseport_kern {
    skbuff *skb;
    sock *sk;
    sock *selected_sk;
    sock *migrating_sk;
    void *data_end;
    u32 hash;
    u32 reuseport_id;
    bool bind_inany;
};
// The socket-address program's context.
struct bpf_sock_addr_kern {
    sock *sk;
    ::sockaddr *uaddr;
    u32 uaddrlen;
    u64 tmp_reg;
    void *t_ctx;
};

// Packet data access.
u64 bpf_skb_load_bytes(u64 skb, u64 offset, u64 to, u64 len, u64);
u64 bpf_skb_load_bytes_relative(u64 skb, u64 offset, u64 to, u64 len, u64 start_header);
u64 bpf_skb_store_bytes(u64 skb, u64 offset, u64 from, u64 len, u64 flags);
int __bpf_skb_load_bytes(const skbuff *skb, u32 offset, void *to, u32 len);
int __bpf_skb_store_bytes(skbuff *skb, u32 offset, const void *from, u32 len, u64 flags);
u64 bpf_flow_dissector_load_bytes(u64 ctx, u64 offset, u64 to, u64 len, u64);
u64 sk_reuseport_load_bytes(u64 ctx, u64 offset, u64 to, u64 len, u64);
u64 sk_reuseport_load_bytes_relative(u64 ctx, u64 offset, u64 to, u64 len, u64 start_header);
// Selects the sock a reuseport socket map holds under the key (none can hold any here).
u64 sk_select_reuseport(u64 ctx, u64 map, u64 key, u64 flags, u64);
// Runs a reuseport program for the group: the sock it selected when it passes (none when it
// selected nothing), else -ECONNREFUSED as an error pointer.
struct reuseport_group;
sock *bpf_run_sk_reuseport(reuseport_group *reuse, sock *sk, bpf_prog *prog, skbuff *skb, sock *migrating_sk,
                           u32 hash);
// The verdict with which a reuseport program accepts its selection.
constexpr u32 SK_PASS = 1;
u64 bpf_skb_meta_pointer(u64 skb, u64 offset, u64, u64, u64);
u64 __bpf_skb_meta_store_bytes(u64 skb, u64 offset, u64 from, u64 len, u64 flags);
u64 bpf_skb_pull_data(u64 skb, u64 len, u64, u64, u64);
u64 sk_skb_pull_data(u64 skb, u64 len, u64, u64, u64);
u64 bpf_dynptr_from_skb(u64 skb, u64 flags, u64 ptr, u64, u64);
u64 bpf_dynptr_from_skb_rdonly(u64 skb, u64 flags, u64 ptr, u64, u64);
u64 bpf_dynptr_from_skb_meta(u64 skb, u64 flags, u64 ptr, u64, u64);
u64 bpf_dynptr_from_xdp(u64 xdp, u64 flags, u64 ptr, u64, u64);
// Checksums.
u64 bpf_l3_csum_replace(u64 skb, u64 offset, u64 from, u64 to, u64 flags);
u64 bpf_l4_csum_replace(u64 skb, u64 offset, u64 from, u64 to, u64 flags);
u64 bpf_csum_diff(u64 from, u64 from_size, u64 to, u64 to_size, u64 seed);
u64 bpf_csum_update(u64 skb, u64 csum, u64, u64, u64);
u64 bpf_csum_level(u64 skb, u64 level, u64, u64, u64);
u64 bpf_skb_ecn_set_ce(u64 skb, u64, u64, u64, u64);
// Layout.
u64 bpf_skb_vlan_push(u64 skb, u64 proto, u64 tci, u64, u64);
u64 bpf_skb_vlan_pop(u64 skb, u64, u64, u64, u64);
u64 bpf_skb_change_type(u64 skb, u64 type, u64, u64, u64);
u64 bpf_skb_change_proto(u64 skb, u64 proto, u64 flags, u64, u64);
u64 bpf_skb_adjust_room(u64 skb, u64 len_diff, u64 mode, u64 flags, u64);
u64 sk_skb_adjust_room(u64 skb, u64 len_diff, u64 mode, u64 flags, u64);
u64 bpf_skb_change_tail(u64 skb, u64 new_len, u64 flags, u64, u64);
u64 sk_skb_change_tail(u64 skb, u64 new_len, u64 flags, u64, u64);
u64 bpf_skb_change_head(u64 skb, u64 head_room, u64 flags, u64, u64);
u64 sk_skb_change_head(u64 skb, u64 head_room, u64 flags, u64, u64);
u64 bpf_skb_set_tstamp(u64 skb, u64 tstamp, u64 type, u64, u64);
// Metadata.
u64 bpf_get_hash_recalc(u64 skb, u64, u64, u64, u64);
u64 bpf_set_hash_invalid(u64 skb, u64, u64, u64, u64);
u64 bpf_set_hash(u64 skb, u64 hash, u64, u64, u64);
u64 bpf_get_cgroup_classid(u64 skb, u64, u64, u64, u64);
u64 bpf_get_route_realm(u64 skb, u64, u64, u64, u64);
u64 bpf_skb_under_cgroup(u64 skb, u64 map, u64 idx, u64, u64);
u64 bpf_get_socket_uid(u64 skb, u64, u64, u64, u64);
u64 bpf_skb_event_output(u64 skb, u64 map, u64 flags, u64 meta, u64 meta_size);
u64 bpf_xdp_event_output(u64 xdp, u64 map, u64 flags, u64 meta, u64 meta_size);
u64 bpf_skb_check_mtu(u64 skb, u64 ifindex, u64 mtu_len, u64 len_diff, u64 flags);
u64 bpf_xdp_check_mtu(u64 xdp, u64 ifindex, u64 mtu_len, u64 len_diff, u64 flags);
// Tunnel metadata.
u64 bpf_skb_get_tunnel_key(u64 skb, u64 key, u64 size, u64 flags, u64);
u64 bpf_skb_set_tunnel_key(u64 skb, u64 key, u64 size, u64 flags, u64);
u64 bpf_skb_get_tunnel_opt(u64 skb, u64 to, u64 size, u64, u64);
u64 bpf_skb_set_tunnel_opt(u64 skb, u64 from, u64 size, u64, u64);
u64 bpf_lwt_in_push_encap(u64 skb, u64 type, u64 hdr, u64 len, u64);
u64 bpf_lwt_xmit_push_encap(u64 skb, u64 type, u64 hdr, u64 len, u64);
// Socks.
u64 bpf_sk_lookup_tcp(u64 skb, u64 tuple, u64 len, u64 netns, u64 flags);
u64 bpf_sk_lookup_udp(u64 skb, u64 tuple, u64 len, u64 netns, u64 flags);
u64 bpf_skc_lookup_tcp(u64 skb, u64 tuple, u64 len, u64 netns, u64 flags);
u64 bpf_xdp_sk_lookup_tcp(u64 xdp, u64 tuple, u64 len, u64 netns, u64 flags);
u64 bpf_xdp_sk_lookup_udp(u64 xdp, u64 tuple, u64 len, u64 netns, u64 flags);
u64 bpf_xdp_skc_lookup_tcp(u64 xdp, u64 tuple, u64 len, u64 netns, u64 flags);
u64 bpf_sk_release(u64 sk, u64, u64, u64, u64);
u64 bpf_sk_fullsock(u64 sk, u64, u64, u64, u64);
u64 bpf_tcp_sock(u64 sk, u64, u64, u64, u64);
u64 bpf_get_listener_sock(u64 sk, u64, u64, u64, u64);
u64 bpf_skc_to_tcp6_sock(u64 sk, u64, u64, u64, u64);
u64 bpf_skc_to_tcp_sock(u64 sk, u64, u64, u64, u64);
u64 bpf_skc_to_tcp_timewait_sock(u64 sk, u64, u64, u64, u64);
u64 bpf_skc_to_tcp_request_sock(u64 sk, u64, u64, u64, u64);
u64 bpf_skc_to_udp6_sock(u64 sk, u64, u64, u64, u64);
u64 bpf_skc_to_unix_sock(u64 sk, u64, u64, u64, u64);
u64 bpf_skc_to_mptcp_sock(u64 sk, u64, u64, u64, u64);
u64 bpf_sock_from_file(u64 file, u64, u64, u64, u64);
u64 bpf_sk_assign_tcp_reqsk(u64 skb, u64 sk, u64 iph, u64 th, u64 attrs);
u64 bpf_sock_addr_set_sun_path(u64 ctx, u64 path, u64 len, u64, u64);
u64 bpf_sock_destroy(u64 sk, u64, u64, u64, u64);
u64 bpf_sk_assign(u64 skb, u64 sk, u64 flags, u64, u64);
// The socket-lookup program's context: what is searched and the sock a program chose.
struct bpf_sk_lookup_kern {
    u16 family;
    u16 protocol;
    be16 sport;
    u16 dport;
    u32 saddr, daddr;
    // The IPv6 addresses of an IPv6 lookup (network order words).
    u32 saddr6[4], daddr6[4];
    sock *selected_sk;
    u32 ingress_ifindex;
    bool no_reuseport;
};
u64 bpf_sk_lookup_assign(u64 ctx, u64 sk, u64 flags, u64, u64);
u64 bpf_tcp_check_syncookie(u64 sk, u64 iph, u64 iph_len, u64 th, u64 th_len);
u64 bpf_tcp_gen_syncookie(u64 sk, u64 iph, u64 iph_len, u64 th, u64 th_len);
u64 bpf_get_socket_cookie(u64 skb, u64, u64, u64, u64);
u64 bpf_get_socket_ptr_cookie(u64 sk, u64, u64, u64, u64);
u64 bpf_get_netns_cookie(u64 skb, u64, u64, u64, u64);
u64 bpf_get_netns_cookie_sock(u64 sk, u64, u64, u64, u64);
// XDP buffers.
u64 bpf_xdp_adjust_head(u64 xdp, u64 offset, u64, u64, u64);
u64 bpf_xdp_adjust_meta(u64 xdp, u64 offset, u64, u64, u64);
u64 bpf_xdp_adjust_tail(u64 xdp, u64 offset, u64, u64, u64);
u64 bpf_xdp_get_buff_len(u64 xdp, u64, u64, u64, u64);
u64 bpf_xdp_load_bytes(u64 xdp, u64 offset, u64 buf, u64 len, u64);
u64 bpf_xdp_store_bytes(u64 xdp, u64 offset, u64 buf, u64 len, u64);
// Makes the first len bytes of a frame with fragments linear.
u64 bpf_xdp_pull_data(u64 xdp, u64 len, u64, u64, u64);
// Route lookups: a BPF_FIB_LKUP_RET_ answer, or a negative error.
u64 bpf_xdp_fib_lookup(u64 xdp, u64 params, u64 plen, u64 flags, u64);
u64 bpf_skb_fib_lookup(u64 skb, u64 params, u64 plen, u64 flags, u64);
int __bpf_xdp_load_bytes(xdp_buff *xdp, u32 offset, void *buf, u32 len);
int __bpf_xdp_store_bytes(xdp_buff *xdp, u32 offset, void *buf, u32 len);
// Whether a helper may change the packet's data area (the checker then forgets pointers).
bool bpf_helper_changes_pkt_data(int func_id);

// ---- socket messages, socket options and socket operations (net/core/filter_sock.cpp) ----

// A socket message: a ring of scatter entries (one slot stays free, so start == end means
// empty), the entry being filled (curr, with copybreak bytes in it), and a bit per slot for
// entries whose pages are shared with others (written only after a copy).
constexpr u32 MAX_MSG_FRAGS = 17, NR_MSG_FRAG_IDS = MAX_MSG_FRAGS + 1;
struct sk_msg_sg {
    u32 start, curr, end, size, copybreak;
    unsigned long copy;
    scatterlist data[NR_MSG_FRAG_IDS];
};
struct sk_msg {
    sk_msg_sg sg;
    void *data;
    void *data_end;
    u32 apply_bytes;
    u32 cork_bytes;
    u32 flags;
    sock *sk;
};
inline u32 sk_msg_iter_next(u32 i) { return i + 1 == NR_MSG_FRAG_IDS ? 0 : i + 1; }
inline u32 sk_msg_elem_used(const sk_msg *msg)
{
    return (msg->sg.end + NR_MSG_FRAG_IDS - msg->sg.start) % NR_MSG_FRAG_IDS;
}
// Adds the len bytes at off of pg as the last entry (a reference of pg is taken): -ENOSPC when
// the ring is full.
int sk_msg_append_page(sk_msg *msg, page *pg, u32 off, u32 len, bool shared);
// Drops every entry and its page references.
void sk_msg_free_entries(sk_msg *msg);

u64 bpf_msg_apply_bytes(u64 msg, u64 bytes, u64, u64, u64);
u64 bpf_msg_cork_bytes(u64 msg, u64 bytes, u64, u64, u64);
u64 bpf_msg_pull_data(u64 msg, u64 start, u64 end, u64 flags, u64);
u64 bpf_msg_push_data(u64 msg, u64 start, u64 len, u64 flags, u64);
u64 bpf_msg_pop_data(u64 msg, u64 start, u64 len, u64 flags, u64);
void sk_msg_compute_data_pointers(sk_msg *msg);
void sk_msg_reset_curr(sk_msg *msg);
u64 bpf_get_netns_cookie_sk_msg(u64 msg, u64, u64, u64, u64);

// The socket-operations program's context: the operation and its arguments or reply, the
// sock (full_sk: the same sock when it is a full one, else null), the packet of the operation
// with its data end, and the room left for header options.
struct bpf_sock_ops_kern {
    sock *sk;
    sock *full_sk;
    union {
        u32 args[4];
        u32 reply;
        u32 replylong[4];
    };
    skbuff *syn_skb;
    skbuff *skb;
    void *skb_data_end;
    u8 op;
    u8 is_fullsock;
    u8 remaining_opt_len;
    u64 temp;
};
// Operations of socket-operations programs (those below BPF_SOCK_OPS_WRITE_HDR_OPT_CB + 1 may
// change socket options).
enum : u8 {
    BPF_SOCK_OPS_HDR_OPT_LEN_CB = 14,
    BPF_SOCK_OPS_WRITE_HDR_OPT_CB = 15,
    BPF_SOCK_OPS_TSTAMP_SENDMSG_CB = 20,
};
// Program-only TCP-level options.
constexpr int TCP_BPF_IW = 1001, TCP_BPF_SNDCWND_CLAMP = 1002, TCP_BPF_DELACK_MAX = 1003, TCP_BPF_RTO_MIN = 1004,
              TCP_BPF_SYN = 1005, TCP_BPF_SYN_IP = 1006, TCP_BPF_SYN_MAC = 1007, TCP_BPF_SOCK_OPS_CB_FLAGS = 1008;
// Program-only socket-level options.
constexpr int SK_BPF_CB_FLAGS = 1009, SK_BPF_BYPASS_PROT_MEM = 1010;
constexpr u32 BPF_SOCK_OPS_ALL_CB_FLAGS = 0x7f;
// Header-option searches: the option of the SYN instead of the current packet.
constexpr u64 BPF_LOAD_HDR_OPT_TCP_SYN = 1;

// Socket options from programs, the sock locked by the caller: 0 or an error; get results
// beyond the returned length are zeroed.
int __bpf_setsockopt(sock *sk, int level, int optname, char *optval, int optlen);
u64 bpf_sk_setsockopt_nodelay(u64 sk, u64 level, u64 optname, u64 optval, u64 optlen);
int __bpf_getsockopt(sock *sk, int level, int optname, char *optval, int optlen);
u64 bpf_sk_setsockopt(u64 sk, u64 level, u64 optname, u64 optval, u64 optlen);
u64 bpf_sk_getsockopt(u64 sk, u64 level, u64 optname, u64 optval, u64 optlen);
u64 bpf_unlocked_sk_setsockopt(u64 sk, u64 level, u64 optname, u64 optval, u64 optlen);
u64 bpf_unlocked_sk_getsockopt(u64 sk, u64 level, u64 optname, u64 optval, u64 optlen);
u64 bpf_sock_addr_setsockopt(u64 ctx, u64 level, u64 optname, u64 optval, u64 optlen);
u64 bpf_sock_addr_getsockopt(u64 ctx, u64 level, u64 optname, u64 optval, u64 optlen);
u64 bpf_sock_create_setsockopt(u64 sk, u64 level, u64 optname, u64 optval, u64 optlen);
u64 bpf_sock_create_getsockopt(u64 sk, u64 level, u64 optname, u64 optval, u64 optlen);
u64 bpf_sock_ops_setsockopt(u64 ctx, u64 level, u64 optname, u64 optval, u64 optlen);
u64 bpf_sock_ops_getsockopt(u64 ctx, u64 level, u64 optname, u64 optval, u64 optlen);
u64 bpf_bind(u64 ctx, u64 addr, u64 addr_len, u64, u64);
u64 bpf_sock_ops_cb_flags_set(u64 ctx, u64 flags, u64, u64, u64);
u64 bpf_sock_ops_load_hdr_opt(u64 ctx, u64 search, u64 len, u64 flags, u64);
u64 bpf_sock_ops_store_hdr_opt(u64 ctx, u64 from, u64 len, u64 flags, u64);
u64 bpf_sock_ops_reserve_hdr_opt(u64 ctx, u64 len, u64 flags, u64, u64);
u64 bpf_sock_ops_enable_tx_tstamp(u64 ctx, u64 flags, u64, u64, u64);
u64 bpf_get_socket_cookie_sock_addr(u64 ctx, u64, u64, u64, u64);
u64 bpf_get_socket_cookie_sock(u64 sk, u64, u64, u64, u64);
u64 bpf_get_socket_cookie_sock_ops(u64 ctx, u64, u64, u64, u64);
u64 bpf_get_netns_cookie_sock_ops(u64 ctx, u64, u64, u64, u64);
u64 bpf_get_netns_cookie_sock_addr(u64 ctx, u64, u64, u64, u64);
u64 bpf_sock_addr_sk_lookup_tcp(u64 ctx, u64 tuple, u64 len, u64 netns, u64 flags);
u64 bpf_sock_addr_sk_lookup_udp(u64 ctx, u64 tuple, u64 len, u64 netns, u64 flags);
u64 bpf_sock_addr_skc_lookup_tcp(u64 ctx, u64 tuple, u64 len, u64 netns, u64 flags);

// ---- program types (net/core/filter_types.cpp) ---------------------------------------------

// Argument and return kinds of a prototype record.
enum bpf_arg_type : u8 {
    ARG_DONTCARE = 0,
    ARG_ANYTHING,
    ARG_PTR_TO_CTX,
    ARG_PTR_TO_MEM,
    ARG_PTR_TO_UNINIT_MEM,
    ARG_CONST_SIZE,
    ARG_CONST_SIZE_OR_ZERO,
    ARG_CONST_MAP_PTR,
    ARG_PTR_TO_BTF_ID_SOCK_COMMON,
    ARG_PTR_TO_SOCK_COMMON,
    ARG_PTR_TO_SOCKET,
    ARG_PTR_TO_LONG,
};
enum bpf_return_type : u8 {
    RET_INTEGER = 0,
    RET_VOID,
    RET_PTR_TO_SOCKET_OR_NULL,
    RET_PTR_TO_SOCK_COMMON_OR_NULL,
    RET_PTR_TO_TCP_SOCK_OR_NULL,
    RET_PTR_TO_MEM_OR_NULL,
    RET_PTR_TO_BTF_ID_OR_NULL,
};
struct bpf_func_proto {
    bpf_helper_t func;
    bool gpl_only;
    bool pkt_access;
    bool might_sleep;
    bool allow_fastcall;
    bpf_return_type ret_type;
    bpf_arg_type arg_type[5];
    u32 arg_btf_id[5];
    u32 ret_btf_id;
    bool (*allowed)(const bpf_prog *prog);
};

enum bpf_access_type { BPF_READ = 1, BPF_WRITE = 2 };
// Register kinds a context load yields.
enum bpf_reg_type : u8 {
    SCALAR_VALUE = 0,
    PTR_TO_PACKET,
    PTR_TO_PACKET_END,
    PTR_TO_PACKET_META,
    PTR_TO_SOCK_COMMON_OR_NULL,
    PTR_TO_SOCKET_OR_NULL,
    PTR_TO_FLOW_KEYS,
    PTR_TO_SOCKET,
};
struct bpf_insn_access_aux {
    bpf_reg_type reg_type;
    u32 ctx_field_size; // narrow loads: the width of the field read
};
struct bpf_verifier_log;
struct bpf_reg_state;

struct bpf_verifier_ops {
    const bpf_func_proto *(*get_func_proto)(int func_id, const bpf_prog *prog);
    bool (*is_valid_access)(int off, int size, bpf_access_type type, const bpf_prog *prog,
                            bpf_insn_access_aux *info);
    int (*gen_prologue)(bpf_insn *insn, bool direct_write, const bpf_prog *prog);
    int (*gen_epilogue)(bpf_insn *insn, const bpf_prog *prog, s16 ctx_stack_off);
    int (*gen_ld_abs)(const bpf_insn *orig, bpf_insn *insn_buf);
    u32 (*convert_ctx_access)(bpf_access_type type, const bpf_insn *src, bpf_insn *dst, bpf_prog *prog,
                              u32 *target_size);
    int (*btf_struct_access)(bpf_verifier_log *log, const bpf_reg_state *reg, int off, int size);
};
struct bpf_prog_ops {
    int (*test_run)(bpf_prog *prog, const void *kattr, void *uattr);
};

// The socket-buffer context's layout (programs see it; the offsets are fixed).
struct __sk_buff {
    u32 len, pkt_type, mark, queue_mapping, protocol, vlan_present, vlan_tci, vlan_proto, priority,
        ingress_ifindex, ifindex, tc_index, cb[5], hash, tc_classid, data, data_end, napi_id;
    u32 family, remote_ip4, local_ip4, remote_ip6[4], local_ip6[4], remote_port, local_port;
    u32 data_meta;
    u64 flow_keys;
    u64 tstamp;
    u32 wire_len, gso_segs;
    u64 sk;
    u32 gso_size;
    u8 tstamp_type;
    u8 pad[3];
    u64 hwtstamp;
};
static_assert(sizeof(__sk_buff) == 192 && __builtin_offsetof(__sk_buff, cb) == 48 &&
              __builtin_offsetof(__sk_buff, data_meta) == 140 && __builtin_offsetof(__sk_buff, sk) == 168 &&
              __builtin_offsetof(__sk_buff, tstamp_type) == 180 && __builtin_offsetof(__sk_buff, hwtstamp) == 184);
// The XDP context's layout.
struct xdp_md {
    u32 data, data_end, data_meta, ingress_ifindex, rx_queue_index, egress_ifindex;
};
static_assert(sizeof(xdp_md) == 24);

// The socket-address context's layout.
struct bpf_sock_addr {
    u32 user_family, user_ip4, user_ip6[4], user_port, family, type, protocol, msg_src_ip4, msg_src_ip6[4];
    u32 pad;
    u64 sk;
};
static_assert(sizeof(bpf_sock_addr) == 72 && __builtin_offsetof(bpf_sock_addr, msg_src_ip4) == 40 &&
              __builtin_offsetof(bpf_sock_addr, sk) == 64);
// The socket-operations context's layout.
struct bpf_sock_ops {
    u32 op;
    union {
        u32 args[4];
        u32 reply;
        u32 replylong[4];
    };
    u32 family, remote_ip4, local_ip4, remote_ip6[4], local_ip6[4], remote_port, local_port, is_fullsock, snd_cwnd,
        srtt_us, bpf_sock_ops_cb_flags, state, rtt_min, snd_ssthresh, rcv_nxt, snd_nxt, snd_una, mss_cache,
        ecn_flags, delivered, delivered_ce, packets_out, retrans_out, total_retrans, segs_in, data_segs_in,
        segs_out, data_segs_out, lost_out, sacked_out, sk_txhash,
        bytes_received, bytes_acked, // the low 32 bits of the connection's counters
        skb_len, skb_tcp_flags;
    u32 pad[2];
    u64 skb_data, skb_data_end, sk;
    u64 pad2;
};
static_assert(sizeof(bpf_sock_ops) == 224 && __builtin_offsetof(bpf_sock_ops, sk_txhash) == 164 &&
              __builtin_offsetof(bpf_sock_ops, skb_data) == 192 && __builtin_offsetof(bpf_sock_ops, sk) == 208);
// The message context's layout.
struct sk_msg_md {
    u64 data, data_end;
    u32 family, remote_ip4, local_ip4, remote_ip6[4], local_ip6[4], remote_port, local_port, size;
    u64 sk;
};
static_assert(sizeof(sk_msg_md) == 80 && __builtin_offsetof(sk_msg_md, size) == 68);
// The reuseport context's layout.
struct sk_reuseport_md {
    u64 data, data_end;
    u32 len, eth_protocol, ip_protocol, bind_inany, hash, pad;
    u64 sk, migrating_sk;
};
static_assert(sizeof(sk_reuseport_md) == 56 && __builtin_offsetof(sk_reuseport_md, sk) == 40);
// The socket-lookup context's layout.
struct bpf_sk_lookup {
    u64 sk;
    u32 family, protocol, remote_ip4, remote_ip6[4], remote_port, local_ip4, local_ip6[4], local_port,
        ingress_ifindex, pad;
};
static_assert(sizeof(bpf_sk_lookup) == 72 && __builtin_offsetof(bpf_sk_lookup, ingress_ifindex) == 64);

// The sock views' access checks and rewrite.
bool bpf_sock_is_valid_access(int off, int size, bpf_access_type type, bpf_insn_access_aux *info);
bool bpf_sock_common_is_valid_access(int off, int size, bpf_access_type type, bpf_insn_access_aux *info);
u32 bpf_sock_convert_ctx_access(bpf_access_type type, const bpf_insn *si, bpf_insn *insn_buf, bpf_prog *prog,
                                u32 *target_size);
const bpf_func_proto *bpf_sk_base_func_proto(int func_id, const bpf_prog *prog);
// The connection-tracking module's check of typed accesses (null: none registered).
void register_nf_conn_btf_access(int (*fn)(bpf_verifier_log *log, const bpf_reg_state *reg, int off, int size));

// The prototype record of a helper the tables hand out (by identifier), for tests and tools.
extern const bpf_func_proto bpf_skb_load_bytes_proto, bpf_skb_store_bytes_proto, bpf_redirect_proto,
    bpf_xdp_redirect_proto, bpf_csum_diff_proto, sk_skb_pull_data_proto, bpf_skb_pull_data_proto,
    bpf_xdp_adjust_head_proto, bpf_flow_dissector_load_bytes_proto, bpf_sk_lookup_assign_proto,
    bpf_skc_to_tcp_sock_proto, bpf_sk_setsockopt_proto, bpf_sk_getsockopt_proto;

extern const bpf_verifier_ops sk_filter_verifier_ops, tc_cls_act_verifier_ops, xdp_verifier_ops,
    cg_skb_verifier_ops, lwt_in_verifier_ops, lwt_out_verifier_ops, lwt_xmit_verifier_ops,
    lwt_seg6local_verifier_ops, sock_filter_verifier_ops, sock_addr_verifier_ops, sock_ops_verifier_ops,
    sk_skb_verifier_ops, sk_msg_verifier_ops, flow_dissector_verifier_ops, sk_reuseport_verifier_ops,
    sk_lookup_verifier_ops;
extern const bpf_prog_ops sk_filter_prog_ops, tc_cls_act_prog_ops, xdp_prog_ops, cg_skb_prog_ops,
    lwt_in_prog_ops, lwt_out_prog_ops, lwt_xmit_prog_ops, lwt_seg6local_prog_ops, sock_filter_prog_ops,
    sock_addr_prog_ops, sock_ops_prog_ops, sk_skb_prog_ops, sk_msg_prog_ops, flow_dissector_prog_ops,
    sk_reuseport_prog_ops, sk_lookup_prog_ops;

} // namespace vorel
