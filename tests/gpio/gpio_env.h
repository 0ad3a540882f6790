// GPIO tests on the booted kernel with the driver core: the core's start-up run once (the "gpio"
// bus), a provider whose lines are arrays that every operation logs, trees written with libfdt
// in place of the kernel's own, and a parent device for providers and consumers.
#pragma once

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "drivers/gpio/gpiolib.h"
#include "tests/base/driver_core_env.h"
#include "tests/shared/fdt_writer.h"
#include "tests/shared/swapped_tree.h"
#include "tests/shared/warn_capture.h"

#include <vorel/gpio/consumer.h>
#include <vorel/gpio/driver.h>
#include <vorel/gpio/machine.h>
#include <vorel/of.h>

namespace gpio_test {

using namespace vorel;
using fdt_test::blob_writer;
using fdt_test::swapped_tree;

// The core's start-up runs once a process (startup_test.cpp runs it itself).
inline bool gpio_bus_up;
inline void ensure_gpio_bus()
{
    if (!gpio_bus_up)
        ASSERT_EQ(gpiolib_dev_init(), 0);
    gpio_bus_up = true;
}

// Runs body in a kernel thread with the driver core and the "gpio" bus up.
inline void gpio_run(std::function<void()> body)
{
    dcore_test::run([&] {
        ensure_gpio_bus();
        body();
    });
}

// A provider of n lines: each line an output or an input, its driven value and the level
// outside it (what an input reads).  Every call is logged ("get 3", "set 2=1", "cfg 1 5=1",
// "dir_out 4=0", ...).
struct test_chip {
    gpio_chip gc = {};
    std::vector<int> out, value, level;
    std::vector<std::string> calls;
    std::set<unsigned> accepts; // set_config parameters the chip takes (others: -ENOTSUPP)
    int get_result = -1;        // >= 0: what get returns for every line
    int get_multiple_calls = 0;
    int set_multiple_calls = 0;

    static test_chip *of(gpio_chip *gc) { return static_cast<test_chip *>(gpiochip_get_data(gc)); }
    void log(const std::string &s) { calls.push_back(s); }

    explicit test_chip(unsigned n, const char *label = "tchip", bool multiple = true)
        : out(n), value(n), level(n)
    {
        gc.label = label;
        gc.ngpio = u16(n);
        gc.base = -1;
        gc.get_direction = [](gpio_chip *c, unsigned o) { return of(c)->out[o] ? 0 : 1; };
        gc.direction_input = [](gpio_chip *c, unsigned o) {
            of(c)->log("dir_in " + std::to_string(o));
            of(c)->out[o] = 0;
            return 0;
        };
        gc.direction_output = [](gpio_chip *c, unsigned o, int v) {
            of(c)->log("dir_out " + std::to_string(o) + "=" + std::to_string(v));
            of(c)->out[o] = 1;
            of(c)->value[o] = v;
            return 0;
        };
        gc.get = [](gpio_chip *c, unsigned o) {
            test_chip *t = of(c);
            t->log("get " + std::to_string(o));
            if (t->get_result >= 0)
                return t->get_result;
            return t->out[o] ? t->value[o] : t->level[o];
        };
        gc.set = [](gpio_chip *c, unsigned o, int v) {
            of(c)->log("set " + std::to_string(o) + "=" + std::to_string(v));
            of(c)->value[o] = v;
            return 0;
        };
        gc.set_config = [](gpio_chip *c, unsigned o, unsigned long cfg) {
            test_chip *t = of(c);
            unsigned param = pinconf_to_config_param(cfg);
            t->log("cfg " + std::to_string(o) + " " + std::to_string(param) + "=" +
                   std::to_string(pinconf_to_config_argument(cfg)));
            return t->accepts.count(param) ? 0 : -ENOTSUPP;
        };
        if (multiple) {
            gc.get_multiple = [](gpio_chip *c, unsigned long *mask, unsigned long *bits) {
                test_chip *t = of(c);
                t->get_multiple_calls++;
                for (unsigned i = 0; i < t->out.size(); i++)
                    if (test_bit(i, mask)) {
                        int v = t->out[i] ? t->value[i] : t->level[i];
                        if (v)
                            set_bit(i, bits);
                        else
                            clear_bit(i, bits);
                    }
                return 0;
            };
            gc.set_multiple = [](gpio_chip *c, unsigned long *mask, unsigned long *bits) {
                test_chip *t = of(c);
                t->set_multiple_calls++;
                for (unsigned i = 0; i < t->out.size(); i++)
                    if (test_bit(i, mask))
                        t->value[i] = test_bit(i, bits);
                return 0;
            };
        }
    }
    int add(int base = -1, device *parent = nullptr)
    {
        gc.base = base;
        gc.parent = parent;
        return gpiochip_add_data(&gc, this);
    }
    void remove() { gpiochip_remove(&gc); }
    gpio_desc *desc(unsigned o) { return gpiochip_get_desc(&gc, o); }
    std::string take_calls()
    {
        std::string s;
        for (auto &c : calls)
            s += (s.empty() ? "" : ",") + c;
        calls.clear();
        return s;
    }
};

// A registered device (not on a bus), for consumers and as a provider's parent.
struct plain_device {
    device *dev;
    explicit plain_device(const char *name, device_node *np = nullptr)
    {
        dev = dcore_test::new_device(name, nullptr);
        if (np)
            device_set_node(dev, of_fwnode_handle(np));
        EXPECT_EQ(device_add(dev), 0);
    }
    ~plain_device() { device_unregister(dev); }
};

// Opens a GPIO controller node of a test tree (the caller adds to it and ends it).
inline void begin_chip_node(blob_writer &w, const char *name, uint32_t phandle = 0, uint32_t cells = 2)
{
    w.begin(name);
    w.raw("gpio-controller", nullptr, 0);
    w.u32("#gpio-cells", cells);
    if (phandle)
        w.u32("phandle", phandle);
}

inline bool flag(gpio_desc *desc, unsigned bit) { return test_bit(bit, &desc->flags); }

inline bool logged(const std::string &s) { return test_log::plain().find(s) != std::string::npos; }

} // namespace gpio_test
