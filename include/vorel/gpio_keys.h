// Buttons and switches on GPIO or bare interrupt lines, as one input device: the description a
// board gives the "gpio-keys" platform driver (drivers/input/keyboard/gpio_keys.cpp) as
// platform data, or that the driver builds from the device tree.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct device;

// Which edge of a wake-up button wakes the system: any, the line becoming active, inactive.
constexpr u32 GPIO_KEYS_WAKEUP_ANY = 0;
constexpr u32 GPIO_KEYS_WAKEUP_ASSERTED = 1;
constexpr u32 GPIO_KEYS_WAKEUP_DEASSERTED = 2;

struct gpio_keys_button {
    u32 code;               // the event code
    int gpio;               // a legacy GPIO number, -1 for none
    int active_low;
    const char *desc;       // label
    u32 type;               // event type, 1 (keys) by default
    int wakeup;
    u32 wakeup_event_action;
    u32 debounce_interval;  // milliseconds
    bool can_disable;
    int value;              // the value an absolute-axis button reports while active
    unsigned int irq;       // 0: the GPIO's, or the platform device's interrupt of the index
    unsigned int wakeirq;
};

struct gpio_keys_platform_data {
    const gpio_keys_button *buttons;
    int nbuttons;
    bool rep;
    int (*enable)(device *dev);
    void (*disable)(device *dev);
    const char *name;
};

// Start-up: registers the "gpio-keys" platform driver (a device initcall).
int gpio_keys_init();

} // namespace vorel
