// Network devices: the record the network device layer keeps for each interface.  It holds what
// the kernel library's helpers attach to a device so far: the interrupt-moderation profiles.
#pragma once

namespace vorel {

struct dim_irq_moder;

struct net_device {
    dim_irq_moder *irq_moder; // moderation profiles, or null
};

} // namespace vorel
