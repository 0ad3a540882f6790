// Device lifecycle services on the real driver core: renaming a class device (directory,
// class link, one "move" uevent with DEVPATH_OLD), moving one across glue directories, the
// failed move that cannot go back, on- and off-line changes through calls and the "online"
// file, shutdown order and callbacks, root devices, and the faux bus.
#include "tests/base/driver_core_env.h"

#include <vorel/device_link.h>
#include <vorel/faux.h>

using namespace vorel;
using namespace dcore_test;

using strings = std::vector<std::string>;

namespace {

// A class whose uevents are logged with their DEVPATH_OLD; a test may hook the "move" event.
std::function<void(device *)> on_move;
// Builds one log entry per uevent of a class device, so a test can compare the whole event list at
// once. A rename logs as "move DEVPATH_OLD=/devices/par/mvcls/old"; events without an old path log
// the action alone.
int cls_uevent(const device *dev, uevent_env *env)
{
    // The first environment string has the form "ACTION=move"; skipping the 7 characters of
    // "ACTION=" leaves "move".
    std::string e = env->envp[0] + 7;
    for (int i = 0; i < env->envp_idx; i++)
        if (!vorel::strncmp(env->envp[i], "DEVPATH_OLD=", 12))
            e += std::string(" ") + env->envp[i];
    log_event(e);
    if (e.rfind("move", 0) == 0 && on_move) {
        // The hook fires once: it is copied out and the global cleared before the call, so a
        // further "move" event, even one raised from inside the hook, does not run it again, and
        // the callable stays alive while it runs.
        auto hook = on_move;
        on_move = nullptr;
        hook(const_cast<device *>(dev));
    }
    return 0;
}
// Runs when the last reference goes; kfree matches the kzalloc in class_dev and in the shutdown
// test, which allocate their devices themselves.
void cls_release(device *dev) { kfree(dev); }
const device_class mv_class = {.name = "mvcls", .dev_uevent = cls_uevent, .dev_release = cls_release};

// Returns a device that is already added. The caller ends its life with device_unregister, after
// which the pointer must not be used. With a parent from a bus, the device lands in a directory
// named after the class, as in devices/par/mvcls/old.
device *class_dev(const char *name, device *parent)
{
    auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
    device_initialize(dev);
    dev->class_ = &mv_class;
    dev->parent = parent;
    EXPECT_EQ(dev_set_name(dev, "%s", name), 0);
    EXPECT_EQ(device_add(dev), 0);
    return dev;
}

device *bus_dev(const char *name, const bus_type *bus = &test_bus)
{
    device *dev = new_device(name, bus);
    EXPECT_EQ(device_add(dev), 0);
    return dev;
}

// Wraps a test body in the registration of mv_class. The body has to unregister its devices of
// that class itself, because the class goes right after it returns. A failed ASSERT inside the
// body leaves only the body, so the class is still unregistered.
void run_lc(std::function<void()> body)
{
    run([&] {
        ASSERT_EQ(class_register(&mv_class), 0);
        events.clear();
        body();
        class_unregister(&mv_class);
    });
}

} // namespace

TEST(lifecycle, rename_moves_the_directory_and_the_class_link_with_one_uevent)
{
    run_lc([] {
        device *p = bus_dev("par");
        device *d = class_dev("old", p);
        // Drops the events of adding the devices, so the comparison after the rename sees the
        // rename alone.
        events.clear();
        ASSERT_EQ(device_rename(d, "new"), 0);
        // Comparing the complete list, not searching it, is what proves that there is exactly one
        // event.
        EXPECT_EQ(events, (strings{"move DEVPATH_OLD=/devices/par/mvcls/old"}));
        EXPECT_TRUE(in_sysfs("devices/par/mvcls/new"));
        EXPECT_FALSE(in_sysfs("devices/par/mvcls/old"));
        EXPECT_EQ(link_target("class/mvcls/new"), "new");
        EXPECT_FALSE(in_sysfs("class/mvcls/old"));
        EXPECT_STREQ(dev_name(d), "new");

        // A failing directory rename (the name is taken in the directory, not in the
        // class) leaves the class link with the old name.
        kobject *other = kobject_create_and_add("taken", d->kobj.parent);
        events.clear();
        EXPECT_EQ(device_rename(d, "taken"), -EEXIST);
        EXPECT_EQ(events, strings{});
        EXPECT_EQ(link_target("class/mvcls/new"), "new");
        EXPECT_FALSE(in_sysfs("class/mvcls/taken"));
        EXPECT_TRUE(in_sysfs("devices/par/mvcls/new"));
        EXPECT_EQ(device_rename(nullptr, "x"), -EINVAL);

        // This kobject sits in the same class directory as the device and holds a reference on it,
        // so it is dropped before the device and its parent go.
        kobject_put(other);
        device_unregister(d);
        device_unregister(p);
    });
}

TEST(lifecycle, move_crosses_glue_directories_and_drops_the_old_one)
{
    run_lc([] {
        device *p1 = bus_dev("p1");
        device *p2 = bus_dev("p2");
        device *d = class_dev("d", p1);
        ASSERT_TRUE(in_sysfs("devices/p1/mvcls/d"));
        events.clear();
        ASSERT_EQ(device_move(d, p2, DPM_ORDER_DEV_LAST), 0);
        EXPECT_EQ(events, (strings{"move DEVPATH_OLD=/devices/p1/mvcls/d"}));
        EXPECT_TRUE(in_sysfs("devices/p2/mvcls/d"));
        EXPECT_FALSE(in_sysfs("devices/p1/mvcls")); // the empty glue directory went
        EXPECT_EQ(link_target("devices/p2/mvcls/d/device"), "p2");
        EXPECT_EQ(d->parent, p2);
        // A null result carries no reference; the successful lookup that follows does, hence its
        // put_device.
        EXPECT_EQ(device_find_child(p1, "d", device_match_name), nullptr);
        device *found = device_find_child(p2, "d", device_match_name);
        EXPECT_EQ(found, d);
        put_device(found);
        // DPM_ORDER_DEV_LAST asks for the device to come after all others, which shows as the last
        // place in the devices kset; device_shutdown walks that list from the end.
        EXPECT_EQ(list_last_entry(&devices_kset->members, &kobject::kset_links), &d->kobj);

        // Without a parent it goes to the class's directory under /sys/devices/virtual.
        ASSERT_EQ(device_move(d, nullptr, DPM_ORDER_NONE), 0);
        EXPECT_TRUE(in_sysfs("devices/virtual/mvcls/d"));
        EXPECT_FALSE(in_sysfs("devices/p2/mvcls"));
        // The "device" link points to the parent, so with no parent there is no link.
        EXPECT_FALSE(in_sysfs("devices/virtual/mvcls/d/device"));

        device_unregister(d);
        device_unregister(p2);
        device_unregister(p1);
    });
}

TEST(lifecycle, a_failed_move_that_cannot_go_back_keeps_the_new_placement)
{
    run_lc([] {
        device *p2 = bus_dev("p2");
        device *d = class_dev("d", nullptr);
        // Saved before the move, since d->kobj.parent changes with it. No reference is taken here:
        // the hook uses the pointer while the move is still under way.
        kobject *old_glue = d->kobj.parent;
        ASSERT_TRUE(in_sysfs("devices/virtual/mvcls/d"));
        kobject *blocker = nullptr;
        // Static, because sysfs keeps using the attribute as long as the file exists, and the file
        // is removed only along with the device's directory.
        static device_attribute dev_attr_device = {
            {"device", 0444}, [](device *, device_attribute *, char *buf) -> vorel::ssize_t { return sysfs_emit(buf, "x\n"); }, nullptr};
        // During the move's uevent: a file takes the "device" link's name, and a directory
        // takes the device's name in the old glue directory, so going back fails too.
        on_move = [&](device *dev) {
            // The device started without a parent and so has no "device" link yet; the name is
            // free for this file, and the move's own attempt to create the link then fails with
            // -EEXIST.
            EXPECT_EQ(device_create_file(dev, &dev_attr_device), 0);
            blocker = kobject_create_and_add("d", old_glue);
        };
        EXPECT_EQ(device_move(d, p2, DPM_ORDER_NONE), -EEXIST);
        // Shows that the hook really ran; without it the test would not have exercised the failing
        // way back.
        ASSERT_NE(blocker, nullptr);
        // The device sits under the new parent, with that parent and its children list.
        EXPECT_EQ(d->parent, p2);
        EXPECT_TRUE(in_sysfs("devices/p2/mvcls/d"));
        device *found = device_find_child(p2, "d", device_match_name);
        EXPECT_EQ(found, d);
        put_device(found);

        // Everything goes in order: the sanitizer sees any reference dropped too early.
        kobject_put(blocker);
        device_unregister(d);
        EXPECT_FALSE(in_sysfs("devices/p2/mvcls"));
        device_unregister(p2);
    });
}

namespace {

int bus_offline(device *dev)
{
    log_event(std::string("offline ") + dev_name(dev));
    return 0;
}
int bus_online(device *dev)
{
    log_event(std::string("online ") + dev_name(dev));
    return 0;
}
int off_uevent(const device *, uevent_env *env)
{
    log_event(env->envp[0] + 7);
    return 0;
}
// Both callbacks are set, which makes devices of this bus eligible for the "online" file; each
// callback logs before the uevent of the change, so a step reads "offline child", "offline".
bus_type off_bus = {.name = "offbus", .uevent = off_uevent, .online = bus_online, .offline = bus_offline};

} // namespace

TEST(lifecycle, offline_and_online)
{
    run_lc([] {
        ASSERT_EQ(bus_register(&off_bus), 0);
        device *parent = bus_dev("parent", &off_bus);
        device *child = new_device("child", &off_bus);
        child->parent = parent;
        ASSERT_EQ(device_add(child), 0);
        device *plain = bus_dev("plain"); // its bus has no offline
        device *locked = new_device("locked", &off_bus);
        // Has to be set before device_add, which decides there whether the "online" file is
        // created.
        locked->offline_disabled = true;
        ASSERT_EQ(device_add(locked), 0);
        EXPECT_FALSE(in_sysfs("devices/locked/online"));
        EXPECT_FALSE(in_sysfs("devices/plain/online"));

        // One call and its full outcome. The steps share state and run in order: the parent is
        // refused with -EBUSY while its child is online, and the same call returns 0 once the
        // child is off. A result of 1 means the device was already in the wanted state, so no
        // callback and no event follow.
        struct step {
            const char *what;
            int (*op)(device *);
            device *dev;
            int result;
            strings events;
        };
        const step steps[] = {
            {"disabled", device_offline, locked, -EPERM, {}},
            {"online child", device_offline, parent, -EBUSY, {}},
            {"child off", device_offline, child, 0, {"offline child", "offline"}},
            {"child off again", device_offline, child, 1, {}},
            {"parent off", device_offline, parent, 0, {"offline parent", "offline"}},
            {"parent on", device_online, parent, 0, {"online parent", "online"}},
            {"parent on again", device_online, parent, 1, {}},
            {"bus without offline", device_offline, plain, 0, {}},
            {"bus without online", device_online, plain, 0, {}},
        };
        for (const step &s : steps) {
            events.clear();
            EXPECT_EQ(s.op(s.dev), s.result) << s.what;
            EXPECT_EQ(events, s.events) << s.what;
        }
        // The child is left offline on purpose as the starting point of the writes: the first one,
        // "1\n", has to bring it back online.
        EXPECT_TRUE(child->offline);
        EXPECT_FALSE(parent->offline);

        struct write_case {
            const char *text;
            vorel::ssize_t result;
            bool offline_after;
        };
        // A successful write returns its length, so "off" gives 3 and "on" gives 2. Rejected text
        // leaves the state as it was. "n" comes when the child is already offline and still counts
        // as a success.
        const write_case writes[] = {
            {"1\n", 2, false}, {"maybe", -EINVAL, false}, {"2", -EINVAL, false}, {"off", 3, true},
            {"n", 1, true},     {"on", 2, false},
        };
        std::string s;
        for (const write_case &w : writes) {
            EXPECT_EQ(write_file("devices/parent/child/online", w.text), w.result) << w.text;
            EXPECT_EQ(child->offline, w.offline_after) << w.text;
            EXPECT_GT(read_file("devices/parent/child/online", &s), 0);
            EXPECT_EQ(s, w.offline_after ? "0\n" : "1\n") << w.text;
        }

        device_unregister(locked);
        device_unregister(plain);
        device_unregister(child);
        device_unregister(parent);
        bus_unregister(&off_bus);
    });
}

namespace {

void bus_shutdown_cb(device *dev) { log_event(std::string("bus shutdown ") + dev_name(dev)); }
void drv_shutdown_cb(device *dev) { log_event(std::string("drv shutdown ") + dev_name(dev)); }
int shutdown_pre_cb(device *dev)
{
    log_event(std::string("shutdown_pre ") + dev_name(dev));
    return 0;
}
// Matches every pair, so a device binds to whichever driver is registered on its bus.
int all_match(device *, const device_driver *) { return 1; }
bus_type sd_bus = {.name = "sdbus", .match = all_match, .shutdown = bus_shutdown_cb};
bus_type plain_bus = {.name = "plainbus", .match = all_match};
int ok_probe(device *) { return 0; }
// Both this driver and its bus have a shutdown callback; the expected list holds "bus shutdown
// supplier" and no driver entry for it, so the bus callback takes precedence. plain_bus has none,
// and there the driver's callback runs.
device_driver sd_drv = {.name = "sd", .bus = &sd_bus, .probe = ok_probe, .shutdown = drv_shutdown_cb};
device_driver plain_drv = {.name = "pd", .bus = &plain_bus, .probe = ok_probe, .shutdown = drv_shutdown_cb};
const device_class pre_class = {.name = "precls", .dev_release = cls_release, .shutdown_pre = shutdown_pre_cb};

} // namespace

TEST(lifecycle, shutdown_goes_backward_children_and_consumers_first)
{
    run_lc([] {
        ASSERT_EQ(bus_register(&sd_bus), 0);
        ASSERT_EQ(bus_register(&plain_bus), 0);
        ASSERT_EQ(class_register(&pre_class), 0);
        ASSERT_EQ(devlink_class_init(), 0);
        // Drivers are registered before the devices, so that each bus device is bound by the time
        // it is added; a driver's shutdown callback is reached only through a bound device.
        ASSERT_EQ(driver_register(&sd_drv), 0);
        ASSERT_EQ(driver_register(&plain_drv), 0);
        device *consumer = bus_dev("consumer", &plain_bus);
        device *supplier = bus_dev("supplier", &sd_bus);
        device *child = new_device("child", &plain_bus);
        child->parent = supplier;
        ASSERT_EQ(device_add(child), 0);
        auto *cdev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
        device_initialize(cdev);
        cdev->class_ = &pre_class;
        cdev->parent = consumer;
        dev_set_name(cdev, "cdev");
        ASSERT_EQ(device_add(cdev), 0);
        // The link moves the consumer and its child after the supplier.
        ASSERT_NE(device_link_add(consumer, supplier, DL_FLAG_STATELESS), nullptr);

        events.clear();
        device_shutdown();
        // The devices are added as consumer, supplier, child, cdev. The link turns this into
        // supplier, child, consumer, cdev, and walking it backward gives the order below. cdev has
        // no bus or driver and logs only its class's shutdown_pre.
        strings want = {"shutdown_pre cdev", "drv shutdown consumer", "drv shutdown child", "bus shutdown supplier"};
        strings got;
        // Keeps the entries of the callbacks and skips any uevents logged in between.
        for (auto &e : events)
            if (e.find("shutdown") != std::string::npos)
                got.push_back(e);
        EXPECT_EQ(got, want);
        // Shutting down blocks probing; this lifts the block again.
        device_unblock_probing();

        device_unregister(cdev);
        device_unregister(child);
        device_unregister(consumer);
        device_unregister(supplier);
        // Link removal finishes in deferred work, so it is waited for before the drivers and buses
        // are taken down.
        device_link_wait_removal();
        driver_unregister(&plain_drv);
        driver_unregister(&sd_drv);
        class_unregister(&pre_class);
        bus_unregister(&plain_bus);
        bus_unregister(&sd_bus);
    });
}

TEST(lifecycle, root_devices)
{
    run_lc([] {
        device *root = root_device_register("lcroot");
        ASSERT_FALSE(IS_ERR(root));
        EXPECT_TRUE(in_sysfs("devices/lcroot"));
        EXPECT_FALSE(in_sysfs("devices/lcroot/module"));
        // The name is taken: the second record is freed (the sanitizer sees a leak otherwise).
        device *again = root_device_register("lcroot");
        // The failure comes back as an error pointer, so there is nothing to unregister for the
        // second attempt, and the first device stays registered.
        EXPECT_EQ(PTR_ERR(again), -EEXIST);
        root_device_unregister(root);
        EXPECT_FALSE(in_sysfs("devices/lcroot"));
    });
}

namespace {

// Read at probe time, so it must be set before the faux device is created.
int faux_probe_result;
int faux_probes, faux_removes;
int fprobe(faux_device *)
{
    faux_probes++;
    return faux_probe_result;
}
void fremove(faux_device *) { faux_removes++; }
const faux_device_ops fops = {fprobe, fremove};

vorel::ssize_t fattr_show(device *, device_attribute *, char *buf) { return sysfs_emit(buf, "faux\n"); }
device_attribute dev_attr_fattr = {{"fattr", 0444}, fattr_show, nullptr};
// Both this array and the group array below end with a null entry, which is how the core finds
// their end.
sysfs_attribute *fattrs[] = {&dev_attr_fattr.attr, nullptr};
const attribute_group fgroup = {.attrs = fattrs};
const attribute_group *fgroups[] = {&fgroup, nullptr};

} // namespace

TEST(faux, devices_bind_at_creation_and_a_failing_probe_leaves_nothing)
{
    run([] {
        ASSERT_TRUE(in_sysfs("devices/faux"));
        ASSERT_TRUE(in_sysfs("bus/faux/drivers/faux_driver"));
        faux_probe_result = -ENODEV;
        // Creation reports a failing probe as a null pointer, not as an error pointer, so the
        // -ENODEV itself is not visible to the caller.
        EXPECT_EQ(faux_device_create("broken", nullptr, &fops), nullptr);
        EXPECT_EQ(faux_probes, 1);
        EXPECT_FALSE(in_sysfs("devices/faux/broken"));
        EXPECT_FALSE(in_sysfs("bus/faux/devices/broken"));

        faux_probe_result = 0;
        faux_device *fd = faux_device_create_with_groups("good", nullptr, &fops, fgroups);
        ASSERT_NE(fd, nullptr);
        EXPECT_TRUE(in_sysfs("devices/faux/good"));
        EXPECT_EQ(link_target("devices/faux/good/driver"), "faux_driver");
        std::string s;
        EXPECT_GT(read_file("devices/faux/good/fattr", &s), 0);
        EXPECT_EQ(s, "faux\n");

        device *parent = bus_dev("fparent");
        // Null callbacks are accepted: the device binds without calling fprobe or fremove. Given a
        // parent, it appears under that parent and not under devices/faux.
        faux_device *child = faux_device_create("fchild", parent, nullptr);
        ASSERT_NE(child, nullptr);
        EXPECT_TRUE(in_sysfs("devices/fparent/fchild"));

        faux_device_destroy(child);
        faux_device_destroy(fd);
        faux_device_destroy(nullptr);
        // Only "good" counts: "broken" never finished probing, "fchild" has no callbacks, and
        // destroying null does nothing.
        EXPECT_EQ(faux_removes, 1);
        EXPECT_FALSE(in_sysfs("devices/faux/good"));
        device_unregister(parent);
    });
}
