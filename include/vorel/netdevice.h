// Network devices: the record the network device layer keeps for each interface.  It holds what
// the kernel library's helpers attach to a device so far: the interrupt-moderation profiles.
#pragma once

#include <vorel/types.h>

namespace vorel {

// The receive-side scaling key: random bytes drawn when first needed.
extern u8 netdev_rss_key[256];
// Copies len bytes of the key (at most its size), drawing it first when needed.
void netdev_rss_key_fill(void *buffer, size_t len);

struct dim_irq_moder;

struct net_device {
    dim_irq_moder *irq_moder; // moderation profiles, or null
};

} // namespace vorel
