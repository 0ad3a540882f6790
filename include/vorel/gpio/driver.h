// GPIO providers: the record a controller driver fills to register its lines with the GPIO
// core (operations, geometry, interrupt and device-tree parts), the registration calls and the
// services a provider uses on its own lines.  The core turns each registered chip into a
// `gpio_device` that outlives the chip while consumers hold its descriptors.
#pragma once

#include <vorel/irqdesc.h>
#include <vorel/types.h>

namespace vorel {

struct device;
struct fwnode_handle;
struct gpio_chip;
struct gpio_desc;
struct gpio_device;
struct irq_domain;
struct lock_class_key;
struct module;
struct of_phandle_args;
struct seq_file;

// Pin configuration words for set_config: the parameter in bits 0-7, its argument above.
enum pin_config_param : unsigned {
    PIN_CONFIG_BIAS_DISABLE = 1,
    PIN_CONFIG_BIAS_PULL_DOWN = 3,
    PIN_CONFIG_BIAS_PULL_UP = 5,
    PIN_CONFIG_DRIVE_OPEN_DRAIN = 6,
    PIN_CONFIG_DRIVE_OPEN_SOURCE = 7,
    PIN_CONFIG_DRIVE_PUSH_PULL = 8,
    PIN_CONFIG_INPUT_DEBOUNCE = 11,
    PIN_CONFIG_PERSIST_STATE = 22,
};
constexpr unsigned long pinconf_to_config_packed(unsigned param, u32 argument)
{
    return (unsigned long)(argument) << 8 | (param & 0xff);
}
constexpr unsigned pinconf_to_config_param(unsigned long config) { return config & 0xff; }
constexpr u32 pinconf_to_config_argument(unsigned long config) { return u32(config >> 8); }

// The interrupt part of a chip: filled by the provider, completed by the core at registration.
struct gpio_chip_irq {
    // The chip of every line interrupt.  Unless flagged IRQCHIP_IMMUTABLE it must be writable:
    // the core wraps its enable and disable (or unmask and mask) operations.
    const irq_chip *chip;
    irq_domain *domain;
    irq_flow_handler_t handler;
    unsigned int default_type;
    lock_class_key *lock_key;
    lock_class_key *request_key;
    irq_flow_handler_t parent_handler;
    union {
        void *parent_handler_data;
        void **parent_handler_data_array;
    };
    unsigned int num_parents;
    unsigned int *parents;
    unsigned int *map;
    bool threaded;
    bool per_parent_data;
    bool initialized;
    bool domain_is_allocated_externally;
    int (*init_hw)(gpio_chip *gc);
    void (*init_valid_mask)(gpio_chip *gc, unsigned long *valid_mask, unsigned int ngpios);
    unsigned long *valid_mask;
    unsigned int first;
    // The provider's own operations, saved where the core put its wrappers.
    void (*irq_enable)(irq_data *data);
    void (*irq_disable)(irq_data *data);
    void (*irq_unmask)(irq_data *data);
    void (*irq_mask)(irq_data *data);
};

struct gpio_chip {
    const char *label;
    gpio_device *gpiodev;
    device *parent;
    fwnode_handle *fwnode;
    module *owner;

    int (*request)(gpio_chip *gc, unsigned int offset);
    void (*free)(gpio_chip *gc, unsigned int offset);
    int (*get_direction)(gpio_chip *gc, unsigned int offset); // 0 output, 1 input
    int (*direction_input)(gpio_chip *gc, unsigned int offset);
    int (*direction_output)(gpio_chip *gc, unsigned int offset, int value);
    int (*get)(gpio_chip *gc, unsigned int offset);
    int (*get_multiple)(gpio_chip *gc, unsigned long *mask, unsigned long *bits);
    int (*set)(gpio_chip *gc, unsigned int offset, int value);
    int (*set_multiple)(gpio_chip *gc, unsigned long *mask, unsigned long *bits);
    int (*set_config)(gpio_chip *gc, unsigned int offset, unsigned long config);
    int (*to_irq)(gpio_chip *gc, unsigned int offset);
    void (*dbg_show)(seq_file *s, gpio_chip *gc);
    int (*init_valid_mask)(gpio_chip *gc, unsigned long *valid_mask, unsigned int ngpios);
    int (*add_pin_ranges)(gpio_chip *gc);
    int (*en_hw_timestamp)(gpio_chip *gc, u32 offset, unsigned long flags);
    int (*dis_hw_timestamp)(gpio_chip *gc, u32 offset, unsigned long flags);

    int base; // negative: numbered dynamically
    u16 ngpio;
    u16 offset; // index of line 0's name in "gpio-line-names"
    const char *const *names;
    bool can_sleep;

    gpio_chip_irq irq;

    // Device-tree specifiers: their cell count, the instance match of three-cell chips and
    // the translation to a hardware offset and flags.
    unsigned int of_gpio_n_cells;
    bool (*of_node_instance_match)(gpio_chip *gc, unsigned int i);
    int (*of_xlate)(gpio_chip *gc, const of_phandle_args *gpiospec, u32 *flags);
};

// Registration.
int gpiochip_add_data_with_key(gpio_chip *gc, void *data, lock_class_key *lock_key, lock_class_key *request_key);
inline int gpiochip_add_data(gpio_chip *gc, void *data) { return gpiochip_add_data_with_key(gc, data, nullptr, nullptr); }
int devm_gpiochip_add_data_with_key(device *dev, gpio_chip *gc, void *data, lock_class_key *lock_key,
                                    lock_class_key *request_key);
inline int devm_gpiochip_add_data(device *dev, gpio_chip *gc, void *data)
{
    return devm_gpiochip_add_data_with_key(dev, gc, data, nullptr, nullptr);
}
void gpiochip_remove(gpio_chip *gc);
void *gpiochip_get_data(gpio_chip *gc);

// The line count a chip registers with: its own ngpio, else the "ngpios" property of its node
// (0 when absent); 0 lines is -EINVAL.
int gpiochip_get_ngpios(gpio_chip *gc, device *dev);

// Lines of a chip.
gpio_desc *gpiochip_get_desc(gpio_chip *gc, unsigned int hwnum);
const unsigned long *gpiochip_query_valid_mask(const gpio_chip *gc);
bool gpiochip_line_is_valid(const gpio_chip *gc, unsigned int offset);
bool gpiochip_line_is_irq(gpio_chip *gc, unsigned int offset);
bool gpiochip_line_is_open_drain(gpio_chip *gc, unsigned int offset);
bool gpiochip_line_is_open_source(gpio_chip *gc, unsigned int offset);
bool gpiochip_line_is_persistent(gpio_chip *gc, unsigned int offset);
char *gpiochip_dup_line_label(gpio_chip *gc, unsigned int offset);
gpio_desc *gpiochip_request_own_desc(gpio_chip *gc, unsigned int hwnum, const char *label,
                                     unsigned long lflags, unsigned int dflags);
void gpiochip_free_own_desc(gpio_desc *desc);
int gpiochip_generic_request(gpio_chip *gc, unsigned int offset);
void gpiochip_generic_free(gpio_chip *gc, unsigned int offset);
int gpiochip_generic_config(gpio_chip *gc, unsigned int offset, unsigned long config);

// Device handles (each found device comes with a reference, dropped by gpio_device_put).
gpio_device *gpio_device_find(const void *data, int (*match)(gpio_chip *gc, const void *data));
gpio_device *gpio_device_find_by_label(const char *label);
gpio_device *gpio_device_find_by_fwnode(const fwnode_handle *fwnode);
gpio_device *gpio_device_get(gpio_device *gdev);
void gpio_device_put(gpio_device *gdev);
int gpio_device_get_base(gpio_device *gdev);
const char *gpio_device_get_label(gpio_device *gdev);
gpio_chip *gpio_device_get_chip(gpio_device *gdev);
device *gpio_device_to_device(gpio_device *gdev);
gpio_desc *gpio_device_get_desc(gpio_device *gdev, unsigned int hwnum);

// Interrupts of the lines.
int gpiochip_irqchip_add_domain(gpio_chip *gc, irq_domain *domain);
int gpiochip_lock_as_irq(gpio_chip *gc, unsigned int offset);
void gpiochip_unlock_as_irq(gpio_chip *gc, unsigned int offset);
int gpiochip_reqres_irq(gpio_chip *gc, unsigned int offset);
void gpiochip_relres_irq(gpio_chip *gc, unsigned int offset);
int gpiochip_irq_reqres(irq_data *d);
void gpiochip_irq_relres(irq_data *d);
void gpiochip_enable_irq(gpio_chip *gc, unsigned int offset);
void gpiochip_disable_irq(gpio_chip *gc, unsigned int offset);

// Device-tree specifiers.
int of_gpio_twocell_xlate(gpio_chip *gc, const of_phandle_args *gpiospec, u32 *flags);
int of_gpio_threecell_xlate(gpio_chip *gc, const of_phandle_args *gpiospec, u32 *flags);

} // namespace vorel
