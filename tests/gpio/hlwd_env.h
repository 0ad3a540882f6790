// The Hollywood GPIO block on wiisim's own GPIO model, cascaded through the Hollywood and
// Flipper interrupt controllers' models into the hosted processor, with a Wii tree of the
// test's in place of the kernel's, and the "gpio-hlwd" driver bound to its node.
#pragma once

#include "tests/gpio/gpio_env.h"

#include <arch/powerpc/platforms/embedded6xx/flipper-pic.h>
#include <arch/powerpc/platforms/embedded6xx/hlwd-pic.h>
#include <asm/hardirq.h>
#include <hosted/bus.h>
#include <hosted/irq.h>
#include <sim/hw/gpio.h>
#include <sim/hw/pic.h>

#include "drivers/gpio/gpio-hlwd.h"

#include <vorel/interrupt.h>
#include <vorel/irqdomain.h>
#include <vorel/irqflags.h>
#include <vorel/of_platform.h>
#include <vorel/platform_device.h>
#include <vorel/static_call.h>

namespace gpio_test {

// The console's windows and lines (sim/machine/machine_table.h has the same figures).
inline constexpr u32 PI_BASE = 0x0c003000, HLWD_PIC_BASE = 0x0d000030, GPIO_BASE = 0x0d0000c0;
inline constexpr unsigned CASCADE_LINE = 14, RSW_LINE = 1, GPIO_LINE = 10;
inline constexpr u32 FLIPPER_PHANDLE = 1, HLWD_PHANDLE = 2, GPIO_PHANDLE = 3;

struct tree_opts {
    bool ngpios = false;
    u32 ngpios_value = 32;
    bool interrupt_controller = true;
};

// The GPIO block's node "gpio@d0000c0" under the "hollywood" node being written.
inline void write_hlwd_gpio(blob_writer &w, const tree_opts &o)
{
    w.begin("gpio@d0000c0");
    w.str("compatible", "nintendo,hollywood-gpio");
    w.cells("reg", {GPIO_BASE, 0x40});
    w.u32("interrupts", GPIO_LINE);
    w.u32("interrupt-parent", HLWD_PHANDLE);
    w.raw("gpio-controller", nullptr, 0);
    w.u32("#gpio-cells", 2);
    if (o.ngpios)
        w.u32("ngpios", o.ngpios_value);
    if (o.interrupt_controller) {
        w.raw("interrupt-controller", nullptr, 0);
        w.u32("#interrupt-cells", 2);
    }
    w.u32("phandle", GPIO_PHANDLE);
    w.end();
}

// The two controllers and the GPIO block, with a "keys" node sharing line 5.
inline std::vector<char> hlwd_tree(const tree_opts &o)
{
    blob_writer w;
    begin_hollywood_with_pics(w, FLIPPER_PHANDLE, HLWD_PHANDLE);
    write_hlwd_gpio(w, o);
    w.begin("keys");
    w.cells("shared-gpios", {GPIO_PHANDLE, 5, 0});
    w.end();
    w.end();
    w.end();
    return w.finish();
}

// Both controllers and the GPIO block at the console's addresses, wired as on the console, with
// a Wii tree in place of the kernel's; the controllers set up as the machine's init_IRQ does.
struct hlwd_machine {
    sim::flipper_pic pi{RSW_LINE, hosted_model_run_end()};
    sim::hollywood_pic hw;
    sim::hollywood_gpio gpio{hosted_model_run_end()};
    swapped_tree tree;
    explicit hlwd_machine(std::vector<char> blob) : tree(std::move(blob))
    {
        EXPECT_TRUE(hosted_attach_device(PI_BASE, sim::flipper_pic::block_size, &pi));
        EXPECT_TRUE(hosted_attach_device(HLWD_PIC_BASE, sim::hollywood_pic::block_size, &hw));
        EXPECT_TRUE(hosted_attach_device(GPIO_BASE, sim::hollywood_gpio::block_size, &gpio));
        hw.out.connect(pi.input(CASCADE_LINE));
        pi.cpu_int.connect(hosted_cpu_interrupt_input());
        gpio.irq.connect(hw.input(GPIO_LINE));
        flipper_pic_probe();
        hlwd_pic_probe();
        static_call_update(ppc_get_irq, flipper_pic_get_irq);
    }
    ~hlwd_machine()
    {
        static_call_update(ppc_get_irq, ppc_no_irq);
        hosted_detach_devices();
    }
};

// The GPIO node's platform device bound by "gpio-hlwd".
struct bound_gpio {
    platform_device *pdev = nullptr;
    gpio_device *gdev = nullptr;
    explicit bound_gpio(hlwd_machine &m)
    {
        EXPECT_EQ(platform_driver_register(&hlwd_gpio_driver), 0);
        device_node *np = m.tree.node("/hollywood/gpio@d0000c0");
        pdev = of_platform_device_create(np, nullptr, nullptr);
        EXPECT_TRUE(pdev);
        if (pdev)
            EXPECT_EQ(pdev->dev.driver, &hlwd_gpio_driver.driver);
        gdev = gpio_device_find_by_fwnode(of_fwnode_handle(np));
        EXPECT_TRUE(gdev);
    }
    ~bound_gpio()
    {
        if (gdev)
            gpio_device_put(gdev);
        platform_driver_unregister(&hlwd_gpio_driver);
        if (pdev)
            platform_device_unregister(pdev);
    }
    gpio_chip *gc() { return gpio_device_get_chip(gdev); }
    gpio_desc *line(unsigned n) { return gpio_device_get_desc(gdev, n); }
};

// Lets pending interrupts in.
inline void take_interrupts()
{
    local_irq_disable();
    local_irq_enable();
}

} // namespace gpio_test
