// kexec's processor side that is not the jump itself: every image is accepted, and the
// device tree tells the next kernel where this one's image ends.
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/kexec.h>
#include <vorel/byteorder.h>
#include <vorel/of.h>
#include <vorel/pfn.h>
#include <vorel/sections.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <asm/page.h>

namespace vorel {

int machine_kexec_prepare(kimage *) { return 0; }

void machine_kexec_cleanup(kimage *) {}

// The property and its one big-endian cell in one allocation.
struct kernel_end_prop {
    property prop;
    be32 cell;
    char name[17];
};

int kexec_setup()
{
    device_node *chosen = of_find_node_by_path("/chosen");
    if (!chosen)
        return -ENOENT;
    auto *p = static_cast<kernel_end_prop *>(kzalloc(sizeof(kernel_end_prop), GFP_KERNEL));
    if (!p) {
        of_node_put(chosen);
        return -ENOMEM;
    }
    if (property *old = of_find_property(chosen, "vorel,kernel-end", nullptr))
        of_remove_property(chosen, old);
    // The image's physical end by arithmetic on the link address (where the boot reserved it).
    u32 end = u32(PAGE_ALIGN(reinterpret_cast<unsigned long>(_end) - PAGE_OFFSET));
    p->cell = cpu_to_be32(end);
    strcpy(p->name, "vorel,kernel-end");
    p->prop.name = p->name;
    p->prop.length = sizeof(p->cell);
    p->prop.value = &p->cell;
    int err = of_add_property(chosen, &p->prop);
    if (err)
        kfree(p);
    of_node_put(chosen);
    return err;
}
late_initcall(kexec_setup);

} // namespace vorel
