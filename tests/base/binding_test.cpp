// Binding and probing: the order of bus events, uevents, probe and remove calls and managed
// releases when a device is added, unbound and deleted; probe results and what each one
// leaves; deferral retried at once when another device binds during the probe; a driver of
// three devices releasing them last-bound first; the sysfs control files with bad input.
#include "tests/base/driver_core_env.h"

#include <algorithm>

#include <vorel/delay.h>

using namespace vorel;
using namespace dcore_test;

using strings = std::vector<std::string>;

TEST(binding, add_bind_unbind_and_delete_happen_in_order)
{
    run([] {
        test_driver td;
        init_driver(&td, "ord");
        // Makes the probe add two managed actions, logged as "r1" and "r2" when they are released.
        td.managed = 2;
        ASSERT_EQ(driver_register(&td.drv), 0);
        // Drops whatever registering the driver logged, so the next list starts with the device's
        // own add.
        events.clear();

        device *dev = new_device("ord0");
        ASSERT_EQ(device_add(dev), 0);
        EXPECT_EQ(events, (strings{"0", "add", "3", "probe ord0", "4", "bind DRIVER=ord"}));
        EXPECT_EQ(link_target("devices/ord0/driver"), "ord");
        EXPECT_EQ(link_target("bus/tbus/drivers/ord/ord0"), "ord0");
        EXPECT_TRUE(device_is_bound(dev));

        events.clear();
        device_release_driver(dev);
        // The driver's remove runs while its managed resources still exist. They are then released
        // newest first, r2 before r1, and the "unbind" uevent comes after that.
        EXPECT_EQ(events, (strings{"5", "remove ord0", "r2", "r1", "6", "unbind"}));
        EXPECT_FALSE(in_sysfs("devices/ord0/driver"));
        EXPECT_EQ(dev->driver, nullptr);

        // Deleting: the delete event, the removed event after the bus let go, then "remove".
        events.clear();
        // Deletion and the final put are separate here, so the events and sysfs can be checked
        // while this test still holds its reference to dev.
        device_del(dev);
        EXPECT_EQ(events, (strings{"1", "2", "remove"}));
        EXPECT_FALSE(in_sysfs("devices/ord0"));
        EXPECT_FALSE(in_sysfs("bus/tbus/devices/ord0"));
        put_device(dev);
        driver_unregister(&td.drv);
    });
}

TEST(binding, probe_results_decide_what_is_logged_and_tried_next)
{
    // One probe result and what it must lead to. In all the cases the second driver ends up bound,
    // so the differences lie in what the log says.
    struct result_case {
        int result;
        const char *line; // the error line, or null for none
        bool next_tried;  // the second matching driver probes after the first
        bool deferred;
    };
    static constexpr result_case cases[] = {
        {-ENODEV, nullptr, true, false},
        {-ENXIO, nullptr, true, false},
        {-EIO, "pro pro0: probe with driver pro failed with error -5\n", true, false},
        {-EPROBE_DEFER, nullptr, true, true},
    };
    // Each case gets a run of its own, with new drivers and a new pro0, so nothing carries over
    // from the case before.
    for (auto &c : cases) {
        run([&] {
            // A test driver matches devices whose names begin with its own, so "pro" and "pr" both
            // match pro0. "pro" is registered first and is therefore tried first.
            test_driver first, second;
            init_driver(&first, "pro");
            init_driver(&second, "pr");
            first.result = c.result;
            first.managed = 1;
            ASSERT_EQ(driver_register(&first.drv), 0);
            ASSERT_EQ(driver_register(&second.drv), 0);
            events.clear();
            test_log::clear();
            device *dev = new_device("pro0");
            ASSERT_EQ(device_add(dev), 0);
            // The failed probe's managed action went with it, before the next driver.
            EXPECT_EQ(events, (strings{"0", "add", "3", "probe pro0", "7", "r1", "3", "probe pro0", "4",
                                       "bind DRIVER=pr"}))
                << c.result;
            EXPECT_EQ(dev->driver, &second.drv);
            // Looks for the fixed part of the message, so an error line with other details would
            // also be noticed in the cases that expect none. For -EIO the full line is compared
            // below, with error -5.
            bool error_line = test_log::plain().find("probe with driver") != std::string::npos;
            EXPECT_EQ(error_line, c.line != nullptr) << c.result << test_log::plain();
            if (c.line)
                EXPECT_NE(test_log::plain().find(c.line), std::string::npos) << test_log::plain();
            // A bound device leaves the pending list; a deferral put it there before that.
            EXPECT_TRUE(list_empty(&dev->private_part->deferred_probe));
            device_unregister(dev);
            driver_unregister(&second.drv);
            driver_unregister(&first.drv);
        });
    }
}

TEST(binding, a_deferred_device_waits_on_the_pending_list_with_its_reason)
{
    run([] {
        test_driver td;
        init_driver(&td, "dfr");
        // Replaces the probe that init_driver set. dev_err_probe hands back the error it is given,
        // and for -EPROBE_DEFER it stores the formatted text as the device's reason instead of
        // printing an error.
        td.drv.probe = [](device *dev) { return dev_err_probe(dev, -EPROBE_DEFER, "no clock %d\n", 3); };
        ASSERT_EQ(driver_register(&td.drv), 0);
        test_log::clear();
        device *dev = new_device("dfr0");
        ASSERT_EQ(device_add(dev), 0);
        EXPECT_EQ(dev->driver, nullptr);
        // The list head tested is the device's own link, so "not empty" means that the device is
        // queued on the pending list.
        EXPECT_FALSE(list_empty(&dev->private_part->deferred_probe));
        // The stored reason carries the driver's name in front of the formatted text: "dfr: " and
        // then "no clock 3\n".
        EXPECT_STREQ(dev->private_part->deferred_probe_reason, "dfr: no clock 3\n");
        EXPECT_EQ(test_log::plain().find("no clock"), std::string::npos) << "a deferral prints nothing";
        device_unregister(dev);
        driver_unregister(&td.drv);
    });
}

TEST(binding, resources_present_before_probing_refuse_the_probe_and_stay)
{
    run([] {
        test_driver td;
        init_driver(&td, "res");
        ASSERT_EQ(driver_register(&td.drv), 0);
        test_log::clear();
        device *dev = new_device("res0");
        // Managed before any driver: a probe refuses to run on top of it.
        ASSERT_EQ(devm_add_action(dev, release_action, const_cast<char *>("early")), 0);
        ASSERT_EQ(device_add(dev), 0);
        // The refusal comes before the driver's probe is called, so the count stays at 0 and the
        // early action is left in place.
        EXPECT_EQ(td.probes, 0);
        EXPECT_EQ(dev->driver, nullptr);
        EXPECT_NE(test_log::plain().find("tbus res0: Resources present before probing\n"), std::string::npos)
            << test_log::plain();
        EXPECT_TRUE(devm_is_action_added(dev, release_action, const_cast<char *>("early")));
        // Attaching to a named driver runs into the same refusal, but here the caller gets the
        // error, whereas device_add still returned 0.
        EXPECT_EQ(device_driver_attach(&td.drv, dev), -EBUSY);
        events.clear();
        device_unregister(dev);
        // Searches instead of comparing the whole list, because deleting the device logs its bus
        // events and uevent as well.
        EXPECT_NE(std::find(events.begin(), events.end(), "early"), events.end()) << "deleting releases them";
        driver_unregister(&td.drv);
    });
}

// A device that defers while another device binds is retried at once.
namespace {
// Shared between the test and its probe function, which receives nothing but the device. The test
// must set late_supplier before con can probe.
test_driver *late_supplier;
device *supplier_dev;
// The first call finds that sup has not probed yet, adds sup0, which binds inside device_add, and
// then defers. On the retry sup's probe count is no longer 0, so the call returns 0 and does not
// add a second sup0.
int defer_during_bind_probe(device *dev)
{
    // While this probe runs, another device binds.
    if (!late_supplier->probes) {
        supplier_dev = new_device("sup0");
        EXPECT_EQ(device_add(supplier_dev), 0);
        return -EPROBE_DEFER;
    }
    return 0;
}
} // namespace

TEST(binding, a_device_deferring_while_another_binds_is_retried_at_once)
{
    run([] {
        test_driver sup, con;
        init_driver(&sup, "sup");
        init_driver(&con, "con");
        late_supplier = &sup;
        con.drv.probe = defer_during_bind_probe;
        ASSERT_EQ(driver_register(&sup.drv), 0);
        ASSERT_EQ(driver_register(&con.drv), 0);
        // Deferred probing is on from the end-of-boot pass.
        deferred_probe_initcall();
        device *dev = new_device("con0");
        ASSERT_EQ(device_add(dev), 0);
        // device_add returns with con0 still unbound: the retry happens later, outside this call.
        EXPECT_EQ(dev->driver, nullptr);
        // Waits for outstanding probing, including the deferred retry, to finish. Without it the
        // check below would race with the retry.
        wait_for_device_probe();
        EXPECT_EQ(dev->driver, &con.drv) << "the bind during the probe triggered a retry";
        EXPECT_EQ(supplier_dev->driver, &sup.drv);
        device_unregister(dev);
        device_unregister(supplier_dev);
        driver_unregister(&con.drv);
        driver_unregister(&sup.drv);
    });
}

TEST(binding, a_driver_of_three_devices_releases_them_last_bound_first)
{
    run([] {
        test_driver td;
        init_driver(&td, "tri");
        device *devs[3];
        // The devices are added while no driver matches them, so they stay unbound until the
        // registration below.
        for (int i = 0; i < 3; i++) {
            devs[i] = new_device(("tri" + std::to_string(i)).c_str());
            ASSERT_EQ(device_add(devs[i]), 0);
        }
        // Registering the driver binds the devices in bus order.
        ASSERT_EQ(driver_register(&td.drv), 0);
        events.clear();
        driver_unregister(&td.drv);
        // Keeps the entries that begin with "remove". A device's own "remove" uevent would pass
        // this test too, so the filter runs before the devices are unregistered.
        strings removes;
        for (auto &e : events)
            if (e.rfind("remove", 0) == 0)
                removes.push_back(e);
        EXPECT_EQ(removes, (strings{"remove tri2", "remove tri1", "remove tri0"}));
        for (device *d : devs)
            device_unregister(d);
    });
}

TEST(binding, sysfs_control_files_refuse_bad_input_and_change_nothing)
{
    run([] {
        // "ctl" and "ct" both match ctl0, which goes to "ctl" because that is registered first.
        // ct1 matches "ct" alone, which gives the cases below a device bound to another driver.
        test_driver a, b;
        init_driver(&a, "ctl");
        init_driver(&b, "ct");
        // Counts how often the state_synced file gets through to the driver: three writes below,
        // one of them accepted.
        a.drv.sync_state = [](device *) { log_event("sync_state"); };
        ASSERT_EQ(driver_register(&a.drv), 0);
        ASSERT_EQ(driver_register(&b.drv), 0);
        device *dev = new_device("ctl0");
        device *other = new_device("ct1");
        ASSERT_EQ(device_add(dev), 0);
        ASSERT_EQ(device_add(other), 0);
        ASSERT_EQ(dev->driver, &a.drv);
        ASSERT_EQ(other->driver, &b.drv);

        std::string s;
        // With no override set the name is a null pointer, which the file shows as "(null)".
        ASSERT_GT(read_file("devices/ctl0/driver_override", &s), 0);
        EXPECT_EQ(s, "(null)\n");
        struct write_case {
            const char *path;
            std::string text;
            vorel::ssize_t result; // 0: the byte count
            const char *override_after;
        };
        // The rows run in order on the same devices, so each builds on the one before. The lone
        // newlines clear the override, and the oversized text must leave it cleared. "1\n" is
        // refused because state_synced wants exactly "1"; the next row succeeds, and the last
        // fails because the state is already synced.
        const write_case cases[] = {
            {"devices/ctl0/driver_override", "ct\n", 0, "ct"},
            {"devices/ctl0/driver_override", "\n", 0, nullptr},
            {"devices/ctl0/driver_override", "xy", 0, "xy"},
            {"devices/ctl0/driver_override", "\n", 0, nullptr},
            {"devices/ctl0/driver_override", std::string(4095, 'a'), -EINVAL, nullptr},
            {"bus/tbus/drivers/ctl/bind", "nosuch", -ENODEV, nullptr},
            {"bus/tbus/drivers/ctl/bind", "ctl0\n", -EBUSY, nullptr},
            {"bus/tbus/drivers/ctl/unbind", "ct1", -ENODEV, nullptr},
            {"bus/tbus/drivers_probe", "nosuch\n", -ENODEV, nullptr},
            {"devices/ctl0/state_synced", "1\n", -EINVAL, nullptr},
            {"devices/ctl0/state_synced", "1", 0, nullptr},
            {"devices/ctl0/state_synced", "1", -EINVAL, nullptr},
        };
        for (auto &c : cases) {
            // A successful write returns all the bytes given, newline included: "ct\n" gives 3
            // although the stored name is "ct".
            vorel::ssize_t want = c.result ? c.result : vorel::ssize_t(c.text.size());
            EXPECT_EQ(write_file(c.path, c.text), want) << c.path << " " << c.text.substr(0, 8);
            // EXPECT_STREQ accepts null pointers and treats null as equal to null alone, so a
            // cleared override is told apart from an empty name.
            EXPECT_STREQ(dev->driver_override.name, c.override_after) << c.path << " " << c.text.substr(0, 8);
            // Setting an override, even to the other matching driver's name, does not rebind a
            // device that is already bound.
            EXPECT_EQ(dev->driver, &a.drv);
            EXPECT_EQ(other->driver, &b.drv);
        }
        // An empty write never reaches the store; the setter clears on an empty text.
        ASSERT_EQ(__device_set_driver_override(dev, "ab", 2), 0);
        EXPECT_EQ(__device_set_driver_override(dev, "", 0), 0);
        EXPECT_EQ(dev->driver_override.name, nullptr);
        // A null text is an error even with length 0, unlike the empty text above, which clears.
        EXPECT_EQ(__device_set_driver_override(dev, nullptr, 0), -EINVAL);
        // The event list has not been cleared since the run began, so the count covers all the
        // rows above.
        EXPECT_EQ(std::count(events.begin(), events.end(), "sync_state"), 1);
        ASSERT_GT(read_file("devices/ctl0/state_synced", &s), 0);
        EXPECT_EQ(s, "1\n");

        // "drivers_autoprobe": "0\n" stops automatic binding; anything else starts it again.
        EXPECT_EQ(write_file("bus/tbus/drivers_autoprobe", "0\n"), 2);
        ASSERT_GT(read_file("bus/tbus/drivers_autoprobe", &s), 0);
        EXPECT_EQ(s, "0\n");
        device *late = new_device("ctl2");
        ASSERT_EQ(device_add(late), 0);
        EXPECT_EQ(late->driver, nullptr);
        // Probing by name still works while automatic binding is off. The result 5 is the length
        // of "ctl2\n".
        EXPECT_EQ(write_file("bus/tbus/drivers_probe", "ctl2\n"), 5);
        EXPECT_EQ(late->driver, &a.drv);
        EXPECT_EQ(write_file("bus/tbus/drivers_autoprobe", "x"), 1);
        ASSERT_GT(read_file("bus/tbus/drivers_autoprobe", &s), 0);
        EXPECT_EQ(s, "1\n");

        // A good unbind and bind through the files.
        EXPECT_EQ(write_file("bus/tbus/drivers/ctl/unbind", "ctl0\n"), 5);
        // Automatic binding is on again by now, yet an unbound device stays unbound until
        // something asks for a probe.
        EXPECT_EQ(dev->driver, nullptr);
        // The name is accepted without a newline too, so 4 bytes are consumed here against 5 for
        // the unbind.
        EXPECT_EQ(write_file("bus/tbus/drivers/ctl/bind", "ctl0"), 4);
        EXPECT_EQ(dev->driver, &a.drv);

        for (device *d : {late, other, dev})
            device_unregister(d);
        driver_unregister(&b.drv);
        driver_unregister(&a.drv);
    });
}

TEST(binding, deferred_probe_timeout_lists_pending_devices_and_times_out)
{
    // One run of the kernel has one time-out: the default of 10 seconds here.
    run([] {
        test_driver td;
        init_driver(&td, "stk");
        td.drv.probe = [](device *dev) { return dev_err_probe(dev, -EPROBE_DEFER, "waiting\n"); };
        ASSERT_EQ(driver_register(&td.drv), 0);
        device *dev = new_device("stk0");
        ASSERT_EQ(device_add(dev), 0);
        // Starts the countdown. Until it expires a missing dependency is still answered with
        // -EPROBE_DEFER.
        deferred_probe_initcall();
        EXPECT_EQ(driver_deferred_probe_check_state(dev), -EPROBE_DEFER);
        // Cleared before the wait, so the messages checked below come from the time-out and from
        // the state check after it.
        test_log::clear();
        // Eleven seconds leave a second beyond the 10-second default for the time-out to run and
        // list the pending devices with their stored reasons.
        msleep(11000);
        EXPECT_NE(test_log::plain().find("tbus stk0: deferred probe pending: stk: waiting\n"), std::string::npos)
            << test_log::plain();
        // The same question now gets a final answer. The check comes before the search for the
        // "ignoring dependency" warning because this call is what logs it.
        EXPECT_EQ(driver_deferred_probe_check_state(dev), -ETIMEDOUT);
        EXPECT_NE(test_log::plain().find("tbus stk0: deferred probe timeout, ignoring dependency\n"),
                  std::string::npos);
        device_unregister(dev);
        driver_unregister(&td.drv);
    });
}
