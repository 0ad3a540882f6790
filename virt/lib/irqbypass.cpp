// Interrupt bypass manager.  Producers and consumers live in two arrays indexed by their
// token's address; a registration that finds the other side at its token connects the pair
// (stop both, add on both sides, start both), and an unregistration disconnects it in the
// mirror order.  A null token is refused: it would be stored at index 0 while the record
// still reads as unregistered, and nothing could remove that entry again.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/irqbypass.h>
#include <vorel/mutex.h>
#include <vorel/xarray.h>

namespace vorel {

// Both arrays and every producer/consumer link are changed under irq_bypass_lock. Holding it
// across insert, lookup and connect means two sides registering at once cannot miss each other:
// whichever takes the lock second finds the first.
static DEFINE_XARRAY(producers);
static DEFINE_XARRAY(consumers);
static DEFINE_MUTEX(irq_bypass_lock);

static unsigned long irq_bypass_index(eventfd_ctx *token) { return reinterpret_cast<unsigned long>(token); }

// Runs under irq_bypass_lock. Callbacks tested for null here are optional; add_producer is called
// untested because consumer registration refuses a record without it.
static int __connect(irq_bypass_producer *prod, irq_bypass_consumer *cons)
{
    int ret = 0;
    if (prod->stop)
        prod->stop(prod);
    if (cons->stop)
        cons->stop(cons);
    if (prod->add_consumer)
        ret = prod->add_consumer(prod, cons);
    // The producer side goes first. If it fails, the consumer is never asked; if the consumer then
    // fails, del_consumer undoes the producer's half, so neither side keeps a partial pairing.
    if (!ret) {
        ret = cons->add_producer(cons, prod);
        if (ret && prod->del_consumer)
            prod->del_consumer(prod, cons);
    }
    // Restart happens on failure too, since both sides were stopped above whatever the outcome.
    if (cons->start)
        cons->start(cons);
    if (prod->start)
        prod->start(prod);
    // The links are set only on success. Unregistration reads them to decide whether there is a
    // pair to disconnect.
    if (!ret) {
        prod->consumer = cons;
        cons->producer = prod;
    }
    return ret;
}

static void __disconnect(irq_bypass_producer *prod, irq_bypass_consumer *cons)
{
    if (prod->stop)
        prod->stop(prod);
    if (cons->stop)
        cons->stop(cons);
    // Reverse of the order in __connect: the consumer lets go first, then the producer.
    cons->del_producer(cons, prod);
    if (prod->del_consumer)
        prod->del_consumer(prod, cons);
    if (cons->start)
        cons->start(cons);
    if (prod->start)
        prod->start(prod);
    prod->consumer = nullptr;
    cons->producer = nullptr;
}

static int irq_bypass_insert(xarray *xa, unsigned long index, void *entry)
{
    xa_lock(xa);
    // An occupied index makes the insert fail, so a token has at most one producer and one
    // consumer. A second producer on the same token gets the error before any consumer is looked
    // up.
    int ret = __xa_insert(xa, index, entry, GFP_KERNEL);
    xa_unlock(xa);
    return ret;
}

int irq_bypass_register_producer(irq_bypass_producer *producer, eventfd_ctx *eventfd, int irq)
{
    unsigned long index = irq_bypass_index(eventfd);
    if (WARN_ON_ONCE(producer->token))
        return -EINVAL;
    if (!eventfd)
        return -EINVAL;
    producer->irq = irq;

    mutex_guard g(irq_bypass_lock);
    int ret = irq_bypass_insert(&producers, index, producer);
    if (ret)
        return ret;
    auto *consumer = static_cast<irq_bypass_consumer *>(xa_load(&consumers, index));
    if (consumer) {
        ret = __connect(producer, consumer);
        if (ret) {
            // Takes back the insert above. The token is still null, so the record counts as
            // unregistered and can be registered again.
            WARN_ON_ONCE(xa_erase(&producers, index) != producer);
            return ret;
        }
    }
    producer->token = eventfd;
    return 0;
}

void irq_bypass_unregister_producer(irq_bypass_producer *producer)
{
    if (!producer->token)
        return;
    unsigned long index = irq_bypass_index(producer->token);
    mutex_guard g(irq_bypass_lock);
    // The consumer, if there is one, stays in its array, so a later producer with the same token
    // connects to it.
    if (producer->consumer)
        __disconnect(producer, producer->consumer);
    WARN_ON_ONCE(xa_erase(&producers, index) != producer);
    producer->token = nullptr;
}

int irq_bypass_register_consumer(irq_bypass_consumer *consumer, eventfd_ctx *eventfd)
{
    unsigned long index = irq_bypass_index(eventfd);
    if (WARN_ON_ONCE(consumer->token))
        return -EINVAL;
    if (!eventfd || !consumer->add_producer || !consumer->del_producer)
        return -EINVAL;

    mutex_guard g(irq_bypass_lock);
    int ret = irq_bypass_insert(&consumers, index, consumer);
    if (ret)
        return ret;
    auto *producer = static_cast<irq_bypass_producer *>(xa_load(&producers, index));
    if (producer) {
        ret = __connect(producer, consumer);
        if (ret) {
            WARN_ON_ONCE(xa_erase(&consumers, index) != consumer);
            return ret;
        }
    }
    // Set last, once nothing can fail. A non-null token marks the record as registered and later
    // gives unregistration its index.
    consumer->token = eventfd;
    return 0;
}

void irq_bypass_unregister_consumer(irq_bypass_consumer *consumer)
{
    // Makes unregistering a no-op for a record whose registration failed or that was already
    // removed.
    if (!consumer->token)
        return;
    unsigned long index = irq_bypass_index(consumer->token);
    mutex_guard g(irq_bypass_lock);
    if (consumer->producer)
        __disconnect(consumer->producer, consumer);
    WARN_ON_ONCE(xa_erase(&consumers, index) != consumer);
    consumer->token = nullptr;
}

} // namespace vorel
