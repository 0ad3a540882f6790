// Neighbour entries: what a protocol address on a device resolves to.  Only the fields the
// link layers' header operations read exist so far: the resolved link-layer address and the
// device; the neighbour tables add the rest of the entry.
#pragma once

#include <vorel/netdevice.h>

namespace vorel {

struct neighbour {
    u8 ha[MAX_ADDR_LEN];  // the link-layer address (only the device's addr_len bytes count)
    net_device *dev;
};

} // namespace vorel
