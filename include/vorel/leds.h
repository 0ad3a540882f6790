// LEDs: the record an LED driver fills (brightness and blink operations) and the core's
// services on it (brightness from any context, hardware or software blinking, one-shot blinks,
// names composed from firmware properties), and triggers: named event sources that drive every
// LED attached to them.  The LED class that registers LED devices (their class device, their
// entry in the LED list, their work queue and attributes) is a module outside the kernel; it
// uses the fields and calls below.
#pragma once

#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/rwsem.h>
#include <vorel/spinlock.h>
#include <vorel/sysfs.h>
#include <vorel/timer.h>
#include <vorel/types.h>
#include <vorel/workqueue.h>

namespace vorel {

struct attribute_group;
struct device;
struct fwnode_handle;
struct led_trigger;
struct kobject;

constexpr unsigned int LED_OFF = 0;
constexpr unsigned int LED_ON = 1;
constexpr unsigned int LED_HALF = 127;
constexpr unsigned int LED_FULL = 255;

// Names of LED class devices: at most 63 characters.
constexpr size_t LED_MAX_NAME_SIZE = 64;

// Colour identifiers 0-14 (led_get_color_name).
constexpr unsigned LED_COLOR_ID_WHITE = 0;
constexpr unsigned LED_COLOR_ID_RED = 1;
constexpr unsigned LED_COLOR_ID_GREEN = 2;
constexpr unsigned LED_COLOR_ID_BLUE = 3;
constexpr unsigned LED_COLOR_ID_MAX = 15;

// led_device::flags bits.
constexpr unsigned LED_SUSPENDED = 0;
constexpr unsigned LED_UNREGISTERING = 1;
constexpr unsigned LED_SYSFS_DISABLE = 17;
constexpr unsigned LED_HW_PLUGGABLE = 19;
constexpr unsigned LED_INIT_DEFAULT_TRIGGER = 23;
constexpr unsigned LED_MULTI_COLOR = 25;

// led_device::work_flags bits.
constexpr unsigned LED_BLINK_SW = 0;
constexpr unsigned LED_BLINK_ONESHOT = 1;
constexpr unsigned LED_BLINK_ONESHOT_STOP = 2;
constexpr unsigned LED_BLINK_INVERT = 3;
constexpr unsigned LED_BLINK_BRIGHTNESS_CHANGE = 4;
constexpr unsigned LED_BLINK_DISABLE = 5;
constexpr unsigned LED_SET_BRIGHTNESS_OFF = 6;
constexpr unsigned LED_SET_BRIGHTNESS = 7;
constexpr unsigned LED_SET_BLINK = 8;

// The private type that pairs LEDs with the triggers meant only for them.
struct led_hw_trigger_type {
    int dummy;
};

struct led_pattern {
    u32 delta_t;
    int brightness;
};

struct led_device {
    const char *name;
    unsigned int brightness;
    unsigned int max_brightness;
    unsigned int color;
    unsigned long flags;
    unsigned long work_flags;
    // Must not sleep.
    void (*brightness_set)(led_device *led, unsigned int brightness);
    // May sleep; 0 or an error.
    int (*brightness_set_blocking)(led_device *led, unsigned int brightness);
    int (*brightness_get)(led_device *led);
    // Hardware blinking: the delays in milliseconds in and out, 0 when accepted.
    int (*blink_set)(led_device *led, unsigned long *delay_on, unsigned long *delay_off);
    int (*pattern_set)(led_device *led, led_pattern *pattern, u32 len, int repeat);
    int (*pattern_clear)(led_device *led);
    device *dev; // the class device
    list_head node; // in leds_list
    const char *default_trigger;
    unsigned long blink_delay_on;
    unsigned long blink_delay_off;
    timer_list blink_timer;
    unsigned int blink_brightness;
    unsigned int new_blink_brightness;
    workqueue *wq;
    work_item set_brightness_work;
    unsigned int delayed_set_value;
    unsigned long delayed_delay_on;
    unsigned long delayed_delay_off;
    rwsem trigger_lock;
    led_trigger *trigger;
    list_head trig_list; // in the trigger's list of LEDs
    void *trigger_data;
    bool activated;
    led_hw_trigger_type *trigger_type;
    mutex led_access; // serialises writes from user space
};

// A multi-colour LED: one brightness scaled over several channels.
struct mc_subled {
    unsigned int color_index;
    unsigned int brightness;
    unsigned int intensity;
    unsigned int channel;
};

struct led_device_mc {
    unsigned int num_colors;
    mc_subled *subled_info;
    led_device led;
};

inline led_device_mc *lcdev_to_mccdev(led_device *led) { return container_of(led, led_device_mc, led); }

struct led_trigger {
    const char *name;
    int (*activate)(led_device *led);
    void (*deactivate)(led_device *led);
    unsigned int brightness; // the last one sent by led_trigger_event
    led_hw_trigger_type *trigger_type;
    spinlock_t leddev_list_lock;
    list_head led_cdevs; // attached LEDs: read under RCU, changed under leddev_list_lock
    list_head next_trig; // in trigger_list
    const attribute_group **groups;
};

// What the naming of an LED reads: its firmware node, a default label, the device name and
// whether that name is part of every composed name.
struct led_init_data {
    fwnode_handle *fwnode;
    const char *default_label;
    const char *devicename;
    bool devname_mandatory;
};

enum led_default_state : int { LEDS_DEFSTATE_OFF = 0, LEDS_DEFSTATE_ON = 1, LEDS_DEFSTATE_KEEP = 2 };

// The LED list (entries made by the LED class) and the trigger list, each with its lock; an
// LED's trigger lock is taken only inside one of them, never both.
extern list_head leds_list;
extern rwsem leds_list_lock;
extern list_head trigger_list;
extern rwsem triggers_list_lock;

// The core.
void led_init_core(led_device *led);
void led_set_brightness(led_device *led, unsigned int value);
void led_set_brightness_nosleep(led_device *led, unsigned int value);
void led_set_brightness_nopm(led_device *led, unsigned int value);
int led_set_brightness_sync(led_device *led, unsigned int value);
int led_update_brightness(led_device *led);
void led_blink_set(led_device *led, unsigned long *delay_on, unsigned long *delay_off);
void led_blink_set_nosleep(led_device *led, unsigned long delay_on, unsigned long delay_off);
void led_blink_set_oneshot(led_device *led, unsigned long *delay_on, unsigned long *delay_off, int invert);
void led_stop_software_blink(led_device *led);
void led_sysfs_disable(led_device *led);
void led_sysfs_enable(led_device *led);
inline bool led_sysfs_is_disabled(const led_device *led) { return led->flags & (1ul << LED_SYSFS_DISABLE); }
int led_compose_name(device *dev, led_init_data *init_data, char *led_classdev_name);
led_default_state led_init_default_state_get(fwnode_handle *fwnode);
u32 *led_get_default_pattern(led_device *led, unsigned int *size);
const char *led_get_color_name(u8 color_id);
void led_mc_set_brightness(led_device *led, unsigned int *intensity_value, unsigned int num_colors,
                           unsigned int brightness);

// Triggers.
int led_trigger_register(led_trigger *trig);
int devm_led_trigger_register(device *dev, led_trigger *trig);
void led_trigger_unregister(led_trigger *trig);
void led_trigger_register_simple(const char *name, led_trigger **trig);
void led_trigger_unregister_simple(led_trigger *trig);
void led_trigger_event(led_trigger *trig, unsigned int brightness);
void led_mc_trigger_event(led_trigger *trig, unsigned int *intensity_value, unsigned int num_colors,
                          unsigned int brightness);
void led_trigger_blink(led_trigger *trig, unsigned long delay_on, unsigned long delay_off);
void led_trigger_blink_oneshot(led_trigger *trig, unsigned long delay_on, unsigned long delay_off, int invert);
int led_trigger_set(led_device *led, led_trigger *trig);
void led_trigger_remove(led_device *led);
void led_trigger_set_default(led_device *led);
// The trigger attribute of an LED class device (whose driver data is the led_device).
ssize_t led_trigger_read(struct file *filp, kobject *kobj, const sysfs_bin_attribute *attr, char *buf, loff_t pos,
                         size_t count);
ssize_t led_trigger_write(struct file *filp, kobject *kobj, const sysfs_bin_attribute *attr, char *buf, loff_t pos,
                          size_t count);
__printf(3, 4) int led_trigger_snprintf(char *buf, ssize_t size, const char *fmt, ...);

} // namespace vorel
