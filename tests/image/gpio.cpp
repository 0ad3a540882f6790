// GPIO on the console: the core's start-up (its core initcall), then the Hollywood controller's
// platform device made by the Wii's device-level machine initcall and bound by the "gpio-hlwd"
// driver's, as at boot.  The routine prints the chip of the Hollywood node, drives line 7 low
// and high reading each level back through the input register, and, given
// "gpio_test_line=L gpio_test_edges=N", takes line L's interrupt on both edges and prints the
// kind of each of the first N edges with the time since power-on read in the hard handler.
#include "image_test.h"
#include "wq_online.h"

#include "drivers/gpio/gpio-hlwd.h"
#include "drivers/gpio/gpiolib.h"

#include <arch/powerpc/platforms/embedded6xx/wii.h>
#include <asm/reg.h>
#include <asm/time.h>

#include <vorel/completion.h>
#include <vorel/jiffies.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/gpio/consumer.h>
#include <vorel/gpio/driver.h>
#include <vorel/interrupt.h>
#include <vorel/irqdesc.h>
#include <vorel/kobject.h>
#include <vorel/kstrtox.h>
#include <vorel/of.h>

namespace vorel {

namespace {

unsigned int test_line = 0;
unsigned int test_edges = 0;

int gpio_test_line_setup(char *s) { return kstrtouint(s, 0, &test_line) == 0; }
__setup("gpio_test_line=", gpio_test_line_setup);
int gpio_test_edges_setup(char *s) { return kstrtouint(s, 0, &test_edges) == 0; }
__setup("gpio_test_edges=", gpio_test_edges_setup);

struct edge_record {
    u64 us;
    int level;
};
constexpr unsigned MAX_EDGES = 16;
edge_record edges[MAX_EDGES];
volatile unsigned int nedges;
gpio_desc *edge_line;
completion edges_seen;

irqreturn_t gpio_edge_handler(int, void *)
{
    u64 us = get_tb() * 1000000 / tb_ticks_per_sec;
    int level = gpiod_get_raw_value(edge_line);
    if (nedges < MAX_EDGES)
        edges[nedges] = {us, level};
    nedges = nedges + 1;
    if (nedges == test_edges)
        complete(&edges_seen);
    return IRQ_HANDLED;
}

int edge_steps(gpio_device *gdev)
{
    edge_line = gpio_device_get_desc(gdev, test_line);
    IMAGE_CHECK(!IS_ERR(edge_line));
    IMAGE_CHECK(gpiod_request(edge_line, "image-test-edges") == 0);
    IMAGE_CHECK(gpiod_direction_input(edge_line) == 0);
    int irq = gpiod_to_irq(edge_line);
    IMAGE_CHECK(irq > 0);
    nedges = 0;
    init_completion(&edges_seen);
    IMAGE_CHECK(request_irq(unsigned(irq), gpio_edge_handler, IRQ_TYPE_EDGE_BOTH, "image-test-edges", nullptr) == 0);
    printk(KERN_INFO "gpio: line %u interrupt %d on both edges, waiting for %u\n", test_line, irq, test_edges);
    // Ten seconds of virtual time at most.
    wait_for_completion_timeout(&edges_seen, msecs_to_jiffies(10000));
    unsigned int n = nedges < MAX_EDGES ? nedges : MAX_EDGES;
    for (unsigned int i = 0; i < n && i < test_edges; i++)
        printk(KERN_INFO "gpio: line %u %s at %llu us\n", test_line, edges[i].level ? "rising" : "falling",
               static_cast<unsigned long long>(edges[i].us));
    free_irq(unsigned(irq), nullptr);
    gpiod_free(edge_line);
    IMAGE_CHECK(nedges >= test_edges);
    return 0;
}

int gpio_body()
{
    // The test image runs no initcalls: the driver core's start-up as kernel_init runs it, then
    // the initcalls GPIO needs, in their levels' order.
    if (!kernel_kobj)
        ksysfs_init();
    if (!devices_kset)
        driver_init();
    IMAGE_CHECK(image_in_initcalls(1, gpiolib_dev_init));
    IMAGE_CHECK(image_in_initcalls(6, hlwd_gpio_driver_init));
    IMAGE_CHECK(gpiolib_dev_init() == 0);
    IMAGE_CHECK(__machine_initcall_wii_wii_device_probe() == 0);
    IMAGE_CHECK(hlwd_gpio_driver_init() == 0);

    device_node *np = of_find_compatible_node(nullptr, nullptr, "nintendo,hollywood-gpio");
    IMAGE_CHECK(np);
    gpio_device *gdev = gpio_device_find_by_fwnode(of_fwnode_handle(np));
    IMAGE_CHECK(gdev);
    printk(KERN_INFO "gpio: gpiochip%d %u lines base %u\n", gdev->id, unsigned(gdev->ngpio), gdev->base);

    gpio_desc *line7 = gpio_device_get_desc(gdev, 7);
    IMAGE_CHECK(!IS_ERR(line7));
    IMAGE_CHECK(gpiod_request(line7, "image-test") == 0);
    IMAGE_CHECK(gpiod_direction_output(line7, 0) == 0);
    int low = gpiod_get_raw_value(line7);
    IMAGE_CHECK(gpiod_set_value(line7, 1) == 0);
    int high = gpiod_get_raw_value(line7);
    IMAGE_CHECK(gpiod_direction_input(line7) == 0);
    gpiod_free(line7);
    printk(KERN_INFO "gpio: line 7 driven low reads %d, driven high reads %d\n", low, high);
    IMAGE_CHECK(low == 0 && high == 1);

    int ret = test_edges ? edge_steps(gdev) : 0;
    gpio_device_put(gdev);
    return ret;
}

} // namespace

IMAGE_TEST(gpio) { return image_run_with_workqueues(gpio_body); }

} // namespace vorel
