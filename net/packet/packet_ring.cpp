// Packet socket rings: the receive and transmit rings a program maps with one mmap, their
// request checks and set-up, the frame ownership words of versions 1 and 2, and the version 3
// block queue with its retire timer.  Ownership passes through status words in shared memory;
// every status is written after the data it covers.
#include "internal.h"

#include <asm/cacheflush.h>
#include <vorel/bitmap.h>
#include <vorel/ethtool.h>
#include <vorel/flow_dissector.h>
#include <vorel/if_vlan.h>
#include <vorel/gfp.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/printk.h>
#include <vorel/rtnetlink.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>
#include <vorel/vmalloc.h>

namespace vorel {

namespace {

page *pgv_to_page(const void *addr)
{
    if (is_vmalloc_addr(addr))
        return vmalloc_to_page(addr);
    return virt_to_page(addr);
}

} // namespace

// The data cache of this processor is physically indexed, so the kernel's and the program's
// views of a page agree once the page loses its clean mark.
void packet_flush_dcache_range(void *start, size_t len)
{
    uintptr_t p = reinterpret_cast<uintptr_t>(start) & ~uintptr_t(PAGE_SIZE - 1);
    uintptr_t end = reinterpret_cast<uintptr_t>(start) + len;
    for (; p < end; p += PAGE_SIZE)
        flush_dcache_page(pgv_to_page(reinterpret_cast<void *>(p)));
}

// ---- frame status ----------------------------------------------------------------------------

void __packet_set_status(packet_sock *po, void *frame, int status)
{
    switch (po->tp_version) {
    case TPACKET_V1:
        WRITE_ONCE(static_cast<frame_header_v1 *>(frame)->status, u32(status));
        packet_flush_dcache_range(frame, sizeof(u32));
        break;
    case TPACKET_V2:
        WRITE_ONCE(static_cast<frame_header_v2 *>(frame)->status, u32(status));
        packet_flush_dcache_range(frame, sizeof(u32));
        break;
    default:
        WRITE_ONCE(static_cast<frame_header_v3 *>(frame)->status, u32(status));
        packet_flush_dcache_range(&static_cast<frame_header_v3 *>(frame)->status, sizeof(u32));
        break;
    }
    smp_wmb();
}

int __packet_get_status(const packet_sock *po, void *frame)
{
    smp_rmb();
    switch (po->tp_version) {
    case TPACKET_V1:
        return int(READ_ONCE(static_cast<frame_header_v1 *>(frame)->status));
    case TPACKET_V2:
        return int(READ_ONCE(static_cast<frame_header_v2 *>(frame)->status));
    default:
        return int(READ_ONCE(static_cast<frame_header_v3 *>(frame)->status));
    }
}

void *packet_lookup_frame(const packet_sock *po, const packet_ring *rb, unsigned int position, int status)
{
    unsigned int pg_vec_pos = position / rb->frames_per_block;
    unsigned int frame_offset = position % rb->frames_per_block;
    void *h = rb->pg_vec[pg_vec_pos] + frame_offset * rb->frame_size;
    if (status != __packet_get_status(po, h))
        return nullptr;
    return h;
}

void *packet_current_frame(packet_sock *po, packet_ring *rb, int status)
{
    return packet_lookup_frame(po, rb, rb->head, status);
}

void *packet_previous_frame(packet_sock *po, packet_ring *rb, int status)
{
    unsigned int previous = rb->head ? rb->head - 1 : rb->frame_max;
    return packet_lookup_frame(po, rb, previous, status);
}

void packet_increment_head(packet_ring *buff)
{
    buff->head = buff->head != buff->frame_max ? buff->head + 1 : 0;
}

// ---- version 3 blocks ------------------------------------------------------------------------

block_descriptor *prb_block_at(const block_queue_core *pkc, unsigned int idx)
{
    return reinterpret_cast<block_descriptor *>(pkc->pkbdq[idx]);
}

namespace {

block_queue_core *GET_PBDQC_FROM_RB(packet_ring *rb) { return &rb->prb_bdqc; }
block_descriptor *GET_CURR_PBLOCK_DESC_FROM_CORE(const block_queue_core *pkc)
{
    return prb_block_at(pkc, pkc->kactive_blk_num);
}
unsigned int GET_NEXT_PRB_BLK_NUM(const block_queue_core *pkc)
{
    return pkc->kactive_blk_num < pkc->knum_blocks - 1 ? pkc->kactive_blk_num + 1u : 0u;
}
void prb_advance_blk_num(block_queue_core *pkc) { pkc->kactive_blk_num = u16(GET_NEXT_PRB_BLK_NUM(pkc)); }

void prb_open_block(block_queue_core *pkc, block_descriptor *pbd)
{
    timespec64 ts;
    ktime_get_real_ts64(&ts);
    pbd->seq_num = pkc->knxt_seq_num++;
    pbd->num_pkts = 0;
    pbd->blk_len = BLK_HDR_LEN + ALIGN(unsigned(pkc->blk_sizeof_priv), 8u);
    pbd->first_sec = u32(ts.tv_sec);
    pbd->first_nsec = u32(ts.tv_nsec);
    pkc->pkblk_start = reinterpret_cast<char *>(pbd);
    pkc->nxt_offset = pkc->pkblk_start + pbd->blk_len;
    pkc->prev = pkc->nxt_offset;
    pbd->offset_to_first_pkt = pbd->blk_len;
    pbd->offset_to_priv = BLK_HDR_LEN;
    pbd->version = pkc->version;
    pkc->pkblk_end = pkc->pkblk_start + pkc->kblk_size;
    pkc->reset_pending_on_curr_blk = 0;
}

// Waits until no copy into the current block is running.
void prb_flush_block_fills(block_queue_core *pkc)
{
    write_lock(&pkc->blk_fill_in_prog_lock);
    write_unlock(&pkc->blk_fill_in_prog_lock);
}

void prb_close_block(block_queue_core *pkc, block_descriptor *pbd, packet_sock *po, unsigned int stat)
{
    unsigned int status = TP_STATUS_USER | stat;
    sock *sk = &po->sk;
    if (atomic_read(&po->tp_drops))
        status |= TP_STATUS_LOSING;
    auto *last_pkt = reinterpret_cast<frame_header_v3 *>(pkc->prev);
    if (pbd->num_pkts) {
        last_pkt->next_offset = 0;
        pbd->last_sec = last_pkt->sec;
        pbd->last_nsec = last_pkt->nsec;
    } else {
        timespec64 ts;
        ktime_get_real_ts64(&ts);
        pbd->last_sec = u32(ts.tv_sec);
        pbd->last_nsec = u32(ts.tv_nsec);
    }
    // The pages after the first, then the status word in the first.
    char *start = reinterpret_cast<char *>(pbd);
    if (pkc->kblk_size > int(PAGE_SIZE))
        packet_flush_dcache_range(start + PAGE_SIZE, size_t(pkc->kblk_size) - PAGE_SIZE);
    smp_wmb();
    WRITE_ONCE(pbd->block_status, status);
    packet_flush_dcache_range(start, PAGE_SIZE);
    sk->sk_data_ready(sk);
    prb_advance_blk_num(pkc);
}

void prb_freeze_queue(block_queue_core *pkc, packet_sock *po)
{
    pkc->reset_pending_on_curr_blk = 1;
    po->stats.tp_freeze_q_cnt++;
}

// Opens the next block when user space gave it back; a block still owned by user space
// freezes the queue (NULL).
void *prb_dispatch_next_block(block_queue_core *pkc, packet_sock *po)
{
    block_descriptor *pbd = GET_CURR_PBLOCK_DESC_FROM_CORE(pkc);
    smp_rmb();
    if (READ_ONCE(pbd->block_status) & TP_STATUS_USER) {
        prb_freeze_queue(pkc, po);
        return nullptr;
    }
    prb_open_block(pkc, pbd);
    return pkc->nxt_offset;
}

bool prb_queue_frozen(const block_queue_core *pkc) { return pkc->reset_pending_on_curr_blk; }

void prb_fill_vlan_info(block_queue_core *, frame_header_v3 *ppd, skbuff *skb, packet_sock *po)
{
    if (skb_vlan_tag_present(skb)) {
        ppd->vlan_tci = skb->vlan_tci;
        ppd->vlan_tpid = be16_to_cpu(skb->vlan_proto);
        ppd->status = TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
    } else if (po->sk.sk_type == SOCK_DGRAM && eth_type_vlan(skb->protocol)) {
        // The tag is still in the packet, just before the data.
        u8 tag[4];
        if (skb_mac_header_was_set(skb) && skb->data - skb_mac_header(skb) >= 18) {
            memcpy(tag, skb_mac_header(skb) + 14, 2);
            ppd->vlan_tci = u16(tag[0] << 8 | tag[1]);
        } else {
            ppd->vlan_tci = 0;
        }
        ppd->vlan_tpid = be16_to_cpu(skb->protocol);
        ppd->status = TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
    } else {
        ppd->vlan_tci = 0;
        ppd->vlan_tpid = 0;
        ppd->status = TP_STATUS_KERNEL;
    }
}

void prb_fill_curr_block(char *curr, block_queue_core *pkc, block_descriptor *pbd, unsigned int len, skbuff *skb,
                         packet_sock *po)
{
    auto *ppd = reinterpret_cast<frame_header_v3 *>(curr);
    unsigned int aligned = ALIGN(len, 8u);
    ppd->next_offset = aligned;
    pkc->prev = curr;
    pkc->nxt_offset += aligned;
    pbd->blk_len += aligned;
    pbd->num_pkts += 1;
    read_lock(&pkc->blk_fill_in_prog_lock);
    atomic_inc(&pkc->blk_fill_in_prog);
    ppd->reserved = 0;
    memset(ppd->reserved2, 0, sizeof(ppd->reserved2));
    prb_fill_vlan_info(pkc, ppd, skb, po);
    ppd->rxhash = (pkc->feature_req_word & TP_FT_REQ_FILL_RXHASH) ? skb_get_hash(skb) : 0;
}

} // namespace

void prb_clear_blk_fill_status(packet_ring *rb)
{
    block_queue_core *pkc = GET_PBDQC_FROM_RB(rb);
    atomic_dec(&pkc->blk_fill_in_prog);
    read_unlock(&pkc->blk_fill_in_prog_lock);
}

int prb_curr_blk_in_use(const block_descriptor *pbd) { return int(READ_ONCE(pbd->block_status) & TP_STATUS_USER); }

int prb_previous_blk_in_use(const packet_ring *rb)
{
    const block_queue_core *pkc = &rb->prb_bdqc;
    unsigned int prev = pkc->kactive_blk_num ? pkc->kactive_blk_num - 1u : pkc->knum_blocks - 1u;
    return prb_curr_blk_in_use(prb_block_at(pkc, prev));
}

void prb_retire_current_block(block_queue_core *pkc, packet_sock *po, unsigned int status)
{
    block_descriptor *pbd = GET_CURR_PBLOCK_DESC_FROM_CORE(pkc);
    if (READ_ONCE(pbd->block_status) != TP_STATUS_KERNEL)
        return;
    // The timer closes a block only after the fills it waited for.
    if (!(status & TP_STATUS_BLK_TMO))
        prb_flush_block_fills(pkc);
    prb_close_block(pkc, pbd, po, status);
}

void *packet_current_rx_frame(packet_sock *po, skbuff *skb, int status, unsigned int len)
{
    switch (po->tp_version) {
    case TPACKET_V1:
    case TPACKET_V2: {
        void *curr = packet_lookup_frame(po, &po->rx_ring, po->rx_ring.head, status);
        return curr;
    }
    default:
        break;
    }
    block_queue_core *pkc = GET_PBDQC_FROM_RB(&po->rx_ring);
    block_descriptor *pbd = GET_CURR_PBLOCK_DESC_FROM_CORE(pkc);
    if (prb_queue_frozen(pkc)) {
        // Still owned by user space: drop; given back: thaw it.
        if (prb_curr_blk_in_use(pbd))
            return nullptr;
        prb_open_block(pkc, pbd);
    }
    smp_mb();
    char *curr = pkc->nxt_offset;
    pkc->skb = skb;
    char *end = pkc->pkblk_end;
    if (curr + ALIGN(len, 8u) < end) {
        prb_fill_curr_block(curr, pkc, pbd, len, skb, po);
        return curr;
    }
    prb_retire_current_block(pkc, po, 0);
    curr = static_cast<char *>(prb_dispatch_next_block(pkc, po));
    if (curr) {
        pbd = GET_CURR_PBLOCK_DESC_FROM_CORE(pkc);
        prb_fill_curr_block(curr, pkc, pbd, len, skb, po);
        return curr;
    }
    return nullptr;
}

hrtimer_restart prb_retire_rx_blk_timer_expired(hrtimer *t)
{
    packet_sock *po = container_of(t, packet_sock, rx_ring.prb_bdqc.retire_blk_timer);
    block_queue_core *pkc = GET_PBDQC_FROM_RB(&po->rx_ring);
    spin_lock(&po->sk.sk_receive_queue.lock);
    block_descriptor *pbd = GET_CURR_PBLOCK_DESC_FROM_CORE(pkc);
    if (!prb_queue_frozen(pkc)) {
        if (pbd->num_pkts) {
            prb_flush_block_fills(pkc);
            prb_retire_current_block(pkc, po, TP_STATUS_BLK_TMO);
            prb_dispatch_next_block(pkc, po);
        }
    } else if (!prb_curr_blk_in_use(pbd)) {
        prb_open_block(pkc, pbd);
    }
    hrtimer_forward(t, hrtimer_cb_get_time(t), pkc->interval_ktime);
    spin_unlock(&po->sk.sk_receive_queue.lock);
    return HRTIMER_RESTART;
}

// The time a block of blk_size bytes takes to fill at the bound device's speed, at least 1 ms;
// 8 ms when the speed is unknown or below 1000 Mbit/s.
int prb_calc_retire_blk_tmo(packet_sock *po, int blk_size_in_bytes)
{
    constexpr int DEFAULT_PRB_RETIRE_TOV = 8;
    u32 speed = 0;
    int err = -ENODEV;
    rtnl_lock();
    net_device *dev = __dev_get_by_index(sock_net(&po->sk), po->ifindex);
    if (dev) {
        ethtool_link_ksettings ecmd = {};
        err = __ethtool_get_link_ksettings(dev, &ecmd);
        speed = ecmd.base.speed;
    }
    rtnl_unlock();
    if (err || speed < 1000 || speed == u32(SPEED_UNKNOWN))
        return DEFAULT_PRB_RETIRE_TOV;
    u32 mbits = u32(blk_size_in_bytes) * 8 / (1024 * 1024);
    u32 div = speed / 1000;
    return int(mbits / div + 1);
}

namespace {

void init_prb_bdqc(packet_sock *po, packet_ring *rb, char **pg_vec, const ring_request_v3 *req_u)
{
    block_queue_core *p1 = GET_PBDQC_FROM_RB(rb);
    hrtimer keep = p1->retire_blk_timer;
    memset(p1, 0, sizeof(*p1));
    p1->retire_blk_timer = keep;
    p1->knxt_seq_num = 1;
    p1->pkbdq = pg_vec;
    p1->kblk_size = int(req_u->block_size);
    p1->knum_blocks = req_u->block_nr;
    p1->version = u16(po->tp_version);
    po->stats.tp_freeze_q_cnt = 0;
    if (req_u->retire_blk_tov)
        p1->retire_blk_tov = u16(req_u->retire_blk_tov);
    else
        p1->retire_blk_tov = u16(prb_calc_retire_blk_tmo(po, int(req_u->block_size)));
    p1->interval_ktime = s64(p1->retire_blk_tov) * 1000000;
    p1->blk_sizeof_priv = u16(req_u->sizeof_priv);
    p1->max_frame_len = p1->kblk_size - BLK_HDR_LEN - ALIGN(unsigned(p1->blk_sizeof_priv), 8u);
    p1->feature_req_word = req_u->feature_req_word;
    hrtimer_setup(&p1->retire_blk_timer, prb_retire_rx_blk_timer_expired, CLOCK_MONOTONIC, HRTIMER_MODE_REL_SOFT);
    hrtimer_start(&p1->retire_blk_timer, p1->interval_ktime, HRTIMER_MODE_REL_SOFT);
    prb_open_block(p1, prb_block_at(p1, 0));
}

char *alloc_one_pg_vec_page(unsigned int order)
{
    gfp_t gfp_flags = GFP_KERNEL | __GFP_COMP | __GFP_ZERO | __GFP_NOWARN | __GFP_NORETRY;
    char *buffer = reinterpret_cast<char *>(__get_free_pages(gfp_flags, order));
    if (buffer)
        return buffer;
    buffer = static_cast<char *>(vzalloc(PAGE_SIZE << order));
    if (buffer)
        return buffer;
    gfp_flags &= ~__GFP_NORETRY;
    return reinterpret_cast<char *>(__get_free_pages(gfp_flags, order));
}

void free_pg_vec(char **pg_vec, unsigned int order, unsigned int len)
{
    for (unsigned int i = 0; i < len; i++) {
        if (!pg_vec[i])
            continue;
        if (is_vmalloc_addr(pg_vec[i]))
            vfree(pg_vec[i]);
        else
            free_pages(reinterpret_cast<unsigned long>(pg_vec[i]), order);
    }
    kfree(pg_vec);
}

char **alloc_pg_vec(const ring_request_v3 *req, unsigned int order)
{
    unsigned int block_nr = req->block_nr;
    auto **pg_vec = static_cast<char **>(kcalloc(block_nr, sizeof(char *), GFP_KERNEL | __GFP_NOWARN));
    if (!pg_vec)
        return nullptr;
    for (unsigned int i = 0; i < block_nr; i++) {
        pg_vec[i] = alloc_one_pg_vec_page(order);
        if (!pg_vec[i]) {
            free_pg_vec(pg_vec, order, block_nr);
            return nullptr;
        }
    }
    return pg_vec;
}

unsigned int ring_order(unsigned int size)
{
    unsigned int order = 0;
    while ((PAGE_SIZE << order) < size)
        order++;
    return order;
}

} // namespace

int packet_set_ring(sock *sk, const ring_request_v3 *req_u, int closing, int tx_ring)
{
    packet_sock *po = pkt_sk(sk);
    const ring_request_v3 *req = req_u;
    char **pg_vec = nullptr;
    unsigned long *rx_owner_map = nullptr;
    int was_running;
    be16 num;
    int err;
    unsigned int order = 0;

    packet_ring *rb = tx_ring ? &po->tx_ring : &po->rx_ring;
    skbuff_queue *rb_queue = tx_ring ? &sk->sk_write_queue : &sk->sk_receive_queue;

    err = -EBUSY;
    if (!closing) {
        if (atomic_long_read(&po->mapped))
            goto out;
        if (atomic_read(&po->tx_ring.pending))
            goto out;
    }

    if (req->block_nr) {
        unsigned int min_frame_size;
        err = -EBUSY;
        if (unlikely(rb->pg_vec))
            goto out;
        switch (po->tp_version) {
        case TPACKET_V1:
            po->tp_hdrlen = TPACKET_V1_HDRLEN;
            break;
        case TPACKET_V2:
            po->tp_hdrlen = TPACKET_V2_HDRLEN;
            break;
        default:
            po->tp_hdrlen = TPACKET_V3_HDRLEN;
            break;
        }
        err = -EINVAL;
        if (unlikely(int(req->block_size) <= 0))
            goto out;
        if (unlikely(req->block_size % PAGE_SIZE))
            goto out;
        min_frame_size = po->tp_hdrlen + po->tp_reserve;
        if (po->tp_version >= TPACKET_V3 &&
            u64(req->block_size) <= BLK_HDR_LEN + ALIGN(u64(req->sizeof_priv), 8u) + min_frame_size)
            goto out;
        if (unlikely(req->frame_size < min_frame_size))
            goto out;
        if (unlikely(req->frame_size & (TPACKET_ALIGNMENT - 1)))
            goto out;
        rb->frames_per_block = req->block_size / req->frame_size;
        if (unlikely(rb->frames_per_block == 0))
            goto out;
        {
            u32 product;
            if (unlikely(__builtin_mul_overflow(rb->frames_per_block, req->block_nr, &product)))
                goto out;
            if (unlikely(product != req->frame_nr))
                goto out;
        }
        err = -ENOMEM;
        order = ring_order(req->block_size);
        pg_vec = alloc_pg_vec(req, order);
        if (unlikely(!pg_vec))
            goto out;
        switch (po->tp_version) {
        case TPACKET_V3:
            if (!tx_ring) {
                init_prb_bdqc(po, rb, pg_vec, req_u);
            } else {
                if (req_u->retire_blk_tov || req_u->sizeof_priv || req_u->feature_req_word) {
                    err = -EINVAL;
                    goto out_free_pg_vec;
                }
            }
            break;
        default:
            if (!tx_ring) {
                rx_owner_map = bitmap_zalloc(req->frame_nr, GFP_KERNEL | __GFP_NOWARN);
                if (!rx_owner_map)
                    goto out_free_pg_vec;
            }
            break;
        }
    } else {
        err = -EINVAL;
        if (unlikely(req->frame_nr))
            goto out;
    }

    // Detach the socket from the receive path while the memory changes.
    spin_lock(&po->bind_lock);
    was_running = packet_sock_flag(po, PACKET_SOCK_RUNNING);
    num = po->num;
    po->num = be16{0};
    if (was_running)
        __unregister_prot_hook(sk, false);
    spin_unlock(&po->bind_lock);
    synchronize_net();

    err = -EBUSY;
    mutex_lock(&po->ring_mutex);
    if (closing || atomic_long_read(&po->mapped) == 0) {
        err = 0;
        spin_lock_bh(&rb_queue->lock);
        char **old_vec = rb->pg_vec;
        rb->pg_vec = pg_vec;
        pg_vec = old_vec;
        if (po->tp_version <= TPACKET_V2) {
            unsigned long *old_map = rb->rx_owner_map;
            rb->rx_owner_map = rx_owner_map;
            rx_owner_map = old_map;
        }
        rb->frame_max = req->frame_nr - 1;
        rb->head = 0;
        rb->frame_size = req->frame_size;
        spin_unlock_bh(&rb_queue->lock);

        unsigned int old_order = rb->pg_vec_order;
        rb->pg_vec_order = order;
        order = old_order;
        unsigned int old_len = rb->pg_vec_len;
        rb->pg_vec_len = req->block_nr;
        req_u = nullptr;
        rb->pg_vec_pages = req->block_size / PAGE_SIZE;
        po->prot_hook.rcv = po->rx_ring.pg_vec ? tpacket_rcv : packet_rcv;
        skb_queue_purge_reason(rb_queue, SKB_DROP_REASON_QUEUE_PURGE);
        if (atomic_long_read(&po->mapped))
            pr_err("af_packet: packet_mmap: vma is busy: %ld\n", atomic_long_read(&po->mapped));
        // What is freed below is the old ring, of the old length.
        order = old_order;
        mutex_unlock(&po->ring_mutex);
        spin_lock(&po->bind_lock);
        if (was_running) {
            po->num = num;
            __register_prot_hook(sk);
        } else {
            po->num = num;
        }
        spin_unlock(&po->bind_lock);
        if (pg_vec && po->tp_version == TPACKET_V3 && !tx_ring)
            hrtimer_cancel(&rb->prb_bdqc.retire_blk_timer);
        if (pg_vec)
            free_pg_vec(pg_vec, order, old_len);
        bitmap_free(rx_owner_map);
        return err;
    }
    mutex_unlock(&po->ring_mutex);
    spin_lock(&po->bind_lock);
    po->num = num;
    if (was_running)
        __register_prot_hook(sk);
    spin_unlock(&po->bind_lock);
    // Not installed: the new ring goes.
    if (pg_vec && po->tp_version == TPACKET_V3 && !tx_ring)
        hrtimer_cancel(&rb->prb_bdqc.retire_blk_timer);

out_free_pg_vec:
    if (pg_vec) {
        bitmap_free(rx_owner_map);
        free_pg_vec(pg_vec, order, req->block_nr);
    }
out:
    return err;
}

// ---- mapping ---------------------------------------------------------------------------------

namespace {

void packet_mm_open(vm_area_struct *vma)
{
    socket *sock = static_cast<socket *>(vma->file->private_data);
    if (sock && sock->sk)
        atomic_long_inc(&pkt_sk(sock->sk)->mapped);
}

void packet_mm_close(vm_area_struct *vma)
{
    socket *sock = static_cast<socket *>(vma->file->private_data);
    if (sock && sock->sk)
        atomic_long_dec(&pkt_sk(sock->sk)->mapped);
}

constexpr vm_operations_struct packet_mmap_ops = {
    .open = packet_mm_open,
    .close = packet_mm_close,
};

} // namespace

int packet_mmap(struct file *, socket *sock, vm_area_struct *vma)
{
    struct sock *sk = sock->sk;
    packet_sock *po = pkt_sk(sk);
    if (vma->pgoff)
        return -EINVAL;
    int err = -EINVAL;
    mutex_lock(&po->ring_mutex);
    packet_ring *const rings[2] = {&po->rx_ring, &po->tx_ring};
    unsigned long expected_size = 0;
    for (packet_ring *rb : rings)
        if (rb->pg_vec)
            expected_size += rb->pg_vec_len * rb->pg_vec_pages * PAGE_SIZE;
    unsigned long size = vma->end - vma->start;
    if (expected_size == 0 || size != expected_size)
        goto out;
    {
        unsigned long start = vma->start;
        for (packet_ring *rb : rings) {
            if (!rb->pg_vec)
                continue;
            for (unsigned int i = 0; i < rb->pg_vec_len; i++) {
                char *kaddr = rb->pg_vec[i];
                for (unsigned int pg_num = 0; pg_num < rb->pg_vec_pages; pg_num++) {
                    page *pg = pgv_to_page(kaddr);
                    err = vm_insert_page(vma, start, pg);
                    if (unlikely(err))
                        goto out;
                    start += PAGE_SIZE;
                    kaddr += PAGE_SIZE;
                }
            }
        }
    }
    atomic_long_inc(&po->mapped);
    vma->ops = &packet_mmap_ops;
    err = 0;
out:
    mutex_unlock(&po->ring_mutex);
    return err;
}

} // namespace vorel
