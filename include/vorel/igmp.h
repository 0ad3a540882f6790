// IPv4 multicast state of a device: the hooks the device's IPv4 state calls as it is created,
// comes up, goes down, changes its hardware type and is torn down.  No device joins a
// multicast group yet, so the hooks keep no state and the multicast-address dump finds no
// group.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct in_device;
struct in_mc_group;

// Sets up the (empty) group state of a new device state.
void ip_mc_init_dev(in_device *in_dev);
// The device came up / goes down: its groups are (re)joined / left at link level.
void ip_mc_up(in_device *in_dev);
void ip_mc_down(in_device *in_dev);
// The device's hardware type is about to change / has changed: link-level memberships are
// dropped / made again.
void ip_mc_unmap(in_device *in_dev);
void ip_mc_remap(in_device *in_dev);
// The device state is being torn down: every group goes.
void ip_mc_destroy_dev(in_device *in_dev);

} // namespace vorel
