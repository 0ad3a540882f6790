// GRO cells: a device that receives packets outside a polling context queues them on its cell
// (one per processor) and the cell's own polling context hands them to the receive-offload
// engine, so that they are merged as a driver's would be.  A queue above the backlog limit
// drops; packets that receive offload cannot take (a device that is not doing it, shared data)
// go to netif_rx unchanged.
#include <vorel/bitops.h>
#include <vorel/bottom_half.h>
#include <vorel/busy_poll.h>
#include <vorel/export.h>
#include <vorel/gro.h>
#include <vorel/gro_cells.h>
#include <vorel/percpu.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/string.h>

#include "dev_internal.h"

namespace vorel {

// The one processor's cell.
static gro_cell *gro_cells_this(gro_cells *gcells) { return gcells->cells; }

static int gro_cell_poll(napi_struct *napi, int budget)
{
    gro_cell *cell = container_of(napi, gro_cell, napi);
    int work_done = 0;
    while (work_done < budget) {
        skbuff *skb = __skb_dequeue(&cell->napi_skbs);
        if (!skb)
            break;
        gro_receive_skb(&napi->gro, skb);
        work_done++;
    }
    if (work_done < budget)
        napi_complete_done(napi, work_done);
    return work_done;
}

int gro_cells_init(gro_cells *gcells, net_device *dev)
{
    gcells->cells = static_cast<gro_cell *>(__alloc_percpu_gfp(sizeof(gro_cell), 8, GFP_KERNEL | __GFP_ZERO));
    if (!gcells->cells)
        return -ENOMEM;
    gro_cell *cell = gro_cells_this(gcells);
    memset(cell, 0, sizeof(*cell));
    __skb_queue_head_init(&cell->napi_skbs);
    set_bit(NAPI_STATE_NO_BUSY_POLL, &cell->napi.state);
    netif_napi_add_weight(dev, &cell->napi, gro_cell_poll, NAPI_POLL_WEIGHT);
    napi_enable(&cell->napi);
    return 0;
}
EXPORT_SYMBOL(gro_cells_init);

int gro_cells_receive(gro_cells *gcells, skbuff *skb)
{
    net_device *dev = skb->dev;
    int res;
    rcu_read_lock();
    // The queue is shared with the cell's polling context, which runs in the receive softirq.
    local_bh_disable();
    gro_cell *cell;
    if (!(dev->flags & IFF_UP))
        goto drop;
    if (!gcells->cells || skb_cloned(skb) || !(dev->features & NETIF_F_GRO) || dev->xdp_prog) {
        res = netif_rx(skb);
        goto unlock;
    }
    cell = gro_cells_this(gcells);
    if (skb_queue_len(&cell->napi_skbs) > u32(READ_ONCE(netdev_max_backlog)))
        goto drop;
    __skb_queue_tail(&cell->napi_skbs, skb);
    if (skb_queue_len(&cell->napi_skbs) == 1)
        napi_schedule(&cell->napi);
    res = NET_RX_SUCCESS;
    goto unlock;
drop:
    dev_core_stats_rx_dropped_inc(dev);
    kfree_skb(skb);
    res = NET_RX_DROP;
unlock:
    local_bh_enable();
    rcu_read_unlock();
    return res;
}
EXPORT_SYMBOL(gro_cells_receive);

namespace {

// Frees the cells after a grace period: readers of the receive path may still see them.
struct percpu_free_defer {
    rcu_head rcu;
    void *ptr;
};

void percpu_free_defer_callback(rcu_head *head)
{
    percpu_free_defer *defer = container_of(head, percpu_free_defer, rcu);
    free_percpu(defer->ptr);
    kfree(defer);
}

} // namespace

void gro_cells_destroy(gro_cells *gcells)
{
    if (!gcells->cells)
        return;
    gro_cell *cell = gro_cells_this(gcells);
    napi_disable(&cell->napi);
    __netif_napi_del(&cell->napi);
    while (skbuff *skb = __skb_dequeue(&cell->napi_skbs))
        kfree_skb_reason(skb, SKB_DROP_REASON_QUEUE_PURGE);
    auto *defer = static_cast<percpu_free_defer *>(kmalloc(sizeof(percpu_free_defer), GFP_KERNEL | __GFP_NOWARN));
    if (defer) {
        defer->ptr = gcells->cells;
        call_rcu(&defer->rcu, percpu_free_defer_callback);
    } else {
        synchronize_rcu_expedited();
        free_percpu(gcells->cells);
    }
    gcells->cells = nullptr;
}
EXPORT_SYMBOL(gro_cells_destroy);

} // namespace vorel
