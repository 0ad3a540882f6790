// Buttons and switches wired to GPIO lines or bare interrupt lines, as one input device
// "gpio-keys/input0".  GPIO buttons are read after a debounce delay on every edge;
// interrupt-only buttons press on each interrupt and release after a fixed delay.  Keys and
// switches can be disabled through sysfs; wake-up buttons are armed at shutdown.
#include <vorel/bitmap.h>
#include <vorel/bitops.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fwnode.h>
#include <vorel/gpio.h>
#include <vorel/gpio/consumer.h>
#include <vorel/gpio_keys.h>
#include <vorel/hrtimer.h>
#include <vorel/init.h>
#include <vorel/input.h>
#include <vorel/interrupt.h>
#include <vorel/irqdesc.h>
#include <vorel/jiffies.h>
#include <vorel/mutex.h>
#include <vorel/of.h>
#include <vorel/platform_device.h>
#include <vorel/printk.h>
#include <vorel/property.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/sprintf.h>
#include <vorel/sysfs.h>
#include <vorel/timekeeping.h>
#include <vorel/workqueue.h>

namespace vorel {

namespace {

// Probing takes platform data or builds it from the child nodes, sets up one state record per
// button and then registers the input device. From there events run on their own: an edge on a
// GPIO button starts a delay, after which a timer or work item reads the line and reports it,
// while an interrupt-only button is pressed by its handler and released by a timer. Sysfs writes
// stop and restart single interrupts under disable_lock. Managed resources are released in reverse
// order, so the order of requests in the setup also decides the order of the teardown.
constexpr u32 GPIO_KEYS_DEFAULT_DEBOUNCE = 5;

// State of one button. Whether gpiod is set decides which members are in use: with a line,
// software_debounce and either work or debounce_timer; without one, release_timer, release_delay,
// key_pressed and the lock. The callbacks get back here with container_of, so timers and work must
// stay embedded.
struct gpio_button_data {
    const gpio_keys_button *button;
    input_dev *input;
    gpio_desc *gpiod;
    // Points into the keymap, which the input device also has as its keycode table, so a changed
    // table entry takes effect at the next report.
    unsigned short *code;

    hrtimer release_timer;
    unsigned int release_delay; // ms, interrupt-only buttons

    delayed_work work;
    hrtimer debounce_timer;
    unsigned int software_debounce; // ms

    unsigned int irq;
    unsigned int wakeirq;
    // 0 keeps both edges while the button is armed; otherwise this is the one edge that may wake
    // the system.
    u32 wakeup_trigger_type;

    spinlock_t lock;
    bool disabled;
    bool key_pressed;
    bool suspended;
    bool debounce_use_hrtimer;
};

// The button records lie in the same allocation behind the header. data[i], keymap[i] and
// pdata->buttons[i] describe the same button, so the three must keep one order.
struct gpio_keys_drvdata {
    const gpio_keys_platform_data *pdata;
    input_dev *input;
    mutex disable_lock;
    unsigned short *keymap;
    gpio_button_data data[];
};

// The product is formed in 64 bits: 5000 ms make 5,000,000,000 ns, more than 32 bits hold.
ktime_t ms_to_ktime(unsigned ms) { return ns_to_ktime(u64(ms) * 1000000); }

// A button's event type: keys unless the description names another.
unsigned gpio_keys_type(const gpio_keys_button *button) { return button->type ? button->type : INPUT_TYPE_KEY; }

// The codes of one type (keys or switches): their count and the device's announced codes.
unsigned gpio_keys_n_events(unsigned type) { return type == INPUT_TYPE_KEY ? INPUT_KEY_CNT : INPUT_SW_CNT; }

// Cancels what gpio_keys_setup_key prepared for this kind of button, so the two choices must
// agree. The cancel waits for a callback already running, hence no callback touches the record
// afterwards. It may sleep and must not be called with a spinlock held.
void gpio_keys_quiesce_key(void *data)
{
    auto *bdata = static_cast<gpio_button_data *>(data);
    if (!bdata->gpiod)
        hrtimer_cancel(&bdata->release_timer);
    else if (bdata->debounce_use_hrtimer)
        hrtimer_cancel(&bdata->debounce_timer);
    else
        cancel_delayed_work_sync(&bdata->work);
}

// The flag keeps the calls in pairs: disable_irq counts, so a second disable would need a second
// enable_irq, and gpio_keys_enable_button gives just one. The caller holds disable_lock.
void gpio_keys_disable_button(gpio_button_data *bdata)
{
    if (!bdata->disabled) {
        // The interrupt goes first. disable_irq waits for a running handler, so nothing can start
        // the timer or work again once it has been cancelled; in the other order a late edge could
        // rearm it.
        disable_irq(bdata->irq);
        gpio_keys_quiesce_key(bdata);
        bdata->disabled = true;
    }
}

void gpio_keys_enable_button(gpio_button_data *bdata)
{
    if (bdata->disabled) {
        enable_irq(bdata->irq);
        bdata->disabled = false;
    }
}

// The codes of the buttons of one type, all or only the disabled ones, as a range list.
ssize_t gpio_keys_attr_show_helper(gpio_keys_drvdata *ddata, char *buf, unsigned type, bool only_disabled)
{
    unsigned n_events = gpio_keys_n_events(type);
    unsigned long *bits = bitmap_zalloc(n_events, GFP_KERNEL);
    if (!bits)
        return -ENOMEM;
    for (int i = 0; i < ddata->pdata->nbuttons; i++) {
        gpio_button_data *bdata = &ddata->data[i];
        if (gpio_keys_type(bdata->button) != type)
            continue;
        if (only_disabled && !bdata->disabled)
            continue;
        // Going through a bitmap sorts the codes and merges buttons that share one: codes 30, 28,
        // 29 and 29 print as 28-30.
        __set_bit(*bdata->code, bits);
    }
    // scnprintf returns at most its size less one, here PAGE_SIZE - 2, so the newline and the
    // terminator still fit into the last two bytes of the page.
    int ret = scnprintf(buf, PAGE_SIZE - 1, "%*pbl", int(n_events), bits);
    buf[ret++] = '\n';
    buf[ret] = '\0';
    bitmap_free(bits);
    return ret;
}

// Disables the named buttons of one type and enables the others; every named code must be
// the device's and belong to buttons that may be disabled.
ssize_t gpio_keys_attr_store_helper(gpio_keys_drvdata *ddata, const char *buf, unsigned type)
{
    unsigned n_events = gpio_keys_n_events(type);
    const unsigned long *announced = type == INPUT_TYPE_KEY ? ddata->input->keybit : ddata->input->swbit;
    unsigned long *bits = bitmap_zalloc(n_events, GFP_KERNEL);
    if (!bits)
        return -ENOMEM;
    ssize_t error = bitmap_parselist(buf, bits, int(n_events));
    if (error)
        goto out;
    if (!bitmap_subset(bits, announced, n_events)) {
        error = -EINVAL;
        goto out;
    }
    // The checks are finished before the first change, so a refused list leaves the buttons as
    // they were. Where several buttons share a code, one that may not be disabled is enough to
    // refuse it.
    for (int i = 0; i < ddata->pdata->nbuttons; i++) {
        gpio_button_data *bdata = &ddata->data[i];
        if (gpio_keys_type(bdata->button) != type)
            continue;
        if (test_bit(*bdata->code, bits) && !bdata->button->can_disable) {
            error = -EINVAL;
            goto out;
        }
    }
    // Holding the lock over the whole pass keeps two writers from mixing their lists. The list
    // replaces the former one: writing 30 after 28 leaves 30 disabled and 28 enabled again, and a
    // list without codes enables the whole type.
    mutex_lock(&ddata->disable_lock);
    for (int i = 0; i < ddata->pdata->nbuttons; i++) {
        gpio_button_data *bdata = &ddata->data[i];
        if (gpio_keys_type(bdata->button) != type)
            continue;
        if (test_bit(*bdata->code, bits))
            gpio_keys_disable_button(bdata);
        else
            gpio_keys_enable_button(bdata);
    }
    mutex_unlock(&ddata->disable_lock);
out:
    bitmap_free(bits);
    return error;
}

gpio_keys_drvdata *gpio_keys_of(device *dev) { return static_cast<gpio_keys_drvdata *>(dev_get_drvdata(dev)); }

ssize_t keys_show(device *dev, device_attribute *, char *buf)
{
    return gpio_keys_attr_show_helper(gpio_keys_of(dev), buf, INPUT_TYPE_KEY, false);
}
ssize_t switches_show(device *dev, device_attribute *, char *buf)
{
    return gpio_keys_attr_show_helper(gpio_keys_of(dev), buf, INPUT_TYPE_SWITCH, false);
}
ssize_t disabled_keys_show(device *dev, device_attribute *, char *buf)
{
    return gpio_keys_attr_show_helper(gpio_keys_of(dev), buf, INPUT_TYPE_KEY, true);
}
ssize_t disabled_switches_show(device *dev, device_attribute *, char *buf)
{
    return gpio_keys_attr_show_helper(gpio_keys_of(dev), buf, INPUT_TYPE_SWITCH, true);
}
ssize_t disabled_keys_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    ssize_t error = gpio_keys_attr_store_helper(gpio_keys_of(dev), buf, INPUT_TYPE_KEY);
    // A store returns the number of bytes it used, so the helper's 0 for success becomes count; a
    // plain 0 would tell the writer that nothing was taken.
    return error ? error : ssize_t(count);
}
ssize_t disabled_switches_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    ssize_t error = gpio_keys_attr_store_helper(gpio_keys_of(dev), buf, INPUT_TYPE_SWITCH);
    return error ? error : ssize_t(count);
}
DEVICE_ATTR_RO(keys);
DEVICE_ATTR_RO(switches);
DEVICE_ATTR_RW(disabled_keys);
DEVICE_ATTR_RW(disabled_switches);

sysfs_attribute *gpio_keys_attrs[] = {&dev_attr_keys.attr, &dev_attr_switches.attr, &dev_attr_disabled_keys.attr,
                                      &dev_attr_disabled_switches.attr, nullptr};
const attribute_group gpio_keys_group = {.attrs = gpio_keys_attrs};
const attribute_group *gpio_keys_groups[] = {&gpio_keys_group, nullptr};

// The line's state after the debounce: an absolute-axis button sends its value while active,
// others the state itself; then the end of the report.
void gpio_keys_gpio_report_event(gpio_button_data *bdata)
{
    const gpio_keys_button *button = bdata->button;
    input_dev *input = bdata->input;
    unsigned type = gpio_keys_type(button);
    // A timer callback may not sleep, so it uses the plain read; lines that need a sleeping access
    // were given the work item. Both calls return the logical state, with active-low already taken
    // into account, or a negative error.
    int state = bdata->debounce_use_hrtimer ? gpiod_get_value(bdata->gpiod) : gpiod_get_value_cansleep(bdata->gpiod);
    if (state < 0) {
        dev_err(input->dev.parent, "failed to get gpio state: %d\n", state);
        return;
    }
    // An inactive button sends no axis value, just the sync, so several buttons can each put their
    // own value on one axis.
    if (type == INPUT_TYPE_ABS) {
        if (state)
            input_event(input, type, button->code, button->value);
    } else {
        input_event(input, type, *bdata->code, state);
    }
    input_sync(input);
}

void gpio_keys_gpio_work_func(work_item *work)
{
    gpio_button_data *bdata = container_of(to_delayed_work(work), gpio_button_data, work);
    gpio_keys_gpio_report_event(bdata);
}

hrtimer_restart gpio_keys_debounce_timer(hrtimer *t)
{
    gpio_button_data *bdata = container_of(t, gpio_button_data, debounce_timer);
    gpio_keys_gpio_report_event(bdata);
    return HRTIMER_NORESTART;
}

// Apart from the wake-up press, an edge just pushes the read back, because hrtimer_start and
// mod_delayed_work both replace a pending expiry. With 5 ms and edges at 0, 2 and 4 ms the line is
// read once, at 9 ms.
irqreturn_t gpio_keys_gpio_isr(int, void *dev_id)
{
    auto *bdata = static_cast<gpio_button_data *>(dev_id);
    const gpio_keys_button *button = bdata->button;
    // A wake-up button pressed while the system sleeps reports the press at once.
    if (button->wakeup && bdata->suspended && (button->type == 0 || button->type == INPUT_TYPE_KEY))
        input_report_key(bdata->input, *bdata->code, 1);
    if (bdata->debounce_use_hrtimer)
        hrtimer_start(&bdata->debounce_timer, ms_to_ktime(bdata->software_debounce), HRTIMER_MODE_REL);
    else
        mod_delayed_work(system_wq, &bdata->work, msecs_to_jiffies(bdata->software_debounce));
    return IRQ_HANDLED;
}

// Shares the lock with gpio_keys_irq_isr, so the release can't slip between the handler's test of
// key_pressed and its restart of the timer.
hrtimer_restart gpio_keys_irq_timer(hrtimer *t)
{
    gpio_button_data *bdata = container_of(t, gpio_button_data, release_timer);
    unsigned long flags;
    spin_lock_irqsave(&bdata->lock, flags);
    if (bdata->key_pressed) {
        input_report_key(bdata->input, *bdata->code, 0);
        input_sync(bdata->input);
        bdata->key_pressed = false;
    }
    spin_unlock_irqrestore(&bdata->lock, flags);
    return HRTIMER_NORESTART;
}

// Makes a press and a release out of an interrupt that has no level. While the key counts as
// pressed, further interrupts send nothing but restart the timer: with a delay of 5 ms and
// interrupts at 0 and 3 ms, the key goes down at 0 and up at 8 ms.
irqreturn_t gpio_keys_irq_isr(int, void *dev_id)
{
    auto *bdata = static_cast<gpio_button_data *>(dev_id);
    input_dev *input = bdata->input;
    unsigned long flags;
    spin_lock_irqsave(&bdata->lock, flags);
    if (!bdata->key_pressed) {
        input_report_key(input, *bdata->code, 1);
        input_sync(input);
        // Without a delay both go out here, with a sync after each so that they form two reports.
        // key_pressed stays false and no timer is started.
        if (!bdata->release_delay) {
            input_report_key(input, *bdata->code, 0);
            input_sync(input);
            goto out;
        }
        bdata->key_pressed = true;
    }
    if (bdata->release_delay)
        hrtimer_start(&bdata->release_timer, ms_to_ktime(bdata->release_delay), HRTIMER_MODE_REL_HARD);
out:
    spin_unlock_irqrestore(&bdata->lock, flags);
    return IRQ_HANDLED;
}

// Fills record idx and requests its interrupt last, because the handler may run before the request
// has even returned. Errors need no unwinding here: GPIO, quiesce action and interrupt are managed
// and go when the probe fails.
int gpio_keys_setup_key(platform_device *pdev, input_dev *input, gpio_keys_drvdata *ddata,
                        const gpio_keys_button *button, int idx, fwnode_handle *child)
{
    const char *desc = button->desc ? button->desc : "gpio_keys";
    device *dev = &pdev->dev;
    gpio_button_data *bdata = &ddata->data[idx];
    irq_handler_t isr;
    unsigned long irqflags;
    int error;

    bdata->input = input;
    bdata->button = button;
    spin_lock_init(&bdata->lock);

    // A child node supplies its own GPIO; without a node the number in the platform data counts,
    // and a negative one leaves gpiod null, which makes the button interrupt-only.
    if (child) {
        bdata->gpiod = devm_fwnode_gpiod_get_index(dev, child, nullptr, 0, GPIOD_IN, desc);
        if (IS_ERR(bdata->gpiod)) {
            error = int(PTR_ERR(bdata->gpiod));
            if (error != -ENOENT)
                return dev_err_probe(dev, error, "failed to get gpio\n");
            // A button without a GPIO is interrupt-only.
            bdata->gpiod = nullptr;
        }
    } else if (button->gpio >= 0) {
        error = devm_gpio_request_one(dev, unsigned(button->gpio), GPIOF_IN, desc);
        if (error < 0) {
            dev_err(dev, "Failed to request GPIO %d, error %d\n", button->gpio, error);
            return error;
        }
        bdata->gpiod = gpio_to_desc(unsigned(button->gpio));
        if (!bdata->gpiod)
            return -EINVAL;
        // Reads return the logical state, so the descriptor has to carry the polarity given in the
        // platform data. The double negation turns both sides into 0 or 1 before they are
        // compared.
        if (!!button->active_low != !!gpiod_is_active_low(bdata->gpiod))
            gpiod_toggle_active_low(bdata->gpiod);
    }

    if (bdata->gpiod) {
        bool active_low = gpiod_is_active_low(bdata->gpiod);
        // The interval is in ms and the call takes microseconds, so 5 becomes 5000. If the
        // controller accepts it, software_debounce stays 0 from the zeroed allocation and no
        // second wait is added.
        if (button->debounce_interval) {
            // The controller may debounce; else the driver waits the interval itself.
            error = gpiod_set_debounce(bdata->gpiod, button->debounce_interval * 1000);
            if (error < 0)
                bdata->software_debounce = button->debounce_interval;
        }
        // A line read without sleeping is read from a high-resolution timer.
        bdata->debounce_use_hrtimer = !gpiod_cansleep(bdata->gpiod);
        if (button->irq) {
            bdata->irq = button->irq;
        } else {
            int irq = gpiod_to_irq(bdata->gpiod);
            if (irq < 0)
                return dev_err_probe(dev, irq, "Unable to get irq number for GPIO %d\n", button->gpio);
            bdata->irq = unsigned(irq);
        }
        INIT_DELAYED_WORK(&bdata->work, gpio_keys_gpio_work_func);
        hrtimer_setup(&bdata->debounce_timer, gpio_keys_debounce_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
        isr = gpio_keys_gpio_isr;
        irqflags = IRQ_TYPE_EDGE_BOTH;
        switch (button->wakeup_event_action) {
        case GPIO_KEYS_WAKEUP_ASSERTED:
            // An active-low line falls when the button is pressed, so its press is the falling
            // edge; an active-high line rises.
            bdata->wakeup_trigger_type = active_low ? IRQ_TYPE_EDGE_FALLING : IRQ_TYPE_EDGE_RISING;
            break;
        case GPIO_KEYS_WAKEUP_DEASSERTED:
            bdata->wakeup_trigger_type = active_low ? IRQ_TYPE_EDGE_RISING : IRQ_TYPE_EDGE_FALLING;
            break;
        default:
            // Both edges, as the interrupt is requested.
            break;
        }
    } else {
        if (button->irq) {
            bdata->irq = button->irq;
        } else {
            int irq = platform_get_irq_optional(pdev, unsigned(idx));
            if (irq < 0) {
                dev_err(dev, "Unable to determine IRQ# for button #%d", idx);
                return irq;
            }
            bdata->irq = unsigned(irq);
        }
        if (gpio_keys_type(button) != INPUT_TYPE_KEY) {
            dev_err(dev, "Only EV_KEY allowed for IRQ buttons.\n");
            return -EINVAL;
        }
        // Here the interval is the time from the last interrupt to the release, not a debounce.
        bdata->release_delay = button->debounce_interval;
        hrtimer_setup(&bdata->release_timer, gpio_keys_irq_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
        isr = gpio_keys_irq_isr;
        irqflags = 0;
    }

    bdata->code = &ddata->keymap[idx];
    *bdata->code = u16(button->code);
    // Must precede the registration of the input device, which takes over the announced codes. The
    // sysfs store checks its list against the same bits.
    input_set_capability(input, gpio_keys_type(button), *bdata->code);

    // Timers and work stop before the device's managed resources go.
    error = devm_add_action(dev, gpio_keys_quiesce_key, bdata);
    if (error) {
        dev_err(dev, "failed to register quiesce action, error: %d\n", error);
        return error;
    }
    // A button that can be disabled has its interrupt to itself.
    if (!button->can_disable)
        irqflags |= IRQF_SHARED;
    // Comes after the quiesce action because managed resources go in reverse order: the interrupt
    // is freed first and can't restart what the action then cancels.
    error = devm_request_any_context_irq(dev, bdata->irq, isr, irqflags, desc, bdata);
    // Success may be a positive number that tells the handler's context, so the test is for
    // negative values and the function returns its own 0 at the end.
    if (error < 0) {
        dev_err(dev, "Unable to claim irq %d; error %d\n", bdata->irq, error);
        return error;
    }
    if (bdata->wakeirq) {
        const char *wakedesc = devm_kasprintf(dev, GFP_KERNEL, "%s:wakeup", desc);
        if (!wakedesc)
            return -ENOMEM;
        error = devm_request_any_context_irq(dev, bdata->wakeirq, isr, irqflags | IRQF_NO_SUSPEND, wakedesc, bdata);
        if (error < 0) {
            dev_err(dev, "Unable to claim wakeirq %d; error %d\n", bdata->wakeirq, error);
            return error;
        }
        // Armed only at shutdown.
        disable_irq(bdata->wakeirq);
    }
    return 0;
}

void gpio_keys_report_state(gpio_keys_drvdata *ddata)
{
    for (int i = 0; i < ddata->pdata->nbuttons; i++) {
        gpio_button_data *bdata = &ddata->data[i];
        if (bdata->gpiod)
            gpio_keys_gpio_report_event(bdata);
    }
    input_sync(ddata->input);
}

// The lines may have changed while the device was closed, so their present state is reported at
// once; a switch already closed would otherwise stay unknown until it moves. Interrupt-only
// buttons have no state to read and are left out.
int gpio_keys_open(input_dev *input)
{
    auto *ddata = static_cast<gpio_keys_drvdata *>(dev_get_drvdata(&input->dev));
    const gpio_keys_platform_data *pdata = ddata->pdata;
    if (pdata->enable) {
        int error = pdata->enable(input->dev.parent);
        if (error)
            return error;
    }
    gpio_keys_report_state(ddata);
    return 0;
}

void gpio_keys_close(input_dev *input)
{
    auto *ddata = static_cast<gpio_keys_drvdata *>(dev_get_drvdata(&input->dev));
    const gpio_keys_platform_data *pdata = ddata->pdata;
    if (pdata->disable)
        pdata->disable(input->dev.parent);
}

// The description from the device tree: one button per child node.
gpio_keys_platform_data *gpio_keys_get_devtree_pdata(device *dev)
{
    unsigned nbuttons = device_get_child_node_count(dev);
    if (!nbuttons)
        return static_cast<gpio_keys_platform_data *>(ERR_PTR(-ENODEV));
    auto *pdata = static_cast<gpio_keys_platform_data *>(
        devm_kzalloc(dev, sizeof(gpio_keys_platform_data) + nbuttons * sizeof(gpio_keys_button), GFP_KERNEL));
    if (!pdata)
        return static_cast<gpio_keys_platform_data *>(ERR_PTR(-ENOMEM));
    // The button array starts right behind the header in the one allocation, so both are released
    // together.
    auto *button = reinterpret_cast<gpio_keys_button *>(pdata + 1);
    pdata->buttons = button;
    pdata->nbuttons = int(nbuttons);
    pdata->rep = device_property_read_bool(dev, "autorepeat");
    device_property_read_string(dev, "label", &pdata->name);

    for (fwnode_handle *child = device_get_next_child_node(dev, nullptr); child;
         child = device_get_next_child_node(dev, child), button++) {
        // Zeroed memory would name GPIO 0, a valid number. The line itself is looked up from the
        // child node during setup.
        button->gpio = -1;
        // The interrupt named irq is preferred, then the first one listed. A deferral ends the
        // parse so that the probe can be repeated later; other errors leave button->irq at 0, and
        // setup then looks for an interrupt itself.
        int irq = fwnode_irq_get_byname(child, "irq");
        if (irq < 0 && irq != -EPROBE_DEFER)
            irq = fwnode_irq_get(child, 0);
        if (irq == -EPROBE_DEFER) {
            fwnode_handle_put(child);
            return static_cast<gpio_keys_platform_data *>(ERR_PTR(irq));
        }
        if (irq > 0)
            button->irq = unsigned(irq);
        irq = fwnode_irq_get_byname(child, "wakeup");
        if (irq == -EPROBE_DEFER) {
            fwnode_handle_put(child);
            return static_cast<gpio_keys_platform_data *>(ERR_PTR(irq));
        }
        if (irq > 0)
            button->wakeirq = unsigned(irq);

        if (fwnode_property_read_u32(child, "vorel,code", &button->code)) {
            dev_err(dev, "Button without keycode\n");
            // device_get_next_child_node drops the reference to the node passed in, so a full loop
            // ends holding none, but an early return has to drop the current one.
            fwnode_handle_put(child);
            return static_cast<gpio_keys_platform_data *>(ERR_PTR(-EINVAL));
        }
        fwnode_property_read_string(child, "label", &button->desc);
        if (fwnode_property_read_u32(child, "vorel,input-type", &button->type))
            button->type = INPUT_TYPE_KEY;
        u32 value = 0;
        if (!fwnode_property_read_u32(child, "vorel,input-value", &value))
            button->value = int(value);
        button->wakeup = fwnode_property_read_bool(child, "wakeup-source") ||
                         fwnode_property_read_bool(child, "gpio-key,wakeup");
        fwnode_property_read_u32(child, "wakeup-event-action", &button->wakeup_event_action);
        button->can_disable = fwnode_property_read_bool(child, "vorel,can-disable");
        // The default stands in for a missing property; an explicit 0 is kept and means no wait.
        if (fwnode_property_read_u32(child, "debounce-interval", &button->debounce_interval))
            button->debounce_interval = GPIO_KEYS_DEFAULT_DEBOUNCE;
    }
    return pdata;
}

int gpio_keys_probe(platform_device *pdev)
{
    device *dev = &pdev->dev;
    const gpio_keys_platform_data *pdata = static_cast<const gpio_keys_platform_data *>(dev_get_platdata(dev));
    fwnode_handle *child = nullptr;
    bool wakeup = false;

    if (!pdata) {
        gpio_keys_platform_data *dt = gpio_keys_get_devtree_pdata(dev);
        if (IS_ERR(dt))
            return int(PTR_ERR(dt));
        pdata = dt;
    }
    // Zeroing gives the records their starting state: enabled, not pressed, not suspended and
    // without software debounce.
    auto *ddata = static_cast<gpio_keys_drvdata *>(
        devm_kzalloc(dev, sizeof(gpio_keys_drvdata) + size_t(pdata->nbuttons) * sizeof(gpio_button_data), GFP_KERNEL));
    if (!ddata) {
        dev_err(dev, "failed to allocate state\n");
        return -ENOMEM;
    }
    auto *keymap = static_cast<unsigned short *>(
        devm_kzalloc(dev, size_t(pdata->nbuttons) * sizeof(unsigned short), GFP_KERNEL));
    if (!keymap)
        return -ENOMEM;
    input_dev *input = devm_input_allocate_device(dev);
    if (!input) {
        dev_err(dev, "failed to allocate input device\n");
        return -ENOMEM;
    }
    ddata->pdata = pdata;
    ddata->input = input;
    ddata->keymap = keymap;
    mutex_init(&ddata->disable_lock);
    // Both pointers are needed before registration: open finds the data through the input device,
    // sysfs and shutdown through the platform device.
    platform_set_drvdata(pdev, ddata);
    dev_set_drvdata(&input->dev, ddata);

    input->name = pdata->name ? pdata->name : pdev->name;
    input->phys = "gpio-keys/input0";
    input->dev.parent = dev;
    input->open = gpio_keys_open;
    input->close = gpio_keys_close;
    input->id.bustype = 0x19;
    input->id.vendor = 0x0001;
    input->id.product = 0x0001;
    input->id.version = 0x0100;
    input->keycode = keymap;
    input->keycodesize = sizeof(keymap[0]);
    input->keycodemax = unsigned(pdata->nbuttons);
    if (pdata->rep)
        __set_bit(INPUT_TYPE_REPEAT, input->evbit);

    for (int i = 0; i < pdata->nbuttons; i++) {
        const gpio_keys_button *button = &pdata->buttons[i];
        // The child has to be the node that button i was parsed from. It is, because the parse
        // walked the same children in the same order and fails as a whole instead of skipping one.
        if (!dev_get_platdata(dev)) {
            child = device_get_next_child_node(dev, child);
            if (!child) {
                dev_err(dev, "missing child device node for entry %d\n", i);
                return -EINVAL;
            }
        }
        int error = gpio_keys_setup_key(pdev, input, ddata, button, i, child);
        if (error) {
            fwnode_handle_put(child);
            return error;
        }
        if (button->wakeup)
            wakeup = true;
    }
    fwnode_handle_put(child);

    // From here on the device can be opened, so records, codes and handlers have to be complete.
    int error = input_register_device(input);
    if (error) {
        dev_err(dev, "Unable to register input device, error: %d\n", error);
        return error;
    }
    device_init_wakeup(dev, wakeup);
    return 0;
}

int gpio_keys_button_enable_wakeup(gpio_button_data *bdata)
{
    device *dev = bdata->input->dev.parent;
    int error = enable_irq_wake(bdata->irq);
    if (error) {
        dev_err(dev, "failed to configure IRQ %d as wakeup source: %d\n", bdata->irq, error);
        return error;
    }
    // Narrowing to one edge keeps, for example, the release from waking the system when the press
    // is meant to. If that fails, the wake setting made above is taken back and the button is as
    // before.
    if (bdata->wakeup_trigger_type) {
        error = irq_set_irq_type(bdata->irq, bdata->wakeup_trigger_type);
        if (error) {
            dev_err(dev, "failed to set wakeup trigger %08x for IRQ %d: %d\n", bdata->wakeup_trigger_type, bdata->irq,
                    error);
            disable_irq_wake(bdata->irq);
            return error;
        }
    }
    if (bdata->wakeirq) {
        enable_irq(bdata->wakeirq);
        disable_irq(bdata->irq);
    }
    return 0;
}

void gpio_keys_button_disable_wakeup(gpio_button_data *bdata)
{
    device *dev = bdata->input->dev.parent;
    if (bdata->wakeirq) {
        enable_irq(bdata->irq);
        disable_irq(bdata->wakeirq);
    }
    if (bdata->wakeup_trigger_type) {
        // Normal operation needs both edges again, or either the press or the release would go
        // unseen.
        int error = irq_set_irq_type(bdata->irq, IRQ_TYPE_EDGE_BOTH);
        if (error)
            dev_warn(dev, "failed to restore interrupt trigger for IRQ %d: %d\n", bdata->irq, error);
    }
    int error = disable_irq_wake(bdata->irq);
    if (error)
        dev_warn(dev, "failed to disable IRQ %d as wake source: %d\n", bdata->irq, error);
}

int gpio_keys_enable_wakeup(gpio_keys_drvdata *ddata)
{
    int i;
    for (i = 0; i < ddata->pdata->nbuttons; i++) {
        gpio_button_data *bdata = &ddata->data[i];
        if (!bdata->button->wakeup)
            continue;
        int error = gpio_keys_button_enable_wakeup(bdata);
        if (error) {
            // The button that failed has undone its own steps, so the loop starts one below it: a
            // failure at index 2 disarms 1 and 0.
            while (i--) {
                bdata = &ddata->data[i];
                if (bdata->button->wakeup) {
                    gpio_keys_button_disable_wakeup(bdata);
                    bdata->suspended = false;
                }
            }
            return error;
        }
        bdata->suspended = true;
    }
    return 0;
}

void gpio_keys_shutdown(platform_device *pdev)
{
    device *dev = &pdev->dev;
    auto *ddata = static_cast<gpio_keys_drvdata *>(platform_get_drvdata(pdev));
    if (!ddata)
        return;
    // A device that may wake the system keeps its buttons armed and is not closed, since closing
    // could switch the hardware off through the board's disable hook.
    if (device_may_wakeup(dev)) {
        if (gpio_keys_enable_wakeup(ddata))
            dev_err(dev, "failed to shutdown\n");
        return;
    }
    input_dev *input = ddata->input;
    // The mutex keeps an open or close by a user from coming between the test and the call, so the
    // disable hook runs just for a device that is open.
    mutex_lock(&input->mutex_);
    if (input_device_enabled(input))
        gpio_keys_close(input);
    mutex_unlock(&input->mutex_);
}

const of_device_id gpio_keys_of_match[] = {
    {.compatible = "gpio-keys"},
    {},
};

platform_driver gpio_keys_device_driver = {
    .probe = gpio_keys_probe,
    .shutdown = gpio_keys_shutdown,
    .driver = {.name = "gpio-keys", .of_match_table = gpio_keys_of_match, .dev_groups = gpio_keys_groups},
};

} // namespace

int gpio_keys_init() { return platform_driver_register(&gpio_keys_device_driver); }
device_initcall(gpio_keys_init);

} // namespace vorel
