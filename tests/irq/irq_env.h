// The interrupt core on the booted hosted kernel: a recording test chip, fresh descriptors for
// each test, and a delivery as the architecture's entry makes it (interrupts off, inside
// irq_enter/irq_exit).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <kernel/irq/internals.h>
#include <tests/kthread/kthread_env.h>
#include <vorel/hardirq.h>
#include <vorel/interrupt.h>
#include <vorel/irqdesc.h>
#include <vorel/irqdomain.h>

namespace irq_test {

using namespace vorel;

// What the test chip was asked to do, in order ("mask,ack,unmask").
inline std::string chip_log;
inline int retrigger_result = 0;
inline void chip_note(const char *what)
{
    if (!chip_log.empty())
        chip_log += ",";
    chip_log += what;
}
inline void rec_ack(irq_data *) { chip_note("ack"); }
inline void rec_mask(irq_data *) { chip_note("mask"); }
inline void rec_unmask(irq_data *) { chip_note("unmask"); }
inline void rec_eoi(irq_data *) { chip_note("eoi"); }
inline int rec_retrigger(irq_data *)
{
    chip_note("retrigger");
    return retrigger_result;
}
inline int rec_set_type(irq_data *, unsigned int type)
{
    chip_note(type & IRQ_TYPE_LEVEL_MASK ? "type-level" : "type-edge");
    return 0;
}

constexpr irq_chip make_chip(u32 flags)
{
    irq_chip c = {};
    c.name = "test";
    c.irq_ack = rec_ack;
    c.irq_mask = rec_mask;
    c.irq_unmask = rec_unmask;
    c.irq_eoi = rec_eoi;
    c.irq_retrigger = rec_retrigger;
    c.irq_set_type = rec_set_type;
    c.flags = flags;
    return c;
}
inline constexpr irq_chip test_chip = make_chip(0);
inline constexpr irq_chip test_chip_eoi_if_handled = make_chip(IRQCHIP_EOI_IF_HANDLED);
inline constexpr irq_chip test_chip_eoi_threaded = make_chip(IRQCHIP_EOI_THREADED);

// One delivery of irq as the external-interrupt entry makes it.
inline int deliver(unsigned int irq)
{
    unsigned long flags = arch_local_irq_save();
    irq_enter();
    int ret = generic_handle_irq(irq);
    irq_exit();
    arch_local_irq_restore(flags);
    return ret;
}

struct irq_env : kthread_test::kthread_env {
    std::vector<unsigned int> lines;
    void SetUp() override
    {
        kthread_env::SetUp();
        chip_log.clear();
        retrigger_result = 0;
    }
    void TearDown() override
    {
        for (unsigned int irq : lines) {
            irq_desc *desc = irq_to_desc(irq);
            while (desc && desc->action && desc->action != &chained_action)
                free_irq(irq, desc->action->dev_id);
            irq_free_desc(irq);
        }
        kthread_env::TearDown();
    }
    // A fresh descriptor on the chip with the flow handler; requests allowed.
    unsigned int new_line(const irq_chip *chip, irq_flow_handler_t flow, const char *name = nullptr)
    {
        int irq = irq_alloc_descs(-1, 100, 1, -1);
        EXPECT_GE(irq, 100);
        lines.push_back(unsigned(irq));
        irq_set_chip_and_handler_name(unsigned(irq), chip, flow, name);
        irq_clear_status_flags(unsigned(irq), IRQ_NOREQUEST);
        return unsigned(irq);
    }
};

} // namespace irq_test
