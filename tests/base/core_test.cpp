// Device records, attributes, names and messages, drivers and classes: the standard files and
// the /sys/dev links, class devices in /sys/devices/virtual sharing one glue directory, the
// device part of log records, dev_err_probe, the bad-count message, registration refusals,
// the module links of a built-in driver, a failed add and an add under allocation failures, the
// device-tree node's link.
#include "tests/base/driver_core_env.h"
#include "tests/base/console_tree.h"

#include <asm/alloc_fault.h>
#include <vorel/module.h>
#include <vorel/of.h>

using namespace vorel;
using namespace dcore_test;

TEST(core, standard_files_and_the_dev_links)
{
    run([] {
        device_class blk = {.name = "block"};
        ASSERT_EQ(class_register(&blk), 0);
        device *dev = new_device("sdz1", nullptr);
        dev->class_ = &blk;
        dev->devt = MKDEV(8, 1);
        dev->removable = DEVICE_FIXED;
        ASSERT_EQ(device_add(dev), 0);
        std::string s;
        ASSERT_GT(read_file("devices/virtual/block/sdz1/dev", &s), 0);
        EXPECT_EQ(s, "8:1\n");
        EXPECT_EQ(link_target("dev/block/8:1"), "sdz1");
        EXPECT_FALSE(in_sysfs("dev/char/8:1"));
        ASSERT_GT(read_file("devices/virtual/block/sdz1/removable", &s), 0);
        EXPECT_EQ(s, "fixed\n");
        ASSERT_GT(read_file("devices/virtual/block/sdz1/uevent", &s), 0);
        EXPECT_EQ(s, "MAJOR=8\nMINOR=1\nDEVNAME=sdz1\n");
        EXPECT_EQ(link_target("class/block/sdz1"), "sdz1");
        EXPECT_EQ(link_target("devices/virtual/block/sdz1/subsystem"), "block");
        device_unregister(dev);
        EXPECT_FALSE(in_sysfs("dev/block/8:1"));

        // Major 0: no "dev" file, no link; removability unsupported: no "removable".
        device *plain = new_device("plain0", nullptr);
        plain->class_ = &blk;
        ASSERT_EQ(device_add(plain), 0);
        EXPECT_FALSE(in_sysfs("devices/virtual/block/plain0/dev"));
        EXPECT_FALSE(in_sysfs("devices/virtual/block/plain0/removable"));
        device_unregister(plain);
        class_unregister(&blk);
    });
}

TEST(core, parentless_class_devices_share_one_glue_directory_that_goes_with_the_last)
{
    run([] {
        device_class cls = {.name = "tcls"};
        ASSERT_EQ(class_register(&cls), 0);
        device *a = device_create(&cls, nullptr, 0, nullptr, "ta%d", 1);
        device *b = device_create(&cls, nullptr, 0, nullptr, "tb%d", 2);
        ASSERT_FALSE(IS_ERR(a));
        ASSERT_FALSE(IS_ERR(b));
        EXPECT_TRUE(in_sysfs("devices/virtual/tcls/ta1"));
        EXPECT_TRUE(in_sysfs("devices/virtual/tcls/tb2"));
        EXPECT_EQ(a->kobj.parent, b->kobj.parent);
        device_unregister(a);
        EXPECT_TRUE(in_sysfs("devices/virtual/tcls"));
        device_unregister(b);
        EXPECT_FALSE(in_sysfs("devices/virtual/tcls"));

        // A class device whose parent has a class lives in the parent's own directory.
        device *p = device_create(&cls, nullptr, 0, nullptr, "tp");
        device *c = device_create(&cls, p, 0, nullptr, "tc");
        EXPECT_TRUE(in_sysfs("devices/virtual/tcls/tp/tc"));
        EXPECT_EQ(link_target("devices/virtual/tcls/tp/tc/device"), "tp");
        device_unregister(c);
        device_unregister(p);

        EXPECT_EQ(device_create(static_cast<device_class *>(ERR_PTR(-EINVAL)), nullptr, 0, nullptr, "x"),
                  ERR_PTR(-ENODEV));
        class_unregister(&cls);
        EXPECT_FALSE(in_sysfs("class/tcls"));
    });
}

TEST(core, device_messages_carry_subsystem_and_identifier)
{
    run([] {
        device_class tty = {.name = "tty"};
        ASSERT_EQ(class_register(&tty), 0);
        device *t = device_create(&tty, nullptr, MKDEV(4, 1), nullptr, "tty1");
        ASSERT_FALSE(IS_ERR(t));
        device *bd = new_device("bd0");
        ASSERT_EQ(device_add(bd), 0);
        device *bare = new_device("bare0", nullptr);
        struct msg_case {
            device *dev;
            const char *subsystem, *id, *line;
        };
        const msg_case cases[] = {
            {t, "tty", "c4:1", "tty tty1: hello\n"},
            {bd, "tbus", "+tbus:bd0", "tbus bd0: hello\n"},
            {bare, "", "", " bare0: hello\n"},
        };
        for (auto &c : cases) {
            test_log::clear();
            dev_info(c.dev, "hello\n");
            dev_printk_info di = last_dev_info();
            EXPECT_STREQ(di.subsystem, c.subsystem);
            EXPECT_STREQ(di.device, c.id);
            EXPECT_EQ(test_log::plain(), c.line);
        }

        // dev_err_probe: a deferral records its reason silently, -ENOMEM is silent, others print.
        test_log::clear();
        EXPECT_EQ(dev_err_probe(bd, -EPROBE_DEFER, "later %d\n", 1), -EPROBE_DEFER);
        EXPECT_STREQ(bd->private_part->deferred_probe_reason, "tbus: later 1\n");
        EXPECT_EQ(dev_err_probe(bd, -ENOMEM, "no memory\n"), -ENOMEM);
        EXPECT_EQ(test_log::plain(), "");
        EXPECT_EQ(dev_err_probe(bd, -EINVAL, "bad %s\n", "value"), -EINVAL);
        EXPECT_EQ(test_log::plain(), "tbus bd0: error -EINVAL: bad value\n");
        EXPECT_EQ(test_log::lines().back()[1], '3');

        // A show that fills the whole page is reported, and its count still returned.
        static device_attribute big = {{"big", 0444},
                                       [](device *, device_attribute *, char *buf) -> vorel::ssize_t {
                                           vorel::memset(buf, 'x', 4096);
                                           return 4096;
                                       },
                                       nullptr};
        ASSERT_EQ(device_create_file(bd, &big), 0);
        test_log::clear();
        char page[4096];
        EXPECT_EQ(big.show(bd, &big, page), 4096);
        EXPECT_EQ(dev_attr_show(&bd->kobj, &big.attr, page), 4096);
        EXPECT_NE(test_log::plain().find("dev_attr_show: "), std::string::npos);
        EXPECT_NE(test_log::plain().find(" returned bad count\n"), std::string::npos) << test_log::plain();

        // A synthetic uevent with an unknown action is refused, with both lines.
        test_log::clear();
        EXPECT_EQ(write_file("devices/bd0/uevent", "explode"), -EINVAL);
        EXPECT_NE(test_log::plain().find("tbus bd0: uevent: failed to send synthetic uevent: -22\n"),
                  std::string::npos)
            << test_log::plain();
        EXPECT_NE(test_log::plain().find("synth uevent: /devices/bd0: "), std::string::npos) << test_log::plain();

        put_device(bare);
        device_unregister(bd);
        device_unregister(t);
        class_unregister(&tty);
    });
}

TEST(core, registration_refusals)
{
    run([] {
        test_driver a, b;
        init_driver(&a, "dup");
        init_driver(&b, "dup");
        ASSERT_EQ(driver_register(&a.drv), 0);
        test_log::clear();
        EXPECT_EQ(driver_register(&b.drv), -EBUSY);
        EXPECT_EQ(test_log::plain(), "Error: Driver 'dup' is already registered, aborting...\n");
        EXPECT_TRUE(in_sysfs("bus/tbus/drivers/dup"));
        driver_unregister(&a.drv);

        bus_type unregistered = {.name = "nobus"};
        device_driver orphan = {.name = "orphan", .bus = &unregistered};
        EXPECT_EQ(driver_register(&orphan), -EINVAL);
        {
            warn_capture w;
            driver_unregister(&orphan);
            EXPECT_EQ(w.traps, 1);
        }
        device *d = new_device("nb0", &unregistered);
        test_log::clear();
        EXPECT_EQ(device_add(d), -EINVAL);
        EXPECT_EQ(test_log::plain(), "bus_add_device: cannot add device 'nb0' to unregistered bus 'nobus'\n");
        EXPECT_EQ(d->private_part, nullptr);
        put_device(d);

        static kobj_ns_type_ops ns_ops = {};
        device_class half1 = {.name = "half1", .ns_type = &ns_ops};
        device_class half2 = {.name = "half2", .namespace_ = [](const device *) -> const namespace_common * {
                                  return nullptr;
                              }};
        EXPECT_EQ(class_register(&half1), -EINVAL);
        EXPECT_EQ(class_register(&half2), -EINVAL);
        EXPECT_FALSE(in_sysfs("class/half1"));

        // A device with neither name nor bus prefix.
        device *nameless = new_device(nullptr, nullptr);
        EXPECT_EQ(device_add(nameless), -EINVAL);
        EXPECT_EQ(nameless->private_part, nullptr);
        put_device(nameless);
    });
}

TEST(core, a_built_in_driver_links_to_its_module_directory)
{
    run([] {
        if (!module_kset)
            ASSERT_EQ(param_sysfs_init(), 0);
        test_driver td;
        init_driver(&td, "modd");
        td.drv.mod_name = "tmod";
        ASSERT_EQ(driver_register(&td.drv), 0);
        EXPECT_EQ(link_target("module/tmod/drivers/tbus:modd"), "modd");
        EXPECT_EQ(link_target("bus/tbus/drivers/modd/module"), "tmod");
        driver_unregister(&td.drv);
        EXPECT_FALSE(in_sysfs("module/tmod/drivers/tbus:modd"));

        test_driver plain;
        init_driver(&plain, "plainmod");
        ASSERT_EQ(driver_register(&plain.drv), 0);
        EXPECT_FALSE(in_sysfs("bus/tbus/drivers/plainmod/module"));
        driver_unregister(&plain.drv);
    });
}

TEST(core, start_up_made_the_roots)
{
    run([] {
        for (const char *p : {"devices", "devices/system", "dev/block", "dev/char", "bus", "class", "firmware"})
            EXPECT_TRUE(in_sysfs(p)) << p;
        EXPECT_NE(device_link_wq, nullptr);
        // A device with no bus and no class sends no uevent: the filter refuses it.
        device *d = new_device("quiet0", nullptr);
        u64 before = u64(atomic64_read(&uevent_sequence));
        ASSERT_EQ(device_add(d), 0);
        EXPECT_EQ(u64(atomic64_read(&uevent_sequence)), before);
        device_unregister(d);
    });
}

// device_add failing at each of its steps (a name already taken where the step creates it)
// leaves the device initialised: out of sysfs, without private part, with the parent's and
// the glue directory's references dropped, and released by the caller's one put.
TEST(core, a_failed_add_undoes_every_step)
{
    run([] {
        device_class cls = {.name = "fcls"};
        ASSERT_EQ(class_register(&cls), 0);
        static sysfs_attribute dup_uevent = {"uevent", 0444};
        static sysfs_attribute *dup_attrs[] = {&dup_uevent, nullptr};
        static const attribute_group dup_group = {.attrs = dup_attrs};
        static const attribute_group *dup_groups[] = {&dup_group, nullptr};

        device *parent = new_device("fparent", nullptr);
        ASSERT_EQ(device_add(parent), 0);
        device *holder = device_create(&cls, nullptr, MKDEV(250, 7), nullptr, "held");
        ASSERT_FALSE(IS_ERR(holder));
        device *bus_holder = new_device("fbus0");
        ASSERT_EQ(device_add(bus_holder), 0);

        struct fail_case {
            const char *step;
            const char *name;
            bool on_bus, in_class, with_parent, dup_groups;
            u32 devt;
        };
        const fail_case cases[] = {
            {"kobject", "fbus0", true, false, false, false, 0},
            {"class link", "held", false, true, true, false, 0},
            {"attributes", "fattr", false, true, true, true, 0},
            {"bus link", "fbus0", true, false, true, false, 0},
            {"/sys/dev link", "fdevt", false, true, true, false, MKDEV(250, 7)},
        };
        for (auto &c : cases) {
            static int released;
            released = 0;
            device *dev = new_device(c.name, c.on_bus ? &test_bus : nullptr);
            dev->release = [](device *d) {
                released++;
                kfree(d);
            };
            if (c.in_class)
                dev->class_ = &cls;
            if (c.with_parent)
                dev->parent = parent;
            if (c.dup_groups)
                dev->groups = dup_groups;
            dev->devt = c.devt;
            unsigned parent_refs = refcount_read(&parent->kobj.refcount);
            warn_capture w;
            EXPECT_EQ(device_add(dev), -EEXIST) << c.step;
            EXPECT_FALSE(dev->kobj.in_sysfs) << c.step;
            EXPECT_EQ(dev->private_part, nullptr) << c.step;
            EXPECT_EQ(refcount_read(&parent->kobj.refcount), parent_refs) << c.step;
            EXPECT_EQ(refcount_read(&dev->kobj.refcount), 1u) << c.step;
            EXPECT_FALSE(in_sysfs("devices/fparent/fcls")) << c.step << ": the glue directory went";
            EXPECT_STREQ(dev_name(dev), c.name) << c.step << ": the name stays";
            put_device(dev);
            EXPECT_EQ(released, 1) << c.step;
        }
        EXPECT_EQ(link_target("dev/char/250:7"), "held");
        EXPECT_EQ(link_target("class/fcls/held"), "held");
        EXPECT_EQ(link_target("bus/tbus/devices/fbus0"), "fbus0");
        device_unregister(bus_holder);
        device_unregister(holder);
        device_unregister(parent);
        class_unregister(&cls);
    });
}

// device_add with its n-th kmalloc failing, for every n up to its last: a step whose failure
// fails the add unwinds to an initialised device (nothing in sysfs, no private part, the
// parent's references as before, nothing kept allocated once the caller's put released it);
// the uevent, whose failure is only reported, leaves the device added.  The device has what an
// add makes: a class with its glue directory and links, a parent, a named attribute group, a
// device number with its /sys/dev link; its names are not constants, so that each directory
// and link the add makes allocates its name.  Run under AddressSanitizer, which catches an
// unwinding that touches what it freed.
TEST(core, every_allocation_failure_in_an_add_unwinds_to_nothing)
{
    run([] {
        static std::string class_name = std::string("a") + "cls", group_name = std::string("g") + "rp";
        device_class cls = {.name = class_name.c_str()};
        ASSERT_EQ(class_register(&cls), 0);
        static sysfs_attribute extra = {"extra", 0444};
        static sysfs_attribute *extra_attrs[] = {&extra, nullptr};
        static attribute_group extra_group = {.attrs = extra_attrs};
        extra_group.name = group_name.c_str();
        static const attribute_group *extra_groups[] = {&extra_group, nullptr};
        device *parent = new_device("aparent", nullptr);
        ASSERT_EQ(device_add(parent), 0);
        rcu_barrier();
        const long live = hosted_alloc_faults.live_kmalloc;
        const unsigned parent_refs = refcount_read(&parent->kobj.refcount);
        int failed = 0;
        for (int n = 1;; n++) {
            SCOPED_TRACE(n);
            device *dev = new_device(nullptr, nullptr);
            ASSERT_EQ(dev_set_name(dev, "anode%d", 3), 0);
            dev->class_ = &cls;
            dev->parent = parent;
            dev->groups = extra_groups;
            dev->devt = MKDEV(251, 3);
            warn_capture w;
            hosted_alloc_faults.fail_kmalloc_after = n;
            int ret = device_add(dev);
            bool hit = hosted_alloc_faults.fail_kmalloc_after == 0;
            hosted_alloc_faults.fail_kmalloc_after = 0;
            if (ret == 0) {
                EXPECT_TRUE(in_sysfs("devices/aparent/acls/anode3/grp/extra"));
                EXPECT_EQ(link_target("dev/char/251:3"), "anode3");
                EXPECT_EQ(link_target("class/acls/anode3"), "anode3");
                device_unregister(dev);
            } else {
                failed++;
                EXPECT_EQ(ret, -ENOMEM);
                EXPECT_TRUE(hit);
                EXPECT_FALSE(dev->kobj.in_sysfs);
                EXPECT_EQ(dev->private_part, nullptr);
                EXPECT_EQ(refcount_read(&dev->kobj.refcount), 1u);
                put_device(dev);
            }
            EXPECT_FALSE(in_sysfs("devices/aparent/acls")) << "the glue directory went";
            EXPECT_FALSE(in_sysfs("dev/char/251:3"));
            EXPECT_FALSE(in_sysfs("class/acls/anode3"));
            EXPECT_EQ(refcount_read(&parent->kobj.refcount), parent_refs);
            rcu_barrier();
            EXPECT_EQ(hosted_alloc_faults.live_kmalloc, live) << "nothing kept or lost";
            if (!hit)
                break;
        }
        // The private part, the glue directory's record, name and directory, the device's
        // directory, the class link, the group's directory and the /sys/dev link.
        EXPECT_GE(failed, 8);
        device_unregister(parent);
        class_unregister(&cls);
    });
}

// A device with a device-tree node links to the node's directory as "of_node"; the link goes
// with the device.  A node without a directory only gives the warning, and the device is added.
TEST(core, a_device_tree_device_links_to_its_node)
{
    run([] {
        blob_writer w;
        w.begin("");
        w.begin("soc");
        w.begin("dev@1");
        w.end();
        w.begin("dev@2");
        w.end();
        w.end();
        w.end();
        small_tree t(w.finish());
        ASSERT_TRUE(t.root);
        device_node *soc = t.node("/soc"), *d1 = t.node("/soc/dev@1"), *d2 = t.node("/soc/dev@2");
        for (device_node *np : {t.root, soc, d1})
            ASSERT_EQ(__of_attach_node_sysfs(np), 0); // dev@2 stays without a directory
        device *dev = new_device("ofdev", nullptr);
        dev->of_node = d1;
        ASSERT_EQ(device_add(dev), 0);
        EXPECT_EQ(link_target("devices/ofdev/of_node"), "dev@1");
        kernfs_node *kn = kernfs_walk_and_get_ns(sysfs_root_kn, "devices/ofdev/of_node", nullptr);
        ASSERT_TRUE(kn);
        EXPECT_EQ(kn->symlink.target_kn, d1->kobj.dir) << "the node's own directory";
        kernfs_put(kn);
        // Replacing the node is refused with both nodes' full paths.
        test_log::clear();
        EXPECT_EQ(device_add_of_node(dev, d2), -EBUSY);
        EXPECT_NE(test_log::plain().find("Cannot replace node /soc/dev@1 with /soc/dev@2\n"), std::string::npos)
            << test_log::plain();
        device_del(dev);
        EXPECT_FALSE(in_sysfs("devices/ofdev"));
        put_device(dev);

        device *lone = new_device("ofdev2", nullptr);
        lone->of_node = d2; // no directory of its own
        test_log::clear();
        ASSERT_EQ(device_add(lone), 0);
        EXPECT_NE(test_log::plain().find("Error -2 creating of_node link\n"), std::string::npos) << test_log::plain();
        EXPECT_FALSE(in_sysfs("devices/ofdev2/of_node"));
        device_unregister(lone);
        for (device_node *np : {d1, soc, t.root})
            __of_detach_node_sysfs(np);
    });
}
