// XDP memory models and frames.  Drivers describe their receive queues and the memory their
// buffers come from; models with an allocator get an id, handed out cyclically in 1..65533 and
// kept in a hash table keyed by the id, so that a frame's memory type and id find the allocator
// that takes the buffer back.  Frames live in the headroom of their own buffer; copies go to a
// fresh order-0 page.  Page pools and zero-copy socket pools are not part of this system: their
// models are refused and their return paths do nothing.
#include <vorel/bsearch.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/etherdevice.h>
#include <vorel/gfp.h>
#include <vorel/idr.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/mutex.h>
#include <vorel/netdevice.h>
#include <vorel/page_frag_cache.h>
#include <vorel/printk.h>
#include <vorel/skbuff.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/xdp.h>

namespace vorel {

namespace {

// Gives each allocator-backed memory model an id and a registry record, returns XDP buffers by
// memory type, and turns frames into copies or socket buffers. A queue must be registered before
// it takes a memory model; registration then reaches __xdp_reg_mem_model, and unregistration
// removes the record, frees the id and leaves the memory to RCU. The id pool, the next-id counter
// and the table are shared state, changed under mem_id_lock. Frames and buffers both go back
// through __xdp_return. The socket buffer builders wrap the existing buffer, whereas the copy
// functions allocate a page.
constexpr int MEM_ID_MAX = 0xfffe;
// Id 0 stays out of the range because xdp_unreg_mem_model reads it as "no registry record".
constexpr int MEM_ID_MIN = 1;

// Covers the id pool, the counter, and insertion into and removal from the table. It is a sleeping
// lock, so models with an allocator must be registered and unregistered where sleeping is allowed.
DEFINE_MUTEX(mem_id_lock);
constinit ida mem_id_pool = IDA_INIT(mem_id_pool);
constinit int mem_id_next = MEM_ID_MIN;
// Becomes true when the first model with an allocator sets up the table, and is not cleared again.
// Until then the table must not be searched.
constinit bool mem_id_init = false;
constinit rhashtable mem_id_ht = {};

// The id is its own hash.
u32 xdp_mem_id_hashfn(const void *data, u32 len, u32)
{
    // Breaks the build if the id ever stops being four bytes wide, since the hash and the
    // comparison both copy exactly a u32.
    BUILD_BUG_ON(sizeof(u32) != sizeof(reinterpret_cast<const xdp_mem_allocator *>(0)->mem.id));
    WARN_ON(len != sizeof(u32));
    u32 key;
    memcpy(&key, data, sizeof(key));
    return key;
}

int xdp_mem_id_cmp(rhashtable_compare_arg *arg, const void *ptr)
{
    const auto *xa = static_cast<const xdp_mem_allocator *>(ptr);
    u32 mem_id;
    memcpy(&mem_id, arg->obj, sizeof(mem_id));
    // The table expects 0 for a match, so this yields true when the ids differ.
    return xa->mem.id != mem_id;
}

// Keys are read straight out of the embedded mem.id, so a record's id must not change while it is
// in the table. With no obj_hashfn, stored records are hashed by that same key through hashfn.
constexpr rhashtable_params mem_id_rht_params = {
    .nelem_hint = 64,
    .key_len = sizeof(u32),
    .key_offset = u16(offsetof(xdp_mem_allocator, mem) + offsetof(xdp_mem_info, id)),
    .head_offset = u16(offsetof(xdp_mem_allocator, node)),
    .max_size = 0,
    .min_size = 0,
    .unbounded_chains = false,
    .automatic_shrinking = true,
    .hashfn = xdp_mem_id_hashfn,
    .obj_hashfn = nullptr,
    .obj_cmpfn = xdp_mem_id_cmp,
};

int __mem_id_init_hash_table()
{
    if (mem_id_init)
        return 0;
    int ret = rhashtable_init(&mem_id_ht, &mem_id_rht_params);
    if (ret < 0)
        return ret;
    // Set only on success, so a failed setup is tried again by the next registration.
    mem_id_init = true;
    return 0;
}

// The next id after the last one given, wrapping to 1 once the range is used up.
int __mem_id_cyclic_get(gfp_t gfp)
{
    bool retried = false;
    for (;;) {
        // The upper bound is inclusive, so the highest id is 0xfffe - 1 = 65533. The search starts
        // at mem_id_next: if 5 is freed while the counter stands at 9, 5 is not given out again
        // until the counter wraps.
        int id = ida_alloc_range(&mem_id_pool, unsigned(mem_id_next), MEM_ID_MAX - 1, gfp);
        if (id >= 0) {
            mem_id_next = id + 1;
            return id;
        }
        // After 65533 the counter is 65534, above the range, and the allocation reports -ENOSPC.
        // The counter then restarts at 1 and the whole range is searched once more; a second
        // -ENOSPC means every id is taken and goes to the caller.
        if (id == -ENOSPC && !retried) {
            retried = true;
            mem_id_next = MEM_ID_MIN;
            continue;
        }
        return id;
    }
}

bool __is_supported_mem_type(u32 type)
{
    if (type == MEM_TYPE_PAGE_POOL)
        return false; // no page pools in this system
    return type < MEM_TYPE_MAX;
}

xdp_mem_allocator *__xdp_reg_mem_model(xdp_mem_info *mem, u32 type, void *allocator)
{
    if (!__is_supported_mem_type(type))
        return static_cast<xdp_mem_allocator *>(ERR_PTR(-EOPNOTSUPP));
    // Without an allocator this assignment is the whole registration: no id is taken, and the null
    // result counts as success because the callers test only for IS_ERR.
    mem->type = type;
    if (!allocator)
        return nullptr;

    mutex_lock(&mem_id_lock);
    int ret = __mem_id_init_hash_table();
    mutex_unlock(&mem_id_lock);
    if (ret < 0)
        return static_cast<xdp_mem_allocator *>(ERR_PTR(ret));

    auto *xdp_alloc = static_cast<xdp_mem_allocator *>(kzalloc(sizeof(xdp_mem_allocator), GFP_KERNEL));
    if (!xdp_alloc)
        return static_cast<xdp_mem_allocator *>(ERR_PTR(-ENOMEM));

    mutex_lock(&mem_id_lock);
    int id = __mem_id_cyclic_get(GFP_KERNEL);
    if (id < 0) {
        mutex_unlock(&mem_id_lock);
        kfree(xdp_alloc);
        return static_cast<xdp_mem_allocator *>(ERR_PTR(id));
    }
    mem->id = u32(id);
    // Copied after the id is stored in mem, because the table hashes and compares the id inside
    // the record.
    xdp_alloc->mem = *mem;
    xdp_alloc->allocator = allocator;
    ret = rhashtable_insert_fast(&mem_id_ht, &xdp_alloc->node, mem_id_rht_params);
    if (ret) {
        // Undoes the id allocation and clears the caller's id, so that a later unregister does not
        // look for a record that was never inserted.
        ida_free(&mem_id_pool, mem->id);
        mem->id = 0;
        mutex_unlock(&mem_id_lock);
        kfree(xdp_alloc);
        return static_cast<xdp_mem_allocator *>(ERR_PTR(ret));
    }
    mutex_unlock(&mem_id_lock);
    return xdp_alloc;
}

// Removes a registry record and gives its id back.
void mem_allocator_disconnect(u32 id)
{
    mutex_lock(&mem_id_lock);
    if (mem_id_init) {
        if (auto *xa = static_cast<xdp_mem_allocator *>(rhashtable_lookup_fast(&mem_id_ht, &id, mem_id_rht_params))) {
            if (!rhashtable_remove_fast(&mem_id_ht, &xa->node, mem_id_rht_params)) {
                ida_free(&mem_id_pool, xa->mem.id);
                // Lookups run without the mutex and may still hold the record, so its memory is
                // released only after an RCU grace period. The id is free for reuse before that.
                kfree_rcu(xa, &xdp_mem_allocator::rcu);
            }
        }
    }
    mutex_unlock(&mem_id_lock);
}

// Gives one buffer back to the allocator of its memory type.
void __xdp_return(page *netmem, u32 type, bool, xdp_buff *)
{
    switch (type) {
    case MEM_TYPE_PAGE_SHARED:
        page_frag_free(page_address(netmem));
        break;
    case MEM_TYPE_PAGE_ORDER0:
        put_page(netmem);
        break;
    case MEM_TYPE_PAGE_POOL:   // no page pool takes it back here
    case MEM_TYPE_XSK_BUFF_POOL:
        break;
    default:
        WARN(1, "Incorrect XDP memory type (%d) usage", int(type));
        break;
    }
}

// The page a data pointer lies in, with the offset a page fragment keeps.
page *xdp_data_page(void *data) { return virt_to_page(data); }

void xdp_return_frame_common(xdp_frame *xdpf, bool napi_direct)
{
    // Fragments go back before the head, because the shared info that lists them lies in the head
    // buffer. The frame record is in that buffer too, so xdpf must not be used after the last
    // return.
    if (xdp_frame_has_frags(xdpf)) {
        skbuff_shared_info *sinfo = xdp_get_shared_info_from_frame(xdpf);
        for (u32 i = 0; i < sinfo->nr_frags; i++)
            __xdp_return(skb_frag_page(&sinfo->frags[i]), xdpf->mem_type, napi_direct, nullptr);
    }
    __xdp_return(xdp_data_page(xdpf->data), xdpf->mem_type, napi_direct, nullptr);
}

} // namespace

// ---- receive-queue records -----------------------------------------------------------------------

void xdp_warn(const char *msg, const char *func, const int line)
{
    pr_warn("XDP_WARN: %s(line:%d): %s\n", func, line, msg);
}

// A macro rather than a call, so that __func__ and __LINE__ name the place that warns.
#define XDP_WARN(msg) xdp_warn(msg, __func__, __LINE__)

void xdp_rxq_info_unreg_mem_model(xdp_rxq_info *xdp_rxq)
{
    if (xdp_rxq->reg_state != REG_STATE_REGISTERED) {
        XDP_WARN("Missing register, driver bug");
        return;
    }
    xdp_unreg_mem_model(&xdp_rxq->mem);
}

void xdp_rxq_info_unreg(xdp_rxq_info *xdp_rxq)
{
    // A queue the driver said it would never register stays as it is.
    if (xdp_rxq->reg_state == REG_STATE_UNUSED)
        return;
    xdp_rxq_info_unreg_mem_model(xdp_rxq);
    xdp_rxq->reg_state = REG_STATE_UNREGISTERED;
    xdp_rxq->dev = nullptr;
}

int __xdp_rxq_info_reg(xdp_rxq_info *xdp_rxq, net_device *dev, u32 queue_index, unsigned int, u32 frag_size)
{
    if (!dev) {
        XDP_WARN("Missing net_device from driver");
        return -ENODEV;
    }
    if (xdp_rxq->reg_state == REG_STATE_UNUSED) {
        XDP_WARN("Driver promised not to register this");
        return -EINVAL;
    }
    if (xdp_rxq->reg_state == REG_STATE_REGISTERED) {
        XDP_WARN("Missing unregister, handled but fix driver");
        // Has to come before the memset, which would wipe the memory model's id and leave its
        // registry record with no way to be found.
        xdp_rxq_info_unreg(xdp_rxq);
    }
    memset(xdp_rxq, 0, sizeof(*xdp_rxq));
    xdp_rxq->dev = dev;
    xdp_rxq->queue_index = queue_index;
    xdp_rxq->frag_size = frag_size;
    xdp_rxq->reg_state = REG_STATE_REGISTERED;
    return 0;
}

void xdp_rxq_info_unused(xdp_rxq_info *xdp_rxq) { xdp_rxq->reg_state = REG_STATE_UNUSED; }

bool xdp_rxq_info_is_reg(xdp_rxq_info *xdp_rxq) { return xdp_rxq->reg_state == REG_STATE_REGISTERED; }

int xdp_rxq_info_reg_mem_model(xdp_rxq_info *xdp_rxq, u32 type, void *allocator)
{
    if (xdp_rxq->reg_state != REG_STATE_REGISTERED) {
        XDP_WARN("Missing register, driver bug");
        return -EFAULT;
    }
    xdp_mem_allocator *xdp_alloc = __xdp_reg_mem_model(&xdp_rxq->mem, type, allocator);
    if (IS_ERR(xdp_alloc))
        return int(PTR_ERR(xdp_alloc));
    return 0;
}

void xdp_rxq_info_attach_page_pool(xdp_rxq_info *xdp_rxq, void *pool)
{
    // A pool would carry its own id; none exist in this system, so the id is 0.
    (void)pool;
    xdp_rxq->mem.type = MEM_TYPE_PAGE_POOL;
    xdp_rxq->mem.id = 0;
}

// ---- memory models -----------------------------------------------------------------------------

int xdp_reg_mem_model(xdp_mem_info *mem, u32 type, void *allocator)
{
    xdp_mem_allocator *xdp_alloc = __xdp_reg_mem_model(mem, type, allocator);
    if (IS_ERR(xdp_alloc))
        return int(PTR_ERR(xdp_alloc));
    return 0;
}

void xdp_unreg_mem_model(xdp_mem_info *mem)
{
    u32 id = mem->id;
    u32 type = mem->type;
    // The id and type are saved first and then cleared, so a repeated call on the same model sees
    // id 0 and returns without touching the registry.
    mem->id = 0;
    mem->type = 0;
    if (id == 0)
        return;
    // The record goes with its model; a page pool would also be told here.
    (void)type;
    mem_allocator_disconnect(id);
}

int xdp_reg_page_pool(void *pool)
{
    xdp_mem_info mem = {};
    // The result is -EOPNOTSUPP whatever the pool, since the type is refused before anything is
    // allocated; the local model can therefore go out of scope.
    return xdp_reg_mem_model(&mem, MEM_TYPE_PAGE_POOL, pool);
}

void xdp_unreg_page_pool(const void *)
{
    // With id 0 the call below only clears this local copy and returns.
    xdp_mem_info mem = {MEM_TYPE_PAGE_POOL, 0};
    xdp_unreg_mem_model(&mem);
}

xdp_mem_allocator *xdp_mem_allocator_lookup(u32 id)
{
    if (!mem_id_init)
        return nullptr;
    // The caller must be inside an RCU read-side section and may use the record only within it, as
    // a concurrent unregister can free it afterwards.
    return static_cast<xdp_mem_allocator *>(rhashtable_lookup(&mem_id_ht, &id, mem_id_rht_params));
}

// ---- returning buffers ---------------------------------------------------------------------------

void xdp_return_frame(xdp_frame *xdpf) { xdp_return_frame_common(xdpf, false); }

// The flag is passed down but __xdp_return ignores it, so this currently acts the same as
// xdp_return_frame.
void xdp_return_frame_rx_napi(xdp_frame *xdpf) { xdp_return_frame_common(xdpf, true); }

void xdp_return_frame_bulk(xdp_frame *xdpf, xdp_frame_bulk *)
{
    // Only page-pool frames would be gathered; everything else goes back at once.
    if (xdpf->mem_type != MEM_TYPE_PAGE_POOL) {
        // Nothing is stored in the bulk queue, so the frame is already gone when this returns.
        xdp_return_frame(xdpf);
        return;
    }
}

void xdp_return_frag(page *netmem, const xdp_buff *xdp)
{
    // The type comes from the receive queue, not from the buffer, so xdp->rxq must be set.
    __xdp_return(netmem, xdp->rxq->mem.type, true, nullptr);
}

void xdp_return_buff(xdp_buff *xdp)
{
    // Same order as for frames: the fragment list sits in the head buffer and must be read before
    // the head is given back.
    if (xdp_buff_has_frags(xdp)) {
        skbuff_shared_info *sinfo = xdp_get_shared_info_from_buff(xdp);
        for (u32 i = 0; i < sinfo->nr_frags; i++)
            __xdp_return(skb_frag_page(&sinfo->frags[i]), xdp->rxq->mem.type, true, xdp);
    }
    __xdp_return(xdp_data_page(xdp->data), xdp->rxq->mem.type, true, xdp);
}

// ---- copies --------------------------------------------------------------------------------------

xdp_frame *xdpf_clone(xdp_frame *xdpf)
{
    unsigned int headroom = unsigned(sizeof(*xdpf)) + xdpf->headroom;
    unsigned int totalsize = headroom + xdpf->len;
    if (totalsize > XDP_PAGE_SIZE)
        return nullptr;
    // GFP_ATOMIC does not sleep, so this can run in packet processing. On either null return the
    // source frame is untouched and still the caller's.
    page *pg = alloc_page(GFP_ATOMIC);
    if (!pg)
        return nullptr;
    void *addr = page_address(pg);
    // The record, the headroom and the data, byte for byte.
    memcpy(addr, xdpf, totalsize);
    auto *nxdpf = static_cast<xdp_frame *>(addr);
    // The copied record still points into the source buffer, so data is moved to the same offset
    // in the new page. The memory type changes as well, so that the clone is returned with
    // put_page whatever the source came from.
    nxdpf->data = static_cast<u8 *>(addr) + headroom;
    nxdpf->frame_sz = XDP_PAGE_SIZE;
    nxdpf->mem_type = MEM_TYPE_PAGE_ORDER0;
    return nxdpf;
}

xdp_frame *xdp_convert_zc_to_xdp_frame(xdp_buff *xdp)
{
    // A data_meta equal to data means no metadata, and one beyond data is treated the same way
    // instead of giving a negative size.
    unsigned int metasize =
        xdp->data_meta < xdp->data ? unsigned(static_cast<u8 *>(xdp->data) - static_cast<u8 *>(xdp->data_meta)) : 0;
    unsigned int len = unsigned(static_cast<u8 *>(xdp->data_end) - static_cast<u8 *>(xdp->data));
    unsigned int totsize = len + metasize;
    if (sizeof(xdp_frame) + totsize > XDP_PAGE_SIZE)
        return nullptr;
    page *pg = alloc_page(GFP_ATOMIC | __GFP_ZERO);
    if (!pg)
        return nullptr;
    u8 *addr = static_cast<u8 *>(page_address(pg));
    u8 *data_to_copy = metasize ? static_cast<u8 *>(xdp->data_meta) : static_cast<u8 *>(xdp->data);
    // Metadata and data are copied as one run. With 8 bytes of metadata and 100 of data, 108 bytes
    // land behind the record and data points 8 bytes into them.
    memcpy(addr + sizeof(xdp_frame), data_to_copy, totsize);
    auto *xdpf = reinterpret_cast<xdp_frame *>(addr);
    xdpf->data = addr + sizeof(xdp_frame) + metasize;
    xdpf->len = len;
    xdpf->headroom = 0;
    xdpf->metasize = metasize;
    xdpf->frame_sz = XDP_PAGE_SIZE;
    xdpf->mem_type = MEM_TYPE_PAGE_ORDER0;
    xdpf->dev_rx = nullptr;
    xdpf->flags = 0;
    // The source is given back only once its bytes are copied. The earlier null returns skip this,
    // so on failure the buffer still belongs to the caller.
    xdp_return_buff(xdp);
    return xdpf;
}

// ---- socket buffers ------------------------------------------------------------------------------

skbuff *__xdp_build_skb_from_frame(xdp_frame *xdpf, skbuff *skb, net_device *dev)
{
    unsigned int headroom = unsigned(sizeof(*xdpf)) + xdpf->headroom;
    u8 *hard_start = static_cast<u8 *>(xdpf->data) - headroom;
    skbuff_shared_info *sinfo = nullptr;
    u32 nr_frags = 0;
    if (xdp_frame_has_frags(xdpf)) {
        sinfo = xdp_get_shared_info_from_frame(xdpf);
        // Read before the socket buffer is built, because its own shared info takes the same place
        // at the end of the buffer; the count is written back below.
        nr_frags = sinfo->nr_frags;
    }
    skb = build_skb_around(skb, hard_start, xdpf->frame_sz);
    if (!skb)
        return nullptr;
    skb_reserve(skb, int(headroom));
    __skb_put(skb, xdpf->len);
    if (xdpf->metasize)
        skb_shinfo(skb)->meta_len = u8(xdpf->metasize);
    if (sinfo) {
        skb_shinfo(skb)->nr_frags = u8(nr_frags);
        // __skb_put counted only the linear part, so the fragment bytes are added to both the
        // total and the non-linear length.
        skb->len += sinfo->xdp_frags_size;
        skb->data_len += sinfo->xdp_frags_size;
        // Charges a full buffer per fragment, not the bytes used: 3 fragments with a frame_sz of
        // 4096 add 12288.
        skb->truesize += nr_frags * xdpf->frame_sz;
        if (xdpf->flags & XDP_FLAGS_FRAGS_PF_MEMALLOC)
            skb->pfmemalloc = 1;
        if (xdpf->flags & XDP_FLAGS_FRAGS_UNREADABLE)
            skb->unreadable = 1;
    }
    // Runs once the lengths are final, since it checks skb->len before pulling the 14-byte
    // Ethernet header: a 60-byte frame is left with 46. It reads the device's address, so dev must
    // not be null.
    skb->protocol = eth_type_trans(skb, dev);
    // The frame's record is now the socket buffer's headroom.
    xdpf->data = nullptr;
    xdpf->dev_rx = nullptr;
    return skb;
}

skbuff *xdp_build_skb_from_frame(xdp_frame *xdpf, net_device *dev)
{
    auto *skb = static_cast<skbuff *>(kmem_cache_alloc(skbuff_cache, GFP_ATOMIC));
    if (!skb)
        return nullptr;
    // The slab object arrives uninitialised and only the members before tail are cleared, so a
    // member that relies on starting at zero has to be placed before it.
    memset(skb, 0, offsetof(skbuff, tail));
    skbuff *ret = __xdp_build_skb_from_frame(xdpf, skb, dev);
    // Frees only the socket buffer's own structure. The frame has not been taken over and remains
    // the caller's.
    if (!ret)
        kmem_cache_free(skbuff_cache, skb);
    return ret;
}

skbuff *xdp_build_skb_from_buff(const xdp_buff *xdp)
{
    const xdp_rxq_info *rxq = xdp->rxq;
    u32 nr_frags = 0;
    const skbuff_shared_info *sinfo = nullptr;
    if (xdp_buff_has_frags(xdp)) {
        sinfo = xdp_get_shared_info_from_buff(xdp);
        nr_frags = sinfo->nr_frags;
    }
    skbuff *skb = napi_build_skb(xdp->data_hard_start, xdp->frame_sz);
    if (!skb)
        return nullptr;
    // The gap in front of data becomes headroom, including any metadata, whose length is recorded
    // separately below.
    skb_reserve(skb, int(static_cast<u8 *>(xdp->data) - static_cast<u8 *>(xdp->data_hard_start)));
    __skb_put(skb, unsigned(static_cast<u8 *>(xdp->data_end) - static_cast<u8 *>(xdp->data)));
    if (xdp->data_meta < xdp->data)
        skb_shinfo(skb)->meta_len = u8(static_cast<u8 *>(xdp->data) - static_cast<u8 *>(xdp->data_meta));
    // The socket buffer of this system keeps no receive-queue number, so the queue is not
    // recorded.
    if (sinfo) {
        // Uses the recorded true size of the fragments when there is one, and otherwise estimates
        // a full frame_sz for each: 2 fragments of 2048 count as 4096.
        u32 tsize = sinfo->xdp_frags_truesize ? sinfo->xdp_frags_truesize : nr_frags * xdp->frame_sz;
        skb_shinfo(skb)->nr_frags = u8(nr_frags);
        skb->len += sinfo->xdp_frags_size;
        skb->data_len += sinfo->xdp_frags_size;
        skb->truesize += tsize;
        if (xdp->flags & XDP_FLAGS_FRAGS_PF_MEMALLOC)
            skb->pfmemalloc = 1;
        if (xdp->flags & XDP_FLAGS_FRAGS_UNREADABLE)
            skb->unreadable = 1;
    }
    // Without a queue or device the frame is not classified: protocol stays unset and the Ethernet
    // header is not pulled.
    if (rxq && rxq->dev)
        skb->protocol = eth_type_trans(skb, rxq->dev);
    return skb;
}

// Zero-copy socket pools are not part of this system: nothing to build from.
skbuff *xdp_build_skb_from_zc(xdp_buff *) { return nullptr; }

// ---- features ------------------------------------------------------------------------------------

void xdp_set_features_flag_locked(net_device *dev, u32 val)
{
    // Masked before the comparison, so a call that differs only in unknown bits changes nothing
    // and sends no notification.
    val &= NETDEV_XDP_ACT_MASK;
    if (dev->xdp_features == val)
        return;
    dev->xdp_features = val;
    // Listeners hear of a change only while the device is registered; flags set earlier, during
    // setup, are just stored. The new value is in place before they are called.
    if (dev->reg_state == NETREG_REGISTERED)
        call_netdevice_notifiers(NETDEV_XDP_FEAT_CHANGE, dev);
}

void xdp_set_features_flag(net_device *dev, u32 val)
{
    // The lock is held across the notifiers too. Callers that already hold it must use the _locked
    // variant, or they would deadlock.
    netdev_lock(dev);
    xdp_set_features_flag_locked(dev, val);
    netdev_unlock(dev);
}

void xdp_features_set_redirect_target_locked(net_device *dev, bool support_sg)
{
    u32 val = dev->xdp_features | NETDEV_XDP_ACT_NDO_XMIT;
    // Scatter-gather support is only ever added here; passing false does not remove a bit set
    // earlier. Clearing the redirect target drops both bits.
    if (support_sg)
        val |= NETDEV_XDP_ACT_NDO_XMIT_SG;
    xdp_set_features_flag_locked(dev, val);
}

void xdp_features_set_redirect_target(net_device *dev, bool support_sg)
{
    netdev_lock(dev);
    xdp_features_set_redirect_target_locked(dev, support_sg);
    netdev_unlock(dev);
}

void xdp_features_clear_redirect_target_locked(net_device *dev)
{
    u32 val = dev->xdp_features & ~(NETDEV_XDP_ACT_NDO_XMIT | NETDEV_XDP_ACT_NDO_XMIT_SG);
    xdp_set_features_flag_locked(dev, val);
}

void xdp_features_clear_redirect_target(net_device *dev)
{
    netdev_lock(dev);
    xdp_features_clear_redirect_target_locked(dev);
    netdev_unlock(dev);
}

void xdp_attachment_setup(xdp_attachment_info *info, netdev_bpf_request *bpf)
{
    // Overwrites the previous program pointer without taking or releasing a reference, so the
    // caller has to handle the old program.
    info->prog = bpf->prog;
    info->flags = bpf->flags;
}

// ---- program functions ---------------------------------------------------------------------------

int bpf_xdp_metadata_rx_timestamp(const void *, u64 *) { return -EOPNOTSUPP; }
// The output parameters are left unwritten, so callers must check the result before using them.
int bpf_xdp_metadata_rx_hash(const void *, u32 *, int *) { return -EOPNOTSUPP; }
int bpf_xdp_metadata_rx_vlan_tag(const void *, be16 *, u16 *) { return -EOPNOTSUPP; }

u32 bpf_xdp_metadata_kfunc_id(int) { return 0; }

namespace {

// The ids of the device-bound program functions, sorted; none are registered in this system.
constexpr u32 *xdp_metadata_kfunc_ids_sorted = nullptr;
constexpr size_t xdp_metadata_kfunc_ids_count = 0;

int cmp_u32(const void *a, const void *b)
{
    u32 x, y;
    memcpy(&x, a, sizeof(x));
    memcpy(&y, b, sizeof(y));
    // Compared rather than subtracted, because an unsigned difference can wrap: 1 - 4294967295
    // gives 2, which would sort 1 after the larger id.
    return x < y ? -1 : x > y ? 1 : 0;
}

} // namespace

bool bpf_dev_bound_kfunc_id(u32 btf_id)
{
    // With a count of 0 this returns before bsearch is handed the null table.
    if (!xdp_metadata_kfunc_ids_count)
        return false;
    return bsearch(&btf_id, xdp_metadata_kfunc_ids_sorted, xdp_metadata_kfunc_ids_count, sizeof(u32), cmp_u32);
}

int xdp_metadata_init() { return 0; }

} // namespace vorel
