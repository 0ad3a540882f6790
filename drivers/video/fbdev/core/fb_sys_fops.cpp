// Read and write for framebuffers whose screen memory is ordinary virtual memory: plain copies
// between the user buffer and the screen memory at the file position.
#include <vorel/errno.h>
#include <vorel/fb.h>
#include <vorel/printk.h>
#include <vorel/uaccess.h>

namespace vorel {

namespace {

bool warned_read, warned_write;

// The screen memory's size, warning once per direction about a framebuffer in I/O memory.
bool fb_sys_prepare(fb_info *info, bool *warned, unsigned long *total)
{
    if (!(info->flags & FBINFO_VIRTFB) && !*warned) {
        *warned = true;
        pr_warn("fb%d: Framebuffer is not in virtual address space.\n", info->node);
    }
    if (!info->screen_base)
        return false;
    *total = info->screen_size ? info->screen_size : info->fix.smem_len;
    return true;
}

} // namespace

ssize_t fb_sys_read(fb_info *info, char *buf, size_t count, loff_t *ppos)
{
    unsigned long total;
    if (!fb_sys_prepare(info, &warned_read, &total))
        return -ENODEV;
    loff_t pos = *ppos;
    if (pos < 0 || u64(pos) >= total)
        return 0;
    if (count > total)
        count = total;
    if (count > total - u64(pos))
        count = size_t(total - u64(pos));
    if (info->fbops->fb_sync)
        info->fbops->fb_sync(info);
    size_t left = copy_to_user(buf, info->screen_base + pos, count);
    size_t done = count - left;
    *ppos += loff_t(done);
    if (!done && count)
        return -EFAULT;
    return ssize_t(done);
}

ssize_t fb_sys_write(fb_info *info, const char *buf, size_t count, loff_t *ppos)
{
    unsigned long total;
    if (!fb_sys_prepare(info, &warned_write, &total))
        return -ENODEV;
    loff_t pos = *ppos;
    int err = 0;
    if (pos < 0 || u64(pos) > total)
        return -EFBIG;
    if (count > total) {
        err = -EFBIG;
        count = total;
    }
    if (count + u64(pos) > total) {
        if (!err)
            err = -ENOSPC;
        count = size_t(total - u64(pos));
    }
    if (info->fbops->fb_sync)
        info->fbops->fb_sync(info);
    size_t left = copy_from_user(info->screen_base + pos, buf, count);
    if (left)
        err = -EFAULT;
    size_t done = count - left;
    *ppos += loff_t(done);
    return done ? ssize_t(done) : err;
}

} // namespace vorel
