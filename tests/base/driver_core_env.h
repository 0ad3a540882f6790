// The driver core on the booted kernel: the start-up roots made once, a test bus whose
// notifier, uevent operation and driver callbacks write into one event log, drivers whose
// probe result comes from a table, and heap devices named as the test asks.  Bodies run in a
// kernel thread with the workqueues online (tests/shared/wq_env.h), since device locks,
// flushes and asynchronous calls sleep.
#pragma once

#include <string>
#include <vector>

#include <tests/shared/log_records.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/warn_capture.h>
#include <tests/shared/wq_env.h>

#include "drivers/base/base.h"
#include "kernel/printk/internal.h"
#include "tests/kernfs/kernfs_env.h"
#include "tests/shared/sysfs_vfs.h"

#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/kernfs.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace dcore_test {

using namespace vorel;

inline std::vector<std::string> events;
inline void log_event(const std::string &e) { events.push_back(e); }
// The events so far joined with commas, and forgotten.
inline std::string take_events()
{
    std::string s;
    for (auto &e : events)
        s += (s.empty() ? "" : ",") + e;
    events.clear();
    return s;
}

inline int notify(notifier_block *, unsigned long action, void *) { return log_event(std::to_string(action)), 0; }
inline notifier_block bus_nb = {.callback = notify};

// Every uevent of a bus device passes through the bus's operation: its action, and DRIVER=.
inline int bus_uevent(const device *, uevent_env *env)
{
    std::string e = env->envp[0] + 7;
    for (int i = 0; i < env->envp_idx; i++)
        if (!vorel::strncmp(env->envp[i], "DRIVER=", 7))
            e += std::string(" ") + env->envp[i];
    log_event(e);
    return 0;
}

// A driver takes the devices whose names begin with its own name.
inline int bus_match(device *dev, const device_driver *drv)
{
    return !vorel::strncmp(dev_name(dev), drv->name, vorel::strlen(drv->name));
}

inline bus_type test_bus = {.name = "tbus", .match = bus_match, .uevent = bus_uevent, .driver_override = true};

// A driver whose probe returns result and records itself; releases of its managed actions
// are logged by their names.
struct test_driver {
    device_driver drv;
    int result = 0;
    int probes = 0;
    int managed = 0; // managed actions added by each probe
};

inline void release_action(void *name) { log_event(static_cast<const char *>(name)); }

inline test_driver *to_test_driver(device_driver *drv) { return container_of(drv, test_driver, drv); }

inline int test_probe(device *dev)
{
    test_driver *td = to_test_driver(dev->driver);
    td->probes++;
    log_event("probe " + std::string(dev_name(dev)));
    static const char *names[] = {"r1", "r2", "r3"};
    for (int i = 0; i < td->managed; i++)
        devm_add_action(dev, release_action, const_cast<char *>(names[i]));
    return td->result;
}

inline int test_remove(device *dev)
{
    log_event("remove " + std::string(dev_name(dev)));
    return 0;
}

inline void init_driver(test_driver *td, const char *name)
{
    td->drv = {.name = name, .bus = &test_bus, .probe = test_probe, .remove = test_remove};
}

inline void heap_release(device *dev) { kfree(dev); }

inline device *new_device(const char *name, const bus_type *bus = &test_bus)
{
    auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
    device_initialize(dev);
    dev->bus = bus;
    dev->release = heap_release;
    if (name)
        EXPECT_EQ(dev_set_name(dev, "%s", name), 0);
    return dev;
}

inline bool in_sysfs(const std::string &path) { return kernfs_test::exists(sysfs_root_kn, path.c_str()); }

// The target directory's name of a sysfs link, or "".
inline std::string link_target(const std::string &path)
{
    kernfs_node *kn = kernfs_walk_and_get_ns(sysfs_root_kn, path.c_str(), nullptr);
    std::string name = kn && kernfs_type(kn) == KERNFS_LINK ? kn->symlink.target_kn->name : "";
    kernfs_put(kn);
    return name;
}

inline vorel::ssize_t read_file(const std::string &path, std::string *out)
{
    struct file *f = sysfs_open(path.c_str(), O_RDONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    char buf[4097];
    vorel::ssize_t n = sysfs_read(f, buf, sizeof(buf) - 1);
    sysfs_close(f);
    if (n >= 0)
        *out = std::string(buf, size_t(n));
    return n;
}

inline vorel::ssize_t write_file(const std::string &path, const std::string &text)
{
    struct file *f = sysfs_open(path.c_str(), O_WRONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    vorel::ssize_t n = sysfs_write(f, text.data(), text.size());
    sysfs_close(f);
    return n;
}

// The device part of the newest log record.
inline dev_printk_info last_dev_info()
{
    dev_printk_info last{};
    test_log_records::for_each([&](const printk_info &info, const std::string &) { last = info.dev_info; });
    return last;
}

// Runs body with the driver core started and the test bus registered, its notifier on.
inline void run(std::function<void()> body)
{
    wq_test::run([&] {
        // Start-up makes /sys/kernel before the driver core (software nodes hang there).
        if (!kernel_kobj)
            ksysfs_init();
        if (!devices_kset)
            driver_init();
        ASSERT_EQ(bus_register(&test_bus), 0);
        ASSERT_EQ(bus_register_notifier(&test_bus, &bus_nb), 0);
        events.clear();
        test_log::clear();
        body();
        bus_unregister_notifier(&test_bus, &bus_nb);
        bus_unregister(&test_bus);
        EXPECT_FALSE(in_sysfs("bus/tbus"));
    });
}

} // namespace dcore_test
