// A test link: two Ethernet test devices back to back, each in its own namespace.  A frame one
// end transmits arrives at the other end's receive path (netif_rx) as a copy, unless the
// direction's hook says otherwise: it may drop the frame, hold it back until release (delay),
// deliver it twice (duplicate) or hold it until the next frame has gone (reorder).  Carrier
// changes apply to both ends, as pulling a cable does.
#pragma once

#include "net/testdev.h"

#include <vorel/netdevice.h>

#include <functional>
#include <vector>

namespace testlink {

using namespace vorel;

enum class verdict { pass, drop, delay, duplicate, reorder };

struct direction {
    std::function<verdict(const skbuff *skb)> hook; // unset: every frame passes
    std::vector<skbuff *> held;                     // delayed frames, in order
    skbuff *reordered = nullptr;                    // the frame waiting for the next one
    unsigned delivered = 0, dropped = 0;
};

struct link {
    testdev::config cfg_a, cfg_b;
    net_device *a = nullptr, *b = nullptr;
    direction a_to_b, b_to_a;
};

// Registers both ends (named name_a in na and name_b in nb) and brings them up: 0 or an error
// with nothing left registered.
int create(link &l, net *na, const char *name_a, net *nb, const char *name_b);
// Unregisters and frees both ends, dropping held frames.
void destroy(link &l);
// Delivers the frames a direction holds back, in order.
void release(link &l, direction &d);
// Takes the carrier away from both ends or gives it back (link watch runs to completion).
void set_carrier(link &l, bool on);

} // namespace testlink
