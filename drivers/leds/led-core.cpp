// The LED core: brightness applied through the driver's non-sleeping operation at once, or
// through its sleeping one from the LED's work item; blinking in hardware when the driver
// accepts the delays, else by a timer that toggles the LED between off and its blink
// brightness (one cycle only for a one-shot); and LED names composed from firmware properties.
// Work flags are atomic bits, so brightness and blink requests may come from any context.
#include <vorel/bitops.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fwnode.h>
#include <vorel/jiffies.h>
#include <vorel/leds.h>
#include <vorel/of.h>
#include <vorel/printk.h>
#include <vorel/property.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

// A brightness goes to the driver's brightness_set when there is one; otherwise the value and a
// flag bit are left in the LED for set_brightness_delayed to pick up in the work item. Software
// blinking sits on top: the timer handler feeds each half of the cycle into the same path and
// reads led->brightness to tell which half comes next. While LED_BLINK_SW is set,
// led_set_brightness only leaves a request for the timer or the work item. led_init_core has to
// run before all this, since it prepares both.
LIST_HEAD(leds_list);
DECLARE_RWSEM(leds_list_lock);

// Indexed by color id, so the order must match the LED_COLOR_ID constants; an entry left out at
// the end would read as null.
static constexpr const char *led_colors[LED_COLOR_ID_MAX] = {
    "white", "red", "green", "blue", "amber", "violet", "yellow", "ir",
    "multicolor", "rgb", "purple", "orange", "pink", "cyan", "lime",
};

const char *led_get_color_name(u8 color_id) { return color_id < LED_COLOR_ID_MAX ? led_colors[color_id] : nullptr; }

#define led_err(dev, fmt, ...)                                                                     \
    do {                                                                                           \
        if (dev)                                                                                   \
            dev_err(dev, fmt, ##__VA_ARGS__);                                                      \
        else                                                                                       \
            pr_err(fmt, ##__VA_ARGS__);                                                            \
    } while (0)

// ---- applying a brightness ---------------------------------------------------------------------

static int __led_set_brightness(led_device *led, unsigned int value)
{
    // -ENOTSUPP means that the driver has no non-sleeping operation; callers take it as the cue to
    // use the sleeping one.
    if (!led->brightness_set)
        return -ENOTSUPP;
    led->brightness_set(led, value);
    return 0;
}

static int __led_set_brightness_blocking(led_device *led, unsigned int value)
{
    if (!led->brightness_set_blocking)
        return -ENOTSUPP;
    return led->brightness_set_blocking(led, value);
}

// From the work item: the non-sleeping operation, else the sleeping one.
static void set_brightness_delayed_set_brightness(led_device *led, unsigned int value)
{
    int ret = __led_set_brightness(led, value);
    if (ret == -ENOTSUPP)
        ret = __led_set_brightness_blocking(led, value);
    if (ret == -ENOTSUPP)
        ret = 0;
    // Pluggable hardware may be gone while it is unregistered.
    if (ret == -ENODEV && (led->flags & (1ul << LED_UNREGISTERING)) && (led->flags & (1ul << LED_HW_PLUGGABLE)))
        ret = 0;
    if (ret < 0)
        led_err(led->dev, "Setting an LED's brightness failed (%d)\n", ret);
}

static void led_blink_setup(led_device *led, unsigned long *delay_on, unsigned long *delay_off);

static void set_brightness_delayed(work_item *work)
{
    led_device *led = container_of(work, led_device, set_brightness_work);
    // The steps run in a fixed order. The blink stops first, so its timer cannot change the LED
    // after the off. The off precedes the brightness, so an off followed by an on, both requested
    // before one run of the work item, ends with the LED on. Blinking is set up last.
    if (test_and_clear_bit(LED_BLINK_DISABLE, &led->work_flags)) {
        led_stop_software_blink(led);
        // The off below goes straight to the driver without being recorded, so led->brightness
        // would otherwise keep the value of the on half.
        led->brightness = LED_OFF;
        set_bit(LED_SET_BRIGHTNESS_OFF, &led->work_flags);
    }
    if (test_and_clear_bit(LED_SET_BRIGHTNESS_OFF, &led->work_flags)) {
        set_brightness_delayed_set_brightness(led, LED_OFF);
        // A brightness asked for after the off comes after it.
        if (READ_ONCE(led->delayed_set_value) != LED_OFF)
            set_bit(LED_SET_BRIGHTNESS, &led->work_flags);
    }
    // The bit is cleared before the value is read, so a request that arrives in between sets it
    // again and is not lost.
    if (test_and_clear_bit(LED_SET_BRIGHTNESS, &led->work_flags))
        set_brightness_delayed_set_brightness(led, READ_ONCE(led->delayed_set_value));
    if (test_and_clear_bit(LED_SET_BLINK, &led->work_flags)) {
        unsigned long delay_on = led->delayed_delay_on;
        unsigned long delay_off = led->delayed_delay_off;
        led_blink_setup(led, &delay_on, &delay_off);
    }
}

void led_set_brightness_nopm(led_device *led, unsigned int value)
{
    if (!__led_set_brightness(led, value))
        return;
    // The driver's operation sleeps: the work item applies the value.
    WRITE_ONCE(led->delayed_set_value, value);
    if (value) {
        set_bit(LED_SET_BRIGHTNESS, &led->work_flags);
    } else {
        // An off cancels a deferred brightness or blink, since either would light the LED again
        // after it. Off and then 100 leaves both brightness bits set, and the LED ends at 100; 100
        // and then off leaves only the off.
        clear_bit(LED_SET_BRIGHTNESS, &led->work_flags);
        clear_bit(LED_SET_BLINK, &led->work_flags);
        set_bit(LED_SET_BRIGHTNESS_OFF, &led->work_flags);
    }
    queue_work(led->wq, &led->set_brightness_work);
}

void led_set_brightness_nosleep(led_device *led, unsigned int value)
{
    // The clamped value is recorded even while the LED is suspended; only the driver call is
    // skipped. With max_brightness 255, a request for 300 is recorded as 255.
    led->brightness = value < led->max_brightness ? value : led->max_brightness;
    if (led->flags & (1ul << LED_SUSPENDED))
        return;
    led_set_brightness_nopm(led, led->brightness);
}

void led_set_brightness(led_device *led, unsigned int value)
{
    // During a software blink the timer decides the LED's state, so the value is not applied here.
    // Zero ends the blink; anything else becomes the brightness of the next on half.
    if (test_bit(LED_BLINK_SW, &led->work_flags)) {
        if (!value) {
            // The blink stops from the work item, which then leaves the LED off: no value
            // deferred before it may turn the LED on again.
            WRITE_ONCE(led->delayed_set_value, LED_OFF);
            // Stopping the timer includes waiting for a running handler, which not every context
            // allows, so the work item does it.
            set_bit(LED_BLINK_DISABLE, &led->work_flags);
            queue_work(led->wq, &led->set_brightness_work);
        } else {
            led->new_blink_brightness = value;
            set_bit(LED_BLINK_BRIGHTNESS_CHANGE, &led->work_flags);
        }
        return;
    }
    led_set_brightness_nosleep(led, value);
}

int led_set_brightness_sync(led_device *led, unsigned int value)
{
    // Refused while blink delays are set, as the timer would soon overwrite the value. Otherwise
    // the sleeping operation is called directly, so the caller must be able to sleep, and gets
    // -ENOTSUPP when the driver has none.
    if (led->blink_delay_on || led->blink_delay_off)
        return -EBUSY;
    led->brightness = value < led->max_brightness ? value : led->max_brightness;
    if (led->flags & (1ul << LED_SUSPENDED))
        return 0;
    return __led_set_brightness_blocking(led, led->brightness);
}

int led_update_brightness(led_device *led)
{
    if (!led->brightness_get)
        return 0;
    int ret = led->brightness_get(led);
    if (ret < 0)
        return ret;
    led->brightness = unsigned(ret);
    return 0;
}

// ---- blinking ----------------------------------------------------------------------------------

static void led_timer_function(timer_list *t)
{
    led_device *led = container_of(t, led_device, blink_timer);
    // With either delay at zero there is no cycle to run: the LED goes off and the timer is not
    // armed again.
    if (!led->blink_delay_on || !led->blink_delay_off) {
        led_set_brightness_nosleep(led, LED_OFF);
        clear_bit(LED_BLINK_SW, &led->work_flags);
        return;
    }
    // The stop flag was set one tick earlier, when the final state was applied, and that state's
    // delay has now run out. Until this point the timer is pending, so led_blink_set_oneshot
    // ignores repeated requests and successive one-shots keep a visible gap.
    if (test_and_clear_bit(LED_BLINK_ONESHOT_STOP, &led->work_flags)) {
        clear_bit(LED_BLINK_SW, &led->work_flags);
        return;
    }
    // The recorded brightness tells the halves apart. With delays of 100 on and 400 off, a tick
    // that finds 80 saves it in blink_brightness, writes 0 and waits 400 ms; the next finds 0,
    // restores 80 and waits 100 ms.
    unsigned int brightness = led->brightness;
    unsigned long delay;
    if (!brightness) {
        // On again: at a brightness asked for meanwhile, else the one it had.
        if (test_and_clear_bit(LED_BLINK_BRIGHTNESS_CHANGE, &led->work_flags))
            brightness = led->new_blink_brightness;
        else
            brightness = led->blink_brightness;
        delay = led->blink_delay_on;
    } else {
        led->blink_brightness = brightness;
        brightness = LED_OFF;
        delay = led->blink_delay_off;
    }
    led_set_brightness_nosleep(led, brightness);
    // A one-shot stops in its final state: on when inverted, else off.
    if (test_bit(LED_BLINK_ONESHOT, &led->work_flags)) {
        if (test_bit(LED_BLINK_INVERT, &led->work_flags)) {
            if (brightness)
                set_bit(LED_BLINK_ONESHOT_STOP, &led->work_flags);
        } else if (!brightness) {
            set_bit(LED_BLINK_ONESHOT_STOP, &led->work_flags);
        }
    }
    mod_timer(&led->blink_timer, jiffies + msecs_to_jiffies(unsigned(delay)));
}

static void led_set_software_blink(led_device *led, unsigned long delay_on, unsigned long delay_off)
{
    // A lit LED blinks at its present brightness, a dark one at its last blink brightness, and one
    // without either at max_brightness.
    unsigned int current_brightness = led->brightness;
    if (current_brightness)
        led->blink_brightness = current_brightness;
    if (!led->blink_brightness)
        led->blink_brightness = led->max_brightness;
    led->blink_delay_on = delay_on;
    led->blink_delay_off = delay_off;
    // Never off: on for good; never on: off.
    if (!delay_on) {
        led_set_brightness_nosleep(led, LED_OFF);
        return;
    }
    if (!delay_off) {
        led_set_brightness_nosleep(led, led->blink_brightness);
        return;
    }
    // The first toggle is left to the timer one jiffy later, and it reverses the present state: a
    // dark LED lights up, a lit one goes dark.
    set_bit(LED_BLINK_SW, &led->work_flags);
    mod_timer(&led->blink_timer, jiffies + 1);
}

static void led_blink_setup(led_device *led, unsigned long *delay_on, unsigned long *delay_off)
{
    // One-shots skip the driver's blink_set, so the timer can end them after a single cycle. A
    // nonzero return from blink_set means that the driver did not take the delays, and the timer
    // takes over. The defaults below are written back through the caller's pointers.
    if (!test_bit(LED_BLINK_ONESHOT, &led->work_flags) && led->blink_set && !led->blink_set(led, delay_on, delay_off))
        return;
    // No delays at all: 1 Hz.
    if (!*delay_on && !*delay_off)
        *delay_on = *delay_off = 500;
    led_set_software_blink(led, *delay_on, *delay_off);
}

void led_init_core(led_device *led)
{
    INIT_WORK(&led->set_brightness_work, set_brightness_delayed);
    timer_setup(&led->blink_timer, led_timer_function, 0);
}

void led_blink_set(led_device *led, unsigned long *delay_on, unsigned long *delay_off)
{
    // The timer goes before the flags: a handler running between the clears could set
    // LED_BLINK_ONESHOT_STOP again and end the new blink early. timer_delete_sync waits for a
    // running handler, so this must not be called from the handler itself.
    timer_delete_sync(&led->blink_timer);
    clear_bit(LED_BLINK_SW, &led->work_flags);
    clear_bit(LED_BLINK_ONESHOT, &led->work_flags);
    clear_bit(LED_BLINK_ONESHOT_STOP, &led->work_flags);
    led_blink_setup(led, delay_on, delay_off);
}

void led_blink_set_nosleep(led_device *led, unsigned long delay_on, unsigned long delay_off)
{
    // A hardware blink of a driver that sleeps is set up from the work item.
    if (led->blink_set && led->brightness_set_blocking) {
        // One pair of delays is kept, so a second request made before the work item runs replaces
        // the first.
        led->delayed_delay_on = delay_on;
        led->delayed_delay_off = delay_off;
        set_bit(LED_SET_BLINK, &led->work_flags);
        queue_work(led->wq, &led->set_brightness_work);
        return;
    }
    led_blink_set(led, &delay_on, &delay_off);
}

void led_blink_set_oneshot(led_device *led, unsigned long *delay_on, unsigned long *delay_off, int invert)
{
    // A one-shot in progress is left to finish, so a burst of events does not keep restarting it.
    if (test_bit(LED_BLINK_ONESHOT, &led->work_flags) && timer_pending(&led->blink_timer))
        return;
    set_bit(LED_BLINK_ONESHOT, &led->work_flags);
    clear_bit(LED_BLINK_ONESHOT_STOP, &led->work_flags);
    if (invert)
        set_bit(LED_BLINK_INVERT, &led->work_flags);
    else
        clear_bit(LED_BLINK_INVERT, &led->work_flags);
    led_blink_setup(led, delay_on, delay_off);
}

void led_stop_software_blink(led_device *led)
{
    timer_delete_sync(&led->blink_timer);
    // led_set_brightness_sync answers -EBUSY until both delays are zero.
    led->blink_delay_on = 0;
    led->blink_delay_off = 0;
    clear_bit(LED_BLINK_SW, &led->work_flags);
}

void led_sysfs_disable(led_device *led) { set_bit(LED_SYSFS_DISABLE, &led->flags); }
void led_sysfs_enable(led_device *led) { clear_bit(LED_SYSFS_DISABLE, &led->flags); }

void led_mc_set_brightness(led_device *led, unsigned int *intensity_value, unsigned int num_colors,
                           unsigned int brightness)
{
    static bool warned_not_mc, warned_count;
    if (!(led->flags & (1ul << LED_MULTI_COLOR))) {
        if (!warned_not_mc) {
            warned_not_mc = true;
            led_err(led->dev, "error not a multi-color LED\n");
        }
        return;
    }
    led_device_mc *mc = lcdev_to_mccdev(led);
    // The counts must be equal, because the loop below copies mc->num_colors values out of the
    // caller's array.
    if (num_colors != mc->num_colors) {
        if (!warned_count) {
            warned_count = true;
            led_err(led->dev, "error num_colors mismatch %u != %u\n", num_colors, mc->num_colors);
        }
        return;
    }
    for (unsigned int i = 0; i < mc->num_colors; i++)
        mc->subled_info[i].intensity = intensity_value[i];
    led_set_brightness(led, brightness);
}

// ---- firmware properties and names -------------------------------------------------------------

struct led_properties {
    // Zero is a valid color (white) and a valid enumerator, so separate flags tell a value that
    // was read from one that is missing. The strings use null for that.
    u32 color;
    bool color_present;
    const char *function;
    u32 func_enum;
    bool func_enum_present;
    const char *label;
};

static void led_parse_fwnode_props(device *dev, fwnode_handle *fwnode, led_properties *props)
{
    if (!fwnode)
        return;
    int ret;
    if (fwnode_property_present(fwnode, "label")) {
        ret = fwnode_property_read_string(fwnode, "label", &props->label);
        if (ret)
            led_err(dev, "Error parsing 'label' property (%d)\n", ret);
        // A label overrides the other properties, so they are not read, even when reading the
        // label failed; led_compose_name then goes on to default_label or the node's name.
        return;
    }
    if (fwnode_property_present(fwnode, "color")) {
        ret = fwnode_property_read_u32(fwnode, "color", &props->color);
        if (ret)
            led_err(dev, "Error parsing 'color' property (%d)\n", ret);
        else if (props->color >= LED_COLOR_ID_MAX)
            led_err(dev, "LED color identifier out of range\n");
        else
            props->color_present = true;
    }
    if (!fwnode_property_present(fwnode, "function"))
        return;
    ret = fwnode_property_read_string(fwnode, "function", &props->function);
    if (ret)
        led_err(dev, "Error parsing 'function' property (%d)\n", ret);
    if (!fwnode_property_present(fwnode, "function-enumerator"))
        return;
    ret = fwnode_property_read_u32(fwnode, "function-enumerator", &props->func_enum);
    if (ret)
        led_err(dev, "Error parsing 'function-enumerator' property (%d)\n", ret);
    else
        props->func_enum_present = true;
}

int led_compose_name(device *dev, led_init_data *init_data, char *led_classdev_name)
{
    // The buffer must hold LED_MAX_NAME_SIZE characters. Sources are tried in order: label, color
    // and function, default_label, node name. Device "i2c3" with color 2, function "status",
    // enumerator 2 and a mandatory device name gives "i2c3:green:status-2".
    if (!led_classdev_name)
        return -EINVAL;
    led_properties props = {};
    fwnode_handle *fwnode = init_data->fwnode;
    const char *devicename = init_data->devicename;
    led_parse_fwnode_props(dev, fwnode, &props);
    int n;
    if (props.label) {
        if (devicename)
            n = snprintf(led_classdev_name, LED_MAX_NAME_SIZE, "%s:%s", devicename, props.label);
        else
            n = snprintf(led_classdev_name, LED_MAX_NAME_SIZE, "%s", props.label);
    } else if (props.function || props.color_present) {
        char tmp_buf[LED_MAX_NAME_SIZE];
        // A missing part stays empty but keeps its colon: the function "status" alone gives
        // ":status".
        const char *color = props.color_present ? led_colors[props.color] : "";
        const char *function = props.function ? props.function : "";
        if (props.func_enum_present)
            n = snprintf(tmp_buf, LED_MAX_NAME_SIZE, "%s:%s-%d", color, function, int(props.func_enum));
        else
            n = snprintf(tmp_buf, LED_MAX_NAME_SIZE, "%s:%s", color, function);
        // snprintf returns the length it needed, so a result equal to the size already means a cut
        // name, as the terminator takes one byte. tmp_buf needs its own check: once cut, it could
        // pass the final one as a name that fits.
        if (n >= int(LED_MAX_NAME_SIZE))
            return -E2BIG;
        if (init_data->devname_mandatory && devicename)
            n = snprintf(led_classdev_name, LED_MAX_NAME_SIZE, "%s:%s", devicename, tmp_buf);
        else
            n = snprintf(led_classdev_name, LED_MAX_NAME_SIZE, "%s", tmp_buf);
    } else if (init_data->default_label) {
        if (!devicename) {
            led_err(dev, "Legacy LED naming requires devicename segment\n");
            return -EINVAL;
        }
        n = snprintf(led_classdev_name, LED_MAX_NAME_SIZE, "%s:%s", devicename, init_data->default_label);
    } else if (device_node *np = to_of_node(fwnode)) {
        n = snprintf(led_classdev_name, LED_MAX_NAME_SIZE, "%s", np->name);
    } else if (is_software_node(fwnode)) {
        n = snprintf(led_classdev_name, LED_MAX_NAME_SIZE, "%s", to_software_node(fwnode)->name);
    } else {
        return -EINVAL;
    }
    return n >= int(LED_MAX_NAME_SIZE) ? -E2BIG : 0;
}

led_default_state led_init_default_state_get(fwnode_handle *fwnode)
{
    const char *state = nullptr;
    // An absent, unreadable or unknown value ends up as off.
    if (fwnode_property_read_string(fwnode, "default-state", &state))
        return LEDS_DEFSTATE_OFF;
    if (!strcmp(state, "keep"))
        return LEDS_DEFSTATE_KEEP;
    if (!strcmp(state, "on"))
        return LEDS_DEFSTATE_ON;
    return LEDS_DEFSTATE_OFF;
}

u32 *led_get_default_pattern(led_device *led, unsigned int *size)
{
    // The first read, with no buffer, asks for the number of elements; the second fetches them.
    // The caller owns the result and releases it with kfree. *size is written only on success, and
    // null stands for a missing pattern as well as for a failure.
    fwnode_handle *fwnode = led->dev ? __dev_fwnode(led->dev) : nullptr;
    int count = fwnode_property_read_u32_array(fwnode, "led-pattern", nullptr, 0);
    if (count <= 0)
        return nullptr;
    u32 *pattern = static_cast<u32 *>(kcalloc(size_t(count), sizeof(u32), GFP_KERNEL));
    if (!pattern)
        return nullptr;
    if (fwnode_property_read_u32_array(fwnode, "led-pattern", pattern, size_t(count))) {
        kfree(pattern);
        return nullptr;
    }
    *size = unsigned(count);
    return pattern;
}

} // namespace vorel
