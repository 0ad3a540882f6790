// Interrupt bypass: pairs an interrupt producer with a consumer that registered the same
// token (the address of the event-notification object naming the interrupt), and connects
// them through their hooks while both are registered.  One mutex serialises every
// registration, connection and disconnection, so the hooks may sleep.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct eventfd_ctx;
struct irq_bypass_consumer;

struct irq_bypass_producer {
    eventfd_ctx *token; // null while unregistered
    irq_bypass_consumer *consumer;
    int irq;
    int (*add_consumer)(irq_bypass_producer *prod, irq_bypass_consumer *cons);
    void (*del_consumer)(irq_bypass_producer *prod, irq_bypass_consumer *cons);
    void (*stop)(irq_bypass_producer *prod);
    void (*start)(irq_bypass_producer *prod);
};

struct irq_bypass_consumer {
    eventfd_ctx *token; // null while unregistered
    irq_bypass_producer *producer;
    int (*add_producer)(irq_bypass_consumer *cons, irq_bypass_producer *prod); // required
    void (*del_producer)(irq_bypass_consumer *cons, irq_bypass_producer *prod); // required
    void (*stop)(irq_bypass_consumer *cons);
    void (*start)(irq_bypass_consumer *cons);
};

// 0, -EINVAL (null token or already registered), -EBUSY (the token has a producer), -ENOMEM,
// or the error of connecting to the token's consumer.
int irq_bypass_register_producer(irq_bypass_producer *producer, eventfd_ctx *eventfd, int irq);
void irq_bypass_unregister_producer(irq_bypass_producer *producer);
// As above, with the roles exchanged; a consumer without both required hooks is -EINVAL.
int irq_bypass_register_consumer(irq_bypass_consumer *consumer, eventfd_ctx *eventfd);
void irq_bypass_unregister_consumer(irq_bypass_consumer *consumer);

} // namespace vorel
