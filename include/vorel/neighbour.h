// Neighbour entries: what a protocol address on a device resolves to.  Only the fields the
// link layers' header operations and the devices' neighbour constructors use exist so far: the
// resolved link-layer address, the device and the output function every packet to the
// neighbour goes through; the neighbour tables add the rest of the entry.
#pragma once

#include <vorel/netdevice.h>

namespace vorel {

struct neighbour {
    u8 ha[MAX_ADDR_LEN];  // the link-layer address (only the device's addr_len bytes count)
    net_device *dev;
    int (*output)(neighbour *n, skbuff *skb); // consumes the packet
};

} // namespace vorel
