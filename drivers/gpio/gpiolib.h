// The GPIO core's own records: the device made for each registered chip, the per-line
// descriptors with their flag bits and labels, the array fast-path record, the global device
// list, and the internal calls shared by the core's files (lookups, device tree, software
// nodes, managed and legacy interfaces).
#pragma once

#include <vorel/cdev.h>
#include <vorel/device.h>
#include <vorel/gpio/consumer.h>
#include <vorel/gpio/driver.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/notifier.h>
#include <vorel/rcupdate.h>
#include <vorel/spinlock.h>
#include <vorel/srcu.h>

namespace vorel {

struct device_node;
struct workqueue;
struct fwnode_handle;
struct seq_file;

// Lines of a chip whose masks live on the stack in array operations.
constexpr unsigned FASTPATH_NGPIO = 512;

// Line-state notifications.
constexpr unsigned long GPIO_V2_LINE_CHANGED_REQUESTED = 1;
constexpr unsigned long GPIO_V2_LINE_CHANGED_RELEASED = 2;
constexpr unsigned long GPIO_V2_LINE_CHANGED_CONFIG = 3;

struct gpio_device {
    device dev;
    int id;
    module *owner;
    gpio_chip *chip; // read under srcu; null once the provider is removed
    gpio_desc *descs;
    unsigned long *valid_mask; // null: every line is valid
    srcu_struct desc_srcu;     // the descriptors' labels
    unsigned int base;
    u16 ngpio;
    bool can_sleep;
    const char *label;
    void *data;
    list_head list;
    raw_notifier_head line_state_notifier;
    rwlock_t line_state_lock;
    blocking_notifier_head device_notifier;
    srcu_struct srcu; // the chip pointer
    cdev chrdev;      // the "gpiochip%d" node
    // The ordered queue delivering line-state changes to watchers; set and cleared under
    // line_state_lock, null when the device has no node.
    workqueue *line_state_wq;
};

inline gpio_device *to_gpio_device(device *dev) { return container_of(dev, gpio_device, dev); }

// A consumer label, freed a grace period of the device's label domain after it is replaced.
struct gpio_label_record {
    rcu_head head;
    char str[];
};

// Flag bits of a descriptor.
enum : unsigned {
    GPIOD_FLAG_REQUESTED = 0,
    GPIOD_FLAG_IS_OUT = 1,
    GPIOD_FLAG_EXPORT = 2,
    GPIOD_FLAG_SYSFS = 3,
    GPIOD_FLAG_ACTIVE_LOW = 6,
    GPIOD_FLAG_OPEN_DRAIN = 7,
    GPIOD_FLAG_OPEN_SOURCE = 8,
    GPIOD_FLAG_USED_AS_IRQ = 9,
    GPIOD_FLAG_IRQ_IS_ENABLED = 10,
    GPIOD_FLAG_IS_HOGGED = 11,
    GPIOD_FLAG_TRANSITORY = 12,
    GPIOD_FLAG_PULL_UP = 13,
    GPIOD_FLAG_PULL_DOWN = 14,
    GPIOD_FLAG_BIAS_DISABLE = 15,
    GPIOD_FLAG_EDGE_RISING = 16,
    GPIOD_FLAG_EDGE_FALLING = 17,
    GPIOD_FLAG_EVENT_CLOCK_REALTIME = 18,
    GPIOD_FLAG_EVENT_CLOCK_HTE = 19,
    GPIOD_FLAG_SHARED = 20,
    GPIOD_FLAG_SHARED_PROXY = 21,
};

struct gpio_desc {
    gpio_device *gdev;
    unsigned long flags;
    gpio_label_record *label; // read under the device's desc_srcu
    const char *name;
    unsigned int debounce_period_us;
    // Consumers holding the requested line: more than one only for non-exclusive gets, each of
    // which puts the line once; the last put releases it.
    unsigned int holders;
};

// The array fast path (see gpiod_get_array): placed right after the descriptor array of its
// gpio_descs, the get and set masks after the invert mask.
struct gpiod_array_info {
    gpio_desc **desc;
    unsigned int size;
    gpio_device *gdev;
    unsigned long *get_mask;
    unsigned long *set_mask;
    unsigned long invert_mask[];
};

// The registered devices, sorted by base: changed under the mutex, read under the domain.
extern list_head gpio_devices;
extern mutex gpio_devices_lock;
extern srcu_struct gpio_devices_srcu;
extern const bus_type gpio_bus_type;

// The chip of a device for the length of a provider call; null when it is gone.
struct gpio_chip_guard {
    gpio_device *gdev;
    gpio_chip *gc;
    int idx;
    explicit gpio_chip_guard(gpio_device *gdev);
    explicit gpio_chip_guard(const gpio_desc *desc) : gpio_chip_guard(desc->gdev) {}
    ~gpio_chip_guard();
    gpio_chip_guard(const gpio_chip_guard &) = delete;
    gpio_chip_guard &operator=(const gpio_chip_guard &) = delete;
};

// The devices list's read side for the length of a scope.
struct gpio_devices_read_guard {
    int idx;
    gpio_devices_read_guard() : idx(srcu_read_lock(&gpio_devices_srcu)) {}
    ~gpio_devices_read_guard() { srcu_read_unlock(&gpio_devices_srcu, idx); }
    gpio_devices_read_guard(const gpio_devices_read_guard &) = delete;
    gpio_devices_read_guard &operator=(const gpio_devices_read_guard &) = delete;
};

inline unsigned int gpio_chip_hwgpio(const gpio_desc *desc) { return unsigned(desc - desc->gdev->descs); }

// Requesting, configuring and releasing lines.
int gpiod_request(gpio_desc *desc, const char *label);
void gpiod_free(gpio_desc *desc);
// One more holder of a requested line (a non-exclusive get): false when it is not requested.
bool gpiod_add_holder(gpio_desc *desc);
int gpiod_configure_flags(gpio_desc *desc, const char *con_id, unsigned long lflags, gpiod_flags dflags);
int gpiod_set_transitory(gpio_desc *desc, bool transitory);
int gpio_set_debounce_timeout(gpio_desc *desc, unsigned int debounce);
void gpiod_line_state_notify(gpio_desc *desc, unsigned long action);
int gpiod_hog(gpio_desc *desc, const char *name, unsigned long lflags, gpiod_flags dflags);
// The label of a requested line, copied into buf (at most size bytes); empty when unlabelled.
const char *gpiod_get_label_copy(gpio_desc *desc, char *buf, size_t size);

// Finding lines.  A function's lines are in "<con_id>-gpios", else "<con_id>-gpio" (the bare
// suffixes without con_id): gpio_prop_name writes the name of each in turn.
extern const char *const gpio_suffixes[2];
void gpio_prop_name(char *buf, size_t size, const char *con_id, const char *suffix);
gpio_desc *gpiod_find_and_request(device *consumer, fwnode_handle *fwnode, const char *con_id, unsigned int idx,
                                  gpiod_flags flags, const char *label, bool platform_lookup_allowed);
gpio_desc *gpio_name_to_desc(const char *name);

// Arrays.
int gpiod_get_array_value_complex(bool raw, bool can_sleep, unsigned int array_size, gpio_desc **desc_array,
                                  gpiod_array_info *array_info, unsigned long *value_bitmap);
int gpiod_set_array_value_complex(bool raw, bool can_sleep, unsigned int array_size, gpio_desc **desc_array,
                                  gpiod_array_info *array_info, unsigned long *value_bitmap);

// Device tree (gpiolib-of.cpp).
int of_gpiochip_add(gpio_chip *gc);
void of_gpiochip_remove(gpio_chip *gc);
gpio_desc *of_find_gpio(device_node *np, const char *con_id, unsigned int idx, unsigned long *lookupflags);
int of_gpio_count(const fwnode_handle *fwnode, const char *con_id);
// A hog's cells as a hardware offset and lookup flags, by the chip's translation.
int of_gpiochip_get_lflags(gpio_chip *gc, const u32 *cells, unsigned int ncells, unsigned int *hwnum,
                           unsigned long *lflags);
bool of_gpiochip_instance_match(gpio_chip *gc, unsigned int index);

// Software nodes (gpiolib-swnode.cpp).
gpio_desc *swnode_find_gpio(fwnode_handle *fwnode, const char *con_id, unsigned int idx, unsigned long *flags);
int swnode_gpio_count(const fwnode_handle *fwnode, const char *con_id);

// Messages about a line: "gpio-%d (%s): " with its legacy number and label ("?" for none).
__printf(3, 4) void gpiod_printk(const char *level, gpio_desc *desc, const char *fmt, ...);
#define gpiod_err(desc, fmt, ...) ::vorel::gpiod_printk(KERN_ERR, desc, fmt, ##__VA_ARGS__)
#define gpiod_warn(desc, fmt, ...) ::vorel::gpiod_printk(KERN_WARNING, desc, fmt, ##__VA_ARGS__)
// Messages about a chip: "(%s): " with its label, logged against the device.
__printf(3, 4) void chip_printk(const char *level, gpio_chip *gc, const char *fmt, ...);
#define chip_err(gc, fmt, ...) ::vorel::chip_printk(KERN_ERR, gc, fmt, ##__VA_ARGS__)
#define chip_warn(gc, fmt, ...) ::vorel::chip_printk(KERN_WARNING, gc, fmt, ##__VA_ARGS__)
#define chip_info(gc, fmt, ...) ::vorel::chip_printk(KERN_INFO, gc, fmt, ##__VA_ARGS__)

// The core's start-up (a core initcall).
int gpiolib_dev_init();

} // namespace vorel
