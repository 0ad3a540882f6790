// The hosted console's device tree (see hosted/devtree.h), built with libfdt.
#include <hosted/clock.h>
#include <hosted/devtree.h>

extern "C" {
#include <libfdt.h>
}

namespace vorel {

// Fills a static buffer on the first call and returns the same buffer afterwards, so changes a
// caller makes to the tree stay.
void *hosted_console_fdt()
{
    static char blob[1024];
    static bool built;
    if (!built) {
        built = true;
        fdt_create_empty_tree(blob, sizeof(blob));
        // Root properties go in before the subnodes, because inserting them later would shift the
        // node offsets.
        fdt_setprop_u32(blob, 0, "#address-cells", 1);
        fdt_setprop_u32(blob, 0, "#size-cells", 1);
        int cpus = fdt_add_subnode(blob, 0, "cpus");
        int cpu = fdt_add_subnode(blob, cpus, "cpu@0");
        fdt_setprop_string(blob, cpu, "device_type", "cpu");
        fdt_setprop_u32(blob, cpu, "timebase-frequency", HOSTED_TB_FREQUENCY);
        fdt_setprop_u32(blob, cpu, "clock-frequency", HOSTED_CPU_FREQUENCY);
    }
    return blob;
}

} // namespace vorel
