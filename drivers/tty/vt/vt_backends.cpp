// Console back ends: the registry of up to 16 back ends, binding a back end to a range of
// consoles (moving their contents over), unbinding and unregistering, and the "vtcon%i" devices
// of the class "vtconsole" with their "bind" and "name" attributes.
#include <vorel/console.h>
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/kernel.h>
#include <vorel/kstrtox.h>
#include <vorel/printk.h>
#include <vorel/sysfs.h>
#include <vorel/vt.h>
#include <vorel/workqueue.h>

#include "vt_internal.h"

namespace vorel {

// Tracks which back end draws which console, using backend_table for the registered back ends and
// switch_map for the switch in charge of each console. Registration starts a back end and fills a
// slot; do_bind_con_driver then points a range of switch_map at it and moves over the consoles
// already set up. Unbinding clears the range and hands it to another registered back end through
// that same function. Unregistering has two stages: the slot becomes a zombie at once, and a work
// item later destroys its device and empties it. The sysfs handlers take the console lock around
// the table and map.
constinit con_backend backend_table[MAX_NR_CON_DRIVER] = {};

static const device_class vtconsole_class = {
    .name = "vtconsole",
    .class_groups = nullptr,
    .dev_groups = nullptr,
    .dev_uevent = nullptr,
    .devnode = nullptr,
};
// Set once the class is registered. Back ends that register earlier get no device then;
// vtconsole_class_init creates theirs afterwards.
static constinit bool vtconsole_class_ready = false;

bool con_is_bound(const console_switch *sw)
{
    for (auto *s : switch_map)
        if (s == sw)
            return true;
    return false;
}

static con_backend *find_backend(const console_switch *sw)
{
    for (auto &b : backend_table)
        if (b.con == sw)
            return &b;
    return nullptr;
}

void vt_backends_boot(const console_switch *sw, const char *desc)
{
    // Takes the first free slot. The flags leave out BACKEND_MODULE, which is what makes vt_bind
    // treat this entry as the fallback and makes do_unbind_con_driver refuse to unbind it.
    for (unsigned i = 0; i < MAX_NR_CON_DRIVER; i++) {
        con_backend *b = &backend_table[i];
        if (b->con)
            continue;
        b->con = sw;
        b->desc = desc;
        b->node = i;
        b->flags = BACKEND_STARTED;
        b->first = 0;
        b->last = int(MAX_CONSOLES) - 1;
        return;
    }
}

int do_bind_con_driver(const console_switch *csw, int first, int last, bool deflt)
{
    con_backend *con_back = find_backend(csw);
    if (!con_back)
        return -ENODEV;
    // A back end loses BACKEND_STARTED when its last console is unbound, so it has to be started
    // again before it draws anything.
    if (!(con_back->flags & BACKEND_STARTED)) {
        csw->con_startup();
        con_back->flags |= BACKEND_STARTED;
    }
    if (deflt)
        default_switch = csw;
    // The request is clamped to the range given at registration: asking for 0 to 62 on a back end
    // registered for 0 to 7 binds 0 to 7, and a range wholly outside it leaves first above last,
    // so the loop does nothing.
    first = max(first, con_back->first);
    last = min(last, con_back->last);
    vc_data *changed = nullptr;
    for (int i = first; i <= last; i++) {
        // The map is set even for a console that is not allocated or has no switch yet; the steps
        // below are for consoles that already have one.
        switch_map[i] = csw;
        vc_data *vc = vc_cons[i].d;
        if (!vc || !vc->sw)
            continue;
        changed = vc;
        // A visible console's text may live in the old back end's memory, so it is saved before
        // con_deinit gives that up.
        if (con_is_visible(vc))
            save_screen(vc);
        bool old_was_color = vc->has_color;
        // vc->sw is still the old back end here. It is shut down first, then origin is pointed at
        // the console's own cells so that visual_init and set_origin start from memory that does
        // not belong to the old back end.
        vc->sw->con_deinit(vc);
        vc->origin = vc->cells;
        visual_init(vc, unsigned(i), false);
        set_origin(vc);
        update_attr(vc);
        // Cell attributes are encoded differently for colour and mono, so those already in the
        // buffer are rewritten when the capability changes.
        if (old_was_color != vc->has_color)
            clear_buffer_attributes(vc);
    }
    pr_info("Console: switching ");
    if (!deflt)
        pr_cont("consoles %d-%d ", first + 1, last + 1);
    if (changed) {
        pr_cont("to %s %s %dx%d\n", changed->has_color ? "colour" : "mono", con_back->desc, int(changed->cols),
                int(changed->rows));
        vc_data *fg = vc_cons[foreground_console].d;
        // The redraw is needed only if the foreground console was inside the range that moved.
        if (fg && int(fg->num) >= first && int(fg->num) <= last)
            update_screen(fg);
    } else {
        pr_cont("to %s\n", con_back->desc);
    }
    return 0;
}

static ssize_t show_bind(device *dev, device_attribute *, char *buf)
{
    auto *b = static_cast<con_backend *>(dev_get_drvdata(dev));
    console_lock();
    int bound = b->con && con_is_bound(b->con);
    console_unlock();
    return sysfs_emit(buf, "%i\n", bound);
}

static ssize_t show_name(device *dev, device_attribute *, char *buf)
{
    auto *b = static_cast<con_backend *>(dev_get_drvdata(dev));
    return sysfs_emit(buf, "%s %s\n", (b->flags & BACKEND_MODULE) ? "(M)" : "(S)", b->desc ? b->desc : "");
}

// The first run of consecutive consoles within con's range that sw draws.
static bool next_run(const con_backend *con, const console_switch *sw, int *first, int *last)
{
    *first = *last = -1;
    // With sw on consoles 1, 2 and 4 of a range 0 to 5, this yields 1 and 2 and stops at 3;
    // console 4 is found by a later call, once the caller has rebound the first run.
    for (int i = con->first; i <= con->last; i++) {
        if (switch_map[i] == sw) {
            if (*first < 0)
                *first = i;
            *last = i;
        } else if (*first >= 0) {
            break;
        }
    }
    return *first >= 0;
}

static int vt_bind(con_backend *con)
{
    const console_switch *csw = con->con, *defcsw = nullptr;
    if (!(con->flags & BACKEND_MODULE))
        return 0;
    for (auto &b : backend_table)
        if (b.con && !(b.flags & BACKEND_MODULE)) {
            defcsw = b.con;
            break;
        }
    if (!defcsw)
        return 0;
    int first, last;
    // Each pass rebinds the run it found, so those entries no longer match defcsw and the loop
    // ends. The back end becomes the default only when a single run covers all consoles.
    while (next_run(con, defcsw, &first, &last))
        do_bind_con_driver(csw, first, last, first == 0 && last == int(MAX_CONSOLES) - 1);
    return 0;
}

static int vt_unbind(con_backend *con)
{
    const console_switch *csw = con->con;
    if (!(con->flags & BACKEND_MODULE))
        return 0;
    int first, last;
    while (next_run(con, csw, &first, &last)) {
        int ret = do_unbind_con_driver(csw, first, last, first == 0 && last == int(MAX_CONSOLES) - 1);
        if (ret)
            return ret;
    }
    return 0;
}

static ssize_t store_bind(device *dev, device_attribute *, const char *buf, size_t count)
{
    auto *b = static_cast<con_backend *>(dev_get_drvdata(dev));
    unsigned long bind;
    int err = kstrtoul(buf, 0, &bind);
    if (err)
        return err;
    console_lock();
    if (bind)
        err = vt_bind(b);
    else
        err = vt_unbind(b);
    console_unlock();
    return err ? err : ssize_t(count);
}

static device_attribute dev_attr_bind = {{"bind", 0644}, show_bind, store_bind};
static device_attribute dev_attr_name = {{"name", 0444}, show_name, nullptr};
static sysfs_attribute *con_dev_attrs[] = {&dev_attr_bind.attr, &dev_attr_name.attr, nullptr};
static const attribute_group con_dev_group = {.name = nullptr, .attrs = con_dev_attrs};
static const attribute_group *con_dev_groups[] = {&con_dev_group, nullptr};

static void vtconsole_init_device(con_backend *con)
{
    // Not an error: the slot stays usable without a device, and its dev field stays null so that
    // the class initialisation can find it.
    if (!vtconsole_class_ready)
        return;
    device *d = device_create_with_groups(&vtconsole_class, nullptr, MKDEV(0, con->node), con, con_dev_groups,
                                          "vtcon%i", int(con->node));
    if (IS_ERR(d)) {
        pr_warn("Unable to create device for %s; errno = %ld\n", con->desc ? con->desc : "", PTR_ERR(d));
        con->dev = nullptr;
        return;
    }
    con->dev = d;
    con->flags |= BACKEND_ATTR;
}

static int do_register_con_driver(const console_switch *csw, int first, int last)
{
    if (find_backend(csw))
        return -EBUSY;
    // A null description means the back end could not start, and nothing has been entered in the
    // table yet.
    const char *desc = csw->con_startup();
    if (!desc)
        return -ENODEV;
    for (unsigned i = 0; i < MAX_NR_CON_DRIVER; i++) {
        con_backend *b = &backend_table[i];
        // A zombie slot has a null con but still owns a device numbered after it, so it cannot be
        // reused until the work item has cleared it.
        if (b->con || (b->flags & BACKEND_ZOMBIE))
            continue;
        b->con = csw;
        b->desc = desc;
        b->node = i;
        b->flags = BACKEND_MODULE | BACKEND_STARTED;
        b->first = first;
        b->last = last;
        vtconsole_init_device(b);
        return 0;
    }
    return -EINVAL;
}

int do_take_over_console(const console_switch *csw, int first, int last, bool deflt)
{
    int err = do_register_con_driver(csw, first, last);
    // An already registered back end may merely have been unbound, so it is bound again and the
    // call counts as a success.
    if (err == -EBUSY)
        err = 0;
    if (!err)
        do_bind_con_driver(csw, first, last, deflt);
    return err;
}

int do_unbind_con_driver(const console_switch *csw, int first, int last, bool deflt)
{
    con_backend *con_back = find_backend(csw);
    if (!con_back || !(con_back->flags & BACKEND_MODULE))
        return -ENODEV;
    const console_switch *defcsw = nullptr;
    // Without another back end to take the consoles over, unbinding is refused before anything has
    // changed.
    for (auto &b : backend_table)
        if (b.con && b.con != csw) {
            defcsw = b.con;
            break;
        }
    if (!defcsw)
        return -ENODEV;
    if (!con_is_bound(csw))
        return 0;
    first = max(first, con_back->first);
    last = min(last, con_back->last);
    for (int i = first; i <= last; i++)
        if (switch_map[i] == csw)
            switch_map[i] = nullptr;
    if (!con_is_bound(defcsw)) {
        // Starting the fallback may change default_switch, so the value is kept across the call
        // and put back.
        const console_switch *defconsw = default_switch;
        defcsw->con_startup();
        default_switch = defconsw;
        if (con_backend *d = find_backend(defcsw))
            d->flags |= BACKEND_STARTED;
    }
    if (!con_is_bound(csw))
        con_back->flags &= ~BACKEND_STARTED;
    do_bind_con_driver(defcsw, first, last, deflt);
    return 0;
}

static void con_driver_unregister_callback(work_item *);
static constinit DECLARE_WORK(con_driver_unregister_work, con_driver_unregister_callback);

static void con_driver_unregister_callback(work_item *)
{
    console_lock();
    for (auto &b : backend_table) {
        if (!(b.flags & BACKEND_ZOMBIE))
            continue;
        // Destroying the device waits for running attribute handlers, and show_bind and store_bind
        // take the console lock, so holding it here could deadlock. The zombie flag keeps the slot
        // reserved meanwhile.
        console_unlock();
        if (b.dev)
            device_destroy(&vtconsole_class, MKDEV(0, b.node));
        console_lock();
        WARN_ON_ONCE(b.con);
        b.desc = nullptr;
        b.dev = nullptr;
        b.node = 0;
        b.flags = 0;
        b.first = b.last = 0;
    }
    console_unlock();
}

int do_unregister_con_driver(const console_switch *csw)
{
    if (con_is_bound(csw))
        return -EBUSY;
    if (csw == default_switch)
        return -EINVAL;
    con_backend *b = find_backend(csw);
    if (!b)
        return -ENODEV;
    // Clearing con hides the slot from find_backend at once, while dev and node stay for the work
    // item, which needs them to destroy the device.
    b->con = nullptr;
    b->flags = BACKEND_ZOMBIE;
    schedule_work(&con_driver_unregister_work);
    return 0;
}

void give_up_console(const console_switch *csw)
{
    console_lock();
    do_unregister_con_driver(csw);
    console_unlock();
}

int vtconsole_class_init()
{
    int err = class_register(&vtconsole_class);
    if (err) {
        pr_warn("Unable to create vt console class; errno = %d\n", err);
        return 0;
    }
    vtconsole_class_ready = true;
    // Catches up on back ends that registered before the class existed.
    for (auto &b : backend_table)
        if (b.con && !b.dev)
            vtconsole_init_device(&b);
    return 0;
}
postcore_initcall(vtconsole_class_init);

} // namespace vorel
