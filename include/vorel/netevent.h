// Network events: an atomic notifier chain (callbacks run under RCU and may not sleep) that
// tells route caches and offloading drivers about neighbour changes, redirects and changed
// parameters.
#pragma once

#include <vorel/notifier.h>

namespace vorel {

// Events and their argument.
enum netevent_notif_type : unsigned long {
    NETEVENT_NEIGH_UPDATE = 1,                // the neighbour
    NETEVENT_REDIRECT = 2,                    // the redirect record
    NETEVENT_DELAY_PROBE_TIME_UPDATE = 3,     // the neighbour parameters
    NETEVENT_IPV4_MPATH_HASH_UPDATE = 4,      // the namespace (not raised here)
    NETEVENT_IPV6_MPATH_HASH_UPDATE = 5,      // the namespace
    NETEVENT_IPV4_FWD_UPDATE_PRIORITY_UPDATE = 6, // the namespace
};

struct dst_entry;
// The argument of a redirect event.
struct netevent_redirect {
    dst_entry *old;
    dst_entry *new_;
    struct neighbour *neigh;
    const void *daddr;
};

int register_netevent_notifier(notifier_block *nb);
int unregister_netevent_notifier(notifier_block *nb);
int call_netevent_notifiers(unsigned long event, void *ptr);

} // namespace vorel
