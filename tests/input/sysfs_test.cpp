// Input devices outside the event stream: their sysfs attributes (strings, identity, bitmaps,
// the module alias, inhibited), their uevent variables, and the module alias of a keyboard with
// every key, cut with "+," in the uevent's 2048-byte buffer while the attribute shows it whole.
#include "tests/input/input_env.h"

#include <tests/shared/sysfs_vfs.h>

#include "drivers/input/input-core.h"

#include <uapi/vorel/fcntl.h>
#include <vorel/delay.h>
#include <vorel/jiffies.h>

using namespace input_test;

namespace {

std::string attr(input_dev *dev, const std::string &name)
{
    std::string p = std::string("devices/virtual/input/") + dev_name(&dev->dev) + "/" + name;
    struct file *f = sysfs_open(p.c_str(), O_RDONLY);
    if (IS_ERR(f))
        return "error " + std::to_string(PTR_ERR(f));
    char buf[8192];
    vorel::ssize_t n = sysfs_read(f, buf, sizeof buf);
    sysfs_close(f);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

vorel::ssize_t write_attr(input_dev *dev, const std::string &name, const std::string &text)
{
    std::string p = std::string("devices/virtual/input/") + dev_name(&dev->dev) + "/" + name;
    struct file *f = sysfs_open(p.c_str(), O_WRONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    vorel::ssize_t n = sysfs_write(f, text.data(), text.size());
    sysfs_close(f);
    return n;
}

// The uevent variables of the device, in order.
std::vector<std::string> uevent_vars(input_dev *dev, int *result)
{
    auto *env = static_cast<uevent_env *>(kzalloc(sizeof(uevent_env), GFP_KERNEL));
    *result = input_dev_type.uevent(&dev->dev, env);
    std::vector<std::string> vars;
    for (int i = 0; i < env->envp_idx; i++)
        vars.push_back(env->envp[i]);
    kfree(env);
    return vars;
}

} // namespace

// A device without a name shows an empty line; identity in four hex digits; bitmaps most
// significant word first without leading zero words; the module alias lists keys from 113 on.
TEST(input_sysfs, attributes_of_a_small_device)
{
    run([] {
        input_dev *dev = input_allocate_device();
        dev->id = {1, 2, 0x3a, 4};
        input_set_capability(dev, INPUT_TYPE_KEY, 30);
        input_set_capability(dev, INPUT_TYPE_KEY, 48);
        input_set_capability(dev, INPUT_TYPE_KEY, 0x110);
        input_set_capability(dev, INPUT_TYPE_REL, 1);
        ASSERT_EQ(input_register_device(dev), 0);
        EXPECT_EQ(attr(dev, "name"), "\n");
        EXPECT_EQ(attr(dev, "phys"), "\n");
        EXPECT_EQ(attr(dev, "id/bustype"), "0001\n");
        EXPECT_EQ(attr(dev, "id/product"), "003a\n");
        EXPECT_EQ(attr(dev, "properties"), "0\n");
        EXPECT_EQ(attr(dev, "capabilities/ev"), "7\n");
        EXPECT_EQ(attr(dev, "capabilities/key"), "10000 0 0 0 0 0 0 10000 40000000\n");
        EXPECT_EQ(attr(dev, "capabilities/rel"), "2\n");
        EXPECT_EQ(attr(dev, "capabilities/sw"), "0\n");
        EXPECT_EQ(attr(dev, "modalias"), "input:b0001v0002p003Ae0004-e0,1,2,k110,r1,amlsfw\n");
        EXPECT_EQ(attr(dev, "inhibited"), "0\n");
        EXPECT_EQ(write_attr(dev, "inhibited", "maybe"), -EINVAL);
        EXPECT_EQ(write_attr(dev, "inhibited", "1"), 1);
        EXPECT_EQ(attr(dev, "inhibited"), "1\n");
        EXPECT_EQ(write_attr(dev, "inhibited", "0"), 1);

        int result;
        auto vars = uevent_vars(dev, &result);
        EXPECT_EQ(result, 0);
        std::vector<std::string> want = {"PRODUCT=1/2/3a/4", "PROP=0", "EV=7", "KEY=10000 0 0 0 0 0 0 10000 40000000", "REL=2",
                                         "MODALIAS=input:b0001v0002p003Ae0004-e0,1,2,k110,r1,amlsfw"};
        EXPECT_EQ(vars, want);
        input_unregister_device(dev);
    });
}

// Every key: the attribute (a page) has the whole key list; the uevent's alias is cut after a
// whole code and marked "+,", the other lists following.
TEST(input_sysfs, a_keyboard_with_every_key_cuts_the_uevent_alias)
{
    run([] {
        input_dev *dev = input_allocate_device();
        dev->name = kstrdup("every key", GFP_KERNEL);
        for (unsigned k = 1; k <= INPUT_KEY_MAX; k++)
            input_set_capability(dev, INPUT_TYPE_KEY, k);
        ASSERT_EQ(input_register_device(dev), 0);
        std::string whole = attr(dev, "modalias");
        EXPECT_EQ(whole.find("input:b0000v0000p0000e0000-e0,1,k71,72,"), 0u) << whole;
        EXPECT_NE(whole.find(",2FD,2FE,ramlsfw\n"), std::string::npos) << whole;

        int result;
        auto vars = uevent_vars(dev, &result);
        EXPECT_EQ(result, 0);
        ASSERT_FALSE(vars.empty());
        std::string alias = vars.back();
        EXPECT_EQ(alias.find("MODALIAS=input:b0000v0000p0000e0000-e0,1,k71,72,"), 0u) << alias;
        EXPECT_EQ(alias.size() >= 9 ? alias.substr(alias.size() - 9) : alias, "+,ramlsfw") << alias;
        EXPECT_LT(alias.size(), whole.size());
        EXPECT_EQ(vars[1], "NAME=\"every key\"");
        const char *name = dev->name;
        input_unregister_device(dev);
        kfree(name);
    });
}

namespace {

// How often the poll function ran, and at which ticks.
std::vector<unsigned long> polls;
void count_poll(input_dev *) { polls.push_back((unsigned long)jiffies); }

input_dev *polled_device(const char *name, unsigned min, unsigned max)
{
    return key_device(name, {30}, [=](input_dev *d) {
        ASSERT_EQ(input_setup_polling(d, count_poll), 0);
        input_set_min_poll_interval(d, min);
        input_set_max_poll_interval(d, max);
    });
}

} // namespace

// A registered but never opened device is never polled; the default interval is 500 ms from
// the first open, stopping at the last close; "poll" takes values within min..max, keeps the
// old one otherwise, and 0 (when min allows it) stops polling; the attributes exist only on
// devices with a poller, and the interval calls without one change nothing.
TEST(input_poller, default_interval_bounds_and_open_state)
{
    run([] {
        polls.clear();
        input_dev *dev = polled_device("poller-dev", 0, 0);
        EXPECT_EQ(input_get_poll_interval(dev), 500);
        EXPECT_EQ(attr(dev, "poll"), "500\n");
        EXPECT_EQ(attr(dev, "max"), "500\n"); // 0 becomes the interval
        EXPECT_EQ(attr(dev, "min"), "0\n");
        msleep(1200);
        EXPECT_TRUE(polls.empty());

        rec_handler h("rec", "poller-");
        ASSERT_EQ(input_register_handler(&h.handler), 0); // opens the device
        unsigned long opened = jiffies;
        msleep(1100);
        ASSERT_EQ(polls.size(), 3u);
        EXPECT_EQ(polls[0], opened); // at once
        EXPECT_GE(polls[1] - polls[0], 500ul);
        EXPECT_LE(polls[1] - polls[0], 500ul + 500 / 8);

        const struct {
            const char *text;
            vorel::ssize_t result;
            const char *after;
        } writes[] = {
            {"501", -EINVAL, "500\n"},   // above max
            {"abc", -EINVAL, "500\n"},   // not a number
            {"0x64", 4, "100\n"},        // base prefix
            {"0", 1, "0\n"},             // stops polling
        };
        for (auto &w : writes) {
            EXPECT_EQ(write_attr(dev, "poll", w.text), w.result) << w.text;
            EXPECT_EQ(attr(dev, "poll"), w.after) << w.text;
        }
        size_t n = polls.size();
        msleep(1000);
        EXPECT_EQ(polls.size(), n);
        input_set_poll_interval(dev, 200);
        input_unregister_handler(&h.handler); // the last close
        n = polls.size();
        msleep(600);
        EXPECT_EQ(polls.size(), n);
        drop_device(dev);

        input_dev *bounded = polled_device("poller-bounded", 50, 1000);
        EXPECT_EQ(write_attr(bounded, "poll", "20"), -EINVAL); // below min
        EXPECT_EQ(attr(bounded, "poll"), "500\n");
        EXPECT_EQ(write_attr(bounded, "poll", "1000"), 4);
        EXPECT_EQ(input_get_poll_interval(bounded), 1000);
        drop_device(bounded);

        input_dev *plain = key_device("poller-none", {30});
        EXPECT_EQ(input_get_poll_interval(plain), -EINVAL);
        input_set_poll_interval(plain, 100);
        EXPECT_EQ(plain->poller, nullptr);
        EXPECT_EQ(attr(plain, "poll").rfind("error", 0), 0u);
        drop_device(plain);
    });
}
