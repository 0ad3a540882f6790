// Device-tree routines of the processor layer that other PowerPC firmware needs and the
// console's tree simply lacks: legacy ISA devices, chip ids, the boot CPU's hardware id, DMA
// windows, and the machine's random seed and arch-level initcall.
#include <asm/machdep.h>
#include <asm/prom.h>
#include <asm/setup.h>
#include <vorel/byteorder.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/of.h>
#include <vorel/of_address.h>
#include <vorel/of_irq.h>
#include <vorel/string.h>

namespace vorel {

// The keyboard controller's interrupts, for its driver.
constinit int of_i8042_kbd_irq = 0;
constinit int of_i8042_aux_irq = 0;

u32 fdt32_ld(const void *p) { return be32_to_cpu(*static_cast<const be32 *>(p)); }

static bool parent_is_isa(device_node *np)
{
    device_node *parent = of_get_parent(np);
    if (!parent)
        return false;
    const char *type = nullptr;
    bool isa = !of_property_read_string(parent, "device_type", &type) && !strcmp(type, "isa");
    of_node_put(parent);
    return isa;
}

int check_legacy_ioport(unsigned long base_port)
{
    device_node *np = nullptr;
    switch (base_port) {
    case 0x60: // the keyboard controller
        np = of_find_compatible_node(nullptr, nullptr, "pnpPNP,303");
        if (np) {
            of_i8042_kbd_irq = int(irq_of_parse_and_map(np, 0));
            if (!of_i8042_kbd_irq)
                of_i8042_kbd_irq = 1;
            of_i8042_aux_irq = int(irq_of_parse_and_map(np, 1));
        }
        if (!np)
            np = of_find_compatible_node(nullptr, nullptr, "pnpPNP,f03");
        if (np && !of_i8042_aux_irq) {
            of_i8042_aux_irq = int(irq_of_parse_and_map(np, 1));
            if (!of_i8042_aux_irq)
                of_i8042_aux_irq = 12;
        }
        if (!np) {
            np = of_find_node_by_type(nullptr, "8042");
            if (!np)
                np = of_find_node_by_name(nullptr, "8042");
            if (np) {
                of_i8042_kbd_irq = 1;
                of_i8042_aux_irq = 12;
            }
        }
        break;
    case 0x3f0: // the floppy controller
        np = of_find_node_by_type(nullptr, "fdc");
        break;
    default:
        return -ENODEV;
    }
    if (!np)
        return -ENODEV;
    int ret = parent_is_isa(np) ? 0 : -ENODEV;
    of_node_put(np);
    return ret;
}

int of_get_ibm_chip_id(device_node *np)
{
    for (device_node *n = np; n; n = of_get_parent(n)) {
        u32 chip_id;
        if (!of_property_read_u32(n, "ibm,chip-id", &chip_id))
            return int(chip_id);
    }
    return -1;
}

// The device-tree node of a CPU: the "cpu" node whose "reg" is its hardware id (the boot
// CPU's for CPU 0, the only one).
static device_node *cpu_node_of(int cpu)
{
    if (cpu != 0)
        return nullptr;
    for (device_node *np = of_find_node_by_type(nullptr, "cpu"); np; np = of_find_node_by_type(np, "cpu")) {
        u32 reg;
        if (!of_property_read_u32(np, "reg", &reg) && int(reg) == boot_cpu_hwid)
            return np;
    }
    return nullptr;
}

// No per-CPU chip-id cache in this build: every call reads the tree.
int cpu_to_chip_id(int cpu)
{
    device_node *np = cpu_node_of(cpu);
    if (!np)
        return -1;
    int ret = of_get_ibm_chip_id(np);
    of_node_put(np);
    return ret;
}

bool arch_match_cpu_phys_id(int, u64 phys_id) { return int(phys_id) == boot_cpu_hwid; }

void of_parse_dma_window(device_node *dn, const be32 *dma_window, unsigned long *busno, unsigned long *phys,
                         unsigned long *size)
{
    *busno = be32_to_cpu(dma_window[0]);
    dma_window++;

    const be32 *prop = static_cast<const be32 *>(of_get_property(dn, "ibm,#dma-address-cells", nullptr));
    if (!prop)
        prop = static_cast<const be32 *>(of_get_property(dn, "#address-cells", nullptr));
    int cells = prop ? int(be32_to_cpu(*prop)) : of_n_addr_cells(dn);
    *phys = static_cast<unsigned long>(of_read_number(reinterpret_cast<const u32 *>(dma_window), cells));
    dma_window += cells;

    prop = static_cast<const be32 *>(of_get_property(dn, "ibm,#dma-size-cells", nullptr));
    cells = prop ? int(be32_to_cpu(*prop)) : of_n_size_cells(dn);
    *size = static_cast<unsigned long>(of_read_number(reinterpret_cast<const u32 *>(dma_window), cells));
}

int arch_get_random_seed_longs(unsigned long *v, unsigned long max_longs)
{
    if (max_longs && ppc_md.get_random_seed && ppc_md.get_random_seed(v))
        return 1;
    return 0;
}

int ppc_init()
{
    // Clears a progress display.
    if (ppc_md.progress)
        ppc_md.progress("             ", 0xffff);
    if (ppc_md.init)
        ppc_md.init();
    return 0;
}
arch_initcall(ppc_init);

} // namespace vorel
