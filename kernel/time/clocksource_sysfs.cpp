// The clocksource files in sysfs: the system subsystem "clocksource" with its device
// clocksource0, whose files read and change the current clocksource.
#include <vorel/clocksource.h>
#include <vorel/device.h>
#include <vorel/init.h>

namespace vorel {

namespace {

// Exposes the clocksource attribute bodies as device files through thin wrappers that drop the
// device and attribute arguments and pass the buffer on. The attributes form a group carried by a
// single device, so init_clocksource_sysfs gets the files created by registering the subsystem
// first and then that device on it.
ssize_t current_show(device *, device_attribute *, char *buf) { return current_clocksource_show(buf); }
ssize_t current_store(device *, device_attribute *, const char *buf, size_t count)
{
    return current_clocksource_store(buf, count);
}
ssize_t unbind_store(device *, device_attribute *, const char *buf, size_t count)
{
    return unbind_clocksource_store(buf, count);
}
ssize_t available_show(device *, device_attribute *, char *buf) { return available_clocksource_show(buf); }

device_attribute dev_attr_current_clocksource = {{"current_clocksource", 0644}, current_show, current_store};
device_attribute dev_attr_unbind_clocksource = {{"unbind_clocksource", 0200}, nullptr, unbind_store};
device_attribute dev_attr_available_clocksource = {{"available_clocksource", 0444}, available_show, nullptr};

// The closing nullptr marks the end of the array; a new attribute must go before it.
sysfs_attribute *clocksource_attrs[] = {&dev_attr_current_clocksource.attr, &dev_attr_unbind_clocksource.attr,
                                        &dev_attr_available_clocksource.attr, nullptr};
const attribute_group clocksource_group = {.attrs = clocksource_attrs};
const attribute_group *clocksource_groups[] = {&clocksource_group, nullptr};

const bus_type clocksource_subsys = {.name = "clocksource", .dev_name = "clocksource"};

device device_clocksource;

} // namespace

int init_clocksource_sysfs()
{
    // If this fails, the device is left unregistered and the error is returned.
    int error = subsys_system_register(&clocksource_subsys, nullptr);
    if (!error) {
        // Bus and groups must be set before device_register, which creates the group's files.
        device_clocksource.bus = &clocksource_subsys;
        device_clocksource.groups = clocksource_groups;
        error = device_register(&device_clocksource);
    }
    return error;
}

device_initcall(init_clocksource_sysfs);

} // namespace vorel
