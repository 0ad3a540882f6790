// The power-supply class on the booted kernel with the driver core and workqueues: supplies of
// a test driver whose property values and errors come from a table, registration with
// supplies named by "power-supplies" references on device-tree fixtures built with libfdt,
// extensions, the system-supplied rules, battery data from "simple-battery" nodes and the
// table lookups, the sysfs attributes (texts, list forms, writes) and uevents read through
// sysfs, and the LED triggers with test LEDs attached.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/base/driver_core_env.h"

#include <tests/shared/fdt_writer.h>

#include <vorel/delay.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/leds.h>
#include <vorel/of.h>
#include <vorel/of_fdt.h>
#include <vorel/power_supply.h>
#include <vorel/workqueue.h>

using namespace vorel;
using namespace dcore_test;

namespace {

// A supply of the test driver: values and errors per property, and which ones are writable.
struct test_supply {
    // The description is handed to the core by address in reg(), and the core keeps using it, so a
    // test_supply must stay in place from reg() to unreg(). Tests that need masks such as
    // usb_types set them here between construction and registration.
    power_supply_desc desc = {};
    // Backs desc.properties, which is a raw pointer into this vector's buffer. Adding or removing
    // elements after construction would leave that pointer and num_properties out of step.
    std::vector<power_supply_property> props;
    // Keyed by property number. A property that no test has filled in reads as 0, because the read
    // goes through operator[], which inserts a zero entry.
    std::map<int, int> values;
    // An entry here wins over an entry in values for the same property, so a test can make one
    // property fail while the rest keep answering.
    std::map<int, int> errors;
    std::set<int> writable;
    int externals = 0; // external_power_changed calls
    // Null until reg() succeeds and again after unreg(); a failed registration leaves it as it
    // was.
    power_supply *psy = nullptr;

    // The callbacks are lambdas without captures, so they convert to the plain function pointers
    // of the description. They find their test_supply through the driver data, which reg() sets to
    // this. The name is stored as a pointer, so the text must outlive the supply.
    test_supply(const char *name, power_supply_type type, std::vector<power_supply_property> p)
        : props(std::move(p))
    {
        desc.name = name;
        desc.type = type;
        desc.properties = props.data();
        desc.num_properties = props.size();
        desc.get_property = [](power_supply *psy, power_supply_property psp, power_supply_value *val) {
            auto *t = static_cast<test_supply *>(power_supply_get_drvdata(psy));
            if (t->errors.count(psp))
                return t->errors[psp];
            // Numbers only: the text values of a property are made from this integer by the sysfs
            // code, so a status is stored here as its enum value.
            val->intval = t->values[psp];
            return 0;
        };
        desc.set_property = [](power_supply *psy, power_supply_property psp, const power_supply_value *val) {
            // A write goes straight into the table that get_property reads, so a test can check it
            // either in values or by reading the attribute back. An entry in errors is not touched
            // and would still win on the next read.
            auto *t = static_cast<test_supply *>(power_supply_get_drvdata(psy));
            t->values[psp] = val->intval;
            return 0;
        };
        desc.property_is_writeable = [](power_supply *psy, power_supply_property psp) {
            // A set holds a key once at most, so count() gives 0 or 1, which serves as the yes or
            // no answer.
            return int(static_cast<test_supply *>(power_supply_get_drvdata(psy))->writable.count(psp));
        };
        desc.external_power_changed = [](power_supply *psy) {
            static_cast<test_supply *>(power_supply_get_drvdata(psy))->externals++;
        };
    }
    // Registers with this object as driver data and returns the result unchanged, error pointer
    // included, so that callers can compare it with ERR_PTR(-EPROBE_DEFER) and the like. After a
    // failure it may be called again, which the reference test does while its suppliers are still
    // coming up.
    power_supply *reg(device *parent, fwnode_handle *fw = nullptr, char **supplied_to = nullptr, size_t n = 0)
    {
        power_supply_config cfg = {};
        cfg.drv_data = this;
        cfg.fwnode = fw;
        cfg.supplied_to = supplied_to;
        cfg.num_supplicants = n;
        power_supply *p = power_supply_register(parent, &desc, &cfg);
        if (!IS_ERR(p))
            psy = p;
        return p;
    }
    void unreg()
    {
        // A failed or repeated registration attempt may leave nothing to remove, so the pointer is
        // tested first. Clearing it afterwards makes a second unreg() do nothing.
        if (psy)
            power_supply_unregister(psy);
        psy = nullptr;
    }
};

// Created and removed by run_psy() for one body at a time; it is the parent of the test supplies
// and gives the path that cls() builds.
device *parent_dev;

// The change and deferred work of every supply done.
void settle()
{
    // Flushing waits for work that is already queued, not for delayed work whose timer is still
    // running, so the sleep comes first to let short timers expire. system_wq is flushed last, so
    // that work put there by items of the first queue is waited for too; the test LEDs use that
    // queue.
    msleep(30);
    flush_workqueue(system_power_efficient_wq);
    flush_workqueue(system_wq);
}

// Runs the body with a fresh parent device and puts the shared state back afterwards. A fatal
// assertion inside the body returns from the body alone, so the clean-up below it still takes
// place.
void run_psy(std::function<void()> body)
{
    run([&] {
        // The class outlives a single run, so it is set up by the first run that finds it missing
        // and reused by later ones.
        if (!class_is_registered(&power_supply_class))
            ASSERT_EQ(power_supply_class_init(), 0);
        // tree::load() overwrites of_root, and the tree belongs to the body, so the previous root
        // has to be put back once the body has returned.
        device_node *saved_root = of_root;
        parent_dev = new_device("psyparent", nullptr);
        ASSERT_EQ(device_add(parent_dev), 0);
        // Creating the parent may log something; clearing here lets the body compare the log with
        // exact texts.
        test_log::clear();
        body();
        // Work raised by the body's last steps has to finish while the parent device still exists.
        settle();
        device_unregister(parent_dev);
        // The fixtures reuse small phandles, such as 7 for each battery node, and a cached entry
        // would lead the next run to a node of the tree that is gone. Phandles in fixtures must
        // therefore stay in the range 1 to 63.
        for (u32 ph = 1; ph < 64; ph++)
            __of_phandle_cache_inv_entry(ph);
        of_root = saved_root;
    });
}

// A supply's directory below its parent (the class directory holds links to them).
std::string cls(const std::string &rest) { return "devices/psyparent/power_supply/" + rest; }

// Folds the outcome into one string so that a single comparison covers both cases: a failed read
// with -EIO gives "error -5", a good one gives the file's text with its newline.
std::string read_attr(const std::string &path)
{
    std::string s;
    vorel::ssize_t n = read_file(cls(path), &s);
    return n < 0 ? "error " + std::to_string(n) : s;
}

bool log_has(const std::string &text) { return test_log::text().find(text) != std::string::npos; }

// A tree with the root's cell counts; nodes go in between and load() makes it of_root.
struct tree : fdt_test::blob_writer {
    // Held as a member so that the bytes stay in place for as long as the fixture does, and not
    // just during load().
    std::vector<char> blob;
    // Leaves the root node open. Nodes added by the test become its children as long as their
    // begin() and end() calls balance, since the end() in load() is the one that closes the root.
    tree()
    {
        begin("");
        u32("#address-cells", 1);
        u32("#size-cells", 0);
    }
    void load()
    {
        end();
        blob = finish();
        // The unflattening writes its result through this pointer, so it starts from null and not
        // from the root that was in use before. run_psy() holds the old value.
        of_root = nullptr;
        ASSERT_TRUE(__unflatten_device_tree(blob.data(), nullptr, &of_root, fdt_test::test_alloc, false));
    }
};

fwnode_handle *node(const char *path)
{
    device_node *np = of_find_node_by_path(path);
    // A non-fatal check, because the fatal gtest assertions can't be used in a function that
    // returns a value.
    EXPECT_NE(np, nullptr) << path;
    return of_fwnode_handle(np);
}

// Tests depend on what is left out as well as on what is listed: CYCLE_COUNT is free for an
// extension, and the missing HEALTH, ONLINE and MODEL_NAME must have no attribute.
const std::vector<power_supply_property> battery_props = {
    POWER_SUPPLY_PROP_STATUS, POWER_SUPPLY_PROP_CHARGE_TYPE, POWER_SUPPLY_PROP_PRESENT,
    POWER_SUPPLY_PROP_VOLTAGE_NOW, POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT, POWER_SUPPLY_PROP_CAPACITY,
    POWER_SUPPLY_PROP_TEMP};

} // namespace

// ---- the core ----

TEST(psy_core, extensions_refuse_owned_properties_and_second_names)
{
    run_psy([] {
        test_supply bat("pbat", POWER_SUPPLY_TYPE_BATTERY, battery_props);
        ASSERT_FALSE(IS_ERR(bat.reg(parent_dev)));
        // CAPACITY is in battery_props, so the driver already owns it and an extension may not
        // claim it.
        static const power_supply_property owned[] = {POWER_SUPPLY_PROP_CAPACITY};
        static const power_supply_property extra[] = {POWER_SUPPLY_PROP_CYCLE_COUNT};
        // The data pointer given at registration comes back here, so the value read is whatever
        // the test's cycles variable holds, 321.
        auto get = [](power_supply *, const power_supply_ext *, void *data, power_supply_property,
                      power_supply_value *val) {
            val->intval = *static_cast<int *>(data);
            return 0;
        };
        power_supply_ext clash = {.name = "clash", .properties = owned, .num_properties = 1, .get_property = get};
        power_supply_ext ext = {.name = "cycles", .properties = extra, .num_properties = 1, .get_property = get};
        // A separate object with the name and property of ext. It is refused while ext is
        // registered.
        power_supply_ext same = {.name = "cycles", .properties = extra, .num_properties = 1, .get_property = get};
        int cycles = 321;
        EXPECT_EQ(power_supply_register_extension(bat.psy, &clash, parent_dev, &cycles), -EEXIST);
        // Checked before ext is registered, so that the attribute's later appearance can be put
        // down to ext.
        EXPECT_FALSE(in_sysfs(cls("pbat/cycle_count")));
        ASSERT_EQ(power_supply_register_extension(bat.psy, &ext, parent_dev, &cycles), 0);
        EXPECT_EQ(power_supply_register_extension(bat.psy, &same, parent_dev, &cycles), -EEXIST);
        EXPECT_EQ(power_supply_register_extension(bat.psy, nullptr, parent_dev, &cycles), -EINVAL);
        settle();
        // The extension answers, its attribute appears, and its link points at its device.
        power_supply_value v = {};
        EXPECT_EQ(power_supply_get_property(bat.psy, POWER_SUPPLY_PROP_CYCLE_COUNT, &v), 0);
        EXPECT_EQ(v.intval, 321);
        // The direct form asks the driver and passes over extensions, so the property that was
        // just read through the extension is unknown to it.
        EXPECT_EQ(power_supply_get_property_direct(bat.psy, POWER_SUPPLY_PROP_CYCLE_COUNT, &v), -EINVAL);
        EXPECT_EQ(read_attr("pbat/cycle_count"), "321\n");
        EXPECT_EQ(link_target(cls("pbat/extensions/cycles")), "psyparent");
        // Writes to a property of an extension without a write operation.
        v.intval = 1;
        EXPECT_EQ(power_supply_set_property(bat.psy, POWER_SUPPLY_PROP_CYCLE_COUNT, &v), -ENODEV);
        // ext and cycles live on this stack frame, so the extension has to come off before they go
        // out of scope. The attribute and the link must go with it while the supply itself stays
        // registered.
        power_supply_unregister_extension(bat.psy, &ext);
        settle();
        EXPECT_FALSE(in_sysfs(cls("pbat/cycle_count")));
        EXPECT_FALSE(in_sysfs(cls("pbat/extensions/cycles")));
        bat.unreg();
    });
}

TEST(psy_core, system_supplied_rules)
{
    run_psy([] {
        // With nothing registered the system is taken to run from an outside source, so the answer
        // is 1. The check needs a system with no other supplies on it.
        EXPECT_EQ(power_supply_is_system_supplied(), 1) << "no supplies";
        test_supply dev_bat("devbat", POWER_SUPPLY_TYPE_BATTERY, {POWER_SUPPLY_PROP_SCOPE, POWER_SUPPLY_PROP_STATUS});
        // Marks the battery as belonging to a peripheral. Such a supply is left out of the count,
        // so the answer stays as if there were none.
        dev_bat.values[POWER_SUPPLY_PROP_SCOPE] = POWER_SUPPLY_SCOPE_DEVICE;
        ASSERT_FALSE(IS_ERR(dev_bat.reg(parent_dev)));
        EXPECT_EQ(power_supply_is_system_supplied(), 1) << "only a device's own battery";
        test_supply bat("sysbat", POWER_SUPPLY_TYPE_BATTERY, {POWER_SUPPLY_PROP_STATUS, POWER_SUPPLY_PROP_ONLINE});
        bat.values[POWER_SUPPLY_PROP_ONLINE] = 1; // a battery's ONLINE does not count
        ASSERT_FALSE(IS_ERR(bat.reg(parent_dev)));
        // The first supply that counts for the system turns the answer to 0: there is now a
        // battery and no source that is online.
        EXPECT_EQ(power_supply_is_system_supplied(), 0);
        test_supply ac("sysac", POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE});
        ASSERT_FALSE(IS_ERR(ac.reg(parent_dev)));
        // The mains supply is present but its ONLINE has not been filled in and reads 0, so being
        // registered is not enough.
        EXPECT_EQ(power_supply_is_system_supplied(), 0);
        // Changing the table is sufficient, with no power_supply_changed(), because the query
        // reads the property from the driver at the time of the call.
        ac.values[POWER_SUPPLY_PROP_ONLINE] = 1;
        EXPECT_EQ(power_supply_is_system_supplied(), 1);
        ac.unreg();
        bat.unreg();
        dev_bat.unreg();
        EXPECT_EQ(power_supply_is_system_supplied(), 1);
    });
}

TEST(psy_core, power_supplies_references_resolve_in_reference_order)
{
    run_psy([] {
        tree t;
        t.begin("ac1");
        t.u32("phandle", 1);
        t.end();
        t.begin("ac2");
        t.u32("phandle", 2);
        t.end();
        t.begin("bat");
        // The cells are phandles: 1 is ac1 and 2 is ac2. Their order here is what supplied_from
        // must follow.
        t.cells("power-supplies", {1, 2});
        t.end();
        t.load();
        test_supply ac1("ac1", POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE});
        test_supply ac2("ac2", POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE});
        test_supply bat("refbat", POWER_SUPPLY_TYPE_BATTERY, battery_props);
        // A supplier that is not registered yet: the registration waits.
        EXPECT_EQ(bat.reg(parent_dev, node("/bat")), ERR_PTR(-EPROBE_DEFER));
        // A deferred registration must leave nothing behind, since the same object is registered
        // again below.
        EXPECT_FALSE(in_sysfs(cls("refbat")));
        ASSERT_FALSE(IS_ERR(ac2.reg(parent_dev, node("/ac2"))));
        // One supplier out of two is still too few. ac2 is registered ahead of ac1 on purpose, so
        // that registration order and reference order differ and the supplied_from checks can tell
        // them apart.
        EXPECT_EQ(bat.reg(parent_dev, node("/bat")), ERR_PTR(-EPROBE_DEFER));
        ASSERT_FALSE(IS_ERR(ac1.reg(parent_dev, node("/ac1"))));
        ASSERT_FALSE(IS_ERR(bat.reg(parent_dev, node("/bat"))));
        ASSERT_EQ(bat.psy->num_supplies, 2u);
        EXPECT_STREQ(bat.psy->supplied_from[0], "ac1");
        EXPECT_STREQ(bat.psy->supplied_from[1], "ac2");
        // The answer is the OR of the suppliers' ONLINE values: with 0 and 1 the second supplier
        // alone makes it 1.
        struct {
            int on1, on2, expect;
        } cases[] = {{0, 0, 0}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}};
        for (auto &c : cases) {
            ac1.values[POWER_SUPPLY_PROP_ONLINE] = c.on1;
            ac2.values[POWER_SUPPLY_PROP_ONLINE] = c.on2;
            EXPECT_EQ(power_supply_am_i_supplied(bat.psy), c.expect) << c.on1 << c.on2;
        }
        EXPECT_EQ(power_supply_am_i_supplied(ac1.psy), -ENODEV) << "nothing feeds a mains supply";
        // A change of a supplier reaches the supply it feeds.
        settle();
        // The count is taken after settle(), so that the deferred first changes of the three
        // supplies are already in it and the explicit change below adds exactly one.
        int before = bat.externals;
        power_supply_changed(ac2.psy);
        settle();
        EXPECT_EQ(bat.externals, before + 1);
        power_supply_value v;
        // Both suppliers offer ONLINE, so the question can be answered; neither has CAPACITY, so
        // the next one ends in -ENODEV although the battery itself has that property.
        EXPECT_EQ(power_supply_get_property_from_supplier(bat.psy, POWER_SUPPLY_PROP_ONLINE, &v), 0);
        EXPECT_EQ(power_supply_get_property_from_supplier(bat.psy, POWER_SUPPLY_PROP_CAPACITY, &v), -ENODEV);
        bat.unreg();
        ac1.unreg();
        ac2.unreg();
    });
}

TEST(psy_core, supplied_to_names_lookups_and_removal)
{
    run_psy([] {
        // Writable arrays, because supplied_to is a char ** and a string literal would not convert
        // to it.
        static char bat_name[] = "namebat";
        static char *to[] = {bat_name};
        test_supply ac("nameac", POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE});
        test_supply bat(bat_name, POWER_SUPPLY_TYPE_BATTERY, battery_props);
        ac.values[POWER_SUPPLY_PROP_ONLINE] = 1;
        // The link goes by name and without a device tree: the supplier names a battery that does
        // not exist yet, and the relation holds once the battery is registered under that name.
        ASSERT_FALSE(IS_ERR(ac.reg(parent_dev, nullptr, to, 1)));
        ASSERT_FALSE(IS_ERR(bat.reg(parent_dev)));
        EXPECT_EQ(power_supply_am_i_supplied(bat.psy), 1);
        EXPECT_EQ(link_target("class/power_supply/namebat"), "namebat");
        // The wake marks: set by the plain form, not by the no-wakeup form or configuration.
        EXPECT_TRUE(device_may_wakeup(&bat.psy->dev));
        test_supply quiet("quietac", POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE});
        power_supply_config cfg = {};
        // Filled in by hand since reg() has no way to ask for no wakeup. The driver data is still
        // needed, as the callbacks of quiet look their object up through it.
        cfg.drv_data = &quiet;
        // The first pass uses the no-wakeup function with a plain configuration, the second the
        // plain function with the configuration flag. Both must end with a device that can't wake
        // the system.
        for (bool by_config : {false, true}) {
            cfg.no_wakeup_source = by_config;
            power_supply *p = by_config ? power_supply_register(parent_dev, &quiet.desc, &cfg)
                                        : power_supply_register_no_ws(parent_dev, &quiet.desc, &cfg);
            ASSERT_FALSE(IS_ERR(p));
            EXPECT_FALSE(device_can_wakeup(&p->dev)) << by_config;
            power_supply_unregister(p);
        }
        EXPECT_EQ(read_attr("namebat/type"), "Battery\n");
        power_supply *held = power_supply_get_by_name("namebat");
        EXPECT_EQ(held, bat.psy);
        // One count is held by the registration and one by the lookup by name. The put that
        // follows brings it back to 1, the value that the early-read check below restores.
        EXPECT_EQ(atomic_read(&bat.psy->use_cnt), 2);
        power_supply_put(held);
        EXPECT_EQ(power_supply_get_by_name("nosuch"), nullptr);
        EXPECT_EQ(power_supply_register(parent_dev, nullptr, nullptr), ERR_PTR(-EINVAL));
        // Before the registration ends (no use count, not initialised): -EAGAIN.
        atomic_set(&bat.psy->use_cnt, 0);
        bat.psy->initialized = false;
        power_supply_value early;
        EXPECT_EQ(power_supply_get_property(bat.psy, POWER_SUPPLY_PROP_STATUS, &early), -EAGAIN);
        // Both fields go back to what registration left, since the removal below has to start from
        // a normal record.
        bat.psy->initialized = true;
        atomic_set(&bat.psy->use_cnt, 1);
        // A read of a supply being removed: -ENODEV on the still-allocated record.
        power_supply *psy = bat.psy;
        get_device(&psy->dev);
        bat.unreg();
        power_supply_value v;
        EXPECT_EQ(power_supply_get_property(psy, POWER_SUPPLY_PROP_STATUS, &v), -ENODEV);
        EXPECT_EQ(power_supply_set_property(psy, POWER_SUPPLY_PROP_STATUS, &v), -ENODEV);
        put_device(&psy->dev);
        EXPECT_FALSE(in_sysfs(cls("namebat")));
        EXPECT_FALSE(in_sysfs("class/power_supply/namebat"));
        ac.unreg();
    });
}

TEST(psy_core, notifier_chain_hears_changes)
{
    run_psy([] {
        // Static because the callback is a plain function pointer and can't capture a local. It is
        // cleared at the start so that a repeated run of the test does not see old entries.
        static std::vector<std::string> heard;
        heard.clear();
        notifier_block nb = {.callback = [](notifier_block *, unsigned long event, void *data) {
            heard.push_back(std::to_string(event) + " " + static_cast<power_supply *>(data)->desc->name);
            return 0;
        }};
        ASSERT_EQ(power_supply_reg_notifier(&nb), 0);
        test_supply ac("noteac", POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE});
        ASSERT_FALSE(IS_ERR(ac.reg(parent_dev)));
        settle(); // the deferred first change
        // Comparing the whole vector also shows that registration raised one event and not
        // several: event number 0 with the supply's name.
        EXPECT_EQ(heard, std::vector<std::string>{"0 noteac"});
        power_supply_changed(ac.psy);
        settle();
        EXPECT_EQ(heard.size(), 2u);
        // The block lives on this stack frame, so it has to leave the chain before the body
        // returns.
        power_supply_unreg_notifier(&nb);
        ac.unreg();
    });
}

// ---- battery data ----

namespace {

// A battery node "cell" (phandle 7) with the given extra properties, and a supply node "bat"
// that names it.
void battery_tree(tree &t, const std::function<void(tree &)> &extra, const char *compatible = "simple-battery")
{
    // extra() runs while the cell node is still open, so what it writes become properties of the
    // battery. The function also loads the tree, which means that callers can't add nodes
    // afterwards and must not call load() themselves.
    t.begin("cell");
    t.u32("phandle", 7);
    t.str("compatible", compatible);
    extra(t);
    t.end();
    t.begin("bat");
    t.u32("monitored-battery", 7);
    t.end();
    t.load();
}

} // namespace

TEST(psy_battery, simple_battery_properties_reach_the_supply)
{
    run_psy([] {
        tree t;
        battery_tree(t, [](tree &t) {
            t.str("device-chemistry", "lithium-ion");
            t.u32("voltage-min-design-microvolt", 3000000);
            t.u32("charge-full-design-microamp-hours", 2500000);
            // Cells are unsigned 32-bit values, so the negative temperature is stored in two's
            // complement; temp_min must come back as -10.
            t.cells("operating-range-celsius", {u32(-10), 50});
            // The position of a temperature selects its table: 0 degrees goes with
            // ocv-capacity-table-0 and 20 degrees with ocv-capacity-table-1.
            t.cells("ocv-capacity-celsius", {0, 20});
            // Pairs of microvolts and percent, from the highest voltage down. The lookups search
            // in that order, and the sizes checked below count pairs, not cells: six cells in the
            // second table make 3.
            t.cells("ocv-capacity-table-0", {4100000, 100, 3500000, 0});
            t.cells("ocv-capacity-table-1", {4200000, 100, 3800000, 50, 3400000, 0});
            // Pairs of temperature and resistance in percent, from the warmest down.
            t.cells("resistance-temp-table", {40, 80, 20, 100, 0, 150});
        });
        // The driver offers STATUS alone, so the other attributes read below can only come from
        // the battery node.
        test_supply bat("dtbat", POWER_SUPPLY_TYPE_BATTERY, {POWER_SUPPLY_PROP_STATUS});
        ASSERT_FALSE(IS_ERR(bat.reg(parent_dev, node("/bat"))));
        power_supply_battery_info *info = bat.psy->battery_info;
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(read_attr("dtbat/technology"), "Li-ion\n");
        EXPECT_EQ(read_attr("dtbat/voltage_min_design"), "3000000\n");
        EXPECT_EQ(read_attr("dtbat/charge_full_design"), "2500000\n");
        EXPECT_EQ(read_attr("dtbat/temp_min"), "-10\n");
        EXPECT_EQ(read_attr("dtbat/temp_max"), "50\n");
        EXPECT_FALSE(in_sysfs(cls("dtbat/voltage_max_design"))) << "not given";
        EXPECT_FALSE(in_sysfs(cls("dtbat/temp_alert_max")));
        // A missing property is marked with -EINVAL, which no voltage can be.
        EXPECT_EQ(info->voltage_max_design_uv, -EINVAL);
        // Temperature limits use the lowest int as their mark for a missing value, since -EINVAL
        // is -22 and could be a real temperature. It is written as a subtraction because
        // 2147483648 does not fit an int.
        EXPECT_EQ(info->temp_alert_min, -2147483647 - 1);
        EXPECT_EQ(info->ocv_table_size[1], 3);
        EXPECT_EQ(info->ocv_temp[2], -EINVAL);
        EXPECT_EQ(info->resist_table_size, 3);
        // Temperature to resistance: the ends clamp, between two points interpolated.
        struct {
            // For 30 degrees, between 40 and 20: 80 + (100 - 80) * (30 - 40) / (20 - 40) = 90. For
            // 10 degrees, between 20 and 0: 100 + (150 - 100) * (10 - 20) / (0 - 20) = 125.
            // Outside 0 to 40 the nearest end's value is used.
            int temp, expect;
        } resist[] = {{60, 80}, {40, 80}, {30, 90}, {10, 125}, {0, 150}, {-20, 150}};
        for (auto &c : resist)
            EXPECT_EQ(power_supply_temp2resist_simple(info->resist_table, info->resist_table_size, c.temp), c.expect)
                << c.temp;
        // Voltage to capacity on the 20-degree table: 100 + (50 - 100) * (4000000 - 4200000) /
        // (3800000 - 4200000) = 75 between its first two points.
        struct {
            // The 3600000 row falls in the second segment: 50 + (0 - 50) * (3600000 - 3800000) /
            // (3400000 - 3800000) = 25.
            int ocv, expect;
        } ocv[] = {{4300000, 100}, {4200000, 100}, {4000000, 75}, {3800000, 50}, {3600000, 25}, {3000000, 0}};
        for (auto &c : ocv)
            EXPECT_EQ(power_supply_ocv2cap_simple(info->ocv_table[1], info->ocv_table_size[1], c.ocv), c.expect)
                << c.ocv;
        // The table of the closest temperature; a tie takes the earlier one.
        struct {
            // 10 degrees is 10 away from both 0 and 20 and stays with table 0; 11 is 11 away from
            // the first and 9 from the second, so it moves to table 1.
            int temp, table;
        } pick[] = {{-5, 0}, {9, 0}, {10, 0}, {11, 1}, {35, 1}};
        for (auto &c : pick) {
            int len = 0;
            EXPECT_EQ(power_supply_find_ocv2cap_table(info, c.temp, &len), info->ocv_table[c.table]) << c.temp;
        }
        EXPECT_EQ(power_supply_batinfo_ocv2cap(info, 3800000, 0), 50); // (3800000 - 3500000) / 6000 on table 0
        bat.unreg();
    });
}

TEST(psy_battery, lookups_without_tables_and_resistance_ranges)
{
    // These lookups work on the battery record alone, so the test needs neither run_psy() nor a
    // registered supply.
    power_supply_battery_info info = {};
    info.factory_internal_resistance_uohm = 150000;
    // Marks the charging resistance as not given, the same way that parsing marks a missing value.
    info.factory_internal_resistance_charging_uohm = -EINVAL;
    EXPECT_EQ(power_supply_batinfo_ocv2cap(&info, 4000000, 20), -EINVAL) << "no OCV table";
    EXPECT_EQ(power_supply_vbat2ri(&info, 3900000, false), 150000) << "no table: the factory value";
    // Pairs of microvolts and microohms with falling voltage. Above the first voltage the lookup
    // returns the factory value and not the first entry, whereas below the last voltage it stays
    // at the last entry.
    static const power_supply_vbat_ri_table dis[] = {{4200000, 100000}, {3600000, 200000}};
    static const power_supply_vbat_ri_table chg[] = {{4300000, 50000}, {3700000, 80000}};
    info.vbat2ri_discharging = dis;
    info.vbat2ri_discharging_size = 2;
    struct {
        int vbat;
        bool charging;
        int expect;
    } cases[] = {
        {4300000, false, 150000}, // above the first voltage
        {4200000, false, 100000},
        {3900000, false, 150000}, // 100000 + 100000 * (3900000 - 4200000) / (3600000 - 4200000)
        {3000000, false, 200000}, // never past the last entry
        {3900000, true, 150000},  // no charging table: the discharging one
    };
    for (auto &c : cases)
        EXPECT_EQ(power_supply_vbat2ri(&info, c.vbat, c.charging), c.expect) << c.vbat << c.charging;
    // Added after the loop, because its last case needs the charging table to be absent.
    info.vbat2ri_charging = chg;
    info.vbat2ri_charging_size = 2;
    info.factory_internal_resistance_charging_uohm = 60000;
    // Halfway between the two charging points: 50000 + (80000 - 50000) * (4000000 - 4300000) /
    // (3700000 - 4300000) = 65000.
    EXPECT_EQ(power_supply_vbat2ri(&info, 4000000, true), 65000);
    EXPECT_EQ(power_supply_vbat2ri(&info, 4400000, true), 60000) << "above: the charging factory value";
    // Type-indicator resistance ranges.
    info.bti_resistance_ohm = 1000;
    // The tolerance is in percent, so 1000 ohms with 10 percent spans 900 to 1100, both ends
    // included.
    info.bti_resistance_tolerance = 10;
    struct {
        int r;
        bool in;
    } bti[] = {{899, false}, {900, true}, {1100, true}, {1101, false}};
    for (auto &c : bti)
        EXPECT_EQ(power_supply_battery_bti_in_range(&info, c.r), c.in) << c.r;
    // With no tolerance the range shrinks to the nominal value itself.
    info.bti_resistance_tolerance = 0;
    EXPECT_TRUE(power_supply_battery_bti_in_range(&info, 1000));
    EXPECT_FALSE(power_supply_battery_bti_in_range(&info, 1001));
    // A nominal value of 0 stands for a battery without such a resistor, so even a measured 0 is
    // no match.
    info.bti_resistance_ohm = 0;
    EXPECT_FALSE(power_supply_battery_bti_in_range(&info, 0));
    // The arguments are x0, y0, x1, y1 and x. The last case has x0 and x1 equal, where the formula
    // would divide by zero, and y1 is returned instead.
    EXPECT_EQ(fixp_linear_interpolate(3, 5, 7, 9, 3), 5) << "x equals x0";
    EXPECT_EQ(fixp_linear_interpolate(3, 5, 7, 9, 7), 9) << "x equals x1";
    EXPECT_EQ(fixp_linear_interpolate(3, 5, 7, 5, 6), 5) << "y0 equals y1";
    EXPECT_EQ(fixp_linear_interpolate(1, 5, 1, 9, 3), 9) << "x1 equals x0";
}

TEST(psy_battery, malformed_battery_nodes_fail_the_registration)
{
    // One broken battery node per row. The raw() calls give a length in bytes: 84 is 21 cells of 4
    // bytes, while 3 and 5 bytes can't be split into whole cells.
    struct bad {
        const char *what;
        std::function<void(tree &)> props;
        const char *compatible;
        int expect;
    } cases[] = {
        {"21 OCV temperatures",
         [&](tree &t) { t.raw("ocv-capacity-celsius", std::vector<fdt32_t>(21, cpu_to_fdt32(1)).data(), 84); },
         "simple-battery", -EINVAL},
        {"odd OCV table", [](tree &t) {
             // Three cells make one full pair and a voltage without its capacity.
             t.cells("ocv-capacity-celsius", {20});
             t.cells("ocv-capacity-table-0", {4200000, 100, 3800000});
         }, "simple-battery", -EINVAL},
        {"second OCV table missing", [](tree &t) {
             // Two temperatures call for two tables, and just the first one is there.
             t.cells("ocv-capacity-celsius", {0, 20});
             t.cells("ocv-capacity-table-0", {4200000, 100, 3800000, 0});
         }, "simple-battery", -EINVAL},
        {"odd resistance table", [](tree &t) { t.cells("resistance-temp-table", {40, 80, 20}); }, "simple-battery",
         -EINVAL},
        {"OCV temperatures of odd bytes", [](tree &t) { t.raw("ocv-capacity-celsius", "\1\2\3", 3); },
         "simple-battery", -EINVAL},
        {"resistance table of odd bytes", [](tree &t) { t.raw("resistance-temp-table", "\1\2\3\4\5", 5); },
         "simple-battery", -EINVAL},
    };
    for (auto &c : cases) {
        // A run of its own for each row gives a new tree and empties the phandle cache in between,
        // which matters because the battery node is phandle 7 in each of them.
        run_psy([&] {
            tree t;
            battery_tree(t, c.props, c.compatible);
            test_supply bat("badbat", POWER_SUPPLY_TYPE_BATTERY, {POWER_SUPPLY_PROP_STATUS});
            EXPECT_EQ(bat.reg(parent_dev, node("/bat")), ERR_PTR(c.expect)) << c.what;
            EXPECT_FALSE(in_sysfs(cls("badbat"))) << c.what;
            // Does nothing after the expected failure; it removes the supply if a registration
            // went through against expectation.
            bat.unreg();
        });
    }
}

TEST(psy_battery, absent_or_foreign_battery_nodes_are_tolerated)
{
    run_psy([] {
        tree t;
        // The reference resolves, but the node it leads to is not a battery description that the
        // class knows, so the supply is registered without battery data.
        battery_tree(t, [](tree &) {}, "other-battery");
        test_supply bat("forbat", POWER_SUPPLY_TYPE_BATTERY, {POWER_SUPPLY_PROP_STATUS});
        ASSERT_FALSE(IS_ERR(bat.reg(parent_dev, node("/bat")))) << "-ENODEV is no failure";
        EXPECT_EQ(bat.psy->battery_info, nullptr);
        bat.unreg();
        test_supply plain("plainbat", POWER_SUPPLY_TYPE_BATTERY, {POWER_SUPPLY_PROP_STATUS});
        // The cell node itself is used as the supply's node here, since it exists in the tree and
        // refers to no battery.
        ASSERT_FALSE(IS_ERR(plain.reg(parent_dev, node("/cell")))) << "no monitored-battery: -ENOENT";
        plain.unreg();
    });
}

// ---- sysfs and uevents ----

TEST(psy_sysfs, battery_uevent_lists_name_type_twice_and_readable_properties)
{
    run_psy([] {
        test_supply bat("evbat", POWER_SUPPLY_TYPE_BATTERY, battery_props);
        bat.values = {{POWER_SUPPLY_PROP_STATUS, POWER_SUPPLY_STATUS_DISCHARGING},
                      {POWER_SUPPLY_PROP_CHARGE_TYPE, POWER_SUPPLY_CHARGE_TYPE_FAST},
                      {POWER_SUPPLY_PROP_PRESENT, 1},
                      {POWER_SUPPLY_PROP_VOLTAGE_NOW, 3700000},
                      {POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT, 500000},
                      {POWER_SUPPLY_PROP_TEMP, 25}};
        // An -ENODATA read drops its own line from the uevent and lets the others through, which
        // is why CAPACITY is missing from the expected text. Compare -EIO in the next test, which
        // ends the whole uevent.
        bat.errors[POWER_SUPPLY_PROP_CAPACITY] = -ENODATA;
        ASSERT_FALSE(IS_ERR(bat.reg(parent_dev)));
        EXPECT_EQ(read_attr("evbat/uevent"), "POWER_SUPPLY_NAME=evbat\n"
                                             "POWER_SUPPLY_TYPE=Battery\n"
                                             "POWER_SUPPLY_STATUS=Discharging\n"
                                             "POWER_SUPPLY_CHARGE_TYPE=Fast\n"
                                             "POWER_SUPPLY_PRESENT=1\n"
                                             "POWER_SUPPLY_VOLTAGE_NOW=3700000\n"
                                             "POWER_SUPPLY_CONSTANT_CHARGE_CURRENT=500000\n"
                                             "POWER_SUPPLY_TEMP=25\n"
                                             "POWER_SUPPLY_TYPE=Battery\n");
        // Removing: the name alone.
        bat.psy->removing = true;
        // Zeroed memory, so the environment starts with envp_idx at 0 and the check below counts
        // just what this call added.
        uevent_env *env = static_cast<uevent_env *>(kzalloc(sizeof(uevent_env), GFP_KERNEL));
        EXPECT_EQ(power_supply_uevent(&bat.psy->dev, env), 0);
        ASSERT_EQ(env->envp_idx, 1);
        EXPECT_STREQ(env->envp[0], "POWER_SUPPLY_NAME=evbat");
        kfree(env);
        // Cleared again so that the real removal starts from a normal supply.
        bat.psy->removing = false;
        bat.unreg();
    });
}

TEST(psy_sysfs, errors_of_reads_and_their_messages)
{
    run_psy([] {
        test_supply bat("errbat", POWER_SUPPLY_TYPE_BATTERY, battery_props);
        bat.errors[POWER_SUPPLY_PROP_STATUS] = -ENODATA;
        bat.errors[POWER_SUPPLY_PROP_VOLTAGE_NOW] = -EIO;
        ASSERT_FALSE(IS_ERR(bat.reg(parent_dev)));
        // The deferred first change also reads the properties and may log the -EIO. Waiting for it
        // and then clearing the log leaves just the messages of the reads below.
        settle();
        test_log::clear();
        EXPECT_EQ(read_attr("errbat/status"), "error " + std::to_string(-ENODATA));
        EXPECT_EQ(test_log::text(), "") << "-ENODATA is not reported";
        EXPECT_EQ(read_attr("errbat/voltage_now"), "error " + std::to_string(-EIO));
        EXPECT_TRUE(log_has("driver failed to report `voltage_now' property: -5")) << test_log::text();
        // An unexpected error stops the uevent: the file shows nothing of it.
        std::string s = "unread";
        EXPECT_EQ(read_file(cls("errbat/uevent"), &s), 0);
        EXPECT_EQ(s, "");
        bat.unreg();
    });
}

TEST(psy_sysfs, attribute_modes_follow_the_driver)
{
    run_psy([] {
        test_supply bat("modebat", POWER_SUPPLY_TYPE_BATTERY, battery_props);
        // Filled before reg(), because the file modes are chosen from the driver's answer when the
        // attributes are created.
        bat.writable = {POWER_SUPPLY_PROP_CHARGE_TYPE, POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT};
        ASSERT_FALSE(IS_ERR(bat.reg(parent_dev)));
        struct {
            // The type row has no matching entry in battery_props: the class provides that
            // attribute itself, read-only. The rows with -1 are properties the driver does not
            // list.
            const char *name;
            int mode; // -1: absent
        } cases[] = {{"type", 0444},        {"status", 0444},    {"charge_type", 0644},
                     {"constant_charge_current", 0644}, {"capacity", 0444}, {"health", -1},
                     {"online", -1},       {"model_name", -1}};
        for (auto &c : cases) {
            kernfs_node *kn = kernfs_walk_and_get_ns(sysfs_root_kn, cls(std::string("modebat/") + c.name).c_str(),
                                                     nullptr);
            if (c.mode < 0) {
                EXPECT_EQ(kn, nullptr) << c.name;
            } else {
                ASSERT_NE(kn, nullptr) << c.name;
                // The mask keeps the permission bits and drops the file type bits that the mode
                // also carries.
                EXPECT_EQ(kn->mode & 0777, c.mode) << c.name;
            }
            kernfs_put(kn);
        }
        // The directory is there even though no extension has been registered.
        EXPECT_TRUE(in_sysfs(cls("modebat/extensions")));
        bat.unreg();
    });
}

TEST(psy_sysfs, writes_match_texts_then_numbers)
{
    run_psy([] {
        test_supply bat("wbat", POWER_SUPPLY_TYPE_BATTERY, battery_props);
        bat.writable = {POWER_SUPPLY_PROP_CHARGE_TYPE, POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT};
        ASSERT_FALSE(IS_ERR(bat.reg(parent_dev)));
        // The rows run in order on one supply and depend on each other: a refused write must leave
        // the value of the last good one, so "Slow" still finds 7 and "twelve" still finds 12. A
        // good write returns the length of its text, newline included, so "Fast" with a newline
        // gives 5.
        struct {
            const char *attr, *text;
            long result;
            // The property to look up in the driver's table after the write, and the number
            // expected there. The type attribute has none in the table, so its row watches STATUS,
            // which must stay 0.
            int prop, value;
        } cases[] = {
            {"charge_type", "Long_Life", 9, POWER_SUPPLY_PROP_CHARGE_TYPE, 7},
            {"charge_type", "Fast\n", 5, POWER_SUPPLY_PROP_CHARGE_TYPE, 3},
            {"charge_type", "Long Life", 9, POWER_SUPPLY_PROP_CHARGE_TYPE, 7},
            {"charge_type", "N/A", 3, POWER_SUPPLY_PROP_CHARGE_TYPE, 1},
            {"charge_type", "4", 1, POWER_SUPPLY_PROP_CHARGE_TYPE, 4}, // a number where no text matches
            {"charge_type", "Long_Life\n", 10, POWER_SUPPLY_PROP_CHARGE_TYPE, 7},
            {"charge_type", "Slow", -EINVAL, POWER_SUPPLY_PROP_CHARGE_TYPE, 7},
            {"constant_charge_current", "12", 2, POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT, 12},
            {"constant_charge_current", "twelve", -EINVAL, POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT, 12},
            {"constant_charge_current", "99999999999", -ERANGE, POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT, 12},
            {"constant_charge_current", "-3\n", 3, POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT, -3},
            {"status", "Charging", -EACCES, POWER_SUPPLY_PROP_STATUS, 0},
            {"type", "Mains", -EACCES, POWER_SUPPLY_PROP_STATUS, 0},
        };
        for (auto &c : cases) {
            EXPECT_EQ(write_file(cls(std::string("wbat/") + c.attr), c.text), c.result) << c.attr << " " << c.text;
            EXPECT_EQ(bat.values[c.prop], c.value) << c.attr << " " << c.text;
        }
        // The read gives the label with a space, whichever of the two spellings was written.
        EXPECT_EQ(read_attr("wbat/charge_type"), "Long Life\n");
        EXPECT_EQ(read_attr("wbat/type"), "Battery\n");
        bat.unreg();
    });
}

TEST(psy_sysfs, list_forms_of_usb_types_charge_types_and_behaviours)
{
    run_psy([] {
        test_supply usb("usbsup", POWER_SUPPLY_TYPE_USB,
                        {POWER_SUPPLY_PROP_ONLINE, POWER_SUPPLY_PROP_USB_TYPE, POWER_SUPPLY_PROP_CHARGE_TYPES,
                         POWER_SUPPLY_PROP_CHARGE_BEHAVIOUR});
        // One bit per enum value, numbered by the value. The masks say what the supply can do,
        // while the values table says what it is doing now, and the list form combines both.
        usb.desc.usb_types = (1u << POWER_SUPPLY_USB_TYPE_SDP) | (1u << POWER_SUPPLY_USB_TYPE_DCP);
        usb.desc.charge_types = (1u << POWER_SUPPLY_CHARGE_TYPE_FAST) | (1u << POWER_SUPPLY_CHARGE_TYPE_LONGLIFE);
        usb.desc.charge_behaviours = (1u << POWER_SUPPLY_CHARGE_BEHAVIOUR_AUTO) |
                                     (1u << POWER_SUPPLY_CHARGE_BEHAVIOUR_FORCE_DISCHARGE);
        usb.values[POWER_SUPPLY_PROP_USB_TYPE] = POWER_SUPPLY_USB_TYPE_DCP;
        usb.values[POWER_SUPPLY_PROP_CHARGE_TYPES] = POWER_SUPPLY_CHARGE_TYPE_LONGLIFE;
        usb.values[POWER_SUPPLY_PROP_CHARGE_BEHAVIOUR] = POWER_SUPPLY_CHARGE_BEHAVIOUR_AUTO;
        ASSERT_FALSE(IS_ERR(usb.reg(parent_dev)));
        // The available choices are separated by spaces and the current one is in brackets. That
        // is why the list writes Long_Life with an underscore, while the uevent below, which
        // carries just the current charge type, has "Long Life".
        EXPECT_EQ(read_attr("usbsup/usb_type"), "SDP [DCP]\n");
        EXPECT_EQ(read_attr("usbsup/charge_types"), "Fast [Long_Life]\n");
        EXPECT_EQ(read_attr("usbsup/charge_behaviour"), "[auto] force-discharge\n");
        std::string ev;
        read_file(cls("usbsup/uevent"), &ev);
        EXPECT_NE(ev.find("POWER_SUPPLY_USB_TYPE=SDP [DCP]\n"), std::string::npos) << ev;
        EXPECT_NE(ev.find("POWER_SUPPLY_CHARGE_TYPES=Long Life\n"), std::string::npos) << ev;
        EXPECT_NE(ev.find("POWER_SUPPLY_CHARGE_BEHAVIOUR=auto\n"), std::string::npos) << ev;
        // A current value outside the mask.
        usb.values[POWER_SUPPLY_PROP_USB_TYPE] = POWER_SUPPLY_USB_TYPE_CDP;
        test_log::clear();
        EXPECT_EQ(read_attr("usbsup/usb_type"), "error " + std::to_string(-EINVAL));
        EXPECT_TRUE(log_has("driver reporting unavailable enum value 3")) << test_log::text();
        // The parse forms: a label in the mask, else -EINVAL.
        unsigned types = usb.desc.charge_types;
        EXPECT_EQ(power_supply_charge_types_parse(types, "Long_Life"), 7);
        EXPECT_EQ(power_supply_charge_types_parse(types, "Long Life\n"), 7);
        EXPECT_EQ(power_supply_charge_types_parse(types, "Trickle"), -EINVAL) << "not available";
        EXPECT_EQ(power_supply_charge_types_parse(types, "Longest"), -EINVAL);
        unsigned behaviours = usb.desc.charge_behaviours;
        EXPECT_EQ(power_supply_charge_behaviour_parse(behaviours, "force-discharge"), 3);
        // A label that exists but is not in the mask gets the same error as an unknown one.
        EXPECT_EQ(power_supply_charge_behaviour_parse(behaviours, "inhibit-charge"), -EINVAL);
        usb.unreg();
    });
}

// ---- LED triggers ----

namespace {

// An LED in the LED list whose brightness changes are recorded.
struct psy_led {
    led_device led = {};
    std::vector<unsigned> values;
    static psy_led *of(led_device *l) { return container_of(l, psy_led, led); }
    // Sets up the fields and locks by hand and joins the LED list last, so that whoever finds the
    // LED there sees it complete. Put on the list before a supply is registered, it is picked up
    // when a trigger with the name default_trigger appears.
    explicit psy_led(const char *default_trigger)
    {
        led.name = "psyled";
        led.max_brightness = 255;
        // The same queue that settle() flushes last, so brightness work is done when settle()
        // returns.
        led.wq = system_wq;
        led.default_trigger = default_trigger;
        led.brightness_set = [](led_device *l, unsigned v) { of(l)->values.push_back(v); };
        init_rwsem(&led.trigger_lock);
        mutex_init(&led.led_access);
        led_init_core(&led);
        down_write(&leds_list_lock);
        list_add_tail(&led.node, &leds_list);
        up_write(&leds_list_lock);
    }
    ~psy_led()
    {
        // The order matters: the trigger and the blinking can both ask for new brightness, so they
        // are stopped before the work is flushed, and the LED leaves the list after that.
        led_trigger_remove(&led);
        led_stop_software_blink(&led);
        flush_work(&led.set_brightness_work);
        down_write(&leds_list_lock);
        list_del(&led.node);
        up_write(&leds_list_lock);
    }
    unsigned now()
    {
        // A brightness change may still be waiting in the work item, so it is carried out before
        // the value is read.
        flush_work(&led.set_brightness_work);
        return led.brightness;
    }
};

std::vector<std::string> trigger_names()
{
    // Copies the names under the lock, so that callers can compare and print them without holding
    // it.
    std::vector<std::string> names;
    down_read(&triggers_list_lock);
    for (led_trigger *t : list_entries(&trigger_list, &led_trigger::next_trig))
        names.push_back(t->name);
    up_read(&triggers_list_lock);
    return names;
}

bool has_trigger(const std::string &name)
{
    for (auto &n : trigger_names())
        if (n == name)
            return true;
    return false;
}

} // namespace

TEST(psy_leds, triggers_are_named_after_the_supply)
{
    run_psy([] {
        test_supply bat("ledbat", POWER_SUPPLY_TYPE_BATTERY, battery_props);
        test_supply ac("ledac", POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE});
        ASSERT_FALSE(IS_ERR(bat.reg(parent_dev)));
        ASSERT_FALSE(IS_ERR(ac.reg(parent_dev)));
        for (const char *n : {"ledbat-charging-or-full", "ledbat-charging", "ledbat-full",
                              "ledbat-charging-blink-full-solid", "ledbat-charging-orange-full-green", "ledac-online"})
            EXPECT_TRUE(has_trigger(n)) << n;
        // The set of triggers depends on the supply type: a battery gets the charging and full
        // ones, a mains supply the online one.
        EXPECT_FALSE(has_trigger("ledbat-online"));
        EXPECT_FALSE(has_trigger("ledac-charging"));
        bat.unreg();
        ac.unreg();
        // Both supply names start with "led", so one search covers the triggers of both. It relies
        // on no other registered trigger having those letters in its name.
        for (auto &n : trigger_names())
            EXPECT_EQ(n.find("led"), std::string::npos) << n;
    });
}

TEST(psy_leds, charging_and_online_leds_follow_the_supply)
{
    run_psy([] {
        // The LEDs exist before the supplies, so their default triggers are still unknown at this
        // point and are attached when registration creates them. The names must be the supply's
        // name plus the trigger's suffix.
        psy_led charging("cbat-charging");
        psy_led full("cbat-full");
        psy_led online("cac-online");
        test_supply bat("cbat", POWER_SUPPLY_TYPE_BATTERY, battery_props);
        test_supply ac("cac", POWER_SUPPLY_TYPE_MAINS, {POWER_SUPPLY_PROP_ONLINE});
        bat.values[POWER_SUPPLY_PROP_STATUS] = POWER_SUPPLY_STATUS_CHARGING;
        ac.values[POWER_SUPPLY_PROP_ONLINE] = 1;
        ASSERT_FALSE(IS_ERR(bat.reg(parent_dev)));
        ASSERT_FALSE(IS_ERR(ac.reg(parent_dev)));
        // Attached at registration, set by the deferred first change.
        ASSERT_NE(charging.led.trigger, nullptr);
        settle();
        EXPECT_EQ(charging.now(), 255u);
        EXPECT_EQ(full.now(), 0u);
        EXPECT_EQ(online.now(), 255u);
        // The battery status drives the first two LEDs and the mains supply's ONLINE the third,
        // independently of each other. A status of not charging turns both battery LEDs off, as
        // discharging does.
        struct {
            int status, online;
            unsigned charging, full, online_led;
        } steps[] = {
            {POWER_SUPPLY_STATUS_DISCHARGING, 0, 0, 0, 0},
            {POWER_SUPPLY_STATUS_FULL, 1, 0, 255, 255},
            {POWER_SUPPLY_STATUS_CHARGING, 0, 255, 0, 0},
            {POWER_SUPPLY_STATUS_NOT_CHARGING, 1, 0, 0, 255},
        };
        for (auto &s : steps) {
            bat.values[POWER_SUPPLY_PROP_STATUS] = s.status;
            ac.values[POWER_SUPPLY_PROP_ONLINE] = s.online;
            // Changing the tables has no effect by itself; the triggers are updated by the change
            // work that these calls start, which settle() then waits for.
            power_supply_changed(bat.psy);
            power_supply_changed(ac.psy);
            settle();
            EXPECT_EQ(charging.now(), s.charging) << s.status;
            EXPECT_EQ(full.now(), s.full) << s.status;
            EXPECT_EQ(online.now(), s.online_led) << s.online;
        }
        bat.unreg();
        ac.unreg();
        // The LED outlives the supply here, so removing the supply has to detach its triggers from
        // LEDs that are still in the list.
        EXPECT_EQ(charging.led.trigger, nullptr) << "the trigger went with its supply";
    });
}
