// The LED core and triggers with test LED devices (a class device of their own, in the LED
// list, on the system work queue), one with a non-sleeping and one with a sleeping brightness
// operation, each change logged with the tick it happened at: software blinking on the virtual
// clock, brightness changes during a blink, clamping, one-shots, names from firmware
// properties, trigger registration, default triggers and the trigger attribute.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/base/driver_core_env.h"

#include <vorel/delay.h>
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/leds.h>
#include <vorel/property.h>
#include <vorel/slab.h>
#include <vorel/workqueue.h>

using namespace vorel;

namespace {

// Brightness values travel from the LED core or a trigger into the operations of test_led, which
// log them as entries of this type for the cases to compare. An LED with the non-sleeping
// operation is set directly by the caller or the blink timer, one with the sleeping operation
// through its work item, so settle() comes before the log is read where work may be queued. Case
// bodies run inside led_run, and LEDs created there join the global LED list, where triggers find
// them. Triggers declared in a body are unregistered before it ends, because LEDs and the trigger
// list hold pointers to them.
struct change {
    unsigned long tick;
    unsigned value;
    bool operator==(const change &o) const { return tick == o.tick && value == o.value; }
};

// An LED whose operations log each brightness they are given.
struct test_led {
    // Embedded by value, so that of() can step back from the pointer an operation receives to the
    // test_led around it. The LED list, the timer and the work item refer to this address, so the
    // object must stay where it was constructed.
    led_device led = {};
    device *dev;
    std::vector<change> changes;
    static test_led *of(led_device *l) { return container_of(l, test_led, led); }
    test_led(const char *name, bool sleeping, unsigned max = 255)
    {
        dev = dcore_test::new_device(name, nullptr);
        // The trigger attribute handlers are given just the kobject of the device, and this
        // pointer is what leads them from there to the LED.
        dev_set_drvdata(dev, &led);
        EXPECT_EQ(device_add(dev), 0);
        led.name = name;
        led.max_brightness = max;
        led.dev = dev;
        led.wq = system_wq;
        // One of the two operations is set, which decides the path the core takes. Both are plain
        // function pointers, so the lambdas capture nothing and recover the object with of().
        if (sleeping)
            led.brightness_set_blocking = [](led_device *l, unsigned v) {
                msleep(1); // as a driver on a slow bus would
                of(l)->changes.push_back({jiffies, v});
                return 0;
            };
        else
            led.brightness_set = [](led_device *l, unsigned v) { of(l)->changes.push_back({jiffies, v}); };
        init_rwsem(&led.trigger_lock);
        mutex_init(&led.led_access);
        // The locks, the timer and the work item are ready before the LED enters the list, because
        // a trigger being registered may pick it up from there at once.
        led_init_core(&led);
        down_write(&leds_list_lock);
        list_add_tail(&led.node, &leds_list);
        up_write(&leds_list_lock);
    }
    // The order matters. The trigger goes first so that it cannot start another blink, then the
    // blink timer stops, then the flush waits for a brightness change either step has queued.
    // After that no operation can write to the log, and the LED can leave the list and lose its
    // device.
    ~test_led()
    {
        led_trigger_remove(&led);
        led_stop_software_blink(&led);
        flush_work(&led.set_brightness_work);
        down_write(&leds_list_lock);
        list_del(&led.node);
        up_write(&leds_list_lock);
        device_unregister(dev);
    }
    // Waits for a brightness change already queued. It does not stop a blink, whose timer may
    // queue the next one.
    void settle() { flush_work(&led.set_brightness_work); }
    // The values set, in order, without their ticks.
    std::vector<unsigned> values() const
    {
        std::vector<unsigned> v;
        for (auto &c : changes)
            v.push_back(c.value);
        return v;
    }
    // Reads the whole attribute from offset 0. An error becomes text with its number, so a failed
    // comparison shows the code.
    std::string attr()
    {
        char buf[256];
        vorel::ssize_t n = led_trigger_read(nullptr, &dev->kobj, nullptr, buf, 0, sizeof(buf));
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
    // Returns what the handler returns: the number of bytes taken, a trailing newline included, or
    // a negative error.
    vorel::ssize_t write_attr(const std::string &s)
    {
        std::string copy = s; // not NUL-terminated as far as the handler knows
        return led_trigger_write(nullptr, &dev->kobj, nullptr, copy.data(), 0, copy.size());
    }
};

void led_run(std::function<void()> body) { dcore_test::run(std::move(body)); }

} // namespace

TEST(led_blink, no_delays_blink_at_500_ms_on_the_virtual_clock)
{
    led_run([] {
        for (bool sleeping : {false, true}) {
            test_led t(sleeping ? "blink-sleep" : "blink", sleeping);
            // Two zero delays ask the core to choose, and it writes its choice back through the
            // pointers.
            unsigned long on = 0, off = 0;
            unsigned long start = jiffies;
            led_blink_set(&t.led, &on, &off);
            EXPECT_EQ(on, 500u);
            EXPECT_EQ(off, 500u);
            // Room for five changes even with late timers: on at once, then four gaps of at most
            // 510 ticks, which end by about 2044.
            msleep(2200);
            // The timer is stopped before the flush, so nothing is added to the log while it is
            // being checked.
            led_stop_software_blink(&t.led);
            t.settle();
            ASSERT_GE(t.changes.size(), 5u) << sleeping;
            // On at once (at the maximum: it was off), then every 500 ticks: the timer wheel
            // rounds an expiry 500 ticks away up to its level's granularity of 8 ticks, and a
            // sleeping LED is set from the work item a tick or two after its timer.
            EXPECT_EQ(t.values()[0], 255u);
            EXPECT_LE(t.changes[0].tick - start, sleeping ? 4u : 2u);
            for (size_t i = 1; i < t.changes.size(); i++) {
                // Index 0 is the first switch-on, so odd entries are off and even ones are on at
                // the maximum.
                EXPECT_EQ(t.changes[i].value, i % 2 ? 0u : 255u) << i;
                long gap = long(t.changes[i].tick - t.changes[i - 1].tick);
                // The sleeping LED may fall short of 500: if one change is logged two ticks late
                // and the next is not, the gap between them is 498.
                EXPECT_GE(gap, sleeping ? 498 : 500) << sleeping << " change " << i;
                EXPECT_LE(gap, sleeping ? 510 : 508) << sleeping << " change " << i;
            }
        }
    });
}

TEST(led_blink, a_zero_delay_sets_the_led_without_a_timer)
{
    led_run([] {
        test_led t("steady", false);
        // Written straight to the field, so nothing is logged. It gives the LED a level that the
        // blink code takes over as its own.
        t.led.brightness = 80;
        unsigned long on = 0, off = 300;
        led_blink_set(&t.led, &on, &off);
        EXPECT_EQ(t.values(), (std::vector<unsigned>{0})) << "never on: off";
        on = 300;
        off = 0;
        // The first call left the brightness at 0, yet the LED comes on at 80: the blink level was
        // remembered from that call and is not replaced by 0.
        led_blink_set(&t.led, &on, &off);
        EXPECT_EQ(t.values(), (std::vector<unsigned>{0, 80})) << "never off: on at the blink brightness";
        EXPECT_FALSE(timer_pending(&t.led.blink_timer));
        EXPECT_FALSE(test_bit(LED_BLINK_SW, &t.led.work_flags));
    });
}

TEST(led_blink, brightness_0_stops_the_blink_and_100_changes_the_next_on_phase)
{
    led_run([] {
        for (bool sleeping : {false, true}) {
            test_led t(sleeping ? "stop-sleep" : "stop", sleeping);
            unsigned long on = 100, off = 100;
            led_blink_set(&t.led, &on, &off);
            msleep(150); // on at the first tick, off at about 100
            // At about 150 ms the LED is in its off phase. The new level is kept for the blink and
            // not applied now, so it shows at the switch-on near 200 ms.
            led_set_brightness(&t.led, 100);
            msleep(200);
            std::vector<unsigned> v = t.values();
            ASSERT_GE(v.size(), 3u) << sleeping;
            EXPECT_EQ(v[0], 255u) << sleeping;
            EXPECT_EQ(v[1], 0u) << sleeping;
            EXPECT_EQ(v[2], 100u) << sleeping << ": the new level at the next on phase";
            // Wait for an on phase, then stop the blink with 0.
            while (t.led.brightness == 0)
                msleep(10);
            led_set_brightness(&t.led, 0);
            // Both kinds of LED are flushed before the log and the blink flag are read, so a stop
            // carried out by the work item has finished.
            t.settle();
            size_t n = t.changes.size();
            EXPECT_EQ(t.changes.back().value, 0u) << sleeping << ": left off";
            EXPECT_EQ(t.led.brightness, 0u) << sleeping;
            EXPECT_FALSE(test_bit(LED_BLINK_SW, &t.led.work_flags)) << sleeping;
            // Two and a half blink periods of 200 ms. A timer that was still alive would have
            // added about five changes to the log.
            msleep(500);
            t.settle();
            EXPECT_EQ(t.changes.size(), n) << sleeping << ": no toggle after the stop";
        }
    });
}

TEST(led_brightness, values_above_the_maximum_are_clamped_and_sync_refused_while_blinking)
{
    led_run([] {
        test_led t("clamp", false, 50);
        led_set_brightness(&t.led, 200);
        EXPECT_EQ(t.led.brightness, 50u);
        EXPECT_EQ(t.values(), (std::vector<unsigned>{50}));
        led_set_brightness_nosleep(&t.led, 7);
        EXPECT_EQ(t.led.brightness, 7u);
        // The synchronous form needs brightness_set_blocking, which this LED was built without.
        EXPECT_EQ(led_set_brightness_sync(&t.led, 9), -ENOTSUPP) << "no sleeping operation";
        set_bit(LED_SUSPENDED, &t.led.flags);
        // The log holds 50 and 7 from before. A suspended LED takes 20 into its brightness field,
        // but its operation is not called, so the size stays 2.
        led_set_brightness(&t.led, 20);
        EXPECT_EQ(t.led.brightness, 20u);
        EXPECT_EQ(t.values().size(), 2u) << "suspended: stored, not applied";
        clear_bit(LED_SUSPENDED, &t.led.flags);
        unsigned long on = 100, off = 100;
        led_blink_set(&t.led, &on, &off);
        // The same LED gave -ENOTSUPP above; now it gives -EBUSY, so a running blink is checked
        // before the operation is looked for.
        EXPECT_EQ(led_set_brightness_sync(&t.led, 9), -EBUSY);
        led_stop_software_blink(&t.led);

        test_led s("sync", true, 255);
        // No settle() is needed before the log is read, because the sleeping operation runs in the
        // calling thread. The value 300 is cut to 255 first.
        EXPECT_EQ(led_set_brightness_sync(&s.led, 300), 0);
        EXPECT_EQ(s.values(), (std::vector<unsigned>{255})) << "clamped and applied at once";
    });
}

TEST(led_blink, a_one_shot_is_one_cycle_and_ignored_while_pending)
{
    led_run([] {
        for (int invert : {0, 1}) {
            test_led t("oneshot", false);
            // An inverted one-shot blinks an LED that is on: off once, then on for good.
            t.led.brightness = invert ? 255 : 0;
            unsigned long on = 50, off = 50;
            led_blink_set_oneshot(&t.led, &on, &off, invert);
            unsigned long on2 = 10, off2 = 10;
            led_blink_set_oneshot(&t.led, &on2, &off2, invert); // pending: ignored
            // The accepted cycle takes about 100 ms, so 400 ms leaves time for further cycles to
            // show in the log if the blink did not end by itself.
            msleep(400);
            t.settle();
            EXPECT_EQ(t.values(), invert ? (std::vector<unsigned>{0, 255}) : (std::vector<unsigned>{255, 0})) << invert;
            EXPECT_FALSE(test_bit(LED_BLINK_SW, &t.led.work_flags));
        }
    });
}

TEST(led_names, composed_from_colour_function_enumerator_and_label)
{
    led_run([] {
        static const property_entry status[] = {
            property_entry_u32("color", LED_COLOR_ID_RED),
            property_entry_string("function", "status"),
            property_entry_u32("function-enumerator", 2),
            {},
        };
        // The label has 66 characters and does not fit a name of 63 with its terminator, so
        // composing fails with -E2BIG instead of cutting it.
        static const property_entry longlabel[] = {
            property_entry_string("label", "a-label-that-is-much-too-long-for-an-led-name-of-sixty-three-chars"),
            {},
        };
        // 15 is one past the last colour, as the name lookups at the end show: 14 is lime and 15
        // has no name.
        static const property_entry badcolor[] = {property_entry_u32("color", 15), {}};
        static const property_entry labelled[] = {property_entry_string("label", "front"), {}};
        fwnode_handle *st = fwnode_create_software_node(status, nullptr);
        fwnode_handle *ll = fwnode_create_software_node(longlabel, nullptr);
        fwnode_handle *bc = fwnode_create_software_node(badcolor, nullptr);
        fwnode_handle *lb = fwnode_create_software_node(labelled, nullptr);
        // A device name is put before a label or a default label, but before a colour and function
        // just when devname_mandatory is set. A firmware label can stand alone, while a default
        // label without a device name is refused with -EINVAL.
        struct name_case {
            led_init_data init;
            int result;
            const char *name;
        } cases[] = {
            {{.fwnode = st}, 0, "red:status-2"},
            {{.fwnode = st, .devicename = "dev", .devname_mandatory = true}, 0, "dev:red:status-2"},
            {{.fwnode = st, .devicename = "dev"}, 0, "red:status-2"},
            {{.fwnode = lb, .devicename = "dev"}, 0, "dev:front"},
            {{.fwnode = lb}, 0, "front"},
            {{.fwnode = ll}, -E2BIG, nullptr},
            {{.default_label = "old", .devicename = "dev"}, 0, "dev:old"},
            {{.default_label = "old"}, -EINVAL, nullptr},
            {{}, -EINVAL, nullptr},
        };
        for (auto &c : cases) {
            char name[LED_MAX_NAME_SIZE] = {};
            EXPECT_EQ(led_compose_name(nullptr, &c.init, name), c.result) << (c.name ? c.name : "error");
            if (c.name)
                EXPECT_STREQ(name, c.name);
        }
        EXPECT_EQ(led_compose_name(nullptr, &cases[0].init, nullptr), -EINVAL);
        // The log is emptied first so that the message found below comes from this call. An
        // out-of-range colour is reported there, and the result of the call is not examined.
        test_log::clear();
        char name[LED_MAX_NAME_SIZE];
        led_init_data bad = {.fwnode = bc};
        led_compose_name(nullptr, &bad, name);
        EXPECT_NE(test_log::plain().find("LED color identifier out of range"), std::string::npos) << test_log::plain();
        EXPECT_STREQ(led_get_color_name(1), "red");
        EXPECT_STREQ(led_get_color_name(14), "lime");
        EXPECT_EQ(led_get_color_name(15), nullptr);
        for (fwnode_handle *f : {st, ll, bc, lb})
            fwnode_remove_software_node(f);
    });
}

TEST(led_triggers, names_are_unique_and_events_reach_the_attached_leds)
{
    led_run([] {
        led_trigger a = {.name = "tt-a"}, dup = {.name = "tt-a"};
        ASSERT_EQ(led_trigger_register(&a), 0);
        EXPECT_EQ(led_trigger_register(&dup), -EEXIST);
        led_hw_trigger_type kind;
        led_trigger typed = {.name = "tt-a", .trigger_type = &kind};
        // A name may be used twice if both triggers have types and these differ. Here a has no
        // type, so the private type of the second does not help.
        EXPECT_EQ(led_trigger_register(&typed), -EEXIST) << "either type none: the same name clashes";

        test_led t("evled", false);
        // led_trigger_set expects its caller to hold the trigger lock of the LED for writing.
        down_write(&t.led.trigger_lock);
        EXPECT_EQ(led_trigger_set(&t.led, &a), 0);
        up_write(&t.led.trigger_lock);
        led_trigger_event(&a, 77);
        EXPECT_EQ(t.led.brightness, 77u);
        led_trigger_event(nullptr, 5);
        // Unregistering visits the attached LEDs, detaches them and turns them off, so the
        // brightness falls from 77 to 0.
        led_trigger_unregister(&a);
        EXPECT_EQ(t.led.trigger, nullptr) << "detached from every LED";
        EXPECT_EQ(t.led.brightness, 0u);
        led_trigger_unregister(&a); // not listed any more: left alone
        led_trigger *simple = nullptr;
        led_trigger_register_simple("tt-simple", &simple);
        ASSERT_TRUE(simple);
        led_trigger *again = nullptr;
        test_log::clear();
        // The simple form returns nothing. A failure shows in the pointer, which stays null, and
        // in the log, where -17 is -EEXIST.
        led_trigger_register_simple("tt-simple", &again);
        EXPECT_EQ(again, nullptr);
        EXPECT_NE(test_log::plain().find("LED trigger tt-simple failed to register (-17)"), std::string::npos);
        led_trigger_unregister_simple(simple);
        led_trigger_unregister_simple(nullptr);
    });
}

TEST(led_triggers, a_default_trigger_registered_later_is_attached_then)
{
    led_run([] {
        test_led t("late-led", false);
        t.led.default_trigger = "tt-late";
        led_trigger_set_default(&t.led); // not registered yet: nothing attached
        EXPECT_EQ(t.led.trigger, nullptr);
        int activated = 0;
        // The activate callback is a plain function pointer, so its lambda cannot capture the
        // local counter. A static pointer can be used without a capture and is aimed at the
        // counter of this run.
        static int *count;
        count = &activated;
        led_trigger late = {.name = "tt-late", .activate = [](led_device *) { return ++*count, 0; }};
        // Registration itself goes through the LED list and attaches the trigger to an LED that
        // has none and names this one as its default.
        ASSERT_EQ(led_trigger_register(&late), 0);
        EXPECT_EQ(t.led.trigger, &late);
        EXPECT_EQ(activated, 1);
        EXPECT_TRUE(test_bit(LED_INIT_DEFAULT_TRIGGER, &t.led.flags));
        // Must come before the end of the body: the LED was declared first and is destroyed after
        // the trigger, so its destructor would otherwise find a pointer to a trigger that is gone.
        led_trigger_unregister(&late);
        EXPECT_FALSE(test_bit(LED_INIT_DEFAULT_TRIGGER, &t.led.flags));
    });
}

TEST(led_triggers, the_trigger_attribute_lists_and_sets)
{
    led_run([] {
        led_trigger one = {.name = "tt-one"}, two = {.name = "tt-two"};
        led_hw_trigger_type private_kind;
        led_trigger mine = {.name = "tt-mine", .trigger_type = &private_kind};
        ASSERT_EQ(led_trigger_register(&one), 0);
        ASSERT_EQ(led_trigger_register(&two), 0);
        ASSERT_EQ(led_trigger_register(&mine), 0);
        test_led t("attr-led", false);
        EXPECT_EQ(t.attr(), "[none] tt-one tt-two\n") << "the private trigger is not this LED's";
        // The newline is not part of the name looked up but is counted in the result: six
        // characters and one make 7.
        EXPECT_EQ(t.write_attr("tt-two\n"), 7);
        EXPECT_EQ(t.led.trigger, &two);
        EXPECT_EQ(t.attr(), "none tt-one [tt-two]\n");
        // A trigger of a private type is refused just like an unknown name, although it is
        // registered, because this LED has no matching type.
        EXPECT_EQ(t.write_attr("tt-mine"), -EINVAL);
        EXPECT_EQ(t.write_attr("nonesuch"), -EINVAL);
        EXPECT_EQ(t.led.trigger, &two) << "nothing changed";
        t.led.brightness = 30;
        // The brightness was set by hand and the log emptied, so the single 0 expected below can
        // come from the write of none alone.
        t.changes.clear();
        EXPECT_EQ(t.write_attr("none\n"), 5);
        EXPECT_EQ(t.led.trigger, nullptr);
        EXPECT_EQ(t.led.brightness, 0u);
        EXPECT_EQ(t.values(), (std::vector<unsigned>{0})) << "turned off";
        // The entry "default" is listed once the LED names a default trigger. Writing it attaches
        // the trigger of that name, here tt-one.
        t.led.default_trigger = "tt-one";
        EXPECT_EQ(t.attr(), "[none] default tt-one tt-two\n");
        EXPECT_EQ(t.write_attr("default"), 7);
        EXPECT_EQ(t.led.trigger, &one);
        // While disabled, writes to the attribute give -EBUSY. The enable below pairs with it.
        led_sysfs_disable(&t.led);
        EXPECT_EQ(t.write_attr("none"), -EBUSY);
        led_sysfs_enable(&t.led);
        // Read from an offset.
        char buf[8];
        // The text is now "none default [tt-one] tt-two", so skipping the five characters of "none
        // " and taking six gives "defaul". The buffer gets no terminator here, hence the string
        // built from the length.
        vorel::ssize_t n = led_trigger_read(nullptr, &t.dev->kobj, nullptr, buf, 5, 6);
        EXPECT_EQ(std::string(buf, size_t(n)), "defaul");

        test_led mine_led("mine-led", false);
        // With its type equal to that of tt-mine, this LED sees the private trigger as well as the
        // ones without a type.
        mine_led.led.trigger_type = &private_kind;
        EXPECT_EQ(mine_led.attr(), "[none] tt-one tt-two tt-mine\n");
        led_trigger_unregister(&mine);
        led_trigger_unregister(&two);
        led_trigger_unregister(&one);
    });
}

TEST(led_triggers, blink_events_and_multi_colour_leds)
{
    led_run([] {
        led_trigger trig = {.name = "tt-blink"};
        ASSERT_EQ(led_trigger_register(&trig), 0);
        test_led t("trig-blink", false);
        down_write(&t.led.trigger_lock);
        led_trigger_set(&t.led, &trig);
        up_write(&t.led.trigger_lock);
        // The event hands both delays to the attached LED, which has no blink operation of its
        // own, so the software blink takes them over.
        led_trigger_blink(&trig, 40, 60);
        EXPECT_TRUE(test_bit(LED_BLINK_SW, &t.led.work_flags));
        EXPECT_EQ(t.led.blink_delay_on, 40u);
        EXPECT_EQ(t.led.blink_delay_off, 60u);
        led_stop_software_blink(&t.led);

        // A plain LED is not multi-colour: one message, once.
        unsigned int intensity[3] = {1, 2, 3};
        test_log::clear();
        led_mc_set_brightness(&t.led, intensity, 3, 9);
        // The second call must stay silent. The search from at + 1 below would find a repeated
        // message.
        led_mc_set_brightness(&t.led, intensity, 3, 9);
        std::string log = test_log::plain();
        size_t at = log.find("error not a multi-color LED");
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find("error not a multi-color LED", at + 1), std::string::npos) << log;
        led_trigger_unregister(&trig);
    });
}
