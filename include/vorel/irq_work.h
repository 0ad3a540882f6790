// Interrupt work: a function run in hard-interrupt context soon after it is queued from any
// context.  Queueing is lock-free (two singly linked lists changed only by compare-and-exchange);
// ordinary items raise the decrementer at once, lazy items wait for the next tick.
#pragma once

#include <vorel/atomic.h>
#include <vorel/bug.h>
#include <vorel/compiler.h>
#include <vorel/irqflags.h>
#include <vorel/llist.h>
#include <vorel/types.h>

namespace vorel {

constexpr u32 IRQ_WORK_PENDING = 0x1;
constexpr u32 IRQ_WORK_BUSY = 0x2;
constexpr u32 IRQ_WORK_LAZY = 0x4;
constexpr u32 IRQ_WORK_TYPE = 0x20; // the record-type marker set on every queueing
constexpr u32 IRQ_WORK_CLAIMED = IRQ_WORK_PENDING | IRQ_WORK_BUSY;

struct irq_work {
    llist_node node;
    atomic_t flags;
    void (*func)(irq_work *work);
};

#define IRQ_WORK_INIT(fn) {.node = {nullptr}, .flags = ATOMIC_INIT(0), .func = (fn)}
#define IRQ_WORK_INIT_LAZY(fn) {.node = {nullptr}, .flags = ATOMIC_INIT(int(::vorel::IRQ_WORK_LAZY)), .func = (fn)}
#define DEFINE_IRQ_WORK(name, fn) ::vorel::irq_work name = IRQ_WORK_INIT(fn)

inline void init_irq_work(irq_work *work, void (*func)(irq_work *))
{
    work->node.next = nullptr;
    atomic_set(&work->flags, 0);
    work->func = func;
}
inline bool irq_work_is_pending(irq_work *work) { return atomic_read(&work->flags) & IRQ_WORK_PENDING; }
inline bool irq_work_is_busy(irq_work *work) { return atomic_read(&work->flags) & IRQ_WORK_BUSY; }

bool irq_work_queue(irq_work *work);
bool irq_work_queue_on(irq_work *work, int cpu);
void irq_work_run();
bool irq_work_needs_cpu();
void irq_work_sync(irq_work *work);
// The queue's items, taken off it at once (irq_work.cpp).
void irq_work_run_items(llist_head *list);
// Runs a queue's items, interrupts off; in line, as the tick's usual case (nothing queued)
// needs no call.
__always_inline void irq_work_run_list(llist_head *list)
{
    BUG_ON(!irqs_disabled());
    if (!READ_ONCE(list->first))
        return;
    irq_work_run_items(list);
}
// The lazy queue, which the tick runs.
extern llist_head irq_work_lazy_list;
inline void irq_work_tick() { irq_work_run_list(&irq_work_lazy_list); }
void irq_work_single(irq_work *work);

// Raises the interrupt that runs the raised list (the decrementer, made to fire at once).
void arch_irq_work_raise();

extern llist_head irq_work_raised_list;
extern llist_head irq_work_lazy_list;

} // namespace vorel
