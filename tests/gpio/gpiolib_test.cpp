// The GPIO core on logging test chips: registration (line counts, the legacy number space and
// its order, reserved ranges, names, hogs), requests and releases with their flags and
// notifications, values through active-low, open drain and open source, directions and
// configuration, the array fast path, and a chip removed under its consumers.
#include "tests/gpio/gpio_env.h"

#include <vorel/gpio.h>

using namespace gpio_test;

namespace {

// Walks the core's global device list and returns each base in the order met, so the tests can
// check that the list stays sorted by base whatever order the chips were added in. The list is an
// RCU list, so the read guard has to stay alive for the whole loop.
std::vector<int> bases_in_list_order()
{
    std::vector<int> v;
    gpio_devices_read_guard g;
    for (gpio_device *gdev : list_entries_rcu(&gpio_devices, &gpio_device::list))
        v.push_back(int(gdev->base));
    return v;
}

} // namespace

// Covers both ends of the line count: 0 lines fail the registration, while 513 lines only cause a
// warning and register as usual.
TEST(gpiolib_register, line_counts_zero_refused_large_warned)
{
    gpio_run([] {
        test_chip none(0, "nolines");
        test_log::clear();
        EXPECT_EQ(none.add(), -EINVAL);
        EXPECT_TRUE(logged("(nolines): tried to insert a GPIO chip with zero lines")) << test_log::plain();
        EXPECT_TRUE(logged("gpiochip_add_data_with_key: GPIOs ")) << test_log::plain();
        // The refused chip has no gpio_device attached, which is why this test never calls
        // remove() on it.
        EXPECT_EQ(none.gc.gpiodev, nullptr);

        // 513 is one more than the fast path count of 512 named in the warning, the smallest count
        // that goes over it.
        test_chip big(513, "big");
        test_log::clear();
        ASSERT_EQ(big.add(), 0);
        EXPECT_TRUE(logged("(big): line cnt 513 is greater than fast path cnt 512")) << test_log::plain();
        EXPECT_EQ(big.gc.gpiodev->ngpio, 513);
        big.remove();
    });
}

// Checks how bases are handed out. The expected numbers hold only if no other chip is registered
// when the body starts, so each test here has to remove the chips it added.
TEST(gpiolib_register, dynamic_bases_from_512_static_first_and_overlap_busy)
{
    gpio_run([] {
        test_chip a(32, "a"), b(32, "b"), s(16, "static"), clash(8, "clash");
        ASSERT_EQ(a.add(), 0);
        ASSERT_EQ(b.add(), 0);
        // The first dynamic chip starts at 512 and takes 32 numbers, 512 to 543, so the second one
        // starts at 512 + 32 = 544.
        EXPECT_EQ(a.gc.base, 512);
        EXPECT_EQ(b.gc.base, 544);
        test_log::clear();
        // An explicit base of 0 takes the numbers 0 to 15. The chip is added last but has to come
        // first in the list, because the order follows the base and not the time of registration.
        ASSERT_EQ(s.add(0), 0);
        EXPECT_TRUE(logged("Static allocation of GPIO base is deprecated, use dynamic allocation.")) << test_log::plain();
        EXPECT_EQ(bases_in_list_order(), (std::vector<int>{0, 512, 544}));
        // Legacy numbers reach the lines of each range.
        EXPECT_EQ(gpio_to_desc(0), s.desc(0));
        EXPECT_EQ(gpio_to_desc(545), b.desc(1));
        // Chip b ends at 544 + 31 = 575, so 600 belongs to no chip and the lookup gives null.
        EXPECT_EQ(gpio_to_desc(600), nullptr);
        EXPECT_EQ(desc_to_gpio(a.desc(3)), 515);

        test_log::clear();
        // Numbers 10 to 17 would overlap 0 to 15 of the static chip. The failed add must leave the
        // list as it was, and clash needs no remove().
        EXPECT_EQ(clash.add(10), -EBUSY);
        EXPECT_TRUE(logged("(clash): GPIO integer space overlap, cannot add chip")) << test_log::plain();
        EXPECT_EQ(bases_in_list_order(), (std::vector<int>{0, 512, 544}));
        // A chip removed frees its range for the next dynamic one.
        a.remove();
        // The removal of a leaves 512 to 543 free below b. The 16 lines of c fit there as 512 to
        // 527, so the hole is used again instead of the numbers after b.
        test_chip c(16, "c");
        ASSERT_EQ(c.add(), 0);
        EXPECT_EQ(c.gc.base, 512);
        EXPECT_EQ(bases_in_list_order(), (std::vector<int>{0, 512, 544}));
        c.remove();
        b.remove();
        s.remove();
    });
}

TEST(gpiolib_register, reserved_ranges_mark_lines_invalid_and_bad_lists_are_ignored)
{
    gpio_run([] {
        struct range_case {
            const char *what;
            std::vector<uint32_t> cells;
            std::vector<unsigned> invalid;
            bool has_mask;
        } cases[] = {
            {"two pairs", {1, 2, 6, 1}, {1, 2, 6}, true},
            {"an odd count is ignored", {1, 2, 6}, {}, false},
            {"a pair past ngpio is ignored", {6, 3, 0, 1}, {0}, true},
            {"a start past ngpio is ignored", {9, 1}, {}, true},
        };
        for (auto &c : cases) {
            blob_writer w;
            w.begin("");
            begin_chip_node(w, "chip");
            // Device tree cells are stored big-endian, so the values are converted before they go
            // in as raw bytes, 4 for each cell.
            std::vector<fdt32_t> be;
            for (uint32_t v : c.cells)
                be.push_back(cpu_to_fdt32(v));
            w.raw("gpio-reserved-ranges", be.data(), int(be.size() * 4));
            w.end();
            w.end();
            // The tree is created before the chip and goes out of scope after chip.remove(), so
            // the chip's fwnode points to a live node for as long as the chip is registered.
            swapped_tree t(w.finish());
            test_chip chip(8, "reserved");
            chip.gc.fwnode = of_fwnode_handle(t.node("/chip"));
            ASSERT_EQ(chip.add(), 0) << c.what;
            // The mask exists once the property has a usable length, even if every pair in it was
            // dropped: {9, 1} gives a mask with all 8 lines valid.
            EXPECT_EQ(gpiochip_query_valid_mask(&chip.gc) != nullptr, c.has_mask) << c.what;
            for (unsigned i = 0; i < 8; i++) {
                bool invalid = std::find(c.invalid.begin(), c.invalid.end(), i) != c.invalid.end();
                EXPECT_EQ(gpiochip_line_is_valid(&chip.gc, i), !invalid) << c.what << " line " << i;
                gpio_desc *d = chip.desc(i);
                EXPECT_EQ(gpiod_request(d, "t"), invalid ? -EINVAL : 0) << c.what << " line " << i;
                // A refused request leaves the line free.
                EXPECT_EQ(flag(d, GPIOD_FLAG_REQUESTED), !invalid) << c.what;
                // Only a request that succeeded may be freed; a reserved line was never taken.
                if (!invalid)
                    gpiod_free(d);
            }
            chip.remove();
        }
    });
}

// Names come from two sources: the chip's own names array, then the tree's gpio-line-names
// property, read from the chip's offset onwards.
TEST(gpiolib_register, line_names_from_the_chip_and_the_tree)
{
    gpio_run([] {
        static const char *const names[] = {"alpha", nullptr, "gamma"};
        test_chip named(3, "named");
        named.gc.names = names;
        ASSERT_EQ(named.add(), 0);
        EXPECT_EQ(gpio_name_to_desc("gamma"), named.desc(2));
        EXPECT_EQ(gpio_name_to_desc(nullptr), nullptr);
        test_chip again(1, "again");
        static const char *const dup[] = {"alpha"};
        again.gc.names = dup;
        test_log::clear();
        // A name already used by another chip is reported but does not stop the registration.
        ASSERT_EQ(again.add(), 0);
        EXPECT_TRUE(logged("Detected name collision for GPIO name 'alpha'")) << test_log::plain();
        again.remove();
        named.remove();

        blob_writer w;
        w.begin("");
        w.begin("chip");
        w.strs("gpio-line-names", {"zero", "", "two", "three"});
        w.end();
        w.end();
        swapped_tree t(w.finish());
        struct name_case {
            u16 offset;
            std::vector<const char *> expect; // per line, null for none
            const char *warning;
        } cases[] = {
            {0, {"zero", nullptr, "two"}, nullptr},
            {2, {"two", "three", nullptr}, nullptr},
            {4, {nullptr, nullptr, nullptr},
             "gpio-line-names too short (length 4), cannot map names for the gpiochip at offset 4"},
        };
        for (auto &c : cases) {
            test_chip chip(3, "treenames");
            chip.gc.fwnode = of_fwnode_handle(t.node("/chip"));
            chip.gc.offset = c.offset;
            test_log::clear();
            ASSERT_EQ(chip.add(), 0);
            for (unsigned i = 0; i < 3; i++) {
                const char *n = chip.desc(i)->name;
                if (c.expect[i])
                    EXPECT_STREQ(n, c.expect[i]) << "offset " << c.offset << " line " << i;
                else
                    EXPECT_EQ(n, nullptr) << "offset " << c.offset << " line " << i;
            }
            if (c.warning)
                EXPECT_TRUE(logged(c.warning)) << test_log::plain();
            chip.remove();
        }
    });
}

// Registers two chips in turn on the same node. The first meets a hog without a direction and
// fails as a whole; the second has that node marked as populated beforehand, so only the "power"
// hog is applied.
TEST(gpiolib_register, hog_nodes_request_their_lines_until_the_chip_goes)
{
    gpio_run([] {
        blob_writer w;
        w.begin("");
        begin_chip_node(w, "chip");
        w.begin("power");
        w.raw("gpio-hog", nullptr, 0);
        w.cells("gpios", {2, 0, 3, 1});
        w.raw("output-high", nullptr, 0);
        w.str("line-name", "power-en");
        w.end();
        w.begin("nodir");
        w.raw("gpio-hog", nullptr, 0);
        w.cells("gpios", {5, 0});
        w.end();
        w.end();
        w.end();
        swapped_tree t(w.finish());
        test_chip bad(8, "hogs");
        bad.gc.fwnode = of_fwnode_handle(t.node("/chip"));
        // A hog without a direction fails the registration and leaves no hog behind.
        EXPECT_EQ(bad.add(), -EINVAL);
        // The mark on the good hog has to be clear after the failure, or the second registration
        // below would skip it just as it skips "nodir".
        EXPECT_FALSE(of_node_check_flag(t.node("/chip/power"), OF_POPULATED));

        device_node *nodir = t.node("/chip/nodir");
        of_node_set_flag(nodir, OF_POPULATED); // taken as done: skipped
        test_chip chip(8, "hogs");
        chip.gc.fwnode = of_fwnode_handle(t.node("/chip"));
        ASSERT_EQ(chip.add(), 0);
        gpio_desc *d2 = chip.desc(2), *d3 = chip.desc(3);
        // A hog is a real request made by the core, so the line carries the requested flag too and
        // a later request by someone else gets -EBUSY.
        EXPECT_TRUE(flag(d2, GPIOD_FLAG_IS_HOGGED) && flag(d2, GPIOD_FLAG_REQUESTED));
        EXPECT_TRUE(flag(d3, GPIOD_FLAG_ACTIVE_LOW));
        // Output high, logically: line 3 is active-low, so it drives 0.
        EXPECT_EQ(chip.value[2], 1);
        EXPECT_EQ(chip.value[3], 0);
        char *label = gpiochip_dup_line_label(&chip.gc, 2);
        EXPECT_STREQ(label, "power-en");
        // The label is a copy that belongs to the caller, who has to free it.
        kfree(label);
        EXPECT_EQ(gpiod_request(d2, "other"), -EBUSY);
        EXPECT_TRUE(of_node_check_flag(t.node("/chip/power"), OF_POPULATED));
        chip.remove();
        // Removal takes the populated mark away again, so the hog would be applied anew if a chip
        // were registered on this node later.
        EXPECT_FALSE(of_node_check_flag(t.node("/chip/power"), OF_POPULATED));
    });
}

// Collects the argument checks of the descriptor calls: bad offsets, a line requested twice, and
// null or error pointers in place of a descriptor.
TEST(gpiolib_request, busy_invalid_offsets_and_error_pointers)
{
    gpio_run([] {
        test_chip chip(4);
        ASSERT_EQ(chip.add(), 0);
        EXPECT_EQ(PTR_ERR(gpiochip_get_desc(&chip.gc, 4)), -EINVAL);
        EXPECT_EQ(PTR_ERR(gpiochip_get_desc(&chip.gc, 0xffffffffu)), -EINVAL);
        gpio_desc *d = chip.desc(1);
        ASSERT_EQ(gpiod_request(d, nullptr), 0);
        EXPECT_EQ(gpiod_request(d, "again"), -EBUSY);
        char *label = gpiochip_dup_line_label(&chip.gc, 1);
        EXPECT_STREQ(label, "?") << "a null label is stored as ?";
        kfree(label);
        EXPECT_EQ(gpiochip_dup_line_label(&chip.gc, 2), nullptr) << "a free line";
        EXPECT_EQ(gpiochip_dup_line_label(&chip.gc, 9), nullptr) << "a bad offset";
        gpiod_free(d);
        EXPECT_FALSE(flag(d, GPIOD_FLAG_REQUESTED));

        // Null descriptors do nothing; error pointers are refused with their error.
        gpio_desc *err = ERR_PTR<gpio_desc>(-EPROBE_DEFER);
        // Reading or writing a null descriptor gives 0, so a consumer can leave an optional GPIO
        // unset and call these without checking.
        EXPECT_EQ(gpiod_get_value(nullptr), 0);
        EXPECT_EQ(gpiod_set_value(nullptr, 1), 0);
        test_log::clear();
        EXPECT_EQ(gpiod_get_value(err), -EPROBE_DEFER);
        EXPECT_TRUE(logged("gpiod_get_value: invalid GPIO (errorpointer: -EPROBE_DEFER)")) << test_log::plain();
        // Direction and interrupt lookups have no harmless answer for a missing line, so null
        // gives -EINVAL here. For an error pointer the direction call also returns -EINVAL and not
        // the error it carries.
        EXPECT_EQ(gpiod_get_direction(nullptr), -EINVAL);
        EXPECT_EQ(gpiod_get_direction(err), -EINVAL);
        EXPECT_EQ(gpiod_to_irq(nullptr), -EINVAL);
        EXPECT_TRUE(gpiod_is_equal(d, d));
        // Two nulls or two identical error pointers do not count as equal, since neither stands
        // for a line.
        EXPECT_FALSE(gpiod_is_equal(nullptr, nullptr));
        EXPECT_FALSE(gpiod_is_equal(err, err));
        gpiod_put(nullptr);
        gpiod_put(err);
        chip.remove();
    });
}

// Runs request, configure and free on one line for each flag set, comparing the exact chip calls
// and their order. The chip accepts only the pull-up parameter, so its other configuration calls
// return -ENOTSUPP, yet the configuration as a whole still gives 0.
TEST(gpiolib_request, flags_are_applied_and_pull_conflicts_refused_leaving_the_line_free)
{
    gpio_run([] {
        test_chip chip(4);
        chip.accepts = {PIN_CONFIG_BIAS_PULL_UP};
        ASSERT_EQ(chip.add(), 0);
        gpio_desc *d = chip.desc(0);
        // The calls field uses the test chip's log format, "cfg line parameter=argument". In the
        // first case the consumer asks for output high on an active-low line, so the chip is told
        // to drive 0: "dir_out 0=0".
        struct flags_case {
            unsigned long lflags;
            gpiod_flags dflags;
            int result;
            std::vector<unsigned> set;
            const char *calls;
        } cases[] = {
            {GPIO_ACTIVE_LOW, GPIOD_OUT_HIGH, 0, {GPIOD_FLAG_ACTIVE_LOW, GPIOD_FLAG_IS_OUT},
             "cfg 0 22=1,cfg 0 8=0,dir_out 0=0"},
            {GPIO_PULL_UP, GPIOD_IN, 0, {GPIOD_FLAG_PULL_UP}, "cfg 0 22=1,dir_in 0,cfg 0 5=1"},
            {GPIO_TRANSITORY, GPIOD_ASIS, 0, {GPIOD_FLAG_TRANSITORY}, "cfg 0 22=0"},
            {GPIO_PULL_UP | GPIO_PULL_DOWN, GPIOD_IN, -EINVAL, {}, ""},
            {GPIO_PULL_DOWN | GPIO_PULL_DISABLE, GPIOD_IN, -EINVAL, {}, ""},
        };
        for (auto &c : cases) {
            ASSERT_EQ(gpiod_request(d, "cfg"), 0);
            chip.calls.clear();
            test_log::clear();
            EXPECT_EQ(gpiod_configure_flags(d, "cfg", c.lflags, c.dflags), c.result) << c.lflags;
            // For the conflicting pulls the expected log is empty: the flags are refused before
            // the chip is touched.
            EXPECT_EQ(chip.take_calls(), c.calls) << c.lflags;
            for (unsigned bit : c.set)
                EXPECT_TRUE(flag(d, bit)) << c.lflags << " bit " << bit;
            if (c.result)
                EXPECT_TRUE(logged("gpio-" + std::to_string(desc_to_gpio(d)) +
                                   " (cfg): multiple pull-up, pull-down or pull-disable enabled, invalid configuration"))
                    << test_log::plain();
            gpiod_free(d);
            // Released: only the output and transitory flags stay.
            unsigned long keep = (1ul << GPIOD_FLAG_IS_OUT) | (1ul << GPIOD_FLAG_TRANSITORY);
            // Each pass requests the same descriptor again, so a flag such as active-low left over
            // from one case would change the outcome of the next. The two bits in keep are masked
            // out because they may outlast the release.
            EXPECT_EQ(d->flags & ~keep, 0ul) << c.lflags;
        }
        chip.remove();
    });
}

// Follows one input and one output through the logical and the raw calls. The logical ones apply
// active-low, the raw ones ignore it.
TEST(gpiolib_values, inputs_refuse_writes_and_active_low_inverts)
{
    gpio_run([] {
        test_chip chip(4);
        ASSERT_EQ(chip.add(), 0);
        gpio_desc *in = chip.desc(0), *out = chip.desc(1);
        ASSERT_EQ(gpiod_request(in, "in"), 0);
        ASSERT_EQ(gpiod_request(out, "out"), 0);
        ASSERT_EQ(gpiod_direction_input(in), 0);
        chip.calls.clear();
        EXPECT_EQ(gpiod_set_value(in, 1), -EPERM);
        EXPECT_EQ(gpiod_set_raw_value(in, 1), -EPERM);
        EXPECT_EQ(chip.take_calls(), "") << "never reaches the chip";
        chip.level[0] = 1;
        EXPECT_EQ(gpiod_get_value(in), 1);
        // The level outside stays at 1, only its meaning changes: the logical read turns to 0
        // while the raw read stays 1.
        gpiod_toggle_active_low(in);
        EXPECT_EQ(gpiod_get_value(in), 0);
        EXPECT_EQ(gpiod_get_raw_value(in), 1);

        ASSERT_EQ(gpiod_direction_output(out, 1), 0);
        gpiod_toggle_active_low(out);
        EXPECT_EQ(gpiod_set_value(out, 1), 0);
        EXPECT_EQ(chip.value[1], 0);
        // The value is reduced to 1 before the active-low inversion, so 5 becomes 1 and then 0 on
        // the wire.
        EXPECT_EQ(gpiod_set_value(out, 5), 0) << "any non-zero value is 1";
        EXPECT_EQ(chip.value[1], 0);
        EXPECT_EQ(gpiod_set_raw_value(out, 1), 0);
        EXPECT_EQ(chip.value[1], 1);
        EXPECT_EQ(gpiod_direction_output(out, 1), 0) << "logical 1 on an active-low line";
        EXPECT_EQ(chip.value[1], 0);
        gpiod_free(in);
        gpiod_free(out);
        chip.remove();
    });
}

// The chip returns 7 for a line that is high. The core reduces it to 1 before it applies
// active-low, so the logical value is 0 and the raw value 1.
TEST(gpiolib_values, a_chip_returning_7_reads_as_1_after_one_warning)
{
    gpio_run([] {
        test_chip chip(2, "seven");
        chip.get_result = 7;
        ASSERT_EQ(chip.add(), 0);
        gpio_desc *d = chip.desc(0);
        ASSERT_EQ(gpiod_request(d, "seven"), 0);
        gpiod_toggle_active_low(d);
        test_log::clear();
        EXPECT_EQ(gpiod_get_value(d), 0);
        std::string log = test_log::plain();
        const std::string warning = "(seven): invalid return value from gc->get(): 7, consider fixing the driver";
        size_t at = log.find(warning);
        EXPECT_NE(at, std::string::npos) << log;
        // Searching again from just after the first match shows that the single read logged the
        // warning once.
        EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << log;
        EXPECT_EQ(gpiod_get_raw_value(d), 1);
        // A negative result is passed on.
        chip.get_result = -1;
        chip.gc.get = [](gpio_chip *, unsigned) { return -EIO; };
        // The line is still active-low, but an error must come back as it is and not be inverted
        // like a value.
        EXPECT_EQ(gpiod_get_value(d), -EIO);
        gpiod_free(d);
        chip.remove();
    });
}

// When the chip refuses the drive mode, the core imitates it by turning the line into an input for
// the level that must not be driven. When the chip accepts the mode, the line stays an output for
// both levels.
TEST(gpiolib_values, open_drain_and_open_source_are_emulated_without_drive_modes)
{
    gpio_run([] {
        // In the first case the line is open drain and the value is 1, so the chip's line becomes
        // an input and its driven value keeps the initial 0. That is why hw_value is 0 there
        // although 1 was asked for.
        struct drive_case {
            const char *what;
            unsigned long lflags;
            std::set<unsigned> accepts;
            int value;
            bool output_hw; // the chip's line direction afterwards
            int hw_value;
        } cases[] = {
            {"open drain 1 floats as input", GPIO_OPEN_DRAIN, {}, 1, false, 0},
            {"open drain 0 drives low", GPIO_OPEN_DRAIN, {}, 0, true, 0},
            {"open drain by the chip drives 1", GPIO_OPEN_DRAIN, {PIN_CONFIG_DRIVE_OPEN_DRAIN}, 1, true, 1},
            {"open source 0 floats as input", GPIO_OPEN_SOURCE, {}, 0, false, 0},
            {"open source 1 drives high", GPIO_OPEN_SOURCE, {}, 1, true, 1},
        };
        for (auto &c : cases) {
            test_chip chip(2, "drive");
            chip.accepts = c.accepts;
            ASSERT_EQ(chip.add(), 0);
            gpio_desc *d = chip.desc(0);
            ASSERT_EQ(gpiod_request(d, "drive"), 0);
            ASSERT_EQ(gpiod_configure_flags(d, "drive", c.lflags, GPIOD_ASIS), 0);
            EXPECT_EQ(gpiod_direction_output(d, c.value), 0) << c.what;
            EXPECT_TRUE(flag(d, GPIOD_FLAG_IS_OUT)) << c.what << ": the output flag stays";
            EXPECT_EQ(chip.out[0], int(c.output_hw)) << c.what;
            EXPECT_EQ(chip.value[0], c.hw_value) << c.what;
            // An open drain line is reported as an output (0) even while it floats as an input. A
            // floating open source line is reported as the chip sees it, as an input (1).
            EXPECT_EQ(gpiod_get_direction(d), c.lflags == GPIO_OPEN_DRAIN ? 0 : int(!c.output_hw)) << c.what;
            // The other level through the value path.
            EXPECT_EQ(gpiod_set_value(d, !c.value), 0) << c.what;
            // The opposite level swaps the emulated states: a floating line is now driven and a
            // driven one floats. With the chip's own open drain the line remains an output.
            EXPECT_EQ(chip.out[0], int(!c.output_hw || !c.accepts.empty())) << c.what;
            // The driven value is compared only where the second level is really driven. A line
            // that has just been switched to float keeps its old value in the chip.
            if (!c.accepts.empty() || !c.output_hw)
                EXPECT_EQ(chip.value[0], !c.value) << c.what;
            gpiod_free(d);
            chip.remove();
        }
    });
}

// Shows which missing operations the core can work around: it needs none when the line already has
// the wanted direction, and gives -EIO when it would have to change it.
TEST(gpiolib_values, direction_rules_of_chips_with_missing_operations)
{
    gpio_run([] {
        test_chip noget(2, "noget");
        noget.gc.get = nullptr;
        ASSERT_EQ(noget.add(), 0);
        ASSERT_EQ(gpiod_request(noget.desc(0), "x"), 0);
        test_log::clear();
        // A chip that can switch a line to input but cannot read it makes no sense as an input
        // provider, so the call is refused.
        EXPECT_EQ(gpiod_direction_input(noget.desc(0)), -EIO);
        EXPECT_TRUE(logged("gpio-" + std::to_string(desc_to_gpio(noget.desc(0))) +
                           " (x): gpiod_direction_input_nonotify: missing get() but have direction_input()"))
            << test_log::plain();
        gpiod_free(noget.desc(0));
        noget.remove();

        // Only set: the line must already be an output.
        test_chip setonly(2, "setonly");
        setonly.gc.direction_output = nullptr;
        setonly.gc.direction_input = nullptr;
        setonly.out[1] = 1;
        ASSERT_EQ(setonly.add(), 0);
        gpio_desc *in = setonly.desc(0), *out = setonly.desc(1);
        ASSERT_EQ(gpiod_request(in, "in"), 0);
        ASSERT_EQ(gpiod_request(out, "out"), 0);
        test_log::clear();
        EXPECT_EQ(gpiod_direction_output(in, 1), -EIO);
        EXPECT_TRUE(logged("missing direction_output() operation")) << test_log::plain();
        EXPECT_EQ(gpiod_direction_output(out, 1), 0);
        EXPECT_EQ(setonly.value[1], 1);
        EXPECT_EQ(gpiod_direction_input(in), 0) << "already an input";
        test_log::clear();
        EXPECT_EQ(gpiod_direction_input(out), -EIO);
        EXPECT_TRUE(logged("missing direction_input() operation and line is output")) << test_log::plain();
        gpiod_free(in);
        gpiod_free(out);
        setonly.remove();
    });
}

namespace {
// Filled by note_state and compared as a whole at the end of the next test, as pairs of action and
// line offset. It outlives the test body, which therefore clears it first.
std::vector<std::pair<unsigned long, int>> notes;
// Called by the chain with the changed descriptor as data. It returns 0, which lets any further
// listener on the chain run too.
int note_state(notifier_block *, unsigned long action, void *data)
{
    notes.push_back({action, gpiod_hwgpio(static_cast<gpio_desc *>(data))});
    return 0;
}
} // namespace

// Takes one line through request, configuration, rename and release, and checks the notifications
// sent along the way.
TEST(gpiolib_config, notifications_debounce_and_labels)
{
    gpio_run([] {
        test_chip chip(4);
        chip.accepts = {PIN_CONFIG_INPUT_DEBOUNCE, PIN_CONFIG_BIAS_PULL_UP};
        ASSERT_EQ(chip.add(), 0);
        // The notifier block lives on this stack, so it has to leave the chain before the body
        // returns; it does so right after the notes are compared.
        notifier_block nb = {.callback = note_state};
        raw_notifier_chain_register(&chip.gc.gpiodev->line_state_notifier, &nb);
        notes.clear();
        gpio_desc *d = chip.desc(2);
        gpio_desc *own = gpiochip_request_own_desc(&chip.gc, 2, "own", 0, GPIOD_IN);
        ASSERT_EQ(own, d);
        EXPECT_EQ(gpiod_set_debounce(d, 1500), 0);
        EXPECT_EQ(d->debounce_period_us, 1500u);
        EXPECT_EQ(gpiod_set_config(d, pinconf_to_config_packed(PIN_CONFIG_BIAS_PULL_UP, 1)), 0);
        EXPECT_EQ(gpiod_set_config(d, pinconf_to_config_packed(PIN_CONFIG_BIAS_PULL_DOWN, 1)), -ENOTSUPP);
        EXPECT_EQ(gpio_set_debounce_timeout(d, 10), 0);
        chip.accepts.clear();
        // The chip now accepts nothing, so the parameter itself is refused, but this call treats
        // debounce as optional. The refused pull-down set through gpiod_set_config above does
        // return -ENOTSUPP.
        EXPECT_EQ(gpio_set_debounce_timeout(d, 20), 0) << "-ENOTSUPP counts as success";
        EXPECT_EQ(gpiod_set_consumer_name(d, "renamed"), 0);
        char *label = gpiochip_dup_line_label(&chip.gc, 2);
        EXPECT_STREQ(label, "renamed");
        kfree(label);
        gpiod_toggle_active_low(d);
        gpiochip_free_own_desc(d);
        // Releasing the line resets the stored period, so the next holder does not inherit it.
        EXPECT_EQ(d->debounce_period_us, 0u);
        EXPECT_EQ(notes, (std::vector<std::pair<unsigned long, int>>{
                             {1, 2}, {3, 2}, {3, 2}, {3, 2}, {3, 2}, {3, 2}, {3, 2}, {2, 2}}));
        raw_notifier_chain_unregister(&chip.gc.gpiodev->line_state_notifier, &nb);
        // An own request of a bad line says which.
        test_log::clear();
        EXPECT_EQ(PTR_ERR(gpiochip_request_own_desc(&chip.gc, 9, nullptr, 0, 0)), -EINVAL);
        EXPECT_TRUE(logged("(tchip): failed to get GPIO (default) descriptor")) << test_log::plain();
        chip.remove();
    });
}

// Sets and reads five lines spread over two chips, and counts the bulk calls to see that lines of
// one chip are handled together.
TEST(gpiolib_arrays, one_multiple_call_per_chip_and_the_fast_path)
{
    gpio_run([] {
        test_chip a(8, "arr-a"), b(8, "arr-b");
        ASSERT_EQ(a.add(), 0);
        ASSERT_EQ(b.add(), 0);
        gpio_desc *descs[5] = {a.desc(0), a.desc(1), a.desc(2), b.desc(4), b.desc(5)};
        for (gpio_desc *d : descs) {
            ASSERT_EQ(gpiod_request(d, "arr"), 0);
            ASSERT_EQ(gpiod_direction_output(d, 0), 0);
        }
        gpiod_toggle_active_low(descs[1]);
        a.get_multiple_calls = b.get_multiple_calls = 0;
        unsigned long bits = 0b10110;
        EXPECT_EQ(gpiod_set_array_value(5, descs, nullptr, &bits), 0);
        EXPECT_EQ(a.set_multiple_calls, 1);
        EXPECT_EQ(b.set_multiple_calls, 1);
        EXPECT_EQ(a.value, (std::vector<int>{0, 0, 1, 0, 0, 0, 0, 0})) << "line 1 is active-low";
        EXPECT_EQ(b.value[4], 0);
        EXPECT_EQ(b.value[5], 1);
        unsigned long got = 0;
        EXPECT_EQ(gpiod_get_array_value(5, descs, nullptr, &got), 0);
        EXPECT_EQ(got, 0b10110ul);
        EXPECT_EQ(a.get_multiple_calls, 1);
        EXPECT_EQ(b.get_multiple_calls, 1);
        EXPECT_EQ(gpiod_get_raw_array_value(5, descs, nullptr, &got), 0);
        // The raw read shows the driven levels, so it differs from the logical 0b10110 only in bit
        // 1, the active-low line.
        EXPECT_EQ(got, 0b10100ul);
        EXPECT_EQ(gpiod_get_array_value(5, nullptr, nullptr, &got), -EINVAL);
        // An input among them: nothing written there.
        ASSERT_EQ(gpiod_direction_input(descs[4]), 0);
        EXPECT_EQ(gpiod_set_array_value(5, descs, nullptr, &bits), -EPERM);
        for (gpio_desc *d : descs)
            gpiod_free(d);
        b.remove();
        a.remove();
    });
}

// A consumer keeps its descriptor while the provider is removed and its memory freed. The request
// holds the core's own device alive, so every later call can see that the chip is gone and return
// -ENODEV.
TEST(gpiolib_remove, held_descriptors_fail_with_enodev_and_still_put)
{
    gpio_run([] {
        // Allocated on the heap so that it can be deleted in the middle of the test, before the
        // consumer lets go of its descriptor.
        auto *chip = new test_chip(4, "gone");
        ASSERT_EQ(chip->add(), 0);
        gpio_desc *d = chip->desc(1);
        unsigned number = unsigned(desc_to_gpio(d));
        ASSERT_EQ(gpiod_request(d, "held"), 0);
        ASSERT_EQ(gpiod_direction_output(d, 1), 0);
        device *gdev_dev = &chip->gc.gpiodev->dev;
        EXPECT_TRUE(dcore_test::in_sysfs("bus/gpio/devices/" + std::string(dev_name(gdev_dev))));
        // Copied into a string while the chip is still registered, because the sysfs check after
        // the removal needs the name.
        std::string name = dev_name(gdev_dev);
        chip->remove();
        // The provider is gone for good: nothing may reach it again.
        delete chip;
        EXPECT_FALSE(dcore_test::in_sysfs("bus/gpio/devices/" + name));
        EXPECT_EQ(gpiod_get_value(d), -ENODEV);
        EXPECT_EQ(gpiod_set_value(d, 0), -ENODEV);
        EXPECT_EQ(gpiod_direction_input(d), -ENODEV);
        EXPECT_EQ(gpiod_get_direction(d), -ENODEV);
        EXPECT_EQ(gpiod_to_irq(d), -ENODEV);
        EXPECT_EQ(gpiod_set_debounce(d, 5), -ENODEV);
        EXPECT_EQ(gpio_to_desc(number), nullptr) << "off the list";
        // The descriptor is still valid memory until its holder puts it (the address sanitizer
        // sees any use after the last reference).
        gpiod_put(d);
    });
}

// Checks the sysfs side: the bus, its stub driver, and the place of a chip's device below the
// parent it was given.
TEST(gpiolib_remove, the_bus_and_stub_driver_are_in_sysfs)
{
    gpio_run([] {
        EXPECT_TRUE(dcore_test::in_sysfs("bus/gpio"));
        EXPECT_TRUE(dcore_test::in_sysfs("bus/gpio/drivers/gpio_stub_drv"));
        // Declared before the chip, and unregistered by its destructor at the end of the body,
        // after chip.remove() has taken the child device away.
        plain_device parent("gpio-parent");
        test_chip chip(2);
        ASSERT_EQ(chip.add(-1, parent.dev), 0);
        std::string gc = dev_name(&chip.gc.gpiodev->dev);
        // rfind with position 0 can match only at the very start, so this is a prefix test; the
        // rest of the name is left open.
        EXPECT_EQ(gc.rfind("gpiochip", 0), 0u) << gc;
        EXPECT_TRUE(dcore_test::in_sysfs("devices/gpio-parent/" + gc));
        chip.remove();
    });
}

// Exercises the calls that take a global number, which is the chip's base plus the line offset.
// The base is read back from the chip after registration because the core picked it.
TEST(gpiolib_legacy, numbers_request_and_free)
{
    gpio_run([] {
        test_chip chip(4, "legacy");
        ASSERT_EQ(chip.add(), 0);
        unsigned base = unsigned(chip.gc.base);
        // The chip covers base to base + 3, so no chip owns base + 9. The caller is told to try
        // later, since a provider for that number may still appear.
        EXPECT_EQ(gpio_request(base + 9, "x"), -EPROBE_DEFER);
        EXPECT_EQ(gpio_request_one(base + 2, GPIOF_OUT_INIT_HIGH, "one"), 0);
        EXPECT_EQ(chip.out[2], 1);
        EXPECT_EQ(chip.value[2], 1);
        EXPECT_EQ(gpio_request(base + 2, "x"), -EBUSY);
        gpio_free(base + 2);
        // The same line was an output a moment ago; requesting it as an input has to switch the
        // chip's line back.
        EXPECT_EQ(gpio_request_one(base + 2, GPIOF_IN, "in"), 0);
        EXPECT_EQ(chip.out[2], 0);
        gpio_free(base + 2);
        gpio_free(base + 40); // nothing there: nothing happens
        chip.remove();
    });
}
