// The boot parameters of probing: "driver_async_probe=" picks the drivers that probe
// asynchronously ("*" turns the list around; an over-long list is cut with a warning), and
// "deferred_probe_timeout=" 0 or -1 changes when deferred devices stop waiting.  Each test
// runs in a program of its own, so each sees the parameters' boot state.
#include "tests/base/driver_core_env.h"

#include <vorel/delay.h>

using namespace vorel;
using namespace dcore_test;

namespace {

void set_option(const char *name, const char *value)
{
    const boot_option_entry *e = sched_test::find_boot_option(name);
    ASSERT_NE(e, nullptr) << name;
    std::string v = value;
    e->setup_func(v.data());
}

} // namespace

TEST(probe_params, an_async_list_with_a_star_makes_its_names_synchronous)
{
    set_option("driver_async_probe=", "*,syncd");
    struct async_case {
        const char *name;
        probe_type type;
        bool async;
    };
    static constexpr async_case cases[] = {
        {"syncd", PROBE_DEFAULT_STRATEGY, false},
        {"other", PROBE_DEFAULT_STRATEGY, true},
        {"syncd", PROBE_PREFER_ASYNCHRONOUS, true},
        {"other", PROBE_FORCE_SYNCHRONOUS, false},
    };
    for (auto &c : cases) {
        device_driver drv = {.name = c.name, .probe_type_ = c.type};
        EXPECT_EQ(driver_allows_async_probing(&drv), c.async) << c.name << " " << c.type;
    }
    // An asynchronous driver binds a device through an asynchronous call.
    run([] {
        test_driver td;
        init_driver(&td, "asy");
        ASSERT_EQ(driver_register(&td.drv), 0);
        device *dev = new_device("asy0");
        ASSERT_EQ(device_add(dev), 0);
        wait_for_device_probe();
        EXPECT_EQ(dev->driver, &td.drv);
        device_unregister(dev);
        driver_unregister(&td.drv);
    });
}

TEST(probe_params, an_async_list_of_256_characters_is_cut_with_a_warning)
{
    test_log::clear();
    std::string list = std::string(250, 'x') + ",abcdefgh";
    set_option("driver_async_probe=", list.c_str());
    EXPECT_EQ(test_log::plain(), "Too long list of driver names for 'driver_async_probe'!\n");
    // The kept 255 characters end with ",abcd": the name past them is not listed.
    device_driver cut = {.name = "abcdefgh"};
    device_driver kept = {.name = "abcd"};
    EXPECT_FALSE(driver_allows_async_probing(&cut));
    EXPECT_TRUE(driver_allows_async_probing(&kept));
}

TEST(probe_params, a_zero_timeout_gives_up_at_once_after_the_initcalls)
{
    set_option("deferred_probe_timeout=", "0");
    run([] {
        device *dev = new_device("zero0");
        EXPECT_EQ(driver_deferred_probe_check_state(dev), -EPROBE_DEFER) << "the initcalls are not done";
        deferred_probe_initcall();
        test_log::clear();
        EXPECT_EQ(driver_deferred_probe_check_state(dev), -ETIMEDOUT);
        EXPECT_EQ(test_log::plain(), "tbus zero0: deferred probe timeout, ignoring dependency\n");
        msleep(11000);
        EXPECT_EQ(test_log::plain().find("deferred probe pending"), std::string::npos);
        put_device(dev);
    });
}

TEST(probe_params, a_negative_timeout_never_gives_up)
{
    set_option("deferred_probe_timeout=", "-1");
    run([] {
        test_driver td;
        init_driver(&td, "neg");
        td.drv.probe = [](device *dev) { return dev_err_probe(dev, -EPROBE_DEFER, "waiting\n"); };
        ASSERT_EQ(driver_register(&td.drv), 0);
        device *dev = new_device("neg0");
        ASSERT_EQ(device_add(dev), 0);
        deferred_probe_initcall();
        test_log::clear();
        msleep(11000);
        EXPECT_EQ(test_log::plain().find("deferred probe pending"), std::string::npos) << test_log::plain();
        EXPECT_EQ(driver_deferred_probe_check_state(dev), -EPROBE_DEFER);
        device_unregister(dev);
        driver_unregister(&td.drv);
    });
}
