// The table of registered framebuffers, registration and unregistration, the record's
// references, and the three core operations through which every mode change, pan and blank
// passes: fb_set_var, fb_pan_display and fb_blank.  fbmem_init creates the class "graphics",
// /proc/fb and the character device at boot.
#include <vorel/console.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fb.h>
#include <vorel/init.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

// Keeps the table of framebuffer records and carries each one from registration to its last
// reference. Slots are filled and cleared here under registration_lock, and registration holds one
// reference that unregister_framebuffer gives back, so a record found through get_fb_info lives at
// least until put_fb_info. A mode change runs through fb_set_var: the driver checks the request,
// info->var takes it, the hardware is programmed, then offsets and colours are applied again. The
// three core operations take no lock themselves and leave that to their callers.
fb_info *registered_fb[FB_MAX];
int num_registered_fb;
DEFINE_MUTEX(registration_lock);
const device_class *fb_class;

namespace {

BLOCKING_NOTIFIER_HEAD(fb_notifier_list);

// A record that was only zeroed has null links, while an initialised list has both set even when
// empty, so this tells whether the list can be walked at all.
bool modelist_initialised(const fb_info *info) { return info->modelist.prev && info->modelist.next; }

} // namespace

// An index out of range gives ERR_PTR(-ENODEV) but an empty slot gives null, so callers must check
// for both. A returned record carries a new reference that put_fb_info has to drop.
fb_info *get_fb_info(unsigned idx)
{
    if (idx >= FB_MAX)
        return static_cast<fb_info *>(ERR_PTR(-ENODEV));
    mutex_lock(&registration_lock);
    fb_info *info = registered_fb[idx];
    // Counting under the lock keeps the record alive: unregister_framebuffer needs the same lock
    // to empty the slot and drops its own reference only after that.
    if (info)
        refcount_inc(&info->count);
    mutex_unlock(&registration_lock);
    return info;
}

// The last reference hands the record to the driver's fb_destroy; without that hook nothing is
// released here.
void put_fb_info(fb_info *info)
{
    if (!refcount_dec_and_test(&info->count))
        return;
    if (info->fbops->fb_destroy)
        info->fbops->fb_destroy(info);
}

void fb_pad_aligned_buffer(u8 *dst, u32 d_pitch, const u8 *src, u32 s_pitch, u32 height)
{
    for (u32 i = 0; i < height; i++) {
        memcpy(dst, src, s_pitch);
        src += s_pitch;
        dst += d_pitch;
    }
}

// Copies rows of idx + 1 source bytes to a destination that starts inside a byte. With shift_low 3
// and shift_high 5, source byte 0xB6 puts 0x16 into the low five bits of one byte and 0xC0 into
// the next, while the mask 0xE0 keeps the three bits already there.
void fb_pad_unaligned_buffer(u8 *dst, u32 d_pitch, const u8 *src, u32 idx, u32 height, u32 shift_high,
                             u32 shift_low, u32 mod)
{
    u8 mask = u8(0xfff << shift_high);
    for (u32 i = height; i--;) {
        u32 j;
        for (j = 0; j < idx; j++) {
            u8 tmp = dst[j];
            tmp &= mask;
            tmp |= *src >> shift_low;
            dst[j] = tmp;
            dst[j + 1] = u8(*src << shift_high);
            src++;
        }
        u8 tmp = dst[idx];
        tmp &= mask;
        tmp |= *src >> shift_low;
        dst[idx] = tmp;
        // The rest of the last source byte needs one more destination byte only when mod exceeds
        // shift_high; otherwise dst[idx + 1] must stay untouched.
        if (shift_high < mod)
            dst[idx + 1] = u8(*src << shift_high);
        src++;
        dst += d_pitch;
    }
}

// A step of zero means that axis accepts only offset 0; otherwise the offset must be a multiple of
// the step. The offsets are recorded only after the driver has accepted them.
int fb_pan_display(fb_info *info, fb_var_screeninfo *var)
{
    const fb_fix_screeninfo *fix = &info->fix;
    u32 yres = info->var.yres;
    int err = 0;
    if (var->yoffset > 0) {
        if (var->vmode & FB_VMODE_YWRAP) {
            if (!fix->ywrapstep || (var->yoffset % fix->ywrapstep))
                err = -EINVAL;
            else
                yres = 0;
        } else if (!fix->ypanstep || (var->yoffset % fix->ypanstep)) {
            err = -EINVAL;
        }
    }
    if (var->xoffset > 0 && (!fix->xpanstep || (var->xoffset % fix->xpanstep)))
        err = -EINVAL;
    // With 768 visible lines of 2304 virtual ones, yoffset may reach 1536. For a wrapping pan yres
    // was set to 0 above, which raises the limit to 2304.
    if (err || !info->fbops->fb_pan_display || var->yoffset > info->var.yres_virtual - yres ||
        var->xoffset > info->var.xres_virtual - info->var.xres)
        return -EINVAL;
    err = info->fbops->fb_pan_display(var, info);
    if (err)
        return err;
    info->var.xoffset = var->xoffset;
    info->var.yoffset = var->yoffset;
    if (var->vmode & FB_VMODE_YWRAP)
        info->var.vmode |= FB_VMODE_YWRAP;
    else
        info->var.vmode &= ~u32(FB_VMODE_YWRAP);
    return 0;
}

int fb_set_var(fb_info *info, fb_var_screeninfo *var)
{
    // This flag asks for the mode to be removed from the list, not set. The mode in use, and one
    // for which fbcon_mode_deleted returns nonzero, are refused.
    if (var->activate & FB_ACTIVATE_INV_MODE) {
        fb_videomode mode1, mode2;
        fb_var_to_videomode(&mode1, var);
        fb_var_to_videomode(&mode2, &info->var);
        if (fb_mode_is_equal(&mode1, &mode2))
            return -EINVAL;
        if (fbcon_mode_deleted(info, &mode1))
            return -EINVAL;
        fb_delete_videomode(&mode1, &info->modelist);
        return 0;
    }
    if (!(var->activate & FB_ACTIVATE_FORCE) && !memcmp(&info->var, var, sizeof *var))
        return 0;
    // Saved now because fb_check_var may rewrite var, and the caller's FB_ACTIVATE_ALL is still
    // needed for the capability query.
    u32 activate = var->activate;

    if ((info->fix.capabilities & FB_CAP_FOURCC) && var->grayscale > 1) {
        const fb_bitfield *fields[] = {&var->red, &var->green, &var->blue, &var->transp};
        for (const fb_bitfield *f : fields)
            if (f->offset || f->length || f->msb_right)
                return -EINVAL;
    }
    if (!info->fbops->fb_check_var) {
        *var = info->var;
        return 0;
    }
    if (var->xres < 8 || var->yres < 8)
        return -EINVAL;
    // The products are taken in 64 bits: 65536 by 65536 is 4294967296, which would wrap to 0 in
    // 32.
    if (u64(var->xres) * var->yres > 0xffffffffull || u64(var->xres_virtual) * var->yres_virtual > 0xffffffffull)
        return -EINVAL;
    int ret = info->fbops->fb_check_var(var, info);
    if (ret)
        return ret;
    if (var->xres_virtual < var->xres || var->yres_virtual < var->yres) {
        pr_warn("WARNING: fbcon: Driver '%s' missed to adjust virtual screen size (%ux%u vs. %ux%u)\n",
                info->fix.id, var->xres_virtual, var->yres_virtual, var->xres, var->yres);
        return -EINVAL;
    }
    // Test requests end here, before info->var or the hardware changes, with var holding what the
    // driver made of the request.
    if ((var->activate & FB_ACTIVATE_MASK) != FB_ACTIVATE_NOW)
        return 0;

    if (info->fbops->fb_get_caps) {
        fb_blit_caps caps{}, fbcaps{};
        caps.flags = (activate & FB_ACTIVATE_ALL) ? 1 : 0;
        fbcon_get_requirement(info, &caps);
        info->fbops->fb_get_caps(info, &fbcaps, var);
        if ((fbcaps.x & caps.x) != caps.x || (fbcaps.y[0] & caps.y[0]) != caps.y[0] ||
            (fbcaps.y[1] & caps.y[1]) != caps.y[1] || fbcaps.len < caps.len)
            return -EINVAL;
    }

    // fb_set_par receives only info, so the new settings must be stored before the call; the copy
    // undoes that if the driver fails.
    fb_var_screeninfo old_var = info->var;
    info->var = *var;
    if (info->fbops->fb_set_par) {
        ret = info->fbops->fb_set_par(info);
        if (ret) {
            info->var = old_var;
            pr_warn("detected fb_set_par error, error code: %d\n", ret);
            return ret;
        }
    }
    fb_pan_display(info, &info->var);
    fb_set_cmap(&info->cmap, info);
    if (modelist_initialised(info) && !list_empty(&info->modelist)) {
        fb_videomode mode;
        fb_var_to_videomode(&mode, var);
        ret = fb_add_videomode(&mode, &info->modelist);
        if (ret) {
            info->var = old_var;
            return ret;
        }
    }
    return 0;
}

// The new level is stored before the driver is called, so the hook can read it from info, and is
// taken back if the hook fails.
int fb_blank(fb_info *info, int blank)
{
    if (!info->fbops->fb_blank)
        return -EINVAL;
    if (blank > FB_BLANK_POWERDOWN)
        blank = FB_BLANK_POWERDOWN;
    int old = info->blank;
    info->blank = blank;
    int ret = info->fbops->fb_blank(blank, info);
    if (ret)
        info->blank = old;
    return ret;
}

// The two directions mirror each other: the console is told to stop while the state still reads
// running, and to resume only once it reads running again.
void fb_set_suspend(fb_info *info, int state)
{
    if (state) {
        fbcon_suspended(info);
        info->state = FBINFO_STATE_SUSPENDED;
    } else {
        info->state = FBINFO_STATE_RUNNING;
        fbcon_resumed(info);
    }
}

int register_framebuffer(fb_info *info)
{
    mutex_lock(&registration_lock);
    int ret = 0;
    // The toggle lets a record that arrives with the bit clear pass, and turns one that arrives
    // with it set away with -ENOSYS.
    info->flags ^= FBINFO_FOREIGN_ENDIAN;
    if (!(info->flags & FBINFO_FOREIGN_ENDIAN)) {
        pr_err("%s: enable CONFIG_FB_LITTLE_ENDIAN to support this framebuffer\n", info->fix.id);
        ret = -ENOSYS;
        goto out;
    }
    {
        // The inner block is needed because C++ forbids a goto that jumps forward past an
        // initialised variable in the same scope.
        int i = 0;
        if (num_registered_fb == FB_MAX) {
            ret = -ENXIO;
            goto out;
        }
        while (i < FB_MAX && registered_fb[i])
            i++;
        if (i == FB_MAX) {
            ret = -ENXIO;
            goto out;
        }
        if (!modelist_initialised(info))
            INIT_LIST_HEAD(&info->modelist);
        fb_videomode mode;
        fb_var_to_videomode(&mode, &info->var);
        ret = fb_add_videomode(&mode, &info->modelist);
        if (ret < 0)
            goto out;
        info->node = i;
        refcount_set(&info->count, 1);
        mutex_init(&info->lock);
        mutex_init(&info->mm_lock);
        if (info->fbops->fb_blank)
            info->blank = FB_BLANK_POWERDOWN;
        // Node, reference count and locks must be ready by now, since the device's attributes lead
        // to code that takes info->lock.
        fb_device_create(info);
        if (!info->pixmap.addr) {
            info->pixmap.addr = static_cast<u8 *>(kmalloc(8192, GFP_KERNEL));
            if (info->pixmap.addr) {
                info->pixmap.size = 8192;
                info->pixmap.buf_align = 1;
                info->pixmap.scan_align = 1;
                info->pixmap.access_align = 32;
                // This flag marks the buffer as allocated here; unregister_framebuffer frees only
                // such a buffer. If the allocation failed, registration goes on without one.
                info->pixmap.flags = FB_PIXMAP_DEFAULT;
            }
        }
        info->pixmap.offset = 0;
        if (!info->pixmap.blit_x)
            info->pixmap.blit_x = ~0ull;
        if (!info->pixmap.blit_y[0] && !info->pixmap.blit_y[1])
            info->pixmap.blit_y[0] = info->pixmap.blit_y[1] = ~0ull;
        registered_fb[i] = info;
        num_registered_fb++;
        ret = fbcon_fb_registered(info);
    }
out:
    mutex_unlock(&registration_lock);
    return ret;
}

void unregister_framebuffer(fb_info *info)
{
    mutex_lock(&registration_lock);
    int i = info->node;
    // Catches a record that is not in its slot, such as one already unregistered, before anything
    // is torn down.
    if (WARN_ON(i < 0 || i >= FB_MAX || registered_fb[i] != info)) {
        mutex_unlock(&registration_lock);
        return;
    }
    fb_device_destroy(info);
    fbcon_fb_unbind(info);
    if (info->pixmap.addr && (info->pixmap.flags & FB_PIXMAP_DEFAULT)) {
        kfree(info->pixmap.addr);
        info->pixmap.addr = nullptr;
    }
    // Consoles keep mode pointers in fbcon_display, so they are told before the list entries are
    // freed.
    fbcon_delete_modelist(&info->modelist);
    fb_destroy_modelist(&info->modelist);
    registered_fb[i] = nullptr;
    num_registered_fb--;
    fbcon_fb_unregistered(info);
    mutex_unlock(&registration_lock);
    // Done last and outside the lock, because fb_destroy may run here and info may be gone
    // afterwards.
    put_fb_info(info);
}

namespace {

void devm_unregister_framebuffer(void *data) { unregister_framebuffer(static_cast<fb_info *>(data)); }

} // namespace

int devm_register_framebuffer(device *dev, fb_info *info)
{
    int ret = register_framebuffer(info);
    if (ret)
        return ret;
    // If the action cannot be recorded, it is run at once, so a failure here leaves the
    // framebuffer unregistered.
    return __devm_add_action_or_reset(dev, devm_unregister_framebuffer, info, "devm_unregister_framebuffer");
}

int fb_register_client(notifier_block *nb) { return blocking_notifier_chain_register(&fb_notifier_list, nb); }
int fb_unregister_client(notifier_block *nb) { return blocking_notifier_chain_unregister(&fb_notifier_list, nb); }
int fb_notifier_call_chain(unsigned long val, void *v)
{
    return blocking_notifier_call_chain(&fb_notifier_list, val, v);
}

int fbmem_init()
{
    const device_class *cls = class_create("graphics");
    if (IS_ERR(cls)) {
        int err = int(PTR_ERR(cls));
        pr_err("Unable to create fb class; errno = %d\n", err);
        return err;
    }
    fb_class = cls;
    int ret = fb_init_procfs();
    if (ret)
        goto err_class;
    ret = fb_register_chrdev();
    if (ret)
        goto err_procfs;
    fb_console_init();
    return 0;
err_procfs:
    fb_cleanup_procfs();
err_class:
    class_destroy(fb_class);
    fb_class = nullptr;
    return ret;
}
// This level runs before ordinary device initcalls, so the class exists when drivers at that level
// register framebuffers.
subsys_initcall(fbmem_init);

} // namespace vorel
