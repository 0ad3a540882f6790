// The clock-event files in sysfs: the system subsystem "clockevents" with the device
// clockevent0 of the only CPU, naming the tick device and unbinding devices by name.
#include <vorel/clockchips.h>
#include <vorel/device.h>
#include <vorel/init.h>

namespace vorel {

namespace {

ssize_t current_show(device *, device_attribute *, char *buf) { return current_device_show(buf); }
ssize_t unbind_store(device *, device_attribute *, const char *buf, size_t count)
{
    return unbind_device_store(buf, count);
}

device_attribute dev_attr_current_device = {{"current_device", 0444}, current_show, nullptr};
device_attribute dev_attr_unbind_device = {{"unbind_device", 0200}, nullptr, unbind_store};

sysfs_attribute *clockevent_attrs[] = {&dev_attr_current_device.attr, &dev_attr_unbind_device.attr, nullptr};
const attribute_group clockevent_group = {.attrs = clockevent_attrs};
const attribute_group *clockevent_groups[] = {&clockevent_group, nullptr};

const bus_type clockevents_subsys = {.name = "clockevents", .dev_name = "clockevent"};

device tick_percpu_dev;

} // namespace

int init_clockevents_sysfs()
{
    int error = subsys_system_register(&clockevents_subsys, nullptr);
    if (!error) {
        tick_percpu_dev.id = 0;
        tick_percpu_dev.bus = &clockevents_subsys;
        tick_percpu_dev.groups = clockevent_groups;
        error = device_register(&tick_percpu_dev);
    }
    return error;
}

device_initcall(init_clockevents_sysfs);

} // namespace vorel
