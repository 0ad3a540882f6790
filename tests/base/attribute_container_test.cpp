// Attribute containers and transport classes on the real driver core and sysfs: a container
// whose match rejects a device gives it nothing; a transport device's class devices through
// setup, add, configure, remove and destroy; a failing add undone in the containers before it
// and the rest never visited; a busy container refusing to unregister; anonymous classes
// running hooks without sysfs entries.
#include "tests/base/driver_core_env.h"

#include <vorel/attribute_container.h>
#include <vorel/transport_class.h>

using namespace vorel;
using namespace dcore_test;

namespace {

// Builds the one-line text that the hooks log: the hook's name, then the class name taken from the
// container, or "anon" when the hook was handed a null container. A null class device appends "
// (none)". So configure_hook gives "configure tca" for a class device of class tca, and "configure
// anon (none)" when both pointers are null.
std::string hook_name(const char *hook, transport_container *tc, device *cdev)
{
    std::string s = std::string(hook) + " " + (tc ? tc->ac.class_->name : "anon");
    return cdev ? s : s + " (none)";
}

// The comma expression logs first and then yields 0, so the hook reports success and the transport
// step carries on.
int setup_hook(transport_container *tc, device *, device *cdev) { return log_event(hook_name("setup", tc, cdev)), 0; }
int configure_hook(transport_container *tc, device *, device *cdev)
{
    return log_event(hook_name("configure", tc, cdev)), 0;
}
int remove_hook(transport_container *tc, device *, device *cdev) { return log_event(hook_name("remove", tc, cdev)), 0; }

// Devices whose names begin with 't' are transport devices.
int match_t(attribute_container *, device *dev) { return dev_name(dev)[0] == 't'; }

vorel::ssize_t speed_show(device *, device_attribute *, char *buf) { return sysfs_emit(buf, "fast\n"); }
DEVICE_ATTR_RO(speed);
device_attribute *speed_attrs[] = {&dev_attr_speed, nullptr};

// A statistics group whose file collides with the container's "speed": adding it fails.
sysfs_attribute *clash_attrs[] = {&dev_attr_speed.attr, nullptr};
// The group has no name, so its file goes straight into the class device's directory, where the
// container's own "speed" already exists. The duplicate name makes the add fail with -EEXIST.
const attribute_group clash_group = {.attrs = clash_attrs};
vorel::ssize_t count_show(device *, device_attribute *, char *buf) { return sysfs_emit(buf, "0\n"); }
DEVICE_ATTR_RO(count);
sysfs_attribute *stats_attrs[] = {&dev_attr_count.attr, nullptr};
// A named group gets a directory of its own, so count appears as statistics/count and cannot
// collide with the container's attributes.
const attribute_group stats_group = {.name = "statistics", .attrs = stats_attrs};

// Ties the registration of a class and its container to a scope. The registered container is found
// again by address and points at tclass.class_, so an object must stay where it was built until
// its destructor has run.
struct transport {
    transport_class tclass;
    transport_container tcont;
    transport(const char *name, const attribute_group *statistics = nullptr)
    {
        tclass = {.class_ = {.name = name}, .setup = setup_hook, .configure = configure_hook, .remove = remove_hook};
        tcont = {};
        tcont.ac.class_ = &tclass.class_;
        tcont.ac.attrs = speed_attrs;
        tcont.ac.match = match_t;
        tcont.statistics = statistics;
        // The class goes in before the container that refers to it; the destructor takes them out
        // in the reverse order.
        EXPECT_EQ(transport_class_register(&tclass), 0);
        EXPECT_EQ(attribute_container_register(&tcont.ac), 0);
    }
    // A container that still has class devices refuses to unregister with -EBUSY, so a test must
    // have called transport_destroy_device for its matching devices before the scope ends.
    ~transport()
    {
        EXPECT_EQ(attribute_container_unregister(&tcont.ac), 0);
        transport_class_unregister(&tclass);
    }
};

device *added_device(const char *name)
{
    device *dev = new_device(name, nullptr);
    EXPECT_EQ(device_add(dev), 0);
    return dev;
}

} // namespace

TEST(transport_class, a_transport_devices_class_devices_through_its_life)
{
    run([] {
        // Declared ahead of the devices and destroyed at the end of the lambda, after both have
        // been unregistered.
        transport tc("tca", &stats_group);
        device *t0 = added_device("t0"), *x0 = added_device("x0");

        // The rejected device goes through setup, add and configure first, while the log is still
        // empty, so a hook wrongly run for it would show up by itself.
        transport_setup_device(x0);
        EXPECT_EQ(transport_add_device(x0), 0);
        transport_configure_device(x0);
        EXPECT_FALSE(attribute_container_find_class_device(&tc.tcont.ac, x0)) << "match rejects x0";
        EXPECT_EQ(take_events(), "") << "no hook for a rejected device";

        transport_setup_device(t0);
        device *cdev = attribute_container_find_class_device(&tc.tcont.ac, t0);
        ASSERT_TRUE(cdev);
        EXPECT_STREQ(dev_name(cdev), "t0");
        EXPECT_EQ(cdev->parent, t0);
        EXPECT_EQ(attribute_container_classdev_to_container(cdev), &tc.tcont.ac);
        EXPECT_FALSE(in_sysfs("class/tca/t0")) << "not visible after setup";
        EXPECT_EQ(transport_add_device(t0), 0);
        EXPECT_TRUE(in_sysfs("class/tca/t0"));
        std::string s;
        // The class device sits under its parent in a directory named after the class, hence
        // t0/tca/t0. The 5 is the length of "fast\n".
        EXPECT_EQ(read_file("devices/t0/tca/t0/speed", &s), 5);
        EXPECT_TRUE(in_sysfs("devices/t0/tca/t0/statistics/count"));
        // Configuring twice is deliberate: the hook runs on both calls, which gives the two
        // "configure tca" entries below.
        transport_configure_device(t0);
        transport_configure_device(t0);
        transport_remove_device(t0);
        EXPECT_FALSE(in_sysfs("class/tca/t0"));
        transport_destroy_device(t0);
        EXPECT_FALSE(attribute_container_find_class_device(&tc.tcont.ac, t0));
        // Add and destroy leave no entry, as no logging hook belongs to them. "remove tca" comes
        // from transport_remove_device, and the later destroy does not repeat it.
        EXPECT_EQ(take_events(), "setup tca,configure tca,configure tca,remove tca");
        device_unregister(t0);
        device_unregister(x0);
    });
}

TEST(transport_class, a_failing_add_is_undone_before_it_and_the_rest_is_never_visited)
{
    run([] {
        // Containers are visited in the order of registration, a, b, c. The clash sits in the
        // middle one, so there is a container before it to undo and one after it to leave alone.
        transport a("tca"), b("tcb", &clash_group), c("tcc");
        device *t1 = added_device("t1");
        transport_setup_device(t1);
        EXPECT_EQ(take_events(), "setup tca,setup tcb,setup tcc");
        // tca is added in full. tcb gets its "speed" file and then fails on the second "speed"
        // from clash_group, so its own remove hook runs, followed by the one for tca. tcc was set
        // up but not added, so it logs no remove.
        EXPECT_EQ(transport_add_device(t1), -EEXIST);
        EXPECT_EQ(take_events(), "remove tcb,remove tca") << "the failing one cleans up, then the one before it";
        for (const char *p : {"class/tca/t1", "class/tcb/t1", "class/tcc/t1"})
            EXPECT_FALSE(in_sysfs(p)) << p;
        // The undo took the class devices out of sysfs, but those made by setup still have to be
        // given up here, or the three destructors would find their containers busy.
        transport_destroy_device(t1);
        device_unregister(t1);
    });
}

TEST(attribute_container, unregistering_a_container_with_a_class_device_is_busy)
{
    run([] {
        device_class cls = {.name = "acls"};
        ASSERT_EQ(class_register(&cls), 0);
        attribute_container cont = {};
        cont.class_ = &cls;
        cont.attrs = speed_attrs;
        cont.match = match_t;
        ASSERT_EQ(attribute_container_register(&cont), 0);
        device *t2 = added_device("t2");
        attribute_container_add_device(t2, nullptr);
        EXPECT_TRUE(in_sysfs("devices/t2/acls/t2/speed")) << "without a function the class device is added";
        // The refusal must leave the container registered and usable: the removal below still has
        // to find it and take the class device away before the second attempt can return 0. cont
        // lives on the stack, so it must be unregistered before the lambda returns.
        EXPECT_EQ(attribute_container_unregister(&cont), -EBUSY);
        EXPECT_TRUE(attribute_container_find_class_device(&cont, t2)) << "still registered";
        attribute_container_remove_device(t2, nullptr);
        EXPECT_FALSE(in_sysfs("class/acls/t2"));
        EXPECT_EQ(attribute_container_unregister(&cont), 0);
        device_unregister(t2);
        class_unregister(&cls);
    });
}

TEST(transport_class, anonymous_classes_run_hooks_without_sysfs_entries)
{
    run([] {
        anon_transport_class anon = {};
        anon.tclass.class_.name = "anonc";
        anon.tclass.configure = configure_hook;
        anon.container.match = match_t;
        ASSERT_EQ(anon_transport_class_register(&anon), 0);
        device *t3 = added_device("t3");
        // Taken after t3 was added, so the device's own entries are in both snapshots and any
        // difference would come from the transport calls.
        std::string before = kernfs_test::tree(sysfs_root_kn);
        transport_setup_device(t3);
        EXPECT_EQ(transport_add_device(t3), 0);
        transport_configure_device(t3);
        transport_remove_device(t3);
        transport_destroy_device(t3);
        // The class is named "anonc", yet the text says "anon": the hook receives a null container
        // as well as a null class device. Only configure was given a logging hook, so the other
        // steps leave no entry.
        EXPECT_EQ(take_events(), "configure anon (none)") << "the configure hook with no class device";
        EXPECT_FALSE(attribute_container_find_class_device(&anon.container, t3));
        EXPECT_EQ(kernfs_test::tree(sysfs_root_kn), before) << "no sysfs entry made";
        anon_transport_class_unregister(&anon);
        device_unregister(t3);
    });
}
