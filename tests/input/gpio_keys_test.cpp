// The "gpio-keys" driver on the booted kernel, bound to a node of a Wii tree whose buttons sit
// on wiisim's own Hollywood GPIO model (cascaded through both interrupt controllers' models):
// GPIO buttons read a debounce interval after their last edge, interrupt-only buttons pressed
// and released per interrupt, absolute-axis buttons, the sysfs key lists and disabling, and
// the probe's refusals.
#include "tests/gpio/hlwd_env.h"
#include "tests/input/input_env.h"

#include <tests/shared/printk_capture.h>

#include <vorel/delay.h>
#include <vorel/gpio_keys.h>

using gpio_test::blob_writer;
using gpio_test::bound_gpio;
using gpio_test::hlwd_machine;
using gpio_test::take_interrupts;
using input_test::batch;
using input_test::rec_handler;
using namespace vorel;

namespace {

constexpr unsigned K = INPUT_TYPE_KEY, A = INPUT_TYPE_ABS, S = INPUT_TYPE_SYNC;

// One child of the "gpio-keys" node.
struct button {
    const char *name;
    int code = -1;       // -1: no "vorel,code"
    int line = -1;       // the GPIO line, flags 0 (active high); -1: none
    int irq_line = -1;   // an interrupt of the GPIO controller (rising edges), for buttons without a line
    int debounce = -1;   // -1: the default
    bool can_disable = false;
    int type = -1;
    int value = 0;
    u32 flags = 0;       // the line's flags cell
    bool wakeup = false; // "wakeup-source"
};

// A "gpio-keys" node at the root of the tree being written.
void write_keys(blob_writer &w, const char *node, const std::vector<button> &buttons)
{
    w.begin(node);
    w.str("compatible", "gpio-keys");
    for (const button &b : buttons) {
        w.begin(b.name);
        if (b.code >= 0)
            w.u32("vorel,code", u32(b.code));
        if (b.line >= 0)
            w.cells("gpios", {gpio_test::GPIO_PHANDLE, u32(b.line), b.flags});
        if (b.irq_line >= 0) {
            w.u32("interrupt-parent", gpio_test::GPIO_PHANDLE);
            w.cells("interrupts", {u32(b.irq_line), 1});
        }
        if (b.debounce >= 0)
            w.u32("debounce-interval", u32(b.debounce));
        if (b.can_disable)
            w.raw("vorel,can-disable", nullptr, 0);
        if (b.type >= 0)
            w.u32("vorel,input-type", u32(b.type));
        if (b.value)
            w.u32("vorel,input-value", u32(b.value));
        if (b.wakeup)
            w.raw("wakeup-source", nullptr, 0);
        w.end();
    }
    w.end();
}

// One tree per test (the controllers' domains are made once per process) with a "gpio-keys"
// node of each button list: the first named "gpio-keys", the others "keys1", "keys2", ...
std::vector<char> keys_tree(const std::vector<std::vector<button>> &nodes)
{
    blob_writer w;
    begin_hollywood_with_pics(w, gpio_test::FLIPPER_PHANDLE, gpio_test::HLWD_PHANDLE);
    gpio_test::write_hlwd_gpio(w, {});
    w.end();
    for (size_t i = 0; i < nodes.size(); i++)
        write_keys(w, i ? ("keys" + std::to_string(i)).c_str() : "gpio-keys", nodes[i]);
    w.end();
    return w.finish();
}

// The tree's buttons on the GPIO model (every line low first), the GPIO controller bound, the
// input core, a recording handler and the driver up; body gets the machine, the handler and
// the platform devices of the nodes (bound or not).
void run_nodes(const std::vector<std::vector<button>> &nodes,
               std::function<void(hlwd_machine &, rec_handler &, std::vector<platform_device *> &)> body)
{
    gpio_test::gpio_run([&] {
        static bool driver_up;
        if (!input_test::input_up)
            ASSERT_EQ(input_init(), 0);
        input_test::input_up = true;
        if (!driver_up)
            ASSERT_EQ(gpio_keys_init(), 0);
        driver_up = true;
        hlwd_machine m(keys_tree(nodes));
        for (unsigned line = 0; line < 32; line++)
            m.gpio.set_input(line, false);
        bound_gpio b(m);
        rec_handler rec("rec", "gpio-keys");
        ASSERT_EQ(input_register_handler(&rec.handler), 0);
        test_log::clear();
        std::vector<platform_device *> pdevs;
        for (size_t i = 0; i < nodes.size(); i++) {
            std::string path = i ? "/keys" + std::to_string(i) : "/gpio-keys";
            platform_device *pdev = of_platform_device_create(m.tree.node(path.c_str()), nullptr, nullptr);
            ASSERT_TRUE(pdev);
            pdevs.push_back(pdev);
        }
        body(m, rec, pdevs);
        for (platform_device *pdev : pdevs)
            platform_device_unregister(pdev);
        input_unregister_handler(&rec.handler);
    });
}

void run_keys(const std::vector<button> &buttons,
              std::function<void(hlwd_machine &, rec_handler &, platform_device *)> body)
{
    run_nodes({buttons}, [&](hlwd_machine &m, rec_handler &rec, std::vector<platform_device *> &pdevs) {
        body(m, rec, pdevs[0]);
    });
}

// The batches recorded since the last call.
std::vector<batch> take(rec_handler &rec)
{
    if (!rec.first())
        return {};
    std::vector<batch> got = rec.first()->batches;
    rec.first()->batches.clear();
    return got;
}

// A level on a line from outside, with the interrupt it makes taken.
void set_line(hlwd_machine &m, unsigned line, bool level)
{
    m.gpio.set_input(line, level);
    take_interrupts();
}

std::string attr(platform_device *pdev, const char *name)
{
    std::string out;
    dcore_test::read_file(std::string("devices/platform/") + dev_name(&pdev->dev) + "/" + name, &out);
    return out;
}
vorel::ssize_t set_attr(platform_device *pdev, const char *name, const std::string &text)
{
    return dcore_test::write_file(std::string("devices/platform/") + dev_name(&pdev->dev) + "/" + name, text);
}

} // namespace

// A GPIO button reports its line a debounce interval (5 ms by default) after its last edge:
// nothing before, and a bounce inside the interval is one press.  The device's identity.
TEST(gpio_keys, gpio_buttons_report_after_the_debounce_interval)
{
    run_keys({{.name = "power", .code = 116, .line = 3}, {.name = "eject", .code = 161, .line = 4, .debounce = 20}},
             [](hlwd_machine &m, rec_handler &rec, platform_device *pdev) {
                 ASSERT_EQ(pdev->dev.driver != nullptr, true) << test_log::plain();
                 ASSERT_TRUE(rec.first());
                 input_dev *dev = rec.first()->handle.dev;
                 EXPECT_STREQ(dev->name, "gpio-keys");
                 EXPECT_STREQ(dev->phys, "gpio-keys/input0");
                 EXPECT_EQ(dev->id.bustype, 0x19);
                 EXPECT_EQ(dev->id.vendor, 0x0001);
                 EXPECT_EQ(dev->id.product, 0x0001);
                 EXPECT_EQ(dev->id.version, 0x0100);
                 EXPECT_TRUE(test_bit(116, dev->keybit) && test_bit(161, dev->keybit));
                 take(rec);

                 set_line(m, 3, true);
                 msleep(3);
                 EXPECT_EQ(take(rec), (std::vector<batch>{})) << "inside the debounce interval";
                 msleep(3);
                 EXPECT_EQ(take(rec), (std::vector<batch>{{{K, 116, 1}, {S, 0, 0}}}));
                 // A bounce: low and high again within the interval leaves the key held.
                 set_line(m, 3, false);
                 msleep(1);
                 set_line(m, 3, true);
                 msleep(10);
                 EXPECT_EQ(take(rec), (std::vector<batch>{}));
                 set_line(m, 3, false);
                 msleep(6);
                 EXPECT_EQ(take(rec), (std::vector<batch>{{{K, 116, 0}, {S, 0, 0}}}));
                 // The other button's own interval.
                 set_line(m, 4, true);
                 msleep(15);
                 EXPECT_EQ(take(rec), (std::vector<batch>{}));
                 msleep(6);
                 EXPECT_EQ(take(rec), (std::vector<batch>{{{K, 161, 1}, {S, 0, 0}}}));
                 set_line(m, 4, false);
                 msleep(25);
                 EXPECT_EQ(take(rec), (std::vector<batch>{{{K, 161, 0}, {S, 0, 0}}}));
             });
}

// A line held at open is reported by the open; an active-low line is pressed while low.
TEST(gpio_keys, the_state_at_open_and_active_low_lines)
{
    run_keys({{.name = "low", .code = 30, .line = 5, .flags = 1}},
             [](hlwd_machine &m, rec_handler &rec, platform_device *pdev) {
                 ASSERT_TRUE(pdev->dev.driver);
                 // Every line was low at open: the active-low button was held.
                 EXPECT_EQ(take(rec), (std::vector<batch>{{{K, 30, 1}, {S, 0, 0}}}));
                 set_line(m, 5, true);
                 msleep(6);
                 EXPECT_EQ(take(rec), (std::vector<batch>{{{K, 30, 0}, {S, 0, 0}}}));
             });
}

// An interrupt-only button presses on each interrupt: with interval 0 it releases at once;
// with an interval it releases that long after the last interrupt.
TEST(gpio_keys, interrupt_only_buttons)
{
    run_keys({{.name = "tap", .code = 30, .irq_line = 6, .debounce = 0},
              {.name = "hold", .code = 48, .irq_line = 7, .debounce = 20}},
             [](hlwd_machine &m, rec_handler &rec, platform_device *pdev) {
                 ASSERT_TRUE(pdev->dev.driver) << test_log::plain();
                 take(rec);
                 for (int i = 0; i < 2; i++) {
                     set_line(m, 6, true);
                     set_line(m, 6, false);
                 }
                 batch press = {{K, 30, 1}, {S, 0, 0}}, release = {{K, 30, 0}, {S, 0, 0}};
                 EXPECT_EQ(take(rec), (std::vector<batch>{press, release, press, release}));

                 set_line(m, 7, true);
                 set_line(m, 7, false);
                 EXPECT_EQ(take(rec), (std::vector<batch>{{{K, 48, 1}, {S, 0, 0}}}));
                 msleep(10);
                 set_line(m, 7, true);
                 set_line(m, 7, false);
                 msleep(15);
                 EXPECT_EQ(take(rec), (std::vector<batch>{})) << "the second interrupt restarted the delay";
                 msleep(6);
                 EXPECT_EQ(take(rec), (std::vector<batch>{{{K, 48, 0}, {S, 0, 0}}}));
             });
}

// An absolute-axis button sends its value while its line is active and nothing when it goes
// inactive: two buttons on one axis make a direction pad.
TEST(gpio_keys, absolute_axis_buttons_report_only_while_active)
{
    run_keys({{.name = "left", .code = 0, .line = 8, .debounce = 0, .type = 3, .value = -1},
              {.name = "right", .code = 0, .line = 9, .debounce = 0, .type = 3, .value = 1}},
             [](hlwd_machine &m, rec_handler &rec, platform_device *pdev) {
                 ASSERT_TRUE(pdev->dev.driver) << test_log::plain();
                 take(rec);
                 set_line(m, 8, true);
                 msleep(1);
                 EXPECT_EQ(take(rec), (std::vector<batch>{{{A, 0, -1}, {S, 0, 0}}}));
                 set_line(m, 8, false);
                 msleep(1);
                 EXPECT_EQ(take(rec), (std::vector<batch>{}));
                 set_line(m, 9, true);
                 msleep(1);
                 EXPECT_EQ(take(rec), (std::vector<batch>{{{A, 0, 1}, {S, 0, 0}}}));
             });
}

// "keys" and "switches" list the buttons' codes; "disabled_keys" takes only announced codes of
// buttons that may be disabled (else -EINVAL, nothing changed); a disabled button reports
// nothing until enabled again.
TEST(gpio_keys, listing_and_disabling_keys)
{
    run_keys({{.name = "a", .code = 30, .line = 10, .debounce = 0, .can_disable = true},
              {.name = "b", .code = 48, .line = 11, .debounce = 0},
              {.name = "lid", .code = 0, .line = 12, .debounce = 0, .can_disable = true, .type = 5}},
             [](hlwd_machine &m, rec_handler &rec, platform_device *pdev) {
                 ASSERT_TRUE(pdev->dev.driver) << test_log::plain();
                 take(rec);
                 EXPECT_EQ(attr(pdev, "keys"), "30,48\n");
                 EXPECT_EQ(attr(pdev, "switches"), "0\n");
                 EXPECT_EQ(attr(pdev, "disabled_keys"), "\n");
                 EXPECT_EQ(attr(pdev, "disabled_switches"), "\n");
                 struct refusal {
                     const char *text;
                     vorel::ssize_t error;
                 } refusals[] = {
                     {"48", -EINVAL},    // b may not be disabled
                     {"30,48", -EINVAL}, // nor in company
                     {"31", -EINVAL},    // not the device's
                     {"30-40", -EINVAL},
                     {"800", -ERANGE},   // past the key codes
                     {"x", -EINVAL},
                 };
                 for (const refusal &r : refusals) {
                     EXPECT_EQ(set_attr(pdev, "disabled_keys", r.text), r.error) << r.text;
                     EXPECT_EQ(attr(pdev, "disabled_keys"), "\n") << r.text;
                 }
                 EXPECT_EQ(set_attr(pdev, "disabled_keys", "30"), 2);
                 EXPECT_EQ(attr(pdev, "disabled_keys"), "30\n");
                 set_line(m, 10, true);
                 set_line(m, 11, true);
                 msleep(1);
                 EXPECT_EQ(take(rec), (std::vector<batch>{{{K, 48, 1}, {S, 0, 0}}}));
                 // Enabled again, the button reports its edges (the one made while it was
                 // disabled is gone).
                 EXPECT_EQ(set_attr(pdev, "disabled_keys", "\n"), 1);
                 EXPECT_EQ(attr(pdev, "disabled_keys"), "\n");
                 set_line(m, 10, false);
                 msleep(1);
                 take(rec);
                 set_line(m, 10, true);
                 msleep(1);
                 std::vector<batch> after = take(rec);
                 ASSERT_FALSE(after.empty());
                 EXPECT_EQ(after.back(), (batch{{K, 30, 1}, {S, 0, 0}}));
                 EXPECT_EQ(set_attr(pdev, "disabled_switches", "0"), 1);
                 EXPECT_EQ(attr(pdev, "disabled_switches"), "0\n");
                 EXPECT_EQ(set_attr(pdev, "disabled_switches", "1"), -EINVAL);
                 EXPECT_EQ(attr(pdev, "disabled_switches"), "0\n");
             });
}

// A wake-up button makes the device wake-capable; at shutdown its interrupt is armed as a
// wake-up source, which the GPIO controller cannot be: the failure is logged, nothing stays
// armed, and the button goes on reporting after its debounce as before.
TEST(gpio_keys, shutdown_arms_wake_up_buttons)
{
    run_keys({{.name = "power", .code = 116, .line = 14, .wakeup = true}},
             [](hlwd_machine &m, rec_handler &rec, platform_device *pdev) {
                 ASSERT_TRUE(pdev->dev.driver) << test_log::plain();
                 EXPECT_TRUE(device_may_wakeup(&pdev->dev));
                 take(rec);
                 test_log::clear();
                 pdev->dev.bus->shutdown(&pdev->dev);
                 std::string log = test_log::plain();
                 EXPECT_NE(log.find("failed to configure IRQ "), std::string::npos) << log;
                 EXPECT_NE(log.find(" as wakeup source: -6"), std::string::npos) << log;
                 EXPECT_NE(log.find("failed to shutdown"), std::string::npos) << log;
                 set_line(m, 14, true);
                 EXPECT_EQ(take(rec), (std::vector<batch>{})) << "not suspended: no report at the edge";
                 msleep(6);
                 EXPECT_EQ(take(rec), (std::vector<batch>{{{K, 116, 1}, {S, 0, 0}}}));
             });
}

// A board's description instead of the tree: a legacy GPIO number (the chip's base plus the
// line) requested as input with the description's active-low state, and an interrupt-only
// button on a given interrupt; "label" names the device.
TEST(gpio_keys, platform_data_buttons)
{
    run_nodes({}, [](hlwd_machine &m, rec_handler &rec, std::vector<platform_device *> &) {
        static gpio_keys_button buttons[2] = {};
        buttons[0] = {.code = 30, .gpio = 512 + 16, .active_low = 1, .desc = "low", .type = 1};
        buttons[1] = {.code = 31, .gpio = -1, .desc = "tap", .type = 1};
        buttons[1].irq = unsigned(gpiod_to_irq(gpio_to_desc(512 + 17)));
        ASSERT_GT(int(buttons[1].irq), 0);
        // The board sets the interrupt's trigger: the driver asks for none.
        ASSERT_EQ(irq_set_irq_type(buttons[1].irq, IRQ_TYPE_EDGE_RISING), 0);
        static gpio_keys_platform_data pdata = {};
        pdata.buttons = buttons;
        pdata.nbuttons = 2;
        pdata.name = "gpio-keys-board";
        platform_device *pdev = platform_device_register_data(nullptr, "gpio-keys", PLATFORM_DEVID_NONE, &pdata,
                                                              sizeof pdata);
        ASSERT_FALSE(IS_ERR(pdev));
        ASSERT_TRUE(pdev->dev.driver) << test_log::plain();
        ASSERT_TRUE(rec.first());
        EXPECT_STREQ(rec.first()->handle.dev->name, "gpio-keys-board");
        // Line 16 was low at open: the active-low button was held.
        EXPECT_EQ(take(rec), (std::vector<batch>{{{K, 30, 1}, {S, 0, 0}}}));
        EXPECT_TRUE(gpiod_is_active_low(gpio_to_desc(512 + 16)));
        set_line(m, 16, true);
        msleep(1);
        EXPECT_EQ(take(rec), (std::vector<batch>{{{K, 30, 0}, {S, 0, 0}}}));
        set_line(m, 17, true);
        EXPECT_EQ(take(rec), (std::vector<batch>{{{K, 31, 1}, {S, 0, 0}}, {{K, 31, 0}, {S, 0, 0}}}));
        platform_device_unregister(pdev);
    });
}

// The probe's refusals: each leaves no input device and logs why.
TEST(gpio_keys, probe_refusals)
{
    struct row {
        const char *what;
        std::vector<button> buttons;
        const char *logged;
    } rows[] = {
        {"no children", {}, nullptr},
        {"a button without a code", {{.name = "nocode", .line = 3}}, "Button without keycode"},
        // No chip can translate the reference yet: the probe is deferred.
        {"a line the controller lacks", {{.name = "far", .code = 30, .line = 40}}, nullptr},
        {"a line another button has",
         {{.name = "one", .code = 30, .line = 13}, {.name = "two", .code = 31, .line = 13}},
         "failed to get gpio"},
        {"an interrupt-only switch", {{.name = "sw", .code = 0, .irq_line = 6, .type = 5}},
         "Only EV_KEY allowed for IRQ buttons."},
        {"neither line nor interrupt", {{.name = "none", .code = 30}}, "Unable to determine IRQ# for button #0"},
    };
    std::vector<std::vector<button>> nodes;
    for (row &r : rows)
        nodes.push_back(r.buttons);
    run_nodes(nodes, [&](hlwd_machine &, rec_handler &rec, std::vector<platform_device *> &pdevs) {
        for (size_t i = 0; i < pdevs.size(); i++) {
            EXPECT_EQ(pdevs[i]->dev.driver, nullptr) << rows[i].what;
            if (rows[i].logged)
                EXPECT_NE(test_log::plain().find(rows[i].logged), std::string::npos) << rows[i].what;
        }
        EXPECT_EQ(rec.first(), nullptr) << test_log::plain();
    });
}
