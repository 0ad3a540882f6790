// Neighbour entries: the link-layer address resolution state of one next hop on one device.
// The record holds so far what a device's neighbour constructor sets: the output function that
// every packet to the neighbour goes through.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct net_device;
struct skbuff;

struct neighbour {
    int (*output)(neighbour *n, skbuff *skb); // consumes the packet
    net_device *dev;
};

} // namespace vorel
