// LED triggers: named event sources registered in a global list, each driving the LEDs
// attached to it (one trigger per LED at a time, chosen through the LED's trigger attribute or
// its default trigger).  A trigger's LED list is read under RCU, so events may come from any
// context; attaching and detaching change it under the trigger's spin lock and wait for a grace
// period before the LED is touched.
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/kasprintf.h>
#include <vorel/kobject.h>
#include <vorel/leds.h>
#include <vorel/module.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <stdarg.h>

namespace vorel {

// An LED joins or leaves a trigger's led_cdevs list through led_trigger_set, which registration,
// unregistration, default selection and the sysfs write all use. Events walk that list and hand
// each LED to the brightness and blink functions of the LED core. Locks nest in one order: an
// LED's trigger_lock is taken inside triggers_list_lock or leds_list_lock where these are held,
// and the attribute's write takes led_access before them.
DECLARE_RWSEM(triggers_list_lock);
LIST_HEAD(trigger_list);

// LEDs and triggers of a private type see only each other.
static bool trigger_relevant(const led_device *led, const led_trigger *trig)
{
    return !trig->trigger_type || trig->trigger_type == led->trigger_type;
}

static void led_unlink(led_device *led, led_trigger *trig)
{
    spin_lock(&trig->leddev_list_lock);
    list_del_rcu(&led->trig_list);
    spin_unlock(&trig->leddev_list_lock);
}

// The caller holds the LED's trigger lock for writing.
int led_trigger_set(led_device *led, led_trigger *trig)
{
    if (!led->trigger && !trig)
        return 0;
    // A failed allocation leaves event null, which costs only the uevent; the change of trigger
    // goes ahead.
    char *event = kasprintf(GFP_KERNEL, "TRIGGER=%s", trig ? trig->name : "none");
    int ret = 0;

    if (led->trigger) {
        // After the unlink, the grace period outlasts any event still walking the list, so none of
        // them can queue work or start a blink behind the cancel and the blink stop that follow.
        // The attributes are removed before deactivate, so they are gone by the time the trigger
        // gives up its per-LED state. Both waits sleep, so the caller must be able to.
        led_unlink(led, led->trigger);
        synchronize_rcu();
        cancel_work_sync(&led->set_brightness_work);
        led_stop_software_blink(led);
        if (led->dev)
            device_remove_groups(led->dev, led->trigger->groups);
        if (led->trigger->deactivate)
            led->trigger->deactivate(led);
        led->trigger = nullptr;
        led->trigger_data = nullptr;
        led->activated = false;
        led->flags &= ~(1ul << LED_INIT_DEFAULT_TRIGGER);
        led_set_brightness(led, LED_OFF);
    }
    if (trig) {
        // The LED joins the list before activate runs, so an activate that itself calls
        // led_trigger_event reaches this LED too.
        spin_lock(&trig->leddev_list_lock);
        list_add_tail_rcu(&led->trig_list, &trig->led_cdevs);
        spin_unlock(&trig->leddev_list_lock);
        led->trigger = trig;
        synchronize_rcu();
        // Work queued before the attach is done before the trigger acts.
        flush_work(&led->set_brightness_work);
        if (trig->activate)
            ret = trig->activate(led);
        else
            led_set_brightness(led, trig->brightness);
        if (ret)
            goto err_activate;
        if (led->dev) {
            ret = device_add_groups(led->dev, trig->groups);
            if (ret) {
                dev_err(led->dev, "Failed to add trigger attributes\n");
                goto err_add_groups;
            }
        }
    }
    if (event && led->dev) {
        char *envp[] = {event, nullptr};
        if (kobject_uevent_env(&led->dev->kobj, KOBJ_CHANGE, envp))
            dev_err(led->dev, "%s: Error sending uevent\n", __func__);
    }
    kfree(event);
    return 0;

// Failures unwind in reverse. When adding the attributes fails, activate has succeeded and needs
// its deactivate; when activate itself fails, deactivate is not called. The LED ends up off with
// no trigger, and the previous one is not brought back.
err_add_groups:
    if (trig->deactivate)
        trig->deactivate(led);
err_activate:
    led_unlink(led, trig);
    synchronize_rcu();
    led->trigger = nullptr;
    led->trigger_data = nullptr;
    led_set_brightness(led, LED_OFF);
    kfree(event);
    return ret;
}

void led_trigger_remove(led_device *led)
{
    down_write(&led->trigger_lock);
    led_trigger_set(led, nullptr);
    up_write(&led->trigger_lock);
}

void led_trigger_set_default(led_device *led)
{
    if (!led->default_trigger)
        return;
    if (!strcmp(led->default_trigger, "none")) {
        led_trigger_remove(led);
        return;
    }
    bool found = false;
    // Unregistering takes this lock for writing, so the trigger that is found stays registered
    // until the LED is attached.
    down_read(&triggers_list_lock);
    down_write(&led->trigger_lock);
    for (led_trigger *trig : list_entries(&trigger_list, &led_trigger::next_trig)) {
        if (!strcmp(led->default_trigger, trig->name) && trigger_relevant(led, trig)) {
            if (!led_trigger_set(led, trig))
                led->flags |= 1ul << LED_INIT_DEFAULT_TRIGGER;
            found = true;
            break;
        }
    }
    up_write(&led->trigger_lock);
    up_read(&triggers_list_lock);
    // Its module, when there is one, registers it and attaches the LED then.
    if (!found)
        request_module_nowait("ledtrig:%s", led->default_trigger);
}

int led_trigger_register(led_trigger *trig)
{
    // The trigger's own lock and list must be ready before it appears on trigger_list, as LEDs can
    // attach from then on.
    spin_lock_init(&trig->leddev_list_lock);
    INIT_LIST_HEAD(&trig->led_cdevs);
    down_write(&triggers_list_lock);
    for (led_trigger *other : list_entries(&trigger_list, &led_trigger::next_trig)) {
        // A name may repeat only between two different private types, since no LED sees both.
        // Types A and B may each have a "link", but an untyped "link" conflicts with either.
        if (!strcmp(other->name, trig->name) &&
            (trig->trigger_type == other->trigger_type || !trig->trigger_type || !other->trigger_type)) {
            up_write(&triggers_list_lock);
            return -EEXIST;
        }
    }
    list_add_tail(&trig->next_trig, &trigger_list);
    // The lock is dropped before the LEDs are visited. An LED may pick up the new trigger by
    // itself in that gap, and the !led->trigger test below then passes over it.
    up_write(&triggers_list_lock);

    // LEDs waiting for this trigger as their default get it now.
    down_read(&leds_list_lock);
    for (led_device *led : list_entries(&leds_list, &led_device::node)) {
        down_write(&led->trigger_lock);
        if (!led->trigger && led->default_trigger && !strcmp(led->default_trigger, trig->name) &&
            trigger_relevant(led, trig)) {
            if (!led_trigger_set(led, trig))
                led->flags |= 1ul << LED_INIT_DEFAULT_TRIGGER;
        }
        up_write(&led->trigger_lock);
    }
    up_read(&leds_list_lock);
    return 0;
}

void led_trigger_unregister(led_trigger *trig)
{
    // Never registered, or unregistered already.
    if (!trig->next_trig.next || list_empty(&trig->next_trig))
        return;
    // The trigger leaves the list first, so no LED can newly choose it while the loop below
    // detaches those that have it. list_del_init leaves the node empty, which the test above
    // recognizes on a second call.
    down_write(&triggers_list_lock);
    list_del_init(&trig->next_trig);
    up_write(&triggers_list_lock);

    down_read(&leds_list_lock);
    for (led_device *led : list_entries(&leds_list, &led_device::node)) {
        down_write(&led->trigger_lock);
        if (led->trigger == trig)
            led_trigger_set(led, nullptr);
        up_write(&led->trigger_lock);
    }
    up_read(&leds_list_lock);
}

static void devm_led_trigger_release(device *, void *res) { led_trigger_unregister(*static_cast<led_trigger **>(res)); }

int devm_led_trigger_register(device *dev, led_trigger *trig)
{
    // The record is allocated before registering, so running out of memory leaves nothing to undo.
    // devres_free drops it without calling the release function, so a trigger that failed to
    // register is not unregistered.
    auto **dr = static_cast<led_trigger **>(devres_alloc(devm_led_trigger_release, sizeof(led_trigger *), GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    *dr = trig;
    int rc = led_trigger_register(trig);
    if (rc)
        devres_free(dr);
    else
        devres_add(dev, dr);
    return rc;
}

void led_trigger_register_simple(const char *name, led_trigger **tp)
{
    // The outcome shows only in *tp, which is null on failure; the event functions and
    // led_trigger_unregister_simple accept that null. The name is kept by pointer, so it must
    // outlive the trigger.
    auto *trig = static_cast<led_trigger *>(kzalloc(sizeof(led_trigger), GFP_KERNEL));
    if (trig) {
        trig->name = name;
        int err = led_trigger_register(trig);
        if (err < 0) {
            kfree(trig);
            trig = nullptr;
            pr_warn("LED trigger %s failed to register (%d)\n", name, err);
        }
    } else {
        pr_warn("LED trigger %s failed to register (no memory)\n", name);
    }
    *tp = trig;
}

void led_trigger_unregister_simple(led_trigger *trig)
{
    if (trig)
        led_trigger_unregister(trig);
    kfree(trig);
}

// ---- events ------------------------------------------------------------------------------------

void led_trigger_event(led_trigger *trig, unsigned int brightness)
{
    if (!trig)
        return;
    // The level is remembered, so an LED attached later to a trigger without an activate operation
    // starts at it.
    trig->brightness = brightness;
    rcu_read_lock();
    for (led_device *led : list_entries_rcu(&trig->led_cdevs, &led_device::trig_list))
        led_set_brightness(led, brightness);
    rcu_read_unlock();
}

void led_mc_trigger_event(led_trigger *trig, unsigned int *intensity_value, unsigned int num_colors,
                          unsigned int brightness)
{
    if (!trig)
        return;
    // Unlike led_trigger_event, this leaves trig->brightness unchanged and passes over LEDs that
    // are not multi-color.
    rcu_read_lock();
    for (led_device *led : list_entries_rcu(&trig->led_cdevs, &led_device::trig_list))
        if (led->flags & (1ul << LED_MULTI_COLOR))
            led_mc_set_brightness(led, intensity_value, num_colors, brightness);
    rcu_read_unlock();
}

static void led_trigger_blink_setup(led_trigger *trig, unsigned long delay_on, unsigned long delay_off, bool oneshot,
                                    int invert)
{
    if (!trig)
        return;
    rcu_read_lock();
    for (led_device *led : list_entries_rcu(&trig->led_cdevs, &led_device::trig_list)) {
        // The one-shot call gets pointers to delays shared by the whole walk. If both are zero,
        // the first LED set up writes 500 into them, and later LEDs get the values they would have
        // chosen themselves.
        if (oneshot)
            led_blink_set_oneshot(led, &delay_on, &delay_off, invert);
        else
            led_blink_set_nosleep(led, delay_on, delay_off);
    }
    rcu_read_unlock();
}

void led_trigger_blink(led_trigger *trig, unsigned long delay_on, unsigned long delay_off)
{
    led_trigger_blink_setup(trig, delay_on, delay_off, false, 0);
}

void led_trigger_blink_oneshot(led_trigger *trig, unsigned long delay_on, unsigned long delay_off, int invert)
{
    led_trigger_blink_setup(trig, delay_on, delay_off, true, invert);
}

// ---- the trigger attribute ---------------------------------------------------------------------

int led_trigger_snprintf(char *buf, ssize_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // Without a buffer, vsnprintf gives the full length the text needs; with one, vscnprintf gives
    // what was really written. led_trigger_format can add up either as its position.
    int i = size <= 0 ? vsnprintf(nullptr, 0, fmt, args) : vscnprintf(buf, size_t(size), fmt, args);
    va_end(args);
    return i;
}

// "none" (bracketed when nothing is attached), " default" when the LED has a default trigger,
// then every relevant trigger, the attached one bracketed.  With no buffer, only measures.
static int led_trigger_format(char *buf, size_t size, led_device *led)
{
    auto at = [&](int len) { return buf ? buf + len : nullptr; };
    auto left = [&](int len) { return buf ? ssize_t(size) - len : 0; };
    // With "timer" attached, "heartbeat" also registered and a default trigger set, the text reads
    // "none default [timer] heartbeat" and a newline.
    int len = led_trigger_snprintf(buf, buf ? ssize_t(size) : 0, "%s", led->trigger ? "none" : "[none]");
    if (led->default_trigger)
        len += led_trigger_snprintf(at(len), left(len), " default");
    for (led_trigger *trig : list_entries(&trigger_list, &led_trigger::next_trig)) {
        if (!trigger_relevant(led, trig))
            continue;
        bool hit = led->trigger && !strcmp(led->trigger->name, trig->name);
        len += led_trigger_snprintf(at(len), left(len), " %s%s%s", hit ? "[" : "", trig->name, hit ? "]" : "");
    }
    len += led_trigger_snprintf(at(len), left(len), "\n");
    return len;
}

ssize_t led_trigger_read(struct file *, kobject *kobj, const sysfs_bin_attribute *, char *buf, loff_t pos,
                         size_t count)
{
    auto *led = static_cast<led_device *>(dev_get_drvdata(kobj_to_dev(kobj)));
    // Both locks are held from the measuring pass to the writing pass, so neither the trigger list
    // nor the attached trigger can change and the measured length still fits. The extra byte is
    // for the terminator.
    down_read(&triggers_list_lock);
    down_read(&led->trigger_lock);
    int len = led_trigger_format(nullptr, 0, led);
    char *data = static_cast<char *>(kvmalloc(size_t(len) + 1, GFP_KERNEL));
    if (!data) {
        up_read(&led->trigger_lock);
        up_read(&triggers_list_lock);
        return -ENOMEM;
    }
    len = led_trigger_format(data, size_t(len) + 1, led);
    up_read(&led->trigger_lock);
    up_read(&triggers_list_lock);
    // The whole text is built anew for each read and only the part at pos is copied out, so a list
    // longer than count is read in pieces.
    ssize_t n = memory_read_from_buffer(buf, count, &pos, data, size_t(len));
    kvfree(data);
    return n;
}

ssize_t led_trigger_write(struct file *, kobject *kobj, const sysfs_bin_attribute *, char *buf, loff_t,
                          size_t count)
{
    auto *led = static_cast<led_device *>(dev_get_drvdata(kobj_to_dev(kobj)));
    // The written bytes are not a string of their own.
    char *name = kmemdup_nul(buf, count, GFP_KERNEL);
    if (!name)
        return -ENOMEM;
    ssize_t ret = ssize_t(count);
    mutex_lock(&led->led_access);
    // sysfs_streq ignores a trailing newline, so a name written with echo matches. "none" and
    // "default" are tested before the list, so a trigger with either name could not be chosen
    // here.
    if (led_sysfs_is_disabled(led)) {
        ret = -EBUSY;
    } else if (sysfs_streq(name, "none")) {
        led_trigger_remove(led);
    } else if (sysfs_streq(name, "default")) {
        led_trigger_set_default(led);
    } else {
        // -EINVAL stands unless a relevant trigger has this name; then the result is the attach
        // error, or the full count on success.
        ret = -EINVAL;
        down_read(&triggers_list_lock);
        for (led_trigger *trig : list_entries(&trigger_list, &led_trigger::next_trig)) {
            if (sysfs_streq(name, trig->name) && trigger_relevant(led, trig)) {
                down_write(&led->trigger_lock);
                int err = led_trigger_set(led, trig);
                up_write(&led->trigger_lock);
                ret = err ? err : ssize_t(count);
                break;
            }
        }
        up_read(&triggers_list_lock);
    }
    mutex_unlock(&led->led_access);
    kfree(name);
    return ret;
}

} // namespace vorel
