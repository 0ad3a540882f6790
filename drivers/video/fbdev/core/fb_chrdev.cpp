// The framebuffer device file (major 29, one minor per registered framebuffer): open and
// release with the record's references, read, write, mmap and the ioctl set; and /proc/fb.
#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/cdev.h>
#include <vorel/console.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fb.h>
#include <vorel/fs.h>
#include <vorel/module.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/seq_file.h>
#include <vorel/uaccess.h>

namespace vorel {

// The minor number must index a slot that still holds the record saved at open. Once a framebuffer
// is unregistered or its minor goes to another one, an old open file gets null here, and its
// callers return -ENODEV. The range test comes first because it guards the array index.
fb_info *file_fb_info(file *file)
{
    unsigned fbidx = MINOR(file->f_inode->i_rdev);
    fb_info *info = static_cast<fb_info *>(file->private_data);
    if (fbidx >= FB_MAX || registered_fb[fbidx] != info)
        return nullptr;
    return info;
}

namespace {

// A one-time warning per driver operation the driver lacks.
void fb_warn_missing(const fb_info *info, bool *warned, const char *what)
{
    if (*warned)
        return;
    *warned = true;
    WARN(true, "fb%d: %s\n", info->node, what);
}

// The flags are shared by all framebuffers: after fb0 has warned about a missing read, fb1 lacking
// one stays silent.
bool warned_read, warned_write, warned_mmap;

ssize_t fb_read(file *file, char *buf, size_t count, loff_t *ppos)
{
    fb_info *info = file_fb_info(file);
    if (!info)
        return -ENODEV;
    // Tested before the state, so a driver without the operation gives -EINVAL even when the
    // framebuffer is not running.
    if (!info->fbops->fb_read) {
        fb_warn_missing(info, &warned_read, "fb_WARN_ON_ONCE(!info->fbops->fb_read)");
        return -EINVAL;
    }
    if (info->state != FBINFO_STATE_RUNNING)
        return -EPERM;
    return info->fbops->fb_read(info, buf, count, ppos);
}

ssize_t fb_write(file *file, const char *buf, size_t count, loff_t *ppos)
{
    fb_info *info = file_fb_info(file);
    if (!info)
        return -ENODEV;
    if (!info->fbops->fb_write) {
        fb_warn_missing(info, &warned_write, "fb_WARN_ON_ONCE(!info->fbops->fb_write)");
        return -EINVAL;
    }
    if (info->state != FBINFO_STATE_RUNNING)
        return -EPERM;
    return info->fbops->fb_write(info, buf, count, ppos);
}

// User memory is copied outside info->lock here: settings are snapshotted into locals under the
// lock and copied out after it is dropped. Commands that also need the console lock take it before
// info->lock; a path using the opposite order could deadlock against them.
long do_fb_ioctl(fb_info *info, unsigned int cmd, unsigned long arg)
{
    void *argp = reinterpret_cast<void *>(arg);
    fb_var_screeninfo var;
    fb_fix_screeninfo fix;
    fb_cmap_user cmap_user;
    long ret = 0;
    switch (cmd) {
    case FBIOGET_VSCREENINFO:
        mutex_lock(&info->lock);
        var = info->var;
        mutex_unlock(&info->lock);
        return copy_to_user(argp, &var, sizeof var) ? -EFAULT : 0;
    case FBIOPUT_VSCREENINFO:
        if (copy_from_user(&var, argp, sizeof var))
            return -EFAULT;
        // This bit is not accepted from user space, so it is cleared before anything looks at the
        // request.
        var.activate &= ~u32(FB_ACTIVATE_KD_TEXT);
        console_lock();
        mutex_lock(&info->lock);
        // Each step runs only if the one before returned 0, so a refusal by the console leaves
        // fb_set_var uncalled.
        ret = fbcon_modechange_possible(info, &var);
        if (!ret)
            ret = fb_set_var(info, &var);
        if (!ret)
            fbcon_update_vcs(info, var.activate & FB_ACTIVATE_ALL);
        mutex_unlock(&info->lock);
        console_unlock();
        // The caller gets back var as fb_set_var left it. A failed copy returns -EFAULT, but the
        // new mode stays set.
        if (!ret && copy_to_user(argp, &var, sizeof var))
            ret = -EFAULT;
        return ret;
    case FBIOGET_FSCREENINFO:
        mutex_lock(&info->lock);
        fix = info->fix;
        // Only the local copy loses the address; info->fix keeps it.
        if (info->flags & FBINFO_HIDE_SMEM_START)
            fix.smem_start = 0;
        mutex_unlock(&info->lock);
        return copy_to_user(argp, &fix, sizeof fix) ? -EFAULT : 0;
    case FBIOGETCMAP: {
        if (copy_from_user(&cmap_user, argp, sizeof cmap_user))
            return -EFAULT;
        mutex_lock(&info->lock);
        fb_cmap cmap = info->cmap;
        mutex_unlock(&info->lock);
        return fb_cmap_to_user(&cmap, &cmap_user);
    }
    case FBIOPUTCMAP:
        if (copy_from_user(&cmap_user, argp, sizeof cmap_user))
            return -EFAULT;
        return fb_set_user_cmap(&cmap_user, info);
    case FBIOPAN_DISPLAY:
        if (copy_from_user(&var, argp, sizeof var))
            return -EFAULT;
        console_lock();
        mutex_lock(&info->lock);
        ret = fb_pan_display(info, &var);
        mutex_unlock(&info->lock);
        console_unlock();
        if (!ret && copy_to_user(argp, &var, sizeof var))
            return -EFAULT;
        return ret;
    // Refused here, so the command never reaches the driver's own handler in the default case.
    case FBIO_CURSOR:
        return -EINVAL;
    case FBIOGET_CON2FBMAP:
        return fbcon_get_con2fb_map_ioctl(argp);
    case FBIOPUT_CON2FBMAP:
        return fbcon_set_con2fb_map_ioctl(argp);
    case FBIOBLANK:
        // arg is unsigned, so a negative value from user space becomes a huge one and is refused
        // too; the casts to int below lose nothing.
        if (arg > FB_BLANK_POWERDOWN)
            return -EINVAL;
        console_lock();
        mutex_lock(&info->lock);
        ret = fb_blank(info, int(arg));
        fbcon_fb_blanked(info, int(arg));
        mutex_unlock(&info->lock);
        console_unlock();
        return ret;
    default:
        mutex_lock(&info->lock);
        // The driver receives arg untouched and runs with info->lock held, so its handler must not
        // take that lock again.
        ret = info->fbops->fb_ioctl ? info->fbops->fb_ioctl(info, cmd, arg) : -ENOTTY;
        mutex_unlock(&info->lock);
        return ret;
    }
}

long fb_ioctl(file *file, unsigned int cmd, unsigned long arg)
{
    fb_info *info = file_fb_info(file);
    if (!info)
        return -ENODEV;
    return do_fb_ioctl(info, cmd, arg);
}

int fb_mmap(file *file, vm_area_struct *vma)
{
    fb_info *info = file_fb_info(file);
    if (!info)
        return -ENODEV;
    if (!info->fbops->fb_mmap) {
        fb_warn_missing(info, &warned_mmap, "fb_WARN_ON_ONCE(!info->fbops->fb_mmap)");
        return -ENODEV;
    }
    // Mapping is serialised by mm_lock and does not take the info->lock that the ioctls hold.
    mutex_lock(&info->mm_lock);
    int res = info->fbops->fb_mmap(info, vma);
    mutex_unlock(&info->mm_lock);
    return res;
}

int fb_open(inode *inode, file *file)
{
    unsigned fbidx = MINOR(inode->i_rdev);
    fb_info *info = get_fb_info(fbidx);
    if (!info) {
        // The result of loading is ignored; only the second lookup decides whether the framebuffer
        // now exists.
        request_module("fb%d", fbidx);
        info = get_fb_info(fbidx);
        if (!info)
            return -ENODEV;
    }
    // An error pointer is not null, so it passes both tests above; it carries no reference to give
    // back.
    if (IS_ERR(info))
        return int(PTR_ERR(info));
    int res = 0;
    mutex_lock(&info->lock);
    // The module reference keeps the driver's code loaded while the file is open. It is taken
    // before the first call into the driver and dropped again if that call fails.
    if (!try_module_get(info->fbops->owner)) {
        res = -ENODEV;
        goto out;
    }
    file->private_data = info;
    if (info->fbops->fb_open) {
        res = info->fbops->fb_open(info, 1);
        if (res)
            module_put(info->fbops->owner);
    }
out:
    mutex_unlock(&info->lock);
    // The mutex lives in the record, so it is released before the reference is dropped. On success
    // the open file keeps the reference until fb_release.
    if (res)
        put_fb_info(info);
    return res;
}

int fb_release(inode *inode, file *file)
{
    // Read directly, not through file_fb_info: closing must still drop both references after the
    // framebuffer has been unregistered.
    fb_info *info = static_cast<fb_info *>(file->private_data);
    mutex_lock(&info->lock);
    if (info->fbops->fb_release)
        info->fbops->fb_release(info, 1);
    module_put(info->fbops->owner);
    mutex_unlock(&info->lock);
    put_fb_info(info);
    return 0;
}

constinit const file_ops fb_fops = {
    .llseek = default_llseek,
    .read = fb_read,
    .write = fb_write,
    .ioctl = fb_ioctl,
    .mmap = fb_mmap,
    .open = fb_open,
    .release = fb_release,
};

// The iterator is the position pointer itself, which fb_seq_show reads back as a slot number. The
// lock is taken even when null is returned, because seq_file calls stop in that case as well.
void *fb_seq_start(seq_file *m, loff_t *pos)
{
    mutex_lock(&registration_lock);
    return *pos < FB_MAX ? pos : nullptr;
}

void fb_seq_stop(seq_file *m, void *v) { mutex_unlock(&registration_lock); }

void *fb_seq_next(seq_file *m, void *v, loff_t *pos)
{
    (*pos)++;
    return *pos < FB_MAX ? pos : nullptr;
}

int fb_seq_show(seq_file *m, void *v)
{
    int i = int(*static_cast<loff_t *>(v));
    fb_info *fi = registered_fb[i];
    // Empty slots print nothing, and returning 0 lets the walk go on to the next slot.
    if (fi)
        seq_printf(m, "%d %s\n", fi->node, fi->fix.id);
    return 0;
}

constinit const seq_operations fb_proc_seq_ops = {
    .start = fb_seq_start,
    .stop = fb_seq_stop,
    .next = fb_seq_next,
    .show = fb_seq_show,
};

} // namespace

int fb_register_chrdev()
{
    // The major is fixed, so success is 0 and only negative values are errors. All 256 minors are
    // claimed; file_fb_info turns away those from FB_MAX up.
    int ret = __register_chrdev(FB_MAJOR, 0, 256, "fb", &fb_fops);
    if (ret < 0) {
        pr_err("Unable to get major %d for fb devs\n", FB_MAJOR);
        return ret;
    }
    return 0;
}

void fb_unregister_chrdev() { __unregister_chrdev(FB_MAJOR, 0, 256, "fb"); }

int fb_init_procfs()
{
    return proc_create_seq("fb", 0, nullptr, &fb_proc_seq_ops) ? 0 : -ENOMEM;
}

void fb_cleanup_procfs() { remove_proc_entry("fb", nullptr); }

} // namespace vorel
