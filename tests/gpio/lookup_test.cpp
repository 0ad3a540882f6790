// Finding consumers' lines: device-tree properties of a test tree (suffixes, flag cells, cell
// counts, chips not registered yet, chip-select polarity), software-node references, board
// lookup tables, shared lines and their holders, arrays with and without the fast path, the
// managed forms released at unbind, and NVMEM's write-protect line driven around a write.
#include "tests/gpio/gpio_env.h"

#include <vorel/nvmem-consumer.h>
#include <vorel/nvmem-provider.h>
#include <vorel/of_gpio.h>
#include <vorel/property.h>

using namespace gpio_test;

namespace {

// Phandles that the consumer's properties use to name the nodes. NOCHIP is a real node in the
// tree, so looking it up finds a supplier that is still to come, not a broken reference.
constexpr uint32_t CHIP = 1, CHIP3 = 2, NOCHIP = 3;

// A chip node, a three-cell node a two-cell chip registers on, a node no chip registers on,
// and a consumer naming lines of each.
std::vector<char> lookup_tree()
{
    // begin_chip_node leaves its node open, so each needs its own end(). The last two calls close
    // the "managed" node and the root.
    blob_writer w;
    w.begin("");
    begin_chip_node(w, "chip", CHIP);
    w.end();
    begin_chip_node(w, "chip3", CHIP3, 3);
    w.end();
    begin_chip_node(w, "nochip", NOCHIP);
    w.end();
    w.begin("consumer");
    w.cells("reset-gpios", {CHIP, 3, 0});
    w.cells("enable-gpio", {CHIP, 4, 1});
    // Flags 6 is 2 (single-ended) plus 4 (open drain). The next property has 2 alone, which is
    // single-ended without open drain and so means open source.
    w.cells("od-gpios", {CHIP, 5, 6});
    w.cells("os-gpios", {CHIP, 6, 2});
    // Well formed for its node, which asks for three cells after the phandle; the mismatch is with
    // the chip registered there, which takes two.
    w.cells("bad-gpios", {CHIP3, 1, 2, 0});
    w.cells("later-gpios", {NOCHIP, 1, 0});
    w.cells("pair-gpios", {CHIP, 0, 0, CHIP, 1, 0});
    w.cells("gap-gpios", {CHIP, 0, 0, CHIP, 1, 0, CHIP, 5, 0});
    w.cells("gpios", {CHIP, 7, 0});
    // Entry 0 is flagged active low and entry 1 is not, while the children below say the opposite
    // of each, so both corrections get exercised.
    w.cells("cs-gpios", {CHIP, 8, 1, CHIP, 9, 0});
    w.begin("spi@0");
    w.u32("reg", 0);
    // An empty property: its presence alone means the chip select is active high.
    w.raw("spi-cs-high", nullptr, 0);
    w.end();
    w.begin("spi@1");
    w.u32("reg", 1);
    w.end();
    w.end();
    // A consumer whose every supplier registers (a driver's probe waits for all of them).
    w.begin("managed");
    w.cells("reset-gpios", {CHIP, 3, 0});
    w.cells("enable-gpio", {CHIP, 4, 1});
    w.cells("pair-gpios", {CHIP, 0, 0, CHIP, 1, 0});
    w.end();
    w.end();
    return w.finish();
}

// The lookup tree's chip registered on its node.
// A second, two-cell chip sits on the three-cell node.
struct tree_chip {
    // Declared first so that it is built before the chips and destroyed after them; their fwnodes
    // point into it.
    swapped_tree tree{lookup_tree()};
    test_chip chip{16, "tree-chip"};
    test_chip two_cell{4, "two-cell"};
    tree_chip()
    {
        // The node has to be set before add(), or lookups through the tree would not find the
        // chip.
        chip.gc.fwnode = of_fwnode_handle(tree.node("/chip"));
        EXPECT_EQ(chip.add(), 0);
        // The node states three cells and the chip keeps to two, which makes "bad-gpios" fail with
        // -EINVAL instead of waiting for a supplier.
        two_cell.gc.fwnode = of_fwnode_handle(tree.node("/chip3"));
        EXPECT_EQ(two_cell.add(), 0);
    }
    ~tree_chip()
    {
        // Both chips leave here, in reverse order, before the members are destroyed and while the
        // tree is still there.
        two_cell.remove();
        chip.remove();
    }
};

} // namespace

TEST(gpio_lookup, device_tree_suffixes_flag_cells_and_errors)
{
    gpio_run([] {
        tree_chip t;
        plain_device consumer("dt-consumer", t.tree.node("/consumer"));
        struct dt_case {
            const char *con_id;
            gpiod_flags flags;
            long error;      // 0: a descriptor
            int offset;
            unsigned flag;   // a flag bit the line gets, or 0
        } cases[] = {
            {"reset", GPIOD_ASIS, 0, 3, 0},
            {"enable", GPIOD_ASIS, 0, 4, GPIOD_FLAG_ACTIVE_LOW}, // the "-gpio" suffix
            {"od", GPIOD_ASIS, 0, 5, GPIOD_FLAG_OPEN_DRAIN},     // flags 6
            {"os", GPIOD_ASIS, 0, 6, GPIOD_FLAG_OPEN_SOURCE},    // flags 2
            {nullptr, GPIOD_ASIS, 0, 7, 0},                      // the bare "gpios"
            {"bad", GPIOD_ASIS, -EINVAL, 0, 0},                  // three cells for a two-cell chip
            {"later", GPIOD_ASIS, -EPROBE_DEFER, 0, 0},          // its chip is not registered
            {"absent", GPIOD_ASIS, -ENOENT, 0, 0},
        };
        for (auto &c : cases) {
            // The core tries the "-gpios" suffix and then "-gpio", so "enable" finds
            // "enable-gpio". A null con_id looks for the bare property.
            gpio_desc *d = gpiod_get(consumer.dev, c.con_id, c.flags);
            if (c.error) {
                EXPECT_EQ(PTR_ERR(d), c.error) << (c.con_id ? c.con_id : "(default)");
                continue;
            }
            ASSERT_FALSE(IS_ERR(d)) << c.con_id << " " << PTR_ERR(d);
            EXPECT_EQ(d, t.chip.desc(unsigned(c.offset))) << (c.con_id ? c.con_id : "(default)");
            if (c.flag)
                EXPECT_TRUE(flag(d, c.flag)) << c.con_id;
            char *label = gpiochip_dup_line_label(&t.chip.gc, unsigned(c.offset));
            EXPECT_STREQ(label, c.con_id ? c.con_id : "dt-consumer") << "the label is con_id, else the device";
            kfree(label);
            gpiod_put(d);
        }
        // The optional form turns only -ENOENT into null. A supplier that is not there yet must
        // still be reported, or the consumer would run on without its line.
        EXPECT_EQ(gpiod_get_optional(consumer.dev, "absent", GPIOD_ASIS), nullptr);
        EXPECT_EQ(PTR_ERR(gpiod_get_optional(consumer.dev, "later", GPIOD_ASIS)), -EPROBE_DEFER);
        EXPECT_EQ(gpiod_count(consumer.dev, "gap"), 3);
        EXPECT_EQ(gpiod_count(consumer.dev, "absent"), -ENOENT);

        // A firmware-node lookup takes the node alone, with the caller's label.
        gpio_desc *d = fwnode_gpiod_get_index(of_fwnode_handle(t.tree.node("/consumer")), "pair", 1, GPIOD_IN, "fw");
        ASSERT_FALSE(IS_ERR(d));
        EXPECT_EQ(d, t.chip.desc(1));
        char *label = gpiochip_dup_line_label(&t.chip.gc, 1);
        EXPECT_STREQ(label, "fw");
        kfree(label);
        gpiod_put(d);
    });
}

TEST(gpio_lookup, chip_select_polarity_comes_from_the_spi_child)
{
    gpio_run([] {
        tree_chip t;
        device_node *np = t.tree.node("/consumer");
        u32 flags = 0;
        test_log::clear();
        gpio_desc *d = of_get_named_gpiod_flags(np, "cs-gpios", 0, &flags);
        // The entry says active low but spi@0 has spi-cs-high: the child wins and the flag is
        // cleared.
        EXPECT_EQ(d, t.chip.desc(8));
        EXPECT_EQ(flags & OF_GPIO_ACTIVE_LOW, 0u);
        EXPECT_TRUE(logged("spi@0 GPIO handle specifies active low - ignored")) << test_log::plain();
        // The opposite case: the entry has flags 0 and spi@1 lacks spi-cs-high, so active low is
        // added. The first call left the bit clear in flags, so a set bit can only come from this
        // one.
        d = of_get_named_gpiod_flags(np, "cs-gpios", 1, &flags);
        EXPECT_EQ(d, t.chip.desc(9));
        EXPECT_EQ(flags & OF_GPIO_ACTIVE_LOW, OF_GPIO_ACTIVE_LOW);
        EXPECT_TRUE(logged("spi@1 enforce active low on GPIO handle")) << test_log::plain();
        EXPECT_FALSE(flag(d, GPIOD_FLAG_REQUESTED)) << "found, not requested";
    });
}

TEST(gpio_lookup, software_nodes_by_chip_node_and_by_label)
{
    gpio_run([] {
        // The nodes, references and properties are static because registration keeps pointers to
        // them instead of copying.
        static const software_node chip_node = {.name = "swchip"};
        static const software_node label_node = {.name = "sw-label"};
        // Left unregistered on purpose: a reference to it stands for a supplier that has not
        // appeared.
        static const software_node absent_node = {.name = "sw-absent"};
        static const software_node_ref_args refs[] = {
            {.swnode = &chip_node, .nargs = 2, .args = {2, GPIO_ACTIVE_LOW}},
            {.swnode = &label_node, .nargs = 2, .args = {1, 0}},
        };
        static const software_node_ref_args later[] = {{.swnode = &absent_node, .nargs = 2, .args = {0, 0}}};
        // The array lengths are given in bytes, and the empty entry ends the list.
        static const property_entry props[] = {
            property_entry_array("led-gpios", DEV_PROP_REF, refs, sizeof(refs)),
            property_entry_array("late-gpios", DEV_PROP_REF, later, sizeof(later)),
            {},
        };
        static const software_node consumer_node = {.name = "swconsumer", .properties = props};
        ASSERT_EQ(software_node_register(&chip_node), 0);
        ASSERT_EQ(software_node_register(&label_node), 0);
        ASSERT_EQ(software_node_register(&consumer_node), 0);
        // by_label gets no firmware node. It is found because its label equals the name of the
        // referenced node, "sw-label".
        test_chip on_node(4, "swchip-chip"), by_label(4, "sw-label");
        on_node.gc.fwnode = software_node_fwnode(&chip_node);
        ASSERT_EQ(on_node.add(), 0);
        ASSERT_EQ(by_label.add(), 0);
        plain_device consumer("sw-consumer");
        ASSERT_EQ(device_add_software_node(consumer.dev, &consumer_node), 0);

        EXPECT_EQ(gpiod_count(consumer.dev, "led"), 2);
        gpio_desc *a = gpiod_get_index(consumer.dev, "led", 0, GPIOD_OUT_HIGH);
        ASSERT_FALSE(IS_ERR(a)) << PTR_ERR(a);
        EXPECT_EQ(a, on_node.desc(2));
        EXPECT_TRUE(flag(a, GPIOD_FLAG_ACTIVE_LOW));
        EXPECT_EQ(on_node.value[2], 0) << "logical high on an active-low line";
        gpio_desc *b = gpiod_get_index(consumer.dev, "led", 1, GPIOD_IN);
        EXPECT_EQ(b, by_label.desc(1));
        EXPECT_EQ(PTR_ERR(gpiod_get(consumer.dev, "late", GPIOD_IN)), -EPROBE_DEFER) << "unregistered node";
        EXPECT_EQ(gpiod_get_optional(consumer.dev, "none", GPIOD_IN), nullptr);
        gpiod_put(a);
        gpiod_put(b);
        // Taken down in reverse: lines put, node detached from the device, chips removed, and the
        // nodes unregistered last, since the chips and the consumer refer to them.
        device_remove_software_node(consumer.dev);
        by_label.remove();
        on_node.remove();
        software_node_unregister(&consumer_node);
        software_node_unregister(&label_node);
        software_node_unregister(&chip_node);
    });
}

TEST(gpio_lookup, board_tables_by_label_and_line_name_with_range_checks)
{
    gpio_run([] {
        // One entry for each of the chip's 32 lines, because the core reads that many. The rest
        // are null, which means unnamed.
        static const char *const names[32] = {"n0", "n1", "wanted-line"};
        test_chip chip(32, "table-chip");
        chip.gc.names = names;
        ASSERT_EQ(chip.add(), 0);
        // The table ends in an array without a size of its own, so room for six entries is
        // reserved behind it: five real ones and the terminator.
        alignas(gpiod_lookup_table) static char storage[sizeof(gpiod_lookup_table) + 6 * sizeof(gpiod_lookup)];
        auto *table = new (storage) gpiod_lookup_table{};
        table->dev_id = "table-dev";
        // The fields are the key, the line, the con_id, the index and the flags. The key is a chip
        // label here.
        table->table[0] = {"table-chip", 5, "reset", 0, GPIO_ACTIVE_LOW};
        table->table[1] = {"table-chip", 40, "big", 0, 0};
        // GPIO_LOOKUP_BY_NAME in place of a line number makes the key a line name to be searched
        // for on the registered chips; it matches names[2].
        table->table[2] = {"wanted-line", GPIO_LOOKUP_BY_NAME, "named", 0, 0};
        table->table[3] = {"missing-line", GPIO_LOOKUP_BY_NAME, "unnamed", 0, 0};
        table->table[4] = {"no-such-chip", 1, "later", 0, 0};
        // The empty entry ends the table; without it a search would run past the storage.
        table->table[5] = {};
        gpiod_add_lookup_table(table);
        plain_device consumer("table-dev");

        gpio_desc *d = gpiod_get(consumer.dev, "reset", GPIOD_OUT_LOW);
        ASSERT_FALSE(IS_ERR(d));
        EXPECT_EQ(d, chip.desc(5));
        EXPECT_TRUE(flag(d, GPIOD_FLAG_ACTIVE_LOW));
        EXPECT_EQ(chip.value[5], 1) << "logical low on an active-low line";
        gpiod_put(d);
        test_log::clear();
        EXPECT_EQ(PTR_ERR(gpiod_get(consumer.dev, "big", GPIOD_IN)), -EINVAL);
        // The 0 is the index within the con_id and the 40 is the line asked for.
        EXPECT_TRUE(logged("requested GPIO 0 (40) is out of range [0..31] for chip table-chip")) << test_log::plain();
        d = gpiod_get(consumer.dev, "named", GPIOD_IN);
        EXPECT_EQ(d, chip.desc(2));
        gpiod_put(d);
        // A name nobody has yet may arrive with a later chip, so this defers just as the unknown
        // chip label does.
        EXPECT_EQ(PTR_ERR(gpiod_get(consumer.dev, "unnamed", GPIOD_IN)), -EPROBE_DEFER);
        EXPECT_EQ(PTR_ERR(gpiod_get(consumer.dev, "later", GPIOD_IN)), -EPROBE_DEFER);
        EXPECT_EQ(gpiod_count(consumer.dev, "reset"), 1);
        EXPECT_EQ(gpiod_count(consumer.dev, "nothing"), -ENOENT);
        plain_device other("other-dev");
        // A table applies only to the device whose name equals its dev_id.
        EXPECT_EQ(PTR_ERR(gpiod_get(other.dev, "reset", GPIOD_IN)), -ENOENT) << "another device's table";
        gpiod_remove_lookup_table(table);
        gpiod_remove_lookup_table(nullptr);
        // With its table gone the device has no entry left, so the result changes from a
        // descriptor to -ENOENT.
        EXPECT_EQ(PTR_ERR(gpiod_get(consumer.dev, "reset", GPIOD_IN)), -ENOENT);
        chip.remove();
    });
}

TEST(gpio_lookup, a_shared_line_is_released_at_its_last_put)
{
    gpio_run([] {
        tree_chip t;
        plain_device consumer("shared-consumer", t.tree.node("/consumer"));
        gpio_desc *first = gpiod_get(consumer.dev, "reset", GPIOD_OUT_HIGH);
        ASSERT_FALSE(IS_ERR(first));
        // The failed get leaves the first holder's line and level untouched, so the shared get
        // below starts from a clean state.
        EXPECT_EQ(PTR_ERR(gpiod_get(consumer.dev, "reset", GPIOD_OUT_LOW)), -EBUSY) << "exclusive by default";
        test_log::clear();
        // Asks for low on a line already driven high. The flag permits sharing, and the settings
        // of the first holder stand.
        gpio_desc *second = gpiod_get(consumer.dev, "reset", GPIOD_OUT_LOW | GPIOD_FLAGS_BIT_NONEXCLUSIVE);
        EXPECT_EQ(second, first);
        EXPECT_TRUE(logged("nonexclusive access to GPIO for reset, consider updating your code to using "
                           "gpio-shared-proxy"))
            << test_log::plain();
        EXPECT_EQ(t.chip.value[3], 1) << "the second get leaves the configuration as it was";
        gpio_device *gdev = first->gdev;
        // Read with both holders present. The holders share one reference on the device, so the
        // first put must leave this number alone and the last must lower it by one.
        int refs = int(refcount_read(&gdev->dev.kobj.refcount));
        gpiod_put(second);
        EXPECT_TRUE(flag(first, GPIOD_FLAG_REQUESTED)) << "still held by the first";
        EXPECT_EQ(int(refcount_read(&gdev->dev.kobj.refcount)), refs) << "no reference dropped for the second holder";
        EXPECT_EQ(gpiod_set_value(first, 0), 0);
        // The last holder: the line is freed and the shared reference dropped. gdev can still be
        // read below because the chip is registered until t is destroyed.
        gpiod_put(first);
        EXPECT_FALSE(flag(first, GPIOD_FLAG_REQUESTED));
        EXPECT_EQ(int(refcount_read(&gdev->dev.kobj.refcount)), refs - 1);
    });
}

TEST(gpio_lookup, shared_holders_outlive_the_chip_and_free_it_once)
{
    gpio_run([] {
        swapped_tree tree(lookup_tree());
        // On the heap so that it can be deleted while the line is still held; any later access to
        // the chip would then touch freed memory. tree_chip is not used because it removes its
        // chip itself.
        auto *chip = new test_chip(16, "shared-chip");
        chip->gc.fwnode = of_fwnode_handle(tree.node("/chip"));
        ASSERT_EQ(chip->add(), 0);
        plain_device consumer("holder", tree.node("/consumer"));
        // The first get takes the flag too, so all three callers treat the line as shared from the
        // start.
        gpiod_flags shared = GPIOD_IN | GPIOD_FLAGS_BIT_NONEXCLUSIVE;
        gpio_desc *a = gpiod_get(consumer.dev, "reset", shared);
        gpio_desc *b = gpiod_get(consumer.dev, "reset", shared);
        gpio_desc *c = gpiod_get(consumer.dev, "reset", shared);
        ASSERT_FALSE(IS_ERR(a));
        ASSERT_EQ(a, b);
        ASSERT_EQ(a, c);
        chip->remove();
        delete chip;
        // Every holder puts once; the device lives until the last of them (a use after its
        // release is caught by the address sanitizer).
        gpiod_put(c);
        gpiod_put(b);
        EXPECT_TRUE(flag(a, GPIOD_FLAG_REQUESTED));
        // The descriptor is still readable but its chip has gone, so operations fail with -ENODEV
        // instead of calling into it.
        EXPECT_EQ(gpiod_get_value(a), -ENODEV);
        // The last put may free the device together with its descriptors, so nothing uses the
        // pointer after it.
        gpiod_put(a);
    });
}

TEST(gpio_lookup, arrays_get_a_fast_path_only_for_lines_at_their_own_offsets)
{
    gpio_run([] {
        tree_chip t;
        plain_device consumer("array-consumer", t.tree.node("/consumer"));
        gpio_descs *pair = gpiod_get_array(consumer.dev, "pair", GPIOD_OUT_LOW);
        ASSERT_FALSE(IS_ERR(pair));
        ASSERT_EQ(pair->ndescs, 2u);
        ASSERT_TRUE(pair->info);
        // Both lines take part in reads and writes, hence 0b11. The invert mask stays 0 because
        // neither entry is active low.
        EXPECT_EQ(pair->info->get_mask[0], 0b11ul);
        EXPECT_EQ(pair->info->set_mask[0], 0b11ul);
        EXPECT_EQ(pair->info->invert_mask[0], 0ul);
        // One multiple call serves both lines.
        t.chip.get_multiple_calls = t.chip.set_multiple_calls = 0;
        t.chip.calls.clear();
        unsigned long v = 0b10;
        EXPECT_EQ(gpiod_set_array_value(pair->ndescs, pair->desc, pair->info, &v), 0);
        EXPECT_EQ(t.chip.set_multiple_calls, 1);
        EXPECT_EQ(t.chip.value[0], 0);
        EXPECT_EQ(t.chip.value[1], 1);
        // Cleared first, so that the 0b10 read back has to come from the chip and not from the
        // value just written.
        v = 0;
        EXPECT_EQ(gpiod_get_array_value(pair->ndescs, pair->desc, pair->info, &v), 0);
        EXPECT_EQ(v, 0b10ul);
        EXPECT_EQ(t.chip.get_multiple_calls, 1);
        EXPECT_EQ(t.chip.take_calls(), "") << "no single-line call";
        gpiod_put_array(pair);

        gpio_descs *gap = gpiod_get_array(consumer.dev, "gap", GPIOD_IN);
        ASSERT_FALSE(IS_ERR(gap));
        EXPECT_EQ(gap->ndescs, 3u);
        EXPECT_EQ(gap->info, nullptr) << "[0, 1, 5] abandons the record";
        gpiod_put_array(gap);
        EXPECT_EQ(PTR_ERR(gpiod_get_array(consumer.dev, "later", GPIOD_IN)), -EPROBE_DEFER);
        EXPECT_EQ(gpiod_get_array_optional(consumer.dev, "absent", GPIOD_IN), nullptr);
        EXPECT_FALSE(flag(t.chip.desc(0), GPIOD_FLAG_REQUESTED)) << "the array's lines were put";
    });
}

namespace {

std::vector<std::string> released;
// Carries the outcome of each get out of the probe, so that a failed binding can be explained by
// the test's message.
std::string probe_result;
// The notifier's data is the descriptor. Other changes, such as requests, are passed over, so the
// list holds released offsets in the order they were let go.
int note_release(notifier_block *, unsigned long action, void *data)
{
    if (action == GPIO_V2_LINE_CHANGED_RELEASED)
        released.push_back(std::to_string(gpiod_hwgpio(static_cast<gpio_desc *>(data))));
    return 0;
}

int managed_probe(device *dev)
{
    // The order of the gets matters: managed resources are released last to first, and the test
    // compares that order.
    gpio_desc *a = devm_gpiod_get(dev, "reset", GPIOD_OUT_LOW);
    gpio_desc *b = devm_gpiod_get(dev, "enable", GPIOD_IN);
    gpio_descs *arr = devm_gpiod_get_array(dev, "pair", GPIOD_IN);
    // Shared with itself: the line is managed once.
    gpio_desc *again = devm_gpiod_get(dev, "reset", GPIOD_ASIS | GPIOD_FLAGS_BIT_NONEXCLUSIVE);
    gpio_desc *opt = devm_gpiod_get_optional(dev, "absent", GPIOD_IN);
    probe_result = std::to_string(PTR_ERR_OR_ZERO(a)) + " " + std::to_string(PTR_ERR_OR_ZERO(b)) + " " +
                   std::to_string(PTR_ERR_OR_ZERO(arr)) + " " + (again == a ? "same" : "other") + " " +
                   (opt ? "opt" : "null");
    // An error here leaves the device without a driver, which the test sees in dev->driver.
    if (IS_ERR(a) || IS_ERR(b) || IS_ERR(arr) || again != a || opt)
        return -EIO;
    return 0;
}

} // namespace

TEST(gpio_lookup, managed_lines_are_put_at_unbind_in_reverse_order)
{
    gpio_run([] {
        tree_chip t;
        notifier_block nb = {.callback = note_release};
        // Hooked up once the chip is registered, as its gpiodev does not exist before, and ahead
        // of the consumer so that no release is missed.
        raw_notifier_chain_register(&t.chip.gc.gpiodev->line_state_notifier, &nb);
        dcore_test::test_driver drv;
        dcore_test::init_driver(&drv, "managed");
        drv.drv.probe = managed_probe;
        // The driver is registered first, so device_add finds it and runs the probe before
        // returning.
        ASSERT_EQ(driver_register(&drv.drv), 0);
        device *dev = dcore_test::new_device("managed0");
        // The node must be attached before device_add, because the probe looks its lines up
        // through it.
        device_set_node(dev, of_fwnode_handle(t.tree.node("/managed")));
        ASSERT_EQ(device_add(dev), 0);
        ASSERT_EQ(dev->driver, &drv.drv) << probe_result;
        EXPECT_TRUE(flag(t.chip.desc(3), GPIOD_FLAG_REQUESTED));
        EXPECT_EQ(t.chip.desc(3)->holders, 1u) << "the second managed get gave its holder back";
        released.clear();
        device_unregister(dev);
        EXPECT_EQ(released, (std::vector<std::string>{"0", "1", "4", "3"}));
        for (unsigned i : {0u, 1u, 3u, 4u})
            EXPECT_FALSE(flag(t.chip.desc(i), GPIOD_FLAG_REQUESTED)) << i;
        driver_unregister(&drv.drv);

        // Put now, or left to the caller.
        plain_device consumer("managed-now", t.tree.node("/managed"));
        gpio_desc *d = devm_gpiod_get(consumer.dev, "reset", GPIOD_IN);
        ASSERT_FALSE(IS_ERR(d));
        // Puts the line and drops the managed record with it, so a later release does not put the
        // line a second time.
        devm_gpiod_put(consumer.dev, d);
        EXPECT_FALSE(flag(d, GPIOD_FLAG_REQUESTED));
        d = devm_gpiod_get(consumer.dev, "reset", GPIOD_IN);
        // Removes the record without putting the line; ownership passes to the caller.
        devm_gpiod_unhinge(consumer.dev, d);
        // Stands in for an unbind: it releases whatever the device still manages, which no longer
        // includes this line.
        devres_release_all(consumer.dev);
        EXPECT_TRUE(flag(d, GPIOD_FLAG_REQUESTED)) << "unhinged: the caller puts it";
        gpiod_put(d);
        // nb is a local declared after t and so goes away before t removes its chip; left
        // registered, the chain would point at dead stack memory.
        raw_notifier_chain_unregister(&t.chip.gc.gpiodev->line_state_notifier, &nb);
    });
}

namespace {

std::vector<std::string> wp_log;
// Lets the write callback look at the line, since the callback gets no context of its own here. It
// must be set before the first write.
test_chip *wp_chip;
int wp_write(void *, unsigned int off, void *, size_t bytes)
{
    wp_log.push_back("write " + std::to_string(off) + "+" + std::to_string(bytes) + " wp=" +
                     std::to_string(wp_chip->value[7]));
    return 0;
}
// Gives zeros for whatever range is asked; the test does not compare read data.
int wp_read(void *, unsigned int, void *val, size_t bytes)
{
    std::memset(val, 0, bytes);
    return 0;
}

} // namespace

TEST(gpio_lookup, nvmem_drives_its_write_protect_line_around_a_write)
{
    gpio_run([] {
        // nvmem_init is to run once per process, so the flag is static and remembers it should the
        // test be repeated.
        static bool buses;
        if (!buses)
            ASSERT_EQ(nvmem_init(), 0);
        buses = true;
        blob_writer w;
        w.begin("");
        begin_chip_node(w, "chip", CHIP);
        w.end();
        w.begin("eeprom");
        // Flags 0 makes the line active high: 1 on the pin means protected.
        w.cells("wp-gpios", {CHIP, 7, 0});
        w.end();
        w.end();
        swapped_tree tree(w.finish());
        test_chip chip(8, "wp-chip");
        chip.gc.fwnode = of_fwnode_handle(tree.node("/chip"));
        ASSERT_EQ(chip.add(), 0);
        wp_chip = &chip;
        plain_device parent("wp-eeprom", tree.node("/eeprom"));
        nvmem_config c = {};
        // The write-protect line is looked up through this device's node, under the name "wp".
        c.dev = parent.dev;
        c.name = "wpnv";
        c.id = NVMEM_DEVID_NONE;
        c.size = 16;
        c.reg_read = wp_read;
        c.reg_write = wp_write;
        nvmem_device *nv = nvmem_register(&c);
        ASSERT_FALSE(IS_ERR(nv)) << PTR_ERR(nv);
        EXPECT_TRUE(flag(chip.desc(7), GPIOD_FLAG_REQUESTED));
        EXPECT_EQ(chip.value[7], 1) << "write-protected while idle";
        // Clears the calls made at registration, so that only those of the write are compared.
        chip.calls.clear();
        wp_log.clear();
        u8 buf[2] = {1, 2};
        // A successful write returns the number of bytes written, not 0.
        EXPECT_EQ(nvmem_device_write(nv, 4, 2, buf), 2);
        EXPECT_EQ(wp_log, (std::vector<std::string>{"write 4+2 wp=0"}));
        // Protection is lifted before the callback and restored after it: the callback saw wp=0,
        // and the line ends at 1 again.
        EXPECT_EQ(chip.take_calls(), "set 7=0,set 7=1");
        // The provider goes before the chip, because unregistering is what puts the write-protect
        // line.
        nvmem_unregister(nv);
        EXPECT_FALSE(flag(chip.desc(7), GPIOD_FLAG_REQUESTED)) << "put with the provider";
        chip.remove();
    });
}
