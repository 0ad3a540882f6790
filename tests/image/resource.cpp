// The resource tree on the console: the System RAM initcall puts boot memory's banks in the
// memory tree, each Hollywood device's translated register block is claimed as a busy region,
// and the /proc/iomem text is printed line by line, with its addresses and, for a reader without
// the system-administration capability, without them.  Then the RAM queries over it, and two
// muxed claims of one port range, the second sleeping until the first is released.
#include "image_test.h"
#include "resource_text.h"
#include "wq_online.h"

#include <asm/setup.h>
#include <vorel/cred.h>
#include <vorel/fs.h>
#include <vorel/ioport.h>
#include <vorel/kthread.h>
#include <vorel/of.h>
#include <vorel/of_address.h>
#include <vorel/pfn.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>
#include <vorel/string.h>
#include <vorel/task.h>
#include <vorel/uio.h>

namespace vorel {

namespace {

int print_proc(resource *root, const char *tag) { return print_resource_text(root, "resource", tag); }

struct muxed_state {
    resource *second;
    bool done;
};

int muxed_second(void *arg)
{
    auto *s = static_cast<muxed_state *>(arg);
    s->second = request_muxed_region(0x2e, 2, "second");
    s->done = true;
    return 0;
}

int muxed_body()
{
    resource *first = request_muxed_region(0x2e, 2, "first");
    IMAGE_CHECK(first);
    IMAGE_CHECK(!request_region(0x2e, 2, "plain"));
    static muxed_state s;
    task_struct *t = kthread_create(muxed_second, &s, "muxed");
    IMAGE_CHECK(!IS_ERR(t));
    wake_up_process(t);
    for (int i = 0; i < 3; i++)
        schedule_timeout_uninterruptible(1);
    bool slept = !s.done && READ_ONCE(t->state) == TASK_UNINTERRUPTIBLE;
    release_region(0x2e, 2);
    for (int i = 0; i < 50 && !s.done; i++)
        schedule_timeout_uninterruptible(1);
    IMAGE_CHECK(s.done && s.second);
    printk("image-test: resource: muxed second slept %d, got it after release %d (%s)\n", slept, s.done,
           ioport_resource.child->name);
    release_region(0x2e, 2);
    IMAGE_CHECK(!ioport_resource.child);
    return 0;
}

} // namespace

IMAGE_TEST(resource)
{
    // The System RAM initcall, which the test image does not run.
    if (!iomem_resource.child)
        add_system_ram_resources();
    // Each device window under the Hollywood bus, claimed as its "reg" resource says.
    device_node *bus = of_find_compatible_node(nullptr, nullptr, "nintendo,hollywood");
    IMAGE_CHECK(bus);
    for (device_node *np = of_get_next_child(bus, nullptr); np; np = of_get_next_child(bus, np)) {
        resource r;
        IMAGE_CHECK(of_address_to_resource(np, 0, &r) == 0);
        IMAGE_CHECK(request_mem_region(r.start, resource_size(&r), r.name));
    }
    if (print_proc(&iomem_resource, "iomem"))
        return 1;
    cred unprivileged = *current_cred();
    unprivileged.cap_effective = 0;
    const cred *saved = current->cred;
    current->cred = &unprivileged;
    int r = print_proc(&iomem_resource, "iomem-unprivileged");
    current->cred = saved;
    if (r)
        return 1;

    // Queries of RAM: the last page of MEM1, the first page after it, a register block.
    printk("image-test: resource: page_is_ram 0x17ff %d 0x1800 %d 0x10000 %d, 0x0d000000 %d\n", page_is_ram(0x17ff),
           page_is_ram(0x1800), page_is_ram(0x10000), page_is_ram(0x0d000));
    printk("image-test: resource: region_intersects ram %d, straddling %d, registers %d\n",
           region_intersects(0x1000, 0x1000, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE),
           region_intersects(0x017ff000, 0x2000, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE),
           region_intersects(0x0d000000, 0x100, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE));
    return image_run_as_process1(muxed_body, "resource-test", false);
}

} // namespace vorel
