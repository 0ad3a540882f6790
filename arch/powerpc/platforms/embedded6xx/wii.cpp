// The Wii machine: its record (chosen when the device tree's root is compatible with
// "nintendo,wii"), the Hollywood control and GPIO blocks it restarts and powers the console off
// through, the two cascaded interrupt controllers as its interrupt set-up, and its lines of
// /proc/cpuinfo.  Restart, halt and power-off never return: without their register block they
// only spin.
#include "flipper-pic.h"
#include "hlwd-pic.h"
#include "wii.h"

#include <asm/io.h>
#include <asm/machdep.h>
#include <asm/udbg.h>
#include <vorel/console.h>
#include <vorel/io.h>
#include <vorel/ioport.h>
#include <vorel/irqflags.h>
#include <vorel/of.h>
#include <vorel/of_address.h>
#include <vorel/of_platform.h>
#include <vorel/printk.h>
#include <vorel/reboot.h>
#include <vorel/seq_file.h>

namespace vorel {

constexpr unsigned HW_CTRL_RESETS = 0x94 / 4;
constexpr u32 HW_CTRL_RESETS_SYS = 0x1; // 0 = the console is held in reset

constexpr unsigned HW_GPIO_OUT = 0x00 / 4;          // this processor's outputs
constexpr unsigned HW_GPIO_STARLET_OUT = 0x20 / 4;  // the Starlet bank's outputs
constexpr unsigned HW_GPIO_STARLET_DIR = 0x24 / 4;  // the Starlet bank's directions
constexpr unsigned HW_GPIO_OWNER = 0x3c / 4;        // 1 = the line is this processor's
constexpr u32 GPIO_DEBUG_SENSOR_BAR = 0x20 | 0x100; // cleared at set-up
constexpr u32 GPIO_SHUTDOWN = 0x2;

constinit volatile u32 *hollywood_control_regs = nullptr;
constinit volatile u32 *hollywood_gpio_regs = nullptr;

static void clrbits32(volatile u32 *reg, u32 bits) { out_be32(reg, in_be32(reg) & ~bits); }
static void setbits32(volatile u32 *reg, u32 bits) { out_be32(reg, in_be32(reg) | bits); }

void *wii_ioremap_hw_regs(const char *name, const char *compatible)
{
    device_node *np = of_find_compatible_node(nullptr, nullptr, compatible);
    if (!np) {
        pr_err("wii: no compatible node found for %s\n", compatible);
        return nullptr;
    }
    void *hw_regs = nullptr;
    resource res;
    if (of_address_to_resource(np, 0, &res)) {
        pr_err("wii: no valid reg found for %pOFn\n", np);
    } else {
        hw_regs = ioremap(res.start, resource_size(&res));
        if (hw_regs)
            pr_info("wii: %s at 0x%pa mapped to 0x%p\n", name, &res.start, hw_regs);
    }
    of_node_put(np);
    return hw_regs;
}

static void wii_setup_arch()
{
    hollywood_control_regs = static_cast<volatile u32 *>(wii_ioremap_hw_regs("hw_ctrl", "nintendo,hollywood-control"));
    hollywood_gpio_regs = static_cast<volatile u32 *>(wii_ioremap_hw_regs("hw_gpio", "nintendo,hollywood-gpio"));
    // Sensor bar and debug lines off.
    if (hollywood_gpio_regs)
        clrbits32(hollywood_gpio_regs + HW_GPIO_OUT, GPIO_DEBUG_SENSOR_BAR);
    ug_udbg_init();
    // Kernel messages go to the virtual consoles and to the USB Gecko line of the slot the
    // adapter is in; the line, named last, is the console behind /dev/console.
    add_preferred_console("tty", 0, nullptr);
    if (int slot = ug_udbg_channel(); slot >= 0)
        add_preferred_console("usbgecko", short(slot), nullptr);
}

static void wii_restart(char *)
{
    local_irq_disable();
    // Clearing the system reset line resets the console.
    if (hollywood_control_regs)
        clrbits32(hollywood_control_regs + HW_CTRL_RESETS, HW_CTRL_RESETS_SYS);
    ppc_spin_forever();
}

static void wii_power_off()
{
    local_irq_disable();
    if (hollywood_gpio_regs) {
        // The Starlet's bank drives the shutdown line high.
        clrbits32(hollywood_gpio_regs + HW_GPIO_OWNER, GPIO_SHUTDOWN);
        setbits32(hollywood_gpio_regs + HW_GPIO_STARLET_DIR, GPIO_SHUTDOWN);
        setbits32(hollywood_gpio_regs + HW_GPIO_STARLET_OUT, GPIO_SHUTDOWN);
    }
    ppc_spin_forever();
}

// The console has no halt of its own: a halt restarts it.
static void wii_halt()
{
    if (ppc_md.restart)
        ppc_md.restart(nullptr);
    ppc_spin_forever();
}

static void wii_pic_probe()
{
    flipper_pic_probe();
    hlwd_pic_probe();
}

static int wii_probe()
{
    pm_power_off = wii_power_off;
    ug_udbg_init();
    return 1;
}

static void wii_shutdown()
{
    hlwd_quiesce();
    flipper_quiesce();
}

static void wii_show_cpuinfo(seq_file *m)
{
    seq_printf(m, "vendor\t\t: IBM\n");
    seq_printf(m, "machine\t\t: Nintendo Wii\n");
}

define_machine(wii) = {
    .name = "wii",
    .compatible = "nintendo,wii",
    .probe = wii_probe,
    .setup_arch = wii_setup_arch,
    .show_cpuinfo = wii_show_cpuinfo,
    .init_IRQ = wii_pic_probe,
    .get_irq = flipper_pic_get_irq,
    .restart = wii_restart,
    .halt = wii_halt,
    .progress = udbg_progress,
    .machine_shutdown = wii_shutdown,
};

// The console's devices hang below the Hollywood bus node: the one bus the walk descends into.
static const of_device_id wii_of_bus[] = {
    {.compatible = "nintendo,hollywood"},
    {},
};

int wii_device_probe()
{
    of_platform_populate(nullptr, wii_of_bus, nullptr, nullptr);
    return 0;
}
machine_device_initcall(wii, wii_device_probe);

} // namespace vorel
