// Interrupt sources for hosted tests, through the kernel's own hooks.  An external interrupt is
// a get_irq target that reports TEST_IRQ while the line is asserted, and that interrupt's
// descriptor runs the test's body (inside do_IRQ: hard-interrupt context).  A decrementer
// interrupt reaches the decrementer's clock-event handler, kept due so that every decrementer
// interrupt runs the tick body.  A null body removes the source.
#pragma once

#include <asm/hardirq.h>
#include <asm/time.h>
#include <asm/traps.h>
#include <hosted/irq.h>
#include <vorel/irqdesc.h>
#include <vorel/static_call.h>

namespace vorel::test_irq {

using body_t = void (*)(pt_regs *regs);
inline body_t external_body = nullptr;
inline body_t tick_body = nullptr;
constexpr unsigned TEST_IRQ = 1;

inline unsigned get_irq() { return hosted_external_level() ? TEST_IRQ : 0; }
inline void flow(irq_desc *) { external_body(get_irq_regs()); }
inline void tick(clock_event_device *)
{
    next_tb = 0;
    tick_body(get_irq_regs());
}

inline void set_external(body_t body)
{
    if (!static_call_initialized)
        static_call_init();
    external_body = body;
    // Without the kernel's start-up (light mode) the table is made here, as start-up makes it.
    if (!irq_to_desc(TEST_IRQ))
        early_irq_init();
    irq_set_chip_and_handler(TEST_IRQ, &dummy_irq_chip, flow);
    static_call_update(ppc_get_irq, body ? get_irq : ppc_no_irq);
}

inline void set_tick(body_t body)
{
    tick_body = body;
    decrementers.event_handler = body ? tick : nullptr;
    next_tb = body ? 0 : ~0ull;
}

} // namespace vorel::test_irq
