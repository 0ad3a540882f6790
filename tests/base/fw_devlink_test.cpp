// fw_devlink on device-tree fixtures built with libfdt: the supplier properties that make
// device links and those that do not, the strict policy, a cycle between two nodes, a
// consumer waiting for a node that never becomes a device until its parent binds, the "off"
// mode, the boot parameters, and pending sync_state calls at the end of probing.
#include "tests/base/driver_core_env.h"

#include <cstring>

#include <tests/shared/fdt_writer.h>

#include <vorel/device_link.h>
#include <vorel/of.h>
#include <vorel/of_fdt.h>
#include <vorel/sprintf.h>

using namespace vorel;
using namespace dcore_test;

using strings = std::vector<std::string>;

namespace {

// A tree with the root's cell counts; nodes go in between, load() unflattens it as of_root.
struct blob_writer : fdt_test::blob_writer {
    // The root node stays open when the constructor ends, so whatever a test adds before load()
    // becomes a child of the root.
    blob_writer()
    {
        begin("");
        u32("#address-cells", 1);
        u32("#size-cells", 0);
    }
    // A provider node with a phandle and, when cells is given, its cell count.
    void provider(const char *name, uint32_t phandle, const char *cells_name = nullptr, uint32_t cells = 0)
    {
        // Leaving out cells_name writes no count property at all, which is not the same as a count
        // of 0: "iommu" has "#iommu-cells" set to 0, while "clk2" has no "#clock-cells".
        begin(name);
        u32("phandle", phandle);
        if (cells_name)
            u32(cells_name, cells);
        end();
    }
    // A member rather than a local of load(), so that the finished bytes live as long as the
    // writer, through the rest of the test body.
    std::vector<char> blob;
    void load()
    {
        // Closes the root opened by the constructor; each begin() of the test needs its own end()
        // before this point.
        end();
        blob = finish();
        // The previous root is dropped here without being saved. Call load() only inside run_fw(),
        // which keeps the old of_root and puts it back.
        of_root = nullptr;
        ASSERT_TRUE(__unflatten_device_tree(blob.data(), nullptr, &of_root, fdt_test::test_alloc, false));
    }
};

// A driver takes the device that has exactly its name. node_dev() names devices after the last
// path component, so the driver "cons" binds the device for "/cons".
int tb_match(device *dev, const device_driver *drv) { return !vorel::strcmp(dev_name(dev), drv->name); }
bus_type tb_bus = {.name = "tb", .match = tb_match};

// The device_driver is embedded so that the callbacks, which get only a device, can reach result
// and syncs through to_fd(). The tests keep these on the stack and must unregister the driver
// before the object goes out of scope.
struct fw_driver {
    device_driver drv;
    int result = 0;
    int syncs = 0;
};
fw_driver *to_fd(device_driver *drv) { return container_of(drv, fw_driver, drv); }
int fd_probe(device *dev)
{
    // Logged before the result is returned, so an empty event list proves that probe was not
    // entered at all, not merely that it failed.
    log_event(std::string("probe ") + dev_name(dev));
    return to_fd(dev->driver)->result;
}
void fd_sync_state(device *dev)
{
    // The counter tells how often one driver was called; the event log keeps the order across
    // drivers.
    to_fd(dev->driver)->syncs++;
    log_event(std::string("sync_state ") + dev_name(dev));
}
void init_fd(fw_driver *fd, const char *name, int result = 0)
{
    // The whole device_driver is assigned anew and the fields not named are zeroed, so this must
    // come before driver_register(), never after it.
    fd->drv = {.name = name, .bus = &tb_bus, .probe = fd_probe, .sync_state = fd_sync_state};
    fd->result = result;
}

// A device on "tb" for the node at path, named after the node.
device *node_dev(const char *path, device *parent = nullptr)
{
    device_node *np = of_find_node_by_path(path);
    EXPECT_NE(np, nullptr) << path;
    // The path must contain a slash, as strrchr() would otherwise return null. "/clk1" gives
    // "clk1", the name used both for matching and in the names of the links.
    device *dev = new_device(std::strrchr(path, '/') + 1, &tb_bus);
    dev->parent = parent;
    // The node is attached before device_add(), so the device already has it when it is added; the
    // tests look for links and for a deferral right afterwards.
    device_set_node(dev, of_fwnode_handle(np));
    EXPECT_EQ(device_add(dev), 0);
    return dev;
}

std::string pfwf(const char *path)
{
    char b[128];
    // Needs the kernel's own snprintf: "%pfwf" is its extension for printing the full name of a
    // firmware node, which the C library does not know.
    vorel::snprintf(b, sizeof b, "%pfwf", of_fwnode_handle(of_find_node_by_path(path)));
    return b;
}

// Looks for the text inside single lines, so a text ending in "\n" also fixes where the line ends.
bool log_has(const std::string &text)
{
    for (auto &l : test_log::lines())
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

void run_fw(std::function<void()> body)
{
    run([&] {
        // The body's load() overwrites of_root; the value is kept to be put back once the body is
        // done.
        device_node *saved_root = of_root;
        if (!class_is_registered(&devlink_class))
            ASSERT_EQ(devlink_class_init(), 0);
        // The end of boot: sync_state resumed, deferred devices retried on every bind.
        static bool booted;
        // The flag is static, so these two calls are made on the first run_fw() of the process and
        // skipped by later ones.
        if (!booted) {
            sync_state_resume_initcall();
            deferred_probe_initcall();
        }
        booted = true;
        ASSERT_EQ(bus_register(&tb_bus), 0);
        // Both logs start empty, as tests compare the events with a complete list and would
        // otherwise see those of an earlier test.
        events.clear();
        test_log::clear();
        body();
        // Link removals still under way are waited for before the bus and the tree are taken away.
        device_link_wait_removal();
        bus_unregister(&tb_bus);
        // Forget every looked-up phandle before the fixture's tree goes.
        for (u32 ph = 1; ph < 128; ph++)
            __of_phandle_cache_inv_entry(ph);
        // The loop above covers phandles 1 to 127, so those of a fixture must stay below 128.
        // Trees reuse numbers: 1 is "clk1" in one and "a" in another, and a stale cache entry
        // would lead to a node of the old tree.
        of_root = saved_root;
    });
}

// Providers for the consumer "cons": which of its properties link.
void supplier_tree(blob_writer &w)
{
    w.provider("clk1", 1, "#clock-cells", 1);
    w.provider("clk2", 2); // no "#clock-cells": no argument cells
    w.provider("reg", 3);
    w.provider("gpio", 4, "#gpio-cells", 2);
    w.provider("iommu", 5, "#iommu-cells", 0);
    w.provider("pins", 6);
    w.provider("gpio2", 7, "#gpio-cells", 2);
    w.provider("nogpiocells", 8);
    w.begin("cons");
    // Read with the providers' cell counts: 1 is clk1, which takes one argument, the 7; then 2 is
    // clk2 with none. The 7 is thus not a reference to gpio2.
    w.cells("clocks", {1, 7, 2});
    w.cells("vdd-supply", {3});
    // The phandle of gpio, followed by the two cells its "#gpio-cells" asks for.
    w.cells("reset-gpios", {4, 1, 0});
    // Ends in "-gpios" and has a valid phandle and cells, yet must not be taken for a list of
    // suppliers: no link to gpio2 is expected.
    w.cells("ti,nr-gpios", {7, 1, 0});
    w.cells("enable-gpios", {8, 1, 0}); // the provider lacks "#gpio-cells": no link
    w.cells("iommus", {5});
    w.cells("pinctrl-a", {6});
    w.cells("broken-supply", {99}); // no such phandle
    w.end();
}

} // namespace

TEST(fw_devlink, supplier_properties_become_device_links)
{
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict" : "not strict");
        run_fw([strict] {
            if (strict)
                ASSERT_EQ(fw_devlink_strict_setup(const_cast<char *>("1")), 0);
            blob_writer w;
            supplier_tree(w);
            w.load();
            const char *providers[] = {"/clk1", "/clk2", "/reg", "/gpio", "/iommu", "/pins", "/gpio2", "/nogpiocells"};
            std::vector<device *> devs;
            // All providers are added before the consumer, so each link can be made to an existing
            // device and the consumer has nothing left to wait for, hence the "0" below.
            for (const char *p : providers)
                devs.push_back(node_dev(p));
            device *cons = node_dev("/cons");
            // Links are named supplier first, then consumer, each with its bus:
            // "tb:clk1--tb:cons". Only the iommu link depends on the strict policy.
            struct { const char *supplier; bool linked; } want[] = {
                {"clk1", true}, {"clk2", true}, {"reg", true}, {"gpio", true}, {"iommu", strict},
                {"pins", false}, {"gpio2", false}, {"nogpiocells", false},
            };
            for (auto &c : want)
                EXPECT_EQ(in_sysfs(std::string("class/devlink/tb:") + c.supplier + "--tb:cons"), c.linked) << c.supplier;
            std::string s;
            // No driver is registered in this test, so neither end of the link is bound and its
            // state is "dormant".
            ASSERT_GT(read_file("devices/virtual/devlink/tb:clk1--tb:cons/status", &s), 0);
            EXPECT_EQ(s, "dormant\n");
            ASSERT_GT(read_file("devices/cons/waiting_for_supplier", &s), 0);
            EXPECT_EQ(s, "0\n");
            device_unregister(cons);
            for (device *d : devs)
                device_unregister(d);
        });
    }
}

TEST(fw_devlink, two_nodes_naming_each_other_are_a_fixed_cycle_and_both_probe)
{
    run_fw([] {
        blob_writer w;
        w.begin("a");
        w.u32("phandle", 1);
        w.u32("#clock-cells", 0);
        // Node a takes its clock from phandle 2 and b from phandle 1. Both have a cell count of 0,
        // so each list is just the phandle.
        w.cells("clocks", {2});
        w.end();
        w.begin("b");
        w.u32("phandle", 2);
        w.u32("#clock-cells", 0);
        w.cells("clocks", {1});
        w.end();
        w.load();
        fw_driver ad, bd;
        init_fd(&ad, "a");
        init_fd(&bd, "b");
        // The drivers come first, so that each device_add() can try to bind at once and a failure
        // to bind a means waiting, not a missing driver.
        ASSERT_EQ(driver_register(&ad.drv), 0);
        ASSERT_EQ(driver_register(&bd.drv), 0);
        device *a = node_dev("/a");
        // a waits for b, which is no device yet.
        EXPECT_FALSE(device_is_bound(a));
        // Only now are both nodes devices, and the cycle can be found and relaxed.
        device *b = node_dev("/b");
        // Deferred devices are retried asynchronously; without this wait the checks below could
        // run too early.
        wait_for_device_probe();
        EXPECT_TRUE(log_has(pfwf("/a") + ": Fixed dependency cycle(s) with " + pfwf("/b") + "\n"));
        EXPECT_TRUE(log_has(pfwf("/b") + ": Fixed dependency cycle(s) with " + pfwf("/a") + "\n"));
        EXPECT_TRUE(device_is_bound(a));
        EXPECT_TRUE(device_is_bound(b));
        // The links only delayed sync_state; each went when its consumer bound.
        EXPECT_FALSE(in_sysfs("class/devlink/tb:b--tb:a"));
        EXPECT_FALSE(in_sysfs("class/devlink/tb:a--tb:b"));
        driver_unregister(&ad.drv);
        driver_unregister(&bd.drv);
        device_unregister(b);
        device_unregister(a);
    });
}

TEST(fw_devlink, a_consumer_of_a_node_without_device_waits_until_the_parent_binds)
{
    run_fw([] {
        blob_writer w;
        w.begin("par");
        w.begin("sub");
        w.u32("phandle", 1);
        w.u32("#clock-cells", 0);
        w.end();
        w.end();
        w.begin("cons");
        // Phandle 1 belongs to sub, for which the test adds no device; only its parent par gets
        // one.
        w.cells("clocks", {1});
        w.end();
        w.load();
        fw_driver pd, cd;
        init_fd(&pd, "par");
        init_fd(&cd, "cons");
        // The driver of cons is there from the start and that of par is held back, so the
        // consumer's deferral can only come from its supplier.
        ASSERT_EQ(driver_register(&cd.drv), 0);
        device *par = node_dev("/par");
        device *cons = node_dev("/cons");
        EXPECT_FALSE(device_is_bound(cons));
        EXPECT_EQ(events, strings{}); // deferred before its probe
        ASSERT_NE(cons->private_part->deferred_probe_reason, nullptr);
        EXPECT_EQ(std::string(cons->private_part->deferred_probe_reason), "tb: wait for supplier " + pfwf("/par/sub") + "\n");
        std::string s;
        ASSERT_GT(read_file("devices/cons/waiting_for_supplier", &s), 0);
        EXPECT_EQ(s, "1\n");

        // The parent binds and takes over the node's consumers: the consumer probes after it.
        ASSERT_EQ(driver_register(&pd.drv), 0);
        wait_for_device_probe();
        // The order is the point: cons probes only after par. It has no consumers of its own, so
        // its sync_state can follow directly, while par's has to wait until cons has bound.
        EXPECT_EQ(events, (strings{"probe par", "probe cons", "sync_state cons", "sync_state par"}));
        EXPECT_TRUE(device_is_bound(cons));
        EXPECT_TRUE(in_sysfs("class/devlink/tb:par--tb:cons"));
        EXPECT_FALSE(in_sysfs("devices/cons/waiting_for_supplier"));
        driver_unregister(&cd.drv);
        driver_unregister(&pd.drv);
        device_unregister(cons);
        device_unregister(par);
    });
}

TEST(fw_devlink, off_makes_no_links_and_no_waiting_file)
{
    run_fw([] {
        // The mode is global and must be set before the devices are added, since that is when
        // links would be made.
        ASSERT_EQ(fw_devlink_setup(const_cast<char *>("off")), 0);
        blob_writer w;
        supplier_tree(w);
        w.load();
        device *clk = node_dev("/clk1");
        device *cons = node_dev("/cons");
        EXPECT_FALSE(in_sysfs("class/devlink/tb:clk1--tb:cons"));
        EXPECT_FALSE(in_sysfs("devices/cons/waiting_for_supplier"));
        wait_for_init_devices_probe();
        EXPECT_FALSE(log_has("Trying to probe devices needed for running init"));
        device_unregister(cons);
        device_unregister(clk);
        // Puts the mode back for the tests that run later in the same process.
        fw_devlink_setup(const_cast<char *>("rpm"));
    });
}

TEST(fw_devlink, init_waiting_for_devices_probes_them_in_best_effort)
{
    run_fw([] {
        blob_writer w;
        supplier_tree(w);
        w.load();
        fw_driver cd;
        init_fd(&cd, "cons");
        ASSERT_EQ(driver_register(&cd.drv), 0);
        device *cons = node_dev("/cons"); // its clocks never become devices
        EXPECT_FALSE(device_is_bound(cons));
        // Until this call cons is deferred; afterwards it is bound although none of its suppliers
        // is a device.
        wait_for_init_devices_probe();
        EXPECT_TRUE(log_has("Trying to probe devices needed for running init ...\n"));
        EXPECT_TRUE(device_is_bound(cons));
        driver_unregister(&cd.drv);
        device_unregister(cons);
    });
}

TEST(fw_devlink, boot_parameters)
{
    run_fw([] {
        struct param_case {
            int (*setup)(char *);
            const char *value;
            int result;
        };
        // The cases run in order on shared state: "permissive" is the last mode accepted, and the
        // final "1" turns strict on while that mode holds. Moving a row can change the checks
        // after the loop.
        const param_case cases[] = {
            {fw_devlink_setup, nullptr, -EINVAL},          {fw_devlink_setup, "bogus", 0},
            {fw_devlink_setup, "permissive", 0},           {fw_devlink_sync_state_setup, "bogus", -EINVAL},
            {fw_devlink_sync_state_setup, nullptr, -EINVAL}, {fw_devlink_strict_setup, "maybe", -EINVAL},
            {fw_devlink_strict_setup, "1", 0},
        };
        for (const param_case &c : cases)
            EXPECT_EQ(c.setup(const_cast<char *>(c.value)), c.result) << (c.value ? c.value : "(none)");
        // "bogus" kept the mode; strict means nothing while permissive.
        EXPECT_FALSE(fw_devlink_is_strict());
        // The strict setting was remembered while it had no effect, so changing the mode alone
        // makes it count.
        ASSERT_EQ(fw_devlink_setup(const_cast<char *>("on")), 0);
        EXPECT_TRUE(fw_devlink_is_strict());
        fw_devlink_strict_setup(const_cast<char *>("0"));
        fw_devlink_setup(const_cast<char *>("rpm"));
    });
}

TEST(fw_devlink, pending_sync_state_is_reported_or_forced_at_the_end_of_probing)
{
    // The pass without the timeout has to come first, as the setting made by the second pass is
    // not put back here.
    for (bool timeout : {false, true}) {
        SCOPED_TRACE(timeout ? "timeout" : "strict");
        run_fw([timeout] {
            // A refused value must leave the setting alone, so the first pass still sees the
            // behaviour that only reports.
            ASSERT_EQ(fw_devlink_sync_state_setup(const_cast<char *>("bogus")), -EINVAL);
            if (timeout)
                ASSERT_EQ(fw_devlink_sync_state_setup(const_cast<char *>("timeout")), 0);
            blob_writer w;
            supplier_tree(w);
            w.load();
            fw_driver sd, cd;
            init_fd(&sd, "reg");
            init_fd(&cd, "cons");
            device *reg = node_dev("/reg");
            device *cons = node_dev("/cons");
            // The regulator binds with a consumer that never will (it waits for the clocks).
            ASSERT_EQ(driver_register(&cd.drv), 0);
            ASSERT_EQ(driver_register(&sd.drv), 0);
            EXPECT_FALSE(device_is_bound(cons));
            EXPECT_EQ(sd.syncs, 0);
            // Drops the lines from registration and binding, so the checks below see just what
            // fw_devlink_probing_done() prints.
            test_log::clear();
            fw_devlink_probing_done();
            // With the timeout, reg gets its sync_state although cons is still unbound; without
            // it, the pending call is only reported and the count stays 0.
            EXPECT_EQ(sd.syncs, timeout ? 1 : 0);
            EXPECT_EQ(log_has("Timed out. Forcing sync_state()\n"), timeout);
            EXPECT_EQ(log_has("sync_state() pending due to cons\n"), !timeout);
            driver_unregister(&cd.drv);
            driver_unregister(&sd.drv);
            device_unregister(cons);
            device_unregister(reg);
        });
    }
}
