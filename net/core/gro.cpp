// The receive-offload state of a polling context: its held-packet buckets and its list of
// packets ready for the stack.  Nothing merges packets yet, so no bucket ever holds one.
#include <vorel/netdevice.h>
#include <vorel/skbuff.h>

namespace vorel {

void gro_init(gro_node *gro)
{
    gro->bitmask = 0;
    INIT_LIST_HEAD(&gro->rx_list);
    gro->rx_count = 0;
    gro->cached_napi_id = 0;
}

void gro_cleanup(gro_node *gro)
{
    for (skbuff *skb : list_entries_safe(&gro->rx_list, &skbuff::list)) {
        list_del(&skb->list);
        skb->next = nullptr;
        kfree_skb(skb);
    }
    gro->rx_count = 0;
}

} // namespace vorel
