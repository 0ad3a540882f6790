// Device links on the real driver core: the refusals of device_link_add, the reference rules
// of repeated requests, every state of a managed link as test drivers bind, defer, fail and
// unbind (read from the link's "status" file), consumers unbound before their supplier,
// sync_state held back until the resume and run once, and the link device's sysfs view.
#include "tests/base/driver_core_env.h"

#include <map>

#include <vorel/device_link.h>

using namespace vorel;
using namespace dcore_test;

using strings = std::vector<std::string>;

namespace {

// A driver on bus "tb" takes the devices whose names begin with its own name.
int tb_match(device *dev, const device_driver *drv) { return !vorel::strcmp(dev_name(dev), drv->name); }
bus_type tb_bus = {.name = "tb", .match = tb_match};

struct link_driver {
    device_driver drv;
    int result = 0;
    int syncs = 0;
};
std::map<std::string, std::string> watch; // device name -> link whose status its callbacks note

link_driver *to_ld(device_driver *drv) { return container_of(drv, link_driver, drv); }

std::string status_of(const std::string &link)
{
    std::string s;
    if (read_file("devices/virtual/devlink/" + link + "/status", &s) < 0)
        return "gone";
    return s.substr(0, s.size() - 1);
}

void note(const char *what, device *dev)
{
    std::string e = std::string(what) + " " + dev_name(dev);
    auto w = watch.find(dev_name(dev));
    if (w != watch.end())
        e += " [" + status_of(w->second) + "]";
    log_event(e);
}

int ld_probe(device *dev)
{
    note("probe", dev);
    return to_ld(dev->driver)->result;
}
int ld_remove(device *dev)
{
    note("remove", dev);
    return 0;
}
void ld_sync_state(device *dev)
{
    to_ld(dev->driver)->syncs++;
    log_event(std::string("sync_state ") + dev_name(dev));
}

void init_ld(link_driver *ld, const char *name, int result = 0)
{
    ld->drv = {.name = name, .bus = &tb_bus, .probe = ld_probe, .sync_state = ld_sync_state, .remove = ld_remove};
    ld->result = result;
}

device *add_dev(const char *name, device *parent = nullptr)
{
    device *dev = new_device(name, &tb_bus);
    dev->parent = parent;
    EXPECT_EQ(device_add(dev), 0);
    return dev;
}

void del_dev(device *dev)
{
    device_unregister(dev);
}

// Whether this process made the start-up's sync_state resume (tests may share a process).
bool boot_resumed;

// The driver core with the "devlink" class; with resumed, the boot's sync_state pause is over,
// else it holds as from boot.
void run_links(bool resumed, std::function<void()> body)
{
    run([&] {
        if (!class_is_registered(&devlink_class))
            ASSERT_EQ(devlink_class_init(), 0);
        if (resumed && !boot_resumed)
            sync_state_resume_initcall();
        else if (!resumed && boot_resumed)
            device_links_supplier_sync_state_pause();
        boot_resumed = resumed;
        ASSERT_EQ(bus_register(&tb_bus), 0);
        events.clear();
        watch.clear();
        body();
        device_link_wait_removal();
        bus_unregister(&tb_bus);
        EXPECT_FALSE(in_sysfs("bus/tb"));
    });
}

} // namespace

TEST(devlink, device_link_add_refuses_bad_requests)
{
    run_links(true, [] {
        device *a = add_dev("a");
        device *b = add_dev("b");
        device *bchild = add_dev("bchild", b);
        device *c = add_dev("c");
        device *ghost = new_device("ghost", &tb_bus);
        // a consumes b's child; c consumes a.
        ASSERT_NE(device_link_add(a, bchild, DL_FLAG_STATELESS), nullptr);
        ASSERT_NE(device_link_add(c, a, DL_FLAG_STATELESS), nullptr);

        struct refusal {
            const char *what;
            device *consumer, *supplier;
            u32 flags;
        };
        const refusal cases[] = {
            {"stateless with autoremove", a, c, DL_FLAG_STATELESS | DL_FLAG_AUTOREMOVE_CONSUMER},
            {"stateless with autoprobe", a, c, DL_FLAG_STATELESS | DL_FLAG_AUTOPROBE_CONSUMER},
            {"autoprobe with autoremove consumer", b, c, DL_FLAG_AUTOPROBE_CONSUMER | DL_FLAG_AUTOREMOVE_CONSUMER},
            {"autoprobe with autoremove supplier", b, c, DL_FLAG_AUTOPROBE_CONSUMER | DL_FLAG_AUTOREMOVE_SUPPLIER},
            {"unknown flag", b, c, 0x400},
            {"managed given by the caller", b, c, DL_FLAG_MANAGED},
            {"sync-state-only with more", b, c, DL_FLAG_SYNC_STATE_ONLY | DL_FLAG_AUTOPROBE_CONSUMER},
            {"self", a, a, 0},
            {"no consumer", nullptr, a, 0},
            {"unregistered supplier", a, ghost, 0},
            {"supplier consumes the consumer", bchild, a, 0},
            {"supplier consumes the consumer's child", b, a, 0},
            {"supplier's consumer chain reaches the consumer", bchild, c, 0},
            {"supplier is a child of the consumer", b, bchild, DL_FLAG_STATELESS},
        };
        for (const refusal &r : cases)
            EXPECT_EQ(device_link_add(r.consumer, r.supplier, r.flags), nullptr) << r.what;
        EXPECT_FALSE(in_sysfs("class/devlink/tb:a--tb:b"));

        // Sync-state-only links do not order probing, so a dependency does not refuse them.
        device_link *ss = device_link_add(b, c, DL_FLAG_SYNC_STATE_ONLY);
        ASSERT_NE(ss, nullptr);
        EXPECT_EQ(status_of("tb:c--tb:b"), "dormant");

        put_device(ghost);
        del_dev(c);
        del_dev(a);
        del_dev(bchild);
        del_dev(b);
        EXPECT_FALSE(in_sysfs("class/devlink/tb:c--tb:b"));
        device_link_wait_removal();
        EXPECT_FALSE(in_sysfs("class/devlink/tb:bchild--tb:a"));
    });
}

TEST(devlink, a_managed_link_requested_twice_keeps_one_reference)
{
    run_links(true, [] {
        device *s = add_dev("s");
        device *c = add_dev("c");
        device_link *l1 = device_link_add(c, s, 0);
        ASSERT_NE(l1, nullptr);
        EXPECT_EQ(device_link_add(c, s, DL_FLAG_AUTOREMOVE_CONSUMER), l1);
        EXPECT_EQ(refcount_read(&l1->refcount), 1u);

        // Dropping a managed link of a registered consumer warns and keeps it.
        {
            warn_capture w;
            device_link_del(l1);
            device_link_remove(c, s);
            EXPECT_EQ(w.traps, 2);
            EXPECT_NE(w.take().find("Unable to drop a managed device link reference\n"), std::string::npos);
        }
        EXPECT_EQ(status_of("tb:s--tb:c"), "dormant");

        // A stateless request on the managed link takes one; dropping it leaves the managed one.
        EXPECT_EQ(device_link_add(c, s, DL_FLAG_STATELESS), l1);
        EXPECT_EQ(refcount_read(&l1->refcount), 2u);
        device_link_del(l1);
        EXPECT_EQ(refcount_read(&l1->refcount), 1u);
        EXPECT_EQ(status_of("tb:s--tb:c"), "dormant");

        // Deleting the consumer deletes the link, whatever its count.
        del_dev(c);
        device_link_wait_removal();
        EXPECT_EQ(status_of("tb:s--tb:c"), "gone");
        EXPECT_FALSE(in_sysfs("devices/s/consumer:tb:c"));
        del_dev(s);
    });
}

TEST(devlink, the_link_device_has_its_files_and_symlinks)
{
    run_links(true, [] {
        device *a = add_dev("a");
        device *b = add_dev("b");
        device_link *l = device_link_add(b, a, DL_FLAG_STATELESS | DL_FLAG_PM_RUNTIME);
        ASSERT_NE(l, nullptr);
        const std::string dir = "devices/virtual/devlink/tb:a--tb:b/";
        EXPECT_EQ(link_target("class/devlink/tb:a--tb:b"), "tb:a--tb:b");
        EXPECT_TRUE(in_sysfs("devices/virtual/devlink/tb:a--tb:b"));
        struct file_case {
            const char *name, *text;
        } files[] = {{"status", "not tracked\n"}, {"auto_remove_on", "never\n"}, {"runtime_pm", "1\n"},
                     {"sync_state_only", "0\n"}};
        for (const file_case &f : files) {
            std::string s;
            EXPECT_GT(read_file(dir + f.name, &s), 0) << f.name;
            EXPECT_EQ(s, f.text) << f.name;
        }
        EXPECT_EQ(link_target(dir + "supplier"), "a");
        EXPECT_EQ(link_target(dir + "consumer"), "b");
        EXPECT_EQ(link_target("devices/a/consumer:tb:b"), "tb:a--tb:b");
        EXPECT_EQ(link_target("devices/b/supplier:tb:a"), "tb:a--tb:b");

        // A managed link that goes with the supplier's unbind says so.
        device_link *m = device_link_add(a, b, DL_FLAG_AUTOREMOVE_SUPPLIER | DL_FLAG_AUTOREMOVE_CONSUMER);
        EXPECT_EQ(m, nullptr); // b already consumes a
        device *c = add_dev("c");
        m = device_link_add(c, a, DL_FLAG_AUTOREMOVE_SUPPLIER | DL_FLAG_AUTOREMOVE_CONSUMER);
        ASSERT_NE(m, nullptr);
        std::string s;
        read_file("devices/virtual/devlink/tb:a--tb:c/auto_remove_on", &s);
        EXPECT_EQ(s, "supplier unbind\n");

        device_link_del(l);
        device_link_wait_removal();
        EXPECT_FALSE(in_sysfs("class/devlink/tb:a--tb:b"));
        EXPECT_FALSE(in_sysfs("devices/a/consumer:tb:b"));
        EXPECT_FALSE(in_sysfs("devices/b/supplier:tb:a"));
        del_dev(c);
        del_dev(b);
        del_dev(a);
    });
}

TEST(devlink, managed_link_states_follow_real_binds)
{
    run_links(true, [] {
        link_driver sd, cd;
        init_ld(&sd, "s");
        init_ld(&cd, "c", -EPROBE_DEFER);
        device *s = add_dev("s");
        device *c = add_dev("c");
        device_link *l = device_link_add(c, s, 0);
        ASSERT_NE(l, nullptr);
        const std::string name = "tb:s--tb:c";
        watch = {{"s", name}, {"c", name}};
        EXPECT_EQ(status_of(name), "dormant");

        // The consumer's driver comes first: it may not probe while the supplier is missing.
        ASSERT_EQ(driver_register(&cd.drv), 0);
        EXPECT_EQ(events, strings{});
        EXPECT_EQ(status_of(name), "dormant");

        // The supplier binds (dormant -> available); the deferred consumer is retried,
        // probes with the link claimed and defers (consumer probing -> available).
        // (Deferred devices are retried on binds from the end of boot on; here by hand.)
        ASSERT_EQ(driver_register(&sd.drv), 0);
        EXPECT_EQ(device_attach(c), 0);
        EXPECT_EQ(events, (strings{"probe s [dormant]", "probe c [consumer probing]"}));
        EXPECT_EQ(status_of(name), "available");

        // A failing probe with the supplier bound leaves it available.
        events.clear();
        cd.result = -EIO;
        EXPECT_EQ(device_attach(c), 0);
        EXPECT_EQ(status_of(name), "available");

        // Bound: active.  Unbound: available again.
        cd.result = 0;
        EXPECT_EQ(device_attach(c), 1);
        EXPECT_EQ(status_of(name), "active");
        device_release_driver(c);
        EXPECT_EQ(status_of(name), "available");

        // The supplier unbinds while the consumer is bound: the consumer goes first, then the
        // supplier's remove runs with the link unbinding, and the link ends dormant.
        EXPECT_EQ(device_attach(c), 1);
        events.clear();
        device_release_driver(s);
        EXPECT_EQ(events, (strings{"remove c [supplier unbinding]", "remove s [supplier unbinding]"}));
        EXPECT_EQ(status_of(name), "dormant");
        EXPECT_FALSE(device_is_bound(c));

        // Available (supplier bound, consumer without driver) -> supplier unbinding -> dormant.
        EXPECT_EQ(device_attach(s), 1);
        driver_unregister(&cd.drv);
        EXPECT_EQ(status_of(name), "available");
        events.clear();
        device_release_driver(s);
        EXPECT_EQ(events, (strings{"remove s [supplier unbinding]"}));
        EXPECT_EQ(status_of(name), "dormant");

        // A link that goes with the supplier's unbind is dropped then.
        device *c2 = add_dev("c2");
        ASSERT_NE(device_link_add(c2, s, DL_FLAG_AUTOREMOVE_SUPPLIER), nullptr);
        EXPECT_EQ(device_attach(s), 1);
        EXPECT_EQ(status_of("tb:s--tb:c2"), "available");
        device_release_driver(s);
        device_link_wait_removal();
        EXPECT_EQ(status_of("tb:s--tb:c2"), "gone");

        driver_unregister(&sd.drv);
        del_dev(c2);
        del_dev(c);
        del_dev(s);
    });
}

TEST(devlink, links_without_probe_ordering_and_dropped_management)
{
    run_links(true, [] {
        link_driver sd, cd;
        init_ld(&sd, "s");
        init_ld(&cd, "c", -EIO);
        device *s = add_dev("s");
        device *c = add_dev("c");
        // A sync-state-only link lets the consumer probe without a bound supplier; its
        // failure puts the link back to dormant.
        ASSERT_NE(device_link_add(c, s, DL_FLAG_SYNC_STATE_ONLY), nullptr);
        watch = {{"c", "tb:s--tb:c"}};
        ASSERT_EQ(driver_register(&cd.drv), 0);
        EXPECT_EQ(events, (strings{"probe c [consumer probing]"}));
        EXPECT_EQ(status_of("tb:s--tb:c"), "dormant");

        // Once the consumer probes, a sync-state-only link has done its job.
        cd.result = 0;
        EXPECT_EQ(device_attach(c), 1);
        device_link_wait_removal();
        EXPECT_EQ(status_of("tb:s--tb:c"), "gone");
        device_release_driver(c);

        // A consumer-autoremove link also held by a stateless reference: the consumer's
        // unbind drops the management and the link stays, not tracked.
        device_link *l = device_link_add(c, s, DL_FLAG_AUTOREMOVE_CONSUMER);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(device_link_add(c, s, DL_FLAG_STATELESS), l);
        ASSERT_EQ(driver_register(&sd.drv), 0);
        EXPECT_EQ(device_attach(c), 1);
        EXPECT_EQ(status_of("tb:s--tb:c"), "active");
        device_release_driver(c);
        EXPECT_EQ(status_of("tb:s--tb:c"), "not tracked");
        EXPECT_EQ(l->flags & DL_FLAG_MANAGED, 0u);
        device_link_del(l);
        device_link_wait_removal();
        EXPECT_EQ(status_of("tb:s--tb:c"), "gone");

        // A new link to a bound supplier starts available.
        ASSERT_NE(device_link_add(c, s, 0), nullptr);
        EXPECT_EQ(status_of("tb:s--tb:c"), "available");
        EXPECT_EQ(device_attach(c), 1);
        EXPECT_EQ(status_of("tb:s--tb:c"), "active");

        driver_unregister(&cd.drv);
        driver_unregister(&sd.drv);
        EXPECT_EQ(status_of("tb:s--tb:c"), "dormant");
        del_dev(c);
        del_dev(s);
    });
}

// A supplier "s" with two consumers "c1" and "c2", each linked and with its driver.
struct two_consumers {
    link_driver sd, c1d, c2d;
    device *s, *c1, *c2;
    two_consumers()
    {
        init_ld(&sd, "s");
        init_ld(&c1d, "c1");
        init_ld(&c2d, "c2");
        s = add_dev("s");
        c1 = add_dev("c1");
        c2 = add_dev("c2");
        EXPECT_NE(device_link_add(c1, s, 0), nullptr);
        EXPECT_NE(device_link_add(c2, s, 0), nullptr);
    }
    ~two_consumers()
    {
        driver_unregister(&c2d.drv);
        driver_unregister(&c1d.drv);
        driver_unregister(&sd.drv);
        del_dev(c2);
        del_dev(c1);
        del_dev(s);
    }
};

TEST(devlink, sync_state_runs_once_after_every_consumer_and_the_resume)
{
    // No resume yet: the boot's pause holds sync_state back.
    run_links(false, [] {
        two_consumers t;
        ASSERT_EQ(driver_register(&t.sd.drv), 0);
        ASSERT_EQ(driver_register(&t.c1d.drv), 0);
        ASSERT_EQ(driver_register(&t.c2d.drv), 0);
        EXPECT_EQ(t.sd.syncs, 0);
        sync_state_resume_initcall();
        boot_resumed = true;
        EXPECT_EQ(t.sd.syncs, 1);

        // Once synced, later binds do not call it again; an unmatched resume warns.
        device_release_driver(t.c2);
        EXPECT_EQ(device_attach(t.c2), 1);
        {
            warn_capture w;
            device_links_supplier_sync_state_resume();
            EXPECT_EQ(w.traps, 1);
            EXPECT_NE(w.take().find("Unmatched sync_state pause/resume!"), std::string::npos);
        }
        EXPECT_EQ(t.sd.syncs, 1);
    });
}

TEST(devlink, sync_state_after_the_resume_waits_for_the_second_consumer)
{
    run_links(true, [] {
        two_consumers t;
        ASSERT_EQ(driver_register(&t.sd.drv), 0);
        ASSERT_EQ(driver_register(&t.c1d.drv), 0);
        EXPECT_EQ(t.sd.syncs, 0);
        events.clear();
        ASSERT_EQ(driver_register(&t.c2d.drv), 0);
        // The consumer's own sync_state (it has no consumers), then the supplier's.
        EXPECT_EQ(events, (strings{"probe c2", "sync_state c2", "sync_state s"}));
        EXPECT_EQ(t.sd.syncs, 1);
        std::string st;
        read_file("devices/s/state_synced", &st);
        EXPECT_EQ(st, "1\n");
    });
}
