// The network event chain: route caches and offloading drivers hear of neighbour changes,
// redirects and changed parameters through it.
#include <vorel/netevent.h>

namespace vorel {

static constinit atomic_notifier_head netevent_notif_chain = {};

int register_netevent_notifier(notifier_block *nb) { return atomic_notifier_chain_register(&netevent_notif_chain, nb); }

int unregister_netevent_notifier(notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&netevent_notif_chain, nb);
}

int call_netevent_notifiers(unsigned long event, void *ptr)
{
    return atomic_notifier_call_chain(&netevent_notif_chain, event, ptr);
}

} // namespace vorel
