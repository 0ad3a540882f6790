// The reset switch "gcn-rsw": each press and each release of the reset button latches the
// processor interface's reset line once, so the handler needs no debounce; a press (cause bit
// 16 clear) requests the orderly restart, a release only reports the cause.
#include "gcn-rsw.h"

#include <asm/io.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/io.h>
#include <vorel/ioport.h>
#include <vorel/of.h>
#include <vorel/of_address.h>
#include <vorel/of_irq.h>
#include <vorel/platform_device.h>
#include <vorel/printk.h>
#include <vorel/reboot.h>
#include <vorel/slab.h>

namespace vorel {

irqreturn_t rsw_handler(int, void *data)
{
    auto *st = static_cast<rsw_state *>(data);
    u32 cause = in_be32(st->base);
    pr_info("gcn-rsw: %x\n", cause);
    if (!(cause & RSW_RELEASED))
        ctrl_alt_del();
    return IRQ_HANDLED;
}

int rsw_of_probe(platform_device *pdev)
{
    device_node *np = pdev->dev.of_node;
    resource res;
    if (of_address_to_resource(np, 0, &res)) {
        pr_err("gcn-rsw: no io memory range found\n");
        return -ENODEV;
    }
    unsigned int irq = irq_of_parse_and_map(np, 0);
    if (!irq) {
        pr_err("gcn-rsw: no irq found\n");
        return -ENODEV;
    }
    auto *st = static_cast<rsw_state *>(kzalloc(sizeof(rsw_state), GFP_KERNEL));
    if (!st) {
        pr_err("gcn-rsw: failed to allocate rsw_drvdata\n");
        return -ENOMEM;
    }
    platform_set_drvdata(pdev, st);
    st->dev = &pdev->dev;
    st->irq = irq;
    st->base = static_cast<volatile u32 *>(ioremap(res.start, resource_size(&res)));
    int err = st->base ? request_irq(irq, rsw_handler, IRQF_COND_ONESHOT, "gcn-rsw", st) : -ENOMEM;
    if (err) {
        pr_err("gcn-rsw: request of IRQ %d failed\n", int(irq));
        if (st->base)
            iounmap(st->base);
        platform_set_drvdata(pdev, nullptr);
        kfree(st);
        return err;
    }
    return 0;
}

static constexpr of_device_id rsw_of_match[] = {
    {.compatible = "nintendo,flipper-pi"},
    {.compatible = "nintendo,hollywood-pi"},
    {},
};

constinit platform_driver rsw_driver = {
    .probe = rsw_of_probe,
    .driver = {.name = "gcn-rsw", .of_match_table = rsw_of_match},
};

int rsw_init_module()
{
    pr_info("gcn-rsw: %s - version %s\n", "Nintendo GameCube/Wii Reset SWitch (RSW) driver", "1.1t");
    return platform_driver_register(&rsw_driver);
}
device_initcall(rsw_init_module);

} // namespace vorel
