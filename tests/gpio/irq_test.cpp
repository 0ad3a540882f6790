// The interrupt part of the GPIO core on test chips: the domain and its mappings, the valid
// masks, the used-as-interrupt bookkeeping against line directions, the wrapping of chips that
// are not immutable (and their restoring), refusals at registration, and handlers left on the
// lines when the chip goes.
#include "tests/gpio/gpio_env.h"

#include <vorel/hardirq.h>
#include <vorel/interrupt.h>
#include <vorel/irqdomain.h>
#include <vorel/irqflags.h>

using namespace gpio_test;

namespace {

// Filled by log_op and t_set_type. A test clears it just before the step it compares, because
// request_irq and free_irq also reach these callbacks.
std::vector<std::string> irq_log;

void log_op(const char *op, irq_data *d)
{
    // The core stores the gpio_chip as the interrupt's chip data; the cast holds only for
    // interrupts mapped in a GPIO chip's own domain.
    auto *gc = static_cast<gpio_chip *>(irq_data_get_irq_chip_data(d));
    gpio_desc *desc = gpiochip_get_desc(gc, unsigned(d->hwirq));
    irq_log.push_back(std::string(op) + " " + std::to_string(d->hwirq) +
                      (flag(desc, GPIOD_FLAG_IRQ_IS_ENABLED) ? " on" : " off"));
}

void t_mask(irq_data *d) { log_op("mask", d); }
void t_unmask(irq_data *d) { log_op("unmask", d); }
void t_enable(irq_data *d) { log_op("enable", d); }
void t_disable(irq_data *d) { log_op("disable", d); }
int t_set_type(irq_data *d, unsigned int type)
{
    irq_log.push_back("type " + std::to_string(d->hwirq) + "=" + std::to_string(type));
    return 0;
}

int handled;
irqreturn_t count_irq(int, void *)
{
    handled++;
    return IRQ_HANDLED;
}

// A chip with an interrupt chip of its own: a mask-and-unmask one by default.
struct irq_chip_under_test {
    // Not const and one per object: registration writes the core's wrappers into this very
    // structure, so sharing it between tests would carry the changes over.
    irq_chip ichip = {.name = "tirq", .irq_mask = t_mask, .irq_unmask = t_unmask, .irq_set_type = t_set_type};
    test_chip chip;
    // The chip is only prepared here. Tests change fields of ichip and gc.irq first and then call
    // chip.add(), since the core reads them at registration. gc.irq.chip points into this object,
    // which therefore must stay in place while the chip is registered.
    explicit irq_chip_under_test(unsigned n, const char *label = "irqchip") : chip(n, label)
    {
        chip.gc.irq.chip = &ichip;
        chip.gc.irq.handler = handle_simple_irq;
    }
};

// Delivers the line's interrupt as its controller would: in hard-interrupt context.
void deliver(gpio_chip *gc, unsigned hwirq)
{
    // Interrupts go off before irq_enter and come back only after irq_exit, when the guard goes
    // out of scope; the flow handler expects to run with them off.
    irq_save_guard g;
    irq_enter();
    generic_handle_domain_irq(gc->irq.domain, hwirq);
    irq_exit();
}

int before_init_result;
// Serves as the init_hw hook, which runs inside add() before the domain is ready. Returning 0 lets
// the registration go on whatever the lookup gave, so the test can judge the result afterwards.
int record_to_irq(gpio_chip *gc)
{
    before_init_result = gpiod_to_irq(gpiochip_get_desc(gc, 0));
    return 0;
}

// Clears one bit and leaves the others as the core set them. The chip needs at least four lines
// for bit 3 to be one of its own.
void drop_line_3(gpio_chip *, unsigned long *valid, unsigned int) { clear_bit(3, valid); }

} // namespace

TEST(gpio_irq, mappings_wait_for_the_domain_and_skip_invalid_lines)
{
    gpio_run([] {
        irq_chip_under_test t(8);
        // Both hooks have to be in place before add(), which is where they are called.
        t.chip.gc.irq.init_hw = record_to_irq;
        t.chip.gc.irq.init_valid_mask = drop_line_3;
        test_log::clear();
        ASSERT_EQ(t.chip.add(), 0);
        EXPECT_EQ(before_init_result, -EPROBE_DEFER) << "described, not yet set up";
        EXPECT_TRUE(logged("(irqchip): not an immutable chip, please consider fixing it!")) << test_log::plain();
        EXPECT_TRUE(t.chip.gc.irq.initialized);
        // The dropped line gets a final -ENXIO, not the -EPROBE_DEFER that would tell a consumer
        // to try again later.
        EXPECT_EQ(gpiod_to_irq(t.chip.desc(3)), -ENXIO);
        int irq = gpiod_to_irq(t.chip.desc(2));
        ASSERT_GT(irq, 0);
        EXPECT_EQ(gpiod_to_irq(t.chip.desc(2)), irq) << "found again";
        EXPECT_EQ(irq_get_irq_data(unsigned(irq))->hwirq, 2ul);
        // The mapping uses the provider's own structure: wrapping patches it in place instead of
        // putting a copy in front.
        EXPECT_EQ(irq_get_irq_data(unsigned(irq))->chip, &t.ichip);
        handled = 0;
        // Only the address matters: it identifies the handler to free_irq, which must be given the
        // same pointer.
        static int cookie;
        ASSERT_EQ(request_irq(unsigned(irq), count_irq, 0, "line2", &cookie), 0);
        EXPECT_TRUE(gpiochip_line_is_irq(&t.chip.gc, 2));
        // Returns an allocated copy, which the caller frees.
        char *label = gpiochip_dup_line_label(&t.chip.gc, 2);
        EXPECT_STREQ(label, "interrupt") << "an unlabelled line serving an interrupt";
        kfree(label);
        deliver(&t.chip.gc, 2);
        EXPECT_EQ(handled, 1);
        free_irq(unsigned(irq), &cookie);
        EXPECT_FALSE(gpiochip_line_is_irq(&t.chip.gc, 2));
        t.chip.remove();
    });
}

TEST(gpio_irq, outputs_refuse_interrupts_and_enabled_interrupts_refuse_output)
{
    gpio_run([] {
        irq_chip_under_test t(4);
        ASSERT_EQ(t.chip.add(), 0);
        gpio_desc *pp = t.chip.desc(0), *od = t.chip.desc(1);
        ASSERT_EQ(gpiod_request(pp, "pp"), 0);
        ASSERT_EQ(gpiod_direction_output(pp, 0), 0);
        ASSERT_EQ(gpiod_request(od, "od"), 0);
        ASSERT_EQ(gpiod_configure_flags(od, "od", GPIO_OPEN_DRAIN, GPIOD_OUT_LOW), 0);
        static int cookie;
        test_log::clear();
        // The refusal comes from the request-resources step, and request_irq hands its error on.
        // No handler is installed, so there is nothing to free for this line.
        EXPECT_EQ(request_irq(unsigned(gpiod_to_irq(pp)), count_irq, 0, "pp", &cookie), -EIO);
        EXPECT_TRUE(logged("gpiochip_lock_as_irq: tried to flag a GPIO set as output for IRQ")) << test_log::plain();
        EXPECT_TRUE(logged("(irqchip): unable to lock HW IRQ 0 for IRQ")) << test_log::plain();
        EXPECT_FALSE(gpiochip_line_is_irq(&t.chip.gc, 0));
        int odirq = gpiod_to_irq(od);
        EXPECT_EQ(request_irq(unsigned(odirq), count_irq, 0, "od", &cookie), 0) << "open drain may";
        free_irq(unsigned(odirq), &cookie);

        gpio_desc *in = t.chip.desc(2);
        ASSERT_EQ(gpiod_request(in, "in"), 0);
        ASSERT_EQ(gpiod_direction_input(in), 0);
        int irq = gpiod_to_irq(in);
        ASSERT_EQ(request_irq(unsigned(irq), count_irq, 0, "in", &cookie), 0);
        test_log::clear();
        // The interrupt is requested and enabled at this point; the direction change must fail
        // while both hold.
        EXPECT_EQ(gpiod_direction_output(in, 1), -EIO);
        EXPECT_TRUE(logged("tried to set a GPIO tied to an IRQ as output")) << test_log::plain();
        // Masked: the line may drive (the wrapped mask clears the enabled mark).
        irq_data *d = irq_get_irq_data(unsigned(irq));
        irq_log.clear();
        // Calls the chip's operation directly, which is the core's wrapper by now. Going through
        // the interrupt core could put off or skip the call and add entries of its own.
        d->chip->irq_mask(d);
        EXPECT_EQ(irq_log, (std::vector<std::string>{"mask 2 on"})) << "the provider first, then the mark";
        EXPECT_FALSE(flag(in, GPIOD_FLAG_IRQ_IS_ENABLED));
        EXPECT_EQ(gpiod_direction_output(in, 1), 0);
        // Back to input before unmasking, because the wrapped unmask marks the interrupt enabled
        // again and an enabled interrupt must not sit on a driven line.
        ASSERT_EQ(gpiod_direction_input(in), 0);
        irq_log.clear();
        d->chip->irq_unmask(d);
        EXPECT_EQ(irq_log, (std::vector<std::string>{"unmask 2 on"})) << "the mark first, then the provider";
        free_irq(unsigned(irq), &cookie);
        for (gpio_desc *x : {pp, od, in})
            gpiod_free(x);
        t.chip.remove();
    });
}

TEST(gpio_irq, enable_and_disable_are_wrapped_when_the_chip_has_them_and_restored_at_removal)
{
    gpio_run([] {
        irq_chip_under_test t(4);
        // Set before add(): which pair gets wrapped is decided at registration by whether these
        // are present.
        t.ichip.irq_enable = t_enable;
        t.ichip.irq_disable = t_disable;
        ASSERT_EQ(t.chip.add(), 0);
        EXPECT_NE(t.ichip.irq_enable, t_enable);
        EXPECT_NE(t.ichip.irq_disable, t_disable);
        EXPECT_EQ(t.ichip.irq_mask, t_mask) << "only one pair is wrapped";
        // The chip had no request-resources callback of its own, so the core fills in its own
        // function; it is taken out again at removal.
        EXPECT_EQ(t.ichip.irq_request_resources, gpiochip_irq_reqres);
        gpio_desc *in = t.chip.desc(1);
        int irq = gpiod_to_irq(in);
        static int cookie;
        irq_log.clear();
        ASSERT_EQ(request_irq(unsigned(irq), count_irq, IRQ_TYPE_EDGE_RISING, "wrapped", &cookie), 0);
        disable_irq(unsigned(irq));
        enable_irq(unsigned(irq));
        // The trigger type is set before the line is first enabled. Each "on" at enable shows the
        // mark set ahead of the provider's call, and the one at disable shows it cleared only
        // afterwards.
        EXPECT_EQ(irq_log, (std::vector<std::string>{"type 1=1", "enable 1 on", "disable 1 on", "enable 1 on"}));
        EXPECT_TRUE(flag(in, GPIOD_FLAG_IRQ_IS_ENABLED));
        free_irq(unsigned(irq), &cookie);

        // A second chip given the same, now wrapped, interrupt chip is left as it is.
        test_chip other(2, "other");
        // Points at t's structure, whose callbacks are the core's wrappers by now. Wrapping them a
        // second time would make a wrapper call itself, so the core has to notice and only warn.
        other.gc.irq.chip = &t.ichip;
        other.gc.irq.handler = handle_simple_irq;
        test_log::clear();
        ASSERT_EQ(other.add(), 0);
        EXPECT_TRUE(logged("(other): detected irqchip that is shared with multiple gpiochips: please fix the driver."))
            << test_log::plain();
        // The sharing chip goes first and the one that did the wrapping last; the original
        // callbacks are checked after both.
        other.remove();
        t.chip.remove();
        EXPECT_EQ(t.ichip.irq_enable, t_enable);
        EXPECT_EQ(t.ichip.irq_disable, t_disable);
        EXPECT_EQ(t.ichip.irq_request_resources, nullptr);
    });
}

TEST(gpio_irq, immutable_chips_stay_untouched_and_a_wrapped_mask_is_restored)
{
    gpio_run([] {
        irq_chip_under_test immutable(2, "immutable");
        // The flag must be set before add(), which then leaves the callbacks alone and logs no
        // warning.
        immutable.ichip.flags = IRQCHIP_IMMUTABLE;
        test_log::clear();
        ASSERT_EQ(immutable.chip.add(), 0);
        EXPECT_FALSE(logged("not an immutable chip")) << test_log::plain();
        EXPECT_EQ(immutable.ichip.irq_mask, t_mask);
        EXPECT_EQ(immutable.ichip.irq_request_resources, nullptr);
        immutable.chip.remove();

        // Registered again after removal, a mask-and-unmask chip is wrapped again, not taken
        // for one shared with another chip.
        irq_chip_under_test t(2, "again");
        ASSERT_EQ(t.chip.add(), 0);
        EXPECT_NE(t.ichip.irq_mask, t_mask);
        t.chip.remove();
        EXPECT_EQ(t.ichip.irq_mask, t_mask);
        EXPECT_EQ(t.ichip.irq_unmask, t_unmask);
        // The removal cleared the chip's interrupt part: the provider fills it again.
        t.chip.gc.irq.chip = &t.ichip;
        // Registration installed its own to_irq. Left in place, it would be taken for one the
        // provider supplied and bring the "to_irq is redefined" warning.
        t.chip.gc.to_irq = nullptr;
        test_log::clear();
        ASSERT_EQ(t.chip.add(), 0);
        EXPECT_FALSE(logged("detected irqchip that is shared")) << test_log::plain();
        EXPECT_NE(t.ichip.irq_mask, t_mask);
        t.chip.remove();
    });
}

TEST(gpio_irq, registration_refusals_and_warnings)
{
    gpio_run([] {
        irq_chip_under_test sleeping(2, "sleepy");
        sleeping.chip.gc.can_sleep = true;
        // Any function would do here: only the field being set matters, as registration fails
        // before it could be called.
        sleeping.chip.gc.irq.parent_handler = handle_simple_irq;
        test_log::clear();
        EXPECT_EQ(sleeping.chip.add(), -EINVAL);
        EXPECT_TRUE(logged("(sleepy): you cannot have chained interrupts on a chip that may sleep")) << test_log::plain();

        blob_writer w;
        w.begin("");
        w.begin("gpio-irq");
        w.end();
        w.end();
        swapped_tree tree(w.finish());
        irq_chip_under_test typed(2, "typed");
        typed.chip.gc.fwnode = of_fwnode_handle(tree.node("/gpio-irq"));
        // A default trigger is dropped for a chip with a firmware node, where the trigger comes
        // from the node's users. The 4 in the message below is this value, and the field ends as
        // IRQ_TYPE_NONE.
        typed.chip.gc.irq.default_type = IRQ_TYPE_LEVEL_HIGH;
        // A preset to_irq is only warned about and replaced; add() still succeeds.
        typed.chip.gc.to_irq = [](gpio_chip *, unsigned) { return 1; };
        test_log::clear();
        ASSERT_EQ(typed.chip.add(), 0);
        EXPECT_TRUE(logged("gpio-irq: Ignoring 4 default trigger")) << test_log::plain();
        EXPECT_TRUE(logged("(typed): to_irq is redefined in gpiochip_irqchip_add_allocated_domain and you shouldn't rely "
                           "on it"))
            << test_log::plain();
        EXPECT_EQ(typed.chip.gc.irq.default_type, IRQ_TYPE_NONE);
        EXPECT_EQ(gpiochip_irqchip_add_domain(&typed.chip.gc, nullptr), -EINVAL);
        typed.chip.remove();

        // Nested threads for a threaded chip; a chip without an interrupt chip has no mapping.
        irq_chip_under_test threaded(2, "threaded");
        threaded.chip.gc.irq.threaded = true;
        ASSERT_EQ(threaded.chip.add(), 0);
        int irq = gpiod_to_irq(threaded.chip.desc(0));
        ASSERT_GT(irq, 0);
        // The flags are put on when the line is mapped, so gpiod_to_irq has to come first.
        EXPECT_TRUE(irq_to_desc(unsigned(irq))->status & IRQ_NESTED_THREAD);
        EXPECT_TRUE(irq_to_desc(unsigned(irq))->status & IRQ_NOPROBE);
        threaded.chip.remove();
        test_chip plain(2, "plain");
        ASSERT_EQ(plain.add(), 0);
        EXPECT_EQ(gpiod_to_irq(plain.desc(0)), -ENXIO);
        plain.remove();
    });
}

TEST(gpio_irq, handlers_left_on_the_lines_are_freed_with_the_chip)
{
    gpio_run([] {
        irq_chip_under_test t(4);
        ASSERT_EQ(t.chip.add(), 0);
        int irq = gpiod_to_irq(t.chip.desc(3));
        // Handlers sharing an interrupt are told apart by their cookies, so each needs an address
        // of its own.
        static int a, b;
        ASSERT_EQ(request_irq(unsigned(irq), count_irq, IRQF_SHARED, "left-a", &a), 0);
        ASSERT_EQ(request_irq(unsigned(irq), count_irq, IRQF_SHARED, "left-b", &b), 0);
        gpio_desc *d = t.chip.desc(3);
        ASSERT_EQ(gpiod_request(d, "holder"), 0); // keeps the descriptor readable after the chip
        // Removed with both handlers still installed: the chip has to free them itself before it
        // disposes of the mapping.
        t.chip.remove();
        EXPECT_FALSE(irq_has_action(unsigned(irq)));
        EXPECT_FALSE(flag(d, GPIOD_FLAG_USED_AS_IRQ)) << "released with its handlers";
        // Drops the last hold on the line; the descriptor must not be touched after this.
        gpiod_put(d);
    });
}
