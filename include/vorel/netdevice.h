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

constexpr unsigned int IFNAMSIZ = 16;

struct net_device {
    dim_irq_moder *irq_moder; // moderation profiles, or null
    char name[IFNAMSIZ];      // the interface name
};

// A device's receive polling context.
struct napi_struct {
    net_device *dev;
};

struct skbuff;
// Frees a packet from any context: interrupt handlers and code with interrupts disabled too.
void dev_kfree_skb_any_reason(skbuff *skb, u32 reason);
// Reports a device whose receive checksum proved wrong (once per boot).
void netdev_rx_csum_fault(net_device *dev, skbuff *skb);

} // namespace vorel
