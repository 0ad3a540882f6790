// XDP memory models and frames: the receive-queue records drivers keep, the registry of memory
// models, the frame record kept in a buffer's own headroom, the return of buffers to their
// allocator, the conversion of frames into socket buffers and the device's XDP feature word.
#pragma once

#include <vorel/netdevice.h>
#include <vorel/rhashtable.h>
#include <vorel/types.h>

namespace vorel {

struct skbuff;
struct page;
struct bpf_prog;

// Memory types.
enum xdp_mem_type : u32 {
    MEM_TYPE_PAGE_SHARED = 0, // page fragments, returned with page_frag_free
    MEM_TYPE_PAGE_ORDER0 = 1, // whole order-0 pages, returned by dropping the page reference
    MEM_TYPE_PAGE_POOL = 2,
    MEM_TYPE_XSK_BUFF_POOL = 3,
    MEM_TYPE_MAX,
};

struct xdp_mem_info {
    u32 type;
    u32 id;
};

// Registration states of a receive-queue record.
enum xdp_rxq_info_state : u32 { REG_STATE_NEW = 0, REG_STATE_REGISTERED, REG_STATE_UNREGISTERED, REG_STATE_UNUSED };

struct xdp_rxq_info {
    net_device *dev;
    u32 queue_index;
    u32 reg_state;
    xdp_mem_info mem;
    u32 frag_size;
};

struct xdp_txq_info {
    net_device *dev;
};

// Frame flags.
constexpr u32 XDP_FLAGS_HAS_FRAGS = 0x1, XDP_FLAGS_FRAGS_PF_MEMALLOC = 0x2, XDP_FLAGS_FRAGS_UNREADABLE = 0x4;

// A buffer a driver runs a program on.
struct xdp_buff {
    void *data;
    void *data_end;
    void *data_meta;       // data + 1: no metadata
    void *data_hard_start;
    xdp_rxq_info *rxq;
    xdp_txq_info *txq;
    u32 frame_sz;
    u32 flags;
};

// The frame record, at the start of the buffer's headroom.
struct xdp_frame {
    void *data;
    u32 len;
    u32 headroom;
    u32 metasize;
    u32 mem_type;
    net_device *dev_rx;
    u32 frame_sz;
    u32 flags;
};
static_assert(sizeof(xdp_frame) == 32);

// Where the shared-info record of a buffer with fragments lies: frame size minus this.
constexpr u32 XDP_SHINFO_ROOM = 256;
constexpr u32 XDP_PAGE_SIZE = 4096;

inline bool xdp_frame_has_frags(const xdp_frame *frame) { return frame->flags & XDP_FLAGS_HAS_FRAGS; }
inline bool xdp_buff_has_frags(const xdp_buff *xdp) { return xdp->flags & XDP_FLAGS_HAS_FRAGS; }
inline skbuff_shared_info *xdp_get_shared_info_from_frame(const xdp_frame *frame)
{
    u8 *data_hard_start = static_cast<u8 *>(frame->data) - frame->headroom - sizeof(xdp_frame);
    return reinterpret_cast<skbuff_shared_info *>(data_hard_start + frame->frame_sz - XDP_SHINFO_ROOM);
}
inline skbuff_shared_info *xdp_get_shared_info_from_buff(const xdp_buff *xdp)
{
    return reinterpret_cast<skbuff_shared_info *>(static_cast<u8 *>(xdp->data_hard_start) + xdp->frame_sz -
                                                  XDP_SHINFO_ROOM);
}

// A record of the registry: the model, its allocator and its hash link.
struct xdp_mem_allocator {
    xdp_mem_info mem;
    void *allocator;
    rhash_head node;
    rcu_head rcu;
};

// The bulk queue of page-pool frames.
constexpr unsigned int XDP_BULK_QUEUE_SIZE = 16;
struct xdp_frame_bulk {
    int count;
    void *q[XDP_BULK_QUEUE_SIZE];
};

// A program-attachment record and the request that fills it.
struct xdp_attachment_info {
    bpf_prog *prog;
    u32 flags;
};
struct netdev_bpf_request {
    bpf_prog *prog;
    u32 flags;
};

// Feature bits of the device's XDP feature word.
constexpr u32 NETDEV_XDP_ACT_BASIC = 1u << 0, NETDEV_XDP_ACT_REDIRECT = 1u << 1,
              NETDEV_XDP_ACT_NDO_XMIT = 1u << 2, NETDEV_XDP_ACT_XSK_ZEROCOPY = 1u << 3,
              NETDEV_XDP_ACT_HW_OFFLOAD = 1u << 4, NETDEV_XDP_ACT_RX_SG = 1u << 5,
              NETDEV_XDP_ACT_NDO_XMIT_SG = 1u << 6, NETDEV_XDP_ACT_MASK = 0x7f;

// The driver tables behind the netdev family's metadata feature words.
struct xdp_metadata_ops {
    int (*xmo_rx_timestamp)(const void *ctx, u64 *timestamp);
    int (*xmo_rx_hash)(const void *ctx, u32 *hash, int *rss_type);
    int (*xmo_rx_vlan_tag)(const void *ctx, be16 *vlan_proto, u16 *vlan_tci);
};
struct xsk_tx_metadata_ops {
    void (*tmo_request_timestamp)(void *priv);
    u64 (*tmo_fill_timestamp)(void *priv);
    void (*tmo_request_checksum)(u16 csum_start, u16 csum_offset, void *priv);
    void (*tmo_request_launch_time)(u64 launch_time, void *priv);
};

int __xdp_rxq_info_reg(xdp_rxq_info *xdp_rxq, net_device *dev, u32 queue_index, unsigned int napi_id, u32 frag_size);
inline int xdp_rxq_info_reg(xdp_rxq_info *xdp_rxq, net_device *dev, u32 queue_index, unsigned int napi_id)
{
    return __xdp_rxq_info_reg(xdp_rxq, dev, queue_index, napi_id, 0);
}
void xdp_rxq_info_unreg(xdp_rxq_info *xdp_rxq);
void xdp_rxq_info_unused(xdp_rxq_info *xdp_rxq);
bool xdp_rxq_info_is_reg(xdp_rxq_info *xdp_rxq);
int xdp_rxq_info_reg_mem_model(xdp_rxq_info *xdp_rxq, u32 type, void *allocator);
void xdp_rxq_info_unreg_mem_model(xdp_rxq_info *xdp_rxq);
void xdp_rxq_info_attach_page_pool(xdp_rxq_info *xdp_rxq, void *pool);

int xdp_reg_mem_model(xdp_mem_info *mem, u32 type, void *allocator);
void xdp_unreg_mem_model(xdp_mem_info *mem);
int xdp_reg_page_pool(void *pool);
void xdp_unreg_page_pool(const void *pool);
// The registry record of an id (under RCU), or null.
xdp_mem_allocator *xdp_mem_allocator_lookup(u32 id);

void xdp_return_frame(xdp_frame *xdpf);
void xdp_return_frame_rx_napi(xdp_frame *xdpf);
void xdp_return_frame_bulk(xdp_frame *xdpf, xdp_frame_bulk *bq);
void xdp_return_buff(xdp_buff *xdp);
void xdp_return_frag(page *netmem, const xdp_buff *xdp);
xdp_frame *xdpf_clone(xdp_frame *xdpf);
xdp_frame *xdp_convert_zc_to_xdp_frame(xdp_buff *xdp);
skbuff *xdp_build_skb_from_frame(xdp_frame *xdpf, net_device *dev);
skbuff *__xdp_build_skb_from_frame(xdp_frame *xdpf, skbuff *skb, net_device *dev);
skbuff *xdp_build_skb_from_buff(const xdp_buff *xdp);
skbuff *xdp_build_skb_from_zc(xdp_buff *xdp);

void xdp_set_features_flag(net_device *dev, u32 val);
void xdp_set_features_flag_locked(net_device *dev, u32 val);
void xdp_features_set_redirect_target(net_device *dev, bool support_sg);
void xdp_features_set_redirect_target_locked(net_device *dev, bool support_sg);
void xdp_features_clear_redirect_target(net_device *dev);
void xdp_features_clear_redirect_target_locked(net_device *dev);

void xdp_attachment_setup(xdp_attachment_info *info, netdev_bpf_request *bpf);

int bpf_xdp_metadata_rx_timestamp(const void *ctx, u64 *timestamp);
int bpf_xdp_metadata_rx_hash(const void *ctx, u32 *hash, int *rss_type);
int bpf_xdp_metadata_rx_vlan_tag(const void *ctx, be16 *vlan_proto, u16 *vlan_tci);
u32 bpf_xdp_metadata_kfunc_id(int id);
bool bpf_dev_bound_kfunc_id(u32 btf_id);
int xdp_metadata_init();

void xdp_warn(const char *msg, const char *func, const int line);

} // namespace vorel
