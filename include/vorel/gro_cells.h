// Receive offload for devices that receive outside a polling context (a tunnel decapsulating in
// its receive handler): per processor a queue and a polling context of its own, which feeds the
// queued packets through the receive-offload engine.
#pragma once

#include <vorel/netdevice.h>
#include <vorel/skbuff.h>

namespace vorel {

struct gro_cell {
    skbuff_queue napi_skbs;
    napi_struct napi;
};

struct gro_cells {
    gro_cell *cells; // per processor
};

// 0 or -ENOMEM.
int gro_cells_init(gro_cells *gcells, net_device *dev);
// 0 queued, 1 (NET_RX_DROP) dropped, or what netif_rx returns for a packet that bypasses the cells.
int gro_cells_receive(gro_cells *gcells, skbuff *skb);
void gro_cells_destroy(gro_cells *gcells);

} // namespace vorel
