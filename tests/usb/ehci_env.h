// The Hollywood EHCI controller of wiisim (sim/hw/ehci.*) with its USB ports at the console's
// address, wired through both interrupt controllers as on the console, for tests of drivers
// above the EHCI driver: the "ehci-hlwd" driver bound from a Wii tree with a MEM2 bounce
// region, and sticks or other device models plugged into the ports.
#pragma once

#include "tests/usb/hlwd_env.h"
#include "tests/usb/usb_env.h"

#include <arch/powerpc/platforms/embedded6xx/flipper-pic.h>
#include <arch/powerpc/platforms/embedded6xx/hlwd-pic.h>
#include <asm/hardirq.h>
#include <hosted/bus.h>
#include <hosted/clock.h>
#include <hosted/host_clock.h>
#include <sim/hw/ehci.h>
#include <sim/hw/pic.h>

#include "drivers/usb/core/hub.h"
#include "drivers/usb/host/ehci.h"
#include "tests/shared/hosted_dma.h"
#include "tests/shared/printk_capture.h"
#include "tests/shared/swapped_tree.h"

#include <vorel/delay.h>
#include <vorel/genalloc.h>
#include <vorel/of_platform.h>
#include <vorel/of_reserved_mem.h>
#include <vorel/platform_device.h>
#include <vorel/static_call.h>

namespace usb_test {

using fdt_test::swapped_tree;
using hosted_test::hosted_dma;

inline constexpr u32 PI_BASE = 0x0c003000, HLWD_PIC_BASE = 0x0d000030, EHCI_BASE = 0x0d040000;
inline constexpr unsigned CASCADE_LINE = 14, RSW_LINE = 1, EHCI_LINE = 4;
inline constexpr u32 MEM2 = 0x10000000;

// The controller model, which can be made to read all ones (a controller that vanished).
struct dying_ehci : sim::ehci {
    bool gone = false;
    using sim::ehci::ehci;
    uint32_t read(uint32_t offset, unsigned width) override { return gone ? ~0u : sim::ehci::read(offset, width); }
};

inline std::vector<char> ehci_tree(const tree_opts &o, u32 bounce_base, u32 bounce_size)
{
    return hlwd_usb_tree("usb@d040000", "nintendo,hollywood-usb-ehci", EHCI_BASE, EHCI_LINE, o, bounce_base,
                         bounce_size);
}

// Both interrupt controllers, the EHCI controller with the four ports, and a bounce region of
// 128 KiB of MEM2 pages recorded as reserved memory.  The bounce pool lives for the system;
// each machine starts without one and drops its own at the end.
struct ehci_machine {
    sim::flipper_pic pi{RSW_LINE, hosted_model_run_end()};
    sim::hollywood_pic hw;
    hosted_dma dma;
    sim::usb_ports ports;
    dying_ehci ehci;
    pages_in region{true, 5};
    std::string region_name;
    u32 bounce_base;
    swapped_tree tree;
    platform_device *pdev = nullptr;
    bool registered = false;
    int saved_rmem = reserved_mem_count;
    gen_pool *saved_pool = hlwd_bounce_pool;
    std::unique_ptr<sim::usb_device> devs[4];

    explicit ehci_machine(const tree_opts &o = {}, u32 base = 0)
        : ehci(hosted_event_clock(), HOSTED_TB_FREQUENCY, &dma, ports, true, MEM2),
          bounce_base(base ? base : u32(region.pa())), tree(ehci_tree(o, bounce_base, 128 << 10))
    {
        EXPECT_TRUE(hosted_attach_device(PI_BASE, sim::flipper_pic::block_size, &pi));
        EXPECT_TRUE(hosted_attach_device(HLWD_PIC_BASE, sim::hollywood_pic::block_size, &hw));
        EXPECT_TRUE(hosted_attach_device(EHCI_BASE, sim::ehci::block_size, &ehci));
        hw.out.connect(pi.input(CASCADE_LINE));
        pi.cpu_int.connect(hosted_cpu_interrupt_input());
        ehci.irq.connect(hw.input(EHCI_LINE));
        flipper_pic_probe();
        hlwd_pic_probe();
        static_call_update(ppc_get_irq, flipper_pic_get_irq);
        char name[40];
        std::snprintf(name, sizeof name, "usb-bounce@%x", bounce_base);
        region_name = name;
        reserved_mem_table[reserved_mem_count++] = {region_name.c_str(), nullptr, bounce_base, 128 << 10, nullptr};
        hlwd_bounce_pool = nullptr;
    }
    int bind()
    {
        EXPECT_EQ(platform_driver_register(&ehci_hcd_hlwd_driver), 0);
        registered = true;
        pdev = of_platform_device_create(tree.node("/hollywood/usb@d040000"), nullptr, nullptr);
        EXPECT_TRUE(pdev);
        wait_for_device_probe();
        return pdev && pdev->dev.driver == &ehci_hcd_hlwd_driver.driver ? 0 : -ENODEV;
    }
    usb_hcd *hcd() { return pdev ? static_cast<usb_hcd *>(platform_get_drvdata(pdev)) : nullptr; }
    ehci_hcd *priv() { return hcd_to_ehci(hcd()); }
    void plug(unsigned port, std::unique_ptr<sim::usb_device> d)
    {
        devs[port - 1] = std::move(d);
        ports.plug(port, devs[port - 1].get());
    }
    void unplug(unsigned port) { ports.plug(port, nullptr); }
    void plug_stick(unsigned port, sim::usb_speed speed = sim::usb_speed::high, bool uas = false)
    {
        char serial[16];
        std::snprintf(serial, sizeof serial, "57494953000%u", port);
        plug(port, std::make_unique<sim::usb_storage>(disk_image(), speed, serial, uas));
    }
    // The hub driver's device on the port, waited for up to 3 s of virtual time.
    usb_device *child(int port1, bool want = true)
    {
        for (int t = 0; t < 3000; t += 10) {
            usb_device *c = hcd() ? usb_hub_find_child(hcd()->self.root_hub, port1) : nullptr;
            if (want ? c && c->state == USB_STATE_CONFIGURED : !c)
                return c;
            msleep(10);
        }
        return nullptr;
    }
    ~ehci_machine()
    {
        if (pdev)
            platform_device_unregister(pdev);
        if (registered)
            platform_driver_unregister(&ehci_hcd_hlwd_driver);
        static_call_update(ppc_get_irq, ppc_no_irq);
        hosted_detach_devices();
        if (hlwd_bounce_pool)
            gen_pool_destroy(hlwd_bounce_pool);
        hlwd_bounce_pool = saved_pool;
        reserved_mem_count = saved_rmem;
    }
};

// Runs body in the hub driver's world with the controller bound.
inline void with_ehci(std::function<void(ehci_machine &)> body)
{
    run_with_hub([&] {
        ehci_machine m;
        ASSERT_EQ(m.bind(), 0) << test_log::plain();
        body(m);
    });
}

// The same with a stick in port 1, enumerated.
inline void with_stick(std::function<void(ehci_machine &, usb_device *)> body)
{
    run_with_hub([&] {
        test_log::clear();
        ehci_machine m;
        m.plug_stick(1);
        ASSERT_EQ(m.bind(), 0) << test_log::plain();
        usb_device *stick = m.child(1);
        ASSERT_TRUE(stick) << test_log::plain();
        body(m, stick);
    });
}

} // namespace usb_test
