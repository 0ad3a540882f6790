// What other subsystems built on the driver core: the "clocksource" and "clockevents" system
// subsystems with their device 0, the "workqueue" virtual bus with a WQ_SYSFS workqueue's
// device, and the managed interrupt and workqueue forms released at unbind.
#include "tests/base/driver_core_env.h"

#include "kernel/workqueue_internal.h"

#include <vorel/clockchips.h>
#include <vorel/clocksource.h>
#include <vorel/interrupt.h>
#include <vorel/irqdesc.h>

using namespace vorel;
using namespace dcore_test;

// The directory checks work through sysfs paths alone, so both init calls have to succeed before a
// read can find clocksource0 or clockevent0.
TEST(subsys, clock_subsystems_show_their_device_0)
{
    run([] {
        ASSERT_EQ(init_clocksource_sysfs(), 0);
        ASSERT_EQ(init_clockevents_sysfs(), 0);
        std::string s;
        ASSERT_GT(read_file("devices/system/clocksource/clocksource0/available_clocksource", &s), 0);
        EXPECT_NE(s.find("timebase "), std::string::npos) << s;
        EXPECT_EQ(link_target("bus/clocksource/devices/clocksource0"), "clocksource0");
        // A name that matches no registered device gives -ENODEV. The name is written with a
        // trailing newline here and without one for clockevents below, and both forms get that
        // answer.
        EXPECT_EQ(write_file("devices/system/clocksource/clocksource0/unbind_clocksource", "nosuch\n"), -ENODEV);
        ASSERT_GT(read_file("devices/system/clockevents/clockevent0/current_device", &s), 0);
        EXPECT_EQ(s.back(), '\n');
        EXPECT_EQ(write_file("devices/system/clockevents/clockevent0/unbind_device", "nosuch"), -ENODEV);
    });
}

TEST(subsys, a_sysfs_workqueue_has_a_device_on_the_workqueue_bus)
{
    run([] {
        ASSERT_EQ(wq_sysfs_init(), 0);
        std::string s;
        EXPECT_GT(read_file("devices/virtual/workqueue/cpumask_requested", &s), 0);
        // WQ_SYSFS is what gives the queue its directory. WQ_UNBOUND is why per_cpu reads "0\n"
        // further down.
        workqueue *wq = alloc_workqueue("dcore_wq", WQ_UNBOUND | WQ_SYSFS, 0);
        ASSERT_NE(wq, nullptr);
        ASSERT_GT(read_file("devices/virtual/workqueue/dcore_wq/per_cpu", &s), 0);
        EXPECT_EQ(s, "0\n");
        EXPECT_EQ(write_file("devices/virtual/workqueue/dcore_wq/max_active", "0"), -EINVAL);
        // A store that succeeds returns the number of bytes taken, so the one-character "7" gives
        // 1. The refused "0" before it returns the error instead.
        EXPECT_EQ(write_file("devices/virtual/workqueue/dcore_wq/max_active", "7"), 1);
        ASSERT_GT(read_file("devices/virtual/workqueue/dcore_wq/max_active", &s), 0);
        EXPECT_EQ(s, "7\n");
        EXPECT_TRUE(in_sysfs("devices/virtual/workqueue/dcore_wq/nice"));
        destroy_workqueue(wq);
        EXPECT_FALSE(in_sysfs("devices/virtual/workqueue/dcore_wq"));
    });
}

namespace {
irqreturn_t handler(int, void *) { return IRQ_HANDLED; }
workqueue *managed_wq;
// Filled in by managed_probe and read by the test body, which needs the number to look the
// descriptor up before and after the unbind.
unsigned int managed_irq;
// Ties three resources to dev in the order descriptor, interrupt, workqueue. The early returns
// undo nothing by hand, because whatever was obtained so far belongs to the device's managed list.
// The test checks this order, so a new step here changes its expected names.
int managed_probe(device *dev)
{
    // Asks for one descriptor with no fixed number (-1), searching upwards from 100. The result is
    // a number or a negative error, hence the sign check before the cast.
    int base = __devm_irq_alloc_descs(dev, -1, 100, 1, -1, nullptr, nullptr);
    if (base < 0)
        return base;
    managed_irq = unsigned(base);
    irq_set_chip_and_handler(managed_irq, &dummy_irq_chip, handle_simple_irq);
    // A descriptor still marked IRQ_NOREQUEST would have the request below turned down.
    irq_clear_status_flags(managed_irq, IRQ_NOREQUEST);
    // The null name makes the action take the device's name, and dev as the last argument is the
    // cookie that devm_free_irq must be given to find this entry.
    int ret = devm_request_threaded_irq(dev, managed_irq, handler, nullptr, 0, nullptr, dev);
    if (ret)
        return ret;
    managed_wq = devm_alloc_workqueue(dev, "mwq%d", WQ_UNBOUND, 0, 1);
    return managed_wq ? 0 : -ENOMEM;
}
} // namespace

TEST(subsys, managed_interrupt_and_workqueue_forms_go_at_unbind)
{
    run([] {
        test_driver td;
        init_driver(&td, "mgd");
        td.drv.probe = managed_probe;
        ASSERT_EQ(driver_register(&td.drv), 0);
        device *dev = new_device("mgd0");
        ASSERT_EQ(device_add(dev), 0);
        // The bind has to be complete here, since managed_irq holds a usable number only once the
        // probe has run.
        ASSERT_EQ(dev->driver, &td.drv);
        irq_desc *desc = irq_to_desc(managed_irq);
        ASSERT_NE(desc, nullptr);
        ASSERT_NE(desc->action, nullptr);
        EXPECT_STREQ(desc->action->name, "mgd0") << "the device's name stands for a missing one";
        std::vector<std::string> names;
        // New entries go to the tail, so walking from the head gives the order of acquisition.
        // Release runs the other way: workqueue, interrupt, descriptor.
        for (devres_node *n : list_entries(&dev->devres_head, &devres_node::entry))
            names.push_back(n->name);
        EXPECT_EQ(names, (std::vector<std::string>{"devm_irq_desc_release", "devm_irq_release", "devm_workqueue_release"}));
        device_release_driver(dev);
        // Looked up again by number, because desc from before the unbind may point to freed
        // memory.
        EXPECT_EQ(irq_to_desc(managed_irq), nullptr) << "the interrupt was freed, then its descriptor";
        EXPECT_TRUE(list_empty(&dev->devres_head));
        // A second free of a managed interrupt that is gone only warns.
        {
            warn_capture w;
            devm_free_irq(dev, managed_irq, dev);
            EXPECT_EQ(w.traps, 1);
        }
        device_unregister(dev);
        // td lives on this stack frame, so the driver must be unregistered before the lambda
        // returns.
        driver_unregister(&td.drv);
    });
}
