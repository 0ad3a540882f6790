// The platform bus and the devices of the device tree on the booted kernel: population of the
// console's tree against wiisim's machine table (names, parents, memory resources, the "add"
// variables and "modalias"), the naming and strictness rules on small trees, DMA masks from
// "dma-ranges", module aliases, device naming and instance numbers, the matching rule,
// interrupt look-ups, probe-once and deferral-refusing drivers, and the simple bus driver.
#include "tests/base/driver_core_env.h"

#include <map>
#include <set>

#include "sim/machine/machine_table.h"
#include "tests/base/console_tree.h"

#include <vorel/device_link.h>
#include <vorel/dma-mapping.h>
#include <vorel/of_address.h>
#include <vorel/of_fdt.h>
#include <vorel/of_platform.h>
#include <vorel/of_reserved_mem.h>

using namespace vorel;
using namespace dcore_test;

namespace {

// The populate walk descends into nodes that match this table, so children of the Hollywood node
// become devices while those of the PI node do not. The empty entry ends the table.
const of_device_id hollywood_bus[] = {{.compatible = "nintendo,hollywood"}, {}};

std::string hex(u64 v)
{
    // Sixteen hex digits and the terminator are the most a 64-bit value needs, so 32 bytes cannot
    // truncate. No "0x" and no leading zeros are written, as in unit addresses: 0x6400 gives
    // "6400".
    char b[32];
    std::snprintf(b, sizeof b, "%llx", (unsigned long long)v);
    return b;
}

// What populating the console's tree must give: device name -> (sysfs path below
// /sys/devices/platform, the memory window or none).
struct expected_dev {
    std::string path;
    bool has_mem;
    // Both are 0 and mean nothing when has_mem is false.
    u32 base, size;
    std::string unit; // the node's full name, which names its memory resource
};

// Builds the expected devices from wiisim's tables rather than from the tree, so a mistake in the
// tree or in the walk shows up as a difference. The map is keyed by device name, the form in which
// platform_names() reports what really exists.
std::map<std::string, expected_dev> console_devices()
{
    std::map<std::string, expected_dev> m;
    // The Hollywood bus node has no "reg": it is named by its full name.
    std::string bus = "hollywood@" + hex(sim::reg_blocks[0].base);
    m[bus] = {bus, false, 0, 0, ""};
    for (const sim::device_window &w : sim::device_windows) {
        // The device name puts the address first, "<address>.<node>", while the node's full name
        // keeps the order "<node>@<address>". The last initialiser is that second form, because
        // the memory resource is named after the node and not after the device.
        std::string name = hex(w.base) + "." + w.node;
        m[name] = {w.root ? name : bus + "/" + name, true, w.base, w.size, std::string(w.node) + "@" + hex(w.base)};
    }
    // With no "reg" there is no address to put in front, so these are known by the bare node name
    // and sit directly below the platform root.
    for (const sim::tree_node &n : sim::tree_nodes) // root nodes with a compatible, no "reg"
        if (!n.parent && n.compatible)
            m[n.name] = {n.name, false, 0, 0, ""};
    return m;
}

int collect_name(device *dev, void *data)
{
    static_cast<std::set<std::string> *>(data)->insert(dev_name(dev));
    // A non-zero return would end bus_for_each_dev early and leave the set incomplete.
    return 0;
}

// Lists what is on the platform bus now. A sorted set makes comparisons independent of the order
// of registration; it also merges equal names, so it cannot by itself reveal a device listed
// twice.
std::set<std::string> platform_names()
{
    std::set<std::string> s;
    bus_for_each_dev(&platform_bus_type, nullptr, &s, collect_name);
    return s;
}

// Every device made from a node, children first, and the root's walk mark.
void depopulate(device_node *root)
{
    // This visits the direct children of the platform root whichever tree they came from; the root
    // argument matters only for the mark cleared below. Devices below a bus device have to go with
    // it, which is why the tests check for an empty bus afterwards. Going in reverse takes the
    // latest device first.
    device_for_each_child_reverse(&platform_bus, nullptr, of_platform_device_destroy);
    // The root node gets no device of its own, so the destroy callback does not reach it and its
    // mark is cleared by hand.
    clear_bit(OF_POPULATED_BUS, &root->flags);
}

// A printk line starts with the SOH byte and a level digit; '0' to '4' run from emergency to
// warning. The size check guards the read of l[1]. Notices ('5'), lower levels and lines without a
// prefix do not count.
bool log_has_warning_or_error()
{
    for (const std::string &l : test_log::lines())
        if (l.size() > 1 && l[0] == KERN_SOH_ASCII && l[1] >= '0' && l[1] <= '4')
            return true;
    return false;
}

} // namespace

// Populates the console's tree once and compares each device with the machine table, then walks
// the same tree again to show that the marks on its nodes prevent duplicates.
TEST(platform_populate, the_console_tree_gives_the_machine_tables_devices_once)
{
    run([] {
        console_swapped_tree t;
        small_tree::attach(t.root); // its root is "base#1" beside the booted kernel's tree
        test_log::clear();
        ASSERT_EQ(of_platform_populate(t.root, hollywood_bus, nullptr, nullptr), 0);
        std::map<std::string, expected_dev> want = console_devices();
        std::set<std::string> names = platform_names();
        std::set<std::string> want_names;
        for (auto &[n, e] : want)
            want_names.insert(n);
        // Equality of the sets catches an extra device as well as a missing one; the loop below
        // looks only at the expected names.
        EXPECT_EQ(names, want_names);
        for (auto &[n, e] : want) {
            EXPECT_TRUE(in_sysfs("devices/platform/" + e.path)) << e.path;
            // The look-up returns the device with a reference held, which put_device drops at the
            // end of the loop body.
            device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, n.c_str());
            ASSERT_TRUE(dev) << n;
            platform_device *pdev = to_platform_device(dev);
            // The whole name, address included, is the base name, and no instance number is added
            // to it.
            EXPECT_STREQ(pdev->name, n.c_str());
            EXPECT_EQ(pdev->id, PLATFORM_DEVID_NONE);
            ASSERT_EQ(pdev->num_resources, e.has_mem ? 1u : 0u) << n;
            if (e.has_mem) {
                resource *r = platform_get_resource(pdev, IORESOURCE_MEM, 0);
                ASSERT_TRUE(r);
                EXPECT_EQ(r->start, e.base) << n;
                // A resource's end is inclusive: a window of 0x10 bytes at 0x8000 ends at 0x800f.
                EXPECT_EQ(r->end, e.base + e.size - 1) << n;
                // Named after the node; claimed only when a driver maps it.
                EXPECT_EQ(std::string(r->name), e.unit);
                EXPECT_FALSE(r->parent) << n;
            }
            EXPECT_EQ(dev->coherent_mask, 0xffffffffull);
            put_device(dev);
        }
        // The Flipper controller below the PI node: its parent is not a bus.
        std::string pi = "/hollywood@" + hex(sim::reg_blocks[0].base) + "/pi@" + hex(sim::window("pi").base);
        // Checking that the node exists first gives the null look-up below its meaning: the node
        // is there and has no device, rather than the path being misspelt.
        ASSERT_TRUE(t.node((pi + "/interrupt-controller").c_str()));
        EXPECT_FALSE(of_find_device_by_node(t.node((pi + "/interrupt-controller").c_str())));
        // Nodes without "compatible" (chosen, memory, cpus) are skipped.
        ASSERT_TRUE(t.node("/cpus"));
        EXPECT_FALSE(of_find_device_by_node(t.node("/cpus")));

        EXPECT_EQ(of_platform_populate(t.root, hollywood_bus, nullptr, nullptr), 0);
        EXPECT_EQ(platform_names(), want_names);
        // The log was cleared before the first walk, so this covers both walks. It complements the
        // set comparison, which cannot show a duplicate but would miss the complaint that a
        // duplicate name causes.
        EXPECT_FALSE(log_has_warning_or_error()) << test_log::text();
        depopulate(t.root);
        EXPECT_TRUE(platform_names().empty());
        // The tree was attached before the first walk, so it is detached after its devices are
        // gone and before t goes out of scope.
        small_tree::detach(t.root);
    });
}

// Checks one device, the GPIO controller, through three views that have to agree: its "modalias"
// file, the variables the uevent callback adds, and its "uevent" file.
TEST(platform_populate, a_devices_add_variables_and_modalias_follow_its_node)
{
    run([] {
        console_swapped_tree t;
        ASSERT_EQ(of_platform_populate(t.root, hollywood_bus, nullptr, nullptr), 0);
        const sim::device_window &gpio = sim::window("gpio");
        std::string name = hex(gpio.base) + "." + gpio.node;
        std::string unit = std::string(gpio.node) + "@" + hex(gpio.base);
        std::string bus = "hollywood@" + hex(sim::reg_blocks[0].base);
        // The alias is "of:N", the node name, "T", the device type, "C" and the compatible string.
        // The node has no device type, so "(null)" stands in that place.
        std::string alias = std::string("of:N") + gpio.node + "T(null)C" + gpio.compatible;
        // The literal pins the assembled string, so that a change in the machine table cannot
        // quietly alter what the rest of the test expects.
        EXPECT_EQ(alias, "of:NgpioT(null)Cnintendo,hollywood-gpio");

        std::string text;
        ASSERT_GT(read_file("devices/platform/" + bus + "/" + name + "/modalias", &text), 0);
        EXPECT_EQ(text, alias + "\n");

        // The "add" event's variables: the kset's action, path and subsystem, then the device's.
        device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, name.c_str());
        ASSERT_TRUE(dev);
        // The callback is called directly, without sending an event. The three variables that
        // precede the device's own are therefore added by hand below, in the order in which an
        // event carries them.
        const kset_uevent_ops *ops = devices_kset->uevent_ops;
        // The zeroed allocation matters: the count of variables has to start at 0, since
        // add_uevent_var appends at that index.
        auto *env = static_cast<uevent_env *>(kzalloc(sizeof(uevent_env), GFP_KERNEL));
        char *path = kobject_get_path(&dev->kobj, GFP_KERNEL);
        add_uevent_var(env, "ACTION=%s", "add");
        add_uevent_var(env, "DEVPATH=%s", path);
        add_uevent_var(env, "SUBSYSTEM=%s", ops->name(&dev->kobj));
        ASSERT_EQ(ops->uevent(&dev->kobj, env), 0);
        // Copying into strings gives a vector that can be compared as a whole, including the
        // order, and that does not depend on env, which is freed below.
        std::vector<std::string> vars(env->envp, env->envp + env->envp_idx);
        std::vector<std::string> want = {
            "ACTION=add",
            "DEVPATH=/devices/platform/" + bus + "/" + name,
            "SUBSYSTEM=platform",
            std::string("OF_NAME=") + gpio.node,
            "OF_FULLNAME=/" + bus + "/" + unit,
            std::string("OF_COMPATIBLE_0=") + gpio.compatible,
            "OF_COMPATIBLE_N=1",
            "MODALIAS=" + alias,
        };
        EXPECT_EQ(vars, want);
        // The device's own "uevent" file shows the same variables after the kset's three.
        ASSERT_GT(read_file("devices/platform/" + bus + "/" + name + "/uevent", &text), 0);
        std::string lines;
        for (size_t i = 3; i < want.size(); i++)
            lines += want[i] + "\n";
        EXPECT_EQ(text, lines);
        // kobject_get_path allocates the string it returns, and the caller has to free it.
        kfree(path);
        kfree(env);
        put_device(dev);
        depopulate(t.root);
    });
}

namespace {

// One tree that holds a node for each naming and strictness rule. Each begin() needs its own
// end(), and the braces only mirror the nesting. Nodes that must not become devices are as
// important here as those that must.
std::vector<char> rules_tree()
{
    blob_writer w;
    w.begin("");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    w.begin("bus@1000");
    w.str("compatible", "simple-bus");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    // An empty "ranges" maps child addresses one to one onto the parent's. Without the property
    // they cannot be translated, as the "untr" buses below show.
    w.raw("ranges", nullptr, 0);
    {
        w.begin("serial@6400");
        w.str("compatible", "vorel,test-uart");
        w.cells("reg", {0x6400, 0x100});
        w.end();
        // Disabled: neither this node nor the child below it, which has a compatible string and no
        // status of its own, may become a device.
        w.begin("off@7000");
        w.str("compatible", "vorel,test-off");
        w.cells("reg", {0x7000, 0x10});
        w.str("status", "disabled");
        w.begin("child@7000");
        w.str("compatible", "vorel,test-child");
        w.end();
        w.end();
        w.begin("three@8000");
        w.str("compatible", "vorel,test-three");
        // With one address cell and one size cell, six cells make three entries.
        w.cells("reg", {0x8000, 0x10, 0x8100, 0x20, 0x8200, 0x40});
        w.strs("reg-names", {"ctl", "data", "fifo"});
        w.end();
        // A node without "compatible" is skipped together with what lies below it, so "inner@9100"
        // gets no device although it has a compatible string.
        w.begin("nocompat@9000");
        w.cells("reg", {0x9000, 0x10});
        w.begin("inner@9100");
        w.str("compatible", "vorel,test-inner");
        w.cells("reg", {0x9100, 0x10});
        w.end();
        w.end();
        // This node becomes a device, but its compatible string names no bus, so the walk does not
        // go on to "sub@a100".
        w.begin("dev@a000");
        w.str("compatible", "vorel,test-nonbus");
        w.cells("reg", {0xa000, 0x10});
        w.begin("sub@a100");
        w.str("compatible", "vorel,test-sub");
        w.cells("reg", {0xa100, 0x10});
        w.end();
        w.end();
        w.begin("bad@b000");
        w.str("compatible", "vorel,test-badreg");
        // Three bytes are less than one 4-byte cell, so no address can be read. The device is
        // still made and takes the fallback name "bus@1000:bad@b000".
        w.raw("reg", "\0\0\xb0", 3);
        w.end();
    }
    w.end();
    w.begin("leds");
    w.str("compatible", "gpio-leds");
    w.end();
    // Two buses without "ranges", each with a child of the same name. Address 0x10 has no
    // translation, so the child is named after its parent and itself; the prefix keeps
    // "untr1:port@10" and "untr2:port@10" apart.
    for (const char *n : {"untr1", "untr2"}) {
        w.begin(n);
        w.str("compatible", "simple-bus");
        w.u32("#address-cells", 1);
        w.u32("#size-cells", 1);
        w.begin("port@10");
        w.str("compatible", "vorel,test-port");
        w.cells("reg", {0x10, 0x4});
        w.end();
        w.end();
    }
    w.begin("dma");
    w.str("compatible", "simple-bus");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    w.raw("ranges", nullptr, 0);
    // The cells are bus address, parent address and size. A size of 0x10000000 from 0 makes
    // 0x0fffffff the last address that can be reached, and that becomes the DMA mask.
    w.cells("dma-ranges", {0, 0, 0x10000000});
    w.begin("d@c000");
    w.str("compatible", "vorel,test-dma");
    w.cells("reg", {0xc000, 0x10});
    w.end();
    w.end();
    w.begin("alias");
    // The first string contains spaces on purpose, because a module alias may not; the second
    // shows that further strings are appended in order.
    w.strs("compatible", {"vorel,test a b", "second"});
    w.end();
    w.end();
    return w.finish();
}

} // namespace

TEST(platform_populate, naming_strictness_and_bus_rules_on_a_small_tree)
{
    run([] {
        small_tree t(rules_tree());
        ASSERT_TRUE(t.root);
        ASSERT_EQ(of_platform_default_populate(t.root, nullptr, nullptr), 0);
        // Absent from this list are "off@7000" and its child, "nocompat@9000" and its child, and
        // "sub@a100".
        std::set<std::string> want = {"bus@1000", "6400.serial", "8000.three", "a000.dev", "bus@1000:bad@b000",
                                      "leds",     "untr1",       "untr1:port@10", "untr2", "untr2:port@10",
                                      "dma",      "c000.d",      "alias"};
        EXPECT_EQ(platform_names(), want);
        // Parents: the bus device holds its children's directories.
        EXPECT_TRUE(in_sysfs("devices/platform/bus@1000/6400.serial"));
        EXPECT_TRUE(in_sysfs("devices/platform/untr2/untr2:port@10"));
        // Three "reg" entries: three memory resources in order, named from "reg-names".
        platform_device *three = of_find_device_by_node(t.node("/bus@1000/three@8000"));
        ASSERT_TRUE(three);
        ASSERT_EQ(three->num_resources, 3u);
        const struct {
            const char *name;
            u32 start, size;
        } regs[] = {{"ctl", 0x8000, 0x10}, {"data", 0x8100, 0x20}, {"fifo", 0x8200, 0x40}};
        for (unsigned i = 0; i < 3; i++) {
            resource *r = platform_get_resource(three, IORESOURCE_MEM, i);
            EXPECT_STREQ(r->name, regs[i].name);
            EXPECT_EQ(r->start, regs[i].start);
            EXPECT_EQ(resource_size(r), regs[i].size);
            // Comparing pointers shows that the look-up by name finds the very same resource as
            // the look-up by index, and not one that merely has equal values.
            EXPECT_EQ(platform_get_resource_byname(three, IORESOURCE_MEM, regs[i].name), r);
        }
        put_device(&three->dev);
        // A malformed "reg" gives no resource.
        platform_device *bad = of_find_device_by_node(t.node("/bus@1000/bad@b000"));
        ASSERT_TRUE(bad);
        EXPECT_EQ(bad->num_resources, 0u);
        put_device(&bad->dev);

        // DMA masks: "dma-ranges" over 0-0x0fffffff limit both; none leaves 32 bits.
        for (const char *path : {"/dma/d@c000", "/bus@1000/serial@6400"}) {
            platform_device *p = of_find_device_by_node(t.node(path));
            ASSERT_TRUE(p);
            EXPECT_EQ(of_dma_configure(&p->dev, p->dev.of_node, true), 0);
            // The path containing "dma" is the device below the bus with "dma-ranges"; the serial
            // port's bus has none and keeps the 32-bit default.
            u64 want_mask = std::strstr(path, "dma") ? 0x0fffffffull : 0xffffffffull;
            EXPECT_EQ(p->dev.coherent_mask, want_mask) << path;
            // The streaming mask is held through a pointer, hence the dereference; the coherent
            // mask is a plain value.
            EXPECT_EQ(*p->dev.stream_mask, want_mask) << path;
            put_device(&p->dev);
        }

        // Module aliases: spaces become '_', both compatible strings in order; a buffer two bytes
        // short of the alias and its newline is refused.
        platform_device *a = of_find_device_by_node(t.node("/alias"));
        ASSERT_TRUE(a);
        std::string alias = "of:NaliasT(null)Cvorel,test_a_bCsecond";
        char buf[128];
        // As with snprintf, the returned length leaves out the terminator.
        EXPECT_EQ(of_modalias(a->dev.of_node, buf, sizeof buf), vorel::ssize_t(alias.size()));
        EXPECT_EQ(std::string(buf), alias);
        // The alias has 38 characters. A newline and a terminator make 40, the buffer size given
        // here, and the result is 39 because the terminator is not counted. The call with 38 below
        // has no room for those two and fails.
        EXPECT_EQ(of_device_modalias(&a->dev, buf, vorel::ssize_t(alias.size() + 2)), vorel::ssize_t(alias.size() + 1));
        EXPECT_EQ(std::string(buf), alias + "\n");
        EXPECT_EQ(of_device_modalias(&a->dev, buf, vorel::ssize_t(alias.size())), -ENOMEM);
        EXPECT_EQ(of_modalias(a->dev.of_node, buf, -1), -EINVAL);
        put_device(&a->dev);

        // Populating again creates nothing; depopulating lets a later walk make them again.
        EXPECT_EQ(of_platform_default_populate(t.root, nullptr, nullptr), 0);
        EXPECT_EQ(platform_names(), want);
        depopulate(t.root);
        EXPECT_TRUE(platform_names().empty());
        EXPECT_EQ(of_platform_default_populate(t.root, nullptr, nullptr), 0);
        EXPECT_EQ(platform_names(), want);
        depopulate(t.root);
    });
}

// Platform devices by hand.

namespace {

// Allocates and adds a device in one step; the caller ends its life with
// platform_device_unregister. EXPECT is used because ASSERT returns without a value and so does
// not compile in a function that returns a pointer.
platform_device *add_named(const char *name, int id)
{
    platform_device *p = platform_device_alloc(name, id);
    EXPECT_TRUE(p);
    EXPECT_EQ(platform_device_add(p), 0);
    return p;
}

// A driver together with what a test needs to know about it. pdrv_probe counts its calls in probes
// and returns result, so a test sets result before registering in order to choose how the probe
// ends.
struct pdrv {
    platform_driver drv;
    int probes = 0;
    int result = 0;
};
std::vector<pdrv *> drivers_seen;

int pdrv_probe(platform_device *pdev)
{
    // Steps back from the embedded drv to the pdrv around it. This holds only for a
    // platform_driver that is the drv member of a pdrv, so no other driver may use this probe
    // function.
    pdrv *d = container_of(to_platform_driver(pdev->dev.driver), pdrv, drv);
    d->probes++;
    return d->result;
}

} // namespace

TEST(platform_bus, names_from_base_name_and_instance_number)
{
    run([] {
        const struct {
            int id;
            const char *name;
        } cases[] = {{3, "serial.3"}, {PLATFORM_DEVID_NONE, "serial"}};
        for (auto &c : cases) {
            platform_device *p = add_named("serial", c.id);
            EXPECT_STREQ(dev_name(&p->dev), c.name);
            EXPECT_TRUE(in_sysfs(std::string("devices/platform/") + c.name));
            platform_device_unregister(p);
        }
        // Automatic numbers take the lowest free one. With 0 and 1 in use, removing
        // "serial.0.auto" frees 0, and the next device gets 0 again and not 2.
        platform_device *a = add_named("serial", PLATFORM_DEVID_AUTO);
        platform_device *b = add_named("serial", PLATFORM_DEVID_AUTO);
        EXPECT_STREQ(dev_name(&a->dev), "serial.0.auto");
        EXPECT_STREQ(dev_name(&b->dev), "serial.1.auto");
        platform_device_unregister(a);
        platform_device *c = add_named("serial", PLATFORM_DEVID_AUTO);
        EXPECT_STREQ(dev_name(&c->dev), "serial.0.auto");
        platform_device_unregister(b);
        platform_device_unregister(c);
    });
}

// The first half moves one device through an override that blocks it and back to normal matching;
// the second shows that a driver with an id table is not matched by its own name.
TEST(platform_bus, override_beats_compatible_and_name_and_id_tables_do_not_fall_back)
{
    run([] {
        small_tree t(rules_tree());
        static const of_device_id uart_ids[] = {{.compatible = "vorel,test-uart"}, {}};
        pdrv d;
        // The driver's name equals the device's and its table matches the node, so two ordinary
        // rules would bind it. That no probe follows is due to the override alone.
        d.drv = {.probe = pdrv_probe, .driver = {.name = "ovr", .of_match_table = uart_ids}};
        // Built by hand rather than with add_named, because the node has to be set between
        // allocation and adding for the device to be on the bus with it from the start.
        platform_device *p = platform_device_alloc("ovr", PLATFORM_DEVID_NONE);
        device_set_node(&p->dev, of_fwnode_handle(t.node("/bus@1000/serial@6400")));
        ASSERT_EQ(platform_device_add(p), 0);
        std::string path = "devices/platform/ovr";
        // A successful write returns the number of bytes consumed: five letters and the newline.
        EXPECT_EQ(write_file(path + "/driver_override", "other\n"), 6);
        ASSERT_EQ(platform_driver_register(&d.drv), 0);
        EXPECT_EQ(d.probes, 0);
        EXPECT_FALSE(in_sysfs(path + "/driver"));
        // A refused write changes nothing.
        EXPECT_EQ(write_file(path + "/driver_override", std::string(4095, 'x')), -EINVAL);
        std::string text;
        read_file(path + "/driver_override", &text);
        EXPECT_EQ(text, "other\n");
        // An empty override restores matching: the compatible string binds it.
        EXPECT_EQ(write_file(path + "/driver_override", "\n"), 1);
        // device_attach repeats the matching for a device already on the bus and returns 1 when a
        // driver was bound.
        EXPECT_EQ(device_attach(&p->dev), 1);
        EXPECT_EQ(d.probes, 1);
        EXPECT_TRUE(in_sysfs(path + "/driver"));
        // The driver lives on this lambda's stack, so it has to be unregistered before the lambda
        // ends.
        platform_driver_unregister(&d.drv);
        platform_device_unregister(p);

        // An id table that lacks the device's name: no bind even though the names agree.
        static const platform_device_id ids[] = {{"uart", 7}, {}};
        pdrv s;
        // The driver is called "serial" while its table lists only "uart". The table decides
        // alone: the "serial" device stays unbound and the "uart" device is probed, which makes
        // one probe in total.
        s.drv = {.probe = pdrv_probe, .driver = {.name = "serial"}, .id_table = ids};
        ASSERT_EQ(platform_driver_register(&s.drv), 0);
        platform_device *serial = add_named("serial", PLATFORM_DEVID_NONE);
        platform_device *uart = add_named("uart", PLATFORM_DEVID_NONE);
        EXPECT_FALSE(serial->dev.driver);
        EXPECT_EQ(uart->dev.driver, &s.drv.driver);
        ASSERT_TRUE(uart->id_entry);
        // id_entry points at the table entry that matched, which is how a probe function gets at
        // the entry's driver_data, here 7.
        EXPECT_EQ(uart->id_entry->driver_data, 7ul);
        EXPECT_EQ(s.probes, 1);
        platform_driver_unregister(&s.drv);
        platform_device_unregister(serial);
        platform_device_unregister(uart);
    });
}

// Tries three refused texts in two starting states, bound without an override and unbound because
// of one. After each attempt the stored pointer, the text read back, the binding and the outcome
// of a new match all have to be as before.
TEST(platform_bus, refused_override_writes_change_neither_the_override_nor_the_binding)
{
    run([] {
        pdrv d;
        d.drv = {.probe = pdrv_probe, .driver = {.name = "ovrdev"}};
        ASSERT_EQ(platform_driver_register(&d.drv), 0);
        const std::string path = "devices/platform/ovrdev/driver_override";
        // One byte too long, one too long that starts with the newline that alone would clear,
        // and a whole page.
        const std::string refused[] = {std::string(4095, 'x'), "\n" + std::string(4094, 'x'),
                                       std::string(4095, 'x') + "\n"};
        const struct {
            const char *set; // written before, or none
            const char *reads;
            bool bound;
        } states[] = {{nullptr, "(null)\n", true}, {"other\n", "other\n", false}};
        for (auto &st : states) {
            platform_device *p = add_named("ovrdev", PLATFORM_DEVID_NONE); // binds by name
            ASSERT_EQ(p->dev.driver, &d.drv.driver);
            if (st.set) {
                // The device was bound by name when it was added. It is released first because an
                // override governs later matching; device_attach then returns 0, as no driver is
                // called "other".
                device_release_driver(&p->dev);
                EXPECT_EQ(write_file(path, st.set), vorel::ssize_t(std::strlen(st.set)));
                EXPECT_EQ(device_attach(&p->dev), 0);
            }
            // The pointer is kept, not the text: a refused write must not even replace the stored
            // string by an equal copy. In the first state the pointer is null.
            const char *before = p->dev.driver_override.name;
            for (const std::string &text : refused) {
                EXPECT_EQ(write_file(path, text), -EINVAL) << text.size();
                EXPECT_EQ(p->dev.driver_override.name, before);
                std::string now;
                read_file(path, &now);
                EXPECT_EQ(now, st.reads);
                EXPECT_EQ(p->dev.driver == &d.drv.driver, st.bound);
                // Matching decides as it did before the write.
                device_release_driver(&p->dev);
                EXPECT_EQ(device_attach(&p->dev), st.bound ? 1 : 0);
            }
            // One byte shorter is accepted.
            std::string longest(4094, 'y');
            // 4094 characters, a newline and a terminator fill the 4096 bytes exactly, so this is
            // the longest text that is accepted.
            EXPECT_EQ(write_file(path, longest), 4094);
            std::string now;
            read_file(path, &now);
            EXPECT_EQ(now, longest + "\n");
            // Unregistering frees the name, so the next state starts with a new device of the same
            // name and no override.
            platform_device_unregister(p);
        }
        platform_driver_unregister(&d.drv);
    });
}

namespace {

// Buses whose "dma-ranges" are malformed or cannot be translated, each over one device:
// "short" holds less than one whole entry, "stray" one entry and a stray cell, and below
// "outer" (which passes bus addresses 0-0xffffff through) "far" maps to a parent address
// outside that window and "part" has one such entry after a good one.
std::vector<char> bad_dma_tree()
{
    blob_writer w;
    w.begin("");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    // Opens the bus node and leaves it open, so that the caller can add children and then call
    // end() itself. leaf below closes its own node.
    auto bus = [&](const char *name, std::initializer_list<uint32_t> dma) {
        w.begin(name);
        w.str("compatible", "simple-bus");
        w.u32("#address-cells", 1);
        w.u32("#size-cells", 1);
        w.raw("ranges", nullptr, 0);
        w.cells("dma-ranges", dma);
    };
    auto leaf = [&](const char *name, uint32_t at) {
        w.begin(name);
        w.str("compatible", "vorel,test-dmadev");
        w.cells("reg", {at, 0x10});
        w.end();
    };
    bus("short", {0, 0});
    leaf("d@100", 0x100);
    w.end();
    // Three cells make a whole entry, so the fourth, 0x5, belongs to none. The entry before it
    // stays usable and covers bus addresses 0 to 0xfffff.
    bus("stray", {0, 0, 0x100000, 0x5});
    leaf("d@200", 0x200);
    w.end();
    bus("outer", {0, 0, 0x1000000});
    {
        // Bus address 0x4000 maps to 0x20000000 on "outer", which passes on nothing above
        // 0xffffff, so the second step of the translation fails and the bus is left without a
        // usable range.
        bus("far", {0x4000, 0x20000000, 0x1000});
        leaf("d@300", 0x300);
        w.end();
        // The first entry, 0x100000 bytes from 0, translates through "outer"; the second points to
        // 0x20000000 and fails. The good entry must survive the bad one.
        bus("part", {0, 0, 0x100000, 0x10000000, 0x20000000, 0x1000});
        leaf("d@400", 0x400);
        w.end();
    }
    w.end();
    w.end();
    return w.finish();
}

// Counts log lines that contain the text, not occurrences: a line that has it twice adds 1, since
// each comparison yields 0 or 1.
int count_lines_with(const std::string &needle)
{
    int n = 0;
    for (const std::string &l : test_log::lines())
        n += l.find(needle) != std::string::npos;
    return n;
}

} // namespace

TEST(platform_populate, bad_dma_ranges_are_reported_and_leave_the_device_without_a_bus_map)
{
    run([] {
        small_tree t(bad_dma_tree());
        ASSERT_TRUE(t.root);
        ASSERT_EQ(of_platform_default_populate(t.root, nullptr, nullptr), 0);
        // An unusable "dma-ranges" is read only when a driver probes: every device is made
        // with its memory resource.
        const struct {
            const char *node;
            u32 base;
            int strict;     // of_dma_configure without forcing
            u64 mask;       // both masks after the probe
            u32 region_len; // the one bus region installed, or 0 for no map
            const char *msg;
        } cases[] = {
            {"/short/d@100", 0x100, -EINVAL, 0xffffffff, 0, nullptr},
            {"/stray/d@200", 0x200, 0, 0xfffff, 0x100000, nullptr},
            {"/outer/far/d@300", 0x300, -EINVAL, 0xffffffff, 0,
             "OF: translation of DMA address(4000) to CPU address failed node(/outer/far)\n"},
            {"/outer/part/d@400", 0x400, 0, 0xfffff, 0x100000,
             "OF: translation of DMA address(10000000) to CPU address failed node(/outer/part)\n"},
        };
        for (auto &c : cases) {
            platform_device *p = of_find_device_by_node(t.node(c.node));
            ASSERT_TRUE(p) << c.node;
            ASSERT_EQ(p->num_resources, 1u) << c.node;
            EXPECT_EQ(platform_get_resource(p, IORESOURCE_MEM, 0)->start, c.base) << c.node;
            put_device(&p->dev);
        }

        // The bus's DMA set-up forces DMA on: the probe goes ahead, and a bus without a usable
        // range leaves the 32-bit masks and installs no map.
        test_log::clear();
        static const of_device_id ids[] = {{.compatible = "vorel,test-dmadev"}, {}};
        pdrv d;
        d.drv = {.probe = pdrv_probe, .driver = {.name = "dmadev", .of_match_table = ids}};
        ASSERT_EQ(platform_driver_register(&d.drv), 0);
        // One probe for each of the four leaf devices, including the two whose bus has no usable
        // range.
        EXPECT_EQ(d.probes, 4);
        // Two failed translations, one in "far" and one in "part". "short" has no whole entry to
        // translate, and the entry in "stray" translates.
        EXPECT_EQ(count_lines_with("OF: translation of DMA address"), 2) << test_log::text();
        for (auto &c : cases)
            if (c.msg)
                EXPECT_EQ(count_lines_with(c.msg), 1) << c.node << "\n" << test_log::text();
        for (auto &c : cases) {
            platform_device *p = of_find_device_by_node(t.node(c.node));
            ASSERT_TRUE(p);
            device *dev = &p->dev;
            EXPECT_EQ(dev->driver, &d.drv.driver) << c.node;
            EXPECT_EQ(dev->coherent_mask, c.mask) << c.node;
            EXPECT_EQ(*dev->stream_mask, c.mask) << c.node;
            if (c.region_len) {
                ASSERT_TRUE(dev->bus_ranges) << c.node;
                EXPECT_EQ(dev->bus_ranges[0].cpu_base, 0u);
                EXPECT_EQ(dev->bus_ranges[0].bus_base, 0u);
                EXPECT_EQ(dev->bus_ranges[0].length, c.region_len);
                // The map ends with an entry of length 0, so this also shows that the failed
                // second entry of "part" was left out.
                EXPECT_EQ(dev->bus_ranges[1].length, 0u) << c.node;
                // Like a resource's end, the limit is the last address that can be reached, here
                // 0xfffff. Without a map it stays 0.
                EXPECT_EQ(dev->bus_limit, c.region_len - 1u);
            } else {
                EXPECT_FALSE(dev->bus_ranges) << c.node;
                EXPECT_EQ(dev->bus_limit, 0u) << c.node;
            }
            // Unforced, a device still without a map reads the ranges again: a bus whose ranges
            // all fail is an error.  Nothing changes either way.
            test_log::clear();
            EXPECT_EQ(of_dma_configure(dev, dev->of_node, false), c.strict) << c.node;
            // The right-hand side is 0 or 1. "far" has no map, so its ranges are read again and
            // the message returns once; "part" already has a map, so its bad entry is not looked
            // at again.
            EXPECT_EQ(count_lines_with("OF: translation of DMA address"), c.msg && !c.region_len) << c.node;
            EXPECT_EQ(dev->coherent_mask, c.mask) << c.node;
            EXPECT_EQ(*dev->stream_mask, c.mask) << c.node;
            EXPECT_EQ(!!dev->bus_ranges, c.region_len != 0) << c.node;
            put_device(dev);
        }
        platform_driver_unregister(&d.drv);
        depopulate(t.root);
    });
}

TEST(platform_bus, interrupt_lookups_count_and_refuse_zero)
{
    run([] {
        platform_device *p = platform_device_alloc("irqs", PLATFORM_DEVID_NONE);
        // An interrupt resource holds a single number, so start and end are equal.
        const resource res[] = {
            {.start = 5, .end = 5, .name = "rx", .flags = IORESOURCE_IRQ},
            {.start = 6, .end = 6, .name = "tx", .flags = IORESOURCE_IRQ},
        };
        ASSERT_EQ(platform_device_add_resources(p, res, 2), 0);
        ASSERT_EQ(platform_device_add(p), 0);
        EXPECT_EQ(platform_irq_count(p), 2);
        // The index counts from 0, so 1 is "tx" with interrupt 6. Index 2 below is past the last
        // one and gives -ENXIO, as an unknown name does.
        EXPECT_EQ(platform_get_irq(p, 1), 6);
        EXPECT_EQ(platform_get_irq_byname(p, "rx"), 5);
        EXPECT_EQ(platform_get_irq_optional(p, 2), -ENXIO);
        EXPECT_EQ(platform_get_irq_byname_optional(p, "none"), -ENXIO);
        platform_device_unregister(p);

        p = platform_device_alloc("irq0", PLATFORM_DEVID_NONE);
        const resource zero[] = {{.start = 0, .end = 0, .name = "z", .flags = IORESOURCE_IRQ}};
        ASSERT_EQ(platform_device_add_resources(p, zero, 1), 0);
        ASSERT_EQ(platform_device_add(p), 0);
        for (int byname = 0; byname < 2; byname++) {
            // A new capture in each round makes the count and the text belong to one look-up: both
            // the one by index and the one by name have to warn exactly once.
            warn_capture w;
            int r = byname ? platform_get_irq_byname_optional(p, "z") : platform_get_irq_optional(p, 0);
            EXPECT_EQ(r, -EINVAL);
            EXPECT_EQ(w.traps, 1);
            EXPECT_EQ(w.take(), "0 is an invalid IRQ number\n");
        }
        platform_device_unregister(p);
    });
}

// The second device asks for two windows, of which only the latter overlaps the first device's.
// The add therefore fails after one claim has succeeded, and that claim has to be undone.
TEST(platform_bus, resources_that_conflict_are_refused_and_released)
{
    run([] {
        const resource win[] = {{.start = 0x7f000000, .end = 0x7f0000ff, .flags = IORESOURCE_MEM}};
        platform_device *a = platform_device_alloc("win", 0);
        ASSERT_EQ(platform_device_add_resources(a, win, 1), 0);
        ASSERT_EQ(platform_device_add(a), 0);
        // The resource was given no name and takes the device's when it is added.
        EXPECT_STREQ(a->resource_[0].name, "win.0");
        // 0x7f001000 to 0x7f0010ff is free. 0x7f000080 to 0x7f00017f overlaps the window of
        // "win.0" from 0x7f000080 to 0x7f0000ff, so the conflict arises at index 1, as the log
        // line below says.
        const resource both[] = {{.start = 0x7f001000, .end = 0x7f0010ff, .flags = IORESOURCE_MEM},
                                 {.start = 0x7f000080, .end = 0x7f00017f, .flags = IORESOURCE_MEM}};
        platform_device *b = platform_device_alloc("win", 1);
        ASSERT_EQ(platform_device_add_resources(b, both, 2), 0);
        test_log::clear();
        EXPECT_EQ(platform_device_add(b), -EBUSY);
        EXPECT_NE(test_log::text().find("failed to claim resource 1: [mem 0x7f000080-0x7f00017f]"), std::string::npos)
            << test_log::text();
        // A claimed resource has a parent in the resource tree. A null parent on the first, valid
        // window shows that its claim was given back.
        EXPECT_FALSE(b->resource_[0].parent);
        EXPECT_FALSE(in_sysfs("devices/platform/win.1"));
        // The add failed, so there is nothing to unregister; put drops the reference from the
        // allocation. The first device was added and needs the full unregister.
        platform_device_put(b);
        platform_device_unregister(a);
    });
}

TEST(platform_bus, deferral_refusing_and_probe_once_drivers)
{
    run([] {
        pdrv d;
        d.result = -EPROBE_DEFER;
        // With prevent_deferred_probe set, the -EPROBE_DEFER that pdrv_probe returns has to count
        // as a final failure.
        d.drv = {.probe = pdrv_probe, .driver = {.name = "nodefer"}, .prevent_deferred_probe = true};
        ASSERT_EQ(platform_driver_register(&d.drv), 0);
        test_log::clear();
        platform_device *p = add_named("nodefer", PLATFORM_DEVID_NONE);
        EXPECT_EQ(d.probes, 1);
        EXPECT_FALSE(p->dev.driver);
        EXPECT_NE(test_log::text().find("nodefer: probe deferral not supported\n"), std::string::npos)
            << test_log::text();
        // This would retry a deferred device, and waiting lets such a retry finish before the
        // count is read. The count staying at 1 shows that the device was not queued.
        driver_deferred_probe_trigger();
        wait_for_device_probe();
        EXPECT_EQ(d.probes, 1);
        platform_driver_unregister(&d.drv);
        platform_device_unregister(p);

        pdrv once;
        once.drv = {.driver = {.name = "lonely"}};
        // The probe function is passed as an argument instead of being set in the driver. No
        // device is called "lonely", so the call fails and takes the driver off the bus again,
        // which is why no unregister follows.
        EXPECT_EQ(platform_driver_probe(&once.drv, pdrv_probe), -ENODEV);
        EXPECT_FALSE(in_sysfs("bus/platform/drivers/lonely"));
        EXPECT_EQ(once.probes, 0);
    });
}

// Three nodes try the driver: "plain" has the generic string alone and binds, "specific" names
// another bus first and is left alone, and "pm" binds and gets its child populated.
TEST(platform_bus, the_simple_bus_driver_yields_to_a_more_specific_first_compatible)
{
    run([] {
        blob_writer w;
        w.begin("");
        w.u32("#address-cells", 1);
        w.u32("#size-cells", 1);
        w.begin("plain");
        w.str("compatible", "simple-bus");
        w.end();
        w.begin("specific");
        w.strs("compatible", {"vorel,special-bus", "simple-bus"});
        w.end();
        w.begin("pm");
        w.str("compatible", "simple-pm-bus");
        w.u32("#address-cells", 1);
        w.u32("#size-cells", 1);
        w.raw("ranges", nullptr, 0);
        w.begin("leaf@40");
        w.str("compatible", "vorel,leaf");
        w.cells("reg", {0x40, 4});
        w.end();
        w.end();
        w.end();
        small_tree t(w.finish());
        // Registered first, so that the populate walk's devices are probed as they appear; the
        // walk's own table names no bus, so "pm"'s child comes from the driver alone.
        ASSERT_EQ(simple_pm_bus_driver_init(), 0);
        ASSERT_EQ(of_platform_populate(t.root, nullptr, nullptr, nullptr), 0);
        platform_device *plain = of_find_device_by_node(t.node("/plain"));
        platform_device *specific = of_find_device_by_node(t.node("/specific"));
        ASSERT_TRUE(plain && specific);
        EXPECT_EQ(plain->dev.driver, &simple_pm_bus_driver.driver);
        EXPECT_FALSE(specific->dev.driver);
        // The empty "ranges" makes address 0x40 translatable, so the child is named by its
        // address.
        EXPECT_TRUE(in_sysfs("devices/platform/pm/40.leaf"));
        put_device(&plain->dev);
        put_device(&specific->dev);
        platform_driver_unregister(&simple_pm_bus_driver);
        depopulate(t.root);
    });
}

TEST(driver_init, start_up_builds_the_roots_the_platform_bus_and_the_system_subsystems)
{
    run([] {
        for (const char *path : {"devices", "devices/system", "devices/platform", "devices/system/cpu",
                                 "devices/system/container", "dev/block", "dev/char", "bus/platform",
                                 "bus/cpu", "bus/container", "class", "firmware", "kernel/software_nodes"})
            EXPECT_TRUE(in_sysfs(path)) << path;
        // The platform root device is no platform device: the bus lists nothing yet.
        EXPECT_TRUE(platform_names().empty());
    });
}

TEST(firmware_fdt, the_blob_is_published_unless_its_checksum_changed)
{
    run([] {
        ASSERT_TRUE(boot_fdt);
        u32 size = fdt_total_size(boot_fdt);
        // The hosted boot hands the blob over without the early checks that record its checksum.
        if (!boot_fdt_crc)
            boot_fdt_crc = of_fdt_crc(boot_fdt);
        // A changed blob: the warning and no file.
        boot_fdt_crc ^= 1;
        test_log::clear();
        // A checksum that does not match is not an error of the init call: it still returns 0, and
        // the warning and the missing file are the only signs.
        EXPECT_EQ(of_fdt_raw_init(), 0);
        EXPECT_EQ(test_log::text(), KERN_WARNING "OF: fdt: not creating '/sys/firmware/fdt': CRC check failed\n");
        EXPECT_FALSE(in_sysfs("firmware/fdt"));
        // The same exclusive-or a second time restores the recorded value. The blob itself was not
        // touched, so the next call publishes it.
        boot_fdt_crc ^= 1;

        EXPECT_EQ(of_fdt_raw_init(), 0);
        // The walk returns the node with a reference held, which kernfs_put gives back.
        kernfs_node *kn = kernfs_walk_and_get_ns(sysfs_root_kn, "firmware/fdt", nullptr);
        ASSERT_TRUE(kn);
        // Readable by the owner only, and writable by nobody.
        EXPECT_EQ(kn->mode & 0777, 0400);
        kernfs_put(kn);
        std::string text;
        ASSERT_EQ(read_file("firmware/fdt", &text), vorel::ssize_t(size));
        // The size is passed explicitly because the blob contains zero bytes, at which a plain C
        // string would end.
        EXPECT_EQ(text, std::string(static_cast<const char *>(boot_fdt), size));
    });
}

namespace {

// Records the calls of the two region callbacks below in order. The test clears it between steps,
// so that each comparison covers one step.
std::vector<std::string> rmem_calls;
int rmem_device_init(reserved_mem *rmem, device *dev)
{
    rmem_calls.push_back(std::string("init ") + rmem->name + " " + dev_name(dev));
    return 0;
}
void rmem_device_release(reserved_mem *rmem, device *dev)
{
    rmem_calls.push_back(std::string("release ") + rmem->name + " " + dev_name(dev));
}
const reserved_mem_ops test_region_type = {.device_init = rmem_device_init, .device_release = rmem_device_release};

} // namespace

TEST(reserved_memory, devices_get_regions_by_index_and_name_and_give_them_back)
{
    run([] {
        blob_writer w;
        w.begin("");
        w.u32("#address-cells", 1);
        w.u32("#size-cells", 1);
        w.begin("reserved-memory");
        w.u32("#address-cells", 1);
        w.u32("#size-cells", 1);
        w.raw("ranges", nullptr, 0);
        w.begin("pool@1000000");
        w.cells("reg", {0x1000000, 0x100000});
        w.u32("phandle", 1);
        w.end();
        w.begin("off@1200000");
        w.cells("reg", {0x1200000, 0x100000});
        w.str("status", "disabled");
        w.u32("phandle", 2);
        w.end();
        w.begin("untyped@1400000");
        w.cells("reg", {0x1400000, 0x100000});
        w.u32("phandle", 3);
        w.end();
        w.end();
        w.begin("user");
        // Entry i of this list goes with name i below: "main" is phandle 1, "off" 2 and "untyped"
        // 3. No node has phandle 77, which makes "dangling" the entry whose target is missing.
        w.cells("memory-region", {1, 2, 3, 77});
        w.strs("memory-region-names", {"main", "off", "untyped", "dangling"});
        w.end();
        w.end();
        small_tree t(w.finish());
        // Phandles are resolved from the global root, so the test's tree takes its place for the
        // duration of the test; the saved root is put back at the end.
        device_node *saved_root = of_root;
        of_root = t.root;
        // The region records the early scan would have made; only the first has a type.
        int saved_count = reserved_mem_count;
        // The records go after those already in the global table. Putting the saved count back
        // later drops them without touching the earlier ones.
        reserved_mem_table[reserved_mem_count++] = {"pool@1000000", &test_region_type, 0x1000000, 0x100000, nullptr};
        reserved_mem_table[reserved_mem_count++] = {"untyped@1400000", nullptr, 0x1400000, 0x100000, nullptr};

        device *dev = new_device("rmem0");
        ASSERT_EQ(device_add(dev), 0);
        device_node *user = t.node("/user");
        test_log::clear();
        EXPECT_EQ(of_reserved_mem_device_init_by_idx(dev, user, 0), 0);
        EXPECT_NE(test_log::text().find("rmem0: assigned reserved memory node pool@1000000\n"), std::string::npos)
            << test_log::text();
        // The same region as index 0, now found by name. It is assigned a second time, which is
        // why two init calls are expected and the single release below makes two release calls.
        EXPECT_EQ(of_reserved_mem_device_init_by_name(dev, user, "main"), 0);
        // A disabled target: success, nothing assigned.
        EXPECT_EQ(of_reserved_mem_device_init_by_name(dev, user, "off"), 0);
        // A region without a type, a dangling phandle, an unknown name, no node.
        EXPECT_EQ(of_reserved_mem_device_init_by_name(dev, user, "untyped"), -EINVAL);
        EXPECT_EQ(of_reserved_mem_device_init_by_idx(dev, user, 3), -ENODEV);
        EXPECT_EQ(of_reserved_mem_device_init_by_name(dev, user, "nothing"), -ENODEV);
        EXPECT_EQ(of_reserved_mem_device_init_by_idx(dev, nullptr, 0), -EINVAL);
        EXPECT_EQ(rmem_calls, (std::vector<std::string>{"init pool@1000000 rmem0", "init pool@1000000 rmem0"}));
        rmem_calls.clear();
        of_reserved_mem_device_release(dev);
        EXPECT_EQ(rmem_calls,
                  (std::vector<std::string>{"release pool@1000000 rmem0", "release pool@1000000 rmem0"}));
        rmem_calls.clear();
        // The first release emptied the device's assignments, so a repeated one finds nothing and
        // makes no callback.
        of_reserved_mem_device_release(dev);
        EXPECT_TRUE(rmem_calls.empty());
        device_unregister(dev);

        reserved_mem_count = saved_count;
        // Phandle look-ups are cached. The entries for this tree's phandles, 1 to 3, have to go
        // before its nodes do, or later look-ups of those numbers could return them.
        for (u32 ph = 1; ph < 8; ph++)
            __of_phandle_cache_inv_entry(ph);
        of_root = saved_root;
    });
}

namespace {

// A driver of "vorel,synced" nodes that notes its probes and sync_state calls.
int synced_probe(platform_device *pdev) { return log_event("probe " + std::string(dev_name(&pdev->dev))), 0; }
// Together with the probe function above, this writes to the shared event list, so the order of
// probes and sync_state calls can be compared as one sequence.
void synced_sync_state(device *dev) { log_event("sync_state " + std::string(dev_name(dev))); }
const of_device_id synced_ids[] = {{.compatible = "vorel,synced"}, {}};
platform_driver synced_driver = {
    .probe = synced_probe,
    .driver = {.name = "synced", .of_match_table = synced_ids, .sync_state = synced_sync_state},
};

// Two sibling devices are the least that can show the rule: with one alone, a sync_state call
// straight after its probe would look the same as one at the end of the walk.
std::vector<char> synced_tree()
{
    blob_writer w;
    w.begin("");
    w.u32("#address-cells", 1);
    w.u32("#size-cells", 1);
    for (const char *n : {"a", "b"}) {
        w.begin(n);
        w.str("compatible", "vorel,synced");
        w.end();
    }
    w.end();
    return w.finish();
}

} // namespace

TEST(platform_populate, sync_state_waits_for_the_whole_walk_and_the_boot_pass_for_late_init)
{
    run([] {
        // The boot's own pause is over, as after late init.
        sync_state_resume_initcall();
        ASSERT_EQ(platform_driver_register(&synced_driver), 0);
        small_tree t(synced_tree());
        // Both devices bind during the walk; neither gets sync_state before the walk ends.
        ASSERT_EQ(of_platform_populate(t.root, nullptr, nullptr, nullptr), 0);
        // Without the pause during the walk, "sync_state a" would come before "probe b".
        EXPECT_EQ(events, (std::vector<std::string>{"probe a", "probe b", "sync_state a", "sync_state b"}));
        depopulate(t.root);
        events.clear();

        // The boot pass pauses until of_platform_sync_state_init: a device bound in between
        // waits for it.
        ASSERT_EQ(of_platform_default_populate_init(), 0);
        // This walk pauses and resumes as well, but inside the pause of the boot pass: the count
        // goes from 1 to 2 and back to 1, so both devices stay without their call.
        ASSERT_EQ(of_platform_populate(t.root, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(events, (std::vector<std::string>{"probe a", "probe b"}));
        ASSERT_EQ(of_platform_sync_state_init(), 0);
        EXPECT_EQ(events, (std::vector<std::string>{"probe a", "probe b", "sync_state a", "sync_state b"}));
        depopulate(t.root);
        platform_driver_unregister(&synced_driver);
        // Back to the boot's count for tests that share this process.
        device_links_supplier_sync_state_pause();
        test_log::clear();
    });
}
