// The Wii machine on the console: the record the boot chose, both interrupt controllers and
// the GPIO block's device interrupt reaching its handler through the Hollywood controller and
// the cascade on the Flipper line; /proc/cpuinfo's text; and the ends of a run by restart,
// power-off and halt (each routine ends the run, so it is the last one named).
#include "image_test.h"

#include <arch/powerpc/platforms/embedded6xx/flipper-pic.h>
#include <arch/powerpc/platforms/embedded6xx/hlwd-pic.h>
#include <arch/powerpc/platforms/embedded6xx/wii.h>
#include <asm/delay.h>
#include <asm/io.h>
#include <asm/machdep.h>
#include <asm/setup.h>
#include <sim/machine/machine_table.h>
#include <vorel/hardirq.h>
#include <vorel/interrupt.h>
#include <vorel/irqdesc.h>
#include <vorel/irqdomain.h>
#include <vorel/irqflags.h>
#include <vorel/reboot.h>
#include <vorel/seq_file.h>
#include <vorel/string.h>

namespace vorel {

// GPIO interrupt registers (this processor's bank).
constexpr unsigned GPIO_INTLVL = 0x0c / 4, GPIO_INTFLAG = 0x10 / 4, GPIO_INTMASK = 0x14 / 4;
constexpr u32 GPIO_TEST_LINE = 1u << 5; // pulled up outside the chip, so it reads high

static constinit int gpio_runs = 0, gpio_calls = 0;
static constinit bool gpio_in_hardirq = false;

// The controllers' causes latch again while a device still asserts when they are acknowledged
// (before the handler runs), so a call may find its device quiet already: it is not ours then.
static irqreturn_t gpio_handler(int, void *)
{
    gpio_calls++;
    if (!(in_be32(hollywood_gpio_regs + GPIO_INTFLAG) & in_be32(hollywood_gpio_regs + GPIO_INTMASK) & GPIO_TEST_LINE))
        return IRQ_NONE;
    gpio_runs++;
    gpio_in_hardirq = in_hardirq();
    // Lower the line at the device.
    out_be32(hollywood_gpio_regs + GPIO_INTMASK, 0);
    out_be32(hollywood_gpio_regs + GPIO_INTFLAG, GPIO_TEST_LINE);
    return IRQ_HANDLED;
}

IMAGE_TEST(wii_machine)
{
    IMAGE_CHECK(machine_id == &machine_desc_wii);
    IMAGE_CHECK(!strcmp(ppc_md.name, "wii"));
    IMAGE_CHECK(flipper_domain && hlwd_domain);
    IMAGE_CHECK(irq_get_default_domain() == flipper_domain);
    IMAGE_CHECK(hollywood_control_regs && hollywood_gpio_regs);

    // The GPIO block's line on the Hollywood controller, requested through its domain.
    constexpr auto &gpio = sim::window("gpio");
    constexpr auto &hlwd = sim::window("hlwd-pic");
    unsigned int virq = irq_create_mapping(hlwd_domain, gpio.irq);
    IMAGE_CHECK(virq);
    unsigned int cascade = irq_find_mapping(flipper_domain, hlwd.irq);
    IMAGE_CHECK(cascade);
    static int dev;
    IMAGE_CHECK(request_irq(virq, gpio_handler, 0, "gpio-test", &dev) == 0);
    printk(KERN_INFO "wii-test: GPIO interrupt is irq %u on hlwd-pic line %u, cascade irq %u on flipper-pic line %u\n",
           virq, gpio.irq, cascade, hlwd.irq);

    for (int i = 0; i < 3; i++) {
        out_be32(hollywood_gpio_regs + GPIO_INTLVL, GPIO_TEST_LINE);
        out_be32(hollywood_gpio_regs + GPIO_INTMASK, GPIO_TEST_LINE);
        local_irq_enable();
        udelay(10);
        local_irq_disable();
    }
    out_be32(hollywood_gpio_regs + GPIO_INTLVL, 0);
    printk(KERN_INFO "wii-test: GPIO device events handled %d (hardirq %d), handler calls %d\n", gpio_runs,
           gpio_in_hardirq, gpio_calls);
    IMAGE_CHECK(gpio_runs == 3 && gpio_in_hardirq);
    IMAGE_CHECK(irq_to_desc(virq)->tot_count == unsigned(gpio_calls));
    free_irq(virq, &dev);
    irq_dispose_mapping(virq);
    return 0;
}

IMAGE_TEST(wii_cpuinfo)
{
    static char buf[1024];
    seq_file m = {};
    m.buf = buf;
    m.size = sizeof buf;
    loff_t pos = 0;
    for (void *v = c_start(&m, &pos); v; v = c_next(&m, v, &pos))
        IMAGE_CHECK(show_cpuinfo(&m, v) == 0);
    c_stop(&m, nullptr);
    IMAGE_CHECK(m.count < sizeof buf);
    buf[m.count] = 0;
    for (char *line = buf, *end; *line; line = end) {
        end = strchrnul(line, '\n');
        bool more = *end;
        *end = 0;
        printk(KERN_INFO "wii-test: cpuinfo: %s\n", line);
        end += more;
    }
    return 0;
}

IMAGE_TEST(wii_restart)
{
    machine_restart(nullptr);
}

IMAGE_TEST(wii_power_off)
{
    machine_power_off();
}

IMAGE_TEST(wii_halt)
{
    machine_halt();
}

} // namespace vorel
