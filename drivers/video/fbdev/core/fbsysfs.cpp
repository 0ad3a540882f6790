// The class device "fbN" of a registered framebuffer in the class "graphics" and its
// attributes: the mode, mode list, depth, virtual size, panning, blanking, rotation and
// suspend state.
#include <vorel/blkdev.h>
#include <vorel/console.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fb.h>
#include <vorel/kstrtox.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

namespace vorel {

namespace {

// Turns text read from and written to a framebuffer's device files into calls on the framebuffer
// core. A store that changes the mode copies info->var, alters the copy and passes it to activate,
// so a rejected value leaves the current settings in place. Where both locks are needed the
// console lock comes first and info->lock second, and new code must keep that order. The attribute
// table is attached when fb_device_create makes the device, whose driver data leads each handler
// back to its fb_info.
constexpr size_t PAGE_TEXT = 4096;

fb_info *fb_of(device *dev) { return static_cast<fb_info *>(dev_get_drvdata(dev)); }

// Applies a changed var: forced, under the console lock and the framebuffer's lock.
int activate(fb_info *info, fb_var_screeninfo *var)
{
    // The force flag gets past the shortcut in fb_set_var that returns early when nothing in var
    // has changed.
    var->activate |= FB_ACTIVATE_FORCE;
    console_lock();
    mutex_lock(&info->lock);
    int err = fb_set_var(info, var);
    if (!err)
        fbcon_update_vcs(info, var->activate & FB_ACTIVATE_ALL);
    mutex_unlock(&info->lock);
    console_unlock();
    return err;
}

// Writes text such as "U:1024x768p-60". The tests run in rising priority, so a mode that is both
// detailed and standard gets S, and one that is both interlaced and double scanned gets d. The
// return value is the length snprintf wanted, which can exceed what fitted.
int mode_string(char *buf, unsigned offset, const fb_videomode *mode)
{
    char m = 'U', v = 'p';
    if (mode->flag & FB_MODE_IS_DETAILED)
        m = 'D';
    if (mode->flag & FB_MODE_IS_VESA)
        m = 'V';
    if (mode->flag & FB_MODE_IS_STANDARD)
        m = 'S';
    if (mode->vmode & FB_VMODE_INTERLACED)
        v = 'i';
    if (mode->vmode & FB_VMODE_DOUBLE)
        v = 'd';
    return snprintf(&buf[offset], PAGE_TEXT - offset, "%c:%dx%d%c-%d\n", m, mode->xres, mode->yres, v,
                    mode->refresh);
}

// Selects a mode only by the exact text that show_modes prints for it; a mode that is not in the
// list cannot be set this way.
ssize_t store_mode(device *device, device_attribute *, const char *buf, size_t count)
{
    fb_info *fb_info = fb_of(device);
    char mstr[100];
    for (fb_modelist *modelist : list_entries(&fb_info->modelist, &fb_modelist::list)) {
        fb_videomode *mode = &modelist->mode;
        int i = mode_string(mstr, 0, mode);
        // Comparing over the longer of the two lengths demands a full match. "U:1024x768p-60" with
        // its newline is 15 characters, so the shorter "U:1024x768p-6" does not match as a prefix.
        size_t n = size_t(i) > count ? size_t(i) : count;
        if (size_t(i) >= sizeof mstr)
            continue;
        if (!strncmp(mstr, buf, n)) {
            fb_var_screeninfo var = fb_info->var;
            fb_videomode_to_var(&var, mode);
            int err = activate(fb_info, &var);
            if (err)
                return err;
            // This points into the mode list, so whoever frees the list entries must clear it, as
            // store_modes does.
            fb_info->mode = mode;
            return ssize_t(count);
        }
    }
    return -EINVAL;
}

// Reads as empty until a mode has been chosen from the list.
ssize_t show_mode(device *device, device_attribute *, char *buf)
{
    fb_info *fb_info = fb_of(device);
    if (!fb_info->mode)
        return 0;
    return mode_string(buf, 0, fb_info->mode);
}

// Takes an array of binary fb_videomode records, not text, and replaces the whole mode list with
// it. A size that is not a whole number of records is refused.
ssize_t store_modes(device *device, device_attribute *, const char *buf, size_t count)
{
    fb_info *fb_info = fb_of(device);
    if (count % sizeof(fb_videomode))
        return -EINVAL;
    int i = int(count / sizeof(fb_videomode));
    list_head old_list;
    console_lock();
    mutex_lock(&fb_info->lock);
    // The old entries are parked on a local head, so they can be put back unchanged if the new
    // list turns out to be unusable.
    list_replace_init(&fb_info->modelist, &old_list);
    fb_videomode_to_modelist(reinterpret_cast<const fb_videomode *>(buf), i, &fb_info->modelist);
    // Nonzero means that no usable list came out of the new records: the driver rejected them all,
    // or the current mode could not be added.
    if (fb_new_modelist(fb_info)) {
        fb_destroy_modelist(&fb_info->modelist);
        list_replace(&old_list, &fb_info->modelist);
    } else {
        // The console and fb_info->mode may still point at old entries, so both are dealt with
        // before those entries are freed.
        fbcon_delete_modelist(&old_list);
        fb_info->mode = nullptr;
        fb_destroy_modelist(&old_list);
    }
    mutex_unlock(&fb_info->lock);
    console_unlock();
    return 0;
}

ssize_t show_modes(device *device, device_attribute *, char *buf)
{
    fb_info *fb_info = fb_of(device);
    unsigned i = 0;
    for (fb_modelist *modelist : list_entries(&fb_info->modelist, &fb_modelist::list)) {
        if (i >= PAGE_TEXT - 1)
            break;
        int n = mode_string(buf, i, &modelist->mode);
        // snprintf reports the full length even when it had to cut the text, so i is held at 4095;
        // otherwise the next offset could lie beyond the page.
        i = i + unsigned(n) < PAGE_TEXT - 1 ? i + unsigned(n) : unsigned(PAGE_TEXT - 1);
    }
    return i;
}

ssize_t store_bpp(device *device, device_attribute *, const char *buf, size_t count)
{
    fb_info *fb_info = fb_of(device);
    fb_var_screeninfo var = fb_info->var;
    // Base 0 accepts decimal, octal and 0x forms. Text without a number reads as 0, and it is then
    // up to the driver's check to accept or refuse that.
    var.bits_per_pixel = u32(simple_strtoul(buf, nullptr, 0));
    int err = activate(fb_info, &var);
    return err ? err : ssize_t(count);
}

ssize_t show_bpp(device *device, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", fb_of(device)->var.bits_per_pixel);
}

ssize_t store_rotate(device *device, device_attribute *, const char *buf, size_t count)
{
    fb_info *fb_info = fb_of(device);
    fb_var_screeninfo var = fb_info->var;
    var.rotate = u32(simple_strtoul(buf, nullptr, 0));
    // The whole mode is set again, so the driver's check sees the new rotation together with the
    // current resolution and depth.
    int err = activate(fb_info, &var);
    return err ? err : ssize_t(count);
}

ssize_t show_rotate(device *device, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", fb_of(device)->var.rotate);
}

// Two numbers separated by one character; -EINVAL when the text ends before the second.
int two_numbers(const char *buf, size_t count, u32 *a, u32 *b)
{
    char *last = nullptr;
    *a = u32(simple_strtoul(buf, &last, 0));
    // Steps over the separator, whatever character it is. "1024,768" with a newline has count 9
    // and last becomes 5, so the second number is read; "1024" with a newline has count 5 and is
    // refused.
    last++;
    if (size_t(last - buf) >= count)
        return -EINVAL;
    *b = u32(simple_strtoul(last, &last, 0));
    return 0;
}

ssize_t store_virtual(device *device, device_attribute *, const char *buf, size_t count)
{
    fb_info *fb_info = fb_of(device);
    fb_var_screeninfo var = fb_info->var;
    if (two_numbers(buf, count, &var.xres_virtual, &var.yres_virtual))
        return -EINVAL;
    // The visible size stays as it was; fb_set_var refuses the request if the virtual size is
    // still smaller after the driver's check.
    int err = activate(fb_info, &var);
    return err ? err : ssize_t(count);
}

ssize_t show_virtual(device *device, device_attribute *, char *buf)
{
    fb_info *fb_info = fb_of(device);
    return sysfs_emit(buf, "%d,%d\n", fb_info->var.xres_virtual, fb_info->var.yres_virtual);
}

ssize_t show_stride(device *device, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", fb_of(device)->fix.line_length);
}

ssize_t store_blank(device *device, device_attribute *, const char *buf, size_t count)
{
    fb_info *fb_info = fb_of(device);
    int arg = int(simple_strtoul(buf, nullptr, 0));
    // One hold of the console lock covers both calls, so no other holder of it runs between the
    // change of the hardware's blank state and the notice to the console.
    console_lock();
    int err = fb_blank(fb_info, arg);
    fbcon_fb_blanked(fb_info, arg);
    console_unlock();
    return err < 0 ? err : ssize_t(count);
}

ssize_t show_blank(device *device, device_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", fb_of(device)->blank); }

ssize_t store_console(device *, device_attribute *, const char *, size_t) { return 0; }
// Sets no text and returns length 0, so the file reads as empty.
ssize_t show_console(device *, device_attribute *, char *) { return 0; }
ssize_t store_cursor(device *, device_attribute *, const char *, size_t) { return 0; }
ssize_t show_cursor(device *, device_attribute *, char *) { return 0; }

ssize_t store_pan(device *device, device_attribute *, const char *buf, size_t count)
{
    fb_info *fb_info = fb_of(device);
    fb_var_screeninfo var = fb_info->var;
    if (two_numbers(buf, count, &var.xoffset, &var.yoffset))
        return -EINVAL;
    console_lock();
    // Goes straight to fb_pan_display, without a mode set. Only the offsets and the wrap bit of
    // var end up in info->var.
    int err = fb_pan_display(fb_info, &var);
    console_unlock();
    return err < 0 ? err : ssize_t(count);
}

ssize_t show_pan(device *device, device_attribute *, char *buf)
{
    fb_info *fb_info = fb_of(device);
    return sysfs_emit(buf, "%d,%d\n", fb_info->var.xoffset, fb_info->var.yoffset);
}

ssize_t show_name(device *device, device_attribute *, char *buf) { return sysfs_emit(buf, "%s\n", fb_of(device)->fix.id); }

ssize_t store_fbstate(device *device, device_attribute *, const char *buf, size_t count)
{
    fb_info *fb_info = fb_of(device);
    u32 state = u32(simple_strtoul(buf, nullptr, 0));
    console_lock();
    mutex_lock(&fb_info->lock);
    // Any nonzero number suspends and 0 resumes.
    fb_set_suspend(fb_info, int(state));
    mutex_unlock(&fb_info->lock);
    console_unlock();
    return ssize_t(count);
}

ssize_t show_fbstate(device *device, device_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", fb_of(device)->state); }

device_attribute dev_attr_bits_per_pixel = {{"bits_per_pixel", 0644}, show_bpp, store_bpp};
device_attribute dev_attr_blank = {{"blank", 0644}, show_blank, store_blank};
device_attribute dev_attr_console = {{"console", 0644}, show_console, store_console};
device_attribute dev_attr_cursor = {{"cursor", 0644}, show_cursor, store_cursor};
device_attribute dev_attr_mode = {{"mode", 0644}, show_mode, store_mode};
device_attribute dev_attr_modes = {{"modes", 0644}, show_modes, store_modes};
device_attribute dev_attr_pan = {{"pan", 0644}, show_pan, store_pan};
device_attribute dev_attr_virtual_size = {{"virtual_size", 0644}, show_virtual, store_virtual};
// Name and stride have no store handler, which goes with their read-only mode 0444.
device_attribute dev_attr_name = {{"name", 0444}, show_name, nullptr};
device_attribute dev_attr_stride = {{"stride", 0444}, show_stride, nullptr};
device_attribute dev_attr_rotate = {{"rotate", 0644}, show_rotate, store_rotate};
device_attribute dev_attr_state = {{"state", 0644}, show_fbstate, store_fbstate};

// The null entry ends the table; a new attribute has to go before it.
sysfs_attribute *fb_device_attrs[] = {
    &dev_attr_bits_per_pixel.attr, &dev_attr_blank.attr, &dev_attr_console.attr, &dev_attr_cursor.attr,
    &dev_attr_mode.attr,           &dev_attr_modes.attr, &dev_attr_pan.attr,     &dev_attr_virtual_size.attr,
    &dev_attr_name.attr,           &dev_attr_stride.attr, &dev_attr_rotate.attr, &dev_attr_state.attr,
    nullptr};
const attribute_group fb_device_attr_group = {.attrs = fb_device_attrs};
const attribute_group *fb_device_groups[] = {&fb_device_attr_group, nullptr};

} // namespace

// A failure is only logged and 0 is still returned, so the framebuffer works without its device
// files. The null dev then tells fb_device_destroy that there is nothing to remove.
int fb_device_create(fb_info *fb_info)
{
    int node = fb_info->node;
    u32 devt = MKDEV(FB_MAJOR, unsigned(node));
    // Passing fb_info as driver data is what makes fb_of work, and passing the groups here creates
    // the files together with the device.
    device *dev = device_create_with_groups(fb_class, fb_info->device_, devt, fb_info, fb_device_groups, "fb%d", node);
    if (IS_ERR(dev)) {
        pr_warn("Unable to create device for framebuffer %d; error %ld\n", node, PTR_ERR(dev));
        fb_info->dev = nullptr;
    } else {
        fb_info->dev = dev;
    }
    return 0;
}

void fb_device_destroy(fb_info *fb_info)
{
    if (!fb_info->dev)
        return;
    // The device is found by its number, so info->node must still hold the value it had at
    // creation.
    device_destroy(fb_class, MKDEV(FB_MAJOR, unsigned(fb_info->node)));
    fb_info->dev = nullptr;
}

} // namespace vorel
