// GPIO consumers: a line as a descriptor, found by the consumer's device, a function name and an
// index in its firmware description ("<con_id>-gpios" in a device-tree node, a software node's
// reference, or a board lookup table), requested for the consumer and configured by the flags
// of the description and of the call.  Values are logical (inverted for active-low lines) unless
// the call is a raw one.  A null descriptor is accepted everywhere and does nothing; an error
// pointer is refused with its error.  Operations on the lines of a chip that is gone fail with
// -ENODEV.
#pragma once

#include <vorel/err.h>
#include <vorel/types.h>

namespace vorel {

struct device;
struct fwnode_handle;
struct gpio_desc;
struct gpio_chip;
struct gpio_device;
struct gpiod_array_info;

// Direction flags of the getters; 16 added allows sharing a line already requested.
enum gpiod_flags : unsigned {
    GPIOD_ASIS = 0,
    GPIOD_IN = 1,
    GPIOD_OUT_LOW = 3,
    GPIOD_OUT_HIGH = 7,
    GPIOD_OUT_LOW_OPEN_DRAIN = 11,
    GPIOD_OUT_HIGH_OPEN_DRAIN = 15,
};
constexpr unsigned GPIOD_FLAGS_BIT_DIR_SET = 1;
constexpr unsigned GPIOD_FLAGS_BIT_DIR_OUT = 2;
constexpr unsigned GPIOD_FLAGS_BIT_DIR_VAL = 4;
constexpr unsigned GPIOD_FLAGS_BIT_OPEN_DRAIN = 8;
constexpr unsigned GPIOD_FLAGS_BIT_NONEXCLUSIVE = 16;
constexpr gpiod_flags operator|(gpiod_flags a, unsigned b) { return gpiod_flags(unsigned(a) | b); }

// The lines of one function, as gpiod_get_array returns them.
struct gpio_descs {
    gpiod_array_info *info;
    unsigned int ndescs;
    gpio_desc *desc[];
};

// Getting and releasing lines.
gpio_desc *gpiod_get(device *dev, const char *con_id, gpiod_flags flags);
gpio_desc *gpiod_get_index(device *dev, const char *con_id, unsigned int idx, gpiod_flags flags);
gpio_desc *gpiod_get_optional(device *dev, const char *con_id, gpiod_flags flags);
gpio_desc *gpiod_get_index_optional(device *dev, const char *con_id, unsigned int index, gpiod_flags flags);
gpio_desc *fwnode_gpiod_get_index(fwnode_handle *fwnode, const char *con_id, int index, gpiod_flags flags,
                                  const char *label);
gpio_descs *gpiod_get_array(device *dev, const char *con_id, gpiod_flags flags);
gpio_descs *gpiod_get_array_optional(device *dev, const char *con_id, gpiod_flags flags);
int gpiod_count(device *dev, const char *con_id);
void gpiod_put(gpio_desc *desc);
void gpiod_put_array(gpio_descs *descs);

// The managed forms: released when the consumer's driver unbinds.
gpio_desc *devm_gpiod_get(device *dev, const char *con_id, gpiod_flags flags);
gpio_desc *devm_gpiod_get_index(device *dev, const char *con_id, unsigned int idx, gpiod_flags flags);
gpio_desc *devm_gpiod_get_optional(device *dev, const char *con_id, gpiod_flags flags);
gpio_desc *devm_gpiod_get_index_optional(device *dev, const char *con_id, unsigned int index, gpiod_flags flags);
gpio_desc *devm_fwnode_gpiod_get_index(device *dev, fwnode_handle *fwnode, const char *con_id, int index,
                                       gpiod_flags flags, const char *label);
gpio_descs *devm_gpiod_get_array(device *dev, const char *con_id, gpiod_flags flags);
gpio_descs *devm_gpiod_get_array_optional(device *dev, const char *con_id, gpiod_flags flags);
void devm_gpiod_put(device *dev, gpio_desc *desc);
void devm_gpiod_put_array(device *dev, gpio_descs *descs);
void devm_gpiod_unhinge(device *dev, gpio_desc *desc);

// Direction.
int gpiod_get_direction(gpio_desc *desc);
int gpiod_direction_input(gpio_desc *desc);
int gpiod_direction_output(gpio_desc *desc, int value);
int gpiod_direction_output_raw(gpio_desc *desc, int value);

// Values of one line: 0, 1 or a negative error.  The forms without _cansleep may run in any
// context and warn when the chip may sleep.
int gpiod_get_value(const gpio_desc *desc);
int gpiod_get_raw_value(const gpio_desc *desc);
int gpiod_get_value_cansleep(const gpio_desc *desc);
int gpiod_get_raw_value_cansleep(const gpio_desc *desc);
int gpiod_set_value(gpio_desc *desc, int value);
int gpiod_set_raw_value(gpio_desc *desc, int value);
int gpiod_set_value_cansleep(gpio_desc *desc, int value);
int gpiod_set_raw_value_cansleep(gpio_desc *desc, int value);

// Values of several lines, bit i of the bitmap for element i.
int gpiod_get_array_value(unsigned int array_size, gpio_desc **desc_array, gpiod_array_info *array_info,
                          unsigned long *value_bitmap);
int gpiod_get_raw_array_value(unsigned int array_size, gpio_desc **desc_array, gpiod_array_info *array_info,
                              unsigned long *value_bitmap);
int gpiod_get_array_value_cansleep(unsigned int array_size, gpio_desc **desc_array, gpiod_array_info *array_info,
                                   unsigned long *value_bitmap);
int gpiod_get_raw_array_value_cansleep(unsigned int array_size, gpio_desc **desc_array,
                                       gpiod_array_info *array_info, unsigned long *value_bitmap);
int gpiod_set_array_value(unsigned int array_size, gpio_desc **desc_array, gpiod_array_info *array_info,
                          unsigned long *value_bitmap);
int gpiod_set_raw_array_value(unsigned int array_size, gpio_desc **desc_array, gpiod_array_info *array_info,
                              unsigned long *value_bitmap);
int gpiod_set_array_value_cansleep(unsigned int array_size, gpio_desc **desc_array, gpiod_array_info *array_info,
                                   unsigned long *value_bitmap);
int gpiod_set_raw_array_value_cansleep(unsigned int array_size, gpio_desc **desc_array,
                                       gpiod_array_info *array_info, unsigned long *value_bitmap);

// Configuration.
int gpiod_set_config(gpio_desc *desc, unsigned long config);
int gpiod_set_debounce(gpio_desc *desc, unsigned int debounce);
void gpiod_toggle_active_low(gpio_desc *desc);
int gpiod_set_consumer_name(gpio_desc *desc, const char *name);
int gpiod_is_active_low(const gpio_desc *desc);
int gpiod_cansleep(const gpio_desc *desc);
bool gpiod_is_shared(const gpio_desc *desc);
bool gpiod_is_equal(const gpio_desc *desc, const gpio_desc *other);
int gpiod_to_irq(const gpio_desc *desc);

// Numbers and owners.
gpio_desc *gpio_to_desc(unsigned int gpio);
int desc_to_gpio(const gpio_desc *desc);
int gpiod_hwgpio(const gpio_desc *desc);
gpio_chip *gpiod_to_chip(const gpio_desc *desc);
gpio_device *gpiod_to_gpio_device(gpio_desc *desc);

} // namespace vorel
