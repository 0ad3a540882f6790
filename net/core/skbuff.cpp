// Socket buffers: appending at the tail.
#include <vorel/bug.h>
#include <vorel/skbuff.h>

namespace vorel {

u8 *skb_put(skbuff *skb, unsigned int len)
{
    u8 *old = skb->tail;
    // A fragmented buffer has no tail room, and the linear data ends at end.
    BUG_ON(skb->data_len || len > unsigned(skb->end - skb->tail));
    skb->tail += len;
    skb->len += len;
    return old;
}

} // namespace vorel
